/*
 * Turns the certificate record's attributes into an RSA key plus either a signed request or a
 * self-signed certificate, and writes both as PEM files. submit checks the record and moves
 * certGeneratorState to REQUESTED; startCertGenerator then starts a CertGenerator task, whose
 * constructor copies the record into a CertOrder, so later edits of the record do not reach that
 * generation. generateCertificate holds certLock, sets GENERATING and ends with FINISHED on every
 * path. The request is built first in every case; for a self-signed certificate its subject,
 * extensions and key feed makeCertificate.
 */
#include "maint/certgen.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/files.h"
#include "core/ipaddr.h"
#include "core/ticks.h"
#include "maint/sdcard.h"
#include "maint/smime.h"
#include "maint/stagedfile.h"
#include "params/product.h"
#include "platform/paths.h"

namespace {

constexpr int kRequestKind = CERT_REQUEST;  // 6
// kSanLimit bounds the whole subjectAltName text and kSanEntryLimit each entry. An entry with a
// colon that is longer than 46 characters is dropped; one without a colon is then kept as DNS.
constexpr size_t kSanLimit = 255;
constexpr size_t kSanEntryLimit = 46;
// February has 28 days here; validDate adds the leap day.
constexpr int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// An attribute text read as a decimal number, as strtol reads it, clamped to int.
int decimal(const std::string& text) {
  errno = 0;
  const long long n = strtoll(text.c_str(), nullptr, 10);
  // Examples: "99999999999" gives INT_MAX, "12x" gives 12, and "abc" gives 0, which validDate then
  // refuses.
  if (n > INT_MAX) return INT_MAX;
  if (n < INT_MIN) return INT_MIN;
  return int(n);
}

// day + 31 * (month + 12 * year), in 64 bits: no overflow for any int.
int64_t dayNumber(int year, int month, int day) {
  // Every month counts as 31 days, so these numbers order two dates correctly but do not measure
  // the days between them.
  return int64_t(day) + 31 * (int64_t(month) + 12 * int64_t(year));
}

bool orderDates(const CertOrder& o, int start[3], int end[3]) {
  // Start and end are three consecutive attributes each, year, month and day, beginning at SYEAR
  // and EYEAR.
  const int idx[2] = {CertRequest::SYEAR, CertRequest::EYEAR};
  int* out[2] = {start, end};
  for (int k = 0; k < 2; ++k)
    for (int i = 0; i < 3; ++i) out[k][i] = decimal(o.attr[idx[k] + i]);
  return validDate(start[0], start[1], start[2]) && validDate(end[0], end[1], end[2]);
}

// One name entry as UTF-8; nothing for an empty text or one the library refuses.
int addEntry(X509_NAME* name, int nid, const std::string& text) {
  // An empty text adds nothing and counts 0, so buildRequestSubject counts only entries actually
  // added.
  if (text.empty()) return 0;
  const int ok = X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(text.data()),
                                            int(text.size()), -1, 0);
  if (!ok) ERR_clear_error();
  return ok ? 1 : 0;
}

// The four decimal digits of n (0..9999 as a rule) as one BCD group of 16 bits; a thousands
// figure above 9 keeps to its own nibble.
void appendGroup(uint64_t& value, unsigned n) {
  appendBcdMillis(value, n % 1000);
  value |= uint64_t((n / 1000) & 0xF) << 12;
}

