/*
 * Keeps the process's one certificate record and moves certificates, requests, keys and CA files
 * between the flash store and that record. The record is static storage guarded by recordMutex:
 * each attribute is an offset into a byte area filled front to back, and only clearLocked reclaims
 * that area. loadInfo holds cert::mtx while OpenSSL parses a PEM certificate or request into a
 * Parsed value, and storeParsed then replaces the record's contents in one locked step. Uploads go
 * through CertRdWrite, which writes a file beside its target, renames it over the target and
 * reloads the record from it. CA files are named after their subject hash, and the root entry is a
 * symbolic link to one of them.
 */
#include "maint/certstore.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "core/files.h"
#include "core/task.h"
#include "maint/sdcard.h"
#include "platform/paths.h"

// Maps a slot number to its file path; each entry's number equals its index, and certPath answers
// "" for any slot outside the table.
const CertFile certFiles[kCertSlots] = {
    {0, "/flash/cert_pkey.pem"},  {1, "/flash/cert_fpkey.pem"}, {2, "/flash/cert_rpriv.pem"},
    {3, "/flash/cert_srv.pem"},   {4, "/flash/cert_fsrv.pem"},  {5, "/flash/cert_rcert.pem"},
    {6, "/flash/cert_req.pem"},   {7, "/flash/cert_mime.pem"},  {8, "/flash/cert_root.pem"},
    {9, "/flash/cert.tmp"},
};

// Attribute names in attribute-index order, looked up by certAttributeIndex; the names starting
// with "i_" hold the issuer's counterparts of the subject fields.
const char* const certAttributeNames[CertRequest::kAttributes] = {
    "cn",    "on",   "ou",   "ln",   "sn",   "ctry", "dc",   "san",   "ser",  "kid",  "mail",
    "syear", "smon", "sday", "eyear", "emon", "eday", "start", "end", "ct",   "sha1", "sha2",
    "i_cn",  "i_on", "i_ou", "i_ln", "i_sn", "i_ctry", "i_dc", "i_kid", "i_mail",
};

// Shared across threads without recordMutex: the generator state, the slot of the latest loadInfo
// call, and the subject and issuer hashes of the latest certificate it parsed (a request or a
// failed parse leaves the hashes as they were).
std::atomic<int> certGeneratorState{CERTGEN_IDLE};
std::atomic<int> certRequestKind{0};
std::atomic<unsigned long> certSubjectHash{0};
std::atomic<unsigned long> certIssuerHash{0};

