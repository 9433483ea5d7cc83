// EAP-FAST: the TLV and PAC walks as tables, single tunnel messages on a fixed S-IMCK, and whole
// logins of the EAP peer against the FAST server of the tests: anonymous and authenticated
// provisioning, logins with the PAC, wrong credentials, the PAC file in both forms.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "eap/eap_methods.h"
#include "eap_methods/eap_fast.h"
#include "eap_methods/eap_fast_pac.h"
#include "eap_peer/eap_peer.h"
#include "fast_server.h"
#include "support/files.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::EapolStub;
using supptest::eapPacket;
using supptest::fixture;
using supptest::hex;
using supptest::hexOf;
using namespace supptest::fast;

// ---------------------------------------------------------------------------------------------
// The walks

TEST(FastTlv, WalkTable) {
  const Bytes binding = tlv(M | BINDING, Bytes(56, 0));
  struct Case {
    const char* name;
    Bytes message;
    int res;
    int result, iresult;
    bool payload, pac, binding;
    uint16_t nak;
  } cases[] = {
      {"result success", tlv(M | RESULT, {0, 1}), 0, 1, 0, false, false, false, 0},
      {"result short", tlv(M | RESULT, {1}), 0, 2, 0, false, false, false, 0},
      {"result status 3", tlv(M | RESULT, {0, 3}), 0, 2, 0, false, false, false, 0},
      {"two results", cat(tlv(M | RESULT, {0, 1}), tlv(M | RESULT, {0, 1})), 0, 2, 0, false, false, false, 0},
      {"intermediate short", tlv(M | IRESULT, {}), 0, 0, 2, false, false, false, 0},
      {"payload and binding", cat(tlv(M | EAP_PAYLOAD, {1, 2, 0, 5, 1}), binding), 0, 0, 0, true, false, true, 0},
      {"short binding", tlv(M | BINDING, Bytes(55, 0)), 0, 0, 2, false, false, false, 0},
      {"second binding", cat(binding, binding), 0, 0, 2, false, false, true, 0},
      {"second payload", cat(tlv(EAP_PAYLOAD, {}), tlv(EAP_PAYLOAD, {})), 0, 0, 2, true, false, false, 0},
      {"second PAC", cat(tlv(PAC, {}), tlv(PAC, {})), 0, 0, 2, false, true, false, 0},
      {"request action short", tlv(REQUEST_ACTION, {1}), 0, 0, 2, false, false, false, 0},
      {"unknown optional skipped", cat(tlv(0x0007, {9}), tlv(M | RESULT, {0, 1})), 0, 1, 0, false, false, false, 0},
      {"unknown mandatory", cat(tlv(M | 0x4007, {}), tlv(M | RESULT, {0, 1})), -2, 0, 0, false, false, false, 7},
      {"overlong", cat(tlv(M | RESULT, {0, 1}), {0x80, 0x09, 0x00, 0x09, 1}), -1, 1, 0, false, false, false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    eap_fast_tlv_parse t{};
    EXPECT_EQ(k.res, eap_fast_parse_tlvs(k.message.data(), k.message.size(), &t));
    if (k.res == -1) continue;
    EXPECT_EQ(k.result, t.result);
    EXPECT_EQ(k.iresult, t.iresult);
    EXPECT_EQ(k.payload, t.eap_payload != nullptr);
    EXPECT_EQ(k.pac, t.pac != nullptr);
    EXPECT_EQ(k.binding, t.crypto_binding != nullptr);
    EXPECT_EQ(k.nak, t.nak_type);
  }
}

Bytes pacInfo(const Bytes& aId, const Bytes& aIdInfo, const Bytes& type = {}) {
  Bytes info = cat(aId.empty() ? Bytes() : tlv(4, aId), aIdInfo.empty() ? Bytes() : tlv(7, aIdInfo));
  if (!type.empty()) info = cat(info, tlv(10, type));
  return tlv(9, info);
}

TEST(FastTlv, PacAttributesTable) {
  const Bytes key = tlv(1, Bytes(32, 0x11));
  const Bytes opaque = tlv(0x8002, Bytes(20, 0x22));  // the top bit is ignored
  const Bytes info = pacInfo(text("aid"), text("Server"));
  struct Case {
    const char* name;
    Bytes attrs;
    int res;
    uint16_t type;
  } cases[] = {
      {"complete", cat(cat(key, opaque), info), 0, 1},
      {"machine PAC", cat(cat(key, opaque), pacInfo(text("aid"), text("S"), {0, 2})), 0, 2},
      {"lifetime read and skipped", cat(cat(cat(tlv(3, {0, 0, 0, 1}), key), opaque), info), 0, 1},
      {"short key", cat(cat(tlv(1, Bytes(31, 0)), opaque), info), -1, 0},
      {"no key", cat(opaque, info), -1, 0},
      {"no opaque", cat(key, info), -1, 0},
      {"no info", cat(key, opaque), -1, 0},
      {"info without A-ID", cat(cat(key, opaque), pacInfo({}, text("S"))), -1, 0},
      {"info without A-ID-Info", cat(cat(key, opaque), pacInfo(text("aid"), {})), -1, 0},
      {"PAC-Type 4", cat(cat(key, opaque), pacInfo(text("aid"), text("S"), {0, 4})), -1, 0},
      {"PAC-Type of 1 byte", cat(cat(key, opaque), pacInfo(text("aid"), text("S"), {1})), -1, 0},
      {"attribute past the end", cat(cat(key, opaque), {0, 9, 0, 40, 0}), -1, 0},
      {"info attribute past the info", cat(cat(key, opaque), tlv(9, {0, 4, 0, 9, 'a'})), -1, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    eap_fast_pac pac{};
    ASSERT_EQ(k.res, eap_fast_parse_pac_tlv(k.attrs.data(), k.attrs.size(), &pac));
    if (k.res != 0) continue;
    EXPECT_EQ(k.type, pac.pac_type);
    EXPECT_EQ(Bytes(32, 0x11), Bytes(pac.pac_key, pac.pac_key + 32));
    EXPECT_EQ(Bytes(20, 0x22), Bytes(pac.pac_opaque, pac.pac_opaque + pac.pac_opaque_len));
    EXPECT_EQ(text("aid"), Bytes(pac.a_id, pac.a_id + pac.a_id_len));
  }
}

TEST(FastTlv, ResponseNonceCarries) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"00000000000000000000000000000000000000000000000000000000000000fe",
       "00000000000000000000000000000000000000000000000000000000000000ff"},
      {"000000000000000000000000000000000000000000000000000000000000a0ff",
       "000000000000000000000000000000000000000000000000000000000000a100"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "0000000000000000000000000000000000000000000000000000000000000000"},
  };
  for (const Case& k : cases) {
    uint8_t out[32];
    eap_fast_next_nonce(hex(k.in).data(), out);
    EXPECT_EQ(k.out, hexOf(out, 32));
  }
}