// The generation's files, both complete before either replaces its target.
bool writeFiles(const CertOrder& order, EVP_PKEY* key, X509_REQ* request, X509* certificate) {
  const bool isRequest = order.kind == kRequestKind;
  const char* keyPath = certPath(isRequest ? CERT_REQUEST_KEY : CERT_KEY);
  const char* outPath = certPath(isRequest ? CERT_REQUEST : CERT_SELF);
  // The key file gets mode 0600 and the certificate or request 0644; both are staged and replace
  // their targets only at commit.
  StagedFile keyFile(keyPath, 0600), outFile(outPath, 0644);
  if (!keyFile.open() || !outFile.open()) {
    // keyFile.fd() < 0 tells which of the two opens failed, and so which path is reported.
    fprintf(stderr, "CertGenerator: cannot create %s: %m\n", keyFile.fd() < 0 ? keyPath : outPath);
    return false;
  }
  bool ok = PEM_write_bio_PrivateKey(keyFile.bio(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  ok = ok && (isRequest ? PEM_write_bio_X509_REQ(outFile.bio(), request)
                        : PEM_write_bio_X509(outFile.bio(), certificate)) == 1;
  // Both staged files are finished before either is committed, so a write failure replaces neither
  // target.
  ok = ok && keyFile.finish() && outFile.finish();
  // The certificate (or request) first, the key last: at a first start a stop in between
  // leaves no key, and the next start generates again.
  ok = ok && outFile.commit() && keyFile.commit();
  if (!ok) {
    fprintf(stderr, "CertGenerator: %s and %s not written\n", keyPath, outPath);
    ERR_clear_error();
    return false;
  }
  // Only a new request removes the issued certificate and mirrors its key to the card.
  if (isRequest) {
    removeCertFile(CERT_ISSUED);
    mirrorToCard(keyPath);
  }
  mirrorToCard(certPath(CERT_REQUEST));
  return true;
}

}  // namespace

int validDate(int year, int month, int day) {
  // Only years 2000 to 9999 pass. Example: 2100-02-29 fails, because 2100 is divisible by 100 but
  // not by 400, while 2000-02-29 passes.
  if (year < 2000 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  return day <= days ? 1 : 0;
}

int CertRequest::submit(int kind) {
  // A generation asked for or running keeps its kind and its input.
  const int state = certGeneratorState.load();
  // The refusal comes before certRequestKind is written, so a running generation's kind stays as
  // it is.
  if (state == CERTGEN_REQUESTED || state == CERTGEN_GENERATING) return 0;
  // The kind is stored before the remaining checks, so a submit refused below still leaves it set.
  certRequestKind = kind;
  if (!exists()) return 0;
  // CN, ON, LN and CTRY must each be non-empty, for both kinds.
  for (int idx : {CN, ON, LN, CTRY})
    if (attribute(idx).empty()) return 0;
  // Only a self-signed certificate is checked for dates: both must be valid, and the end may equal
  // the start but not precede it.
  if (kind != kRequestKind) {
    const CertOrder order = CertOrder::fromRecord();
    int start[3], end[3];
    if (!orderDates(order, start, end)) return 0;
    if (dayNumber(end[0], end[1], end[2]) < dayNumber(start[0], start[1], start[2])) return 0;
  }
  int expected = state;
  // Another submit in between wins; this one is then refused.
  return certGeneratorState.compare_exchange_strong(expected, CERTGEN_REQUESTED) ? 1 : 0;
}

CertOrder CertOrder::fromRecord() {
  CertOrder o;
  o.kind = certRequestKind.load();
  // The order is a full copy: kind, key bits and every attribute text.
  o.bits = keyBits();
  for (int i = 0; i < CertRequest::kAttributes; ++i) o.attr[i] = CertRequest::attribute(i);
  return o;
}

CertGenerator::CertGenerator(CertRequest* record)
    : Task("CertGenerator"), record_(record), order_(CertOrder::fromRecord()) {}

namespace {
std::atomic<bool> generatorHeld{false};
}  // namespace

void holdCertGenerator(bool hold) { generatorHeld = hold; }

void CertGenerator::run() {
  while (generatorHeld.load()) wait(1, 0);
  generateCertificate(order_);
  // The record the page asked with (the one record) gets what was written.
  if (record_) loadCertInfo(order_.kind == kRequestKind ? CERT_REQUEST : CERT_SELF);
}

void startCertGenerator() {
  // Nothing starts unless a submit has moved the state to REQUESTED.
  if (certGeneratorState.load() != CERTGEN_REQUESTED || !CertRequest::exists()) return;
  auto* task = new CertGenerator(CertRequest::instance());
  if (task->start(TASK_STACK) < 0) {
    delete task;
    fprintf(stderr, "CertGenerator: the task could not be started\n");
    // A task that cannot start sets FINISHED, so certGeneratorDone reports done and a new submit
    // is accepted.
    certGeneratorState = CERTGEN_FINISHED;
  }
}

bool certGeneratorDone() { return certGeneratorState.load() == CERTGEN_FINISHED; }

X509* makeCertificate(const CertOrder& order, EVP_PKEY* key, X509_REQ* request) {
  char notBefore[16], notAfter[16];
  // Invalid dates give no certificate, before anything is allocated.
  if (!certValidityTexts(order, notBefore, notAfter)) return nullptr;
  X509* x = X509_new();
  // Version value 2 marks an X.509 v3 certificate.
  bool ok = x && X509_set_version(x, 2);
  ASN1_INTEGER* serial = ASN1_INTEGER_new();
  ok = ok && serial && ASN1_INTEGER_set_uint64(serial, certSerialNumber()) &&
       X509_set_serialNumber(x, serial);
  // The serial integer is freed here on every path, whether it was set or not.
  ASN1_INTEGER_free(serial);
  // Issuer and subject are both the request's subject, so the certificate is self-issued.
  ok = ok && X509_set_issuer_name(x, X509_REQ_get_subject_name(request)) &&
       ASN1_TIME_set_string_X509(X509_getm_notBefore(x), notBefore) &&
       ASN1_TIME_set_string_X509(X509_getm_notAfter(x), notAfter) &&
       X509_set_subject_name(x, X509_REQ_get_subject_name(request));
  if (ok) {
    // The request's extensions, such as its subjectAltName, are copied into the certificate; the
    // list is freed afterwards.
    STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(request);
    for (int i = 0; ok && i < sk_X509_EXTENSION_num(exts); ++i)
      ok = X509_add_ext(x, sk_X509_EXTENSION_value(exts, i), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // The key before the identifiers: "hash" is made of it.
  ok = ok && X509_set_pubkey(x, key);
  if (ok) {
    X509V3_CTX ctx;
    // The issuer and subject certificate are both x, so the authority key identifier comes from
    // this certificate's own key.
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    const struct {
      int nid;
      const char* value;
    } ids[] = {{NID_subject_key_identifier, "hash"}, {NID_authority_key_identifier, "keyid:always"}};
    for (const auto& id : ids) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, id.nid, id.value);
      // An identifier that cannot be made is left out.
      if (ext) X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // Signed with SHA-256 by the same key that it carries.
    ok = X509_sign(x, key, EVP_sha256()) > 0;
  }
  if (!ok) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

X509_REQ* makeRequest(const CertOrder& order, EVP_PKEY* key) {
  X509_REQ* request = X509_REQ_new();
  if (!request) return nullptr;
  bool ok = X509_REQ_set_version(request, 0);
  // The return of buildRequestSubject is not used, so entries the library refused are simply
  // absent.
  if (ok) buildRequestSubject(order, request);
  ok = ok && X509_REQ_set_pubkey(request, key);
  // Only a request of kind 6 is signed. For a self-signed certificate the request only carries the
  // subject, extensions and key into makeCertificate.
  if (ok && order.kind == kRequestKind) ok = X509_REQ_sign(request, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_REQ_free(request);
    return nullptr;
  }
  return request;
}

void generateCertificate(CertRequest*) { generateCertificate(CertOrder::fromRecord()); }

void generateCertificate(const CertOrder& order) {
  certLock();
  certGeneratorState = CERTGEN_GENERATING;
  // The tick counter mixed in claims no entropy: the library's own seeding from the system
  // stays the key's source.
  const uint32_t ticks = uint32_t(nowTicks());
  unsigned char seed[20];
  // The four tick bytes repeat five times across the 20 seed bytes.
  for (int i = 0; i < 20; ++i) seed[i] = uint8_t(ticks >> (8 * (i % 4)));
  RAND_add(seed, sizeof seed, 0.0);

  // Bits of 0 or less give no key, as does a failed generation; then nothing is written.
  EVP_PKEY* key = order.bits > 0 ? EVP_RSA_gen(unsigned(order.bits)) : nullptr;
  X509_REQ* request = nullptr;
  X509* certificate = nullptr;
  if (!key) {
    fprintf(stderr, "CertGenerator: no RSA key of %d bits: nothing written\n", order.bits);
  } else {
    request = makeRequest(order, key);
    bool ok = request != nullptr;
    if (ok && order.kind != kRequestKind) {
      certificate = makeCertificate(order, key, request);
      ok = certificate != nullptr;
    }
    // The result of writeFiles is not used; the state becomes FINISHED either way.
    if (ok) writeFiles(order, key, request, certificate);
    else fprintf(stderr, "CertGenerator: the %s could not be made: nothing written\n",
                 order.kind == kRequestKind ? "request" : "certificate");
  }
  // Every path ends here, with the free calls taking null for whatever was not made, and the state
  // reaches FINISHED before the lock is released.
  ERR_clear_error();
  X509_free(certificate);
  X509_REQ_free(request);
  EVP_PKEY_free(key);
  certGeneratorState = CERTGEN_FINISHED;
  certUnlock();
}

int buildRequestSubject(CertRequest*, X509_REQ* request) {
  return buildRequestSubject(CertOrder::fromRecord(), request);
}

int buildRequestSubject(const CertOrder& order, X509_REQ* request) {
  X509_NAME* name = X509_REQ_get_subject_name(request);
  if (!name) return 0;
  int added = 0;
  const std::string* a = order.attr;
  added += addEntry(name, NID_countryName, a[CertRequest::CTRY]);
  added += addEntry(name, NID_stateOrProvinceName, a[CertRequest::SN]);
  added += addEntry(name, NID_localityName, a[CertRequest::LN]);
  added += addEntry(name, NID_organizationName, a[CertRequest::ON]);
  added += addEntry(name, NID_organizationalUnitName, a[CertRequest::OU]);
  added += addEntry(name, NID_commonName, a[CertRequest::CN]);
  // One domain component per part; a trailing '/' ends the list.
  const std::string& dc = a[CertRequest::DC];
  // Examples: "a/b/" gives entries a and b; "a//b" gives a, an empty part that adds nothing, and
  // b.
  for (size_t start = 0; start < dc.size();) {
    size_t end = dc.find('/', start);
    if (end == std::string::npos) end = dc.size();
    added += addEntry(name, NID_domainComponent, dc.substr(start, end - start));
    start = end + 1;
  }
  const std::string san = subjectAltNameText(a[CertRequest::SAN]);
  // A refused subjectAltName is only logged; the subject entries stay and are still counted.
  if (!san.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    bool ok = ext && exts && sk_X509_EXTENSION_push(exts, ext) > 0;
    if (!ok) X509_EXTENSION_free(ext);  // not held by the list
    ok = ok && X509_REQ_add_extensions(request, exts);
    if (!ok) {
      fprintf(stderr, "CertGenerator: subjectAltName \"%s\" refused\n", san.c_str());
      ERR_clear_error();
    }
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // The mail entry is added last, after the alternative names are handled.
  added += addEntry(name, NID_pkcs9_emailAddress, a[CertRequest::MAIL]);
  return added;
}

std::string subjectAltNameText(const std::string& san) {
  std::string out;
  const size_t n = san.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && (san[i] == ' ' || san[i] == ',')) ++i;
    if (i >= n) break;
    size_t end = san.find(',', i);
    if (end == std::string::npos) end = n;
    size_t stop = end;
    while (stop > i && san[stop - 1] == ' ') --stop;
    const std::string entry = san.substr(i, stop - i);
    i = end;
    const char* type = "DNS";
    // An entry with a colon must be an IPv6 address of at most 46 characters, or it is left out.
    // An entry without a colon becomes IP when IpAddr reads it as a valid host, and DNS otherwise.
    if (entry.find(':') != std::string::npos) {
      in6_addr a6;
      if (entry.size() > kSanEntryLimit || inet_pton(AF_INET6, entry.c_str(), &a6) != 1) {
        fprintf(stderr, "CertGenerator: subjectAltName entry \"%s\" left out (not an IPv6 address)\n",
                entry.c_str());
        continue;
      }
      type = "IP";
    } else if (entry.size() <= kSanEntryLimit) {
      IpAddr address;
      if (address.fromText(entry.c_str()).isSet() && address.isValidHost()) type = "IP";
    }
    // Only while the entry and its type and separator fit; the first that does not ends it.
    if (entry.size() + 6 >= kSanLimit - std::min(out.size(), kSanLimit)) break;
    if (!out.empty()) out += ", ";
    out += type;
    out += ':';
    out += entry;
  }
  return out;
}

uint64_t certSerialNumber(unsigned hwProject, unsigned year, unsigned month, unsigned serialNo) {
  uint64_t value = 0;
  appendGroup(value, hwProject);
  appendGroup(value, year);
  // The month takes one byte, tens digit in the high nibble and units in the low, so month 11
  // gives 0x11.
  value = value << 8 | ((month / 10) & 0xF) << 4 | (month % 10);
  appendGroup(value, serialNo);
  return value;
}

uint64_t certSerialNumber() {
  const ProductParams& p = productParams();
  // The serial depends only on productParams, not on the order or the time.
  return certSerialNumber(p.hw_project, p.year, p.month, p.serial_no);
}

int certValidityTexts(CertRequest*, char* notBefore, char* notAfter) {
  return certValidityTexts(CertOrder::fromRecord(), notBefore, notAfter);
}

int certValidityTexts(const CertOrder& order, char* notBefore, char* notAfter) {
  // Both texts are emptied first, so a refusal leaves empty strings. Example: 2024, 5, 1 gives
  // "20240501000000Z", 15 characters plus the terminator in 16.
  notBefore[0] = notAfter[0] = '\0';
  int start[3], end[3];
  if (!orderDates(order, start, end)) return 0;
  snprintf(notBefore, 16, "%04d%02d%02d000000Z", start[0], start[1], start[2]);
  snprintf(notAfter, 16, "%04d%02d%02d000000Z", end[0], end[1], end[2]);
  return 1;
}

void startDefaultCertificate() {
  loadCryptoProviders();
  CertRequest* record = CertRequest::instance();
  // An existing key file ends the call; loadCryptoProviders and instance have already run by then.
  if (fileSize(platform::path(certPath(CERT_KEY)).c_str()) >= 0) return;
  const ProductParams& p = productParams();
  // The default certificate is valid from the first of the production month for two years.
  CertRequest::clearAttributes();
  const auto set = [](int idx, const std::string& text) {
    CertRequest::setAttribute(idx, text.c_str(), int(text.size()));
  };
  set(CertRequest::CTRY, "DE");
  set(CertRequest::SN, "Germany");
  set(CertRequest::LN, kDefaultLocality);
  set(CertRequest::ON, "Kor GmbH");
  set(CertRequest::CN, p.default_name);
  set(CertRequest::MAIL, kDefaultMail);
  set(CertRequest::SYEAR, std::to_string(p.year));
  set(CertRequest::SMON, std::to_string(p.month));
  set(CertRequest::SDAY, "1");
  set(CertRequest::EYEAR, std::to_string(p.year + 2));
  set(CertRequest::EMON, std::to_string(p.month));
  set(CertRequest::EDAY, "1");
  // Kind 3 is not the request kind, so submit checks the dates and a self-signed certificate is
  // made. A production date that validDate refuses, such as a year before 2000, gives the message
  // below.
  if (record->submit(3)) startCertGenerator();
  else fprintf(stderr, "CertGenerator: the default certificate was refused (production date %u-%u)\n",
               p.year, p.month);
}
