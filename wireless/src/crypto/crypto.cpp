/*
 * Wraps OpenSSL behind C-style functions that return 0 on success and -1 on failure. They cover
 * digests, HMAC, the TLS and SHA1-based PRFs, AES key unwrap and CBC, RC4 with a skipped keystream
 * prefix, single-block DES, PBKDF2 and Diffie-Hellman in the 1536-bit MODP group. Every fetch goes
 * through one lazily built library context holding the default and legacy providers;
 * crypto_global_deinit frees it unless crypto_global_keep set the keep flag. The Fetched wrappers
 * free each fetched algorithm and context on every return. While crypto_dh5_remember is on, the DH
 * functions memoize public values and shared secrets in process-wide maps.
 */
#include "crypto/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <new>
#include <string>

namespace {

// The context every fetch here uses and the providers loaded into it. All are null until
// crypto_lib_ctx first runs, and null again after crypto_global_deinit.
struct LibraryContext {
  OSSL_LIB_CTX* ctx;
  OSSL_PROVIDER* defaultProvider;
  OSSL_PROVIDER* legacyProvider;
};

LibraryContext library;
// Set by crypto_global_keep; while true, crypto_global_deinit leaves the context and providers
// loaded.
bool libraryKept = false;

// A fetched algorithm and its context, both freed on every path out (freeing a cipher context
// cleanses the expanded key).
template <class Alg, class Ctx, void (*FreeAlg)(Alg*), void (*FreeCtx)(Ctx*)>
struct Fetched {
  Alg* alg = nullptr;
  Ctx* ctx = nullptr;
  // The context is made only when the fetch succeeded, so ok() is false when either step failed.
  // The destructor then hands null to the OpenSSL free functions, which accept it.
  Fetched(Alg* fetched, Ctx* (*make)(Alg*)) : alg(fetched) {
    if (alg) ctx = make(alg);
  }
  ~Fetched() {
    FreeCtx(ctx);
    FreeAlg(alg);
  }
  // Copying is deleted so each pointer is freed exactly once.
  Fetched(const Fetched&) = delete;
  Fetched& operator=(const Fetched&) = delete;
  bool ok() const { return ctx != nullptr; }
};

struct Md : Fetched<EVP_MD, EVP_MD_CTX, EVP_MD_free, EVP_MD_CTX_free> {
  // The lambda adapts EVP_MD_CTX_new, which takes no argument, to the make(Alg*) form; the digest
  // is bound later by EVP_DigestInit_ex2.
  explicit Md(const char* name)
      : Fetched(EVP_MD_fetch(crypto_lib_ctx(), name, nullptr), [](EVP_MD*) { return EVP_MD_CTX_new(); }) {}
};

struct Hmac : Fetched<EVP_MAC, EVP_MAC_CTX, EVP_MAC_free, EVP_MAC_CTX_free> {
  // EVP_MAC_CTX_new already takes the MAC, so it is passed directly; the digest is chosen later
  // through the parameters given to EVP_MAC_init.
  Hmac() : Fetched(EVP_MAC_fetch(crypto_lib_ctx(), "HMAC", nullptr), EVP_MAC_CTX_new) {}
};

struct Cipher : Fetched<EVP_CIPHER, EVP_CIPHER_CTX, EVP_CIPHER_free, EVP_CIPHER_CTX_free> {
  explicit Cipher(const char* name)
      : Fetched(EVP_CIPHER_fetch(crypto_lib_ctx(), name, nullptr), [](EVP_CIPHER*) { return EVP_CIPHER_CTX_new(); }) {}
};

// Shared failure path: it empties the thread's OpenSSL error queue and returns -1, the failure
// value of every public function here.
int fail() {
  ERR_clear_error();
  return -1;
}

// One-block in-place cipher run without padding: the length must come out unchanged.
int runCipher(Cipher& c, int encrypt, const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t len) {
  // EVP_CipherUpdate takes an int length, hence the INT32_MAX bound. With padding off, a length
  // that is not a whole number of blocks makes the run fail instead of being padded.
  if (!c.ok() || len > INT32_MAX || !EVP_CipherInit_ex2(c.ctx, c.alg, key, iv, encrypt, nullptr) ||
      !EVP_CIPHER_CTX_set_padding(c.ctx, 0)) {
    return fail();
  }
  int out = 0;
  int last = 0;
  // For example, CBC over 32 bytes must write all 32 in the update and nothing in the final step.
  // Any other split counts as failure.
  if (!EVP_CipherUpdate(c.ctx, data, &out, data, static_cast<int>(len)) || static_cast<size_t>(out) != len ||
      !EVP_CipherFinal_ex(c.ctx, data + out, &last) || last != 0) {
    return fail();
  }
  return 0;
}

// P_hash of TLS over one digest: HMAC(secret, A(i) || label || seed) with A(0) = label || seed,
// written into out (or XORed into it).
int tlsPHash(const char* digest, const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* seed,
             size_t seed_len, uint8_t* out, size_t out_len, bool xorInto) {
  // 64 bytes holds the largest MAC that crypto_hmac_vector will write.
  uint8_t a[64];
  uint8_t block[64];
  size_t hashLen = 0;
  const uint8_t* addr[3] = {reinterpret_cast<const uint8_t*>(label), seed, nullptr};
  size_t len[3] = {strlen(label), seed_len, 0};
  // A(1) = HMAC(secret, label || seed); this call also sets hashLen, which is the step of the loop
  // below.
  int ret = crypto_hmac_vector(digest, secret, secret_len, 2, addr, len, a, &hashLen);
  for (size_t pos = 0; ret == 0 && pos < out_len; pos += hashLen) {
    const uint8_t* blockAddr[3] = {a, addr[0], addr[1]};
    const size_t blockLen[3] = {hashLen, len[0], len[1]};
    // The output block is computed from the old A(i) first. Only then is A(i+1) = HMAC(A(i))
    // written over it, using just the first element of blockAddr; reversing the two calls would
    // change every block after the first.
    ret = crypto_hmac_vector(digest, secret, secret_len, 3, blockAddr, blockLen, block, &hashLen);
    if (ret == 0) ret = crypto_hmac_vector(digest, secret, secret_len, 1, blockAddr, blockLen, a, &hashLen);
    // The last block is cut to what is left. For example, 48 bytes of SHA256 output (32 per block)
    // takes 32 bytes and then 16.
    const size_t n = std::min(hashLen, out_len - pos);
    // XOR mode lets the SHA1 stream be combined onto the MD5 stream already in out.
    for (size_t i = 0; ret == 0 && i < n; i++) out[pos + i] = xorInto ? out[pos + i] ^ block[i] : block[i];
  }
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(block, sizeof block);
  return ret;
}

// The MAC length is dropped, so out must hold the digest's full size, for example 20 bytes for
// SHA1.
int hmacFixed(const char* digest, const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[],
              const size_t* len, uint8_t* out) {
  size_t outLen = 0;
  return crypto_hmac_vector(digest, key, key_len, n, addr, len, out, &outLen);
}

}  // namespace