// ---------------------------------------------------------------------------------------------
// Single tunnel messages on a fixed S-IMCK

class FastTunnel : public ::testing::Test {
 protected:
  std::string identity = "user";
  std::string password = "secret";
  std::string phase1 = "fast_provisioning=1";
  std::string phase2 = "auth=GTC auth=MSCHAPV2";
  eap_peer_config config{};
  Bytes simck = Bytes(40, 0x33);

  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
    config.password = reinterpret_cast<uint8_t*>(password.data());
    config.password_len = password.size();
    config.phase1 = phase1.data();
    config.phase2 = phase2.data();
  }
  void TearDown() override { eap_methods_unregister_all(); }

  // The answer's TLVs (hex), or "none".
  std::string answer(const Bytes& message, const uint8_t* keyBlock = nullptr, eap_method_result* out = nullptr) {
    EapolStub eapol(&config);
    eap_method_result ret{};
    ret.methodState = EAP_METHOD_MAY_CONT;
    wpa_bytebuf* plain = nullptr;
    const int res = eap_fast_tunnel_message(eapol.sm, simck.data(), keyBlock, message.data(), message.size(), &ret,
                                            &plain);
    if (out) *out = ret;
    if (res != 0) return "none";
    const std::string h = hexOf(plain->data, plain->used);
    wpa_bytebuf_release(plain);
    return h;
  }

  // A binding request of the given version, received version and sub-type, MAC made with the CMK
  // of the fixed S-IMCK and a zero ISK.
  Bytes bindingRequest(uint8_t version, uint8_t received, uint8_t subType) {
    const Bytes cmk = slice(tprf(simck, "Inner Methods Compound Keys", Bytes(32, 0), 60), 40, 20);
    Bytes value = cat(cat(Bytes{0, version, received, subType}, Bytes(32, 0x40)), Bytes(20, 0));
    const Bytes mac = hmac(EVP_sha1(), cmk, tlv(M | BINDING, value));
    std::copy(mac.begin(), mac.end(), value.begin() + 36);
    return tlv(M | BINDING, value);
  }
};

