// File operations on real files in a private temporary root.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <future>
#include <thread>
#include <unistd.h>

#include "core/files.h"
#include "platform/paths.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Every test gets a private temporary root; setRoot makes the code's own paths, such as tmp and
// proc/product_params, resolve inside it, and TearDown points them back at "/".
class Files : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root + "/tmp");
    platform::setRoot(root);
  }
  void TearDown() override {
    platform::setRoot("/");
  }

  std::string at(const std::string& name) const { return root + "/" + name; }
  // chmod after the write sets the exact mode whatever the process's umask is.
  void put(const std::string& name, const std::string& bytes, mode_t mode = 0600) const {
    std::ofstream(at(name), std::ios::binary) << bytes;
    chmod(at(name).c_str(), mode);
  }
  std::string get(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st{};
    stat(at(name).c_str(), &st);
    return st.st_mode & 07777;
  }

  const pmxtest::TempDir temp{"pmx-files."};
  const std::string root = temp.path();
};

// i * 7 alone would repeat every 256 bytes and so in every 4096-byte block; the i / 251 term makes
// each block differ, so a misplaced or repeated block shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i * 7 + i / 251);
  return s;
}

TEST_F(Files, FileSizeOfMissingDirectoryEmptyAndFile) {
  put("empty", "");
  put("five", "12345");
  fs::create_directory(at("dir"));
  EXPECT_EQ(fileSize(at("missing").c_str()), -1);
  // A directory reports 1, not a byte count; a missing path reports -1.
  EXPECT_EQ(fileSize(at("dir").c_str()), 1);
  EXPECT_EQ(fileSize(at("empty").c_str()), 0);
  EXPECT_EQ(fileSize(at("five").c_str()), 5);
}

TEST_F(Files, FileSizeGivesTheTimeAndLeavesTheArchiveBitOffFat) {
  put("f", "x");
  timespec times[2] = {{1614834360, 0}, {1614834360, 0}};  // 2021-03-04 05:06 UTC
  ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  const char* oldTz = getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  // UTC makes the time text predictable; TZ is restored before the checks so that a failure cannot
  // leave it changed.
  setenv("TZ", "UTC0", 1);
  tzset();
  char text[32] = "unchanged";
  uint8_t archive = 7;  // not a FAT file: the attributes cannot be read
  EXPECT_EQ(fileSize(at("f").c_str(), text, sizeof text, &archive), 1);
  if (oldTz) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  EXPECT_STREQ(text, "2021-03-04 05:06");
  EXPECT_EQ(archive, 7);
}

