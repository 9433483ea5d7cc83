// The certificate store on real PEM files in a temporary appliance root; parsed fields are
// checked against what openssl(1) reads from the same files.
#include "maint/certstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certfixture.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/shell.h"

namespace fs = std::filesystem;
using namespace certfixture;

namespace {

// The command's output, whatever its exit status.
std::string run(const std::string& command) {
  // pmxtest::sh fills out with the captured output and its status is discarded here, so a failing
  // command still yields whatever text it printed.
  std::string out;
  pmxtest::sh(command, &out);
  return out;
}

std::string upper(std::string s) {
  // The lambda takes unsigned char so std::toupper gets a valid argument for bytes above 0x7f,
  // such as UTF-8 bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string noColons(std::string s) {
  // Normalises hex text for comparison: "de:AD:be" becomes "DEADBE", so a colon-separated value
  // and openssl's plain hex compare equal.
  s.erase(std::remove(s.begin(), s.end(), ':'), s.end());
  return upper(s);
}

// What openssl(1) reads from a certificate, keyed like the record's attributes.
std::map<std::string, std::string> opensslFields(const std::string& file) {
  std::map<std::string, std::string> out;
  // One shell line runs two openssl invocations: the first prints both names in multiline
  // short-name form, ISO dates, serial, subject hash, both key identifiers and the SHA-1
  // fingerprint; the second adds the SHA-256 fingerprint.
  const std::string text = run("openssl x509 -in '" + file +
                               "' -noout -subject -issuer -nameopt utf8,sep_multiline,sname "
                               "-dateopt iso_8601 -startdate -enddate -serial -subject_hash "
                               "-ext subjectKeyIdentifier,authorityKeyIdentifier "
                               "-fingerprint -sha1; openssl x509 -in '" +
                               file + "' -noout -fingerprint -sha256");
  // Translates openssl's short names to the record's attribute keys; a name entry whose key is not
  // listed is skipped.
  static const std::map<std::string, std::string> kShort = {
      {"CN", "cn"}, {"O", "on"}, {"OU", "ou"}, {"L", "ln"}, {"ST", "sn"}, {"C", "ctry"},
      {"DC", "dc"}, {"emailAddress", "mail"}};
  std::istringstream in(text);
  std::string line, section, pendingExt;
  while (std::getline(in, line)) {
    // A bare "subject=" or "issuer=" line opens a name block; the issuer's block gets the "i_"
    // prefix, so its CN lands under "i_cn".
    if (line == "subject=" || line == "issuer=") {
      section = line == "issuer=" ? "i_" : "";
      continue;
    }
    // The indented line after a key-identifier header is that identifier's value. This check comes
    // before the name-entry branch so the value is not parsed as KEY=value.
    if (line.rfind("    ", 0) == 0 && !pendingExt.empty()) {
      out[pendingExt] = line.substr(4);
      pendingExt.clear();
      continue;
    }
    // Name entries look like "    CN=host". The first value per key is kept, except DC, whose
    // repeats are joined with '/': DC=corp then DC=example gives "corp/example", the record's
    // form.
    if (line.rfind("    ", 0) == 0) {
      const std::string entry = line.substr(4);
      const size_t eq = entry.find('=');
      auto it = kShort.find(entry.substr(0, eq));
      if (it == kShort.end()) continue;
      std::string& v = out[section + it->second];
      if (v.empty()) v = entry.substr(eq + 1);
      else if (it->second == "dc") v += "/" + entry.substr(eq + 1);
      continue;
    }
    // Any unindented line ends the current name block, so later indented lines are not filed under
    // subject or issuer.
    section.clear();
    auto value = [&](const char* key) { return line.substr(strlen(key)); };
    // With -dateopt iso_8601 the line reads "notBefore=2020-01-01 00:00:00Z": the year sits at
    // 10..13, the month at 15..16 and the day at 18..19. "notAfter=" is one character shorter, so
    // its offsets are one less.
    if (line.rfind("notBefore=", 0) == 0) {
      out["syear"] = line.substr(10, 4);
      out["smon"] = line.substr(15, 2);
      out["sday"] = line.substr(18, 2);
    } else if (line.rfind("notAfter=", 0) == 0) {
      out["eyear"] = line.substr(9, 4);
      out["emon"] = line.substr(14, 2);
      out["eday"] = line.substr(17, 2);
    } else if (line.rfind("serial=", 0) == 0) {
      out["ser"] = value("serial=");
    } else if (line.rfind("sha1 Fingerprint=", 0) == 0) {
      out["sha1"] = value("sha1 Fingerprint=");
    } else if (line.rfind("sha256 Fingerprint=", 0) == 0) {
      out["sha2"] = value("sha256 Fingerprint=");
    } else if (line.find("Subject Key Identifier") != std::string::npos) {
      pendingExt = "kid";
    } else if (line.find("Authority Key Identifier") != std::string::npos) {
      pendingExt = "i_kid";
    } else if (line.size() == 8 && line.find_first_not_of("0123456789abcdef") == std::string::npos) {
      out["hash"] = line;
    }
  }
  return out;
}

// Each test gets a fresh temporary appliance root with a flash directory. TearDown puts the root
// back to "/" and drops the shared record, so no state passes from one test to the next.
class CertStore : public testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root_ / "flash");
    platform::setRoot(root_.string());
    // release() keeps the record while the generator is requested or running (see AttributeStore),
    // so the state is reset before TearDown calls it.
    certGeneratorState = CERTGEN_IDLE;
  }
  void TearDown() override {
    certGeneratorState = CERTGEN_IDLE;
    CertRequest::release();
    platform::setRoot("/");
  }

  // Maps an appliance path such as "/flash/cert_srv.pem" into the temporary root.
  std::string at(const std::string& appliancePath) const { return platform::path(appliancePath); }
  void put(const std::string& appliancePath, const std::string& bytes) const {
    std::ofstream(at(appliancePath), std::ios::binary) << bytes;
  }
  std::string get(const std::string& appliancePath) const {
    std::ifstream f(at(appliancePath), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // A file outside /flash holding bytes, opened for reading (the upload).
  int upload(const std::string& bytes) const {
    // The upload sits beside flash, not in it, so the listings of flash only ever see files the
    // store itself wrote. Each call rewrites the same file, and the caller owns the returned
    // descriptor.
    const std::string file = (root_ / "upload").string();
    std::ofstream(file, std::ios::binary) << bytes;
    return open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  std::string self(const CertSpec& spec, int bits = 1024) {
    // Builds a certificate for spec over a fresh key of the given size and returns only its PEM
    // text; both OpenSSL objects are freed here.
    EVP_PKEY* key = newKey(bits);
    X509* x = makeCert(spec, key);
    std::string text = pem(x);
    X509_free(x);
    EVP_PKEY_free(key);
    return text;
  }
  static std::string attr(int idx) { return CertRequest::attribute(idx); }
  static std::string text(int type, const char* name, int size = 256) {
    // The buffer is prefilled with '#' and a result of n is taken as the text's length. A
    // non-positive result becomes an empty string, so this helper cannot tell an empty field from
    // a refusal; AttributeTexts checks those results directly.
    std::vector<char> buf(size_t(size), '#');
    int n = certAttributeText(type, name, buf.data(), size);
    return n > 0 ? std::string(buf.data(), size_t(n)) : std::string();
  }

  // temp_ is declared before root_ and members are built in declaration order, so the directory
  // exists before root_ reads its path.
  const pmxtest::TempDir temp_{"pmx-certs."};
  const fs::path root_ = temp_.path();
};

// Two DC entries test joining: the record should read "corp/example".
const Names kSubject = {{"C", "DE"}, {"O", "Org"}, {"CN", "host"}, {"DC", "corp"}, {"DC", "example"}};

TEST_F(CertStore, CertificateFieldsByCase) {
  struct Case {
    const char* what;
    CertSpec spec;
    std::map<int, std::string> expect;  // attribute index -> text ("" = empty)
  };
  // Cases cover SAN text, where only DNS and IP entries are kept and email entries are dropped
  // wherever they stand, and RFC 5280 two-digit UTCTime years: 20 becomes 2020, 49 becomes 2049
  // and 99 becomes 1999.
  const Case cases[] = {
      {"names", {kSubject},
       {{CertRequest::CTRY, "DE"}, {CertRequest::ON, "Org"}, {CertRequest::CN, "host"},
        {CertRequest::DC, "corp/example"}, {CertRequest::OU, ""}, {CertRequest::LN, ""},
        {CertRequest::SN, ""}, {CertRequest::MAIL, ""}, {CertRequest::I_DC, "corp/example"},
        {CertRequest::SAN, ""}}},
      {"dns and ipv6", {kSubject, {}, "20200101000000Z", "20300101000000Z", 1, "DNS:host.example,IP:2001:db8::1"},
       {{CertRequest::SAN, "DNS:host.example, IP:2001:db8::1"}}},
      {"ipv4 first", {kSubject, {}, "20200101000000Z", "20300101000000Z", 1, "IP:10.0.0.1,DNS:a.example,email:x@y"},
       {{CertRequest::SAN, "IP:10.0.0.1, DNS:a.example"}}},
      {"email first", {kSubject, {}, "20200101000000Z", "20300101000000Z", 1, "email:x@y,DNS:a.example"},
       {{CertRequest::SAN, "DNS:a.example"}}},
      // 8 bytes (an address with its mask) is no address of a host: skipped, the rest kept.
      {"ip of 8 bytes",
       {.subject = kSubject, .san = "DNS:a.example,IP:10.0.0.1",
        .rawIp = std::string("\x0a\x00\x00\x00\xff\x00\x00\x00", 8)},
       {{CertRequest::SAN, "DNS:a.example, IP:10.0.0.1"}}},
      {"generalized time", {kSubject, {}, "20200101000000Z", "20491231235959Z"},
       {{CertRequest::EYEAR, "2049"}, {CertRequest::EMON, "12"}, {CertRequest::EDAY, "31"}}},
      {"utc time", {kSubject, {}, "200501000000Z", "491231235959Z"},
       {{CertRequest::EYEAR, "2049"}, {CertRequest::EMON, "12"}, {CertRequest::EDAY, "31"},
        {CertRequest::SYEAR, "2020"}, {CertRequest::SMON, "05"}, {CertRequest::SDAY, "01"}}},
      {"utc time last century", {kSubject, {}, "990101000000Z", "491231235959Z"},
       {{CertRequest::SYEAR, "1999"}, {CertRequest::SMON, "01"}, {CertRequest::SDAY, "01"}}},
      // A value that looks like further fields stays one value.
      {"slash in a value", {{{"O", "Org/CN=evil"}, {"CN", "host"}}},
       {{CertRequest::ON, "Org/CN=evil"}, {CertRequest::CN, "host"}, {CertRequest::I_CN, "host"}}},
      {"utf8", {{{"CN", "Gr\xc3\xbc\xc3\x9f" "e"}, {"L", "K\xc3\xb6ln"}, {"emailAddress", "a@b.example"}}},
       {{CertRequest::CN, "Gr\xc3\xbc\xc3\x9f" "e"}, {CertRequest::LN, "K\xc3\xb6ln"},
        {CertRequest::MAIL, "a@b.example"}, {CertRequest::I_MAIL, "a@b.example"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case overwrites the same slot file, so an expected "" also shows that the previous
    // case's value was cleared.
    put("/flash/cert_srv.pem", self(c.spec));
    // A result of 1 means parsed; certRequestKind records which kind the record now describes.
    ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
    EXPECT_EQ(certRequestKind.load(), CERT_SELF);
    // The attribute's name is streamed so that a failure names the field, not just its index.
    for (const auto& [idx, value] : c.expect) EXPECT_EQ(attr(idx), value) << certAttributeNames[idx];
  }
}

TEST_F(CertStore, FieldsMatchOpenssl) {
  // The leaves below are signed by this CA, so, unlike in the self() cases, the issuer fields
  // differ from the subject fields.
  EVP_PKEY* caKey = newKey();
  CertSpec caSpec{{{"C", "DE"}, {"ST", "Bavaria"}, {"L", "Munich"}, {"O", "Root Org"},
                   {"OU", "CA"}, {"CN", "Root CA"}, {"emailAddress", "ca@example.com"}}};
  caSpec.serial = 0x7fedcba9;
  X509* ca = makeCert(caSpec, caKey);
  EVP_PKEY* key = newKey();
  // The leaves cover three DC values, a pre-2000 UTCTime start with a GeneralizedTime end, a 29
  // February start, an eight-byte serial, and serial 255, whose top bit is set so its DER integer
  // needs a leading zero byte.
  const CertSpec specs[] = {
      {{{"C", "US"}, {"O", "Leaf"}, {"CN", "leaf.example"}, {"DC", "a"}, {"DC", "b"}, {"DC", "c"}},
       caSpec.subject, "990101000000Z", "20491231235959Z", 0x0102030405060708, "DNS:leaf.example"},
      {{{"O", "Org/CN=evil"}, {"CN", "host"}}, caSpec.subject, "20240229120000Z", "20340228120000Z", 255},
      {{{"CN", "no ids"}}, caSpec.subject, "20200101000000Z", "20300101000000Z", 1, "", false},
  };
  int n = 0;
  for (const CertSpec& spec : specs) {
    SCOPED_TRACE(n);
    X509* x = makeCert(spec, key, caKey, ca);
    // n names both the file and the trace, and is bumped after use.
    const std::string file = "/flash/leaf" + std::to_string(n++) + ".pem";
    put(file, pem(x));
    X509_free(x);
    auto want = opensslFields(at(file));
    // An empty SHA-1 means openssl could not parse the file; comparing against an empty map would
    // give misleading failures.
    ASSERT_FALSE(want["sha1"].empty()) << "openssl x509 could not read " << file;
    ASSERT_EQ(loadCertInfo(CERT_IMPORTED, file.c_str()), 1);
    for (const char* name : {"cn", "on", "ou", "ln", "sn", "ctry", "dc", "mail", "i_cn", "i_on",
                             "i_ou", "i_ln", "i_sn", "i_ctry", "i_dc", "i_mail", "syear", "smon",
                             "sday", "eyear", "emon", "eday", "sha1", "sha2"})
      EXPECT_EQ(attr(certAttributeIndex(name)), want[name]) << name;
    // openssl prints the serial as plain hex while the record may use colon-separated hex, so
    // these three fields are compared with colons and case removed.
    for (const char* name : {"ser", "kid", "i_kid"})
      EXPECT_EQ(noColons(attr(certAttributeIndex(name))), noColons(want[name])) << name;
    char hash[16];
    // Formats the hash the way openssl prints it: eight zero-padded lowercase hex digits.
    snprintf(hash, sizeof hash, "%08lx", certSubjectHash.load());
    EXPECT_EQ(hash, want["hash"]);
    // 59 is 20 bytes at two hex digits each plus 19 colons; 95 is 32 × 2 plus 31 colons.
    EXPECT_EQ(attr(CertRequest::SHA1).size(), 59u);
    EXPECT_EQ(attr(CertRequest::SHA2).size(), 95u);
    // All leaves share one key made by newKey() with its default size, so the expected size is the
    // same each time.
    EXPECT_EQ(keyBits(), 1024);
  }
  // After the loop these hold the last leaf's values, whose subject "no ids" differs from the CA
  // subject that is its issuer.
  EXPECT_NE(certSubjectHash.load(), certIssuerHash.load());
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(caKey);
}

TEST_F(CertStore, RequestLeavesCertificateFieldsEmpty) {
  EVP_PKEY* key = newKey(2048);
  X509_REQ* req = makeRequest(kSubject, key, "DNS:host.example,IP:192.0.2.10");
  put("/flash/cert_req.pem", pem(req));
  X509_REQ_free(req);
  EVP_PKEY_free(key);
  // An earlier certificate's fields must not survive.
  put("/flash/cert_srv.pem", self({{{"CN", "before"}, {"O", "X"}}}));
  // Loading a certificate first fills the certificate-only fields, so the request load below has
  // to clear them.
  ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
  ASSERT_EQ(loadCertInfo(CERT_REQUEST), 1);
  EXPECT_EQ(certRequestKind.load(), CERT_REQUEST);
  EXPECT_EQ(attr(CertRequest::CN), "host");
  EXPECT_EQ(attr(CertRequest::DC), "corp/example");
  EXPECT_EQ(attr(CertRequest::SAN), "DNS:host.example, IP:192.0.2.10");
  EXPECT_EQ(keyBits(), 2048);
  // Serial, dates, key identifiers and fingerprints come only from a certificate.
  for (int idx : {CertRequest::SER, CertRequest::SYEAR, CertRequest::SMON, CertRequest::SDAY,
                  CertRequest::EYEAR, CertRequest::EMON, CertRequest::EDAY, CertRequest::KID,
                  CertRequest::I_KID, CertRequest::SHA1, CertRequest::SHA2})
    EXPECT_EQ(attr(idx), "") << certAttributeNames[idx];
  // Relies on the issuer indices from I_CN to I_MAIL being consecutive.
  for (int idx = CertRequest::I_CN; idx <= CertRequest::I_MAIL; ++idx)
    EXPECT_EQ(attr(idx), "") << certAttributeNames[idx];
  // The request's PEM text for the page.
  const std::string want = get("/flash/cert_req.pem");
  // With room enough, "text" returns the request file byte for byte.
  EXPECT_EQ(text(CERT_REQUEST, "text", 4096), want);
  // A 40-byte buffer returns 39 characters, one byte being kept for the terminating zero: this
  // text is cut to fit, not refused.
  EXPECT_EQ(text(CERT_REQUEST, "text", 40), want.substr(0, 39));
}

// The key size as the key type counts it: an EC key's bits are its curve's, not its signature's.
TEST_F(CertStore, KeyBitsByKeyType) {
  struct Case {
    const char* what;
    // A plain function pointer; the RSA lambda captures nothing, so it converts to one.
    EVP_PKEY* (*key)();
    int bits;
  };
  const Case cases[] = {
      {"RSA 2048", [] { return newKey(2048); }, 2048},
      {"EC P-256", newEcKey, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The same key signs both the certificate and the request, so both loads must report the same
    // size.
    EVP_PKEY* key = c.key();
    ASSERT_NE(key, nullptr);
    X509* x = makeCert({kSubject}, key);
    put("/flash/cert_srv.pem", pem(x));
    X509_free(x);
    X509_REQ* req = makeRequest(kSubject, key);
    put("/flash/cert_req.pem", pem(req));
    X509_REQ_free(req);
    // The key is freed before loading: the loads read only the files.
    EVP_PKEY_free(key);
    ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
    EXPECT_EQ(keyBits(), c.bits);
    EXPECT_EQ(text(CERT_SELF, "bits"), std::to_string(c.bits));
    ASSERT_EQ(loadCertInfo(CERT_REQUEST), 1);
    EXPECT_EQ(keyBits(), c.bits);
  }
}

TEST_F(CertStore, UnreadableInputs) {
  EXPECT_EQ(loadCertInfo(CERT_SELF), 0);  // missing
  put("/flash/cert_srv.pem", "not a certificate\n");
  EXPECT_EQ(loadCertInfo(CERT_SELF), 0);
  // A failed parse still records which kind was asked for.
  EXPECT_EQ(certRequestKind.load(), CERT_SELF);
  // 42 names no certificate kind, and the load fails.
  EXPECT_EQ(loadCertInfo(42), 0);
  int fd = upload("garbage");
  // Given a descriptor, the load reads from it and, as checked next, closes it; CertRdWrite leaves
  // its upload open instead (see UploadSizesAndModes).
  EXPECT_EQ(loadCertInfo(CERT_CA, nullptr, fd), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the descriptor is closed by the load";
}

TEST_F(CertStore, AttributeTexts) {
  CertSpec spec{kSubject, {}, "20200501000000Z", "20301231000000Z"};
  put("/flash/cert_srv.pem", self(spec, 2048));
  ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
  EXPECT_EQ(text(CERT_SELF, "cn"), "host");
  // Dates read back as yyyy/mm/dd.
  EXPECT_EQ(text(CERT_SELF, "start"), "2020/05/01");
  EXPECT_EQ(text(CERT_SELF, "end"), "2030/12/31");
  EXPECT_EQ(text(CERT_SELF, "bits"), "2048");
  EXPECT_EQ(text(CERT_SELF, "ou"), "");
  // An unknown name gives this literal text, not an empty result.
  EXPECT_EQ(text(CERT_SELF, "nonsense"), "-- internal error --");
  // Too long for the buffer: nothing.
  char small[32];
  // SHA-1 needs 59 characters plus the zero byte. Unlike the request's "text", this field is
  // refused whole rather than cut.
  EXPECT_EQ(certAttributeText(CERT_SELF, "sha1", small, 32), 0);
  // Below 32 bytes nothing is written at all.
  char tiny[31];
  // The '#' fill lets the check below show that not even a terminator was written.
  memset(tiny, '#', sizeof tiny);
  EXPECT_EQ(certAttributeText(CERT_SELF, "cn", tiny, 31), 0);
  EXPECT_EQ(tiny[0], '#');
}

TEST_F(CertStore, StateByFilePresence) {
  // The generated and imported kinds look at the key file only, without parsing it.
  EXPECT_EQ(text(CERT_SELF, "state"), "MISSING");
  // The content is never parsed, so any bytes count.
  put("/flash/cert_pkey.pem", "anything");
  EXPECT_EQ(text(CERT_SELF, "state"), "ISSUED");
  // An empty file still counts: the file only has to exist.
  put("/flash/cert_fpkey.pem", "");
  EXPECT_EQ(text(CERT_IMPORTED, "state"), "ISSUED");
  // Other kinds must parse.
  put("/flash/cert_rcert.pem", "junk");
  // The issued kind parses its file, so junk reads as MISSING.
  EXPECT_EQ(text(CERT_ISSUED, "state"), "MISSING");
  put("/flash/cert_rcert.pem", self({{{"CN", "issued"}}}));
  EXPECT_EQ(text(CERT_ISSUED, "state"), "ISSUED");
  // Asking for the issued state also loads that certificate into the record.
  EXPECT_EQ(attr(CertRequest::CN), "issued");
}

TEST_F(CertStore, UploadSizesAndModes) {
  const std::string cert = self({{{"CN", "up"}}});
  EVP_PKEY* k = newKey();
  const std::string key = pem(k);
  EVP_PKEY_free(k);
  struct Case {
    const char* what;
    int slot;
    size_t size;
    mode_t umask;
    int result;
    const char* mode;
    bool isKey = false;
  };
  // The limit is 20480 bytes, and one more stores nothing. Certificates are stored as 644, keys
  // and the MIME certificate as 600, under umask 0 and 077 alike, so the stored mode does not
  // follow the umask.
  const Case cases[] = {
      {"exactly the limit", CERT_ISSUED, 20480, 077, 1, "644"},
      {"one byte over", CERT_ISSUED, 20481, 077, 0, nullptr},
      {"certificate, umask 0", CERT_ISSUED, 0, 0, 1, "644"},
      {"mime certificate", CERT_MIME, 0, 0, 1, "600"},
      // Stored, but there is no certificate to read back.
      {"key, umask 0", CERT_IMPORTED_KEY, 0, 0, 0, "600", true},
      {"key, umask 077", CERT_IMPORTED_KEY, 0, 077, 0, "600", true},
      {"slot out of range", 10, 0, 077, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.isKey ? key : cert;
    // Pads the upload with newlines to exactly c.size bytes; only certificate cases set a size, so
    // cert.size() is the right base.
    if (c.size) bytes += std::string(c.size - cert.size(), '\n');
    // certPath is only asked for valid slots; the out-of-range case has no target.
    const std::string target = c.slot < kCertSlots ? certPath(c.slot) : "";
    // Removes the file left by the previous case, so the existence checks below see only this
    // case's result.
    if (!target.empty()) unlink(at(target).c_str());
    int fd = upload(bytes);
    // The umask is changed only around the write and restored right after, since it is
    // process-wide.
    const mode_t old = umask(c.umask);
    EXPECT_EQ(CertRdWrite(CertRequest::instance(), c.slot, fd), c.result);
    umask(old);
    // The store does not close the caller's descriptor; the test closes it.
    EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the upload stays open";
    close(fd);
    if (c.mode) {
      // stat -c %a prints the octal mode, and tr drops the newline.
      EXPECT_EQ(run("stat -c %a '" + at(target) + "' | tr -d '\\n'"), c.mode);
      EXPECT_EQ(get(target), bytes);
    } else if (!target.empty()) {
      EXPECT_FALSE(fs::exists(at(target)));
    }
  }
  // A stored certificate is read back into the record.
  int fd = upload(cert);
  // The record pointer may be null here and the write still succeeds.
  ASSERT_EQ(CertRdWrite(nullptr, CERT_ISSUED, fd), 1);
  close(fd);
  EXPECT_EQ(attr(CertRequest::CN), "up");
  // Nothing temporary is left beside the files.
  for (const auto& entry : fs::directory_iterator(root_ / "flash"))
    EXPECT_EQ(entry.path().filename().string().find(".pem."), std::string::npos) << entry.path();
}

TEST_F(CertStore, FailedCopyKeepsTheOldFile) {
  put("/flash/cert_mime.pem", "old");
  // A descriptor that cannot be read: the copy fails half-way in.
  const std::string file = (root_ / "upload").string();
  std::ofstream(file) << self({{{"CN", "new"}}});
  // Opened write-only, so every read from it fails.
  int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(CertRdWrite(nullptr, CERT_MIME, fd), 0);
  close(fd);
  // The refused copy must leave the old file's content as it was.
  EXPECT_EQ(get("/flash/cert_mime.pem"), "old");
  // Only cert_mime.pem is in flash: neither a partial nor a temporary file remains.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "flash"), fs::directory_iterator()), 1);
}

TEST_F(CertStore, CaUploadNamedByItsSubjectHash) {
  const std::string ca = self({{{"CN", "Some CA"}, {"O", "CA Org"}}});
  // The upload's read position does not matter.
  int fd = upload(ca);
  // The descriptor points at the end of the file; success shows the upload is read from its start.
  lseek(fd, 0, SEEK_END);
  ASSERT_EQ(CertRdWrite(nullptr, CERT_CA, fd), 1);
  close(fd);
  // Checks that no cert.tmp remains; stderr is discarded, so a missing file gives empty output.
  const std::string hash = run("openssl x509 -noout -subject_hash -in '" + at("/flash/cert.tmp") +
                               "' 2>/dev/null; true");  // no such file: empty
  EXPECT_EQ(hash, "");
  std::ofstream(root_ / "ca.pem") << ca;
  std::string want = run("openssl x509 -noout -subject_hash -in '" + (root_ / "ca.pem").string() + "'");
  // Strips openssl's trailing newline from the hash.
  want.erase(want.find_last_not_of('\n') + 1);
  // CA certificates are stored as <subject hash>.0, OpenSSL's hashed-directory naming.
  const std::string name = "/flash/" + want + ".0";
  ASSERT_TRUE(fs::exists(at(name))) << name;
  EXPECT_EQ(get(name), ca);
  EXPECT_EQ(run("stat -c %a '" + at(name) + "' | tr -d '\\n'"), "600");

  // A garbage upload is not stored anywhere.
  fd = upload("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(CertRdWrite(nullptr, CERT_CA, fd), 0);
  close(fd);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "flash"), fs::directory_iterator()), 1);

  // Root link: only CA file names of the store.
  for (const char* bad : std::initializer_list<const char*>{"/flash/../etc/p", "/etc/passwd", "/flash/ABCDEF01.0", "/flash/abcdef0.0",
                          "/flash/abcdef012.0", "/flash/abcdef01.0/", "/flash/abcdef01.1", "", nullptr}) {
    SCOPED_TRACE(bad ? bad : "null");
    EXPECT_EQ(linkRootCert(bad), 0);
    EXPECT_FALSE(fs::is_symlink(at("/flash/cert_root.pem")));
    // Empty and null are replaced by a traversal path for removal; the stored CA's survival of all
    // these calls is checked after the loop.
    removeCertFile(CERT_CA, bad && *bad ? bad : "/flash/../flash/x");
  }
  EXPECT_TRUE(fs::exists(at(name)));
  ASSERT_EQ(linkRootCert(name.c_str()), 1);
  EXPECT_TRUE(fs::is_symlink(at("/flash/cert_root.pem")));
  // The link must resolve to the stored CA file itself.
  EXPECT_TRUE(fs::equivalent(at("/flash/cert_root.pem"), at(name)));
  EXPECT_EQ(checkRootCert(), 1);
  removeCertFile(CERT_CA, name.c_str());
  EXPECT_FALSE(fs::exists(at(name)));
}

TEST_F(CertStore, CheckRootCertRepairs) {
  const std::string ca = self({{{"CN", "Root"}}});
  std::ofstream(root_ / "ca.pem") << ca;
  std::string hash = run("openssl x509 -noout -subject_hash -in '" + (root_ / "ca.pem").string() + "'");
  hash.erase(hash.find_last_not_of('\n') + 1);
  const std::string name = "/flash/" + hash + ".0";
  const std::string link = at("/flash/cert_root.pem");

  // No link: fine.
  EXPECT_EQ(checkRootCert(), 1);

  // A plain file moves to its hash name and is linked there.
  put("/flash/cert_root.pem", ca);
  put(name, "stale");
  EXPECT_EQ(checkRootCert(), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(get(name), ca);
  EXPECT_EQ(checkRootCert(), 1);

  // A link to a certificate that is not stored under its hash name is dropped.
  put("/flash/other.pem", ca);
  fs::remove(link);
  fs::create_symlink(at("/flash/other.pem"), link);
  fs::remove(at(name));
  EXPECT_EQ(checkRootCert(), 0);
  // symlink_status looks at the link itself, so this proves the link is gone, not just its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));

  // Dangling and unreadable ones too.
  fs::create_symlink(at("/flash/gone.0"), link);
  EXPECT_EQ(checkRootCert(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  put("/flash/cert_root.pem", "junk");
  EXPECT_EQ(checkRootCert(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(CertStore, RemoveCertFileBySlot) {
  for (int slot = 0; slot < kCertSlots; ++slot) put(certPath(slot), "x");
  // Slots 10 and -1 are out of range and must remove nothing, as checked next.
  removeCertFile(10);
  removeCertFile(-1);
  for (int slot = 0; slot < kCertSlots; ++slot) EXPECT_TRUE(fs::exists(at(certPath(slot))));
  for (int slot = 0; slot < kCertSlots; ++slot) {
    removeCertFile(slot);
    EXPECT_FALSE(fs::exists(at(certPath(slot)))) << slot;
  }
}

TEST_F(CertStore, AttributeStore) {
  // After TearDown's release no record exists: writing fails with 1 and reading gives "".
  EXPECT_EQ(CertRequest::setAttribute(0, "x"), 1) << "no record";
  EXPECT_EQ(CertRequest::attribute(0), "");
  EXPECT_EQ(keyBits(), 0);
  CertRequest::instance();
  // instance() creates the record; with no key loaded, 2048 is what keyBits reports.
  EXPECT_EQ(keyBits(), 2048);

  // Index and offset together must name one of the 31 attributes.
  EXPECT_EQ(CertRequest::setAttribute(30, "last"), 0);
  // Index plus offset must land in 0..30: 6+25=31, 31, -1, 6-7=-1 and 0+INT32_MAX are all refused.
  EXPECT_EQ(CertRequest::setAttribute(6, "x", -1, 25), 1);
  EXPECT_EQ(CertRequest::setAttribute(31, "x"), 1);
  EXPECT_EQ(CertRequest::setAttribute(-1, "x"), 1);
  EXPECT_EQ(CertRequest::setAttribute(6, "x", -1, -7), 1);
  EXPECT_EQ(CertRequest::setAttribute(0, "x", -1, INT32_MAX), 1);
  uint8_t bytes[4] = {0xde, 0xad, 0xbe, 0xef};
  // setHexAttribut returns 1 only when it stored hex text, so both refusals return 0: index
  // 8+23=31 is out of range and the other call has zero bytes.
  EXPECT_EQ(CertRequest::setHexAttribut(8, bytes, 4, 23), 0);
  EXPECT_EQ(CertRequest::setHexAttribut(8, bytes, 0), 0);
  // The refused writes left attribute 30 untouched.
  EXPECT_EQ(CertRequest::attribute(30), "last");

  // Appending: DC behind '/', anything else behind ','; a prefix goes in front of the text.
  EXPECT_EQ(CertRequest::setAttribute(6, "corp"), 0);
  // Appending with offset 0 to index 6 joins with '/', the DC separator.
  EXPECT_EQ(CertRequest::setAttribute(6, "example", -1, 0, nullptr, true), 0);
  EXPECT_EQ(CertRequest::attribute(6), "corp/example");
  // 6+22 addresses attribute 28; as it is unset, the append simply stores "org".
  EXPECT_EQ(CertRequest::setAttribute(6, "org", -1, 22, nullptr, true), 0);  // i_dc, unset
  EXPECT_EQ(CertRequest::attribute(28), "org");
  EXPECT_EQ(CertRequest::setAttribute(6, "net", -1, 22, nullptr, true), 0);
  EXPECT_EQ(CertRequest::attribute(28), "org/net");
  EXPECT_EQ(CertRequest::setAttribute(7, "a", -1, 0, "DNS:"), 0);
  // Writing attribute 0 makes attribute 7 no longer the latest string in the area.
  EXPECT_EQ(CertRequest::setAttribute(0, "cn"), 0);
  // Not the latest string any more: the joined text is stored anew, the others stay.
  EXPECT_EQ(CertRequest::setAttribute(7, "b", -1, 0, " DNS:", true), 0);
  EXPECT_EQ(CertRequest::attribute(7), "DNS:a, DNS:b");
  EXPECT_EQ(CertRequest::attribute(0), "cn");
  EXPECT_EQ(CertRequest::attribute(6), "corp/example");
  // A length cuts the text; a zero byte ends it.
  EXPECT_EQ(CertRequest::setAttribute(1, "abcdef", 3), 0);
  EXPECT_EQ(CertRequest::attribute(1), "abc");
  // The length is 5, but the zero byte after "ab" ends the text.
  EXPECT_EQ(CertRequest::setAttribute(2, std::string("ab\0cd", 5).c_str(), 5), 0);
  EXPECT_EQ(CertRequest::attribute(2), "ab");
  EXPECT_EQ(CertRequest::setHexAttribut(8, bytes, 4), 1);
  EXPECT_EQ(CertRequest::attribute(8), "de:ad:be:ef");

  // Filling the area: a text that does not fit is not stored, the hex writer stops at the end.
  CertRequest::clearAttributes();
  // With 11 bytes left, the ten-character text is refused whole. The hex writer stores what fits,
  // here "00:01:02", and returns 1; the next hex call finds no room and returns 0.
  const std::string big(CertRequest::kAreaSize - 2 - 10, 'x');  // leaves 11 bytes behind it
  ASSERT_EQ(CertRequest::setAttribute(0, big.c_str()), 0);
  EXPECT_EQ(CertRequest::setAttribute(1, "0123456789"), 1);
  EXPECT_EQ(CertRequest::attribute(1), "");
  uint8_t many[64];
  for (int i = 0; i < 64; ++i) many[i] = uint8_t(i);
  EXPECT_EQ(CertRequest::setHexAttribut(9, many, 64), 1);
  EXPECT_EQ(CertRequest::attribute(9), "00:01:02");
  EXPECT_EQ(CertRequest::setHexAttribut(8, many, 64), 0);
  EXPECT_EQ(CertRequest::setAttribute(3, ""), 0) << "an empty text still fits";
  EXPECT_EQ(CertRequest::setAttribute(3, "y"), 1);
  EXPECT_EQ(CertRequest::attribute(0), big);

  // The generator's input survives a release while it is asked for or running.
  certGeneratorState = CERTGEN_REQUESTED;
  CertRequest::release();
  EXPECT_TRUE(CertRequest::exists());
  certGeneratorState = CERTGEN_FINISHED;
  CertRequest::release();
  EXPECT_FALSE(CertRequest::exists());
  EXPECT_EQ(certGeneratorState.load(), CERTGEN_IDLE);
  EXPECT_EQ(CertRequest::attribute(0), "");
}

TEST_F(CertStore, ActivePair) {
  EVP_PKEY *key = nullptr;
  X509* cert = nullptr;
  // With no files the call fails and sets both out pointers to null.
  EXPECT_EQ(loadActivePair(&key, &cert), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(cert, nullptr);
  auto pair = [&](const char* cn, const char* keyPath, const char* certPath) {
    EVP_PKEY* k = newKey();
    X509* x = makeCert({{{"CN", cn}}}, k);
    put(keyPath, pem(k));
    put(certPath, pem(x));
    X509_free(x);
    EVP_PKEY_free(k);
  };
  pair("generated", "/flash/cert_pkey.pem", "/flash/cert_srv.pem");
  // Empty imported files do not take over from the generated pair.
  put("/flash/cert_fpkey.pem", "");
  put("/flash/cert_fsrv.pem", "");
  auto cnOf = [](X509* x) {
    char buf[64] = {};
    // buf starts zeroed, so a certificate without a CN reads as "".
    X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  };
  ASSERT_EQ(loadActivePair(&key, &cert), 1);
  EXPECT_EQ(cnOf(cert), "generated");
  EVP_PKEY_free(key);
  X509_free(cert);
  // Once the imported pair parses, it is chosen over the generated one; the caller frees what it
  // receives.
  pair("imported", "/flash/cert_fpkey.pem", "/flash/cert_fsrv.pem");
  ASSERT_EQ(loadActivePair(&key, &cert), 1);
  EXPECT_EQ(cnOf(cert), "imported");
  EVP_PKEY_free(key);
  X509_free(cert);
  // The imported pair chosen but unreadable: no pair, nothing left to free.
  put("/flash/cert_fsrv.pem", "junk");
  EXPECT_EQ(loadActivePair(&key, &cert), 0);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(cert, nullptr);
}

TEST_F(CertStore, LockAndRecordAcrossThreads) {
#ifndef __SANITIZE_THREAD__
  // Without the lock held, unlocking complains (a misuse ThreadSanitizer reports by itself).
  EXPECT_EQ(certUnlock(), 0);
#endif
  put("/flash/cert_srv.pem", self({{{"CN", "threads"}, {"O", "Org"}}}));
  std::atomic<bool> stop{false};
  std::atomic<int> inside{0}, overlaps{0};
  std::vector<std::thread> threads;
  // Two threads contend for the lock; inside counts the holders, so any overlap shows two holders
  // at once.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        certLock();
        if (inside.fetch_add(1) != 0) ++overlaps;
        inside.fetch_sub(1);
        certUnlock();
      }
    });
  // Loads and releases the record 200 times while the reader below runs.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) {
      loadCertInfo(CERT_SELF);
      CertRequest::release();
    }
  });
  threads.emplace_back([&] {
    while (!stop) {
      // A reader must see the CN either empty, after a release, or whole.
      const std::string cn = CertRequest::attribute(CertRequest::CN);
      EXPECT_TRUE(cn.empty() || cn == "threads") << cn;
    }
  });
  // The loader is the only thread that ends by itself; the others spin until stop is set.
  threads[2].join();
  stop = true;
  for (size_t i = 0; i < threads.size(); ++i)
    if (i != 2) threads[i].join();
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
