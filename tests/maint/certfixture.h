/*
 * Builds X.509 certificates, signing requests and keys in memory with OpenSSL for the certificate
 * store tests, and turns them into PEM text. makeCert fills a certificate from a CertSpec: names
 * through makeName, then validity and serial, then extensions through one X509V3_CTX. It signs
 * last, so the signature covers every extension. makeRequest does the same for a request, and each
 * pem overload hands its object to toPem, which writes into a memory BIO and copies the text out.
 * Every key, certificate and request returned here belongs to the caller, who frees it.
 */
#pragma once
// Certificates and requests made to order for the certificate store tests: names in a given
// order (values as UTF-8), both date forms, serial, alternative names and key identifiers.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace certfixture {

using Names = std::vector<std::pair<std::string, std::string>>;  // short name, value

// One certificate for makeCert. An empty issuer makes the issuer name equal the subject. The
// alternative name extension is added only when san or rawIp is non-empty.
struct CertSpec {
  Names subject;
  Names issuer = {};                        // empty: self-signed
  std::string notBefore = "20200101000000Z";  // 13 characters: UTCTime
  std::string notAfter = "20300101000000Z";
  long serial = 0x1234;
  std::string san = {};  // "DNS:a,IP:1.2.3.4"
  bool keyIds = true;
  std::string rawIp = {};  // an IP entry of exactly these bytes, before the names of san
};

// The caller frees the key with EVP_PKEY_free.
inline EVP_PKEY* newKey(int bits = 1024) { return EVP_RSA_gen(unsigned(bits)); }
inline EVP_PKEY* newEcKey() { return EVP_EC_gen("P-256"); }

inline X509_NAME* makeName(const Names& names) {
  X509_NAME* name = X509_NAME_new();
  // Each entry goes at the end (loc -1), so {{"C","DE"},{"CN","h"}} puts C before CN. The value
  // length -1 lets OpenSSL measure the NUL-terminated text.
  for (const auto& [field, value] : names)
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  return name;
}

inline void addExt(X509* x, X509V3_CTX* ctx, int nid, const std::string& value) {
  // A failed parse gives a null extension, which is skipped without error. X509_add_ext adds a
  // copy, so the local extension is freed.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
  if (ext) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

// The alternative names: the raw IP entry first, then those the text san gives.
inline void addAltNames(X509* x, X509V3_CTX* ctx, const CertSpec& spec) {
  // The stack is filled here and copied into the certificate at the end.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!spec.rawIp.empty()) {
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, reinterpret_cast<const unsigned char*>(spec.rawIp.data()),
                          int(spec.rawIp.size()));
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, ip);
    sk_GENERAL_NAME_push(names, g);
  }
  if (!spec.san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, NID_subject_alt_name, spec.san.c_str());
    if (auto* parsed = ext ? static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext)) : nullptr) {
      while (sk_GENERAL_NAME_num(parsed) > 0) sk_GENERAL_NAME_push(names, sk_GENERAL_NAME_shift(parsed));
      GENERAL_NAMES_free(parsed);
    }
    X509_EXTENSION_free(ext);
  }
  // add1 encodes its own copy, so the local stack is freed right after.
  X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
}

// Signed with signer (its certificate issuerCert gives the authority key id), or self-signed
// with key when both are null.
inline X509* makeCert(const CertSpec& spec, EVP_PKEY* key, EVP_PKEY* signer = nullptr,
                      X509* issuerCert = nullptr) {
  X509* x = X509_new();
  // Version value 2 means an X.509 v3 certificate, which the extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  ASN1_TIME_set_string(X509_getm_notBefore(x), spec.notBefore.c_str());
  ASN1_TIME_set_string(X509_getm_notAfter(x), spec.notAfter.c_str());
  X509_NAME* subject = makeName(spec.subject);
  X509_set_subject_name(x, subject);
  X509_NAME* issuer = makeName(spec.issuer.empty() ? spec.subject : spec.issuer);
  X509_set_issuer_name(x, issuer);
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  X509_set_pubkey(x, key);
  X509V3_CTX ctx;
  // With no issuerCert the context's issuer is x itself. The subject key id is added first, so a
  // self-signed certificate's authority key id can find it on x.
  X509V3_set_ctx(&ctx, issuerCert ? issuerCert : x, x, nullptr, nullptr, 0);
  if (spec.keyIds) {
    addExt(x, &ctx, NID_subject_key_identifier, "hash");
    addExt(x, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  if (!spec.san.empty() || !spec.rawIp.empty()) addAltNames(x, &ctx, spec);
  // Signed after every field and extension is set. Any change made after this line would not be
  // covered by the signature.
  X509_sign(x, signer ? signer : key, EVP_sha256());
  return x;
}

inline X509_REQ* makeRequest(const Names& subject, EVP_PKEY* key, const std::string& san = {}) {
  X509_REQ* req = X509_REQ_new();
  X509_NAME* name = makeName(subject);
  X509_REQ_set_subject_name(req, name);
  X509_NAME_free(name);
  X509_REQ_set_pubkey(req, key);
  if (!san.empty()) {
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    // With a null context, only values that need no issuer or subject certificate work, such as
    // DNS and IP entries.
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // A request is always signed by its own key.
  X509_REQ_sign(req, key, EVP_sha256());
  return req;
}

template <typename Write>
std::string toPem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the text is copied into a string before
  // BIO_free releases it.
  long n = BIO_get_mem_data(bio, &data);
  std::string text(data, size_t(n));
  BIO_free(bio);
  return text;
}

inline std::string pem(X509* x) {
  return toPem([&](BIO* b) { PEM_write_bio_X509(b, x); });
}
inline std::string pem(X509_REQ* r) {
  return toPem([&](BIO* b) { PEM_write_bio_X509_REQ(b, r); });
}
inline std::string pem(EVP_PKEY* k) {
  // Written without a cipher or password, so the PEM holds the key in the clear.
  return toPem([&](BIO* b) { PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr); });
}

}  // namespace certfixture
