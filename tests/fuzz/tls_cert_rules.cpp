// A DER certificate and rule texts through the checks of the server-certificate verification:
// subject, alternative subject, domain suffix and full domain, the displayed alternative subjects
// and the "hash://" rule. Input: the certificate's length (2 bytes, big-endian), the certificate,
// then the rule texts separated by newlines (subject, alternative subject, suffix, domain, hash).
#include "crypto/tls_cert_rules.h"

#include <openssl/x509.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/tls.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t der_len = static_cast<size_t>(data[0]) << 8 | data[1];
  if (der_len > size - 2) der_len = size - 2;
  const uint8_t* der = data + 2;
  std::vector<std::string> rules;
  std::string rest(reinterpret_cast<const char*>(der + der_len), size - 2 - der_len);
  for (size_t start = 0; rules.size() < 5;) {
    const size_t end = rest.find('\n', start);
    // Texts end at their first zero byte, as C strings do.
    rules.push_back(
        std::string(rest.substr(start, end == std::string::npos ? std::string::npos : end - start).c_str()));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  rules.resize(5);
  uint8_t hash[32];
  if (tls_parse_hash_rule(rules[4].c_str(), hash) == 0 && rules[4].size() != 21 + 64) abort();

  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der_len));
  if (!cert) return 0;
  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  auto rule = [&](int i) { return rules[i].empty() ? nullptr : rules[i].c_str(); };
  const char* text = nullptr;
  const int reason = tls_check_server_rules(cert, subject, rule(0), rule(1), rule(2), rule(3), &text);
  if (reason != 0 && (reason < TLS_FAIL_SUBJECT_MISMATCH || !text)) abort();
  for (int full = 0; full < 2; full++) {
    if (rule(2)) tls_cert_domain_match(cert, rule(2), full);
  }
  char* alt[TLS_MAX_ALT_SUBJECT];
  const int n = tls_cert_altsubject_texts(cert, alt, TLS_MAX_ALT_SUBJECT);
  if (n < 0 || n > TLS_MAX_ALT_SUBJECT) abort();
  for (int i = 0; i < n; i++) {
    // What the monitors get holds no control byte.
    for (const char* c = alt[i]; *c; c++) {
      if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) abort();
    }
    // A displayed text without replaced bytes or separators matches its own certificate.
    if (!strpbrk(alt[i], "_;") && !tls_match_altsubject(cert, alt[i])) abort();
    free(alt[i]);
  }
  X509_free(cert);
  return 0;
}
