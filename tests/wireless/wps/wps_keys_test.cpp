// WPS keys, authenticators, encrypted settings, acknowledgements, credentials, PINs, config
// methods and event notices. Values from Python's hashlib and hmac over the same inputs.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "wireless/hex_bytes.h"
#include "wps/wps_common.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

namespace {

// The fixed random source: each draw takes the next bytes queued by the test.
std::deque<uint8_t> fixedBytes;

// Hands out queued octets in order. A draw larger than what is queued fails with -1 and takes
// nothing, which lets a test make a key generation fail.
int fixedSource(uint8_t* buf, size_t len) {
  if (fixedBytes.size() < len) return -1;
  for (size_t i = 0; i < len; i++) {
    buf[i] = fixedBytes.front();
    fixedBytes.pop_front();
  }
  return 0;
}

// Appends to the queue, so several values queued in a row are drawn in that order.
void queue(const Bytes& b) { fixedBytes.insert(fixedBytes.end(), b.begin(), b.end()); }

// Two private values whose shared secret begins with a zero octet (as drawn: the top two bits
// and bit 1 are adjusted by the generator).
const char kPrivA[] =
    "0b30557a9fc4e90e33587da2c7ec11365b80a5caef14395e83a8cdf2173c6186abd0f51a3f6489aed3f81d42678cb1d6"
    "fb20456a8fb4d9fe23486d92b7dc01264b7095badf04294e7398bde2072c51769bc0e50a2f54799ec3e80d32577ca1c6"
    "eb10355a7fa4c9ee13385d82a7ccf1163b6085aacff4193e6388add2f71c41668bb0d5fa1f44698eb3d8fd22476c91b6"
    "db00254a6f94b9de03284d7297bce1062b50759abfe4092e53789dc2e70c31567ba0c5ea0f34597ea3c8ed12375c81a6";
const char kPrivB[] =
    "e3c8ef312e4ccbe81f63f16ba7681f941e61caf069eacde538e5984363fc43c5e3c8ef312e4ccbe81f63f16ba7681f94"
    "1e61caf069eacde538e5984363fc43c5e3c8ef312e4ccbe81f63f16ba7681f941e61caf069eacde538e5984363fc43c5"
    "e3c8ef312e4ccbe81f63f16ba7681f941e61caf069eacde538e5984363fc43c5e3c8ef312e4ccbe81f63f16ba7681f94"
    "1e61caf069eacde538e5984363fc43c5e3c8ef312e4ccbe81f63f16ba7681f941e61caf069eacde538e5984363fc43c5";
const char kPubA[] =
    "a69dc595675c2e0afdc6dd34f9a261f94de2516a47fa640722fe4fd0fd2f1010acb1a05e8fa93527eb3e7ad6e15ee2a9"
    "4312256e99c794b6fdbd7414cb9303727c448bd0bf88c56377f75691c8b1f4a8b3ae17f46bd90e11abd9fab6a0bcf2d9"
    "ef4686817a398537c011280bb626a207f41a575549bc00a1255496e342d2af14ac4e4526466478c336aeedb14acf4ec3"
    "95699b704b06b99059dec552e2c8ec4507d54db617e163d47ef0dd8f30167ea61c87d9516d09ecf48067d31bf887fb12";

// Releases everything a run holds and then zeroes the whole run, so the same object can start
// over. RandomKeyPairsAgree relies on this.
void freeRun(wps_run* run) {
  wpa_bytebuf_release_clear(run->dh_privkey);
  wpa_bytebuf_release(run->dh_pubkey_e);
  wpa_bytebuf_release(run->dh_pubkey_r);
  wpa_bytebuf_release(run->last_msg);
  crypto_dh5_free(run->dh_ctx);
  memset(run, 0, sizeof *run);
}

class WpsKeys : public ::testing::Test {
 protected:
  // Installs the fixed source for every test. A test that wants real randomness replaces it after
  // SetUp.
  void SetUp() override {
    fixedBytes.clear();
    random_set_test_source(fixedSource);
    // Only the registrar field differs between the two runs. They share nonces and the enrollee
    // address, so the keys they derive can match.
    enrollee.registrar = 0;
    registrar.registrar = 1;
    for (wps_run* run : {&enrollee, &registrar}) {
      memcpy(run->nonce_e, hex("101112131415161718191a1b1c1d1e1f").data(), 16);
      memcpy(run->nonce_r, hex("202122232425262728292a2b2c2d2e2f").data(), 16);
      memcpy(run->mac_addr_e, hex("020000000001").data(), 6);
    }
  }
  void TearDown() override {
    random_set_test_source(nullptr);
    freeRun(&enrollee);
    freeRun(&registrar);
  }

