// The enrollee side of the registration protocol against a registrar side the test builds from
// the attribute builders and common operations.
#include "wps/wps_enrollee.h"

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "utils/os.h"
#include "wireless/hex_bytes.h"
#include "wps/wps_common.h"
#include "wps_test_registrar.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;
using wpstest::credential;
using wpstest::freeRun;
using wpstest::TestRegistrar;
using wpstest::toBytes;

namespace {

// Collects what the enrollee reports: every event type in order, a copy of the most recent event
// data, and each credential with its raw attribute bytes.
struct Events {
  std::vector<int> types;
  wps_event_data last = {};
  std::vector<wps_cred_record> creds;
  std::vector<Bytes> rawCreds;
  // Returned by onCred for every credential. A nonzero value makes the enrollee treat the
  // credential as refused, as M8CredentialRules checks.
  int credResult = 0;
};

void onEvent(void* ctx, int type, const wps_event_data* data) {
  auto* ev = static_cast<Events*>(ctx);
  ev->types.push_back(type);
  // An event without data leaves the previous last value in place.
  if (data) ev->last = *data;
}

int onCred(void* ctx, const wps_cred_record* cred) {
  auto* ev = static_cast<Events*>(ctx);
  ev->creds.push_back(*cred);
  ev->rawCreds.emplace_back(cred->cred_attr, cred->cred_attr + cred->cred_attr_len);
  return ev->credResult;
}

class WpsEnrollee : public ::testing::Test {
 protected:
  // Table-driven tests call this again after freeRun, so it sets every field a run needs from
  // scratch. The run's enrollee address ends in 1 like the device address, and uuid_e mirrors the
  // context's UUID.
  void SetUp() override {
    wps.dev.mac_addr[5] = 1;
    wps.dev.rf_bands = 0x01;
    wps.config_methods = 0x2108;
    wps.event_cb = onEvent;
    wps.cred_cb = onCred;
    wps.cb_ctx = &events;
    memcpy(wps.uuid, hex("d4c484951b465f889df025af35ca35f7").data(), 16);
    run.wps = &wps;
    memcpy(run.uuid_e, wps.uuid, 16);
    memcpy(run.mac_addr_e, hex("020000000001").data(), 6);
    run.peer_dev.mac_addr[5] = 0x77;  // the access point's address
  }
  void TearDown() override {
    // Restores the normal random source so that a fixed source installed by one test does not
    // reach the next.
    random_set_test_source(nullptr);
    freeRun(&run);
  }

  // The enrollee's secret nonce of M5 or M7, as the registrar decrypts it, against its hash in M3.
  void checkEnrolleeHalf(TestRegistrar& reg, int part) {
    // The M3 saved by runTo holds the E-Hash values that the nonce revealed in M5 or M7 must
    // reproduce.
    wps_parse_result m3attr;
    ASSERT_EQ(0, wps_parse_attributes(m3.data(), m3.size(), &m3attr));
    wps_parse_result attr;
    ASSERT_EQ(0, wps_parse_attributes(reg.received.data(), reg.received.size(), &attr));
    // Decrypting with the registrar's own key wrap key also shows that both sides derived the same
    // keys.
    wpa_bytebuf* plain = wps_decrypt_encr_settings(&reg.run, attr.encr_settings, attr.encr_settings_len);
    ASSERT_TRUE(plain);
    wps_parse_result s;
    ASSERT_EQ(0, wps_parse_attributes(plain->data, plain->used, &s));
    EXPECT_EQ(0, wps_check_key_wrap_auth(&reg.run, plain, s.key_wrap_auth));
    // Part 1 reads the nonce from M5's settings, and part 2 reads it from M7's.
    const uint8_t* snonce = part == 1 ? s.e_snonce1 : s.e_snonce2;
    ASSERT_TRUE(snonce);
    // E-Hash = HMAC-SHA256(AuthKey, E-S || PSK || PK_E || PK_R), computed here directly.
    const wps_run& r = reg.run;
    // The registrar's own PSK for the same part is used, so a match means both sides took the same
    // PIN half.
    const uint8_t* addr[] = {snonce, part == 1 ? r.psk1 : r.psk2, r.dh_pubkey_e->data, r.dh_pubkey_r->data};
    const size_t len[] = {16, 16, r.dh_pubkey_e->used, r.dh_pubkey_r->used};
    uint8_t hash[32];
    ASSERT_EQ(0, crypto_hmac_sha256_vector(r.authkey, 32, 4, addr, len, hash));
    EXPECT_EQ(hexOf(part == 1 ? m3attr.e_hash1 : m3attr.e_hash2, 32), hexOf(hash, 32));
    wpa_bytebuf_release_clear(plain);
  }

