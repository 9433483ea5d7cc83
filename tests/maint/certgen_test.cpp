// The certificate generator as product 353 (hw_project 278, 2020, month 6, serial_no 35301):
// the submit's checks, the subject, SAN and validity builders and the serial number as tables,
// and whole generations into the product root's /flash, read back by openssl(1) and by the
// store's own loader.
#include "maint/certgen.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "maint/certstore.h"
#include "platform/paths.h"
#include "support/product_root.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// Registered during static initialisation, so the product root exists before any test runs. The
// returned pointer is only kept.
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

using pmxtest::Ran;
using pmxtest::ran;

using pmxtest::slurp;

// -1 for a missing file, so a mode check also fails when the file is absent. The 07777 mask keeps
// the setuid, setgid and sticky bits along with the permissions.
int modeOf(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Maps an appliance path such as "/flash" into the product root.
std::string at(const std::string& appliancePath) { return platform::path(appliancePath); }
std::string file(int slot) { return at(certPath(slot)); }

using Attributes = std::map<std::string, std::string>;  // attribute name -> text

// The record holding exactly these attributes.
void fill(const Attributes& attributes, int bits = 1024) {
  // instance() comes first so the record exists before it is cleared. A failed ASSERT returns only
  // from fill, and the calling test goes on.
  CertRequest::instance();
  CertRequest::clearAttributes();
  for (const auto& [name, value] : attributes) {
    const int idx = certAttributeIndex(name.c_str());
    ASSERT_GE(idx, 0) << name;
    ASSERT_EQ(CertRequest::setAttribute(idx, value.c_str(), int(value.size())), 0) << name;
  }
  CertRequest::setKeyBits(bits);
}

// The four attributes that submit demands, as the "no on", "no cn", "no ln" and "no ctry" cases
// show.
const Attributes kSubject = {{"cn", "host.example"}, {"on", "Org"}, {"ln", "City"}, {"ctry", "DE"}};
Attributes with(Attributes base, const Attributes& more) {
  for (const auto& [k, v] : more) base[k] = v;
  return base;
}
// The start must be exactly "YYYY-MM-DD". The end is cut at its dashes instead, so "10000-01-01"
// gives eyear 10000, emon 01 and eday 01.
Attributes dated(const std::string& start, const std::string& end, Attributes base = kSubject) {
  // "YYYY-MM-DD"
  return with(base, {{"syear", start.substr(0, 4)}, {"smon", start.substr(5, 2)}, {"sday", start.substr(8)},
                     {"eyear", end.substr(0, end.find('-'))},
                     {"emon", end.substr(end.find('-') + 1, 2)}, {"eday", end.substr(end.rfind('-') + 1)}});
}

class CertGen : public ::testing::Test {
protected:
  // Each test starts with an empty /flash, an idle generator and no request record, so no test
  // sees another test's files or state.
  void SetUp() override {
    fs::remove_all(at("/flash"));
    fs::create_directories(at("/flash"));
    certGeneratorState = CERTGEN_IDLE;
    CertRequest::release();
  }
  void TearDown() override {
    certGeneratorState = CERTGEN_IDLE;
    CertRequest::release();
    fs::remove_all(at("/flash"));
  }
  // A generation of kind in this thread, as the task runs it.
  static void generate(const Attributes& attributes, int kind, int bits = 1024) {
    fill(attributes, bits);
    ASSERT_EQ(CertRequest::submit(kind), 1);
    generateCertificate(CertRequest::instance());
    EXPECT_EQ(certGeneratorState.load(), CERTGEN_FINISHED);
    EXPECT_TRUE(certGeneratorDone());
  }
  static std::string x509(const std::string& options, int slot = CERT_SELF) {
    return ran("openssl x509 -in " + file(slot) + " -noout " + options).out;
  }
};

// Gregorian leap years: 2000 is one, 2100 is not. Years below 2000 or above 9999, month 0 or 13,
// and day 0 are all refused.
TEST(ValidDate, ByCase) {
  const struct {
    int y, m, d, valid;
  } cases[] = {
      {2024, 2, 29, 1}, {2023, 2, 29, 0}, {2000, 2, 29, 1}, {2100, 2, 29, 0}, {2023, 2, 28, 1},
      {2024, 4, 31, 0}, {2024, 12, 31, 1}, {2024, 13, 1, 0}, {2024, 0, 1, 0},  {2024, 1, 0, 0},
      {1999, 12, 31, 0}, {9999, 12, 31, 1}, {10000, 1, 1, 0}, {-2024, 1, 1, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validDate(c.y, c.m, c.d), c.valid) << c.y << "-" << c.m << "-" << c.d;
}

// Kind 6, the signing request, needs no dates. Even a refused submit stores its kind, as the
// certRequestKind check on every case shows.
TEST_F(CertGen, SubmitByCase) {
  const struct {
    const char* what;
    Attributes attributes;
    int kind;
    int accepted;
  } cases[] = {
      {"no on", dated("2024-01-01", "2025-01-01", {{"cn", "h"}, {"ln", "L"}, {"ctry", "DE"}}), 0, 0},
      {"no cn", dated("2024-01-01", "2025-01-01", {{"on", "O"}, {"ln", "L"}, {"ctry", "DE"}}), 0, 0},
      {"no ln", dated("2024-01-01", "2025-01-01", {{"cn", "h"}, {"on", "O"}, {"ctry", "DE"}}), 0, 0},
      {"no ctry", dated("2024-01-01", "2025-01-01", {{"cn", "h"}, {"on", "O"}, {"ln", "L"}}), 0, 0},
      {"no ou needed", dated("2024-01-01", "2025-01-01"), 0, 1},
      {"leap days", dated("2024-02-29", "2026-02-28"), 0, 1},
      {"no 2023-02-29", dated("2023-02-29", "2026-02-28"), 0, 0},
      {"start after end", dated("2025-01-02", "2025-01-01"), 0, 0},
      {"start equals end", dated("2025-01-01", "2025-01-01"), 0, 1},
      {"no dates", kSubject, 0, 0},
      {"request without dates", kSubject, 6, 1},
      {"request without on", {{"cn", "h"}, {"ln", "L"}, {"ctry", "DE"}}, 6, 0},
      {"year 10000", dated("2024-01-01", "10000-01-01"), 0, 0},
      {"end 2050", dated("2024-01-01", "2050-01-01"), 3, 1},
      {"year 1999", dated("1999-01-01", "2025-01-01"), 0, 0},
  };
  for (const auto& c : cases) {
    // An accepted submit leaves the state at CERTGEN_REQUESTED, which would make every later case
    // refused, so the state is reset for each case.
    certGeneratorState = CERTGEN_IDLE;
    fill(c.attributes);
    EXPECT_EQ(CertRequest::submit(c.kind), c.accepted) << c.what;
    EXPECT_EQ(certRequestKind.load(), c.kind) << c.what;
    EXPECT_EQ(certGeneratorState.load(), c.accepted ? CERTGEN_REQUESTED : CERTGEN_IDLE) << c.what;
  }
  // Asked for already: a second submit changes nothing.
  fill(kSubject);
  // The request is taken, so the next submit is refused and keeps kind 6.
  EXPECT_EQ(CertRequest::submit(6), 1);
  fill(dated("2024-01-01", "2025-01-01"));
  EXPECT_EQ(CertRequest::submit(0), 0);
  EXPECT_EQ(certRequestKind.load(), 6);
  EXPECT_EQ(certGeneratorState.load(), CERTGEN_REQUESTED);
}

TEST(SubjectAltName, ByCase) {
  const struct {
    const char* san;
    const char* text;
  } cases[] = {
      {" host.example , ,10.1.2.3,,fe80::1", "DNS:host.example, IP:10.1.2.3, IP:fe80::1"},
      {"10.1.2.255", "DNS:10.1.2.255"},
      {"host:8080,a.example,10.0.0.1", "DNS:a.example, IP:10.0.0.1"},
      {"host:8080", ""},
      {"fe80::1%eth0,::ffff:10.0.0.1", "IP:::ffff:10.0.0.1"},
      {"", ""},
      {" , ,", ""},
      {"a b.example  ", "DNS:a b.example"},
      {"0.0.0.0,1.0.0.124", "DNS:0.0.0.0, DNS:1.0.0.124"},
  };
  for (const auto& c : cases) EXPECT_EQ(subjectAltNameText(c.san), c.text) << c.san;
  // At most 255 characters; the first entry that does not fit ends the list.
  const std::string label(60, 'a');
  std::string san;
  for (int i = 0; i < 6; ++i) san += label + std::to_string(i) + ".example,";
  san += "b.example";
  const std::string text = subjectAltNameText(san);
  EXPECT_LE(text.size(), 255u);
  EXPECT_NE(text.find("aaaa2.example"), std::string::npos);
  EXPECT_EQ(text.find("aaaa3.example"), std::string::npos);
  EXPECT_EQ(text.find("b.example"), std::string::npos);
}

TEST(SerialNumber, ByCase) {
  // Each field shows as decimal digits in the hex value: 353, 2020, 7 and 1234 give 0x0353 2020 07
  // 1234.
  EXPECT_EQ(certSerialNumber(353, 2020, 7, 1234), 0x03532020071234u);
  EXPECT_EQ(certSerialNumber(278, 2020, 6, 35301), 0x02782020063301u);
  EXPECT_EQ(certSerialNumber(9999, 9999, 12, 9999), 0x99999999129999u);
  // The identity of the product root.
  EXPECT_EQ(certSerialNumber(), 0x02782020063301u);
}

TEST_F(CertGen, ValidityTexts) {
  // 15 characters of GeneralizedTime plus the terminating NUL.
  char before[16], after[16];
  fill(dated("2020-06-01", "2050-01-01"));
  EXPECT_EQ(certValidityTexts(CertRequest::instance(), before, after), 1);
  EXPECT_STREQ(before, "20200601000000Z");
  EXPECT_STREQ(after, "20500101000000Z");
  fill(dated("2020-06-01", "10000-01-01"));
  // A date that fails returns 0 and leaves the after text empty.
  EXPECT_EQ(certValidityTexts(CertRequest::instance(), before, after), 0);
  EXPECT_STREQ(after, "");
}

TEST_F(CertGen, SelfSignedCertificate) {
  // A umask of 0 means the modes checked below are the ones the generator sets itself.
  const mode_t old = umask(0);
  generate(with(dated("2020-06-01", "2050-01-01"),
                {{"ou", "Unit"}, {"sn", "Bayern"}, {"ln", "M\xc3\xbcnchen"}, {"dc", "corp/example/"},
                 {"mail", "a@b.example"}, {"san", "host.example,10.1.2.3,host:8080,fe80::1"}}),
           0);
  umask(old);
  EXPECT_EQ(modeOf(file(CERT_KEY)), 0600);
  EXPECT_EQ(modeOf(file(CERT_SELF)), 0644);
  EXPECT_NE(slurp(file(CERT_KEY)).find("BEGIN PRIVATE KEY"), std::string::npos);
  // The serial comes from the product root's identity, not from the attributes.
  EXPECT_EQ(x509("-serial"), "serial=02782020063301\n");
  EXPECT_EQ(x509("-startdate -enddate"), "notBefore=Jun  1 00:00:00 2020 GMT\nnotAfter=Jan  1 00:00:00 2050 GMT\n");
  EXPECT_EQ(x509("-subject -nameopt utf8,sep_comma_plus_space"),
            "subject=C=DE, ST=Bayern, L=M\xc3\xbcnchen, O=Org, OU=Unit, CN=host.example, DC=corp, DC=example, "
            "emailAddress=a@b.example\n");
  EXPECT_EQ(x509("-ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n    DNS:host.example, IP Address:10.1.2.3, "
            "IP Address:FE80:0:0:0:0:0:0:1\n");
  // -no_check_time keeps the check independent of today's date.
  const Ran verify = ran("openssl verify -no_check_time -CAfile " + file(CERT_SELF) + " " + file(CERT_SELF));
  EXPECT_NE(verify.out.find(": OK"), std::string::npos) << verify.out;
  EXPECT_EQ(ran("openssl pkey -in " + file(CERT_KEY) + " -pubout").out, x509("-pubkey"));
  // The store reads it back: the names as they went in, the identifiers equal.
  ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
  EXPECT_EQ(CertRequest::attribute(CertRequest::LN), "M\xc3\xbcnchen");
  // The trailing slash of "corp/example/" does not come back.
  EXPECT_EQ(CertRequest::attribute(CertRequest::DC), "corp/example");
  EXPECT_EQ(CertRequest::attribute(CertRequest::KID), CertRequest::attribute(CertRequest::I_KID));
  EXPECT_FALSE(CertRequest::attribute(CertRequest::KID).empty());
  EXPECT_EQ(CertRequest::attribute(CertRequest::EYEAR), "2050");
  EXPECT_EQ(keyBits(), 1024);
  // Nothing but the pair in /flash.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(at("/flash"))) files += entry.is_regular_file();
  EXPECT_EQ(files, 2);
}

TEST_F(CertGen, TheSerialNumberStaysWithARegeneration) {
  // Kind 3 first, then kind 0. The second certificate differs but keeps the serial.
  generate(dated("2020-06-01", "2022-06-01"), 3);
  const std::string first = slurp(file(CERT_SELF));
  certGeneratorState = CERTGEN_IDLE;
  generate(dated("2021-01-01", "2023-01-01"), 0);
  EXPECT_NE(slurp(file(CERT_SELF)), first);
  EXPECT_EQ(x509("-serial"), "serial=02782020063301\n");
}

TEST_F(CertGen, SigningRequest) {
  // A stale issued certificate must go once a new request is made.
  std::ofstream(file(CERT_ISSUED)) << "an issued certificate of the old request\n";
  const mode_t old = umask(0);
  generate(with(kSubject, {{"san", "host.example,10.1.2.3,,fe80::1,10.1.2.255"}}), 6);
  umask(old);
  EXPECT_FALSE(fs::exists(file(CERT_ISSUED)));
  EXPECT_EQ(modeOf(file(CERT_REQUEST_KEY)), 0600);
  EXPECT_EQ(modeOf(file(CERT_REQUEST)), 0644);
  EXPECT_FALSE(fs::exists(file(CERT_KEY)));
  const std::string req = "openssl req -in " + file(CERT_REQUEST) + " -noout";
  EXPECT_NE(ran(req + " -verify").out.find("verify OK"), std::string::npos);
  EXPECT_NE(ran(req + " -text").out.find("DNS:host.example, IP Address:10.1.2.3, IP Address:FE80:0:0:0:0:0:0:1, "
                                        "DNS:10.1.2.255"),
            std::string::npos);
  EXPECT_EQ(ran(req + " -pubkey").out, ran("openssl pkey -in " + file(CERT_REQUEST_KEY) + " -pubout").out);
  ASSERT_EQ(loadCertInfo(CERT_REQUEST), 1);
  EXPECT_EQ(CertRequest::attribute(CertRequest::SAN),
            "DNS:host.example, IP:10.1.2.3, IP:fe80::1, DNS:10.1.2.255");
}

// A key that cannot be made writes nothing: the pair stays byte for byte.
TEST_F(CertGen, AFailedKeyKeepsTheOldFiles) {
  generate(dated("2020-06-01", "2022-06-01"), 0);
  const std::string key = slurp(file(CERT_KEY)), cert = slurp(file(CERT_SELF));
  certGeneratorState = CERTGEN_IDLE;
  // A 100-bit key cannot be made. The captured stderr only keeps the error text out of the test
  // output.
  testing::internal::CaptureStderr();
  generate(dated("2021-01-01", "2023-01-01"), 0, 100);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(file(CERT_KEY)), key);
  EXPECT_EQ(slurp(file(CERT_SELF)), cert);
}

TEST_F(CertGen, TheTaskGeneratesAndLoadsItsResult) {
  fill(dated("2020-06-01", "2022-06-01"));
  ASSERT_EQ(CertRequest::submit(0), 1);
  startCertGenerator();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!certGeneratorDone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(certGeneratorDone());
  // The task loads its certificate after its state became 4; wait for that too.
  for (int i = 0; i < 500 && CertRequest::attribute(CertRequest::SHA2).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(CertRequest::attribute(CertRequest::CN), "host.example");
  EXPECT_EQ(CertRequest::attribute(CertRequest::SER), "02:78:20:20:06:33:01");
  EXPECT_EQ(certRequestKind.load(), CERT_SELF);
}

TEST_F(CertGen, TheDefaultCertificateOfTheFirstStart) {
  startDefaultCertificate();
  EXPECT_NE(certGeneratorState.load(), CERTGEN_IDLE);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!certGeneratorDone() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(certGeneratorDone());
  EXPECT_EQ(x509("-subject"), std::string("subject=C = DE, ST = Germany, L = ") + kDefaultLocality +
                                  ", O = Kor GmbH, CN = PMX353, emailAddress = " + kDefaultMail + "\n");
  EXPECT_EQ(x509("-startdate -enddate"), "notBefore=Jun  1 00:00:00 2020 GMT\nnotAfter=Jun  1 00:00:00 2022 GMT\n");
  // The default pair uses a 2048-bit key, not the 1024 bits the other tests use.
  EXPECT_EQ(ran("openssl pkey -in " + file(CERT_KEY) + " -noout -text").out.find("2048 bit") != std::string::npos,
            true);
  // With the key present, only the record.
  const std::string key = slurp(file(CERT_KEY));
  for (int i = 0; i < 500 && CertRequest::attribute(CertRequest::SHA2).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  certGeneratorState = CERTGEN_IDLE;
  CertRequest::release();
  // The record is released and the state reset, so this call must rebuild the record from the
  // existing files. It leaves the state idle and the key unchanged.
  startDefaultCertificate();
  EXPECT_TRUE(CertRequest::exists());
  EXPECT_EQ(certGeneratorState.load(), CERTGEN_IDLE);
  EXPECT_EQ(slurp(file(CERT_KEY)), key);
}

}  // namespace