TEST_F(FastTunnel, AnswersTable) {
  const std::string result2 = hexOf(tlv(M | RESULT, {0, 2}));
  const std::string result1 = hexOf(tlv(M | RESULT, {0, 1}));
  const std::string iresult2 = hexOf(tlv(M | IRESULT, {0, 2}));
  struct Case {
    const char* name;
    Bytes message;
    std::string prefix;  // what the answer starts with
  } cases[] = {
      {"two results", cat(tlv(M | RESULT, {0, 1}), tlv(M | RESULT, {0, 1})), result2},
      {"failed result", tlv(M | RESULT, {0, 2}), result2},
      {"failed intermediate result", tlv(M | IRESULT, {0, 2}), iresult2},
      {"binding of sub-type 1", cat(tlv(M | IRESULT, {0, 1}), bindingRequest(1, 1, 1)), result2 + iresult2},
      {"binding of version 2", cat(tlv(M | RESULT, {0, 1}), bindingRequest(2, 1, 0)), result2},
      {"unknown mandatory TLV", tlv(M | 0x0033, {1}), "80040006000000000033"},
      {"TLV past the end", {0x80, 0x03, 0x00, 0x04, 0, 1}, "none"},
      {"under four bytes", {0x80, 0x03}, "none"},
      {"PAC without a result", tlv(M | PAC, {}), result2},
      {"identity", tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, 9, EAP_TYPE_IDENTITY)),
       hexOf(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_RESPONSE, 9, EAP_TYPE_IDENTITY, text("user"))))},
      {"method outside the list", tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, 9, EAP_TYPE_MD5, {1, 2})),
       hexOf(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_RESPONSE, 9, EAP_TYPE_NAK, {6, 26})))},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string got = answer(k.message);
    EXPECT_EQ(k.prefix, got.substr(0, k.prefix.size()));
  }
  // A good binding with a Result: the answer's binding carries the nonce plus one and a MAC the
  // test recomputes; without inner success no key comes out.
  eap_method_result ret{};
  const std::string got = answer(cat(tlv(M | RESULT, {0, 1}), bindingRequest(1, 1, 0)), nullptr, &ret);
  const Bytes cmk = slice(tprf(simck, "Inner Methods Compound Keys", Bytes(32, 0), 60), 40, 20);
  Bytes value = cat(cat(Bytes{0, 1, 1, 1}, cat(Bytes(31, 0x40), {0x41})), Bytes(20, 0));
  const Bytes mac = hmac(EVP_sha1(), cmk, tlv(M | BINDING, value));
  std::copy(mac.begin(), mac.end(), value.begin() + 36);
  EXPECT_EQ(result1 + hexOf(tlv(M | BINDING, value)), got);
}

