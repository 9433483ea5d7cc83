// The MS-CHAP primitives against RFC 2759, RFC 3079 and RFC 2433, the password block, and the
// EAP-MSCHAPv2 and LEAP methods through the EAP peer over a stub 802.1X side.
#include "eap_methods/mschap.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "utils/text.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::EapolStub;
using supptest::hex;
using supptest::hexOf;

// Reinterprets the string's bytes in place without copying, so the pointer is valid only while
// that string lives; temporaries such as u8(good + " M=ok") last until the end of the full
// expression.
const uint8_t* u8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The fixed inputs of the known-answer checks; fixedRandom below repeats kPeerChallenge, so the
// EAP method tests end up with these same values.
const Bytes kAuthChallenge = hex("5B5D7C7D7B3F2F3E3C2C602132262628");
const Bytes kPeerChallenge = hex("21402324255E262A28295F2B3A337C7E");
// The expected 24-byte NT-Response and 20-byte authenticator response, in lowercase hex because
// hexOf output is compared against them.
const char kNtResponse[] = "82309ecd8d708b5ea08faa3981cd83544233114a3d85d6df";
const char kAuthResponse[] = "407a5589115fd0d6209f510fe9c04566932cda56";

// Checks each MS-CHAPv2 step against fixed expected bytes, then the key derivation, then
// MS-CHAPv1, then the one-call exchange that must reproduce the same values.
TEST(Mschap, KnownAnswers) {
  uint8_t challenge[8], hash[16], hashHash[16], nt[24], auth[20], master[16], send[16], recv[16];
  const std::string user = "User", pw = "clientPass";
  ASSERT_EQ(0, mschap_challenge_hash(kPeerChallenge.data(), kAuthChallenge.data(), u8(user), user.size(), challenge));
  EXPECT_EQ("d02e4386bce91226", hexOf(challenge, 8));
  ASSERT_EQ(0, mschap_nt_password_hash(u8(pw), pw.size(), hash));
  EXPECT_EQ("44136dbffcfb998afcdb4bb752de8487", hexOf(hash, 16));
  ASSERT_EQ(0, mschap_hash_nt_password_hash(hash, hashHash));
  EXPECT_EQ("41c00c584bd2d91c4017a2a12fa59f3f", hexOf(hashHash, 16));
  // Runs once with the cleartext password and once with its 16-byte NT hash; the flag passed as
  // fromHash selects the form, and both must give identical outputs.
  for (int fromHash = 0; fromHash < 2; fromHash++) {
    SCOPED_TRACE(fromHash);
    const uint8_t* secret = fromHash ? hash : u8(pw);
    const size_t secretLen = fromHash ? 16 : pw.size();
    ASSERT_EQ(0, mschap_generate_nt_response(kAuthChallenge.data(), kPeerChallenge.data(), u8(user), user.size(),
                                             secret, secretLen, fromHash, nt));
    EXPECT_EQ(kNtResponse, hexOf(nt, 24));
    ASSERT_EQ(0, mschap_generate_authenticator_response(secret, secretLen, fromHash, kPeerChallenge.data(),
                                                        kAuthChallenge.data(), u8(user), user.size(), nt, auth));
    EXPECT_EQ(kAuthResponse, hexOf(auth, 20));
  }
  // The master key is derived from the hash of the hash together with the NT-Response, so it
  // depends on the two outputs checked above.
  ASSERT_EQ(0, mschap_get_master_key(hashHash, nt, master));
  EXPECT_EQ("fdece3717a8c838cb388e527ae3cdd31", hexOf(master, 16));
  // With the fourth argument 1 and the last 0 the output is the client's send key; with the fourth
  // argument 0 it is the client's receive key.
  ASSERT_EQ(0, mschap_get_asymmetric_start_key(master, send, 16, 1, 0));
  ASSERT_EQ(0, mschap_get_asymmetric_start_key(master, recv, 16, 0, 0));
  EXPECT_EQ("d5f0e9521e3ea9589645e86051c82226", hexOf(send, 16));
  EXPECT_EQ("8b7cdc149b993a1ba118cb153f56dccb", hexOf(recv, 16));
  // The server's send key is the client's receive key.
  ASSERT_EQ(0, mschap_get_asymmetric_start_key(master, send, 16, 1, 1));
  EXPECT_EQ(hexOf(recv, 16), hexOf(send, 16));
  // A requested length of 21 is rejected with -1, and the call gives no key.
  EXPECT_EQ(-1, mschap_get_asymmetric_start_key(master, send, 21, 1, 0));

  // RFC 2433: MS-CHAPv1.
  const std::string v1 = "MyPw";
  ASSERT_EQ(0, mschap_nt_password_hash(u8(v1), v1.size(), hash));
  EXPECT_EQ("fc156af7edcd6c0edde3337d427f4eac", hexOf(hash, 16));
  ASSERT_EQ(0, mschap_nt_challenge_response(hex("102DB5DF085D3041").data(), u8(v1), v1.size(), nt));
  EXPECT_EQ("4e9d3c8f9cfd385d5bf4d3246791956ca4c351ab409a3d61", hexOf(nt, 24));

  // The whole exchange, with the identity's domain left out of the computation.
  for (const std::string identity : {"User", "DOMAIN\\User"}) {
    ASSERT_EQ(0, mschap_mschapv2_compute(u8(identity), identity.size(), u8(pw), pw.size(), 0, kAuthChallenge.data(),
                                         kPeerChallenge.data(), nt, auth, master));
    EXPECT_EQ(kNtResponse, hexOf(nt, 24));
    EXPECT_EQ(kAuthResponse, hexOf(auth, 20));
    EXPECT_EQ("fdece3717a8c838cb388e527ae3cdd31", hexOf(master, 16));
  }
}