namespace {

constexpr const char kFlashDir[] = "/flash";
// Largest file, in bytes, that CertRdWrite accepts; a bigger one is refused before anything is
// written.
constexpr int64_t kMaxUpload = 20480;
// Bytes copied per pread/write round in storeFile.
constexpr int kCopyPiece = 256;

// cert::mtx. It is an error-checking mutex, so an unlock from a thread that does not hold it
// fails, and certUnlock reports the failure.
pthread_mutex_t certMutex = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER_NP;

// The record. Its storage is static so that no caller ever holds a pointer into freed memory;
// "alive" says whether the record exists.
struct Record {
  bool alive = false;
  int keyBits = CertRequest::kDefaultKeyBits;
  // Next free byte of area; strings are only ever added behind it.
  int cursor = 0;
  // Offset into area of each attribute's zero-terminated text, or -1 when the attribute is unset.
  int16_t attr[CertRequest::kAttributes];
  char area[CertRequest::kAreaSize];
  // PEM text of the request file, filled by loadRequestText; clearLocked does not touch it.
  char request[CertRequest::kRequestTextSize];
};
std::mutex recordMutex;
Record record;

// Forgets every attribute and reclaims the whole area; keyBits, the request text and alive stay as
// they are.
void clearLocked() {
  record.cursor = 0;
  record.area[0] = '\0';
  for (auto& a : record.attr) a = -1;
}

bool validIndex(int idx, int offset) {
  // The sum is taken in 64 bits so that a huge offset cannot wrap around into a valid index.
  const int64_t target = int64_t(idx) + offset;
  return target >= 0 && target < CertRequest::kAttributes;
}

// A string of need bytes (terminator included) fits at the cursor when its terminator falls
// before the area's last byte.
bool fits(int need) { return record.cursor + need <= CertRequest::kAreaSize - 1; }

// The copy is unchecked: every caller has first asked fits, or computed the room, for these bytes.
void put(const char* bytes, size_t length) {
  memcpy(record.area + record.cursor, bytes, length);
  record.cursor += int(length);
}

// Stores text, behind an optional prefix, as attribute target. Returns 0 on success and 1 when the
// area has no room, in which case the attribute keeps its old text. With append and an existing
// text, the new text joins the old one behind separator: "a" at offset 0 with cursor 2, appended
// with "b" and '/', becomes "a/b" in place with cursor 4. Without append, or when the attribute is
// unset, a fresh string is made, and any old one stays as unreachable bytes until clearLocked.
int storeLocked(int target, const char* text, size_t length, const char* prefix, bool append,
                char separator) {
  const size_t prefixLength = prefix ? strlen(prefix) : 0;
  const int current = record.attr[target];
  if (append && current >= 0) {
    const size_t oldLength = strlen(record.area + current);
    if (size_t(current) + oldLength + 1 == size_t(record.cursor)) {
      // The attribute's text is the latest string: continue it in place.
      const int need = int(prefixLength + length + 1);
      if (!fits(need)) return 1;
      record.area[record.cursor - 1] = separator;
      put(prefix ? prefix : "", prefixLength);
      put(text, length);
      record.area[record.cursor++] = '\0';
      return 0;
    }
    // Another string came after it: store the joined text anew.
    const int need = int(oldLength + 1 + prefixLength + length + 1);
    if (!fits(need)) return 1;
    const int start = record.cursor;
    // Source and destination both lie in area, hence memmove; the old copy is left behind as dead
    // bytes.
    memmove(record.area + record.cursor, record.area + current, oldLength);
    record.cursor += int(oldLength);
    record.area[record.cursor++] = separator;
    put(prefix ? prefix : "", prefixLength);
    put(text, length);
    record.area[record.cursor++] = '\0';
    record.attr[target] = int16_t(start);
    return 0;
  }
  const int need = int(prefixLength + length + 1);
  if (!fits(need)) return 1;
  const int start = record.cursor;
  put(prefix ? prefix : "", prefixLength);
  put(text, length);
  record.area[record.cursor++] = '\0';
  record.attr[target] = int16_t(start);
  return 0;
}

// Stores count bytes as lowercase hex pairs joined by ':', so {0x0a, 0xff} becomes "0a:ff". When
// the area is short, only as many leading bytes as fit are kept. Returns 1 when at least one byte
// was stored and 0 when none was.
int storeHexLocked(int target, const uint8_t* data, int count) {
  // Three characters a byte ("%02x:"), the last ':' becoming the terminator.
  const int room = (CertRequest::kAreaSize - 1 - record.cursor) / 3;
  const int n = count < room ? count : room;
  if (n < 1) return 0;
  const int start = record.cursor;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    record.area[record.cursor++] = kHex[data[i] >> 4];
    record.area[record.cursor++] = kHex[data[i] & 15];
    record.area[record.cursor++] = ':';
  }
  record.area[record.cursor - 1] = '\0';
  record.attr[target] = int16_t(start);
  return 1;
}

// Returns a copy of the text, or "" when the record is gone, idx is out of range or the attribute
// is unset; an empty text looks the same as an unset one.
std::string attributeLocked(int idx) {
  if (!record.alive || idx < 0 || idx >= CertRequest::kAttributes || record.attr[idx] < 0)
    return {};
  return record.area + record.attr[idx];
}

// Everything loadCertInfo takes from a certificate or request, gathered before the record is
// touched so that the record changes in one step.
struct NameFields {
  std::optional<std::string> field[8];  // CN O OU L ST C DC email, first occurrence
  std::vector<std::string> dc;          // every DC value
};

// For a request, only request, keyBits, subject and san are filled.
struct Parsed {
  bool request = false;
  int keyBits = 0;
  NameFields subject, issuer;
  std::vector<std::string> san;  // "DNS:..." / "IP:..."
  std::vector<uint8_t> serial;
  std::optional<std::vector<uint8_t>> ski, aki;
  int notBefore[3] = {}, notAfter[3] = {};
  bool haveNotBefore = false, haveNotAfter = false;
  std::string sha1, sha256;
  unsigned long subjectHash = 0, issuerHash = 0;
};

// Attribute index of each name field, in NameFields order.
constexpr int kNameIndex[8] = {CertRequest::CN, CertRequest::ON, CertRequest::OU,
                               CertRequest::LN, CertRequest::SN, CertRequest::CTRY,
                               CertRequest::DC, CertRequest::MAIL};