OSSL_LIB_CTX* crypto_lib_ctx() {
  // Built on first use. A provider that fails to load does not fail this call; the failure shows
  // later as failed fetches of its algorithms.
  if (library.ctx) return library.ctx;
  library.ctx = OSSL_LIB_CTX_new();
  if (!library.ctx) return nullptr;
  library.defaultProvider = OSSL_PROVIDER_load(library.ctx, "default");
  // Without the legacy module (ossl-modules/legacy.so) MD4, RC4 and DES fail; the rest works.
  library.legacyProvider = OSSL_PROVIDER_load(library.ctx, "legacy");
  // Discards the errors a failed provider load left queued.
  ERR_clear_error();
  return library.ctx;
}

// The providers are unloaded before the context that holds them is freed. The struct is then reset
// to nulls so the next crypto_lib_ctx builds a fresh context.
void crypto_global_deinit() {
  if (libraryKept) return;
  if (library.legacyProvider) OSSL_PROVIDER_unload(library.legacyProvider);
  if (library.defaultProvider) OSSL_PROVIDER_unload(library.defaultProvider);
  OSSL_LIB_CTX_free(library.ctx);
  library = LibraryContext{};
}

void crypto_global_keep(int keep) { libraryKept = keep != 0; }

// EVP_DigestFinal_ex writes the digest's full size into out, so the caller sizes out. With n of 0
// the result is the digest of empty input.
int crypto_digest_vector(const char* digest, size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  Md m(digest);
  if (!m.ok() || !EVP_DigestInit_ex2(m.ctx, m.alg, nullptr)) return fail();
  for (size_t i = 0; i < n; i++) {
    if (!EVP_DigestUpdate(m.ctx, addr[i], len[i])) return fail();
  }
  unsigned int outLen = 0;
  return EVP_DigestFinal_ex(m.ctx, out, &outLen) ? 0 : fail();
}