  void usePin(const char* pin) {
    // Sets the password the enrollee derives its PSKs from. The length comes from strlen, so the
    // PIN must be NUL-terminated text.
    run.dev_password = wpstest::copyPassword(pin);
    run.dev_password_len = strlen(pin);
  }

  Bytes next(int expectOp) {
    int op = -1;
    // Builds the message for the current state and reports its op code. A null result fails the
    // test and yields an empty Bytes, so later steps fail visibly instead of crashing.
    wpa_bytebuf* msg = wps_enrollee_get_msg(&run, &op);
    EXPECT_TRUE(msg);
    if (!msg) return {};
    EXPECT_EQ(expectOp, op);
    Bytes out = toBytes(msg);
    // The bytes are copied out before the buffer is released.
    wpa_bytebuf_release(msg);
    return out;
  }

  // Feeds one received message to the enrollee, with WSC_MSG as the default op code. The return
  // value is what the tests compare against WPS_CONTINUE or WPS_FAILURE.
  int give(const Bytes& msg, int op = WSC_MSG) { return wps_enrollee_process(&run, op, msg.data(), msg.size()); }

  // M1 to M4 (or M6 with part 2) against a registrar using regPin.
  void runTo(TestRegistrar& reg, int part) {
    // Each message handed over is followed by a state check, which proves the enrollee is ready to
    // build the next message. For part 1 the helper stops right after M4, and the caller checks
    // whether the run moved on to M5 or to a NACK.
    reg.takeM1(next(WSC_MSG));
    ASSERT_EQ(WPS_CONTINUE, give(reg.m2(run.dev_pw_id)));
    ASSERT_EQ(WPS_E_SEND_M3, run.state);
    m3 = next(WSC_MSG);
    reg.take(m3, true);
    ASSERT_EQ(WPS_CONTINUE, give(reg.half(1)));
    if (part == 1) return;
    ASSERT_EQ(WPS_E_SEND_M5, run.state);
    reg.take(next(WSC_MSG), true);
    checkEnrolleeHalf(reg, 1);
    ASSERT_EQ(WPS_CONTINUE, give(reg.half(2)));
    ASSERT_TRUE(reg.ok);
  }

