// The certificate generator's builders: the input is lines "NAME=VALUE" of certificate
// attributes (the web page's field names: cn, on, ln, ctry, dc, san, syear, ...; "kind=6" asks
// for a signing request), set into the record and submitted; then the SAN text, the validity
// texts, and the request and certificate built in memory with one fixed key, written as the
// store's files and read back by loadCertInfo. A SAN text must stay within 255 characters with
// every "IP:" entry an address, and a common name that went in must read back the same.
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "maint/certgen.h"
#include "maint/certstore.h"

namespace {

EVP_PKEY* fixedKey() {
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

void require(bool condition, int line = __builtin_LINE()) {
  if (!condition) { fprintf(stderr, "require failed at %d\n", line); abort(); }
}

void checkSan(const std::string& text) {
  require(text.size() <= 255);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find(", ", at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    if (entry.rfind("IP:", 0) == 0) {
      unsigned char bytes[16];
      const std::string address = entry.substr(3);
      require(inet_pton(AF_INET, address.c_str(), bytes) == 1 || inet_pton(AF_INET6, address.c_str(), bytes) == 1);
    } else {
      require(entry.rfind("DNS:", 0) == 0);
    }
    at = end + 2;
  }
}

template <typename Write>
void writePem(const char* appliancePath, Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  fuzz::writeFile(appliancePath, reinterpret_cast<const uint8_t*>(data), size_t(n));
  BIO_free(bio);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::root();
  certGeneratorState = CERTGEN_IDLE;
  CertRequest::instance();
  CertRequest::clearAttributes();
  int kind = 0;
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    at = end + 1;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
    if (name == "kind") {
      kind = atoi(value.c_str());
      continue;
    }
    const int idx = certAttributeIndex(name.c_str());
    if (idx >= 0) CertRequest::setAttribute(idx, value.data(), int(value.size()));
  }
  CertRequest::submit(kind);
  certGeneratorState = CERTGEN_IDLE;
  const CertOrder order = CertOrder::fromRecord();
  checkSan(subjectAltNameText(order.attr[CertRequest::SAN]));
  char notBefore[16], notAfter[16];
  certValidityTexts(order, notBefore, notAfter);

  X509_REQ* request = makeRequest(order, fixedKey());
  X509* certificate = request && kind != CERT_REQUEST ? makeCertificate(order, fixedKey(), request) : nullptr;
  // Only a request of kind 6 is signed, and so readable.
  const bool signedRequest = request && kind == CERT_REQUEST;
  if (signedRequest) writePem("/flash/cert_req.pem", [&](BIO* b) { PEM_write_bio_X509_REQ(b, request); });
  if (certificate) writePem("/flash/cert_srv.pem", [&](BIO* b) { PEM_write_bio_X509(b, certificate); });
  const bool withCn = request && X509_NAME_get_index_by_NID(X509_REQ_get_subject_name(request), NID_commonName, -1) >= 0;
  const std::string cn = order.attr[CertRequest::CN];
  if (certificate) {
    require(loadCertInfo(CERT_SELF) == 1);
    if (withCn) require(CertRequest::attribute(CertRequest::CN) == cn);
  }
  if (signedRequest) {
    require(loadCertInfo(CERT_REQUEST) == 1);
    if (withCn) require(CertRequest::attribute(CertRequest::CN) == cn);
  }
  X509_free(certificate);
  X509_REQ_free(request);
  CertRequest::release();
  return 0;
}
