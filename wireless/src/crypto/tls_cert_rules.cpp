/*
 * Checks a TLS server certificate against configured text rules and turns its alternative subjects
 * into text, working on parsed X509 objects. A small table ties the "EMAIL:", "DNS:" and "URI:"
 * prefixes to subject-alt-name types: rule parsing looks kinds up by prefix, and text output looks
 * them up by type. anyAltSubject decodes the extension once per call and hands each entry of one
 * type to a visitor, so the domain matcher and the alt-subject matcher share the same walk.
 * tls_check_server_rules runs the four rules in a fixed order and stops at the first one that
 * fails.
 */
#include "crypto/tls_cert_rules.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "crypto/tls.h"
#include "utils/text.h"

namespace {

// One row of altKinds. prefix_len must equal strlen(prefix), because matching compares only that
// many bytes.
struct AltKind {
  const char* prefix;
  size_t prefix_len;
  int type;
};

const AltKind altKinds[] = {{"EMAIL:", 6, GEN_EMAIL}, {"DNS:", 4, GEN_DNS}, {"URI:", 4, GEN_URI}};

// Prefix lookup is case-sensitive. It returns null when the text starts with none of the prefixes,
// and that ends rule parsing.
const AltKind* altKindOf(const char* text) {
  for (const AltKind& k : altKinds) {
    if (strncmp(text, k.prefix, k.prefix_len) == 0) return &k;
  }
  return nullptr;
}

// Reverse lookup used for text output. Subject-alt-name types outside the table give null and are
// skipped.
const AltKind* altKindOfType(int type) {
  for (const AltKind& k : altKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// The certificate's alternative subjects of one kind, visited until visit returns true.
template <class Visit>
bool anyAltSubject(X509* cert, int type, Visit visit) {
  // Returns false both when the certificate has no subject-alt-name extension and when no entry
  // satisfies the visitor. The decoded list is freed before either return.
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return false;
  bool found = false;
  for (int i = 0; !found && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    if (gen->type != type) continue;
    const ASN1_IA5STRING* value = gen->d.ia5;
    // The visitor gets raw bytes and a length, not a terminated string, so it must respect the
    // length.
    found = visit(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
  }
  GENERAL_NAMES_free(names);
  return found;
}

}  // namespace

int tls_parse_hash_rule(const char* text, uint8_t* hash) {
  static const char prefix[] = "hash://server/sha256/";
  const size_t n = sizeof prefix - 1;
  // The prefix is 21 characters long, so the rest must be exactly 64 characters, decoded into 32
  // bytes. Any nonzero result from the hex decoder becomes -1.
  if (!text || strncmp(text, prefix, n) != 0 || strlen(text + n) != 64) return -1;
  return wpa_hex_to_bin(text + n, hash, 32) == 0 ? 0 : -1;
}

int tls_verify_error_reason(int err) {
  // Ranges of library verify errors; errors outside 2..33 are unspecified.
  static const struct {
    int first, last, reason;
  } ranges[] = {
      {2, 3, TLS_FAIL_UNTRUSTED},         {4, 6, TLS_FAIL_BAD_CERTIFICATE},  {7, 8, TLS_FAIL_UNSPECIFIED},
      {9, 9, TLS_FAIL_NOT_YET_VALID},     {10, 10, TLS_FAIL_EXPIRED},        {11, 11, TLS_FAIL_NOT_YET_VALID},
      {12, 12, TLS_FAIL_EXPIRED},         {13, 16, TLS_FAIL_BAD_CERTIFICATE}, {17, 17, TLS_FAIL_UNSPECIFIED},
      {18, 22, TLS_FAIL_UNTRUSTED},       {23, 23, TLS_FAIL_REVOKED},        {24, 25, TLS_FAIL_UNTRUSTED},
      {26, 26, TLS_FAIL_UNSPECIFIED},     {27, 28, TLS_FAIL_BAD_CERTIFICATE}, {29, 32, TLS_FAIL_UNSPECIFIED},
      {33, 33, TLS_FAIL_UNTRUSTED},
  };
  // Example: err 10 falls in {10, 10} and gives TLS_FAIL_EXPIRED. err 40 matches no range and
  // falls through to TLS_FAIL_UNSPECIFIED.
  for (const auto& r : ranges) {
    if (err >= r.first && err <= r.last) return r.reason;
  }
  return TLS_FAIL_UNSPECIFIED;
}

int tls_domain_suffix_matches(const uint8_t* name, size_t name_len, const char* domain, int full) {
  const size_t len = strlen(domain);
  // An empty domain never matches. In full mode only an equal length can pass, so start is then 0.
  if (len == 0 || name_len < len || (full && name_len != len)) return 0;
  const size_t start = name_len - len;
  if (strncasecmp(reinterpret_cast<const char*>(name) + start, domain, len) != 0) return 0;
  return start == 0 || name[start - 1] == '.';
}

int tls_cert_domain_match(X509* cert, const char* domain, int full) {
  bool anyDns = false;
  const bool matched = anyAltSubject(cert, GEN_DNS, [&](const uint8_t* value, size_t len) {
    anyDns = true;
    // anyDns is set by every DNS entry seen, including entries rejected for an embedded zero byte.
    return memchr(value, 0, len) == nullptr && tls_domain_suffix_matches(value, len, domain, full);
  });
  if (matched) return 1;
  // Common names are consulted only when the certificate lists no DNS names at all. A single
  // non-matching DNS name blocks a matching common name.
  if (anyDns) return 0;
  const X509_NAME* subject = X509_get_subject_name(cert);
  // Visits each commonName entry in turn; X509_NAME_get_index_by_NID returns -1 after the last
  // one.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    const uint8_t* value = ASN1_STRING_get0_data(cn);
    const size_t len = static_cast<size_t>(ASN1_STRING_length(cn));
    if (memchr(value, 0, len) == nullptr && tls_domain_suffix_matches(value, len, domain, full)) return 1;
  }
  return 0;
}

int tls_match_altsubject(X509* cert, const char* rule) {
  const char* pos = rule;
  for (;;) {
    const AltKind* kind = altKindOf(pos);
    // An empty rule, or an entry with an unknown prefix, ends the scan with no match, even after
    // earlier entries were checked.
    if (!kind) return 0;
    pos += kind->prefix_len;
    // A ';' ends the entry only where the next entry begins.
    const char* end = strchr(pos, ';');
    while (end && !altKindOf(end + 1)) end = strchr(end + 1, ';');
    // Example: "DNS:a.com;EMAIL:x@y" gives the entry "a.com" and then "x@y". In "DNS:a;b.com" the
    // ';' is not followed by a prefix, so the single entry is "a;b.com".
    const size_t len = end ? static_cast<size_t>(end - pos) : strlen(pos);
    // The comparison is exact and byte for byte, with equal lengths. The visitor reads pos and len
    // of the current entry.
    if (anyAltSubject(cert, kind->type,
                      [&](const uint8_t* value, size_t n) { return n == len && memcmp(value, pos, len) == 0; })) {
      return 1;
    }
    if (!end) return 0;
    pos = end + 1;
  }
}

int tls_check_server_rules(X509* cert, const char* subject_line, const char* subject_match,
                           const char* altsubject_match, const char* suffix_match, const char* domain_match,
                           const char** reason_txt) {
  // subject_line is the one-line subject text built by the verify callback, and this is a plain
  // substring test.
  if (subject_match && !strstr(subject_line, subject_match)) {
    *reason_txt = "Subject mismatch";
    return TLS_FAIL_SUBJECT_MISMATCH;
  }
  if (altsubject_match && !tls_match_altsubject(cert, altsubject_match)) {
    *reason_txt = "AltSubject mismatch";
    return TLS_FAIL_ALTSUBJECT_MISMATCH;
  }
  if (suffix_match && !tls_cert_domain_match(cert, suffix_match, 0)) {
    *reason_txt = "Domain suffix mismatch";
    return TLS_FAIL_DOMAIN_SUFFIX_MISMATCH;
  }
  if (domain_match && !tls_cert_domain_match(cert, domain_match, 1)) {
    *reason_txt = "Domain mismatch";
    return TLS_FAIL_DOMAIN_MISMATCH;
  }
  return 0;
}

int tls_cert_altsubject_texts(X509* cert, char** out, int max) {
  GENERAL_NAMES* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return 0;
  int count = 0;
  // Stops after max texts, so out needs room for max pointers. Entries of other types do not count
  // toward max.
  for (int i = 0; count < max && i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* gen = sk_GENERAL_NAME_value(names, i);
    const AltKind* kind = altKindOfType(gen->type);
    if (!kind) continue;
    const uint8_t* value = ASN1_STRING_get0_data(gen->d.ia5);
    const size_t len = static_cast<size_t>(ASN1_STRING_length(gen->d.ia5));
    char* text = static_cast<char*>(malloc(kind->prefix_len + len + 1));
    // On an allocation failure, the texts made so far are still returned with their count.
    if (!text) break;
    memcpy(text, kind->prefix, kind->prefix_len);
    for (size_t j = 0; j < len; j++) {
      // Control bytes below 0x20 and 0x7F become '_', so a value with an embedded zero cannot cut
      // the text short.
      text[kind->prefix_len + j] = value[j] < 0x20 || value[j] == 0x7f ? '_' : static_cast<char>(value[j]);
    }
    text[kind->prefix_len + len] = '\0';
    out[count++] = text;
  }
  GENERAL_NAMES_free(names);
  return count;
}