  // These fields are shared by every test. The table-driven tests reset them for each case through
  // freeRun, Events() and SetUp.
  wps_device_context wps = {};
  wps_run run = {};
  Events events;
  Bytes m3;
};

TEST_F(WpsEnrollee, M1UnderFixedRandomValues) {
  // Static so the captureless lambda below can reach it. It holds the 16-octet N1 followed by the
  // private value, and draws take octets from the front.
  static Bytes fixed;
  fixed = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");  // N1
  const Bytes priv = hex(
      "0b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186abd0f51a3f6489aed3f81d42678cb1d6"
      "fb20456a8fb4d9fe23486d92b7dc01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577ca1c6"
      "eb10355a7fa4c9ee13385d82a7ccf1163b6085aacff4193e6388add2f71c41668bb0d5fa1f44698eb3d8fd22476c91b6"
      "db00254a6f94b9de03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6");
  fixed.insert(fixed.end(), priv.begin(), priv.end());
  random_set_test_source([](uint8_t* buf, size_t len) {
    // A draw larger than what is left fails with -1 and takes nothing. The end of this test relies
    // on that.
    if (fixed.size() < len) return -1;
    memcpy(buf, fixed.data(), len);
    // Draws consume the queue, so the enrollee's first draw gets N1 and its second gets the
    // private value.
    fixed.erase(fixed.begin(), fixed.begin() + static_cast<long>(len));
    return 0;
  });
  run.pbc = 1;
  run.dev_pw_id = DEV_PW_PUSHBUTTON;
  const Bytes m1 = next(WSC_MSG);
  EXPECT_EQ(WPS_E_RECV_M2, run.state);
  const std::string pubA =
      "a69dc595675c2e0afdc6dd34f9a261f94de2516a47fa640722fe4fd0fd2f1010acb1a05e8fa93527eb3e7ad6e15ee2a9"
      "4312256e99c794b6fdbd7414cb9303727c448bd0bf88c56377f75691c8b1f4a8b3ae17f46bd90e11abd9fab6a0bcf2d9"
      "ef4686817a398537c011280bb626a207f41a575549bc00a1255496e342d2af14ac4e4526466478c336aeedb14acf4ec3"
      "95699b704b06b99059dec552e2c8ec4507d54db617e163d47ef0dd8f30167ea61c87d9516d09ecf48067d31bf887fb12";
  EXPECT_EQ("104a000110" "1022000104" "10470010d4c484951b465f889df025af35ca35f7" "10200006020000000001"
            "101a0010a0a1a2a3a4a5a6a7a8a9aaabacadaeaf" "103200c0" + pubA +
            "100400020023" "10100002000d" "100d000101" "100800022108" "1044000101"
            // an empty configuration: a blank for each device string
            "1021000120" "1023000120" "1024000120" "1042000120" "105400080000000000000000" "1011000120"
            "103c000101" "100200020000" "101200020004" "100900020000" "102d000480000000"
            "1049000600372a000120",
            hexOf(m1));
  // The enrollee keeps a copy of what it sent as last_msg, which the Authenticator of the next
  // message covers.
  EXPECT_EQ(hexOf(m1), hexOf(run.last_msg->data, run.last_msg->used));
  // No random octets left: the next M1 is not built.
  run.state = WPS_E_SEND_M1;
  int op;
  EXPECT_FALSE(wps_enrollee_get_msg(&run, &op));
}

TEST_F(WpsEnrollee, RightPinRunsToDone) {
  usePin("12345670");
  TestRegistrar reg("12345670");
  runTo(reg, 2);
  ASSERT_EQ(WPS_E_SEND_M7, run.state);
  reg.take(next(WSC_MSG), true);
  checkEnrolleeHalf(reg, 2);
  EXPECT_EQ("registrar", std::string(run.peer_dev.device_name));
  // Two credentials let the test check their order and a 64-character key.
  const Bytes c1 = credential("wpslab", 0x0020, 0x0008, "wps lab passphrase 42");
  const Bytes c2 = credential("second", 0x0022, 0x000c, std::string(64, 'a'));
  ASSERT_EQ(WPS_CONTINUE, give(reg.m8({c1, c2})));
  ASSERT_EQ(WPS_E_SEND_DONE, run.state);
  // Both credentials in attribute order, each with its raw attribute while the callback ran.
  ASSERT_EQ(2u, events.creds.size());
  EXPECT_EQ("wpslab", std::string(reinterpret_cast<char*>(events.creds[0].ssid), events.creds[0].ssid_len));
  EXPECT_EQ(64u, events.creds[1].key_len);
  // The raw attribute is the whole Credential attribute: type 100e, the two-octet big-endian
  // length of c1, then c1 itself.
  EXPECT_EQ("100e" + hexOf(Bytes{static_cast<uint8_t>(c1.size() >> 8), static_cast<uint8_t>(c1.size())}) + hexOf(c1),
            hexOf(events.rawCreds[0]));
  // The run does not keep the raw attribute pointer once the callbacks are done.
  EXPECT_FALSE(run.cred.cred_attr);
  const Bytes done = next(WSC_DONE);
  wps_parse_result attr;
  ASSERT_EQ(0, wps_parse_attributes(done.data(), done.size(), &attr));
  EXPECT_EQ(WPS_WSC_DONE, attr.msg_type[0]);
  // The Done message must echo the registrar's nonce.
  EXPECT_EQ(0, wps_check_registrar_nonce(&reg.run, attr.registrar_nonce));
  EXPECT_EQ(WPS_E_FINISHED, run.state);
  EXPECT_EQ(std::vector<int>{WPS_EV_SUCCESS}, events.types);
  // Both sides end with the same EMSK.
  EXPECT_EQ(hexOf(reg.run.emsk, 32), hexOf(run.emsk, 32));
  EXPECT_TRUE(reg.ok);
  int op;
  // After WPS_E_FINISHED there is nothing more to send.
  EXPECT_FALSE(wps_enrollee_get_msg(&run, &op));
}

TEST_F(WpsEnrollee, WrongHalvesFailAtM4AndM6) {
  struct Case {
    const char* regPin;
    int part;
    int failedMsg;
  } cases[] = {{"99995670", 1, WPS_M4}, {"12349995", 2, WPS_M6}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.regPin);
    // Each case resets the run, the events and the fixture fields before it starts.
    freeRun(&run);
    events = Events();
    SetUp();
    usePin("12345670");
    TestRegistrar reg(c.regPin);
    runTo(reg, c.part);
    EXPECT_EQ(WPS_E_SEND_NACK, run.state);
    ASSERT_EQ((std::vector<int>{WPS_EV_PWD_AUTH_FAIL, WPS_EV_FAIL}), events.types);
    EXPECT_EQ(c.failedMsg, events.last.fail.msg);
    // The same 18 is what the NACK below carries, written as 0012.
    EXPECT_EQ(18, events.last.fail.config_error);
    // The failure notice carries the peer address that SetUp put in peer_dev.
    EXPECT_EQ("000000000077", hexOf(events.last.fail.peer_macaddr, 6));
    const Bytes nack = next(WSC_NACK);
    wps_parse_result attr;
    ASSERT_EQ(0, wps_parse_attributes(nack.data(), nack.size(), &attr));
    EXPECT_EQ(WPS_WSC_NACK, attr.msg_type[0]);
    EXPECT_EQ("0012", hexOf(attr.config_error, 2));
    EXPECT_EQ(WPS_E_SEND_NACK, run.state);
  }
}