// Checks the UTF-8 to UCS-2 conversion on valid text, truncated sequences and the length limit,
// then checks parsing of the server's "S=" authenticator string.
TEST(Mschap, Utf8AndVerify) {
  struct Case {
    std::string utf8;
    int ok;
    std::string ucs2;
  };
  // Each case gives the input, whether conversion should succeed, and the expected little-endian
  // UCS-2 hex; an empty ucs2 means only the return code is checked.
  const Case cases[] = {
      {"Ab", 1, "41006200"},
      {"\xc3\xa9\xe2\x82\xac", 1, "e900ac20"},
      {"\xc3", 0, ""},           // cut two-byte sequence
      {"a\xe2\x82", 0, ""},      // cut three-byte sequence
      {"\xc3\x29", 1, "e900"},    // continuation bytes give their low six bits whatever their top bits
      {std::string(256, 'x'), 1, ""},
      {std::string(257, 'x'), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.utf8.size());
    uint8_t out[512];
    size_t chars = 0;
    ASSERT_EQ(c.ok ? 0 : -1, mschap_utf8_to_ucs2(u8(c.utf8), c.utf8.size(), out, &chars));
    if (c.ok && !c.ucs2.empty()) {
      // Each UCS-2 character is two bytes, so 2 * chars bytes of output are compared.
      EXPECT_EQ(c.ucs2, hexOf(out, 2 * chars));
    }
  }
  uint8_t auth[20];
  memcpy(auth, hex(kAuthResponse).data(), 20);
  // The uppercase form of kAuthResponse; the test expects the comparison to accept uppercase hex.
  const std::string good = std::string("S=") + "407A5589115FD0D6209F510FE9C04566932CDA56";
  EXPECT_EQ(0, mschap_verify_authenticator_response(auth, u8(good), good.size()));
  // The length covers the five extra bytes of " M=ok", showing that trailing text after the 40 hex
  // digits is accepted.
  EXPECT_EQ(0, mschap_verify_authenticator_response(auth, u8(good + " M=ok"), good.size() + 5));
  // One byte short leaves 39 hex digits, which must fail.
  EXPECT_EQ(-1, mschap_verify_authenticator_response(auth, u8(good), good.size() - 1));
  std::string wrong = good;
  // Index 41 is the last of the 40 hex digits after "S=", so only the final nibble differs.
  wrong[41] = '7';
  EXPECT_EQ(-1, mschap_verify_authenticator_response(auth, u8(wrong), wrong.size()));
  wrong = good;
  // The prefix must be an uppercase "S".
  wrong[0] = 's';
  EXPECT_EQ(-1, mschap_verify_authenticator_response(auth, u8(wrong), wrong.size()));
}

