// PKCS#12 import and S/MIME on real files in the product root's /flash, with openssl(1) as
// the other side: it makes the PKCS#12 files and keys, and verifies, decrypts and prints what
// smimeWrap wrote.
#include "maint/smime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "core/buffer.h"
#include "maint/certstore.h"
#include "support/param_set.h"
#include "platform/paths.h"
#include "support/product_root.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace {

// The same product root as the card tests, registered as a gtest global environment.
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

using pmxtest::Ran;
using pmxtest::ran;

using pmxtest::slurp;

using pmxtest::spill;

// Permission bits including the setuid, setgid and sticky bits, or -1 when stat fails, so a
// missing file never matches an expected mode.
int modeOf(const std::string& file) {
  struct stat st;
  return stat(file.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// The SHA-256 fingerprint line openssl prints for a certificate file.
std::string fingerprint(const std::string& file) {
  // Compares certificates by identity rather than bytes, so a certificate written out in another
  // layout still matches its source.
  return ran("openssl x509 -in '" + file + "' -noout -fingerprint -sha256").out;
}
// The public key of a key or certificate file, in PEM.
std::string publicKey(const std::string& file, bool certificate) {
  // Comparing public halves shows that an installed key is the same key, whatever form its private
  // key file is written in.
  return certificate ? ran("openssl x509 -in '" + file + "' -noout -pubkey").out
                     : ran("openssl pkey -in '" + file + "' -pubout").out;
}

// A key and a self-signed certificate made by openssl(1), once for all tests.
class Material : public ::testing::Environment {
public:
  // Runs once before all tests: RSA pairs a and b for a.example and b.example, valid for 30 days
  // (the verifications pass -no_check_time). From pair a it exports a full PKCS#12 file, one made
  // with -legacy, one holding only the key and one only the certificate, all under passphrase
  // "secret", plus a copy cut to half its bytes.
  void SetUp() override {
    dir_ = temp_.emplace("pmx-smime.").path();
    for (const char* name : {"a", "b"}) {
      const std::string base = dir_ + "/" + name;
      ASSERT_EQ(ran("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + base + ".key -out " + base +
                   ".crt -subj /CN=" + name + ".example -days 30")
                    .status,
                0);
    }
    const std::string a = dir_ + "/a";
    // An ASSERT inside a lambda only returns from the lambda, so SetUp goes on after a failed
    // export and the out name in the message shows which one failed.
    const auto exportP12 = [&](const std::string& out, const std::string& options) {
      ASSERT_EQ(ran("openssl pkcs12 -export " + options + " -passout pass:secret -out " + out).status, 0)
          << out;
    };
    exportP12(a + ".p12", "-inkey " + a + ".key -in " + a + ".crt");
    exportP12(a + "-legacy.p12", "-legacy -inkey " + a + ".key -in " + a + ".crt");
    exportP12(a + "-keyonly.p12", "-nocerts -inkey " + a + ".key");
    exportP12(a + "-certonly.p12", "-nokeys -in " + a + ".crt");
    const std::string whole = slurp(a + ".p12");
    // For a 2500-byte file the short copy keeps the first 1250 bytes.
    spill(a + "-short.p12", whole.substr(0, whole.size() / 2));
  }
  void TearDown() override { temp_.reset(); }
  static std::string file(const std::string& name) { return dir_ + "/" + name; }

private:
  // Optional, so the temporary folder is made in SetUp and removed in TearDown rather than at
  // static initialisation and exit.
  static inline std::optional<pmxtest::TempDir> temp_;
  static inline std::string dir_;
};
const auto* const material = ::testing::AddGlobalTestEnvironment(new Material);

class Smime : public ::testing::Test {
protected:
  // Every test starts with an empty /flash, encryption off and the signer's certificate attached
  // (smtp_attpkey on).
  void SetUp() override {
    fs::remove_all(at("/flash"));
    fs::create_directories(at("/flash"));
    pmxtest::setParam("smtp_encrypt", "off");
    pmxtest::setParam("smtp_attpkey", "on");
  }
  void TearDown() override { fs::remove_all(at("/flash")); }

  static std::string at(const std::string& appliancePath) { return platform::path(appliancePath); }
  // The generated pair of the store from the material's pair a (or b).
  static void installPair(const char* name = "a", int keySlot = CERT_KEY, int certSlot = CERT_SELF) {
    fs::copy_file(Material::file(std::string(name) + ".key"), at(certPath(keySlot)));
    fs::copy_file(Material::file(std::string(name) + ".crt"), at(certPath(certSlot)));
  }
  static int import(const std::string& file, const char* passphrase) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // importPkcs12 takes the descriptor by pointer; for these files the expectation below shows it
    // is closed and set to -1 whether the import works or not.
    const int result = importPkcs12(&fd, passphrase);
    EXPECT_EQ(fd, -1);
    return result;
  }
};

// The four good files install what they hold. A wrong passphrase or a cut file returns 0, prints
// its message and leaves the earlier pair b byte for byte.
TEST_F(Smime, Pkcs12ImportByCase) {
  struct Case {
    const char* file;
    const char* passphrase;
    int result;
    const char* message;  // on standard error
    bool key, cert;       // installed from the source
  };
  const Case cases[] = {
      {"a.p12", "secret", 1, "", true, true},
      {"a-legacy.p12", "secret", 1, "", true, true},
      {"a-keyonly.p12", "secret", 1, "", true, false},
      {"a-certonly.p12", "secret", 1, "", false, true},
      {"a.p12", "wrong", 0, "Error parsing PKCS#12 file", false, false},
      {"a-legacy.p12", "wrong", 0, "Error parsing PKCS#12 file", false, false},
      {"a-short.p12", "secret", 0, "Error reading PKCS#12 file", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.passphrase);
    fs::remove_all(at("/flash"));
    fs::create_directories(at("/flash"));
    // An earlier imported pair (b) that a failure must leave byte for byte.
    installPair("b", CERT_IMPORTED_KEY, CERT_IMPORTED);
    const std::string oldKey = slurp(at(certPath(CERT_IMPORTED_KEY)));
    const std::string oldCert = slurp(at(certPath(CERT_IMPORTED)));
    testing::internal::CaptureStderr();
    const int result = import(Material::file(c.file), c.passphrase);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result) << err;
    // An empty message means none is checked.
    if (*c.message) {
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    const std::string keyFile = at(certPath(CERT_IMPORTED_KEY));
    const std::string certFile = at(certPath(CERT_IMPORTED));
    if (c.key) {
      EXPECT_EQ(publicKey(keyFile, false), publicKey(Material::file("a.key"), false));
    } else {
      EXPECT_EQ(slurp(keyFile), oldKey);
    }
    if (c.cert) {
      EXPECT_EQ(fingerprint(certFile), fingerprint(Material::file("a.crt")));
    } else {
      EXPECT_EQ(slurp(certFile), oldCert);
    }
    // No temporary file stays behind.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(at("/flash"))) files += entry.is_regular_file();
    // Only the key and certificate slots: any temporary file left by the import would raise this
    // count.
    EXPECT_EQ(files, 2);
  }
}

TEST_F(Smime, Pkcs12DescriptorRules) {
  int fd = -1;
  testing::internal::CaptureStderr();
  // A descriptor of -1 is refused with a message naming it.
  EXPECT_EQ(importPkcs12(&fd, "secret"), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Error illegal file:-1"), std::string::npos);
  // A pipe cannot be positioned: the caller keeps it.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  fd = pipeFds[0];
  testing::internal::CaptureStderr();
  EXPECT_EQ(importPkcs12(&fd, "secret"), 0);
  testing::internal::GetCapturedStderr();
  // A refused pipe stays open and in the caller's variable, so the test closes both ends itself.
  EXPECT_EQ(fd, pipeFds[0]);
  EXPECT_EQ(close(pipeFds[0]), 0);
  EXPECT_EQ(close(pipeFds[1]), 0);
}

// The process-wide file-creation mask says nothing about the modes.
TEST_F(Smime, ImportedFilesAre0600UnderUmask0) {
  // With the mask cleared, 0600 cannot come from the mask. The old mask is restored before the
  // checks, so a failed expectation never leaves it at 0.
  const mode_t old = umask(0);
  EXPECT_EQ(import(Material::file("a.p12"), "secret"), 1);
  umask(old);
  EXPECT_EQ(modeOf(at(certPath(CERT_IMPORTED_KEY))), 0600);
  EXPECT_EQ(modeOf(at(certPath(CERT_IMPORTED))), 0600);
}

// A body of CRLF lines of about size bytes.
std::string body(size_t size) {
  std::string text;
  // Lines are added until the size is reached, so the text is at least size bytes and over it by
  // less than one line.
  for (int i = 0; text.size() < size; ++i) text += "Line " + std::to_string(i) + " of the status report.\r\n";
  return text;
}

class SmimeWrap : public Smime {
protected:
  // smimeWrap as the mail client calls it: its S/MIME text, or "" when it returned 0.
  static std::string wrap(const std::string& text, int* result = nullptr) {
    Buffer in, out;
    in.alloc(int(text.size()));
    memcpy(in.cursor, text.data(), text.size());
    in.length = int(text.size());
    const int r = smimeWrap(nullptr, &in, &out, nullptr);
    if (result) *result = r;
    return r == 1 ? std::string(out.cursor, size_t(out.length)) : std::string();
  }
  std::string saved(const std::string& message) {
    // openssl reads the message from a file.
    const std::string file = at("/var-message.eml");
    spill(file, message);
    return file;
  }
};

// With -text, openssl drops the text/plain header, so the extracted body must equal the 200 KiB
// input exactly.
TEST_F(SmimeWrap, SignedBodyVerifiesWithTheSignersCertificate) {
  installPair("a");
  const std::string text = body(200 * 1024);
  const std::string message = wrap(text);
  ASSERT_FALSE(message.empty());
  const std::string file = saved(message);
  const Ran verified = ran("openssl smime -verify -no_check_time -CAfile " + Material::file("a.crt") +
                          " -text -in " + file + " -out " + file + ".body");
  EXPECT_NE(verified.out.find("Verification successful"), std::string::npos) << verified.out;
  EXPECT_EQ(slurp(file + ".body"), text);
}

// With both pairs in place, only b verifies the signature: the imported pair is used ahead of the
// generated one.
TEST_F(SmimeWrap, TheImportedPairSignsBeforeTheGenerated) {
  installPair("a");
  installPair("b", CERT_IMPORTED_KEY, CERT_IMPORTED);
  const std::string file = saved(wrap(body(1000)));
  EXPECT_EQ(ran("openssl smime -verify -no_check_time -CAfile " + Material::file("b.crt") + " -in " + file +
               " -out /dev/null")
                .status,
            0);
  EXPECT_NE(ran("openssl smime -verify -no_check_time -CAfile " + Material::file("a.crt") + " -in " + file +
               " -out /dev/null")
                .status,
            0);
}

// With smtp_attpkey off, the signature carries no signer certificate, so verification fails until
// -certfile supplies a.crt.
TEST_F(SmimeWrap, WithoutTheSignersCertificateTheVerifierNeedsIt) {
  installPair("a");
  pmxtest::setParam("smtp_attpkey", "off");
  const std::string file = saved(wrap(body(4096)));
  const std::string base = "openssl smime -verify -no_check_time -CAfile " + Material::file("a.crt") + " -in " +
                           file + " -out /dev/null";
  const Ran bare = ran(base);
  EXPECT_NE(bare.status, 0);
  EXPECT_NE(bare.out.find("signer certificate not found"), std::string::npos) << bare.out;
  const Ran given = ran(base + " -certfile " + Material::file("a.crt"));
  EXPECT_NE(given.out.find("Verification successful"), std::string::npos) << given.out;
}

// Encryption needs the recipient certificate in the CERT_MIME slot: without it the result is 0 and
// the text is empty. With b.crt there, b's key decrypts the message, and the cms print shows
// des-ede3-cbc as the content cipher.
TEST_F(SmimeWrap, EncryptedToTheRecipientsCertificate) {
  installPair("a");
  pmxtest::setParam("smtp_encrypt", "on");
  int result = -1;
  EXPECT_EQ(wrap(body(100), &result), "");
  EXPECT_EQ(result, 0) << "no /flash/cert_mime.pem";
  fs::copy_file(Material::file("b.crt"), at(certPath(CERT_MIME)));
  const std::string text = body(50 * 1024);
  const std::string file = saved(wrap(text));
  const Ran decrypted = ran("openssl smime -decrypt -recip " + Material::file("b.crt") + " -inkey " +
                           Material::file("b.key") + " -in " + file + " -out " + file + ".plain");
  EXPECT_EQ(decrypted.status, 0) << decrypted.out;
  // The text header of the content comes first.
  const std::string plain = slurp(file + ".plain");
  const size_t start = plain.find("\r\n\r\n");
  ASSERT_NE(start, std::string::npos);
  // The decrypted content is a header, a blank line, then the body byte for byte.
  EXPECT_EQ(plain.substr(start + 4), text);
  EXPECT_NE(ran("openssl cms -cmsout -print -in " + file).out.find("des-ede3-cbc"), std::string::npos);
}

// Each case either writes a whole message or returns 0: no pair, a body whose signed form passes
// kSmimeLimit, and a caller's 256-byte block that is too small, which keeps its storage and a
// length of 0.
TEST_F(SmimeWrap, FailsWholeOrWritesWhole) {
  int result = -1;
  wrap(body(100), &result);
  EXPECT_EQ(result, 0) << "no pair at all";
  installPair("a");
  // Just below the limit as a body gives a message above it.
  wrap(body(kSmimeLimit - 1000), &result);
  EXPECT_EQ(result, 0) << "1 MiB or more";
  // A foreign block too small for the message: refused, left as it was.
  const std::string text = body(2000);
  Buffer in;
  in.alloc(int(text.size()));
  memcpy(in.cursor, text.data(), text.size());
  in.length = int(text.size());
  char small[256];
  Buffer out;
  out.storage = out.cursor = small;
  out.capacity = sizeof small;
  out.length = 0;
  EXPECT_EQ(smimeWrap(nullptr, &in, &out, nullptr), 0);
  EXPECT_EQ(out.storage, small);
  EXPECT_EQ(out.length, 0);
  out.init();
  // An owned block too small grows; a large foreign one is written in place.
  Buffer grown;
  // A block the Buffer allocated itself may be grown to fit the message.
  ASSERT_EQ(grown.alloc(16), 1);
  EXPECT_EQ(smimeWrap(nullptr, &in, &grown, nullptr), 1);
  EXPECT_GT(grown.length, int(text.size()));
  std::string large(65536, '\0');
  Buffer place;
  place.storage = place.cursor = large.data();
  place.capacity = int(large.size());
  // A caller's block large enough is written in place, keeping its storage pointer.
  EXPECT_EQ(smimeWrap(nullptr, &in, &place, nullptr), 1);
  EXPECT_EQ(place.storage, large.data());
  EXPECT_GT(place.length, int(text.size()));
  place.init();
}

// File names are appliance paths resolved under the product root. A missing input returns 0 and
// makes no output file.
TEST_F(SmimeWrap, FileToFile) {
  installPair("a");
  const std::string text = body(3000);
  spill(at("/body.txt"), text);
  EXPECT_EQ(smimeWrap("/body.txt", nullptr, nullptr, "/body.eml"), 1);
  const Ran verified = ran("openssl smime -verify -no_check_time -CAfile " + Material::file("a.crt") +
                          " -text -in " + at("/body.eml") + " -out " + at("/body.out"));
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_EQ(slurp(at("/body.out")), text);
  EXPECT_EQ(smimeWrap("/missing.txt", nullptr, nullptr, "/missing.eml"), 0);
  EXPECT_FALSE(fs::exists(at("/missing.eml")));
}

}  // namespace
