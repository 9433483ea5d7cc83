#pragma once
// The certificate generator: the appliance's own RSA key with a
// self-signed certificate (kind other than 6: /flash/cert_pkey.pem and /flash/cert_srv.pem) or a
// signing request (kind 6: /flash/cert_rpriv.pem and /flash/cert_req.pem), made by the task
// "CertGenerator" from the attributes of the CertRequest record (certstore.h).
//
// The caller fills the record (CertRequest::setAttribute), submits it (CertRequest::submit),
// may set the key bits, and starts the generator (startCertGenerator); the generator state goes
// 2 -> 3 -> 4. The task takes its own copy of the kind, the key bits and the attributes when it
// is started, so later changes of the record (a page loading another certificate into it) do
// not reach a running generation.
//
// Files: key and certificate (or request) are written beside their targets, synced, and renamed
// over them only when both are complete; the certificate or request first, the key last. Keys
// get mode 0600, certificates and requests 0644, whatever the process's file-creation mask. A
// failed key generation or write leaves the old files as they were. "cert::mtx" is held for
// the whole generation.
#include <cstdint>
#include <string>

#include "core/task.h"
#include "maint/certstore.h"

typedef struct X509_req_st X509_REQ;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// 1 when the date exists: year 2000..9999, month 1..12, day within the month (February 29 in
// Gregorian leap years).
int validDate(int year, int month, int day);

// Starts "CertGenerator" (stack 20480) when the generator state is 2 and the record exists.
void startCertGenerator();
// True when the generator state is 4.
bool certGeneratorDone();
// While held (a test trigger), a started generation waits before it makes its key, the state
// staying 2, until released.
void holdCertGenerator(bool hold);

// What one generation works on: taken from the record.
struct CertOrder {
  int kind = 0;  // 6: signing request; anything else: self-signed certificate
  int bits = CertRequest::kDefaultKeyBits;
  std::string attr[CertRequest::kAttributes];
  static CertOrder fromRecord();
};

class CertGenerator : public Task {
public:
  explicit CertGenerator(CertRequest* record);

protected:
  // Generates, then loads the new certificate (slot 3) or request (slot 6) into the record.
  void run() override;

private:
  CertRequest* record_;
  CertOrder order_;
};

// The whole generation for the record's current attributes, in the calling thread.
void generateCertificate(CertRequest* record);
void generateCertificate(const CertOrder& order);

// The pieces of a generation, in memory. The request of the order with key: version 1, the
// subject (buildRequestSubject), the key, and for kind 6 signed with SHA-256; null when a step
// fails.
X509_REQ* makeRequest(const CertOrder& order, EVP_PKEY* key);
// The self-signed X.509 v3 certificate of a request: serial number certSerialNumber, issuer and
// subject the request's, validity certValidityTexts, the request's extensions, the key, then
// subjectKeyIdentifier "hash" and authorityKeyIdentifier "keyid:always"; signed with key and
// SHA-256. Null when the dates are not valid or a step fails.
X509* makeCertificate(const CertOrder& order, EVP_PKEY* key, X509_REQ* request);

// Adds the subject to the request, in this order: C, ST, L, O, OU, CN, one DC per '/'-separated
// part of dc, the subjectAltName extension (subjectAltNameText), emailAddress. Texts go in as
// UTF-8; an empty text, or one the library refuses (a country not of two characters, a common
// name above 64), adds no entry. The number of entries added.
int buildRequestSubject(CertRequest* record, X509_REQ* request);
int buildRequestSubject(const CertOrder& order, X509_REQ* request);

// The subjectAltName text of a san attribute: entries separated by ',' (blanks and commas before
// an entry skipped, blanks at its end dropped); an entry of at most 46 characters that is a host
// address becomes "IP:", any other "DNS:", joined by ", ", at most 255 characters. An entry
// holding ':' is an address only when it is an IPv6 address; otherwise it is left out with a
// line on standard error. "" when no entry is kept.
std::string subjectAltNameText(const std::string& san);

// The serial number of a self-signed certificate: the hexadecimal digits are the decimal digits
// of hw_project (4), year (4), month (2) and serial_no (4) of the product identity; each
// four-digit group keeps to its own 16 bits. 353/2020/7/1234 gives 0x03532020071234.
uint64_t certSerialNumber();
uint64_t certSerialNumber(unsigned hwProject, unsigned year, unsigned month, unsigned serialNo);

// notBefore and notAfter of the record's syear/smon/sday and eyear/emon/eday (texts read as
// decimal numbers) as "YYYYMMDD000000Z", each into 16 bytes; for ASN1_TIME_set_string_X509,
// which writes UTCTime up to 2049 and GeneralizedTime from 2050. 1 when both dates are valid
// (validDate), else 0 with both texts empty.
int certValidityTexts(CertRequest* record, char* notBefore, char* notAfter);
int certValidityTexts(const CertOrder& order, char* notBefore, char* notAfter);

// The default subject at the first start (main, step 15), when /flash/cert_pkey.pem does not
// exist: C "DE", ST "Germany", L kDefaultLocality, O "Kor GmbH", CN default_name, emailAddress
// kDefaultMail, valid from day 1 of the production month to the same day two years later;
// submitted as kind 3 and the generator started. With the key present only the record is
// created. Also loads the crypto providers (loadCryptoProviders).
void startDefaultCertificate();
inline constexpr const char kDefaultLocality[] = "Hamburg";
inline constexpr const char kDefaultMail[] = "support@kor-gmbh.example";

// Test triggers on the simulated control channel: "cert self|req NAME=VALUE...",
// "cert state", "cert hold|release", "pkcs12 PATH PASSPHRASE", "smime IN OUT".
void addCertCommands();