// The 516-byte block decrypted with the old hash: the new password in UCS-2 at the end of the
// first 512 bytes and its byte length after them.
TEST(Mschap, PasswordBlock) {
  struct Case {
    std::string newPassword;
    int ok;
    size_t bytes;
  };
  // Three two-byte UTF-8 characters give 6 UCS-2 bytes, 256 ASCII characters fill all 512 bytes,
  // and 257 are rejected.
  const Case cases[] = {
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 1, 6},
      {std::string(256, 'n'), 1, 512},
      {std::string(257, 'n'), 0, 0},
  };
  const std::string old = "oldPass";
  uint8_t oldHash[16];
  ASSERT_EQ(0, mschap_nt_password_hash(u8(old), old.size(), oldHash));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.newPassword.size());
    // As in the known-answer test, the old secret is passed once as cleartext and once as its NT
    // hash, and both must produce the same block.
    for (int fromHash = 0; fromHash < 2; fromHash++) {
      uint8_t block[MSCHAP_PASSWORD_BLOCK_LEN];
      const int ret = mschap_new_password_encrypted_with_old_hash(
          u8(c.newPassword), c.newPassword.size(), fromHash ? oldHash : u8(old), fromHash ? 16 : old.size(), fromHash,
          block);
      ASSERT_EQ(c.ok ? 0 : -1, ret);
      if (!c.ok) continue;
      // RC4 keyed with the old hash is its own inverse, so running it over the block again gives
      // back the plaintext layout.
      ASSERT_EQ(0, crypto_rc4_skip(oldHash, 16, 0, block, sizeof block));
      // Bytes 512 to 515 hold the password's byte length in little-endian order, for example 6 for
      // the three-character case.
      EXPECT_EQ(c.bytes, static_cast<size_t>(block[512] | (block[513] << 8) | (block[514] << 16) | (block[515] << 24)));
      uint8_t ucs2[512];
      size_t chars = 0;
      ASSERT_EQ(0, mschap_utf8_to_ucs2(u8(c.newPassword), c.newPassword.size(), ucs2, &chars));
      // The password is right-aligned so that its UCS-2 form ends exactly at byte 512.
      EXPECT_EQ(hexOf(ucs2, 2 * chars), hexOf(block + 512 - c.bytes, c.bytes));
    }
  }
  // Each half of the old hash DES-encrypted with seven bytes of the new hash.
  const std::string next = "newPass";
  uint8_t newHash[16], encrypted[16], expected[16];
  ASSERT_EQ(0, mschap_nt_password_hash(u8(next), next.size(), newHash));
  ASSERT_EQ(0, mschap_old_hash_encrypted_with_new_hash(u8(next), next.size(), u8(old), old.size(), 0, encrypted));
  // Encrypts the first eight bytes of the old hash under the first seven bytes of the new hash;
  // the next line encrypts the second eight bytes under bytes 7 to 13.
  ASSERT_EQ(0, crypto_des_encrypt_block(oldHash, newHash, expected));
  ASSERT_EQ(0, crypto_des_encrypt_block(oldHash + 8, newHash + 7, expected + 8));
  EXPECT_EQ(hexOf(expected, 16), hexOf(encrypted, 16));
}

// ---- the methods through the EAP peer ----

using supptest::eapPacket;

// Takes the first vector by value so it can be appended to and returned without changing the
// caller's copy.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// An MS-CHAPv2 packet: op code, its identifier, MS-Length over the data.
Bytes ms(int op, int msId, const Bytes& data) {
  // MS-Length counts the four header bytes plus the data and is written big-endian.
  const size_t n = 4 + data.size();
  return cat({static_cast<uint8_t>(op), static_cast<uint8_t>(msId), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)},
             data);
}

// The entropy pool's stand-in: the RFC's peer challenge, repeated.
int fixedRandom(uint8_t* buf, size_t len) {
  // Cycles with a period of 16, so a 16-byte request reproduces kPeerChallenge and an 8-byte
  // request gives its first eight bytes, as the LEAP test relies on.
  for (size_t i = 0; i < len; i++) buf[i] = kPeerChallenge[i % 16];
  return 0;
}