TEST_F(WpsEnrollee, M2DIsAcknowledgedAndM2AwaitedAgain) {
  usePin("12345670");
  TestRegistrar reg("12345670");
  reg.takeM1(next(WSC_MSG));
  // Saved to show that the M2Ds below do not replace it.
  const Bytes m1 = toBytes(run.last_msg);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(WPS_CONTINUE, give(reg.m2d()));
    EXPECT_EQ(WPS_E_RECEIVED_M2D, run.state);
    EXPECT_EQ(WPS_EV_M2D, events.types.back());
    EXPECT_EQ(0x0080, events.last.m2d.config_methods);
    EXPECT_EQ(DEV_PW_PUSHBUTTON, events.last.m2d.dev_password_id);
    // The enrollee acknowledges each M2D and goes back to waiting for M2. The loop checks that
    // this holds twice in a row.
    next(WSC_ACK);
    EXPECT_EQ(WPS_E_RECV_M2, run.state);
  }
  // An M2D never becomes the last message: M2's Authenticator still covers M1.
  EXPECT_EQ(hexOf(m1), hexOf(toBytes(run.last_msg)));
  ASSERT_EQ(WPS_CONTINUE, give(reg.m2(0)));
  EXPECT_EQ(WPS_E_SEND_M3, run.state);
}

