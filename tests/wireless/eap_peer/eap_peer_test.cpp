// The EAP peer over a stub 802.1X side: identity, method selection and NAKs, retransmission,
// success windows, the round limit, notifications, credential requests; the MD5, GTC and OTP
// methods and the packet helpers.
#include "eap_peer/eap_peer.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/tls.h"
#include "eap/eap_methods.h"
#include "eap_methods/mschap.h"
#include "eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::EapolStub;
using supptest::hex;
using supptest::hexOf;

// An EAP packet: code, identifier, the type byte (below 0: none) and the type data.
Bytes packet(int code, int id, int type, const std::string& data = "") {
  // The length field is filled in last so it counts the 4 header bytes, the type byte and the
  // data; for example request(2, 4, "\x10" + kChallenge) is 4 + 1 + 17 = 22 bytes, so bytes 2 and
  // 3 become 0x00 0x16.
  Bytes p = {static_cast<uint8_t>(code), static_cast<uint8_t>(id), 0, 0};
  if (type >= 0) p.push_back(static_cast<uint8_t>(type));
  p.insert(p.end(), data.begin(), data.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}
Bytes request(int id, int type, const std::string& data = "") { return packet(EAP_CODE_REQUEST, id, type, data); }
Bytes response(int id, int type, const std::string& data = "") { return packet(EAP_CODE_RESPONSE, id, type, data); }
// Passing -1 skips the type byte, so a success is only the 4-byte header with length 4.
Bytes success(int id) { return packet(EAP_CODE_SUCCESS, id, -1); }
// Turns hex text into raw bytes held in a std::string, so binary values can be joined with the
// string type data the helpers above take.
std::string bytes(const std::string& hexText) {
  const Bytes b = hex(hexText);
  return std::string(b.begin(), b.end());
}

// Sixteen bytes 0x00 to 0x0f, the same challenge as the known-answer test below.
const std::string kChallenge = bytes("000102030405060708090a0b0c0d0e0f");

// Builds the MD5 type data a correct peer must send: a value-size byte 0x10 (16) and the 16-byte
// digest chap_md5 makes from the identifier, password and challenge. A failing chap_md5 is
// recorded by EXPECT_EQ, but the buffer is still returned.
std::string md5Answer(int id, const std::string& password, const std::string& challenge) {
  uint8_t out[CHAP_MD5_LEN];
  EXPECT_EQ(0, chap_md5(static_cast<uint8_t>(id), reinterpret_cast<const uint8_t*>(password.data()), password.size(),
                        reinterpret_cast<const uint8_t*>(challenge.data()), challenge.size(), out));
  return std::string(1, '\x10') + std::string(reinterpret_cast<char*>(out), sizeof(out));
}

// The config points into the identity and password strings of this fixture instead of copying
// them, so those strings must stay unchanged while a machine uses the config.
class EapPeer : public ::testing::Test {
 protected:
  std::string identity = "testuser";
  std::string password = "testpass";
  eap_peer_config config{};

  // Every method is registered before each test and unregistered in TearDown, so every test starts
  // from the same method list.
  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
    config.password = reinterpret_cast<uint8_t*>(password.data());
    config.password_len = password.size();
  }
  // Frees what the peer or setOtp may have left in the config: a malloc'ed pending OTP prompt and
  // an unused OTP. Both are null when unset, and free(nullptr) does nothing.
  void TearDown() override {
    eap_methods_unregister_all();
    free(config.pending_req_otp);
    free(config.otp);
  }
  // The OTP goes into a malloc'ed buffer without a terminating NUL; its size lives only in
  // otp_len. GtcAndOtpAnswers expects the peer to null config.otp once it has used it.
  void setOtp(const std::string& otp) {
    config.otp = static_cast<uint8_t*>(malloc(otp.size()));
    memcpy(config.otp, otp.data(), otp.size());
    config.otp_len = otp.size();
  }
};