// Object identifiers matching kNameIndex, entry for entry.
constexpr int kNameNid[8] = {NID_commonName,          NID_organizationName,
                             NID_organizationalUnitName, NID_localityName,
                             NID_stateOrProvinceName, NID_countryName,
                             NID_domainComponent,     NID_pkcs9_emailAddress};

// Names are read entry by entry as UTF-8, so no value can pose as another field.
void readName(const X509_NAME* name, NameFields& out) {
  if (!name) return;
  // For each field except DC only the first entry is read, because the loop breaks after it; for
  // DC every entry is read, in order, into dc. A value the library cannot convert to UTF-8 is kept
  // as "".
  for (int f = 0; f < 8; ++f) {
    int pos = -1;
    while ((pos = X509_NAME_get_index_by_NID(name, kNameNid[f], pos)) >= 0) {
      const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, pos);
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
      std::string value = n > 0 ? std::string(reinterpret_cast<char*>(utf8), size_t(n)) : "";
      OPENSSL_free(utf8);
      if (!out.field[f]) out.field[f] = value;
      if (kNameIndex[f] == CertRequest::DC) out.dc.push_back(value);
      if (kNameIndex[f] != CertRequest::DC) break;
    }
  }
}

// Appends "DNS:" and "IP:" entries in the order they appear, skipping other name kinds, and takes
// ownership of names, which it frees. Only IP addresses of 4 or 16 bytes are printed with
// inet_ntop; other lengths are dropped.
void readAltNames(GENERAL_NAMES* names, std::vector<std::string>& out) {
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      const int n = ASN1_STRING_length(g->d.dNSName);
      const char* text = reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName));
      // A name with a zero byte inside would show less than it says.
      if (n >= 0 && strnlen(text, size_t(n)) == size_t(n)) out.push_back("DNS:" + std::string(text, size_t(n)));
    } else if (g->type == GEN_IPADD) {
      const int n = ASN1_STRING_length(g->d.iPAddress);
      const unsigned char* bytes = ASN1_STRING_get0_data(g->d.iPAddress);
      char text[INET6_ADDRSTRLEN];
      if ((n == 4 && inet_ntop(AF_INET, bytes, text, sizeof text)) ||
          (n == 16 && inet_ntop(AF_INET6, bytes, text, sizeof text)))
        out.push_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
}

// Puts the year, month and day of t into out, e.g. {2020, 7, 1}. Returns false when t is null or
// cannot be read, and out is then left untouched.
bool readDate(const ASN1_TIME* t, int out[3]) {
  struct tm tm {};
  // UTCTime years 50..99 are 19xx, as the certificate profile has it.
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  out[0] = tm.tm_year + 1900;
  out[1] = tm.tm_mon + 1;
  out[2] = tm.tm_mday;
  return true;
}

// Returns the digest of the certificate as uppercase hex pairs joined by ':', e.g. "AB:01", or ""
// when the digest fails. pair holds ":XX" plus its terminator.
std::string fingerprint(const X509* x, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!X509_digest(x, md, digest, &n)) return {};
  std::string text;
  char pair[4];
  for (unsigned i = 0; i < n; ++i) {
    snprintf(pair, sizeof pair, i ? ":%02X" : "%02X", digest[i]);
    text += pair;
  }
  return text;
}

std::vector<uint8_t> octets(const ASN1_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return std::vector<uint8_t>(p, p + ASN1_STRING_length(s));
}

// Reads one PEM object from in: a request for the CERT_REQUEST slot and a certificate for every
// other slot. Returns false when none can be read, and the record is not touched here. Objects
// from the *_get0_* calls are borrowed from x or req. The extension stack and the decoded
// alternative names are owned, and are freed here or in readAltNames.
bool parse(int slot, BIO* in, Parsed& out) {
  if (slot == CERT_REQUEST) {
    X509_REQ* req = PEM_read_bio_X509_REQ(in, nullptr, nullptr, nullptr);
    if (!req) return false;
    out.request = true;
    readName(X509_REQ_get_subject_name(req), out.subject);
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    out.keyBits = key ? EVP_PKEY_get_bits(key) : 8;
    if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req)) {
      readAltNames(static_cast<GENERAL_NAMES*>(
                       X509V3_get_d2i(exts, NID_subject_alt_name, nullptr, nullptr)),
                   out.san);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    X509_REQ_free(req);
    return true;
  }
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  if (!x) return false;
  out.sha1 = fingerprint(x, EVP_sha1());
  out.sha256 = fingerprint(x, EVP_sha256());
  readName(X509_get_subject_name(x), out.subject);
  readName(X509_get_issuer_name(x), out.issuer);
  out.subjectHash = X509_subject_name_hash(x);
  out.issuerHash = X509_issuer_name_hash(x);
  readAltNames(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)),
      out.san);
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) out.ski = octets(ski);
  if (const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(x)) out.aki = octets(aki);
  out.serial = octets(X509_get0_serialNumber(x));
  // The zero serial is encoded without content bytes.
  if (out.serial.empty()) out.serial.push_back(0);
  out.haveNotBefore = readDate(X509_get0_notBefore(x), out.notBefore);
  out.haveNotAfter = readDate(X509_get0_notAfter(x), out.notAfter);
  EVP_PKEY* key = X509_get0_pubkey(x);
  out.keyBits = key ? EVP_PKEY_get_bits(key) : 8;
  X509_free(x);
  return true;
}