TEST_F(WpsEnrollee, M2Checks) {
  struct Case {
    const char* name;
    int pbc;
    uint16_t runId;
    uint16_t m2Id;
    bool authenticator;
    const char* pkhash;  // hex of a wrong hash of the registrar's key, or null
    int state;
    uint16_t configError;
  } cases[] = {
      {"push button, M2 says 0", 1, DEV_PW_PUSHBUTTON, 0, true, nullptr, WPS_E_SEND_M3, 0},
      {"push button, M2 says 1", 1, DEV_PW_PUSHBUTTON, 1, true, nullptr, WPS_E_SEND_NACK, 0},
      {"PIN, M2 says 4", 0, 0, DEV_PW_PUSHBUTTON, true, nullptr, WPS_E_SEND_NACK, 0},
      {"no Authenticator", 0, 0, 0, false, nullptr, WPS_E_SEND_NACK, 0},
      {"DH key hash mismatch", 0, 0, 0, true, "0000000000000000000000000000000000000000", WPS_E_SEND_NACK, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeRun(&run);
    events = Events();
    SetUp();
    // Both sides get the same PIN in every case, so a NACK comes only from the password id, the
    // Authenticator or the key hash check.
    usePin(c.pbc ? "00000000" : "12345670");
    run.pbc = c.pbc;
    run.dev_pw_id = c.runId;
    if (c.pkhash) {
      // A preset hash of the registrar's public key that does not match, so M2's key is refused
      // with config error 20.
      memcpy(run.peer_pubkey_hash, hex(c.pkhash).data(), 20);
      run.peer_pubkey_hash_set = 1;
    }
    TestRegistrar reg(c.pbc ? "00000000" : "12345670");
    reg.takeM1(next(WSC_MSG));
    EXPECT_EQ(WPS_CONTINUE, give(reg.m2(c.m2Id, c.authenticator)));
    EXPECT_EQ(c.state, run.state);
    EXPECT_EQ(c.configError, run.config_error);
    EXPECT_TRUE(events.types.empty());  // no failure notice before M4
  }
}

TEST_F(WpsEnrollee, AlternativePasswordTakenForItsId) {
  usePin("12345670");
  // The enrollee holds a second password tied to DEV_PW_REGISTRAR_SPECIFIED, and the registrar
  // knows only that one. Reaching M5 shows the enrollee switched passwords when M2 named that id.
  run.alt_dev_password = wpstest::copyPassword("87654325");
  run.alt_dev_password_len = 8;
  run.alt_dev_pw_id = DEV_PW_REGISTRAR_SPECIFIED;
  TestRegistrar reg("87654325");
  reg.takeM1(next(WSC_MSG));
  ASSERT_EQ(WPS_CONTINUE, give(reg.m2(DEV_PW_REGISTRAR_SPECIFIED)));
  EXPECT_EQ(WPS_E_SEND_M3, run.state);
  EXPECT_EQ(DEV_PW_REGISTRAR_SPECIFIED, run.dev_pw_id);
  reg.take(next(WSC_MSG), true);
  ASSERT_EQ(WPS_CONTINUE, give(reg.half(1)));
  EXPECT_EQ(WPS_E_SEND_M5, run.state);
}

TEST_F(WpsEnrollee, M8CredentialRules) {
  struct Case {
    const char* name;
    std::vector<Bytes> creds;
    int credResult;
    int state;
    size_t callbacks;
    uint16_t errorIndication;
  } cases[] = {
      {"WEP only", {credential("wep", 0x0001, 0x0002, "abcde")}, 0, WPS_E_SEND_NACK, 0, 2},
      {"WEP then WPA2", {credential("wep", 0x0001, 0x0002, "abcde"), credential("lab", 0x0020, 0x0008, "passphrase")},
       0, WPS_E_SEND_DONE, 1, 2},
      {"callback refuses", {credential("lab", 0x0020, 0x0008, "passphrase")}, -1, WPS_E_SEND_NACK, 1, 0},
      {"unknown encryption", {credential("lab", 0x0020, 0x0010, "passphrase")}, 0, WPS_E_SEND_NACK, 0, 0},
      {"short PSK", {credential("lab", 0x0020, 0x0008, "short")}, 0, WPS_E_SEND_NACK, 0, 0},
      {"no credential", {}, 0, WPS_E_SEND_NACK, 0, 0},
  };
  // A WEP credential alone ends in a NACK with error indication 2. Followed by a WPA2 credential,
  // it still sets indication 2, but the run reaches Done with one callback. A refusing callback
  // gives a NACK after one callback. Unknown encryption, a short key or an empty M8 give a NACK
  // with no callback at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freeRun(&run);
    events = Events();
    SetUp();
    // Set before the run, so onCred returns it for every credential.
    events.credResult = c.credResult;
    usePin("12345670");
    TestRegistrar reg("12345670");
    runTo(reg, 2);
    // M7 goes to the registrar so it can answer with M8.
    reg.take(next(WSC_MSG), true);
    ASSERT_EQ(WPS_CONTINUE, give(reg.m8(c.creds)));
    EXPECT_EQ(c.state, run.state);
    EXPECT_EQ(c.callbacks, events.creds.size());
    EXPECT_EQ(c.errorIndication, run.error_indication);
    if (c.state == WPS_E_SEND_NACK) {
      ASSERT_FALSE(events.types.empty());
      EXPECT_EQ(WPS_EV_FAIL, events.types.back());
      EXPECT_EQ(WPS_M8, events.last.fail.msg);
      EXPECT_EQ(c.errorIndication, events.last.fail.error_indication);
    }
  }
}

