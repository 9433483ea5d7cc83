// The file browser and the file download over appliance paths, and the acceptance of update
// uploads, against a private appliance root.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "maint/update.h"
#include "pages/pagefiles.h"
#include "params/product.h"
#include "platform/paths.h"
#include "support/files.h"
#include "web/htmlstrm.h"

namespace fs = std::filesystem;

namespace {

// Builds a small appliance tree in a temporary directory and sets it as the platform root through
// a symlink. The tree holds files with varied permissions, an odd name, a FIFO and a link, plus a
// decoy under etc. Page generators write into a PageStreamer whose pipe the page helper drains
// after the generator returns. The tests cover which paths the file download serves, how the
// directory listing escapes and colors entries, how applianceFile maps paths, and which update
// uploads acceptUpdateUpload passes to its start function. A last test checks both forms of the
// cipher text.
class PageFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The root is reached through a link, as in the sandbox.
    fs::create_symlink(root_, root_ + "-link");
    platform::setRoot(root_ + "-link");
    fs::create_directories(root_ + "/flash/sub");
    fs::create_directories(root_ + "/etc");
    write("/flash/cert_srv.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
    // Mode 0600 leaves the key unreadable by others, so the file page must refuse it and the
    // listing shows it in brown.
    write("/flash/cert_pkey.pem", "secret key\n", 0600);
    write("/flash/a <b>&c", "x", 0644);
    write("/etc/decoy.0", "outside\n", 0644);
    // A FIFO with no writer, listed as prw- and never served.
    ASSERT_EQ(mkfifo((root_ + "/flash/button").c_str(), 0666), 0);
    // An absolute link to the served certificate; the listing shows its target relative to the
    // root, as /flash/cert_srv.pem.
    fs::create_symlink(root_ + "/flash/cert_srv.pem", root_ + "/flash/cert_root.pem");
  }
  void TearDown() override {
    platform::setRoot("/");
    // The link is a sibling of the temporary directory, not inside it, so it is removed here.
    fs::remove(root_ + "-link");
  }
  void write(const std::string& path, const std::string& text, mode_t mode) {
    // The stream temporary is destroyed at the end of this statement, so the text is flushed and
    // the file closed before chmod.
    std::ofstream(root_ + path) << text;
    chmod((root_ + path).c_str(), mode);
  }
  // The page a generator writes, read from its pipe (all pages here fit into it).
  template <typename Generator>
  static std::string page(Generator generator, const std::string& path) {
    // The streamer lives until return, so its write end stays open and the pipe never reports end
    // of file.
    PageStreamer streamer("test");
    generator(streamer, path);
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t n = read(streamer.readEnd(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, size_t(n));
      // A read shorter than the buffer is taken as the end of the page, since a further read would
      // wait on the open pipe.
      if (n < ssize_t(sizeof buffer)) break;
    }
    return out;
  }
  const pmxtest::TempDir temp_{"pmx-pagefiles-"};
  const std::string root_ = temp_.path();
};

TEST_F(PageFiles, FileServesOnlyRegularFilesOthersMayRead) {
  // A regular file that others may read is sent unchanged.
  EXPECT_EQ(page(fileGenerator, "/flash/cert_srv.pem"), "-----BEGIN CERTIFICATE-----\n");
  // Refused at once: a private key, a FIFO without writer, a device, a folder, nothing.
  for (const char* path : {"/flash/cert_pkey.pem", "/flash/button", "/proc/self/root/dev/zero",
                           "/flash", "/flash/none"})
    EXPECT_EQ(page(fileGenerator, path), "Access denied") << path;
  // A path never climbs out of the appliance's root.
  EXPECT_EQ(page(fileGenerator, "/../../etc/decoy.0"), "outside\n");
  // Leading .. steps stop at the root: /../../etc/x maps to the linked root plus /etc/x, where the
  // decoy served just above lives.
  EXPECT_EQ(applianceFile("/../../etc/x"), root_ + "-link/etc/x");
  // Paths under /proc are returned as given, not placed under the root.
  EXPECT_EQ(applianceFile("/proc/self/status"), "/proc/self/status");
}

TEST_F(PageFiles, DirectoryListingLinksAndEscapes) {
  const fs::path before = fs::current_path();
  // An empty path lists the root, titled / and without a parent link.
  const std::string top = page(dirGenerator, "");
  EXPECT_NE(top.find("<h3>/</h3>"), std::string::npos) << top;
  EXPECT_EQ(top.find("parent directory"), std::string::npos);
  EXPECT_NE(top.find("<a href=\"dir?/flash\" style=\"color:darkblue;\">flash</a>"), std::string::npos);

  const std::string flash = page(dirGenerator, "/flash/");
  EXPECT_NE(flash.find("<h3>/flash</h3>"), std::string::npos) << flash;
  // The parent of /flash links to /.
  EXPECT_NE(flash.find("<a href=\"dir?/\">&lt;parent directory&gt;</a>"), std::string::npos);
  // Outside names escaped on the page, percent-encoded in links.
  EXPECT_NE(flash.find("<a href=\"file?/flash/a%20%3Cb%3E%26c\" style=\"color:darkgreen;\">"
                       "a &lt;b&gt;&amp;c</a>"),
            std::string::npos)
      << flash;
  // Not readable by others, a FIFO: brown, without a link. A link shows its target.
  EXPECT_NE(flash.find("<td style=\"color:brown;\">cert_pkey.pem</td>"), std::string::npos);
  EXPECT_NE(flash.find("<td style=\"color:brown;\">button</td>"), std::string::npos);
  EXPECT_NE(flash.find("<td>prw-"), std::string::npos);
  EXPECT_NE(flash.find("> cert_root.pem </a> -> /flash/cert_srv.pem</td>"), std::string::npos);

  const std::string proc = page(dirGenerator, "/proc");
  EXPECT_NE(proc.find("<a href=\"dir?/\">&lt;parent directory&gt;</a>"), std::string::npos);
  // A missing folder is reported with the scandir error text, showing the path as requested.
  EXPECT_NE(page(dirGenerator, "/none").find("<pre>scandir(\"/none\"): "), std::string::npos);
  // Listing must leave the process's working directory as it was.
  EXPECT_EQ(fs::current_path(), before);
}