int crypto_md4_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  return crypto_digest_vector("MD4", n, addr, len, out);
}
int crypto_md5_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  return crypto_digest_vector("MD5", n, addr, len, out);
}
int crypto_sha1_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  return crypto_digest_vector("SHA1", n, addr, len, out);
}
int crypto_sha256_vector(size_t n, const uint8_t* addr[], const size_t* len, uint8_t* out) {
  return crypto_digest_vector("SHA256", n, addr, len, out);
}

int crypto_hmac_vector(const char* digest, const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[],
                       const size_t* len, uint8_t* out, size_t* out_len) {
  // A null key would leave the MAC unkeyed, so an empty key is passed as a valid address with
  // length 0.
  static const uint8_t kEmpty = 0;
  Hmac m;
  if (!m.ok()) return fail();
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!EVP_MAC_init(m.ctx, key_len ? key : &kEmpty, key_len, params)) return fail();
  // Every update is checked: a failing provider call never yields a MAC.
  for (size_t i = 0; i < n; i++) {
    if (!EVP_MAC_update(m.ctx, addr[i], len[i])) return fail();
  }
  // 64 is the room assumed in out; *out_len receives the real MAC length.
  return EVP_MAC_final(m.ctx, out, out_len, 64) ? 0 : fail();
}

int crypto_hmac_md5_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[], const size_t* len,
                           uint8_t* out) {
  return hmacFixed("MD5", key, key_len, n, addr, len, out);
}
int crypto_hmac_md5(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out) {
  // The one buffer is passed as a one-element vector of pointer and length.
  return crypto_hmac_md5_vector(key, key_len, 1, &data, &data_len, out);
}
int crypto_hmac_sha1_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[], const size_t* len,
                            uint8_t* out) {
  return hmacFixed("SHA1", key, key_len, n, addr, len, out);
}
int crypto_hmac_sha1(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out) {
  return crypto_hmac_sha1_vector(key, key_len, 1, &data, &data_len, out);
}
int crypto_hmac_sha256_vector(const uint8_t* key, size_t key_len, size_t n, const uint8_t* addr[],
                              const size_t* len, uint8_t* out) {
  return hmacFixed("SHA256", key, key_len, n, addr, len, out);
}
int crypto_hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len, uint8_t* out) {
  return crypto_hmac_sha256_vector(key, key_len, 1, &data, &data_len, out);
}

int crypto_sha1_prf(const uint8_t* key, size_t key_len, const char* label, const uint8_t* data, size_t data_len,
                    uint8_t* out, size_t out_len) {
  // Each block is HMAC-SHA1(key, label with its terminating NUL || data || counter), with the
  // counter starting at 0. For example, 48 bytes takes counters 0, 1 and 2, and only 8 bytes of
  // the last block are copied.
  uint8_t counter = 0;
  uint8_t hash[SHA1_LEN];
  const uint8_t* addr[3] = {reinterpret_cast<const uint8_t*>(label), data, &counter};
  const size_t len[3] = {strlen(label) + 1, data_len, 1};
  int ret = 0;
  for (size_t pos = 0; pos < out_len; pos += SHA1_LEN, counter++) {
    ret = crypto_hmac_sha1_vector(key, key_len, 3, addr, len, hash);
    if (ret) break;
    memcpy(out + pos, hash, std::min<size_t>(SHA1_LEN, out_len - pos));
  }
  OPENSSL_cleanse(hash, sizeof hash);
  return ret;
}

int crypto_t_prf(const uint8_t* key, size_t key_len, const char* label, const uint8_t* seed, size_t seed_len,
                 uint8_t* out, size_t out_len) {
  // The output length goes into two bytes of every block's input, so longer outputs are refused.
  if (out_len > 0xffff) return -1;
  uint8_t hash[SHA1_LEN];
  uint8_t lengthBytes[2] = {static_cast<uint8_t>(out_len >> 8), static_cast<uint8_t>(out_len)};
  uint8_t counter = 1;
  // The hash has length 0 in the first block, so T1 = HMAC(label || NUL || seed || length || 1).
  // Every later block begins with the previous block, as the line below records.
  const uint8_t* addr[5] = {hash, reinterpret_cast<const uint8_t*>(label), seed, lengthBytes, &counter};
  size_t len[5] = {0, strlen(label) + 1, seed_len, 2, 1};
  int ret = 0;
  for (size_t pos = 0; pos < out_len; pos += SHA1_LEN, counter++) {
    ret = crypto_hmac_sha1_vector(key, key_len, 5, addr, len, hash);
    if (ret) break;
    memcpy(out + pos, hash, std::min<size_t>(SHA1_LEN, out_len - pos));
    len[0] = SHA1_LEN;  // every later block starts with the previous one
  }
  OPENSSL_cleanse(hash, sizeof hash);
  return ret;
}