TEST_F(EapPeer, IdentityThenMd5ThenSuccess) {
  struct Case {
    const char* anonymous;
    std::string sentIdentity;
  };
  // With no anonymous identity the identity response carries "testuser"; with one, it carries the
  // anonymous identity instead.
  for (const Case& c : {Case{nullptr, "testuser"}, Case{"anon@example.com", "anon@example.com"}}) {
    SCOPED_TRACE(c.sentIdentity);
    // This local string keeps the anonymous identity's buffer alive for the whole iteration,
    // because the config only points into it.
    std::string anonymous = c.anonymous ? c.anonymous : "";
    config.anonymous_identity = c.anonymous ? reinterpret_cast<uint8_t*>(anonymous.data()) : nullptr;
    config.anonymous_identity_len = anonymous.size();
    EapolStub eapol(&config);

    EXPECT_EQ(response(1, 1, c.sentIdentity), eapol.deliver(request(1, 1)));
    EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-STARTED EAP authentication started"));
    EXPECT_EQ(1, eapol.bools[EAPOL_eapResp]);
    EXPECT_EQ(EAP_CLIENT_TIMEOUT, static_cast<int>(eapol.idleWhile));

    // The expected answer is computed with identifier 2, the request's own, since the MD5 digest
    // depends on it.
    EXPECT_EQ(response(2, 4, md5Answer(2, "testpass", kChallenge)), eapol.deliver(request(2, 4, "\x10" + kChallenge)));
    EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-PROPOSED-METHOD vendor=0 method=4"));
    EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-METHOD EAP vendor 0 method 4 (MD5) selected"));

    // A success with the same identifier as the last request needs no reply; the peer only moves
    // to SUCCESS and raises eapSuccess.
    EXPECT_TRUE(eapol.deliver(success(2)).empty());
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
    EXPECT_EQ(1, eapol.bools[EAPOL_eapSuccess]);
    EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully"));
    char status[256];
    eap_get_status_text(eapol.sm, status, sizeof(status), 1);
    EXPECT_STREQ(
        "EAP state=SUCCESS\nselectedMethod=4 (EAP-MD5)\nreqMethod=0\nmethodState=DONE\ndecision=COND_SUCC\n"
        "ClientTimeout=60\n",
        status);
    // A 10-byte buffer cannot hold the first line, so the call returns 0.
    EXPECT_EQ(0, eap_get_status_text(eapol.sm, status, 10, 0));
  }
}

