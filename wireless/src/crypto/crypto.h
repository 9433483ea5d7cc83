#pragma once
// The supplicant's cryptography: hashes and HMACs over vectors of buffers, the PRFs of IEEE
// 802.11, EAP-FAST and TLS, AES key unwrap and CBC, RC4 with skipped keystream, single-block DES,
// PBKDF2 and Diffie-Hellman group 5, over OpenSSL 3 in a library context of the supplicant's own.
// Every operation returns 0, or -1 when the library fails (no output is to be used then).
#include <cstddef>
#include <cstdint>

#include "utils/bytebuf.h"

typedef struct ossl_lib_ctx_st OSSL_LIB_CTX;

// The supplicant's library context with the "default" and "legacy" providers, made at the first
// use. The process's default context is never touched. Without the legacy module MD4, RC4 and
// DES fail and the rest works.
OSSL_LIB_CTX* crypto_lib_ctx();
// Frees the context and its providers (the supplicant's teardown).
void crypto_global_deinit();
// While kept, crypto_global_deinit leaves the context as it is: test programs that start and
// stop many supplicants load the providers and fetch the algorithms once. 0 frees it at the
// next deinit again.
void crypto_global_keep(int keep);

enum { MD4_LEN = 16, MD5_LEN = 16, SHA1_LEN = 20, SHA256_LEN = 32 };

// digest: "MD4", "MD5", "SHA1" or "SHA256".
int crypto_digest_vector(const char* digest, size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out);
int crypto_md4_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out);
int crypto_md5_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out);
int crypto_sha1_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out);
int crypto_sha256_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out);

// out_len receives the MAC's length (at most 64 bytes).
int crypto_hmac_vector(const char* digest, const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[],
                       const size_t* len, uint8_t* out, size_t* out_len);
int crypto_hmac_md5_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[], const size_t* len,
                           uint8_t* out);
int crypto_hmac_md5(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out);
int crypto_hmac_sha1_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[], const size_t* len,
                            uint8_t* out);
int crypto_hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out);
int crypto_hmac_sha256_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[],
                              const size_t* len, uint8_t* out);
int crypto_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out);

// HMAC-SHA1(key, label || 0 || data || i) for i = 0, 1, ..., cut to out_len.
int crypto_sha1_prf(const uint8_t* key, size_t key_len, const char* label, const uint8_t* data, size_t data_len,
                    uint8_t* out, size_t out_len);
int crypto_t_prf(const uint8_t* key, size_t key_len, const char* label, const uint8_t* seed, size_t seed_len,
                 uint8_t* out, size_t out_len);
// An odd secret length fails.
int crypto_tls_prf_md5_sha1(const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* seed,
                            size_t seed_len, uint8_t* out, size_t out_len);
int crypto_tls12_prf_sha256(const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* seed,
                            size_t seed_len, uint8_t* out, size_t out_len);

// n 64-bit blocks of plain text from n + 1 of cipher text; KEK of 16, 24 or 32 bytes.
int crypto_aes_key_unwrap(const uint8_t* kek, size_t kek_len, size_t n, const uint8_t* cipher, uint8_t* plain);
int crypto_aes128_cbc_encrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t data_len);
int crypto_aes128_cbc_decrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t data_len);
// Discards exactly skip bytes of keystream, then encrypts the buffer in place.
int crypto_rc4_skip(const uint8_t* key, size_t key_len, size_t skip, uint8_t* data, size_t data_len);
// 56 key bits spread over 8 bytes with the low bits set; one DES-ECB block.
int crypto_des_encrypt_block(const uint8_t* clear, const uint8_t* key, uint8_t* cipher);

int crypto_pbkdf2_sha1(const char* passphrase, const uint8_t* salt, size_t salt_len, int iterations, uint8_t* out,
                       size_t out_len);

// Diffie-Hellman over the 1536-bit MODP group of RFC 3526 with generator 2.
struct crypto_dh5;
crypto_dh5* crypto_dh5_generate(wpa_bytebuf** private_value, wpa_bytebuf** public_value);
// The key pair of a given private value (big-endian; 2..p-2), e.g. one drawn from the random
// source; the public value comes without leading zero octets.
crypto_dh5* crypto_dh5_from_private(const uint8_t* private_value, size_t len, wpa_bytebuf** public_value);
// Null for a peer value outside 2..p-2 or any library failure.
wpa_bytebuf* crypto_dh5_shared_secret(crypto_dh5* ctx, const wpa_bytebuf* peer_public);
void crypto_dh5_free(crypto_dh5* ctx);
// Test seam: while on, the public value of a private value given before, and the secret of a
// pair of values given before, come from memory instead of the library: programs that repeat
// fixed-random runs (the WPS fuzz targets) compute each value once. Off forgets them.
void crypto_dh5_remember(int on);