int crypto_tls_prf_md5_sha1(const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* seed,
                            size_t seed_len, uint8_t* out, size_t out_len) {
  // The secret is split into two equal halves, one for MD5 and one for SHA1; an odd length is
  // refused. The MD5 stream is written first and the SHA1 stream XORed onto it.
  if (secret_len % 2) return -1;
  const size_t half = secret_len / 2;
  if (tlsPHash("MD5", secret, half, label, seed, seed_len, out, out_len, false) ||
      tlsPHash("SHA1", secret + half, half, label, seed, seed_len, out, out_len, true)) {
    // On failure the output is wiped, so a partly written result is never returned.
    OPENSSL_cleanse(out, out_len);
    return -1;
  }
  return 0;
}

int crypto_tls12_prf_sha256(const uint8_t* secret, size_t secret_len, const char* label, const uint8_t* seed,
                            size_t seed_len, uint8_t* out, size_t out_len) {
  if (tlsPHash("SHA256", secret, secret_len, label, seed, seed_len, out, out_len, false)) {
    OPENSSL_cleanse(out, out_len);
    return -1;
  }
  return 0;
}

int crypto_aes_key_unwrap(const uint8_t* kek, size_t kek_len, size_t n, const uint8_t* cipher, uint8_t* plain) {
  // The KEK length selects the wrap variant, and any other length is refused. n counts 8-byte
  // blocks of plain text; the bound keeps (n + 1) * 8 within an int.
  const char* name = kek_len == 16 ? "AES-128-WRAP" : kek_len == 24 ? "AES-192-WRAP" : kek_len == 32 ? "AES-256-WRAP" : nullptr;
  if (!name || n == 0 || n > INT32_MAX / 8 - 1) return -1;
  Cipher c(name);
  if (!c.ok() || !EVP_DecryptInit_ex2(c.ctx, c.alg, kek, nullptr, nullptr)) return fail();
  int out = 0;
  int last = 0;
  // The integrity check value is checked by the library; a flipped bit gives no plain text.
  if (EVP_DecryptUpdate(c.ctx, plain, &out, cipher, static_cast<int>((n + 1) * 8)) <= 0 ||
      static_cast<size_t>(out) != n * 8 || EVP_DecryptFinal_ex(c.ctx, plain + out, &last) <= 0) {
    // Whatever the update wrote is wiped before the failure is returned.
    OPENSSL_cleanse(plain, n * 8);
    return fail();
  }
  return 0;
}

int crypto_aes128_cbc_encrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t data_len) {
  Cipher c("AES-128-CBC");
  return runCipher(c, 1, key, iv, data, data_len);
}

int crypto_aes128_cbc_decrypt(const uint8_t* key, const uint8_t* iv, uint8_t* data, size_t data_len) {
  Cipher c("AES-128-CBC");
  return runCipher(c, 0, key, iv, data, data_len);
}

int crypto_rc4_skip(const uint8_t* key, size_t key_len, size_t skip, uint8_t* data, size_t data_len) {
  Cipher c("RC4");
  // The key length is set before the key: RC4's default is 16 bytes.
  if (!c.ok() || key_len > INT32_MAX || data_len > INT32_MAX ||
      !EVP_EncryptInit_ex2(c.ctx, c.alg, nullptr, nullptr, nullptr) ||
      !EVP_CIPHER_CTX_set_key_length(c.ctx, static_cast<int>(key_len)) ||
      !EVP_EncryptInit_ex2(c.ctx, nullptr, key, nullptr, nullptr)) {
    return fail();
  }
  uint8_t discard[256];
  int out = 0;
  // The skipped keystream is consumed by encrypting zeros in chunks of at most 256 bytes. For
  // example, a skip of 600 runs as 256, 256 and 88.
  for (size_t left = skip; left > 0;) {
    const size_t n = std::min(left, sizeof discard);
    memset(discard, 0, n);
    if (!EVP_EncryptUpdate(c.ctx, discard, &out, discard, static_cast<int>(n))) return fail();
    left -= n;
  }
  // The discard buffer now holds keystream, so it is wiped.
  OPENSSL_cleanse(discard, sizeof discard);
  // RC4 is a stream cipher, so one update covers all the data and no final step is needed.
  if (!EVP_EncryptUpdate(c.ctx, data, &out, data, static_cast<int>(data_len))) return fail();
  return 0;
}