class MethodTest : public ::testing::Test {
 protected:
  // Value-initialised so that fields no test sets are null, and TearDown can free all four
  // pointers unconditionally.
  eap_peer_config config{};

  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    // Makes every random byte the peer draws deterministic, so whole response packets can be
    // compared byte for byte.
    random_set_test_source(fixedRandom);
    setBytes(&config.identity, &config.identity_len, "User");
    setBytes(&config.password, &config.password_len, "clientPass");
  }
  void TearDown() override {
    // Removes the test source and the registered methods so that state does not carry over into
    // other tests.
    random_set_test_source(nullptr);
    eap_methods_unregister_all();
    free(config.identity);
    free(config.password);
    free(config.new_password);
    free(config.phase2);
  }
  static void setBytes(uint8_t** field, size_t* len, const std::string& value) {
    // Frees any earlier value first, so calling this again on the same field does not leak.
    free(*field);
    *field = static_cast<uint8_t*>(malloc(value.size() + 1));
    memcpy(*field, value.data(), value.size());
    *len = value.size();
  }
  // Answers the Identity request with identifier 1; the expected reply hardcodes "User", so tests
  // that change the identity send this exchange themselves.
  static void identify(EapolStub& eapol) { ASSERT_EQ(eapPacket(2, 1, 1, text("User")), eapol.deliver(eapPacket(1, 1, 1))); }
};

using EapMschapV2 = MethodTest;

Bytes challengeRequest(int id) {
  // Challenge op code 1, MS-CHAPv2 identifier 7, value size 16, the authenticator challenge, then
  // the server name "srv".
  return eapPacket(1, id, 26, ms(1, 7, cat(cat({16}, kAuthChallenge), text("srv"))));
}
Bytes expectedResponse(int id, int msId, const std::string& identity) {
  // Value size 49 is 16 bytes of peer challenge, 8 zero bytes, the 24-byte NT-Response and a zero
  // byte, followed by the identity exactly as configured.
  return eapPacket(2, id, 26,
                ms(2, msId, cat(cat(cat(cat({49}, kPeerChallenge), Bytes(8)), hex(kNtResponse)), cat({0}, text(identity)))));
}

TEST_F(EapMschapV2, ChallengeSuccessAndKey) {
  for (const std::string identity : {"User", "DOMAIN\\User"}) {
    SCOPED_TRACE(identity);
    setBytes(&config.identity, &config.identity_len, identity);
    EapolStub eapol(&config);
    ASSERT_EQ(eapPacket(2, 1, 1, text(identity)), eapol.deliver(eapPacket(1, 1, 1)));
    // The name goes out whole; the NT-Response is the user name's alone.
    EXPECT_EQ(expectedResponse(2, 7, identity), eapol.deliver(challengeRequest(2)));
    // A wrong authenticator response fails without an answer.
    {
      // A second stub on the same config runs the exchange up to the Success request, so eapol's
      // state is untouched.
      EapolStub other(&config);
      other.deliver(eapPacket(1, 1, 1));
      other.deliver(challengeRequest(2));
      // The last hex digit is 7 instead of 6, so the authenticator response does not match.
      EXPECT_TRUE(other.deliver(eapPacket(1, 3, 26, ms(3, 7, text("S=407A5589115FD0D6209F510FE9C04566932CDA57")))).empty());
      EXPECT_EQ(EAP_DECISION_FAIL, other.sm->decision);
    }
    // A correct "S=" string, even with a trailing message, is answered with the Success op code 3
    // alone.
    EXPECT_EQ(eapPacket(2, 3, 26, {3}),
              eapol.deliver(eapPacket(1, 3, 26, ms(3, 7, text("S=407A5589115FD0D6209F510FE9C04566932CDA56 M=welcome")))));
    EXPECT_TRUE(eapol.deliver(eapPacket(3, 3, -1)).empty());
    EXPECT_EQ(EAP_STATE_SUCCESS, eapol.sm->state);
    size_t len = 0;
    const uint8_t* key = eap_get_key_data(eapol.sm, &len);
    ASSERT_NE(nullptr, key);
    // The key material is the client send key followed by the receive key, both from the
    // known-answer test.
    EXPECT_EQ("d5f0e9521e3ea9589645e86051c822268b7cdc149b993a1ba118cb153f56dccb", hexOf(key, len));
  }
}