// Writes the name fields into the record at offset: 0 for the subject, I_CN for the issuer. For
// any nonzero offset, mail goes to MAIL + 20 rather than MAIL + offset. DC keeps its first value
// and appends each later non-empty value behind '/', so DC=example and DC=com give "example/com".
void storeNames(const NameFields& names, int offset) {
  for (int f = 0; f < 8; ++f) {
    if (!names.field[f]) continue;
    const int target = kNameIndex[f] == CertRequest::MAIL ? CertRequest::MAIL + (offset ? 20 : 0)
                                                            : kNameIndex[f] + offset;
    const std::string& first = *names.field[f];
    storeLocked(target, first.data(), first.size(), nullptr, false, ',');
    if (kNameIndex[f] != CertRequest::DC) continue;
    for (size_t i = 1; i < names.dc.size(); ++i)
      if (!names.dc[i].empty())
        storeLocked(target, names.dc[i].data(), names.dc[i].size(), nullptr, true, '/');
  }
}

// Stores year, month and day, zero-padded to 4, 2 and 2 digits, into firstIdx and the two indices
// after it: {2020, 7, 1} gives "2020", "07" and "01".
void storeDate(const int date[3], int firstIdx) {
  char text[16];
  const int widths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    const int n = snprintf(text, sizeof text, "%0*d", widths[i], date[i]);
    storeLocked(firstIdx + i, text, size_t(n), nullptr, false, ',');
  }
}

// Writes what was parsed into the record, creating it or emptying it first.
void storeParsed(const Parsed& p) {
  std::lock_guard<std::mutex> lock(recordMutex);
  // A record created here starts with an empty request text; an existing record keeps its request
  // text and only loses its attributes.
  if (!record.alive) {
    record.alive = true;
    record.request[0] = '\0';
  }
  clearLocked();
  record.keyBits = p.keyBits;
  storeNames(p.subject, 0);
  storeNames(p.issuer, CertRequest::I_CN);
  for (size_t i = 0; i < p.san.size(); ++i) {
    // Later names continue the text: "DNS:host.example, IP:10.0.0.1".
    const std::string text = i ? " " + p.san[i] : p.san[i];
    storeLocked(CertRequest::SAN, text.data(), text.size(), nullptr, i > 0, ',');
  }
  // A request has no serial number, dates, key identifiers or fingerprints.
  if (p.request) return;
  storeHexLocked(CertRequest::SER, p.serial.data(), int(p.serial.size()));
  if (p.haveNotBefore) storeDate(p.notBefore, CertRequest::SYEAR);
  if (p.haveNotAfter) storeDate(p.notAfter, CertRequest::EYEAR);
  if (p.ski) storeHexLocked(CertRequest::KID, p.ski->data(), int(p.ski->size()));
  if (p.aki) storeHexLocked(CertRequest::I_KID, p.aki->data(), int(p.aki->size()));
  storeLocked(CertRequest::SHA1, p.sha1.data(), p.sha1.size(), nullptr, false, ',');
  storeLocked(CertRequest::SHA2, p.sha256.data(), p.sha256.size(), nullptr, false, ',');
}