  // Both sides make their key pairs from the queued values and take the other's Public Key.
  void exchange() {
    // The enrollee draws first, so with two private values queued, the enrollee gets the first and
    // the registrar the second.
    wpa_bytebuf* m1 = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
    wpa_bytebuf* m2 = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
    ASSERT_EQ(0, wps_dh_generate(&enrollee, m1));
    ASSERT_EQ(0, wps_dh_generate(&registrar, m2));
    // The message holds 192 octets of public value after a 4-octet attribute header.
    ASSERT_EQ(4u + 192, m1->used);
    EXPECT_EQ("103200c0", hexOf(m1->data, 4));
    // Each side takes the other's public value without the header.
    enrollee.dh_pubkey_r = wpa_bytebuf_from_data(m2->data + 4, 192);
    registrar.dh_pubkey_e = wpa_bytebuf_from_data(m1->data + 4, 192);
    wpa_bytebuf_release(m1);
    wpa_bytebuf_release(m2);
  }

  wps_run enrollee = {};
  wps_run registrar = {};
};

TEST(WpsKdf, KnownAnswer) {
  // As OpenSSL's KBKDF (HMAC-SHA256, counter mode, no separator, with L) gives it: three blocks,
  // 16 octets of the third.
  uint8_t key[32];
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  uint8_t out[80];
  ASSERT_EQ(0, wps_kdf(key, reinterpret_cast<const uint8_t*>(wps_kdf_label), strlen(wps_kdf_label), out, 80));
  EXPECT_EQ(
      "9a11d831eac2fa168c4d8000827b0d1857e144d88765b3b8ab23fd1245c6d24f89394b7a2ae581c1a67d842d78fed083"
      "ab1761913c7b2d8fc2c85d87cd37231a4b0ead5f24dfee5e7ad6d3222e3abb29",
      hexOf(out, 80));
  uint8_t shorter[40];
  ASSERT_EQ(0, wps_kdf(key, reinterpret_cast<const uint8_t*>(wps_kdf_label), strlen(wps_kdf_label), shorter, 40));
  EXPECT_NE(hexOf(out, 40), hexOf(shorter, 40));  // the length is part of every block
}

TEST_F(WpsKeys, BothSidesDeriveTheKnownKeys) {
  queue(hex(kPrivA));
  queue(hex(kPrivB));
  exchange();
  EXPECT_EQ(kPubA, hexOf(enrollee.dh_pubkey_e->data, 192));
  // The shared secret of these values begins with a zero octet.
  ASSERT_EQ(0, wps_derive_keys(&enrollee));
  ASSERT_EQ(0, wps_derive_keys(&registrar));
  // Deriving the keys frees and nulls both sides' private key and DH context.
  EXPECT_FALSE(enrollee.dh_privkey || enrollee.dh_ctx || registrar.dh_privkey || registrar.dh_ctx);
  EXPECT_EQ("8e35ac6a2690758d49e0069032abb5a184e636acc8d450fb3f554e76a220a6b1", hexOf(enrollee.authkey, 32));
  EXPECT_EQ("fc1e10a9550601e2ee71201f014d7c11", hexOf(enrollee.keywrapkey, 16));
  EXPECT_EQ("41d0deb15d517f7e57d6a3d5153204ac6a1260b4dcd44800c02345a8b95ba1eb", hexOf(enrollee.emsk, 32));
  EXPECT_EQ(hexOf(enrollee.authkey, 32), hexOf(registrar.authkey, 32));
  EXPECT_EQ(hexOf(enrollee.keywrapkey, 16), hexOf(registrar.keywrapkey, 16));
  EXPECT_EQ(hexOf(enrollee.emsk, 32), hexOf(registrar.emsk, 32));

  ASSERT_EQ(0, wps_derive_psk(&enrollee, reinterpret_cast<const uint8_t*>("12345670"), 8));
  EXPECT_EQ("822a813b3f2f94df6982826998bb9ff6", hexOf(enrollee.psk1, 16));
  EXPECT_EQ("430dabbe834c423a6bc80f0b14fa4646", hexOf(enrollee.psk2, 16));
  // An odd length puts the extra octet into the first half.
  ASSERT_EQ(0, wps_derive_psk(&registrar, reinterpret_cast<const uint8_t*>("123"), 3));
  uint8_t first[32];
  // For "123" the first half is "12", and PSK1 is the first 16 octets of HMAC-SHA256 over it under
  // AuthKey.
  ASSERT_EQ(0, crypto_hmac_sha256(registrar.authkey, 32, reinterpret_cast<const uint8_t*>("12"), 2, first));
  EXPECT_EQ(hexOf(first, 16), hexOf(registrar.psk1, 16));
}

TEST_F(WpsKeys, RandomKeyPairsAgree) {
  random_set_test_source(nullptr);
  for (int i = 0; i < 3; i++) {
    exchange();
    ASSERT_EQ(0, wps_derive_keys(&enrollee));
    ASSERT_EQ(0, wps_derive_keys(&registrar));
    EXPECT_EQ(hexOf(enrollee.authkey, 32), hexOf(registrar.authkey, 32));
    freeRun(&enrollee);
    freeRun(&registrar);
    // SetUp reinstalls the fixed source, so the next line switches back to the real source for the
    // next round.
    SetUp();
    random_set_test_source(nullptr);
  }
}

TEST_F(WpsKeys, PeerValueOutsideTheGroupFails) {
  const std::string p =
      "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404dd"
      "ef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7ed"
      "ee386bfb5a899fa5ae9f24117c4b1fe649286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f"
      "83655d23dca3ad961c62f356208552bb9ed529077096966d670c354e4abc9804f1746c08ca237327ffffffffffffffff";
  std::string pMinus1 = p;
  // Lowering the last hex digit from f to e gives p minus 1.
  pMinus1.back() = 'e';
  // The four peer values are 1, 0, p minus 1 and p itself, and each must be refused.
  for (const std::string& peer : {std::string(382, '0') + "01", std::string(384, '0'), pMinus1, p}) {
    queue(hex(kPrivA));
    wpa_bytebuf* m1 = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
    ASSERT_EQ(0, wps_dh_generate(&enrollee, m1));
    wpa_bytebuf_release(m1);
    wpa_bytebuf_release(enrollee.dh_pubkey_r);
    // The peer value is replaced after generation, so only the derivation sees it.
    enrollee.dh_pubkey_r = wpa_bytebuf_from_data(hex(peer).data(), 192);
    EXPECT_EQ(-1, wps_derive_keys(&enrollee)) << peer.substr(380);
    // A refused derivation still frees the own key pair.
    EXPECT_FALSE(enrollee.dh_privkey || enrollee.dh_ctx);
  }
  // Without an own key pair or a peer value there is nothing to derive.
  EXPECT_EQ(-1, wps_derive_keys(&enrollee));
  // A random source that fails makes no key pair.
  wpa_bytebuf* m1 = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  // The loop drew kPrivA four times and left the queue empty, so the draw fails and nothing is
  // written to m1.
  EXPECT_EQ(-1, wps_dh_generate(&enrollee, m1));
  EXPECT_EQ(0u, m1->used);
  wpa_bytebuf_release(m1);
}

TEST_F(WpsKeys, Authenticator) {
  memset(enrollee.authkey, 0x42, 32);
  memset(registrar.authkey, 0x42, 32);
  const Bytes m1 = hex("104a0001101022000104");
  enrollee.last_msg = wpa_bytebuf_from_data(m1.data(), m1.size());
  registrar.last_msg = wpa_bytebuf_from_data(m1.data(), m1.size());
  wpa_bytebuf* m2 = wpa_bytebuf_create(100);
  ASSERT_EQ(0, wps_build_version(m2));
  ASSERT_EQ(0, wps_build_msg_type(m2, WPS_M2));
  ASSERT_EQ(0, wps_build_authenticator(&registrar, m2));
  uint8_t expect[32];
  // The Authenticator covers the last message followed by the new one so far: M1's ten octets,
  // then M2's version and type.
  const Bytes covered = hex("104a0001101022000104104a0001101022000105");
  ASSERT_EQ(0, crypto_hmac_sha256(registrar.authkey, 32, covered.data(), covered.size(), expect));
  // The first 8 octets of the HMAC follow as an attribute after M2's 10 octets of version and
  // type.
  EXPECT_EQ("10050008" + hexOf(expect, 8), hexOf(m2->data + 10, 12));

  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(m2->data, m2->used, &r));
  EXPECT_EQ(0, wps_check_authenticator(&enrollee, r.authenticator, m2->data, m2->used));
  m2->data[9] ^= 1;  // the message type changes under the Authenticator
  EXPECT_EQ(-1, wps_check_authenticator(&enrollee, r.authenticator, m2->data, m2->used));
  EXPECT_EQ(-1, wps_check_authenticator(&enrollee, nullptr, m2->data, m2->used));
  // Eleven octets are too short to hold the Authenticator, so the check fails.
  EXPECT_EQ(-1, wps_check_authenticator(&enrollee, r.authenticator, m2->data, 11));
  wpa_bytebuf_release(enrollee.last_msg);
  enrollee.last_msg = nullptr;
  // Without a last message there is nothing to cover, so both the check and the build fail.
  EXPECT_EQ(-1, wps_check_authenticator(&enrollee, r.authenticator, m2->data, m2->used));
  EXPECT_EQ(-1, wps_build_authenticator(&enrollee, m2));
  wpa_bytebuf_release(m2);
}