int crypto_des_encrypt_block(const uint8_t* clear, const uint8_t* key, uint8_t* cipher) {
  uint8_t desKey[8];
  uint8_t carry = 0;
  // Spreads the 56 key bits over 8 DES key bytes, 7 bits each in the top bits, with the low bit
  // forced to 1; DES ignores that bit. Trace: desKey[0] = key[0] | 1, desKey[1] = key[0] << 7 |
  // key[1] >> 1 | 1, and desKey[7] = key[6] << 1 | 1.
  for (int i = 0; i < 7; i++) {
    desKey[i] = static_cast<uint8_t>(carry | (key[i] >> i) | 1);
    carry = static_cast<uint8_t>(key[i] << (7 - i));
  }
  desKey[7] = static_cast<uint8_t>(carry | 1);
  memcpy(cipher, clear, 8);
  Cipher c("DES-ECB");
  const int ret = runCipher(c, 1, desKey, nullptr, cipher, 8);
  OPENSSL_cleanse(desKey, sizeof desKey);
  // On failure the output is wiped, since it holds the copy of the clear block.
  if (ret) OPENSSL_cleanse(cipher, 8);
  return ret;
}

int crypto_pbkdf2_sha1(const char* passphrase, const uint8_t* salt, size_t salt_len, int iterations, uint8_t* out,
                       size_t out_len) {
  const size_t passLen = strlen(passphrase);
  // The PBKDF2 call takes int lengths and count, hence the bounds; the passphrase is read up to
  // its NUL.
  if (iterations < 1 || passLen > INT32_MAX || salt_len > INT32_MAX || out_len > INT32_MAX) return -1;
  return PKCS5_PBKDF2_HMAC_SHA1(passphrase, static_cast<int>(passLen), salt, static_cast<int>(salt_len), iterations,
                                static_cast<int>(out_len), out) == 1
             ? 0
             : fail();
}

// A DH key pair. While memory is on, it also keeps the private value bytes used to look up
// remembered secrets.
struct crypto_dh5 {
  EVP_PKEY* pkey;
  std::string remembered;  // the private value, while results are remembered
};

namespace {

// Not const, since OSSL_PARAM_construct_utf8_string takes a char pointer.
char kGroup5[] = "modp_1536";

// While results are remembered: the public value of each private value, and the secret of each
// private and peer value ("" for a peer value that was refused). At most kRemembered of each.
struct Dh5Memory {
  bool on = false;
  // Keyed by the private value's bytes.
  std::map<std::string, std::string> publicValues;
  // Keyed by the private value's length byte, then the private value, then the peer's bytes.
  std::map<std::string, std::string> secrets;
};
Dh5Memory dh5Memory;
constexpr size_t kRemembered = 4096;

void remember(std::map<std::string, std::string>& values, const std::string& key, std::string value) {
  // At the limit the whole map is emptied rather than one entry evicted, so the 4097th new key
  // starts a fresh map. emplace keeps an existing entry's value.
  if (values.size() >= kRemembered) values.clear();
  values.emplace(key, std::move(value));
}

std::string bytesOf(const wpa_bytebuf* buf) {
  // A null buffer gives "", which in the secrets map marks a refused peer value.
  return buf ? std::string(reinterpret_cast<const char*>(buf->data), buf->used) : std::string();
}

wpa_bytebuf* bignumBytes(const BIGNUM* bn) {
  // The buffer is sized to BN_num_bytes, so the number's big-endian bytes fill it exactly. On
  // failure it is released with its contents cleared.
  wpa_bytebuf* buf = wpa_bytebuf_create(static_cast<size_t>(BN_num_bytes(bn)));
  if (buf && BN_bn2bin(bn, wpa_bytebuf_extend(buf, buf->capacity)) < 0) {
    wpa_bytebuf_release_clear(buf);
    return nullptr;
  }
  return buf;
}

}  // namespace