// Every case requests a method the config does not allow, and the peer answers with a NAK. For a
// plain request, the NAK's type data lists one allowed method per byte, and a single zero byte
// means none is left. For an expanded request (type 254), the NAK is expanded too: expandedNak is
// the 7-byte header of that NAK, and each alternative after it is an 8-byte expanded entry.
TEST_F(EapPeer, NakListsAllowedMethods) {
  static const eap_method_type kMd5Gtc[] = {{0, 4}, {0, 6}, {0, 0}};
  static const eap_method_type kMd5[] = {{0, 4}, {0, 0}};
  static const eap_method_type kTls[] = {{0, 13}, {0, 0}};
  static const eap_method_type kUnregistered[] = {{0, 99}, {0, 0}};
  struct Case {
    const char* name;
    const eap_method_type* allowed;
    Bytes req;
    int nakType;
    std::string nak;  // the NAK's type data
  };
  const std::string expandedNak = bytes("00000000000003");
  const Case cases[] = {
      {"built methods", nullptr, request(7, 99), 3, bytes("040d1a19150605112bfe")},
      {"eap list", kMd5Gtc, request(7, 99), 3, "\x04\x06"},
      {"refused listed-out method", kMd5, request(7, 6), 3, "\x04"},
      {"only TLS allowed", kTls, request(7, 4), 3, "\x0d"},
      {"nothing left", kUnregistered, request(7, 4), 3, std::string(1, '\0')},
      {"expanded", nullptr, request(7, 254, bytes("0012340000000005")), 254,
       expandedNak + bytes("fe00000000000004fe0000000000000dfe0000000000001afe00000000000019fe00000000000015"
                           "fe00000000000006fe00000000000005"
                           "fe00000000000011fe0000000000002bfe00372a00000001")},
      {"expanded only TLS allowed", kTls, request(7, 254, bytes("0000000000000004")), 254,
       expandedNak + bytes("fe0000000000000d")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The const_cast is only there because the config field is not const. The field is reset after
    // the loop so no later code sees the static lists.
    config.eap_methods = const_cast<eap_method_type*>(c.allowed);
    EapolStub eapol(&config);
    EXPECT_EQ(hexOf(response(7, c.nakType, c.nak)), hexOf(eapol.deliver(c.req)));
    // After a NAK no method is selected.
    EXPECT_EQ(0, eapol.sm->selectedMethod);
  }
  config.eap_methods = nullptr;
}

// A second request with the same identifier 2 is a retransmission. With workaround 0, the stored
// response is sent again whatever the body. With workaround 1, only a byte-identical request gets
// it, and a changed body gets no answer at all and raises eapNoResp.
TEST_F(EapPeer, RetransmissionAnsweredWithoutTheMethod) {
  struct Case {
    unsigned workaround;
    bool sameBytes;
    bool answered;
  };
  for (const Case& c : {Case{0, false, true}, Case{1, true, true}, Case{1, false, false}}) {
    SCOPED_TRACE(testing::Message() << "workaround " << c.workaround << " same " << c.sameBytes);
    EapolStub eapol(&config);
    eap_set_workaround(eapol.sm, c.workaround);
    const Bytes first = eapol.deliver(request(2, 4, "\x10" + kChallenge));
    ASSERT_FALSE(first.empty());
    const std::string other = c.sameBytes ? kChallenge : bytes("ffffffffffffffffffffffffffffffff");
    const Bytes again = eapol.deliver(request(2, 4, "\x10" + other));
    if (c.answered) {
      EXPECT_EQ(first, again);  // the stored response: the method did not see the new challenge
    } else {
      EXPECT_TRUE(again.empty());
      EXPECT_EQ(1, eapol.bools[EAPOL_eapNoResp]);
    }
  }
}

// The last request has identifier 255. Without the workaround, only a success with that same
// identifier is accepted. With it, identifiers up to two past it are accepted too, counted modulo
// 256: 255 + 2 = 257, and 257 & 0xff is 1, which is accepted, while 255 + 3 becomes 2, which is
// ignored.
TEST_F(EapPeer, SuccessIdentifierWindow) {
  struct Case {
    unsigned workaround;
    int offset;
    int state;
  };
  for (const Case& c : {Case{0, 0, EAP_STATE_SUCCESS}, Case{0, 2, EAP_STATE_IDLE}, Case{1, 2, EAP_STATE_SUCCESS},
                        Case{1, 3, EAP_STATE_IDLE}}) {
    SCOPED_TRACE(testing::Message() << "workaround " << c.workaround << " lastId+" << c.offset);
    EapolStub eapol(&config);
    eap_set_workaround(eapol.sm, c.workaround);
    ASSERT_FALSE(eapol.deliver(request(255, 4, "\x10" + kChallenge)).empty());
    eapol.deliver(success((255 + c.offset) & 0xff));
    EXPECT_EQ(c.state, eapol.sm->state);
    EXPECT_EQ(c.state == EAP_STATE_SUCCESS, eapol.bools[EAPOL_eapSuccess] == 1);
  }
}

TEST_F(EapPeer, RoundLimitEndsInFailureOnce) {
  EapolStub eapol(&config);
  const std::string abort = "EAP: more than 50 authentication rounds - abort";
  // Each identity request is one round. Fifty of them (identifiers 0 to 49) are all answered.
  for (int id = 0; id < 50; id++) ASSERT_FALSE(eapol.deliver(request(id, 1)).empty()) << id;
  EXPECT_EQ(0, eapol.count(abort));
  // The 51st round ends in FAILURE with no response, and the later requests stay unanswered.
  EXPECT_TRUE(eapol.deliver(request(50, 1)).empty());
  EXPECT_EQ(EAP_STATE_FAILURE, eapol.sm->state);
  EXPECT_EQ(1, eapol.bools[EAPOL_eapFail]);
  for (int id = 51; id < 60; id++) EXPECT_TRUE(eapol.deliver(request(id, 1)).empty());
  // The abort message and the failure event are logged only once, even though ten requests came
  // after the limit.
  EXPECT_EQ(1, eapol.count(abort));
  EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-FAILURE EAP authentication failed"));
  // After a restart the next request is answered again, so a new authentication starts with a
  // fresh round count.
  eapol.restart();
  EXPECT_EQ(response(61, 1, "testuser"), eapol.deliver(request(61, 1)));
}

TEST_F(EapPeer, NotificationControlBytesBecomeUnderscores) {
  EapolStub eapol(&config);
  // The literal is split after each hex escape so that the following letter is not read as another
  // hex digit. Its length of 9 is given so the embedded NUL and the 'e' after it are kept.
  EXPECT_EQ(response(5, 2), eapol.deliver(request(5, 2, std::string("a\x01" "b\x1f" "c\x7f" "d\0e", 9))));
  EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-NOTIFICATION a_b_c_d_e"));
}

// Setting force-disabled takes effect on the next eap_step, which is why the step comes before the
// request. Clearing the flag is enough for the next request to be answered, with no restart
// needed.
TEST_F(EapPeer, DisabledAnswersNothing) {
  EapolStub eapol(&config);
  eap_set_force_disabled(eapol.sm, 1);
  eap_step(eapol.sm);
  EXPECT_EQ(EAP_STATE_DISABLED, eapol.sm->state);
  EXPECT_TRUE(eapol.deliver(request(1, 1)).empty());
  EXPECT_EQ(EAP_STATE_DISABLED, eapol.sm->state);
  EXPECT_EQ(0, eapol.count("CTRL-EVENT-EAP-STARTED EAP authentication started"));
  eap_set_force_disabled(eapol.sm, 0);
  EXPECT_EQ(response(2, 1, "testuser"), eapol.deliver(request(2, 1)));
}

TEST_F(EapPeer, MalformedRequestsAreDiscarded) {
  // The cases are: 2 bytes, shorter than the header; a length of 9 in a 4-byte buffer; a request
  // with no type byte; and a packet with code 7. Each is dropped with eapNoResp and leaves the
  // peer IDLE.
  for (const Bytes& bad : {hex("0101"), hex("01010009"), hex("01010004"), hex("0701000501")}) {
    SCOPED_TRACE(hexOf(bad));
    EapolStub eapol(&config);
    EXPECT_TRUE(eapol.deliver(bad).empty());
    EXPECT_EQ(EAP_STATE_IDLE, eapol.sm->state);
    EXPECT_EQ(1, eapol.bools[EAPOL_eapNoResp]);
  }
}

// Without an identity, the peer sends nothing and asks the 802.1X side for one.
// eap_resend_pending_requests then repeats every pending request in a fixed order: identity, then
// the OTP with its stored prompt in brackets, then the PIN.
TEST_F(EapPeer, MissingIdentityIsRequestedAndResent) {
  config.identity = nullptr;
  EapolStub eapol(&config);
  EXPECT_TRUE(eapol.deliver(request(1, 1)).empty());
  ASSERT_EQ(1u, eapol.params.size());
  EXPECT_EQ(EAP_CRED_IDENTITY, eapol.params[0].first);
  EXPECT_EQ(1, config.pending_req_identity);
  eap_request_otp(eapol.sm, nullptr, 0);  // no stored prompt: nothing
  EXPECT_EQ(1u, eapol.params.size());
  eap_request_otp(eapol.sm, "x", 1);
  eap_request_pin(eapol.sm);
  eapol.params.clear();
  eap_resend_pending_requests(eapol.sm);
  ASSERT_EQ(3u, eapol.params.size());
  EXPECT_EQ(EAP_CRED_IDENTITY, eapol.params[0].first);
  EXPECT_EQ(std::make_pair(static_cast<int>(EAP_CRED_OTP), std::string("[x]")), eapol.params[1]);
  EXPECT_EQ(EAP_CRED_PIN, eapol.params[2].first);
}

// Every TLS event adds one status line. A successful chain asks for an external certificate check
// only when EAP_FLAG_EXT_CERT_CHECK is set, and then marks the check pending. A chain failure also
// logs a certificate-error event built from the depth, subject and reason.
TEST_F(EapPeer, TlsEventsBecomeNoticesAndLines) {
  EapolStub eapol(&config);
  tls_event_data event{};
  eap_tls_event(eapol.sm, TLS_CERT_CHAIN_SUCCESS, &event);
  EXPECT_TRUE(eapol.params.empty());
  eapol.sm->flags |= EAP_FLAG_EXT_CERT_CHECK;
  eap_tls_event(eapol.sm, TLS_CERT_CHAIN_SUCCESS, &event);
  ASSERT_EQ(1u, eapol.params.size());
  EXPECT_EQ(EAP_CRED_EXT_CERT_CHECK, eapol.params[0].first);
  EXPECT_TRUE(eapol.sm->flags & EAP_FLAG_EXT_CERT_PENDING);
  event.cert_fail = {0, "CN=server", TLS_FAIL_SUBJECT_MISMATCH, "Subject mismatch", nullptr};
  eap_tls_event(eapol.sm, TLS_CERT_CHAIN_FAILURE, &event);
  EXPECT_EQ(1, eapol.count("CTRL-EVENT-EAP-TLS-CERT-ERROR reason=5 depth=0 subject='CN=server' err='Subject mismatch'"));
  event.alert = {1, "fatal", "handshake failure"};
  eap_tls_event(eapol.sm, TLS_ALERT, &event);
  const std::vector<std::string> statuses = {"remote certificate verification/success",
                                             "remote certificate verification/success",
                                             "remote certificate verification/Subject mismatch",
                                             "local TLS alert/handshake failure"};
  EXPECT_EQ(statuses, eapol.statuses);
}

// Known answer for identifier 0x2a, the fixture's password and the 16-byte challenge.
TEST(EapChap, Md5KnownAnswer) {
  const std::string secret = "testpass";
  const Bytes challenge = hex("000102030405060708090a0b0c0d0e0f");
  uint8_t out[CHAP_MD5_LEN];
  ASSERT_EQ(0, chap_md5(0x2a, reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), challenge.data(),
                        challenge.size(), out));
  EXPECT_EQ("1d755184742ad0a351775abb14e11fff", hexOf(out, sizeof(out)));
}