TEST_F(Files, CopyFileCopiesEveryLengthExactly) {
  // Around the 4096-byte block: an exact block must still end with 1.
  for (size_t n : {0, 3, 4095, 4096, 4097, 3 * 4096, 10000}) {
    SCOPED_TRACE(n);
    const std::string data = pattern(n);
    put("src", data);
    put("dst", std::string(20000, 'Z'));  // longer: nothing of it may stay
    // Starting at 1 shows the passed value is overwritten, not continued: the result equals a CRC
    // started at 0.
    uint32_t crc = 1;
    EXPECT_EQ(copyFile(at("src").c_str(), at("dst").c_str(), &crc), 1);
    EXPECT_EQ(get("dst"), data);
    // The CRC runs over the whole file, not block by block.
    EXPECT_EQ(crc, crc32Update(0, reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
}

TEST_F(Files, CopyFileCrcHasNoStartValueAndNoFinalInversion) {
  put("abc", "abc");
  uint32_t crc = 0;
  ASSERT_EQ(copyFile(at("abc").c_str(), at("copy").c_str(), &crc), 1);
  EXPECT_EQ(crc, 0xCA6598D0u);
}

TEST_F(Files, CopyFileFailures) {
  put("src", "data");
  uint32_t crc = 5;
  EXPECT_EQ(copyFile(at("missing").c_str(), at("dst").c_str(), &crc), 0);
  // A missing source sets the CRC to 0 and creates no destination.
  EXPECT_EQ(crc, 0u);
  EXPECT_EQ(fileSize(at("dst").c_str()), -1);
  EXPECT_EQ(copyFile(at("src").c_str(), at("no/such/dir").c_str()), 0);
  // Every write is checked: a full device is not a copy.
  EXPECT_EQ(copyFile(at("src").c_str(), "/dev/full"), 0);
  // Onto itself: the source must survive.
  EXPECT_EQ(copyFile(at("src").c_str(), at("src").c_str()), 0);
  EXPECT_EQ(get("src"), "data");
}

TEST_F(Files, CopyFileModesDoNotDependOnTheUmask) {
  // With the umask at 0, these cases show a new copy gets 0644 when the source is readable by
  // others and 0600 otherwise.
  const mode_t oldMask = umask(0);
  struct Case {
    mode_t source;
    bool existing;
    mode_t expected;
  } cases[] = {
      {0644, false, 0644},
      {0640, false, 0600},
      {0604, false, 0644},
      {0644, true, 0600},  // an existing file keeps its mode
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.source << (c.existing ? " existing" : " new"));
    fs::remove(at("dst"));
    put("src", "x", c.source);
    if (c.existing) put("dst", "old", 0600);
    ASSERT_EQ(copyFile(at("src").c_str(), at("dst").c_str()), 1);
    EXPECT_EQ(modeOf("dst"), c.expected);
  }
  // umask returns the mask the copies left, which must still be the 0 set above.
  EXPECT_EQ(umask(oldMask), 0u);  // and the process's mask is left alone
}

TEST_F(Files, OpenTempFileLeavesNoName) {
  int fd = openTempFile();
  ASSERT_GE(fd, 0);
  // The file lives in the root's tmp but leaves no entry there.
  EXPECT_TRUE(fs::is_empty(at("tmp")));
  ASSERT_EQ(write(fd, "abc", 3), 3);
  char back[4] = {};
  EXPECT_EQ(pread(fd, back, 3, 0), 3);
  EXPECT_STREQ(back, "abc");
  close(fd);
  fs::remove(at("tmp"));
  // Without a tmp directory no file can be made.
  EXPECT_EQ(openTempFile(), -1);
}

TEST_F(Files, IsLinkTo) {
  put("target", "t");
  put("other", "o");
  fs::create_symlink(at("target"), at("link"));
  fs::create_symlink(at("gone"), at("dangling"));
  fs::create_hard_link(at("target"), at("hard"));
  struct Case {
    const char* path;
    const char* target;
    bool expected;
  } cases[] = {
      {"link", "target", true},
      {"link", "other", false},
      {"hard", "target", false},  // same inode, but no symbolic link
      {"target", "target", false},
      {"dangling", "gone", false},
      {"missing", "target", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Only a symbolic link naming exactly the given target counts; a hard link to the same inode,
    // a dangling link and a missing path do not.
    EXPECT_EQ(isLinkTo(at(c.path).c_str(), at(c.target).c_str()), c.expected);
  }
}

TEST_F(Files, WriteTextFile) {
  put("value", "a much longer old value");
  // The shorter value replaces the longer one entirely.
  EXPECT_EQ(writeTextFile(at("value").c_str(), "100"), 1);
  EXPECT_EQ(get("value"), "100");
  EXPECT_EQ(writeTextFile(at("no/dir/value").c_str(), "100"), 0);
  // The open and the buffered write succeed; only the flush sees the error.
  EXPECT_EQ(writeTextFile("/dev/full", "100"), 0);
}

TEST_F(Files, ReadLastLine) {
  struct Case {
    const char* name;
    std::string content;
    int size;
    int result;
    const char* line;
  } cases[] = {
      {"last of several", "first line\nsecond line\nsecret\n", 20, 1, "secret\n"},
      {"no line feed before it", "0123456789\nabcdefgh\n", 9, 0, nullptr},
      {"line feed at the block start", "0123456789\nabcdefgh\n", 10, 1, "abcdefgh\n"},
      {"line feed inside", "0123456789\nabcdefgh\n", 11, 1, "abcdefgh\n"},
      {"empty last line", "first line\nsecond\n\n", 12, 0, nullptr},
      {"no final line feed", "first line\nabc", 8, 1, "abc"},
      {"shorter than the block", "x\ny\n", 64, 0, nullptr},
  };
  // A line counts only when the line feed before it lies within the last size bytes: with size 9
  // the last bytes "abcdefgh\n" have none before them (0), and size 10 takes in the preceding '\n'
  // (1). An empty last line or a file shorter than the block gives 0, and a missing final line
  // feed still gives the text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put("f", c.content);
    int fd = open(at("f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Filled with '#', so the STREQ checks that the line is terminated.
    std::string buffer(size_t(c.size), '#');
    EXPECT_EQ(readLastLine(fd, buffer.data(), c.size), c.result);
    if (c.line) {
      EXPECT_STREQ(buffer.c_str(), c.line);
    }
    close(fd);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "a\nb\n", 4), 4);
  char buffer[4];
  // A pipe cannot seek, so no last line can be read.
  EXPECT_EQ(readLastLine(p[0], buffer, 4), 0);  // cannot seek
  close(p[0]);
  close(p[1]);
}

TEST(DiskSpace, KilobytesOfAnyBlockSize) {
  struct Case {
    uint64_t blocks, blockSize;
    int64_t kb;
  } cases[] = {
      {1000, 512, 500},  // below 1 KB a block still counts
      {1001, 512, 500},
      {3, 4096, 12},
      {1ull << 32, 4096, int64_t(1ull << 34)},  // 16 TB: beyond 32 bits
      {0, 4096, 0},
  };
  // Kilobytes are floored: 1001 blocks of 512 bytes give 500 and the half block is dropped; 2^32
  // blocks of 4096 bytes give 2^34 KB, which needs 64-bit arithmetic.
  for (const Case& c : cases) EXPECT_EQ(diskKb(c.blocks, c.blockSize), c.kb) << c.blocks << "x" << c.blockSize;
}

TEST_F(Files, GetDiskSpace) {
  int64_t total = -5, free = -5;
  EXPECT_EQ(getDiskSpace(root.c_str(), &total, &free), 1);
  EXPECT_GT(total, 0);
  EXPECT_GE(free, 0);
  EXPECT_LE(free, total);
  // Both outputs start at -5 so that the failing call visibly zeroes them.
  EXPECT_EQ(getDiskSpace(at("missing").c_str(), &total, &free), 0);
  EXPECT_EQ(total, 0);
  EXPECT_EQ(free, 0);
}

TEST_F(Files, ReadFlashPartition) {
  const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd";
  fs::create_directories(at("proc"));
  // Sizes are hex bytes reported in KB (0x40000 is 256, 0xC00000 is 12288), names are cut to 32
  // characters, part 1 must not pick up part 12's lines, and the Bogus text inside the over-long
  // line must not define part 3.
  put("proc/product_params",
      "product_id=330\n"
      "mtd0_part0_name=Boot\n"
      "mtd0_part0_size=00040000\n"
      "mtd0_part1_name=" + forty + "\n"
      "mtd0_part1_size=00C00000\n"
      "mtd0_part12_name=Twelve\n"
      "mtd0_part12_size=00001000\n"
      // An over-long line: its tail must not be read as a line of its own.
      "mtd0_part2_name=" + std::string(47, 'x') + "mtd0_part3_name=Bogus\n"
      "mtd0_part2_size=00100000");  // no final line end
  struct Case {
    int number;
    int size;
    const char* name;
  } cases[] = {
      {0, 256, "Boot"},
      {1, 12288, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"},  // the first 32 characters
      {12, 4, "Twelve"},
      {2, 1024, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
      {3, -1, "unchanged"},  // not listed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    int size = -1;
    char name[33] = "unchanged";
    EXPECT_EQ(readFlashPartition(c.number, &size, name), 1);
    EXPECT_EQ(size, c.size);
    EXPECT_STREQ(name, c.name);
  }
  fs::remove(at("proc/product_params"));
  int size = -1;
  char name[33] = "unchanged";
  // Without the parameters file the call fails.
  EXPECT_EQ(readFlashPartition(0, &size, name), 0);
}

TEST_F(Files, DirListSortsDirectoriesFirstAndHidesDotNames) {
  fs::create_directories(at("list/zeta"));
  fs::create_directories(at("list/beta"));
  fs::create_directories(at("list/.git"));
  put("list/alpha", "");
  put("list/.hidden", "");
  DirList list;
  EXPECT_EQ(list.entryName(0), nullptr);
  // Directories come first, each group sorted by name; dot names are left out, so 3 of the 5
  // entries count.
  ASSERT_EQ(list.scanByName(at("list").c_str()), 3);
  EXPECT_STREQ(list.entryName(0), "beta");
  EXPECT_STREQ(list.entryName(1), "zeta");
  EXPECT_STREQ(list.entryName(2), "alpha");
  EXPECT_EQ(list.entryName(-1), nullptr);
  EXPECT_EQ(list.entryName(3), nullptr);
  // A second scan replaces the first.
  ASSERT_EQ(list.scanByName(at("list/zeta").c_str()), 0);
  EXPECT_EQ(list.count(), 0);
  list.clear();
  // After clear the count is -1, unlike the 0 of an empty scan.
  EXPECT_EQ(list.count(), -1);
  EXPECT_EQ(list.entryName(0), nullptr);
  EXPECT_EQ(list.scanByName(at("missing").c_str()), 0);
  list.clear();
}

TEST_F(Files, DirListSharedByTwoThreadsListsOneAfterTheOther) {
  fs::create_directories(at("a"));
  put("a/one", "");
  put("a/two", "");
  fs::create_directories(at("b"));
  put("b/three", "");
  DirList list;
  // The listing is held until clear: the other thread's scan waits for it.
  ASSERT_EQ(list.scanByName(at("a").c_str()), 2);
  std::atomic<int> second{-1};
  std::thread other([&] {
    int n = list.scanByName(at("b").c_str());
    const char* name = list.entryName(0);
    second = (n == 1 && name && strcmp(name, "three") == 0) ? 1 : 0;
    list.clear();
  });
  // After 200 ms the other thread must still be blocked, with no result stored.
  usleep(200 * 1000);
  // The other thread waits and leaves this listing intact.
  EXPECT_EQ(second.load(), -1);
  EXPECT_STREQ(list.entryName(0), "one");
  EXPECT_STREQ(list.entryName(1), "two");
  list.clear();
  // Joining after clear: the other thread's scan ran afterwards and saw only b's single entry.
  other.join();
  EXPECT_EQ(second.load(), 1);
}

TEST(GlobErr, PrintsThePathAndTheErrorAndGoesOn) {
  testing::internal::CaptureStderr();
  // globErr returns 0, so the glob goes on past the failing path.
  EXPECT_EQ(globErr("/var/slot1/x", ENOENT), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " 613 globErr(/var/slot1/x,2) No such file or directory\n");
}

TEST(ProcessList, FindsThisProcess) {
  // A second thread to count, there until the list is read.
  std::promise<void> listRead;
  // Keeps a second thread alive until the list has been read, so threads is at least 2.
  std::jthread helper([done = listRead.get_future()] { done.wait(); });
  ProcInfo** table = nullptr;
  const int n = readProcessList(&table);
  listRead.set_value();
  ASSERT_NE(table, nullptr);
  ASSERT_GT(n, 0);
  // The table ends with a null entry at index n.
  EXPECT_EQ(table[n], nullptr);
  const ProcInfo* self = nullptr;
  for (int i = 0; i < n; ++i)
    if (table[i]->pid == getpid()) self = table[i];
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->parentPid, getppid());
  EXPECT_GE(self->threads, 2);
  EXPECT_EQ(self->sleepAvg, -1);  // this kernel has no such line
  ASSERT_NE(self->name, nullptr);
  // The name is cut to 15 characters.
  EXPECT_EQ(std::string(self->name), std::string(program_invocation_short_name).substr(0, 15));
  ASSERT_NE(self->commandLine, nullptr);
  EXPECT_STREQ(self->commandLine, program_invocation_name);
  // The table is released through the module's own function.
  freeProcessList(table);
}

}  // namespace

namespace {

// The identity fixtures carry the flash partition table the information page shows.
TEST(Fixtures, EveryProductListsFourFlashPartitions) {
  const char* src = std::getenv("PMX_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(src) / "tests/fixtures/products")) {
    if (!entry.is_directory()) continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    // Each product fixture directory serves as the root, so that its own partition parameters are
    // read.
    platform::setRoot(entry.path().string());
    for (int i = 0; i < 4; ++i) {
      int size = 0;
      char name[33] = "";
      EXPECT_EQ(readFlashPartition(i, &size, name), 1);
      EXPECT_GT(size, 0) << i;
      EXPECT_NE(name[0], '\0') << i;
    }
  }
  platform::setRoot("/");
  // At least one fixture must have been checked, so the loop cannot pass on an empty directory.
  EXPECT_GT(seen, 0);
}

}  // namespace
