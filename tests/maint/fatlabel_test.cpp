/*
 * Tests fatWriteLabel and fatLabelEntry against real FAT images. Each test builds an image with
 * mkfs.fat in a temporary directory under /dev/shm, may patch bytes near its start, labels it
 * through the fixture's label helper, and checks the result with fatlabel, blkid, fsck.fat or
 * direct byte comparisons. External tools run through run, which joins their stdout and stderr. In
 * these tests fatWriteLabel returns 1 when it writes the label and 0 when it refuses.
 */
#include "maint/fatlabel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using pmxtest::slurp;

// Exit code and combined output of one external tool run.
struct Tool {
  int code;
  std::string out;
};

Tool run(const std::vector<std::string>& argv) {
  // The child gets the extra environment entry MTOOLS_SKIP_CHECK=1.
  Child c(argv, {"MTOOLS_SKIP_CHECK=1"});
  // Waits at most 60 seconds for the child.
  const int code = c.wait(60s);
  // Stdout comes first, then stderr, so a search finds a message on either stream.
  return {code, c.out() + c.err()};
}

// Drops trailing newlines and spaces, so "PMX353_SD\n" from a tool compares equal to "PMX353_SD".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

uint32_t get(const std::string& b, size_t at, int bytes) {
  uint32_t v = 0;
  // Little-endian read, starting from the highest byte: the bytes 0x00 0x02 at offset 11 give
  // 0x0200 = 512.
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

void put(std::string& b, size_t at, int bytes, uint32_t v) {
  // Little-endian write, low byte first: put(b, 54, 4, 0x20202020) writes four spaces.
  for (int i = 0; i < bytes; ++i) b[at + i] = char(v >> (8 * i));
}

// Whether two files hold the same bytes, compared a block at a time: the FAT32 images are 34 MB,
// and whole copies of them in strings cost seconds under the sanitizers.
bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 16), bb(1 << 16);
  while (fa && fb) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    // A block of a different length, or one with different contents, ends the comparison as
    // unequal; a short last block is compared only up to gcount.
    if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), size_t(fa.gcount())) != 0) return false;
  }
  // Both streams must have stopped at end of file, so a read error counts as a difference.
  return fa.eof() && fb.eof();
}

class FatLabel : public testing::Test {
protected:
  // A fresh image of the given FAT size; extra mkfs.fat options before the file.
  std::string image(int bits, std::vector<std::string> options = {}) {
    // The counter keeps names unique within a test: the second FAT16 image is "fat16-2.img".
    const std::string path = dir_ + "/fat" + std::to_string(bits) + "-" + std::to_string(++images_) + ".img";
    // Size in KiB, passed after the file name: 1440 for FAT12, 4096 for FAT16, 34000 for FAT32.
    const char* kb = bits == 12 ? "1440" : bits == 16 ? "4096" : "34000";
    std::vector<std::string> argv{"/usr/sbin/mkfs.fat", "-C", "-F", std::to_string(bits), "-i", "1234abcd"};
    // FAT16 and FAT32 images use one sector per cluster.
    if (bits != 12) argv.insert(argv.end(), {"-s", "1"});
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    argv.push_back(kb);
    const Tool r = run(argv);
    // A failed mkfs.fat is reported, but the path is still returned.
    EXPECT_EQ(r.code, 0) << r.out;
    return path;
  }

  // Rewrites the image's first bytes through edit.
  void patch(const std::string& path, const std::function<void(std::string&)>& edit, size_t length = 4096) {
    // The edit may only index below length, and below the file size if the file is shorter; tests
    // that edit further in pass a larger length.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string head(length, '\0');
    f.read(head.data(), std::streamsize(length));
    // A short file is not grown: only the bytes actually read are written back.
    head.resize(size_t(f.gcount()));
    edit(head);
    // Clears the end-of-file state a short read leaves behind; without this the seek and write
    // would fail.
    f.clear();
    f.seekp(0);
    f.write(head.data(), std::streamsize(head.size()));
  }