TEST_F(EapPeer, Md5IgnoresBadChallenges) {
  struct Case {
    const char* name;
    std::string data;
  };
  // The three cases are a value size of 0, a value size of 16 with only 15 bytes, and no data at
  // all. Each is dropped with eapNoResp and the method stays in INIT.
  for (const Case& c : {Case{"value size 0", std::string(1, '\0') + kChallenge}, Case{"short", "\x10" + kChallenge.substr(1)},
                        Case{"empty", ""}}) {
    SCOPED_TRACE(c.name);
    EapolStub eapol(&config);
    EXPECT_TRUE(eapol.deliver(request(3, 4, c.data)).empty());
    EXPECT_EQ(1, eapol.bools[EAPOL_eapNoResp]);
    EXPECT_EQ(EAP_METHOD_INIT, eapol.sm->methodState);
  }
  // A valid challenge without a password gets no response; the peer asks the 802.1X side for the
  // password instead.
  config.password = nullptr;
  EapolStub eapol(&config);
  EXPECT_TRUE(eapol.deliver(request(3, 4, "\x10" + kChallenge)).empty());
  ASSERT_EQ(1u, eapol.params.size());
  EXPECT_EQ(EAP_CRED_PASSWORD, eapol.params[0].first);
}

// GTC (type 6) and OTP (type 5) both answer with the stored one-time password when there is one,
// and with the password otherwise. After a restart the OTP is gone, so the second request is
// answered with the password.
TEST_F(EapPeer, GtcAndOtpAnswers) {
  struct Case {
    const char* name;
    int type;
    const char* otp;
    std::string answer;
  };
  for (const Case& c : {Case{"gtc password", 6, nullptr, "testpass"}, Case{"gtc otp", 6, "123456", "123456"},
                        Case{"otp password", 5, nullptr, "testpass"}, Case{"otp otp", 5, "654321", "654321"}}) {
    SCOPED_TRACE(c.name);
    if (c.otp) setOtp(c.otp);
    EapolStub eapol(&config);
    EXPECT_EQ(response(4, c.type, c.answer), eapol.deliver(request(4, c.type, "otp-md5 499 ke1234 ext")));
    EXPECT_EQ(nullptr, config.otp);  // a one-time password answers once
    eapol.restart();
    EXPECT_EQ(response(5, c.type, "testpass"), eapol.deliver(request(5, c.type, "Password:")));
  }
}