TEST_F(EapMschapV2, StoredHashAndBadRequests) {
  free(config.password);
  // Stores the NT hash of "clientPass" from the known-answer test instead of the cleartext, so the
  // final response must equal the cleartext case.
  config.password = static_cast<uint8_t*>(malloc(16));
  memcpy(config.password, hex("44136dbffcfb998afcdb4bb752de8487").data(), 16);
  config.password_len = 16;
  config.password_flags = EAP_PASSWORD_HASH;
  EapolStub eapol(&config);
  identify(eapol);
  // Value size other than 16, too short, and MS-Length not the type data's length are ignored.
  EXPECT_TRUE(eapol.deliver(eapPacket(1, 2, 26, ms(1, 7, cat({8}, kAuthChallenge)))).empty());
  EXPECT_TRUE(eapol.deliver(eapPacket(1, 2, 26, ms(1, 7, {16, 1, 2}))).empty());
  Bytes badLength = challengeRequest(2);
  // Byte 8 is the low byte of MS-Length, after the 4-byte EAP header, the type byte, the op code,
  // the MS-CHAPv2 identifier and the high byte.
  badLength[8] ^= 1;
  EXPECT_TRUE(eapol.deliver(badLength).empty());
  // The rejected requests leave no state behind, so a correct challenge with the same identifier
  // still gets the normal response.
  EXPECT_EQ(expectedResponse(2, 7, "User"), eapol.deliver(challengeRequest(2)));
}