// loadCertInfo with the subject hash of what it parsed (0 when nothing).
int loadInfo(int slot, const char* path, int fd, unsigned long* subjectHash) {
  // Reads from fd when fd >= 0, else from path, else from the slot's own file, and stores what it
  // parsed in the record. fd is always consumed: the BIO closes it, or it is closed here when no
  // BIO can be made. An empty name, as for a slot outside the table, reads nothing. Returns 1 when
  // the object parsed.
  if (subjectHash) *subjectHash = 0;
  certLock();
  BIO* in = nullptr;
  if (fd >= 0) {
    in = BIO_new_fd(fd, BIO_CLOSE);
    if (!in) close(fd);
  } else {
    const char* name = path ? path : certPath(slot);
    if (*name) in = BIO_new_file(platform::path(name).c_str(), "r");
  }
  if (!in) {
    ERR_clear_error();
    certUnlock();
    return 0;
  }
  Parsed parsed;
  const bool ok = parse(slot, in, parsed);
  BIO_free(in);
  // Parse failures are not reported here; the pages say what is missing.
  ERR_clear_error();
  // The kind first: whoever reads the attributes stored below reads their kind with them.
  certRequestKind = slot;
  // The kind is set even when parsing failed, while the record then keeps its previous attributes.
  if (ok) {
    storeParsed(parsed);
    if (!parsed.request) {
      certSubjectHash = parsed.subjectHash;
      certIssuerHash = parsed.issuerHash;
      if (subjectHash) *subjectHash = parsed.subjectHash;
    }
  }
  certUnlock();
  return ok ? 1 : 0;
}

// Builds the path of a CA file in the store: "/flash/", the hash as at least eight lowercase hex
// digits, then ".0". For example, 0x1a2b3c4d gives "/flash/1a2b3c4d.0".
std::string caFileName(unsigned long hash) {
  char name[32];
  snprintf(name, sizeof name, "%s/%08lx.0", kFlashDir, hash);
  return name;
}

// Syncs the directory holding file, which is everything up to its last '/', so that a rename
// inside it reaches the disk. A name without '/' gives "" and returns false.
bool syncDirectory(const std::string& file) {
  const std::string dir = file.substr(0, file.rfind('/') + 1);
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Copies the whole descriptor into a new file beside target and renames it over target, so
// that target holds the old or the new content, never part of one.
bool storeFile(int fd, const std::string& target, mode_t mode) {
  // mkostemp replaces XXXXXX with a unique suffix, so the temporary file sits in target's
  // directory and the rename stays within one file system.
  std::string temp = target + ".XXXXXX";
  const int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    perror("CertRdWrite");
    return false;
  }
  // The mode is set explicitly, whatever the process's file-creation mask.
  bool ok = fchmod(out, mode) == 0;
  char piece[kCopyPiece];
  off_t offset = 0;
  while (ok) {
    // pread from an explicit offset reads the whole file whatever fd's current position is, and
    // leaves that position unchanged.
    const ssize_t n = pread(fd, piece, sizeof piece, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      perror("CertRdWrite");
      ok = false;
      break;
    }
    if (n == 0) break;
    // A short write counts as a failure, and the temporary file is then removed.
    if (write(out, piece, size_t(n)) != n) {
      perror("CertRdWrite");
      ok = false;
      break;
    }
    offset += n;
  }
  // The data reaches the disk before the rename makes it visible under target.
  if (ok && fsync(out) != 0) ok = false;
  if (close(out) != 0) ok = false;
  if (ok && rename(temp.c_str(), target.c_str()) != 0) {
    perror("CertRdWrite");
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The result of the directory sync is ignored, because the new content is already in place.
  syncDirectory(target);
  return true;
}

// Answers every pass-phrase prompt with a length of 0, so an encrypted key fails to load instead
// of prompting.
int noPassphrase(char*, int, int, void*) { return 0; }

}  // namespace

const char* certPath(int slot) {
  return slot >= 0 && slot < kCertSlots ? certFiles[slot].path : "";
}

// Accepts exactly "/flash/" followed by eight lowercase hex digits and ".0", e.g.
// "/flash/1a2b3c4d.0". Uppercase digits, other directories and any suffix are refused. A shorter
// name stops the loop at its terminator, which is not a hex digit.
bool isCaFilePath(const char* path) {
  static constexpr char kPrefix[] = "/flash/";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (!path || strncmp(path, kPrefix, kPrefixLength) != 0) return false;
  const char* name = path + kPrefixLength;
  for (int i = 0; i < 8; ++i)
    if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f'))) return false;
  return strcmp(name + 8, ".0") == 0;
}

int certLock() {
  // Polls with trylock until the mutex is taken. Between tries a task waits through Task::wait and
  // any other thread sleeps 2 ms. It never gives up and always returns 1.
  while (pthread_mutex_trylock(&certMutex) != 0) {
    if (Task* task = Task::current()) task->wait(20, 0);
    else usleep(2000);
  }
  return 1;
}