// During anonymous provisioning only MSCHAPv2 may run inside; it answers with the key block's
// challenges (the peer challenge field zero).
TEST_F(FastTunnel, AnonymousProvisioningOnlyMschapv2) {
  Bytes keyBlock(72);
  for (size_t i = 0; i < keyBlock.size(); i++) keyBlock[i] = static_cast<uint8_t>(i);
  const std::string gtc =
      answer(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, 9, EAP_TYPE_GTC, text("CHALLENGE=x"))), keyBlock.data());
  EXPECT_EQ(hexOf(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_RESPONSE, 9, EAP_TYPE_NAK, {6, 26}))), gtc);
  const Bytes challenge = cat(cat(Bytes{1, 7, 0, 25, 16}, Bytes(16, 0xee)), text("fast"));
  const Bytes resp =
      hex(answer(tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, 9, EAP_TYPE_MSCHAPV2, challenge)), keyBlock.data()));
  ASSERT_EQ(4u + 5 + 54 + identity.size(), resp.size());
  const Bytes inner(resp.begin() + 4, resp.end());
  EXPECT_EQ(Bytes(16, 0), slice(inner, 10, 16));
  EXPECT_EQ(ntResponse(slice(keyBlock, 40, 16), slice(keyBlock, 56, 16), identity, password), slice(inner, 34, 24));
}

// ---------------------------------------------------------------------------------------------
// Whole logins against the FAST server

class EapFast : public ::testing::Test {
 protected:
  std::string identity = "user";
  std::string password = "secret";
  std::string phase1 = "fast_provisioning=1";
  std::string phase2 = "auth=MSCHAPV2 auth=GTC";
  const pmxtest::TempDir temp{"eap_fast_test."};
  const std::string dir = temp.path();
  std::string pacFile;
  eap_peer_config config{};

  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    pacFile = dir + "/cert_pac";
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
  }
  void TearDown() override {
    eap_methods_unregister_all();
  }

  std::unique_ptr<EapolStub> peer() {
    config.password = reinterpret_cast<uint8_t*>(password.data());
    config.password_len = password.size();
    config.phase1 = phase1.data();
    config.phase2 = phase2.data();
    config.pac_file = pacFile.data();
    auto eapol = std::make_unique<EapolStub>(&config);
    eapol->deliver(eapPacket(EAP_CODE_REQUEST, 1, EAP_TYPE_IDENTITY));
    return eapol;
  }

  // Provisioning as the server runs it: inner MSCHAPv2, the binding, then Result and the PAC;
  // the peer's last answer.
  Bytes provision(FastSession& s, bool* bindingOk) {
    EXPECT_TRUE(s.innerLogin(EAP_TYPE_MSCHAPV2));
    s.binding(tlv(M | IRESULT, {0, 1}), bindingOk);
    Bytes pacKey;
    return s.tunnel(cat(tlv(M | RESULT, {0, 1}), s.server.pacTlv(&pacKey)));
  }

  // A PAC from the server through a whole anonymous provisioning; false when it failed.
  bool provisioned(FastServer& server) {
    auto eapol = peer();
    FastSession s(server, *eapol);
    bool bindingOk = false;
    if (s.handshake()) provision(s, &bindingOk);
    return bindingOk && eap_expected_failure(eapol->sm) == 1;
  }

  static std::string status(EapolStub& eapol) {
    char buf[1024];
    eap_get_status_text(eapol.sm, buf, sizeof buf, 1);
    return buf;
  }
};