TEST_F(WpsKeys, EncryptedSettings) {
  memset(registrar.authkey, 0x11, 32);
  memset(registrar.keywrapkey, 0x22, 16);
  memcpy(enrollee.authkey, registrar.authkey, 32);
  memcpy(enrollee.keywrapkey, registrar.keywrapkey, 16);
  wpa_bytebuf* plain = wpa_bytebuf_create(WPS_SETTINGS_BUF_LEN);
  ASSERT_EQ(0, wps_build_attr(plain, WPS_ATTR_R_SNONCE1, hex("303132333435363738393a3b3c3d3e3f").data(), 16));
  ASSERT_EQ(0, wps_build_key_wrap_auth(&registrar, plain));
  // The 16-octet nonce behind its 4-octet header, plus the 12-octet Key Wrap Authenticator
  // attribute, make 32.
  ASSERT_EQ(32u, plain->used);
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  // The IV is the next random draw, so it is queued just before the build.
  queue(iv);
  wpa_bytebuf* m4 = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  ASSERT_EQ(0, wps_build_encr_settings(&registrar, m4, plain));
  // 32 octets of settings take a whole block of padding.
  ASSERT_EQ(4u + 16 + 48, m4->used);
  // The header's length of 0x0040 is the 16-octet IV plus 48 octets of ciphertext.
  EXPECT_EQ("10180040" + hexOf(iv), hexOf(m4->data, 20));
  wpa_bytebuf_release(plain);

  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(m4->data, m4->used, &r));
  wpa_bytebuf* decrypted = wps_decrypt_encr_settings(&enrollee, r.encr_settings, r.encr_settings_len);
  ASSERT_TRUE(decrypted);
  ASSERT_EQ(32u, decrypted->used);
  wps_parse_result s;
  ASSERT_EQ(0, wps_parse_attributes(decrypted->data, decrypted->used, &s));
  EXPECT_EQ("303132333435363738393a3b3c3d3e3f", hexOf(s.r_snonce1, 16));
  EXPECT_EQ(0, wps_check_key_wrap_auth(&enrollee, decrypted, s.key_wrap_auth));
  EXPECT_EQ(-1, wps_check_key_wrap_auth(&enrollee, decrypted, nullptr));
  // Flipping an octet covered by the Key Wrap Authenticator makes its check fail.
  decrypted->data[5] ^= 1;
  EXPECT_EQ(-1, wps_check_key_wrap_auth(&enrollee, decrypted, s.key_wrap_auth));
  wpa_bytebuf_release_clear(decrypted);
  // Under another key the padding check refuses what comes out.
  enrollee.keywrapkey[0] ^= 1;
  EXPECT_FALSE(wps_decrypt_encr_settings(&enrollee, r.encr_settings, r.encr_settings_len));
  enrollee.keywrapkey[0] ^= 1;
  wpa_bytebuf_release(m4);

  // A Key Wrap Authenticator that is not the last attribute fails.
  const Bytes kwaFirst = hex("101e0008" "0102030405060708" "104a000110");
  wpa_bytebuf* notLast = wpa_bytebuf_from_data(kwaFirst.data(), kwaFirst.size());
  ASSERT_EQ(0, wps_parse_attributes(notLast->data, notLast->used, &s));
  EXPECT_EQ(-1, wps_check_key_wrap_auth(&enrollee, notLast, s.key_wrap_auth));
  wpa_bytebuf_release(notLast);

  // Values encrypted without the builder's padding rules.
  struct Case {
    const char* name;
    Bytes plainText;  // a multiple of 16, encrypted as it is
    int removed;      // octets taken off, -1: refused
  } cases[] = {
      {"pad 04 04 04 03", hex("0102030405060708090a0b0c04040403"), -1},
      {"pad of 17", hex("0102030405060708090a0b0c0d0e0f11"), -1},
      {"last octet 0", hex("0102030405060708090a0b0c0d0e0f00"), 0},
      {"pad 04 x 4", hex("0102030405060708090a0b0c04040404"), 4},
      {"full block of 16", Bytes(16, 16), 16},
  };
  // Each plain text is CBC-encrypted as it is, so the decryptor sees padding the builder never
  // makes. A last octet of 0 removes nothing and a consistent run of 4s removes 4. A run that
  // disagrees, or a count of 17, is refused.
  for (const Case& c : cases) {
    Bytes value = iv;
    Bytes body = c.plainText;
    ASSERT_EQ(0, crypto_aes128_cbc_encrypt(enrollee.keywrapkey, iv.data(), body.data(), body.size()));
    value.insert(value.end(), body.begin(), body.end());
    wpa_bytebuf* out = wps_decrypt_encr_settings(&enrollee, value.data(), value.size());
    if (c.removed < 0) {
      EXPECT_FALSE(out) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(16u - c.removed, out->used) << c.name;
    }
    wpa_bytebuf_release_clear(out);
  }
  // An IV alone, or a length that is not a multiple of 16, is refused before decryption.
  const Bytes forty(40, 1);
  EXPECT_FALSE(wps_decrypt_encr_settings(&enrollee, forty.data(), 16));
  EXPECT_FALSE(wps_decrypt_encr_settings(&enrollee, forty.data(), 40));
  EXPECT_FALSE(wps_decrypt_encr_settings(&enrollee, nullptr, 32));

  // The padding and the attribute must fit: no room, no message.
  wpa_bytebuf* full = wpa_bytebuf_create(16);
  wpa_bytebuf_extend(full, 16);
  wpa_bytebuf* msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN);
  EXPECT_EQ(-1, wps_build_encr_settings(&registrar, msg, full));
  wpa_bytebuf_release(full);
  wpa_bytebuf* fits = wpa_bytebuf_create(32);
  wpa_bytebuf_extend(fits, 16);
  // Sixteen octets of settings plus 16 of padding make 32 octets of ciphertext. With the 4-octet
  // header and 16-octet IV the message needs 52, one more than this buffer holds.
  wpa_bytebuf* tiny = wpa_bytebuf_create(4 + 16 + 31);
  queue(iv);
  EXPECT_EQ(-1, wps_build_encr_settings(&registrar, tiny, fits));
  // The failed build leaves nothing in the message buffer.
  EXPECT_EQ(0u, tiny->used);
  wpa_bytebuf_release(fits);
  wpa_bytebuf_release(tiny);
  wpa_bytebuf_release(msg);
}