// Returns 1 when the mutex was unlocked; otherwise prints the mutex's error through %m and returns
// 0.
int certUnlock() {
  const int rc = pthread_mutex_unlock(&certMutex);
  if (rc == 0) return 1;
  errno = rc;
  fprintf(stderr, "%s unlock cert::mtx failed?!:%m\n", "unlock");
  return 0;
}

// Creates the record on first use, or after a release, with default key bits and no attributes or
// request text; an existing record is returned untouched.
CertRequest* CertRequest::instance() {
  static CertRequest one;
  std::lock_guard<std::mutex> lock(recordMutex);
  if (!record.alive) {
    record.alive = true;
    record.keyBits = kDefaultKeyBits;
    record.request[0] = '\0';
    clearLocked();
  }
  return &one;
}

// Drops the record and sets the generator state back to idle, unless a generation is requested or
// running, in which case the call does nothing. A finished generation's state is also reset to
// idle here.
void CertRequest::release() {
  std::lock_guard<std::mutex> lock(recordMutex);
  // The generator keeps its input until it is done with it.
  const int state = certGeneratorState.load();
  if (state == CERTGEN_REQUESTED || state == CERTGEN_GENERATING) return;
  record.alive = false;
  clearLocked();
  record.request[0] = '\0';
  certGeneratorState = CERTGEN_IDLE;
}

bool CertRequest::exists() {
  std::lock_guard<std::mutex> lock(recordMutex);
  return record.alive;
}

std::string CertRequest::attribute(int idx) {
  std::lock_guard<std::mutex> lock(recordMutex);
  return attributeLocked(idx);
}

// Stores text as attribute idx + offset, e.g. an issuer field with offset I_CN. A negative length
// means the whole zero-terminated text; otherwise at most length bytes are taken. Returns 0 on
// success and 1 on a bad index, a missing record or a full area; setHexAttribut counts the other
// way round.
int CertRequest::setAttribute(int idx, const char* text, int length, int offset,
                              const char* prefix, bool append) {
  if (!validIndex(idx, offset)) {
    fprintf(stderr, "ERROR: illegal idx:%d\n", int(int64_t(idx) + offset));
    return 1;
  }
  const int target = idx + offset;
  if (!text) text = "";
  // Text ends at its first zero byte.
  const size_t n = length < 0 ? strlen(text) : strnlen(text, size_t(length));
  std::lock_guard<std::mutex> lock(recordMutex);
  if (!record.alive) return 1;
  // Domain components continue behind '/', whatever the offset.
  return storeLocked(target, text, n, prefix, append, idx == DC ? '/' : ',');
}

// Returns 1 when at least one byte was stored and 0 otherwise; when count exceeds the area's room,
// only the leading bytes are kept.
int CertRequest::setHexAttribut(int idx, const uint8_t* data, int count, int offset) {
  std::lock_guard<std::mutex> lock(recordMutex);
  if (!validIndex(idx, offset) || !record.alive || count < 1 || !data) {
    fprintf(stderr, "%s ERROR: illegal idx:%d valen:%d or no object:%p\n", "setHexAttribut",
            int(int64_t(idx) + offset), count, record.alive ? static_cast<void*>(&record) : nullptr);
    return 0;
  }
  return storeHexLocked(idx + offset, data, count);
}

// Key bits and the request text survive.
void CertRequest::clearAttributes() {
  std::lock_guard<std::mutex> lock(recordMutex);
  if (record.alive) clearLocked();
}

// Any value is accepted; it is ignored when there is no record.
void CertRequest::setKeyBits(int bits) {
  std::lock_guard<std::mutex> lock(recordMutex);
  if (record.alive) record.keyBits = bits;
}

// Returns the index of name in certAttributeNames, or -1 for null or an unknown name.
int certAttributeIndex(const char* name) {
  if (!name) return -1;
  for (int i = 0; i < CertRequest::kAttributes; ++i)
    if (strcmp(name, certAttributeNames[i]) == 0) return i;
  return -1;
}

// Returns 0 when there is no record.
int keyBits() {
  std::lock_guard<std::mutex> lock(recordMutex);
  return record.alive ? record.keyBits : 0;
}

std::string requestText() {
  std::lock_guard<std::mutex> lock(recordMutex);
  return record.alive ? std::string(record.request) : std::string();
}

