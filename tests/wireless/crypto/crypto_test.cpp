// The crypto layer against published vectors, its refusals, and the library context's bounds.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "utils/text.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

// Copies the string's characters into Bytes without any terminating NUL, so text("Jefe") is
// exactly 4 bytes.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the n-byte runs of one value that the published HMAC and PRF vectors use as keys and
// data, such as 20 bytes of 0x0b.
Bytes repeat(uint8_t byte, size_t n) { return Bytes(n, byte); }

// RFC 1320, appendix A.5.
TEST(CryptoDigest, Md4Rfc1320) {
  // Each message is passed as a vector of one element. The empty message gives a zero-length
  // element, so the first case checks the digest of no input.
  struct Case {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
  };
  for (const Case& c : cases) {
    const uint8_t* addr = reinterpret_cast<const uint8_t*>(c.message);
    const size_t len = strlen(c.message);
    uint8_t out[MD4_LEN];
    // Returns 0 on success. out has room for exactly MD4_LEN bytes.
    ASSERT_EQ(0, crypto_md4_vector(1, &addr, &len, out));
    EXPECT_EQ(c.digest, hexOf(out, sizeof out)) << c.message;
  }
}

// Splitting "abc" into the elements "a" and "bc" must give the published digest of "abc". This
// shows that the vector functions hash their elements in order, as one stream.
TEST(CryptoDigest, VectorsAreTheirConcatenation) {
  const uint8_t* addr[] = {reinterpret_cast<const uint8_t*>("a"), reinterpret_cast<const uint8_t*>("bc")};
  const size_t len[] = {1, 2};
  // Sized for SHA-256, the largest of the three digests, so one buffer serves each call. Each
  // result is then read only up to its own length.
  uint8_t out[SHA256_LEN];
  ASSERT_EQ(0, crypto_sha1_vector(2, addr, len, out));
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", hexOf(out, SHA1_LEN));
  ASSERT_EQ(0, crypto_md5_vector(2, addr, len, out));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", hexOf(out, MD5_LEN));
  ASSERT_EQ(0, crypto_sha256_vector(2, addr, len, out));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", hexOf(out, SHA256_LEN));
  // The generic entry looks the digest up by name. An unknown name returns -1 rather than a
  // digest.
  EXPECT_EQ(-1, crypto_digest_vector("NO-SUCH-DIGEST", 2, addr, len, out));
}