TEST_F(WpsKeys, AckNackAndNonces) {
  enrollee.config_error = 18;
  wpa_bytebuf* ack = wps_build_ack(&enrollee);
  wpa_bytebuf* nack = wps_build_nack(&enrollee);
  ASSERT_TRUE(ack && nack);
  // Both the ACK and the NACK carry the enrollee nonce and then the registrar nonce.
  const std::string nonces = "101a0010101112131415161718191a1b1c1d1e1f" "10390010202122232425262728292a2b2c2d2e2f";
  EXPECT_EQ("104a000110" "102200010d" + nonces + "1049000600372a000120", hexOf(ack->data, ack->used));
  EXPECT_EQ("104a000110" "102200010e" + nonces + "100900020012" "1049000600372a000120", hexOf(nack->data, nack->used));
  // Built in a buffer of the normal message size.
  EXPECT_EQ(size_t{WPS_MSG_BUF_LEN}, ack->capacity);
  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(nack->data, nack->used, &r));
  // Both runs were given the same nonces in SetUp, so the registrar's checks accept the values the
  // enrollee wrote.
  EXPECT_EQ(0, wps_check_enrollee_nonce(&registrar, r.enrollee_nonce));
  EXPECT_EQ(0, wps_check_registrar_nonce(&registrar, r.registrar_nonce));
  // A registrar nonce offered as the enrollee nonce fails, which shows each check compares against
  // its own field.
  EXPECT_EQ(-1, wps_check_enrollee_nonce(&registrar, r.registrar_nonce));
  EXPECT_EQ(-1, wps_check_registrar_nonce(&registrar, nullptr));
  wpa_bytebuf_release(ack);
  wpa_bytebuf_release(nack);
}

}  // namespace