// With no secret, both types copy the prompt into a one-line OTP request. The newline and the
// control byte become underscores, brackets are added, and the same text is kept in
// pending_req_otp.
TEST_F(EapPeer, PromptOfAMissingSecretIsOneLine) {
  config.password = nullptr;
  for (int type : {6, 5}) {
    SCOPED_TRACE(type);
    EapolStub eapol(&config);
    EXPECT_TRUE(eapol.deliver(request(4, type, "Pass\nword\x01:")).empty());
    ASSERT_EQ(1u, eapol.params.size());
    EXPECT_EQ(EAP_CRED_OTP, eapol.params[0].first);
    EXPECT_EQ("[Pass_word_:]", eapol.params[0].second);
    EXPECT_STREQ("[Pass_word_:]", config.pending_req_otp);
  }
}

// GTC is driven directly through its init, process and deinit, with sm->m as the outer method.
// Inside a method marked EAP_TYPE_FAST, only a "CHALLENGE=" prompt is answered: the reply is
// "RESPONSE=", the identity, a NUL and the password, 9 + 8 + 1 + 8 = 26 bytes. Any other prompt
// gets empty type data. When GTC itself is the outer method, the plain password is sent.
TEST_F(EapPeer, GtcInsideFastAnswersChallengesOnly) {
  EapolStub eapol(&config);
  const eap_method_desc* gtc = eap_find_method(EAP_VENDOR_IETF, EAP_TYPE_GTC);
  ASSERT_NE(nullptr, gtc);
  eap_method_desc fast{};
  fast.method = EAP_TYPE_FAST;
  struct Case {
    const eap_method_desc* outer;
    std::string prompt;
    std::string answer;
  };
  for (const Case& c : {Case{&fast, "Password:", ""}, Case{&fast, "CHALLENGE=x", std::string("RESPONSE=testuser\0testpass", 26)},
                        Case{gtc, "Password:", "testpass"}}) {
    SCOPED_TRACE(c.prompt);
    eapol.sm->m = c.outer;
    void* priv = gtc->init(eapol.sm);
    eap_method_result ret{};
    const Bytes req = request(9, 6, c.prompt);
    wpa_bytebuf* buf = wpa_bytebuf_from_data(req.data(), req.size());
    wpa_bytebuf* resp = gtc->process(eapol.sm, priv, &ret, buf);
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ(hexOf(response(9, 6, c.answer)), hexOf(wpa_bytebuf_head(resp), wpa_bytebuf_len(resp)));
    wpa_bytebuf_release(resp);
    wpa_bytebuf_release(buf);
    gtc->deinit(eapol.sm, priv);
  }
  // sm->m pointed at a local descriptor or at GTC, so it is cleared before the machine is freed.
  eapol.sm->m = nullptr;
}

