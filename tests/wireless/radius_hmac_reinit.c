// Preloaded into the rig's FreeRADIUS (eap-rig radius --preload): its OpenSSL 3 stand-in for
// HMAC_Init_ex makes a new MAC context at every call, so the re-initialisation with no key and no
// digest that its TLS PRF uses for every output block after the first initialises nothing, and
// those blocks are left as they were in memory. EAP-FAST's key block lies wholly past the first
// block: its session key seed and the challenges of anonymous provisioning come out as leftover
// bytes. This library answers such an initialisation with the key and digest of the last keyed
// one on the same thread, which is what the PRF meant: both of its contexts use one secret and
// one digest. Every other call goes to the library untouched.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <string.h>

static __thread unsigned char last_key[512];
static __thread size_t last_key_len;
static __thread char last_digest[64];

typedef int (*mac_init_fn)(EVP_MAC_CTX*, const unsigned char*, size_t, const OSSL_PARAM[]);

int EVP_MAC_init(EVP_MAC_CTX* ctx, const unsigned char* key, size_t keylen, const OSSL_PARAM params[]) {
  static mac_init_fn real;
  if (!real) real = (mac_init_fn)dlsym(RTLD_NEXT, "EVP_MAC_init");
  const OSSL_PARAM* digest = params ? OSSL_PARAM_locate_const(params, OSSL_ALG_PARAM_DIGEST) : NULL;
  if (key && keylen <= sizeof last_key && digest && digest->data_type == OSSL_PARAM_UTF8_STRING && digest->data &&
      strlen((const char*)digest->data) < sizeof last_digest) {
    memcpy(last_key, key, keylen);
    last_key_len = keylen;
    strcpy(last_digest, (const char*)digest->data);
  } else if (!key && digest && !digest->data && last_key_len > 0) {
    OSSL_PARAM again[] = {OSSL_PARAM_construct_utf8_string(OSSL_ALG_PARAM_DIGEST, last_digest, 0),
                          OSSL_PARAM_construct_end()};
    return real(ctx, last_key, last_key_len, again);
  }
  return real(ctx, key, keylen, params);
}