// Reads up to kRequestTextSize - 1 bytes of the request file into the record, cutting off anything
// longer. The file is read before the lock is taken. A missing file stores an empty text and
// returns 0; without a record nothing is stored and 0 is returned.
int loadRequestText() {
  char text[CertRequest::kRequestTextSize];
  size_t n = 0;
  bool ok = false;
  if (FILE* in = fopen(platform::path(certPath(CERT_REQUEST)).c_str(), "re")) {
    n = fread(text, 1, sizeof text - 1, in);
    ok = !ferror(in);
    fclose(in);
  }
  text[n] = '\0';
  std::lock_guard<std::mutex> lock(recordMutex);
  if (!record.alive) return 0;
  memcpy(record.request, text, n + 1);
  return ok ? 1 : 0;
}

int loadCertInfo(int slot, const char* path, int fd) { return loadInfo(slot, path, fd, nullptr); }

// Writes the named attribute as text into buffer and returns its length, or 0 when buffer or name
// is null or the buffer is smaller than 32 bytes. "state" and "text" first reload from files; the
// other names read the record as it stands. An unknown name writes "-- internal error --".
int certAttributeText(int type, const char* name, char* buffer, int size) {
  if (!buffer || !name || size < 32) return 0;
  if (strcmp(name, "state") == 0) {
    // For "state", CERT_SELF checks the CERT_KEY file, CERT_IMPORTED checks the CERT_IMPORTED_KEY
    // file, and any other type checks its own slot's file.
    const int slot = type == CERT_SELF ? CERT_KEY : type == CERT_IMPORTED ? CERT_IMPORTED_KEY : type;
    const char* file = certPath(slot);
    bool present = false;
    if (*file) {
      const int fd = open(platform::path(file).c_str(), O_RDONLY | O_CLOEXEC);
      present = fd >= 0;
      if (fd >= 0) close(fd);
    }
    // The record is dropped, unless a generation is using it. For slots above 1 it is then
    // reloaded from the file, and the file counts only when it parses.
    CertRequest::release();
    if (present && slot > 1) present = loadCertInfo(slot) == 1;
    return snprintf(buffer, size_t(size), "%s", present ? "ISSUED" : "MISSING");
  }
  if (type == CERT_REQUEST && strcmp(name, "text") == 0) {
    loadRequestText();
    const std::string text = requestText();
    // Longer texts are cut to size - 1 bytes.
    const size_t n = text.size() < size_t(size) ? text.size() : size_t(size) - 1;
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return int(n);
  }
  if (strcmp(name, "bits") == 0) {
    const int n = snprintf(buffer, size_t(size), "%d", keyBits());
    return n < size ? n : size - 1;
  }
  const int idx = certAttributeIndex(name);
  // start and end join three date attributes as year/month/day, e.g. "2020/07/01". Unlike single
  // attributes, which return 0 when they do not fit, too long a result here is cut.
  if (idx == CertRequest::START || idx == CertRequest::END) {
    const int first = idx == CertRequest::START ? CertRequest::SYEAR : CertRequest::EYEAR;
    const int n = snprintf(buffer, size_t(size), "%s/%s/%s", CertRequest::attribute(first).c_str(),
                           CertRequest::attribute(first + 1).c_str(),
                           CertRequest::attribute(first + 2).c_str());
    return n < size ? n : size - 1;
  }
  if (idx >= 0) {
    const std::string text = CertRequest::attribute(idx);
    if (text.size() >= size_t(size)) return 0;
    memcpy(buffer, text.c_str(), text.size() + 1);
    return int(text.size());
  }
  return snprintf(buffer, size_t(size), "%s", "-- internal error --");
}

// Stores an uploaded file for slot from fd, which stays open and owned by the caller, then reloads
// the record from the stored file. Files above kMaxUpload bytes are refused. Returns 1 on success;
// for a non-CA slot it returns the result of the reload, so a file that does not parse stays
// stored but yields 0.
int CertRdWrite(CertRequest*, int slot, int fd) {
  if (slot < 0 || slot >= kCertSlots || fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size > kMaxUpload) return 0;
  std::string target;
  if (slot == CERT_CA) {
    CertRequest::release();
    // CA uploads are parsed first from a duplicate descriptor, because loadInfo closes what it is
    // given, and are stored under their subject-hash name.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return 0;
    // The duplicate shares fd's file position, so rewinding it lets the parser read from the
    // start.
    lseek(copy, 0, SEEK_SET);
    unsigned long hash = 0;
    if (!loadInfo(CERT_CA, nullptr, copy, &hash)) return 0;
    target = caFileName(hash);
  } else {
    target = certPath(slot);
  }
  // Slots from CERT_SELF to CERT_REQUEST are written with mode 0644; every other slot gets 0600.
  const bool certificate = slot >= CERT_SELF && slot <= CERT_REQUEST;
  if (!storeFile(fd, platform::path(target), certificate ? 0644 : 0600)) return 0;
  mirrorToCard(target.c_str());
  if (slot == CERT_CA) return 1;
  CertRequest::release();
  return loadCertInfo(slot, target.c_str(), -1);
}