// Anonymous provisioning stores one PAC and ends in the expected failure; the next login sends
// the PAC-Opaque as its session ticket, resumes from the PAC-Key and succeeds with the server's
// MSK, an inner GTC in prefix mode. In both forms of the PAC file.
TEST_F(EapFast, AnonymousProvisioningThenPacLogin) {
  for (const char* format : {"", " fast_pac_format=binary"}) {
    SCOPED_TRACE(format);
    phase1 = std::string("fast_provisioning=1") + format;
    unlink(pacFile.c_str());
    FastServer server;
    {
      auto eapol = peer();
      FastSession s(server, *eapol);
      ASSERT_TRUE(s.handshake());
      EXPECT_TRUE(s.anonymous);
      EXPECT_EQ("ADH-AES128-SHA", std::string(SSL_get_cipher_name(s.conn.ssl)));
      bool bindingOk = false;
      const auto answer = tlvs(provision(s, &bindingOk));
      EXPECT_TRUE(bindingOk);
      ASSERT_NE(nullptr, find(answer, PAC));
      EXPECT_EQ(hex("000800020001"), *find(answer, PAC));
      EXPECT_EQ(hex("0001"), *find(answer, RESULT));
      EXPECT_EQ(EAP_METHOD_DONE, eapol->sm->methodState);
      EXPECT_EQ(EAP_DECISION_FAIL, eapol->sm->decision);
      EXPECT_EQ(1, eap_expected_failure(eapol->sm));
      s.failure();
      EXPECT_EQ(EAP_STATE_FAILURE, eapol->sm->state);
      EXPECT_EQ(0, eap_key_available(eapol->sm));
    }
    struct stat st{};
    ASSERT_EQ(0, stat(pacFile.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string saved = pmxtest::slurp(pacFile);
    if (*format) {
      EXPECT_EQ("6ae4920c0000", hexOf(reinterpret_cast<const uint8_t*>(saved.data()), 6));
    } else {
      EXPECT_EQ("EAP-FAST PAC file - version 1\n", saved.substr(0, saved.find('\n') + 1));
    }

    auto eapol = peer();
    FastSession s(server, *eapol);
    ASSERT_TRUE(s.handshake());
    EXPECT_TRUE(s.resumedWithPac);
    // The ticket extension is the PAC-Opaque TLV.
    ASSERT_GE(s.ticket.size(), 4u);
    EXPECT_EQ(hex("0002"), slice(s.ticket, 0, 2));
    Bytes pacKey;
    EXPECT_TRUE(server.unseal(slice(s.ticket, 4, s.ticket.size() - 4), &pacKey));
    ASSERT_TRUE(s.innerLogin(EAP_TYPE_GTC));
    bool bindingOk = false;
    const auto answer = tlvs(s.binding(cat(tlv(M | RESULT, {0, 1}), tlv(M | IRESULT, {0, 1})), &bindingOk));
    EXPECT_TRUE(bindingOk);
    EXPECT_EQ(hex("0001"), *find(answer, RESULT));
    EXPECT_EQ(hex("0001"), *find(answer, IRESULT));
    EXPECT_EQ(EAP_DECISION_UNCOND_SUCC, eapol->sm->decision);
    s.success();
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol->sm->state);
    size_t len = 0;
    const uint8_t* msk = eap_get_key_data(eapol->sm, &len);
    ASSERT_NE(nullptr, msk);
    EXPECT_EQ(hexOf(s.msk()), hexOf(msk, len));
    const uint8_t* sessionId = eap_get_session_id(eapol->sm, &len);
    ASSERT_NE(nullptr, sessionId);
    EXPECT_EQ(65u, len);
    EXPECT_EQ(43, sessionId[0]);
    const std::string text = status(*eapol);
    EXPECT_NE(std::string::npos, text.find("EAP-FAST Phase2 method=GTC\n")) << text;
    EXPECT_NE(std::string::npos, text.find("selectedMethod=43 (EAP-FAST)")) << text;
  }
}

// The start's data picks the PAC: an A-ID TLV by its value, other data taken whole as the A-ID;
// without a PAC for it and without provisioning the peer does not answer.
TEST_F(EapFast, StartDataPicksThePac) {
  FastServer server;
  ASSERT_TRUE(provisioned(server));
  phase1 = "";
  struct Case {
    const char* name;
    Bytes start;
    bool resumed;
  } cases[] = {
      {"A-ID TLV", tlv(4, server.opts.aId), true},
      {"bare A-ID", server.opts.aId, true},
      {"A-ID TLV longer than the data", cat(Bytes{0, 4, 0, 17}, server.opts.aId), false},
      {"other A-ID", tlv(4, hex("00000000000000000000000000000000")), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto eapol = peer();
    FastSession s(server, *eapol);
    s.auth.startData = k.start;
    EXPECT_EQ(k.resumed, s.handshake());
    EXPECT_EQ(k.resumed, s.resumedWithPac);
    if (!k.resumed) {
      EXPECT_TRUE(s.auth.lastResponse.empty());
      EXPECT_EQ(EAP_DECISION_FAIL, eapol->sm->decision);
    }
  }
}

// An inner GTC without a password asks the operator and holds the tunnel message; once the
// password is there, the server's repeated request is answered from the held message. The next
// message, shorter than that request, is read whole although every message of this server
// announces its length.
TEST_F(EapFast, InnerRequestHeldForTheOperator) {
  FastServer server;
  ASSERT_TRUE(provisioned(server));
  auto eapol = peer();
  FastSession s(server, *eapol);
  ASSERT_TRUE(s.handshake());
  const Bytes identity = s.inner(EAP_TYPE_IDENTITY, {});
  ASSERT_GE(identity.size(), 5u);
  config.password = nullptr;
  config.password_len = 0;
  s.auth.lengthAlways = true;
  const Bytes gtc = tlv(M | EAP_PAYLOAD, eapPacket(EAP_CODE_REQUEST, 60, EAP_TYPE_GTC,
                                                   text("CHALLENGE=Password of the user on the left:")));
  s.conn.write(std::string(gtc.begin(), gtc.end()));
  wpa_bytebuf* out = s.conn.take();
  const Bytes records(out->data, out->data + out->used);
  wpa_bytebuf_release(out);
  EXPECT_TRUE(s.auth.send(records).empty());
  ASSERT_NE(nullptr, config.pending_req_otp);
  free(config.pending_req_otp);
  config.pending_req_otp = nullptr;
  config.pending_req_otp_len = 0;
  config.password = reinterpret_cast<uint8_t*>(password.data());
  config.password_len = password.size();
  s.auth.id--;  // the same request again
  Bytes message;
  ASSERT_TRUE(s.auth.collect(s.auth.send(records), &message));
  wpa_bytebuf* in = wpa_bytebuf_from_data(message.data(), message.size());
  s.conn.put(in);
  wpa_bytebuf_release(in);
  const std::string plain = s.conn.readAll();
  const auto list = tlvs(Bytes(plain.begin(), plain.end()));
  ASSERT_NE(nullptr, find(list, EAP_PAYLOAD));
  EXPECT_EQ(eapPacket(EAP_CODE_RESPONSE, 60, EAP_TYPE_GTC, cat(cat(text("RESPONSE=user"), {0}), text(password))),
            *find(list, EAP_PAYLOAD));
  const Bytes next = s.inner(EAP_TYPE_GTC, text("CHALLENGE="));
  EXPECT_EQ(eapPacket(EAP_CODE_RESPONSE, s.innerId, EAP_TYPE_GTC, cat(cat(text("RESPONSE=user"), {0}), text(password))),
            next);
}

// Authenticated provisioning on a DHE-RSA suite: the peer checks the server certificate, asks
// for a PAC after the binding, takes it with a conditional success, and the login itself
// succeeds with keys.
TEST_F(EapFast, AuthenticatedProvisioning) {
  phase1 = "fast_provisioning=2";
  config.ca_cert = const_cast<char*>(fixture("ca.pem"));
  FastServer server;
  auto eapol = peer();
  FastSession s(server, *eapol);
  ASSERT_TRUE(s.handshake());
  EXPECT_FALSE(s.anonymous);
  EXPECT_EQ("DHE-RSA-AES256-SHA", std::string(SSL_get_cipher_name(s.conn.ssl)));
  ASSERT_TRUE(s.innerLogin(EAP_TYPE_MSCHAPV2));
  bool bindingOk = false;
  const auto asked = tlvs(s.binding(tlv(M | IRESULT, {0, 1}), &bindingOk));
  EXPECT_TRUE(bindingOk);
  ASSERT_NE(nullptr, find(asked, REQUEST_ACTION));
  EXPECT_EQ(hex("0001"), *find(asked, REQUEST_ACTION));
  ASSERT_NE(nullptr, find(asked, PAC));
  EXPECT_EQ(hex("000a00020001"), *find(asked, PAC));
  Bytes pacKey;
  const auto acked = tlvs(s.tunnel(cat(tlv(M | RESULT, {0, 1}), server.pacTlv(&pacKey))));
  ASSERT_NE(nullptr, find(acked, PAC));
  EXPECT_EQ(EAP_METHOD_DONE, eapol->sm->methodState);
  EXPECT_EQ(EAP_DECISION_COND_SUCC, eapol->sm->decision);
  s.success();
  EXPECT_EQ(EAP_STATE_SUCCESS, eapol->sm->state);
  size_t len = 0;
  const uint8_t* msk = eap_get_key_data(eapol->sm, &len);
  ASSERT_NE(nullptr, msk);
  EXPECT_EQ(hexOf(s.msk()), hexOf(msk, len));
  eap_fast_pac* list = nullptr;
  ASSERT_EQ(0, eap_fast_load_pac_text(eapol->sm, &list, pacFile.c_str()));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(pacKey, Bytes(list->pac_key, list->pac_key + 32));
  eap_fast_free_pac_list(list);
}

// A wrong password fails the inner MSCHAPv2: the method ends with a failure, no PAC is stored.
TEST_F(EapFast, WrongPasswordFails) {
  password = "wrong";
  FastServer server;
  auto eapol = peer();
  FastSession s(server, *eapol);
  ASSERT_TRUE(s.handshake());
  EXPECT_FALSE(s.innerLogin(EAP_TYPE_MSCHAPV2));
  EXPECT_EQ(EAP_DECISION_FAIL, eapol->sm->decision);
  s.failure();
  EXPECT_EQ(EAP_STATE_FAILURE, eapol->sm->state);
  EXPECT_EQ(0, eap_expected_failure(eapol->sm));
  EXPECT_FALSE(std::filesystem::exists(pacFile));
}

// With room for one PAC, the newest stays; with provisioning 3 and no PAC the client hello offers
// the anonymous suite first, then the authenticated ones in their order.
TEST_F(EapFast, PacListLimitAndOfferedSuites) {
  phase1 = "fast_provisioning=3 fast_max_pac_list_len=1";
  config.ca_cert = const_cast<char*>(fixture("ca.pem"));
  for (const char* aId : {"00112233445566778899aabbccddeeff", "ffeeddccbbaa99887766554433221100"}) {
    FastServerOptions o;
    o.aId = hex(aId);
    FastServer server(o);
    auto eapol = peer();
    FastSession s(server, *eapol);
    ASSERT_TRUE(s.handshake());
    const std::vector<std::string> first(s.offered.begin(), s.offered.begin() + std::min<size_t>(5, s.offered.size()));
    EXPECT_EQ((std::vector<std::string>{"ADH-AES128-SHA", "DHE-RSA-AES256-SHA", "DHE-RSA-AES128-SHA", "AES256-SHA",
                                        "AES128-SHA"}),
              first);
    bool bindingOk = false;
    provision(s, &bindingOk);
    EXPECT_TRUE(bindingOk);
  }
  eap_fast_pac* list = nullptr;
  ASSERT_EQ(0, eap_fast_load_pac_text(nullptr, &list, pacFile.c_str()));
  ASSERT_NE(nullptr, list);
  EXPECT_EQ(nullptr, list->next);
  EXPECT_EQ("ffeeddccbbaa99887766554433221100", hexOf(list->a_id, list->a_id_len));
  eap_fast_free_pac_list(list);
}

// Without a PAC file, or without a PAC and provisioning, the method refuses to start (a NAK);
// a PAC file that does not load does the same.
TEST_F(EapFast, InitRefusals) {
  struct Case {
    const char* name;
    const char* phase1;
    const char* file;  // null: no pac_file; "" the test's path (missing)
    const char* content;
  } cases[] = {
      {"no pac_file", "fast_provisioning=1", nullptr, nullptr},
      {"no PAC, no provisioning", "", "", nullptr},
      {"unreadable PAC file", "fast_provisioning=1", "", "not a PAC file\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    phase1 = k.phase1;
    unlink(pacFile.c_str());
    if (k.content) pmxtest::spill(pacFile, k.content);
    auto eapol = peer();
    if (!k.file) config.pac_file = nullptr;
    const Bytes resp = eapol->deliver(eapPacket(EAP_CODE_REQUEST, 2, 43, {0x21}));
    ASSERT_GE(resp.size(), 5u);
    EXPECT_EQ(EAP_TYPE_NAK, resp[4]);
  }
}

}  // namespace
