#include "maint/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "update_fixture.h"

namespace {

using pmxtest::Tar;
namespace fs = std::filesystem;

TEST(OctalField, Values) {
  struct Case {
    std::string text;
    size_t width;
    int64_t value;
  } cases[] = {
      {std::string("0000755 \0", 9), 8, 493},
      {std::string("0000755\0", 8), 8, 493},
      {"   17   ", 8, 15},
      {std::string("00000001750\0", 12), 12, 1000},
      {"        ", 8, -1},  // blanks only
      {"12a     ", 8, -1},  // a letter after the digits
      {"x12     ", 8, -1},  // no digit first
      {"0000855 ", 8, -1},  // 8 is no octal digit
      {std::string("\0", 1), 8, -1},
      {"77777777777", 11, 077777777777},  // the whole field, no terminator
  };
  for (const Case& c : cases) {
    std::string field = c.text;
    field.resize(std::max(field.size(), c.width), '\0');
    EXPECT_EQ(octalField(field.data(), c.width), c.value) << '"' << c.text << '"';
  }
}

TEST(MemberPath, MappedAndRefused) {
  struct Case {
    const char* name;
    const char* path;  // null: refused
  } cases[] = {
      {"/flash/www/", "flash/www/"},
      {"/flash/www/index.html", "flash/www/index.html"},
      {"/flash/pmx.cramfs", "tmp/tmp.cramfs"},
      {"/flash/pmx.cramfs.old", "flash/pmx.cramfs.old"},
      {"/flash/lib", "tmp/lib"},
      {"/flash/lib/", "tmp/lib/"},
      {"/flash/lib/libc.so.0", "tmp/lib/libc.so.0"},
      {"/flash/library/x", "flash/library/x"},
      {"/flash/", "flash/"},
      {"/etc/evil", nullptr},
      {"/flash", nullptr},
      {"/flashy/x", nullptr},
      {"flash/x", nullptr},
      {"./flash/x", nullptr},
      {"/flash/../etc/x", nullptr},
      {"/flash/a/../../x", nullptr},
      {"/flash/./x", nullptr},
      {"/flash//x", nullptr},
      {"/flash/x//", nullptr},
      {"/flash/lib/..", nullptr},
      {"././@LongLink", nullptr},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(memberPath(c.name, &path), c.path != nullptr) << c.name;
    if (c.path) {
      EXPECT_EQ(path, c.path) << c.name;
    }
  }
}

class Unpack : public pmxtest::UpdateRoot {
protected:
  // Unpacks the payload (its whole length, or length) through a buffer of size bytes; the
  // error count. The record goes to record_.
  int unpack(const std::string& payload, size_t size = 16384, int64_t length = -1) {
    const int fd = pmxtest::openBytes(payload);
    EXPECT_GE(fd, 0);
    const int record = pmxtest::openBytes("");
    std::vector<uint8_t> buffer(size);
    testing::internal::CaptureStderr();
    const int errors = unpackSoftware(fd, length < 0 ? payload.size() : uint64_t(length), buffer.data(),
                                      size, record, &progress_, &writeErrors_);
    stderr_ = testing::internal::GetCapturedStderr();
    lseek(record, 0, SEEK_SET);
    record_.assign(size_t(lseek(record, 0, SEEK_END)), '\0');
    pread(record, record_.data(), record_.size(), 0);
    close(record);
    close(fd);
    return errors;
  }
  size_t lines(const std::string& text) const {
    size_t n = 0;
    for (size_t at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) ++n;
    return n;
  }

