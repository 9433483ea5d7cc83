#pragma once
// The server-certificate rules of the TLS interface and its record watch, as plain functions
// over a certificate and texts (the verification callback and the fuzz target use them).
#include <cstddef>
#include <cstdint>

typedef struct x509_st X509;
typedef struct ssl_st SSL;

// "hash://server/sha256/" followed by exactly 64 hex digits into the 32-byte hash; 0 / -1.
int tls_parse_hash_rule(const char* text, uint8_t* hash);

// The reason of a certificate-chain failure for a library verify error.
int tls_verify_error_reason(int err);

// 1 when a DNS name (its bytes and length) matches the domain ignoring case: equal in full mode;
// in suffix mode equal, or ending with the domain right after a '.'.
int tls_domain_suffix_matches(const uint8_t* name, size_t name_len, const char* domain, int full);
// 1 when one of the certificate's DNS alternative subjects (without an embedded zero byte)
// matches; only a certificate without any DNS entry is matched by its common names.
int tls_cert_domain_match(X509* cert, const char* domain, int full);
// 1 when an entry of the rule ("EMAIL:", "DNS:" or "URI:" entries, ';'-separated where the next
// entry begins with one of these) equals an alternative subject of its kind byte for byte.
int tls_match_altsubject(X509* cert, const char* rule);

// The depth-0 rules in their order: the subject rule as a substring of the one-line subject,
// the alternative subject, the domain suffix, the full domain. 0 when all hold (absent rules
// hold), else the failure reason with its text in *reason_txt.
int tls_check_server_rules(X509* cert, const char* subject_line, const char* subject_match,
                           const char* altsubject_match, const char* suffix_match, const char* domain_match,
                           const char** reason_txt);

// Up to max "EMAIL:", "DNS:" or "URI:" texts of the certificate's alternative subjects into out
// (each a new block the caller frees), bytes below 0x20 and 0x7F shown as '_'; the count.
int tls_cert_altsubject_texts(X509* cert, char** out, int max);

// The library's record watch: a heartbeat request whose payload length runs past its record
// marks the connection (arg) as attacked.
void tls_message_cb(int write_p, int version, int content_type, const void* buf, size_t len, SSL* ssl, void* arg);