void removeCertFile(int slot, const char* path) {
  std::string target;
  if (slot == CERT_CA && path && *path) {
    // Only a CA file of the store, never a path a form made up.
    if (!isCaFilePath(path)) return;
    target = path;
  } else if (slot >= 0 && slot < kCertSlots) {
    target = certPath(slot);
  } else {
    return;
  }
  unlink(platform::path(target).c_str());
  // The card copy is kCardDir plus the name with "/flash" cut off: "/flash/cert_srv.pem" becomes
  // kCardDir + "/cert_srv.pem".
  if (cardBackupActive())
    unlink(platform::path(std::string(kCardDir) + target.substr(sizeof kFlashDir - 1)).c_str());
}

// Points the root entry at a CA file of the store through a symbolic link that holds the file's
// platform path; names that isCaFilePath refuses are ignored. Returns 1 when the link is in place
// and mirrored.
int linkRootCert(const char* caPath) {
  if (!isCaFilePath(caPath)) return 0;
  const std::string link = platform::path(certPath(CERT_ROOT));
  // Made beside the link and renamed over it: the old link stays when this fails.
  const std::string temp = link + ".new" + std::to_string(getpid());
  unlink(temp.c_str());
  if (symlink(platform::path(caPath).c_str(), temp.c_str()) != 0) return 0;
  if (rename(temp.c_str(), link.c_str()) != 0) {
    unlink(temp.c_str());
    return 0;
  }
  mirrorToCard(certPath(CERT_ROOT));
  return 1;
}

// Brings the root entry into the form of a link to a hash-named CA file, parsing it into the
// record as it goes. Returns 1 when there is no root entry. An entry that does not parse is
// removed. A regular file is moved to its hash name and replaced by a link, and the call still
// returns 0.
int checkRootCert() {
  const std::string link = platform::path(certPath(CERT_ROOT));
  struct stat st;
  if (lstat(link.c_str(), &st) != 0) return 1;
  unsigned long hash = 0;
  if (!loadInfo(CERT_ROOT, nullptr, -1, &hash)) {
    unlink(link.c_str());
    return 0;
  }
  const std::string name = caFileName(hash);
  const std::string file = platform::path(name);
  if (S_ISREG(st.st_mode)) {
    unlink(file.c_str());
    if (rename(link.c_str(), file.c_str()) == 0) linkRootCert(name.c_str());
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    // A link counts only when the file named after the parsed subject hash exists; otherwise the
    // link is removed, even though its target parsed.
    if (access(file.c_str(), F_OK) == 0) return 1;
    unlink(link.c_str());
  }
  return 0;
}

// Loads the key and certificate of the imported pair, else of the self-signed pair, for the caller
// to free. A pair whose key or certificate file is empty or absent is skipped. The first pair with
// both files non-empty decides the result: 1 with both objects, or 0 with both null, without
// trying the next pair.
int loadActivePair(EVP_PKEY** key, X509** certificate) {
  *key = nullptr;
  *certificate = nullptr;
  const int pairs[2][2] = {{CERT_IMPORTED_KEY, CERT_IMPORTED}, {CERT_KEY, CERT_SELF}};
  for (const auto& pair : pairs) {
    const std::string keyFile = platform::path(certPath(pair[0]));
    const std::string certFile = platform::path(certPath(pair[1]));
    if (fileSize(keyFile.c_str()) <= 0 || fileSize(certFile.c_str()) <= 0) continue;
    if (BIO* in = BIO_new_file(keyFile.c_str(), "r")) {
      // A key with a pass phrase cannot be used: never ask on a terminal for one.
      *key = PEM_read_bio_PrivateKey(in, nullptr, noPassphrase, nullptr);
      BIO_free(in);
    }
    if (*key) {
      if (BIO* in = BIO_new_file(certFile.c_str(), "r")) {
        *certificate = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
        BIO_free(in);
      }
    }
    // Errors from unreadable or encrypted files are dropped from the library's error queue.
    ERR_clear_error();
    if (*key && *certificate) return 1;
    EVP_PKEY_free(*key);
    X509_free(*certificate);
    *key = nullptr;
    *certificate = nullptr;
    return 0;
  }
  return 0;
}