  std::atomic<int> progress_{-1};
  int writeErrors_ = -1;
  std::string stderr_, record_;
};

TEST_F(Unpack, PackageOfEveryKind) {
  fs::remove_all(root_ / "flash");
  const std::string page(1000, 'p');
  const std::string payload = Tar()
                                  .add("/flash/www/", 0755, "", '5')
                                  .add("/flash/www/index.html", 0644, page)
                                  .add("/flash/pmx.cramfs", 0644, "image")
                                  .add("/flash/lib/libx.so", 0755, "lib")
                                  .add("/flash/library/x", 0600, "x")
                                  .add("/flash/fifo", 0010644, "", '6')
                                  .add("/flash/tty", 0020644, "", '3')
                                  .add("/flash/www/link", 0777, "", '2', "index.html")
                                  .add("/flash/www/hard", 0644, "", '1', "/flash/www/index.html")
                                  .end();
  const mode_t mask = umask(022);
  umask(mask);
  // Buffers of a whole block, of the update's size and of an odd size read the same.
  for (size_t size : {size_t(512), size_t(16384), size_t(700)}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(unpack(payload, size), 0) << stderr_;
    EXPECT_EQ(writeErrors_, 0);
    // What was read of it: the end block stops a small buffer's reads early.
    EXPECT_EQ(progress_.load() == 100, size == 16384) << progress_.load();
    EXPECT_EQ(mode(root_ / "flash"), 040777);
    EXPECT_EQ(mode(root_ / "flash/www"), 040755);
    EXPECT_EQ(read(root_ / "flash/www/index.html"), page);  // the fill bytes are not written
    EXPECT_EQ(mode(root_ / "flash/www/index.html"), 0100644);
    EXPECT_EQ(read(root_ / "tmp/tmp.cramfs"), "image");
    EXPECT_FALSE(fs::exists(root_ / "flash/pmx.cramfs"));
    EXPECT_EQ(read(root_ / "tmp/lib/libx.so"), "lib");
    EXPECT_EQ(read(root_ / "flash/library/x"), "x");
    EXPECT_EQ(mode(root_ / "flash/library/x"), 0100600);
    EXPECT_EQ(mode(root_ / "flash/fifo"), 010644);
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "flash/tty")));
    EXPECT_EQ(fs::read_symlink(root_ / "flash/www/link"), "index.html");
    EXPECT_TRUE(fs::equivalent(root_ / "flash/www/hard", root_ / "flash/www/index.html"));
    struct stat st;
    ASSERT_EQ(stat((root_ / "flash/www/index.html").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1590969600);
    // Every member's header, the device's too.
    ASSERT_EQ(record_.size(), 9u * 512);
    EXPECT_EQ(record_.compare(0, 11, "/flash/www/"), 0);
    EXPECT_EQ(umask(mask), mask);
  }
}

// The end of the archive is its first zero block: what follows is never read.
TEST_F(Unpack, StopsAtTheFirstZeroBlock) {
  const std::string payload = Tar().add("/flash/a", 0644, "a").end() + std::string(512, 'z');
  EXPECT_EQ(unpack(payload), 0) << stderr_;
  EXPECT_EQ(read(root_ / "flash/a"), "a");
  // Without the end blocks the payload's end ends the archive just as well.
  EXPECT_EQ(unpack(Tar().add("/flash/b", 0644, "b").bytes()), 0) << stderr_;
  EXPECT_EQ(read(root_ / "flash/b"), "b");
}

TEST_F(Unpack, BadHeadersReportedOncePerRun) {
  std::string bad = Tar().add("/flash/bad", 0644).bytes();
  bad.replace(124, 11, "12a        ");
  std::string blocks;
  for (int i = 0; i < 10; ++i) blocks += bad;
  const std::string payload =
      Tar().raw(blocks).add("/flash/good", 0644, "g").raw(bad).raw(std::string(1, '\0') + "x" + std::string(510, '\0')).end();
  EXPECT_EQ(unpack(payload), 12);  // every bad block counts, the block without a name too
  EXPECT_EQ(lines("Bad tar header, skipping"), 2u) << stderr_;
  EXPECT_EQ(writeErrors_, 0);
  EXPECT_EQ(read(root_ / "flash/good"), "g");
  EXPECT_EQ(record_.size(), 512u);  // only the good header
}