  // Copies the text into a writable 32-byte buffer, so texts of more than 31 characters arrive
  // truncated.
  int label(const std::string& path, const char* text) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%s", text);
    return fatWriteLabel(path.c_str(), buffer);
  }

  // The images (up to 34 MB each) in memory.
  const pmxtest::TempDir temp_{"pmx-fatlabel.", "/dev/shm"};
  // Initialised from temp_, which must stay declared before it so it is constructed first.
  const std::string dir_ = temp_.path();
  // Counts the images made in this test, for unique file names.
  int images_ = 0;
};

// Each FAT size gets the label in the boot sector and the root directory, where
// the file system's own tools find it, and stays clean.
TEST_F(FatLabel, EveryFatSizeReadBackByTheTools) {
  // Each FAT size gets a fresh image.
  for (int bits : {12, 16, 32}) {
    SCOPED_TRACE(bits);
    const std::string img = image(bits);
    ASSERT_EQ(label(img, "PMX353_SD"), 1);
    EXPECT_EQ(trimmed(run({"/usr/sbin/fatlabel", img}).out), "PMX353_SD");
    // With -p blkid probes the image itself; LABEL and LABEL_FATBOOT cover the root directory and
    // the boot sector.
    EXPECT_EQ(trimmed(run({"/usr/sbin/blkid", "-p", "-o", "value", "-s", "LABEL", img}).out), "PMX353_SD");
    EXPECT_EQ(trimmed(run({"/usr/sbin/blkid", "-p", "-o", "value", "-s", "LABEL_FATBOOT", img}).out),
              "PMX353_SD");
    // fsck.fat -n only checks the image, so exit code 0 means no problem was found.
    const Tool fsck = run({"/usr/sbin/fsck.fat", "-n", img});
    EXPECT_EQ(fsck.code, 0) << fsck.out;
    const std::string bytes = slurp(img);
    if (bits == 32) {
      // On FAT32 the backup boot sector at sector 6 (bytes 3072 to 3583) must match sector 0 after
      // the write.
      EXPECT_EQ(bytes.substr(6 * 512, 512), bytes.substr(0, 512)) << "backup boot sector";
    }
    // A second run finds the label entry it wrote.
    ASSERT_EQ(label(img, "abc"), 1);
    EXPECT_EQ(trimmed(run({"/usr/sbin/blkid", "-p", "-o", "value", "-s", "LABEL", img}).out), "abc");
    EXPECT_EQ(run({"/usr/sbin/fsck.fat", "-n", img}).code, 0);
  }
}

TEST_F(FatLabel, LabelTexts) {
  struct Case {
    const char* text;
    int result;
    const char* stored;  // the 11 bytes in the boot sector afterwards ("" = unchanged)
  } cases[] = {
      {"ABC", 1, "ABC        "},
      {"ELEVENCHARS", 1, "ELEVENCHARS"},
      {"lower case", 1, "lower case "},
      {"TWELVE_CHARS", 0, ""},
      {"A.B", 0, ""},
      {"A/B", 0, ""},
      {"Q?", 0, ""},
      {"PIPE|", 0, ""},
      {"TAB\t", 0, ""},
      {"\xC3\xA4", 0, ""},
  };
  // One image serves every case, so a refused case must leave the image exactly as the previous
  // accepted case left it.
  const std::string img = image(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string before = slurp(img);
    testing::internal::CaptureStderr();
    EXPECT_EQ(label(img, c.text), c.result);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string after = slurp(img);
    if (c.result == 0) {
      EXPECT_EQ(after, before);
    } else {
      // Offset 43 holds the FAT16 boot sector label, padded with spaces to 11 bytes: "ABC" is
      // stored with 8 trailing spaces, and lower case is kept as given.
      EXPECT_EQ(after.substr(43, 11), c.stored);
    }
    const bool tooLong = std::strlen(c.text) > 11;
    // Only the over-long text produces a message; the other refusals are silent.
    EXPECT_EQ(err, tooLong ? "makelabel: labels can be no longer than 11 characters\n" : "");
  }
}

