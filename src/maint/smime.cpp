#include "maint/smime.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/buffer.h"
#include "maint/certstore.h"
#include "maint/sdcard.h"
#include "maint/stagedfile.h"
#include "params/lookup.h"
#include "platform/paths.h"

namespace {

// PKCS#7 flags as the library defines them.
constexpr int kText = PKCS7_TEXT;          // 0x1
constexpr int kNoCerts = PKCS7_NOCERTS;    // 0x2
constexpr int kDetached = PKCS7_DETACHED;  // 0x40
constexpr int kCrlfEol = PKCS7_CRLFEOL;    // 0x800
static_assert(kText == 0x1 && kNoCerts == 0x2 && kDetached == 0x40 && kCrlfEol == 0x800);

void loadErrorTexts() { OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr); }

int noPassphrase(char*, int, int, void*) { return 0; }

X509* readCertificate(const char* appliancePath) {
  BIO* in = BIO_new_file(platform::path(appliancePath).c_str(), "r");
  if (!in) return nullptr;
  X509* x = PEM_read_bio_X509(in, nullptr, noPassphrase, nullptr);
  BIO_free(in);
  return x;
}

// Copies the memory stream into out's content, growing an owned (or missing) block.
int handOver(BIO* stream, Buffer* out) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(stream, &data);
  if (n < 0 || n >= kSmimeLimit) return 0;
  const int length = int(n);
  const long fromStorage = out->storage && out->cursor ? out->cursor - out->storage : 0;
  const bool fits = out->storage && out->cursor && out->capacity - fromStorage >= length;
  if (!fits) {
    // A block of somebody else's is never replaced behind its owner's back.
    if (out->storage && out->owned != 1) return 0;
    if (!out->alloc(length)) return 0;
  }
  if (length > 0) memcpy(out->cursor, data, size_t(length));
  out->length = length;
  return 1;
}

}  // namespace

bool loadCryptoProviders() {
  static std::once_flag once;
  static bool loaded = false;
  // Loaded for the life of the process.
  static OSSL_PROVIDER* base = nullptr;
  static OSSL_PROVIDER* legacy = nullptr;
  std::call_once(once, [] {
    // Loading one provider by name ends the implicit loading of "default": both are named.
    base = OSSL_PROVIDER_load(nullptr, "default");
    legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!legacy) fprintf(stderr, "crypto: no legacy provider: RC2-40 PKCS#12 files cannot be read\n");
    ERR_clear_error();
    loaded = base && legacy;
  });
  return loaded;
}