TEST_F(WpsEnrollee, ReceivedNackAndMalformedMessages) {
  usePin("12345670");
  TestRegistrar reg("12345670");
  reg.takeM1(next(WSC_MSG));
  // A NACK while waiting for M2 (no registrar nonce known yet): no notice.
  memset(reg.run.nonce_r, 0, 16);
  // A NACK ends the run: the return is WPS_FAILURE and the state moves to sending a NACK.
  EXPECT_EQ(WPS_FAILURE, give(reg.nack(0), WSC_NACK));
  EXPECT_EQ(WPS_E_SEND_NACK, run.state);
  EXPECT_TRUE(events.types.empty());

  // A fresh run and registrar for the second part of the test.
  freeRun(&run);
  SetUp();
  usePin("12345670");
  TestRegistrar reg2("12345670");
  reg2.takeM1(next(WSC_MSG));
  const Bytes m2 = reg2.m2(0);
  // A wrong enrollee nonce, an unknown message type or a broken sequence: 2, nothing changes.
  Bytes wrongNonce = m2;
  wrongNonce[15] ^= 1;  // inside the Enrollee Nonce (after Version and Message Type)
  EXPECT_EQ(WPS_FAILURE, give(wrongNonce));
  // Three octets are a truncated attribute and cannot be parsed.
  EXPECT_EQ(WPS_FAILURE, give(Bytes{0x10, 0x4a, 0x00}));
  // A whole M2 under the ACK or Done op code is refused as well.
  EXPECT_EQ(WPS_FAILURE, give(m2, WSC_ACK));
  EXPECT_EQ(WPS_FAILURE, give(m2, WSC_DONE));
  // None of the refused inputs moved the state, so the good M2 is still accepted next.
  EXPECT_EQ(WPS_E_RECV_M2, run.state);
  ASSERT_EQ(WPS_CONTINUE, give(m2));
  reg2.take(next(WSC_MSG), true);
  // A NACK answering M3 gives the failure notice for message 7 with the NACK's error.
  EXPECT_EQ(WPS_FAILURE, give(reg2.nack(15), WSC_NACK));
  EXPECT_EQ(WPS_E_SEND_NACK, run.state);
  ASSERT_EQ(std::vector<int>{WPS_EV_FAIL}, events.types);
  EXPECT_EQ(WPS_M3, events.last.fail.msg);
  EXPECT_EQ(15, events.last.fail.config_error);
  // M4 in the wrong state: NACK and the failure notice.
  EXPECT_EQ(WPS_CONTINUE, give(reg2.half(1)));
  EXPECT_EQ(WPS_M4, events.last.fail.msg);
}

}  // namespace