TEST_F(Unpack, CutShortByThePayloadsEnd) {
  struct Case {
    std::string payload;
    int64_t length;
  } cases[] = {
      // A member whose size runs past the payload.
      {Tar().add("/flash/big", 0644, "0123456789", '0', "", 5000).bytes(), -1},
      // A header cut in two.
      {Tar().add("/flash/a", 0644, "a").bytes() + std::string(100, 'h'), -1},
      // A payload shorter than its length says.
      {Tar().add("/flash/a", 0644, std::string(600, 'a')).bytes(), 4096},
  };
  for (const Case& c : cases) {
    EXPECT_GE(unpack(c.payload, 16384, c.length), 1) << stderr_;
    EXPECT_EQ(writeErrors_, 0);
  }
}

TEST_F(Unpack, NothingLeadsOutOfTheRoot) {
  const std::string escape = "/flash/" + std::string("../") + "../sentinel/new";
  const std::string payload = Tar()
                                  .add("/etc/evil", 0644, "evil")
                                  .add(escape, 0644, "evil")
                                  .add("/flash/s", 0777, "", '2', sentinel_.string())
                                  .add("/flash/s/f", 0644, "evil")
                                  .add("/flash/h", 0644, "", '1', sentinel_.string() + "/keep")
                                  .add("/flash/k", 0644, "", '1', "/flash/s")
                                  .add("/flash/k", 0666, "evil")
                                  .add("/flash/s/", 0755, "", '5')
                                  .add("flash/relative", 0644, "evil")
                                  .add("/flash/after", 0644, "ok")
                                  .end();
  const mode_t mask = umask(077);
  EXPECT_GE(unpack(payload), 5);
  EXPECT_EQ(umask(mask), 077);
  for (const char* refused : {"/etc/evil", "/flash/h", "flash/relative"})
    EXPECT_NE(stderr_.find(std::string("Refused tar member ") + refused), std::string::npos) << stderr_;
  EXPECT_NE(stderr_.find("Refused tar member " + escape), std::string::npos) << stderr_;
  // The sentinel holds what it held, and through the link nothing was made.
  EXPECT_EQ(read(sentinel_ / "keep"), "sentinel");
  EXPECT_EQ(mode(sentinel_ / "keep") & 0777, 0644);
  std::vector<std::string> inSentinel;
  for (const auto& e : fs::directory_iterator(sentinel_)) inSentinel.push_back(e.path().filename());
  EXPECT_EQ(inSentinel, std::vector<std::string>{"keep"});
  EXPECT_FALSE(fs::exists(root_ / "etc/evil"));
  EXPECT_FALSE(fs::exists(top_ / "etc"));
  // The second /flash/k replaced the hard link to the symbolic link, not what it leads to.
  EXPECT_EQ(read(root_ / "flash/k"), "evil");
  EXPECT_EQ(read(root_ / "flash/after"), "ok");
}

TEST_F(Unpack, FailedCreatesAreWriteErrors) {
  fs::create_directories(root_ / "flash/d/sub");  // a file cannot replace a folder
  EXPECT_EQ(unpack(Tar().add("/flash/d", 0644, "x").add("/flash/e", 0644, "e").end()), 1);
  EXPECT_EQ(writeErrors_, 1);
  EXPECT_NE(stderr_.find("mkfifo/open("), std::string::npos) << stderr_;
  EXPECT_EQ(read(root_ / "flash/e"), "e");
}

TEST(WriteChunked, WholeOrFailed) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data(3000, 'd');
  EXPECT_EQ(writeChunked(fds[1], reinterpret_cast<const uint8_t*>(data.data()), data.size()), 3000);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(writeChunked(fds[1], reinterpret_cast<const uint8_t*>(data.data()), data.size()), -1);
  close(fds[1]);
}

}  // namespace