int importPkcs12(int* fdSlot, const char* passphrase) {
  loadErrorTexts();
  loadCryptoProviders();
  const int fd = fdSlot ? *fdSlot : -1;
  if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0) {
    fprintf(stderr, "Error illegal file:%d\n", fd);
    return 0;
  }
  FILE* in = fdopen(fd, "rb");
  if (!in) {
    fprintf(stderr, "Error open file:%d %m\n", fd);
    close(fd);
    *fdSlot = -1;
    return 0;
  }
  *fdSlot = -1;
  PKCS12* p12 = d2i_PKCS12_fp(in, nullptr);
  fclose(in);
  if (!p12) {
    fprintf(stderr, "Error reading PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
    return 0;
  }
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12, passphrase ? passphrase : "", &key, &cert, &chain);
  PKCS12_free(p12);
  // Without a key the parser cannot tell the certificate from the chain and puts every
  // certificate there: a file of only a certificate installs its first.
  if (parsed && !key && !cert && sk_X509_num(chain) > 0) cert = sk_X509_shift(chain);
  // The chain is not used.
  sk_X509_pop_free(chain, X509_free);
  if (!parsed) {
    fprintf(stderr, "Error parsing PKCS#12 file\n");
    ERR_print_errors_fp(stderr);
    return 0;
  }
  ERR_clear_error();
  if (!key && !cert) {
    fprintf(stderr, "Error parsing PKCS#12 file\n");
    fprintf(stderr, "importPkcs12: the file holds neither a key nor a certificate\n");
    return 0;
  }

  // Both files complete beside their targets before either replaces anything.
  const char* keyPath = certPath(CERT_IMPORTED_KEY);
  const char* certFile = certPath(CERT_IMPORTED);
  StagedFile keyOut(keyPath, 0600), certOut(certFile, 0600);
  bool ok = true;
  if (key) {
    ok = keyOut.open();
    if (!ok) fprintf(stderr, "Error opening file %s\n", keyPath);
    else ok = PEM_write_bio_PrivateKey(keyOut.bio(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
              keyOut.finish();
  }
  if (ok && cert) {
    ok = certOut.open();
    if (!ok) fprintf(stderr, "Error opening file %s\n", certFile);
    else ok = PEM_write_bio_X509(certOut.bio(), cert) == 1 && certOut.finish();
  }
  EVP_PKEY_free(key);
  X509_free(cert);
  if (!ok) {
    if (ERR_peek_error()) ERR_print_errors_fp(stderr);
    fprintf(stderr, "importPkcs12: the imported pair could not be written\n");
    return 0;
  }
  // The certificate first: a stop in between leaves the old key, which start-up keeps only
  // beside a certificate.
  if (cert && !certOut.commit()) {
    fprintf(stderr, "Error opening file %s\n", certFile);
    return 0;
  }
  if (key && !keyOut.commit()) {
    fprintf(stderr, "Error opening file %s\n", keyPath);
    return 0;
  }
  if (key) mirrorToCard(keyPath);
  if (cert) mirrorToCard(certFile);
  return 1;
}

int smimeWrap(const char* inPath, const Buffer* in, Buffer* out, const char* outPath) {
  BIO* input = nullptr;
  if (inPath) input = BIO_new_file(platform::path(inPath).c_str(), "r");
  else if (in) input = BIO_new_mem_buf(in->length > 0 ? in->cursor : "", in->length > 0 ? in->length : 0);
  BIO* output = nullptr;
  if (outPath) output = BIO_new_file(platform::path(outPath).c_str(), "w");
  else if (out) output = BIO_new(BIO_s_mem());
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* recipients = nullptr;
  PKCS7* p7 = nullptr;
  int result = 0;
  const bool encrypt = params::isOn("smtp_encrypt");
  int flags = kText | kCrlfEol;
  if (!input || !output) goto done;
  if (encrypt) {
    cert = readCertificate(certPath(CERT_MIME));
    if (!cert) goto done;
  } else if (!loadActivePair(&key, &cert)) {
    goto done;
  }
  loadErrorTexts();
  if (encrypt) {
    recipients = sk_X509_new_null();
    if (!recipients || !sk_X509_push(recipients, cert)) goto done;
    p7 = PKCS7_encrypt(recipients, input, EVP_des_ede3_cbc(), flags);
  } else {
    flags |= kDetached;
    // The signer's certificate is left out by the signing itself: the writer ignores NOCERTS.
    if (!params::isOn("smtp_attpkey")) flags |= kNoCerts;
    p7 = PKCS7_sign(cert, key, nullptr, input, flags);
  }
  if (!p7) goto done;
  if (BIO_reset(input) < 0) goto done;
  if (SMIME_write_PKCS7(output, p7, input, flags) != 1) goto done;
  if (outPath) {
    result = BIO_flush(output) == 1 ? 1 : 0;
  } else {
    BIO_free(input);
    input = nullptr;
    result = handOver(output, out);
  }

done:
  ERR_clear_error();
  // A file output holds the whole message or goes.
  if (outPath && output && !result) {
    BIO_free(output);
    output = nullptr;
    unlink(platform::path(outPath).c_str());
  }
  PKCS7_free(p7);
  // The list holds cert without owning a reference of its own.
  sk_X509_free(recipients);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(input);
  BIO_free(output);
  return result;
}