// Generates a fresh key pair in the group. Its context's remembered key stays empty, so its
// secrets are never cached.
crypto_dh5* crypto_dh5_generate(wpa_bytebuf** private_value, wpa_bytebuf** public_value) {
  *private_value = *public_value = nullptr;
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(crypto_lib_ctx(), "DH", nullptr);
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, kGroup5, 0),
      OSSL_PARAM_construct_end(),
  };
  const bool made = pctx && EVP_PKEY_keygen_init(pctx) > 0 && EVP_PKEY_CTX_set_params(pctx, params) > 0 &&
                    EVP_PKEY_generate(pctx, &pkey) > 0;
  EVP_PKEY_CTX_free(pctx);
  BIGNUM* priv = nullptr;
  BIGNUM* pub = nullptr;
  if (made && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PRIV_KEY, &priv) &&
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_PUB_KEY, &pub)) {
    *private_value = bignumBytes(priv);
    *public_value = bignumBytes(pub);
  }
  // The private number is cleared as it is freed; the public one needs no clearing.
  BN_clear_free(priv);
  BN_free(pub);
  // If either buffer is missing, both are released and both outputs set to null, with the key
  // freed.
  if (!*private_value || !*public_value) {
    wpa_bytebuf_release_clear(*private_value);
    wpa_bytebuf_release(*public_value);
    *private_value = *public_value = nullptr;
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    return nullptr;
  }
  // The nothrow allocation returns null on failure, and then the key and both buffers are
  // released.
  auto* ctx = new (std::nothrow) crypto_dh5{pkey, {}};
  if (!ctx) {
    EVP_PKEY_free(pkey);
    wpa_bytebuf_release_clear(*private_value);
    wpa_bytebuf_release(*public_value);
    *private_value = *public_value = nullptr;
  }
  return ctx;
}

void crypto_dh5_remember(int on) {
  // Switching memory off empties both maps. Contexts keep their remembered key, but lookups happen
  // only while memory is on.
  dh5Memory.on = on != 0;
  if (!dh5Memory.on) {
    dh5Memory.publicValues.clear();
    dh5Memory.secrets.clear();
  }
}

crypto_dh5* crypto_dh5_from_private(const uint8_t* private_value, size_t len, wpa_bytebuf** public_value) {
  *public_value = nullptr;
  // 192 bytes is 1536 bits, the size of the group's prime.
  if (!private_value || len == 0 || len > 192) return nullptr;
  // The lookup key is built only while memory is on. A hit reuses the stored public value and
  // skips the modular exponentiation.
  const std::string key = dh5Memory.on ? std::string(reinterpret_cast<const char*>(private_value), len) : "";
  const auto known = dh5Memory.on ? dh5Memory.publicValues.find(key) : dh5Memory.publicValues.end();
  const bool recall = known != dh5Memory.publicValues.end();
  BN_CTX* bnCtx = BN_CTX_new_ex(crypto_lib_ctx());
  BIGNUM* p = BN_get_rfc3526_prime_1536(nullptr);
  BIGNUM* g = BN_new();
  BIGNUM* priv = BN_secure_new();
  BIGNUM* pub = BN_new();
  BIGNUM* limit = nullptr;  // p - 2
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* fctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  // Each step short-circuits the rest. The private value must satisfy 1 < priv <= p - 2, so a
  // single byte 0x01 is refused. The public value is 2^priv mod p. Objects assigned inside the
  // chain stay null if not reached; they are freed below either way.
  bool ok = bnCtx && p && g && priv && pub && bld && (limit = BN_dup(p)) && BN_sub_word(limit, 2) &&
            BN_set_word(g, 2) && BN_bin2bn(private_value, static_cast<int>(len), priv) &&
            BN_cmp(priv, BN_value_one()) > 0 && BN_cmp(priv, limit) <= 0 &&
            (recall ? BN_bin2bn(reinterpret_cast<const uint8_t*>(known->second.data()),
                                static_cast<int>(known->second.size()), pub) != nullptr
                    : BN_mod_exp(pub, g, priv, p, bnCtx) == 1) &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kGroup5, 0) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, pub) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
            (fctx = EVP_PKEY_CTX_new_from_name(crypto_lib_ctx(), "DH", nullptr)) && EVP_PKEY_fromdata_init(fctx) > 0 &&
            EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_KEYPAIR, params) > 0;
  crypto_dh5* ctx = nullptr;
  // A context is made only once the public value's buffer exists.
  if (ok && (*public_value = bignumBytes(pub))) ctx = new (std::nothrow) crypto_dh5{pkey, {}};
  if (ctx && dh5Memory.on) {
    // The public value is stored only the first time it is seen. The context records the key so
    // that crypto_dh5_shared_secret can cache its results.
    if (!recall) remember(dh5Memory.publicValues, key, bytesOf(*public_value));
    ctx->remembered = key;
  }
  // On failure the key and public buffer are released, so the caller sees null.
  if (!ctx) {
    EVP_PKEY_free(pkey);
    wpa_bytebuf_release(*public_value);
    *public_value = nullptr;
    ERR_clear_error();
  }
  // Runs on every path. On success pkey is owned by the context and is not freed here.
  EVP_PKEY_CTX_free(fctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(limit);
  BN_free(pub);
  BN_clear_free(priv);
  BN_free(g);
  BN_free(p);
  BN_CTX_free(bnCtx);
  return ctx;
}