// RFC 2202 (cases 1 and 6) and RFC 4231 (cases 1, 6 and 7): short keys and keys longer than a block.
TEST(CryptoHmac, Rfc2202AndRfc4231) {
  const Bytes hiThere = text("Hi There");
  const Bytes largerKey = text("Test Using Larger Than Block-Size Key - Hash Key First");
  const Bytes largerBoth = text(
      "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
      "hashed before being used by the HMAC algorithm.");
  struct Case {
    // Signature shared by the three HMAC functions: key, key length, data, data length, output.
    int (*mac)(const uint8_t*, size_t, const uint8_t*, size_t, uint8_t*);
    // Output size of the case's hash (16, 20 or 32 bytes). Only that many bytes of out are
    // compared.
    size_t length;
    Bytes key, data;
    const char* expected;
  } cases[] = {
      {crypto_hmac_md5, 16, repeat(0x0b, 16), hiThere, "9294727a3638bb1c13f48ef8158bfc9d"},
      {crypto_hmac_md5, 16, repeat(0xaa, 80), largerKey, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {crypto_hmac_sha1, 20, repeat(0x0b, 20), hiThere, "b617318655057264e28bc0b6fb378c8ef146be00"},
      {crypto_hmac_sha1, 20, repeat(0xaa, 80), largerKey, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {crypto_hmac_sha256, 32, repeat(0x0b, 20), hiThere,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {crypto_hmac_sha256, 32, repeat(0xaa, 131), largerKey,
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {crypto_hmac_sha256, 32, repeat(0xaa, 131), largerBoth,
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const Case& c : cases) {
    // Sized for the largest output, SHA-256's 32 bytes.
    uint8_t out[32];
    ASSERT_EQ(0, c.mac(c.key.data(), c.key.size(), c.data.data(), c.data.size(), out));
    EXPECT_EQ(c.expected, hexOf(out, c.length));
  }
  // An empty key is a key of zero bytes, not a failure.
  uint8_t out[20];
  // Both inputs are empty: the key is null with length 0, and the data pointer is valid but its
  // length is 0. This checks HMAC-SHA1 over no bytes under a zero-length key.
  ASSERT_EQ(0, crypto_hmac_sha1(nullptr, 0, hiThere.data(), 0, out));
  EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", hexOf(out, 20));
}

// IEEE 802.11 annex J.3.2: the PRF of the key hierarchy.
TEST(CryptoPrf, Sha1PrfPublishedVectors) {
  struct Case {
    Bytes key;
    Bytes data;
    const char* expected;
  } cases[] = {
      {repeat(0x0b, 20), text("Hi There"),
       "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee75df78c3d31e0f889f012120c0862beb67753e7439ae24"
       "2edb8373698356cf5a"},
      {text("Jefe"), text("what do ya want for nothing?"),
       "51f4de5b33f249adf81aeb713a3c20f4fe631446fabdfa58244759ae58ef9009a99abf4eac2ca5fa87e692c440eb40023e7babb206d61d"
       "e7b92f41529092b8fc"},
      {repeat(0xaa, 20), repeat(0xdd, 50),
       "e1ac546ec4cb636f9976487be5c86be17a0252ca5d8d8df12cfb0473525249ce9dd8d177ead710bc9b590547239107aef7b4abd43d87f0"
       "a68f1cbd9e2b6f7607"},
  };
  for (const Case& c : cases) {
    uint8_t out[64];
    // 64 bytes span four HMAC-SHA1 blocks: three whole ones of 20 bytes (60) plus the first 4
    // bytes of a fourth.
    ASSERT_EQ(0, crypto_sha1_prf(c.key.data(), c.key.size(), "prefix", c.data.data(), c.data.size(), out, sizeof out));
    EXPECT_EQ(c.expected, hexOf(out, sizeof out));
  }
}

TEST(CryptoPrf, Sha1PrfCutsTheLastBlock) {
  const Bytes key = repeat(0x0b, 20);
  const Bytes data = text("Hi There");
  uint8_t out[49];
  // Sentinel just past the requested 48 bytes. It must survive, so the PRF writes no whole block
  // beyond the length asked for.
  out[48] = 0x5a;
  // 48 bytes are two full 20-byte blocks (40) plus the first 8 bytes of the third.
  ASSERT_EQ(0, crypto_sha1_prf(key.data(), key.size(), "prefix", data.data(), data.size(), out, 48));
  EXPECT_EQ(0x5a, out[48]);
  // The third block is HMAC-SHA1(key, "prefix" 0 data 2), cut to 8 bytes.
  const uint8_t counter = 2;
  // The counter byte comes last and starts at 0, so the third block uses counter 2.
  const uint8_t* addr[] = {reinterpret_cast<const uint8_t*>("prefix"), data.data(), &counter};
  // The label's length 7 counts the NUL after the six letters of "prefix". The PRF hashes the
  // label together with its terminator.
  const size_t len[] = {7, data.size(), 1};
  uint8_t block[20];
  ASSERT_EQ(0, crypto_hmac_sha1_vector(key.data(), key.size(), 3, addr, len, block));
  // Bytes 40 to 47 of the PRF output must be the first 8 bytes of that third block.
  EXPECT_EQ(hexOf(block, 8), hexOf(out + 40, 8));
}

TEST(CryptoPrf, TPrfChainsBlocksWithLengthAndCounter) {
  const Bytes key = repeat(0x11, 32);
  const Bytes seed = text("seed");
  uint8_t out[30];
  ASSERT_EQ(0, crypto_t_prf(key.data(), key.size(), "PAC to master secret label hash", seed.data(), seed.size(), out,
                            sizeof out));
  // The output length as two big-endian bytes: 30 is 0x001e. The same length goes into every
  // block.
  const uint8_t length[] = {0, 30};
  const uint8_t one = 1, two = 2;
  const auto* label = reinterpret_cast<const uint8_t*>("PAC to master secret label hash");
  // Counts the label's terminating NUL, which is hashed with the label.
  const size_t labelLen = strlen("PAC to master secret label hash") + 1;
  uint8_t t1[20], t2[20];
  // The first block has no previous block in front: label, seed, length, then counter 1.
  const uint8_t* a1[] = {label, seed.data(), length, &one};
  const size_t l1[] = {labelLen, seed.size(), 2, 1};
  ASSERT_EQ(0, crypto_hmac_sha1_vector(key.data(), key.size(), 4, a1, l1, t1));
  // Each later block starts with the previous 20-byte block. Here T1 comes before the label and
  // counter 2.
  const uint8_t* a2[] = {t1, label, seed.data(), length, &two};
  const size_t l2[] = {20, labelLen, seed.size(), 2, 1};
  ASSERT_EQ(0, crypto_hmac_sha1_vector(key.data(), key.size(), 5, a2, l2, t2));
  // 30 bytes are all 20 of T1 followed by the first 10 of T2.
  EXPECT_EQ(hexOf(t1, 20) + hexOf(t2, 10), hexOf(out, sizeof out));
}

TEST(CryptoPrf, TlsPrfs) {
  const Bytes secret = hex("9b63232436de25e783fae7d5b7c17e88");
  const Bytes seed = hex("a0ba9f936cda311827a6f796ffd5198c");
  uint8_t out[100];
  ASSERT_EQ(0, crypto_tls12_prf_sha256(secret.data(), secret.size(), "test label", seed.data(), seed.size(), out,
                                       sizeof out));
  EXPECT_EQ(
      "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077def"
      "17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66",
      hexOf(out, sizeof out));

  // The TLS 1.0 PRF takes halves of an even secret; an odd one is refused.
  const Bytes master = repeat(0x42, 48);
  // 47 bytes cannot be split into two equal halves, so the call returns -1.
  EXPECT_EQ(-1, crypto_tls_prf_md5_sha1(master.data(), 47, "key expansion", seed.data(), seed.size(), out, 40));
  ASSERT_EQ(0, crypto_tls_prf_md5_sha1(master.data(), 48, "key expansion", seed.data(), seed.size(), out, 40));
  // The TLS 1.0 PRF XORs P_MD5 over the first half of the secret with P_SHA1 over the second.
  // Zeroing one half at a time isolates each part.
  uint8_t md5Part[40], sha1Part[40];
  const Bytes zero(48, 0);
  Bytes mixed = master;
  std::fill(mixed.begin() + 24, mixed.end(), 0);
  // Second half zeroed: this output is P_MD5(first half) XOR P_SHA1(zeros).
  ASSERT_EQ(0, crypto_tls_prf_md5_sha1(mixed.data(), 48, "key expansion", seed.data(), seed.size(), md5Part, 40));
  mixed = master;
  std::fill(mixed.begin(), mixed.begin() + 24, 0);
  // First half zeroed: this output is P_MD5(zeros) XOR P_SHA1(second half).
  ASSERT_EQ(0, crypto_tls_prf_md5_sha1(mixed.data(), 48, "key expansion", seed.data(), seed.size(), sha1Part, 40));
  uint8_t zeros[40];
  // Both halves zeroed: P_MD5(zeros) XOR P_SHA1(zeros). This term cancels the two zero-half terms
  // left in the products above.
  ASSERT_EQ(0, crypto_tls_prf_md5_sha1(zero.data(), 48, "key expansion", seed.data(), seed.size(), zeros, 40));
  // XORing the three outputs leaves P_MD5(first half) XOR P_SHA1(second half), which must equal
  // the real output byte for byte.
  for (int i = 0; i < 40; i++) ASSERT_EQ(out[i], md5Part[i] ^ sha1Part[i] ^ zeros[i]) << i;
}

// IEEE 802.11 annex J.4 (passphrase to PSK) and RFC 6070.
TEST(CryptoPbkdf2, PublishedVectors) {
  struct Case {
    std::string passphrase;
    Bytes salt;
    int iterations;
    const char* expected;
  } cases[] = {
      {"password", text("IEEE"), 4096, "f4283b8e6940bc1d97d04814799eeff98ed1b904ac01079fbff2591de6862e91"},
      {"ThisIsAPassword", text("ThisIsASSID"), 4096,
       "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af"},
      {std::string(32, 'a'), text(std::string(32, 'Z')), 4096,
       "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62"},
      {"password", text("salt"), 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {"password", text("salt"), 2, "ea600e44311f192490414fa62d3027f05da0c066"},
      {"password", text("salt"), 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {"passwordPASSWORDpassword", text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
  };
  for (const Case& c : cases) {
    // The output length comes from the expected hex: 32 bytes for the PSK cases and 20 for most
    // RFC 6070 cases. The last case is 25 bytes, so it needs a second SHA-1 block that is cut
    // short.
    Bytes out(strlen(c.expected) / 2);
    ASSERT_EQ(0, crypto_pbkdf2_sha1(c.passphrase.c_str(), c.salt.data(), c.salt.size(), c.iterations, out.data(),
                                    out.size()));
    EXPECT_EQ(c.expected, hexOf(out)) << c.passphrase;
  }
}

// RFC 3394, section 4: unwrap with 128-, 192- and 256-bit KEKs.
TEST(CryptoAes, UnwrapRfc3394) {
  // 32 bytes of key material. Each case uses its first 16, 24 or 32 bytes as the KEK.
  const Bytes kek = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  struct Case {
    size_t kekLen;
    const char* cipher;
    const char* plain;
  } cases[] = {
      {16, "1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5", "00112233445566778899aabbccddeeff"},
      {24, "96778b25ae6ca435f92b5b97c050aed2468ab8a17ad84e5d", "00112233445566778899aabbccddeeff"},
      {32, "64e8c3f9ce0f5ba263e9777905818a2a93c8191e7d6e8ae7", "00112233445566778899aabbccddeeff"},
      {32, "28c9f404c4b810f4cbccb35cfb87f8263f5786e2d80ed326cbc7f0e71a99f43bfb988b9b7a02dd21",
       "00112233445566778899aabbccddeeff000102030405060708090a0b0c0d0e0f"},
  };
  for (const Case& c : cases) {
    Bytes cipher = hex(c.cipher);
    // The wrapped form is one 8-byte block longer than the key it holds. A 24-byte input gives n =
    // 2, and a 40-byte input gives n = 4.
    const size_t n = cipher.size() / 8 - 1;
    Bytes plain(n * 8);
    ASSERT_EQ(0, crypto_aes_key_unwrap(kek.data(), c.kekLen, n, cipher.data(), plain.data())) << c.cipher;
    EXPECT_EQ(c.plain, hexOf(plain));
    cipher[3] ^= 0x10;  // one flipped bit: the integrity check fails
    // The same plain buffer is reused. Only the -1 return is checked after the bit flip.
    EXPECT_EQ(-1, crypto_aes_key_unwrap(kek.data(), c.kekLen, n, cipher.data(), plain.data()));
  }
  uint8_t plain[16];
  // 20 bytes is not an AES key size, so the call is refused. The KEK bytes serve as the wrapped
  // input only to fill the 24 bytes that n = 2 reads.
  EXPECT_EQ(-1, crypto_aes_key_unwrap(kek.data(), 20, 2, kek.data(), plain));
}

// NIST SP 800-38A, F.2.1 and F.2.2.
TEST(CryptoAes, CbcSp80038a) {
  const Bytes key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const std::string plain =
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710";
  const std::string cipher =
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09"
      "120eca307586e1a7";
  Bytes data = hex(plain);
  // Encrypts in place: 64 bytes are four AES blocks, chained from the given IV.
  ASSERT_EQ(0, crypto_aes128_cbc_encrypt(key.data(), iv.data(), data.data(), data.size()));
  EXPECT_EQ(cipher, hexOf(data));
  // Decrypting the ciphertext in place with the same key and IV must restore the plaintext.
  ASSERT_EQ(0, crypto_aes128_cbc_decrypt(key.data(), iv.data(), data.data(), data.size()));
  EXPECT_EQ(plain, hexOf(data));
  EXPECT_EQ(-1, crypto_aes128_cbc_encrypt(key.data(), iv.data(), data.data(), 20));  // no padding: whole blocks
}

// RFC 6229: keystream of the 40-bit key 0102030405 and the 256-bit key 01..20 at several offsets.
TEST(CryptoRc4, Rfc6229WithExactSkips) {
  const Bytes key40 = hex("0102030405");
  const Bytes key256 = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  struct Case {
    // Points at one of the two keys above. The array holds no copies of them.
    const Bytes* key;
    // Number of keystream bytes discarded before output starts. The published tables are compared
    // at these offsets.
    size_t skip;
    const char* keystream;
  } cases[] = {
      {&key40, 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {&key40, 16, "6982944f18fc82d589c403a47a0d0919"},
      {&key40, 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {&key40, 256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {&key40, 20, "18fc82d589c403a47a0d0919"},  // exactly 20 bytes skipped, not 16
      {&key256, 0, "eaa6bd25880bf93d3f5d1e4ca2611d91"},
      {&key256, 256, "02e1e7056b0f623900496422943e97b6"},
  };
  for (const Case& c : cases) {
    // The data starts as zeros, so the in-place RC4 XOR leaves exactly the keystream.
    Bytes data(strlen(c.keystream) / 2, 0);
    ASSERT_EQ(0, crypto_rc4_skip(c.key->data(), c.key->size(), c.skip, data.data(), data.size()));
    EXPECT_EQ(c.keystream, hexOf(data)) << c.skip;
  }
}

// FIPS 81 (appendix B) through the 7-byte key form; a zero key is the DES key 0101...01.
TEST(CryptoDes, SevenByteKeys) {
  // key7 is the 7-byte form that the function expands to an 8-byte DES key before encrypting.
  struct Case {
    const char* key7;
    const char* clear;
    const char* cipher;
  } cases[] = {
      {"00451338957377", "4e6f772069732074", "3fa40e8a984d4815"},
      {"00000000000000", "0000000000000000", "8ca64de9c1b123a7"},
  };
  for (const Case& c : cases) {
    const Bytes key = hex(c.key7);
    const Bytes clear = hex(c.clear);
    uint8_t out[8];
    // Argument order is clear block, 7-byte key, output block.
    ASSERT_EQ(0, crypto_des_encrypt_block(clear.data(), key.data(), out));
    EXPECT_EQ(c.cipher, hexOf(out, 8));
  }
}

// The legacy algorithms come from the supplicant's own library context: the process's default
// context never gets the legacy provider.
TEST(CryptoContext, LegacyStaysOutOfTheDefaultContext) {
  uint8_t out[16];
  const uint8_t* addr = reinterpret_cast<const uint8_t*>("abc");
  const size_t len = 3;
  // MD4, RC4 and DES are each used once first, so the supplicant's library context with the legacy
  // provider is created before the default context is examined.
  ASSERT_EQ(0, crypto_md4_vector(1, &addr, &len, out));
  uint8_t buf[16] = {};
  ASSERT_EQ(0, crypto_rc4_skip(reinterpret_cast<const uint8_t*>("12345"), 5, 0, buf, sizeof buf));
  // buf is both the clear block and the key; only its first 7 bytes are read as the key.
  ASSERT_EQ(0, crypto_des_encrypt_block(buf, buf, out));
  // A null library context means OpenSSL's process-wide default. MD4 must not be fetchable there.
  EVP_MD* md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
  EXPECT_EQ(nullptr, md4);
  // EVP_MD_free accepts a null pointer, so this is harmless when the fetch failed as expected.
  EVP_MD_free(md4);
  // SHA1 is still in the default context, so the failed MD4 fetch is not a broken library.
  EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EXPECT_NE(nullptr, sha1);
  EVP_MD_free(sha1);
  // Freed and made again on the next use.
  crypto_global_deinit();
  ASSERT_EQ(0, crypto_md4_vector(1, &addr, &len, out));
  EXPECT_EQ("a448017aaf21d8525fc10ae87aa6729d", hexOf(out, 16));
  // Frees the rebuilt context again, so later tests start without one.
  crypto_global_deinit();
}

// RFC 3526 group 5's prime.
const char kPrime[] =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a08798e3404ddef9519b3cd3a431b"
    "302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe6"
    "49286651ece45b3dc2007cb8a163bf0598da48361c55d39a69163fa8fd24cf5f83655d23dca3ad961c62f356208552bb9ed529077096966d"
    "670c354e4abc9804f1746c08ca237327ffffffffffffffff";

TEST(CryptoDh5, SharedSecretAgreesAndTrivialPeersAreRefused) {
  wpa_bytebuf *privA = nullptr, *pubA = nullptr, *privB = nullptr, *pubB = nullptr;
  crypto_dh5* a = crypto_dh5_generate(&privA, &pubA);
  crypto_dh5* b = crypto_dh5_generate(&privB, &pubB);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // The group 5 prime is 384 hex digits, which is 192 bytes, so an exchange value reduced modulo
  // it fits in 192 bytes.
  EXPECT_LE(pubA->used, 192u);
  EXPECT_GT(privA->used, 0u);
  wpa_bytebuf* ab = crypto_dh5_shared_secret(a, pubB);
  wpa_bytebuf* ba = crypto_dh5_shared_secret(b, pubA);
  ASSERT_NE(nullptr, ab);
  ASSERT_NE(nullptr, ba);
  // Each side raises the other's public value to its own private value. Both must arrive at the
  // same bytes.
  EXPECT_EQ(hexOf(ab->data, ab->used), hexOf(ba->data, ba->used));

  Bytes pMinus1 = hex(kPrime);
  // The prime's last byte is 0xff, so subtracting 1 there gives p − 1 with no borrow.
  pMinus1.back() -= 1;
  Bytes pMinus2 = hex(kPrime);
  pMinus2.back() -= 2;
  // Refused peer values: 0, 1, p − 1, p itself, and p followed by a zero byte, which is p·256 and
  // 193 bytes long.
  const Bytes refused[] = {hex("00"), hex("01"), pMinus1, hex(kPrime), hex(std::string(kPrime) + "00")};
  for (const Bytes& peer : refused) {
    wpa_bytebuf* value = wpa_bytebuf_from_data(peer.data(), peer.size());
    EXPECT_EQ(nullptr, crypto_dh5_shared_secret(a, value)) << hexOf(peer);
    wpa_bytebuf_release(value);
  }
  // A null peer value is refused too, rather than dereferenced.
  EXPECT_EQ(nullptr, crypto_dh5_shared_secret(a, nullptr));
  // 2 is the group's generator: its "shared" secret is the own exchange value.
  wpa_bytebuf* two = wpa_bytebuf_from_hex("02");
  wpa_bytebuf* withTwo = crypto_dh5_shared_secret(a, two);
  ASSERT_NE(nullptr, withTwo);
  EXPECT_EQ(hexOf(pubA->data, pubA->used), hexOf(withTwo->data, withTwo->used));
  // Public values and secrets are released plainly. The private values below go through the
  // clearing release.
  for (wpa_bytebuf* buf : {ab, ba, two, withTwo, pubA, pubB}) wpa_bytebuf_release(buf);
  wpa_bytebuf_release_clear(privA);
  wpa_bytebuf_release_clear(privB);
  crypto_dh5_free(a);
  crypto_dh5_free(b);
  // Freeing a null context is accepted.
  crypto_dh5_free(nullptr);
}

// Remembered values are the computed ones, a refused peer value stays refused, and a second key
// pair of the same private value agrees with the first.
TEST(CryptoDh5, RememberedValuesAreTheComputedOnes) {
  // Fixed private values: 380 hex digits plus two more give 191 bytes. Every run of the exchange
  // therefore derives the same key pairs and the same secret.
  const Bytes privA = hex(std::string(380, '3') + "02");
  const Bytes privB = hex(std::string(380, '5') + "06");
  // Runs one full exchange from the fixed private values. It stores A's public value in pubOut and
  // returns the shared secret as hex, or "" if the secret failed.
  auto exchange = [&](Bytes* pubOut) {
    wpa_bytebuf *pubA = nullptr, *pubB = nullptr;
    crypto_dh5* a = crypto_dh5_from_private(privA.data(), privA.size(), &pubA);
    crypto_dh5* b = crypto_dh5_from_private(privB.data(), privB.size(), &pubB);
    EXPECT_TRUE(a && b);
    wpa_bytebuf* one = wpa_bytebuf_from_hex("01");
    wpa_bytebuf* secret = crypto_dh5_shared_secret(a, pubB);
    // Peer value 1 must be refused in every run, including the ones made while remembering is on.
    EXPECT_EQ(nullptr, crypto_dh5_shared_secret(a, one));
    std::string out = secret ? hexOf(secret->data, secret->used) : "";
    *pubOut = Bytes(pubA->data, pubA->data + pubA->used);
    for (wpa_bytebuf* buf : {pubA, pubB, one, secret}) wpa_bytebuf_release(buf);
    crypto_dh5_free(a);
    crypto_dh5_free(b);
    return out;
  };
  Bytes computedPub, firstPub, recalledPub;
  const std::string computed = exchange(&computedPub);
  ASSERT_FALSE(computed.empty());
  // Turns remembering on. The first run after this computes with it enabled, and the second run
  // repeats the same private values.
  crypto_dh5_remember(1);
  const std::string first = exchange(&firstPub);
  const std::string recalled = exchange(&recalledPub);
  // Turns remembering off again, so later code is not served remembered values.
  crypto_dh5_remember(0);
  // Both runs with remembering on must give the secret computed without it, and the second run's
  // public value must match the computed one.
  EXPECT_EQ(computed, first);
  EXPECT_EQ(computed, recalled);
  EXPECT_EQ(computedPub, recalledPub);
}

}  // namespace