TEST_F(FatLabel, Fat16WithoutExtendedSignatureGetsOne) {
  const std::string img = image(16);
  // Clears the extended signature byte at 38 and blanks the type text at 54. The label writer must
  // then set the signature to 0x29, zero the serial at 39 and restore "FAT16   ".
  patch(img, [](std::string& b) {
    b[38] = 0;
    put(b, 54, 4, 0x20202020);
  });
  ASSERT_EQ(label(img, "PMX353_SD"), 1);
  const std::string b = slurp(img);
  EXPECT_EQ(uint8_t(b[38]), 0x29);
  EXPECT_EQ(get(b, 39, 4), 0u);
  EXPECT_EQ(b.substr(43, 11), "PMX353_SD  ");
  EXPECT_EQ(b.substr(54, 8), "FAT16   ");
}

// The file system warnings go to standard output; a bad FSINFO sector is
// corrected together with the label.
TEST_F(FatLabel, Fat32Warnings) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    std::vector<const char*> lines;
  } cases[] = {
      {"bad FSINFO signature", [](std::string& b) { put(b, 512, 4, 0); },
       {"FSINFO sector has bad magic number(s):\n  Offset 0: 0x00000000 != expected 0x41615252\n"
        "  Auto-correcting it.\n"}},
      {"no backup", [](std::string& b) { put(b, 50, 2, 0); },
       {"There is no backup boot sector.\n  Auto-creating backup boot block.\n"}},
      {"backup differs", [](std::string& b) { b[6 * 512 + 3] = 'x'; },
       {"There are differences between boot sector and its backup.\n"
        "Differences: (offset:original/backup)\n  3:",
        "/78\n  Not automatically fixing this.\n"}},
      {"no FSINFO", [](std::string& b) { put(b, 48, 2, 0); }, {"No FSINFO sector\n  Not automatically creating it.\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = image(32);
    patch(img, c.edit);
    testing::internal::CaptureStdout();
    EXPECT_EQ(label(img, "PMX353_SD"), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    // Each fragment must appear in stdout; the "backup differs" message is split around the
    // original byte, whose value the test does not fix.
    for (const char* line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << out;
  }
  // A second image checks that the FSINFO correction lasts: fsck.fat reports bad magic before
  // labelling and not afterwards.
  const std::string img = image(32);
  patch(img, [](std::string& b) { put(b, 512, 4, 0x12345678); });
  EXPECT_NE(run({"/usr/sbin/fsck.fat", "-n", img}).out.find("bad magic"), std::string::npos);
  testing::internal::CaptureStdout();
  ASSERT_EQ(label(img, "PMX353_SD"), 1);
  // The warnings are captured and then discarded.
  testing::internal::GetCapturedStdout();
  const Tool fsck = run({"/usr/sbin/fsck.fat", "-n", img});
  EXPECT_EQ(fsck.out.find("bad magic"), std::string::npos) << fsck.out;
  EXPECT_EQ(fsck.code, 0) << fsck.out;
}

// A full root directory keeps its entries; the label goes only into the boot sector.
TEST_F(FatLabel, FullRootDirectory) {
  // -r 16 limits the root directory to 16 entries.
  const std::string img = image(16, {"-r", "16"});
  // The root directory starts after the reserved sectors (offset 14) and two FATs of the size at
  // offset 22. For example, 4 reserved sectors and 16-sector FATs give (4 + 2 * 16) * 512 = 18432.
  const size_t root = (get(slurp(img), 14, 2) + 2 * get(slurp(img), 22, 2)) * 512;
  patch(img, [root](std::string& b) {
    // Fills every root entry (the count is at offset 17) with a file name and attribute 0x20, so
    // no free or end entry is left for a label.
    for (uint32_t i = 0; i < get(b, 17, 2); ++i) {
      char name[12];
      std::snprintf(name, sizeof name, "FILE%03u TXT", i % 1000);
      std::memcpy(&b[root + 32 * i], name, 11);
      b[root + 32 * i + 11] = 0x20;
    }
  }, root + 32 * 512);
  const std::string before = slurp(img);
  ASSERT_EQ(label(img, "PMX353_SD"), 1);
  const std::string after = slurp(img);
  EXPECT_EQ(after.substr(43, 11), "PMX353_SD  ");
  // Only the boot sector may change. EXPECT_TRUE on == keeps the large strings out of a failure
  // message.
  EXPECT_TRUE(after.substr(512) == before.substr(512));
}

// An end entry with stale cluster and size bytes becomes a clean label entry.
TEST_F(FatLabel, StaleEndEntry) {
  const std::string img = image(16);
  const size_t root = (get(slurp(img), 14, 2) + 2 * get(slurp(img), 22, 2)) * 512;
  patch(img, [root](std::string& b) {
    // The first root entry of the fresh image is an end entry. These puts give it nonzero high
    // cluster (20), low cluster (26) and size (28) fields, which the label entry must clear for
    // fsck.fat to pass.
    put(b, root + 20, 2, 0x0001);
    put(b, root + 26, 2, 0x0007);
    put(b, root + 28, 4, 12345);
  }, root + 512);
  ASSERT_EQ(label(img, "PMX353_SD"), 1);
  const Tool fsck = run({"/usr/sbin/fsck.fat", "-n", img});
  EXPECT_EQ(fsck.code, 0) << fsck.out;
  EXPECT_EQ(trimmed(run({"/usr/sbin/blkid", "-p", "-o", "value", "-s", "LABEL", img}).out), "PMX353_SD");
}

TEST(FatLabelEntry, DateAndTime) {
  // UTC makes the time stamp conversion the same on every host.
  setenv("TZ", "UTC", 1);
  tzset();
  uint8_t e[32];
  // 0x5a marks the bytes fatLabelEntry leaves alone.
  std::memset(e, 0x5a, sizeof e);
  fatLabelEntry(e, "PMX353_SD  ", 0);  // 1970: before the FAT epoch
  EXPECT_EQ(std::string(reinterpret_cast<char*>(e), 11), "PMX353_SD  ");
  // Attribute 0x08 marks a volume label.
  EXPECT_EQ(e[11], 0x08);
  EXPECT_EQ(e[22] | e[23] << 8, 0);
  // Time 0 comes before 1980, so the date becomes the epoch, 1980-01-01: year 0, month 1 << 5, day
  // 1 = 33.
  EXPECT_EQ(e[24] | e[25] << 8, 1 * 32 + 1);
  // The cluster and size fields, plus bytes 20 and 21, must be zero.
  for (int i : {20, 21, 26, 27, 28, 29, 30, 31}) EXPECT_EQ(e[i], 0) << i;
  EXPECT_EQ(e[12], 0x5a);  // the rest stays
  fatLabelEntry(e, "X          ", 1700000000);  // 2023-11-14 22:13:20 UTC
  // Time = seconds / 2 + minutes << 5 + hours << 11: 20 / 2 + 13 * 32 + 22 * 2048 = 45482. Date =
  // (2023 - 1980) << 9 + 11 << 5 + 14.
  EXPECT_EQ(e[22] | e[23] << 8, 10 + 13 * 32 + 22 * 2048);
  EXPECT_EQ(e[24] | e[25] << 8, 43 * 512 + 11 * 32 + 14);
}

// Boot sectors that do not hold together are refused before anything is written.
TEST_F(FatLabel, HostileBootSectorsChangeNothing) {
  using Edit = std::function<void(std::string&)>;
  // The clusters of the FAT32 image, from its own fields.
  auto clusters = [](const std::string& b) {
    // Bytes per sector (11), reserved sectors (14), FAT count (16) and FAT32 sectors per FAT (36).
    // The total sectors at 32, minus the data start, divided by the cluster size from byte 13,
    // give the cluster count.
    const uint64_t bps = get(b, 11, 2), reserved = get(b, 14, 2), fats = b[16], fat = get(b, 36, 4);
    const uint64_t data = (reserved + fats * fat) * bps;
    return uint32_t((get(b, 32, 4) * bps - data) / (bps * uint8_t(b[13])));
  };
  struct Case {
    const char* name;
    int bits;
    Edit edit;
  } cases[] = {
      {"bytes per sector 0", 16, [](std::string& b) { put(b, 11, 2, 0); }},
      {"bytes per sector 513", 16, [](std::string& b) { put(b, 11, 2, 513); }},
      {"sectors per cluster 0", 16, [](std::string& b) { b[13] = 0; }},
      {"no FAT", 16, [](std::string& b) { b[16] = 0; }},
      {"three FATs", 16, [](std::string& b) { b[16] = 3; }},
      {"total sectors 0", 16, [](std::string& b) { put(b, 19, 2, 0); put(b, 32, 4, 0); }},
      {"total sectors 1", 16, [](std::string& b) { put(b, 19, 2, 1); put(b, 32, 4, 0); }},
      {"FAT too small", 16, [](std::string& b) { put(b, 22, 2, 1); }},
      {"root entries 10", 16, [](std::string& b) { put(b, 17, 2, 10); }},
      {"data start past the end", 16, [](std::string& b) { put(b, 19, 2, 40); put(b, 32, 4, 0); }},
      {"FAT12 data start past the end", 12, [](std::string& b) { put(b, 19, 2, 20); }},
      {"FAT32 root cluster 0", 32, [](std::string& b) { put(b, 44, 4, 0); }},
      {"FAT32 root cluster 1", 32, [](std::string& b) { put(b, 44, 4, 1); }},
      {"FAT32 root cluster past the last", 32, [&](std::string& b) { put(b, 44, 4, clusters(b) + 2); }},
      {"FSINFO at the reserved count", 32, [](std::string& b) { put(b, 48, 2, get(b, 14, 2)); }},
      {"backup beyond the reserved sectors", 32, [](std::string& b) { put(b, 50, 2, get(b, 14, 2) + 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = image(c.bits);
    patch(img, c.edit);
    // The copy is taken after the patch, so only fatWriteLabel's effect is compared.
    const std::string before = img + ".before";
    fs::copy_file(img, before);
    testing::internal::CaptureStdout();
    EXPECT_EQ(label(img, "PMX353_SD"), 0);
    testing::internal::GetCapturedStdout();
    // Compared block by block, so the FAT32 images are not loaded whole.
    EXPECT_TRUE(sameBytes(img, before));
  }
}

// A write-protected card (a read-only loop device) is refused.
TEST_F(FatLabel, ReadOnlyLoopDevice) {
  // Attaching loop devices needs root, so other users skip the test.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
  // Loop devices are the host's: the tests that use them take turns.
  const int lock = open("/tmp/pmx-loop-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // Blocks until no other test holds the lock; close releases it below.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string img = image(16);
  const std::string before = slurp(img);
  // -r attaches read-only, -f picks a free device, and --show prints its path.
  const Tool attach = run({"/usr/sbin/losetup", "-r", "-f", "--show", img});
  ASSERT_EQ(attach.code, 0) << attach.out;
  const std::string loop = trimmed(attach.out);
  EXPECT_EQ(label(loop, "PMX353_SD"), 0);
  // The device is detached before the lock is released, so the next test gets a free device.
  run({"/usr/sbin/losetup", "-d", loop});
  close(lock);
  // The backing file must be unchanged byte for byte.
  EXPECT_TRUE(slurp(img) == before);
}

}  // namespace