// Counts calls to countStart and is reset before each upload.
int startFlag = 0;
// Start function for acceptUpdateUpload: counts its call, closes the descriptor it is handed and
// reports 1.
int countStart(int fd, bool) {
  ++startFlag;
  close(fd);
  return 1;
}

TEST_F(PageFiles, UpdateUploadAcceptance) {
  // Builds kSize header bytes holding the given length word, with the magic only when asked.
  const auto header = [](uint32_t length, bool magic) {
    FirmwareHeader h;
    if (magic) h.setMagic();
    h.setWord(FirmwareHeader::kLength, length);
    return std::string(reinterpret_cast<const char*>(h.bytes), FirmwareHeader::kSize);
  };
  struct Case {
    const char* what;
    std::string bytes;
    int state;
    bool accepted;
  } cases[] = {
      {"valid", header(16, true) + std::string(16, 'x'), UPDATE_IDLE, true},
      {"after a failed update", header(16, true) + std::string(16, 'x'), UPDATE_FAILED, true},
      {"200 random bytes", std::string(200, '\x5a'), UPDATE_IDLE, false},
      {"length that wraps in 32 bits", header(0xffffff90u, true) + std::string(16, 'x'),
       UPDATE_IDLE, false},
      {"payload one byte short", header(17, true) + std::string(16, 'x'), UPDATE_IDLE, false},
      {"no magic", header(16, false) + std::string(16, 'x'), UPDATE_IDLE, false},
      {"short header", header(0, true).substr(0, 100), UPDATE_IDLE, false},
      {"update running", header(16, true) + std::string(16, 'x'), UPDATE_WORKING, false},
  };
  for (const Case& c : cases) {
    // An anonymous in-memory file holds the upload bytes.
    int fd = memfd_create("upload", MFD_CLOEXEC);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), ssize_t(c.bytes.size()));
    // The global update state takes part in acceptance: the idle and failed cases accept, the
    // working case refuses.
    updateStatus.state = c.state;
    startFlag = 0;
    // Accepted uploads call the start function exactly once; refused ones never call it.
    EXPECT_EQ(acceptUpdateUpload(fd, countStart), c.accepted) << c.what;
    EXPECT_EQ(startFlag, c.accepted ? 1 : 0) << c.what;
    if (c.accepted) {
      // On acceptance the descriptor is passed on and the caller's copy is set to -1; a refused
      // one stays with the test, which closes it.
      EXPECT_EQ(fd, -1) << c.what;
    } else {
      close(fd);
    }
    // A running update is never reset by an upload.
    if (c.state == UPDATE_WORKING) {
      EXPECT_EQ(updateStatus.state.load(), UPDATE_WORKING);
    }
  }
  // A descriptor of -1 is refused.
  int none = -1;
  EXPECT_FALSE(acceptUpdateUpload(none, countStart));
  // Restores the global state for later tests.
  updateStatus.state = UPDATE_IDLE;
}

// The table form keeps the protocol and cipher name as cells. The list form joins the fields with
// a comma and a space, collapsing runs of spaces or tabs. Null text gives [Error], and the output
// is cut to the size given, so 12 bytes keep 11 characters.
TEST(CipherInfo, TableAndListForms) {
  const char* description =
      "TLSv1.2 AES256-SHA              TLSv1.2 Kx=RSA     Au=RSA  Enc=AES(256)  Mac=SHA1\n";
  struct Case {
    bool table;
    const char* text;
    int size;
    const char* shown;
  } cases[] = {
      {true, description, 128, "TLSv1.2 </td><td> AES256-SHA"},
      {false, description, 128, "TLSv1.2, AES256-SHA, Kx=RSA, Au=RSA, Enc=AES(256), Mac=SHA1"},
      {true, "TLSv1.3 \tTLS_AES_256_GCM_SHA384 TLSv1.3", 128,
       "TLSv1.3 </td><td> TLS_AES_256_GCM_SHA384"},
      {false, "TLSv1.3 TLS_AES_256_GCM_SHA384  TLSv1.3 Kx=any Au=any", 128,
       "TLSv1.3, TLS_AES_256_GCM_SHA384, Kx=any, Au=any"},
      {true, "", 128, "<td></td>"},
      {false, "", 128, ""},
      {true, nullptr, 128, "[Error]"},
      {false, nullptr, 128, "[Error]"},
      {false, description, 12, "TLSv1.2, AE"},
      {true, description, 12, "TLSv1.2 </t"},
  };
  for (const Case& c : cases) {
    char buffer[128];
    // c.size may be smaller than the buffer to force truncation.
    EXPECT_STREQ(formatCipherInfo(c.table, c.text, buffer, c.size), c.shown)
        << (c.text ? c.text : "null") << " " << c.size;
  }
}

}  // namespace