// eap_get_payload returns the type data only when the header, the length field and the method all
// match. In order, the cases are: one byte of payload; an empty payload that is still non-null;
// the wrong type; a length past the buffer; no type byte; a buffer shorter than the header; an
// expanded header (0xfe, 3-byte vendor, 4-byte type) with one byte of payload; the same header
// asked for another type; and an expanded header cut short.
TEST(EapPacket, Helpers) {
  struct Case {
    const char* packet;
    int vendor;
    uint32_t type;
    int payload;  // type data length, -1 for none
  };
  const Case cases[] = {
      {"0101000604aa", 0, 4, 1},          {"0101000504", 0, 4, 0},
      {"0101000604aa", 0, 5, -1},         {"0101000704aa", 0, 4, -1},  // length beyond the buffer
      {"01010004", 0, 4, -1},             {"010100", 0, 4, -1},
      {"0101000dfe00372a00000001bb", 0x372a, 1, 1}, {"0101000cfe00372a00000001", 0x372a, 2, -1},
      {"0101000bfe00372a000000", 0x372a, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    const Bytes p = hex(c.packet);
    wpa_bytebuf* buf = wpa_bytebuf_from_data(p.data(), p.size());
    size_t len = 0;
    const uint8_t* data = eap_get_payload(c.vendor, c.type, buf, &len);
    EXPECT_EQ(c.payload >= 0, data != nullptr);
    if (data) {
      EXPECT_EQ(static_cast<size_t>(c.payload), len);
    }
    // For buffers of at least 4 bytes the identifier is the second byte; shorter ones give 0.
    EXPECT_EQ(p.size() >= 4 ? p[1] : 0, eap_get_identifier(buf));
    wpa_bytebuf_release(buf);
  }
  // The packet is built as an expanded response with identifier 3, and two payload bytes are
  // appended. The length field of 0x0e counts all 14 bytes: the 12-byte expanded header plus the
  // two bytes.
  wpa_bytebuf* built = eap_build_packet(0x372a, 1, 2, EAP_CODE_RESPONSE, 3);
  eap_put_u8(built, 0xaa);
  eap_put_u8(built, 0xbb);
  EXPECT_EQ("0203000efe00372a00000001aabb", hexOf(wpa_bytebuf_head(built), wpa_bytebuf_len(built)));
  // In this 14-byte packet, 10 passes and 11 fails, which is its length minus the 4-byte header.
  EXPECT_EQ(0, eap_check_length(built, 10));
  EXPECT_EQ(-1, eap_check_length(built, 11));
  wpa_bytebuf_release(built);
}

}  // namespace