// The server's failure texts: fields, message, retry and the answer.
TEST_F(EapMschapV2, FailureTexts) {
  struct Case {
    std::string text;
    Bytes trailer;  // bytes after the EAP length
    const char* phase2;
    std::string message;
    bool answered;
    bool passwordAsked;
  };
  // The first case shows that the escape, bell and delete bytes in the message are each logged as
  // an underscore.
  const Case cases[] = {
      {"E=691 R=0 M=bad\x1b[31m\x07news\x7f!", {}, nullptr,
       "EAP-MSCHAPV2: failure message: 'bad_[31m_news_!' (retry not allowed, error 691)", true, false},
      {"E=691 R=1 C=00112233445566778899aabbccddeeff V=3 M=Authentication rejected", {}, nullptr,
       "EAP-MSCHAPV2: failure message: 'Authentication rejected' (retry allowed, error 691)", false, true},
      {"E=691", {}, nullptr, "EAP-MSCHAPV2: failure message: '' (retry allowed, error 691)", false, true},
      {"E=691 R=1 M=x", {}, "mschapv2_retry=0",
       "EAP-MSCHAPV2: failure message: 'x' (retry not allowed, error 691)", true, false},
      {"E=646 R=0 M=abc", text("def\n"), nullptr,
       "EAP-MSCHAPV2: failure message: 'abc' (retry not allowed, error 646)", true, false},
      {"E=691 R=0", {}, nullptr, "EAP-MSCHAPV2: failure message: '' (retry not allowed, error 691)", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    free(config.phase2);
    config.phase2 = c.phase2 ? strdup(c.phase2) : nullptr;
    // The config is shared by all cases, so the retry flag set by an earlier case is cleared
    // first.
    config.mschapv2_retry = 0;
    EapolStub eapol(&config);
    identify(eapol);
    eapol.deliver(challengeRequest(2));
    const Bytes failure = cat(eapPacket(1, 3, 26, ms(4, 7, text(c.text))), c.trailer);
    const Bytes resp = eapol.deliver(failure);
    EXPECT_EQ(1, eapol.count(c.message));
    EXPECT_EQ(c.answered ? eapPacket(2, 3, 26, {4}) : Bytes{}, resp);
    bool asked = false;
    for (const auto& param : eapol.params) asked |= param.first == EAP_CRED_PASSWORD;
    EXPECT_EQ(c.passwordAsked, asked);
    // The retry flag is set exactly when the password is asked for, so the value seen here matches
    // passwordAsked.
    EXPECT_EQ(c.passwordAsked ? 1 : 0, config.mschapv2_retry);
  }
}

// Error 691 with retry: nothing is sent and the password is asked for; once it is set, the
// method answers the failure request with the stored Challenge's computation, with the next
// MS-CHAPv2 identifier.
TEST_F(EapMschapV2, RetryAfter691) {
  setBytes(&config.password, &config.password_len, "wrong");
  EapolStub eapol(&config);
  // Drives the method directly instead of through the peer state machine, so the same failure
  // request can be processed twice.
  const eap_method_desc* method = eap_find_method(EAP_VENDOR_IETF, EAP_TYPE_MSCHAPV2);
  void* priv = method->init(eapol.sm);
  auto process = [&](const Bytes& packet) {
    wpa_bytebuf* req = wpa_bytebuf_from_data(packet.data(), packet.size());
    eap_method_result ret{};
    wpa_bytebuf* resp = method->process(eapol.sm, priv, &ret, req);
    Bytes out;
    if (resp) out.assign(wpa_bytebuf_head(resp), wpa_bytebuf_head(resp) + wpa_bytebuf_len(resp));
    wpa_bytebuf_release(resp);
    wpa_bytebuf_release(req);
    return out;
  };
  // 5 bytes of EAP header and type plus 58 bytes: 4 MS-CHAPv2 header bytes, the value size byte,
  // the 49-byte value and the 4-byte name.
  EXPECT_EQ(5u + 58u, process(challengeRequest(2)).size());
  const Bytes failure = eapPacket(1, 3, 26, ms(4, 7, text("E=691 R=1 C=00112233445566778899aabbccddeeff V=3 M=no")));
  // On the first pass the password is the wrong one, so the 691-with-retry failure gives no
  // response.
  EXPECT_TRUE(process(failure).empty());
  EXPECT_EQ(1, config.mschapv2_retry);
  bool asked = false;
  for (const auto& param : eapol.params) asked |= param.first == EAP_CRED_PASSWORD;
  EXPECT_TRUE(asked);
  setBytes(&config.password, &config.password_len, "clientPass");
  // Replaying the same failure request after the password has been set produces the new response
  // and clears the retry flag.
  const Bytes retry = process(failure);
  EXPECT_EQ(0, config.mschapv2_retry);
  ASSERT_EQ(5u + 58u, retry.size());
  EXPECT_EQ(3, retry[1]);  // the failure request's EAP identifier: the request being answered
  EXPECT_EQ(8, retry[6]);  // its MS-CHAPv2 identifier 7, plus 1 for the stored error
  // The change challenge of the failure text stands in for the authenticator's.
  uint8_t nt[24];
  const std::string user = "User", pw = "clientPass";
  ASSERT_EQ(0, mschap_generate_nt_response(hex("00112233445566778899aabbccddeeff").data(), kPeerChallenge.data(),
                                           u8(user), user.size(), u8(pw), pw.size(), 0, nt));
  // Offset 34 is 5 bytes of EAP header and type, 4 of MS-CHAPv2 header, the value size byte, 16 of
  // peer challenge and 8 reserved bytes.
  EXPECT_EQ(hexOf(nt, 24), hexOf(retry.data() + 34, 24));
  method->deinit(eapol.sm, priv);
}

// Error 648: the Change-Password response, then the new password takes the old one's place.
TEST_F(EapMschapV2, PasswordChange) {
  setBytes(&config.new_password, &config.new_password_len, "newPass");
  EapolStub eapol(&config);
  identify(eapol);
  eapol.deliver(challengeRequest(2));
  const Bytes changeChallenge = hex("00112233445566778899aabbccddeeff");
  const Bytes resp =
      eapol.deliver(eapPacket(1, 3, 26, ms(4, 7, text("E=648 R=0 C=00112233445566778899AABBCCDDEEFF V=3 M=expired"))));
  // The EAP length 0x024f is 591, which is 5 plus the MS-Length 0x024a of 586, giving op code 7,
  // identifier 8 and a 582-byte body.
  ASSERT_EQ(5u + 586u, resp.size());
  EXPECT_EQ(hexOf(cat({2, 3, 0x02, 0x4f, 26}, {7, 8, 0x02, 0x4a})), hexOf(Bytes(resp.begin(), resp.begin() + 9)));
  const uint8_t* body = resp.data() + 9;
  uint8_t oldHash[16], block[516], nt[24], auth[20];
  const std::string old = "clientPass", next = "newPass", user = "User";
  ASSERT_EQ(0, mschap_nt_password_hash(u8(old), old.size(), oldHash));
  memcpy(block, body, 516);
  ASSERT_EQ(0, crypto_rc4_skip(oldHash, 16, 0, block, sizeof block));
  // The last 14 bytes before offset 512 are the seven characters of "newPass" in UCS-2, and the
  // next line gives their length as 14, little-endian.
  EXPECT_EQ("6e00650077005000610073007300", hexOf(block + 512 - 14, 14));
  EXPECT_EQ("0e000000", hexOf(block + 512, 4));
  // The peer challenge starts at offset 532 and the NT-Response at 556; the 16 bytes from 516 to
  // 532 are not checked here.
  EXPECT_EQ(hexOf(kPeerChallenge), hexOf(body + 532, 16));
  ASSERT_EQ(0, mschap_generate_nt_response(changeChallenge.data(), kPeerChallenge.data(), u8(user), user.size(),
                                           u8(next), next.size(), 0, nt));
  EXPECT_EQ(hexOf(nt, 24), hexOf(body + 556, 24));
  ASSERT_EQ(0, mschap_generate_authenticator_response(u8(next), next.size(), 0, kPeerChallenge.data(),
                                                      changeChallenge.data(), u8(user), user.size(), nt, auth));
  char success[43] = "S=";
  // Writes uppercase hex after the "S=" prefix; 2 + 40 digits + the terminator fill the 43-byte
  // buffer.
  wpa_bin_to_hex_case(success + 2, sizeof success - 2, auth, 20, 1);
  // The success uses MS-CHAPv2 identifier 8 and is checked against the new password's computation
  // over the change challenge.
  EXPECT_EQ(eapPacket(2, 4, 26, {3}), eapol.deliver(eapPacket(1, 4, 26, ms(3, 8, text(success)))));
  EXPECT_EQ(1, eapol.count("CTRL-EVENT-PASSWORD-CHANGED EAP-MSCHAPV2: Password changed successfully"));
  ASSERT_EQ(7u, config.password_len);
  EXPECT_EQ(0, memcmp(config.password, "newPass", 7));
  // After the change the new password is cleared, so a later exchange does not change it again.
  EXPECT_EQ(nullptr, config.new_password);
}

// Error 648 without a new password asks for one and sends nothing.
TEST_F(EapMschapV2, ExpiredAsksForNewPassword) {
  EapolStub eapol(&config);
  identify(eapol);
  eapol.deliver(challengeRequest(2));
  EXPECT_TRUE(eapol.deliver(eapPacket(1, 3, 26, ms(4, 7, text("E=648 R=0 V=3 M=expired")))).empty());
  // The password-expired failure is not answered; the peer marks a pending request for a new
  // password instead.
  EXPECT_EQ(1, eapol.count("EAP-MSCHAPV2: Password expired - password change required"));
  EXPECT_EQ(1, config.pending_req_new_password);
}

using EapLeap = MethodTest;

Bytes leapChallenge() { return hex("102db5df085d3041"); }

TEST_F(EapLeap, BothChallengesAndKey) {
  const std::string pw = "clientPass";
  uint8_t hash[16], hashHash[16], peerResp[24], apResp[24];
  ASSERT_EQ(0, mschap_nt_password_hash(u8(pw), pw.size(), hash));
  ASSERT_EQ(0, mschap_hash_nt_password_hash(hash, hashHash));
  ASSERT_EQ(0, mschap_challenge_response(leapChallenge().data(), hash, peerResp));
  const Bytes apChallenge(kPeerChallenge.begin(), kPeerChallenge.begin() + 8);
  // The station's challenge to the access point is the first eight random bytes, and the expected
  // answer is keyed with the hash of the hash.
  ASSERT_EQ(0, mschap_challenge_response(apChallenge.data(), hashHash, apResp));
  // A LEAP body is a version byte 1, a zero byte and the length 24, followed by the response.
  const Bytes apResponse = cat({1, 0, 24}, Bytes(apResp, apResp + 24));

  EapolStub eapol(&config);
  {
    // The method alone: a Success or a Response before any challenge is ignored.
    const eap_method_desc* leap = eap_find_method(EAP_VENDOR_IETF, EAP_TYPE_LEAP);
    void* priv = leap->init(eapol.sm);
    // Before any challenge, both an EAP Success and a Response return no packet and set ignore.
    for (const Bytes& early : {eapPacket(3, 1, -1), eapPacket(2, 1, 17, apResponse)}) {
      wpa_bytebuf* buf = wpa_bytebuf_from_data(early.data(), early.size());
      eap_method_result ret{};
      EXPECT_EQ(nullptr, leap->process(eapol.sm, priv, &ret, buf));
      EXPECT_EQ(1, ret.ignore);
      wpa_bytebuf_release(buf);
    }
    leap->deinit(eapol.sm, priv);
  }
  identify(eapol);
  EXPECT_EQ(eapPacket(2, 2, 17, cat(cat({1, 0, 24}, Bytes(peerResp, peerResp + 24)), text("User"))),
            eapol.deliver(eapPacket(1, 2, 17, cat(cat({1, 0, 8}, leapChallenge()), text("ap")))));
  // The access point's Response before the station's challenge went out is ignored.
  EXPECT_TRUE(eapol.deliver(eapPacket(2, 2, 17, apResponse)).empty());
  EXPECT_EQ(0, eapol.sm->leap_done);
  // After the EAP Success, the peer sends its own challenge as a LEAP Request with the same
  // identifier, followed by the user name.
  EXPECT_EQ(eapPacket(1, 2, 17, cat(cat({1, 0, 8}, apChallenge), text("User"))), eapol.deliver(eapPacket(3, 2, -1)));
  EXPECT_TRUE(eapol.deliver(eapPacket(2, 2, 17, apResponse)).empty());
  // Only the correct access point Response after that challenge sets leap_done.
  EXPECT_EQ(1, eapol.sm->leap_done);
  size_t len = 0;
  const uint8_t* key = eap_get_key_data(eapol.sm, &len);
  ASSERT_NE(nullptr, key);
  const uint8_t* addr[5] = {hashHash, apChallenge.data(), apResp, leapChallenge().data(), peerResp};
  const Bytes peerChal = leapChallenge();
  // The pointer stored in addr[3] came from a temporary that is destroyed at the end of its
  // declaration, so it is replaced with one into peerChal.
  addr[3] = peerChal.data();
  const size_t lens[5] = {16, 8, 24, 8, 24};
  uint8_t expected[16];
  // The expected key is the MD5 of the hash of the hash, the station's challenge and its expected
  // answer, then the access point's challenge and the peer's response.
  ASSERT_EQ(0, crypto_md5_vector(5, addr, lens, expected));
  EXPECT_EQ(hexOf(expected, 16), hexOf(key, len));
}

TEST_F(EapLeap, WrongAccessPointResponseFails) {
  EapolStub eapol(&config);
  identify(eapol);
  eapol.deliver(eapPacket(1, 2, 17, cat(cat({1, 0, 8}, leapChallenge()), text("ap"))));
  eapol.deliver(eapPacket(3, 2, -1));
  // Twenty-four 0x55 bytes do not match the expected answer, so the exchange fails without a reply
  // and no key is produced.
  EXPECT_TRUE(eapol.deliver(eapPacket(2, 2, 17, cat({1, 0, 24}, Bytes(24, 0x55)))).empty());
  EXPECT_EQ(0, eapol.sm->leap_done);
  EXPECT_EQ(EAP_DECISION_FAIL, eapol.sm->decision);
  size_t len = 0;
  EXPECT_EQ(nullptr, eap_get_key_data(eapol.sm, &len));
}

}  // namespace