wpa_bytebuf* crypto_dh5_shared_secret(crypto_dh5* ctx, const wpa_bytebuf* peer_public) {
  // A peer value is accepted only at 1 to 192 bytes.
  if (!ctx || !peer_public || peer_public->used == 0 || peer_public->used > 192) return nullptr;
  std::string key;
  if (dh5Memory.on && !ctx->remembered.empty()) {
    // The length prefix keeps the boundary unambiguous: private bytes AB with peer C and private A
    // with peer BC give different keys. A length up to 192 fits one byte.
    key = std::string(1, static_cast<char>(ctx->remembered.size())) + ctx->remembered + bytesOf(peer_public);
    const auto known = dh5Memory.secrets.find(key);
    // A remembered "" means this peer value was refused before, so null comes back without
    // deriving again.
    if (known != dh5Memory.secrets.end())
      return known->second.empty() ? nullptr
                                   : wpa_bytebuf_from_data(known->second.data(), known->second.size());
  }
  BIGNUM* peerValue = BN_bin2bn(peer_public->data, static_cast<int>(peer_public->used), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* peer = nullptr;
  EVP_PKEY_CTX* fctx = nullptr;
  EVP_PKEY_CTX* dctx = nullptr;
  wpa_bytebuf* secret = nullptr;
  size_t len = 0;
  if (peerValue && bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, kGroup5, 0) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PUB_KEY, peerValue) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (fctx = EVP_PKEY_CTX_new_from_name(crypto_lib_ctx(), "DH", nullptr)) && EVP_PKEY_fromdata_init(fctx) > 0 &&
      EVP_PKEY_fromdata(fctx, &peer, EVP_PKEY_PUBLIC_KEY, params) > 0 &&
      (dctx = EVP_PKEY_CTX_new_from_pkey(crypto_lib_ctx(), ctx->pkey, nullptr)) && EVP_PKEY_derive_init(dctx) > 0 &&
      // The peer check stays on: a value outside 2..p-2 (1 or p-1 give a secret anyone knows)
      // or outside the group is refused.
      EVP_PKEY_derive_set_peer_ex(dctx, peer, 1) > 0 && EVP_PKEY_derive(dctx, nullptr, &len) > 0 &&
      (secret = wpa_bytebuf_create(len))) {
    // The first derive reported the buffer size; this call writes the secret and its real length,
    // which must fit the buffer.
    if (EVP_PKEY_derive(dctx, secret->data, &len) > 0 && len <= secret->capacity) {
      wpa_bytebuf_extend(secret, len);
    } else {
      wpa_bytebuf_release_clear(secret);
      secret = nullptr;
    }
  }
  EVP_PKEY_CTX_free(dctx);
  EVP_PKEY_CTX_free(fctx);
  EVP_PKEY_free(peer);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(peerValue);
  // The error queue is cleared only when no secret came out.
  if (!secret) ERR_clear_error();
  // Refusals are remembered too, as "".
  if (!key.empty()) remember(dh5Memory.secrets, key, bytesOf(secret));
  return secret;
}

void crypto_dh5_free(crypto_dh5* ctx) {
  if (!ctx) return;
  EVP_PKEY_free(ctx->pkey);
  // The remembered private bytes are wiped before the string is deleted.
  OPENSSL_cleanse(ctx->remembered.data(), ctx->remembered.size());
  delete ctx;
}
