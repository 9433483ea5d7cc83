// The load sampler over fed /proc counts, its once-a-second countdown, and the load graph's
// file in a private root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/loadgraph.h"
#include "platform/paths.h"
#include "support/files.h"

namespace fs = std::filesystem;

namespace {

// Points platform paths at a temp root, so the graph file lands under it; TearDown puts the root
// back to "/".
class LoadFiles : public ::testing::Test {
protected:
  void SetUp() override {
    fs::create_directories(root + "/tmp");
    platform::setRoot(root);
    stat = root + "/stat";
    meminfo = root + "/meminfo";
  }
  void TearDown() override {
    platform::setRoot("/");
  }

  // A stat file whose first line gives these user, nice, system and idle counts.
  void counts(unsigned long user, unsigned long idle, unsigned long system = 0) const {
    // The first line gives user, nice 0, system and idle. The cpu0 line shows that only the
    // aggregate line counts.
    std::ofstream(stat) << "cpu  " << user << " 0 " << system << " " << idle << " 0 0 0 0 0 0\n"
                        << "cpu0 1 2 3 4 5 6 7 0 0 0\n";
  }
  void memory(const std::string& text) const { std::ofstream(meminfo) << text; }

  const pmxtest::TempDir temp{"pmx-load."};
  const std::string root = temp.path();
  std::string stat, meminfo;
};

TEST_F(LoadFiles, SamplesFollowTheCountsThroughTheEdgeCases) {
  struct Step {
    const char* what;
    long user, idle;    // -1: the stat file is missing
    const char* memory;  // null: the meminfo file is missing
    int cpu, memFree, memAvailable, next;  // -1: nothing stored
  };
  const char* kMem = "MemTotal: 1000 kB\nMemFree: 250 kB\nMemAvailable: 500 kB\n";
  // Shares are scaled to 128. Step 2: busy rises 25 out of 100 ticks, giving 32; free 250 of 1000
  // kB gives 128-32=96 used, and available 500 gives 64. The first sample only sets the baseline.
  // An unreadable stat keeps the old baseline, so step 6 compares against step 4: 50 busy of 100
  // gives 64. With MemTotal 0 the memory shares are unknown.
  const Step steps[] = {
      {"the first sample stores nothing", 100, 100, kMem, -1, -1, -1, 0},
      {"a quarter busy", 125, 175, kMem, 32, 96, 64, 1},
      {"no time passed", 125, 175, kMem, kLoadUnknown, 96, 64, 2},
      {"all busy", 225, 175, kMem, 128, 96, 64, 3},
      {"stat unreadable counts as no time", -1, 0, kMem, kLoadUnknown, 96, 64, 4},
      {"half busy against the last readable counts", 275, 225, kMem, 64, 96, 64, 5},
      {"no MemAvailable: available is free", 375, 225, "MemTotal: 1000 kB\nMemFree: 500 kB\n", 128, 64, 64, 6},
      {"MemTotal 0", 375, 325, "MemTotal: 0 kB\nMemFree: 0 kB\nMemAvailable: 0 kB\n", 0, kLoadUnknown,
       kLoadUnknown, 7},
      {"meminfo unreadable", 475, 325, nullptr, 128, kLoadUnknown, kLoadUnknown, 8},
  };
  LoadHistory history;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    fs::remove(stat);
    fs::remove(meminfo);
    if (s.user >= 0) counts(unsigned(s.user), unsigned(s.idle));
    if (s.memory) memory(s.memory);
    // Read before sampling, because sampleLoad advances next.
    const int at = history.next.load();
    EXPECT_EQ(sampleLoad(history, stat.c_str(), meminfo.c_str()), 1);
    EXPECT_EQ(history.next.load(), s.next);
    if (s.cpu < 0) continue;
    EXPECT_EQ(history.cpu[at].load(), s.cpu);
    EXPECT_EQ(history.memFree[at].load(), s.memFree);
    EXPECT_EQ(history.memAvailable[at].load(), s.memAvailable);
  }
}

TEST_F(LoadFiles, TheRingsWrapAfter768Samples) {
  memory("MemTotal: 1000 kB\nMemFree: 500 kB\nMemAvailable: 500 kB\n");
  LoadHistory history;
  // kLoadSamples+1 calls, where the first stores nothing, fill all 768 slots and wrap next to 0.
  // Each step is 10 busy of 40 ticks, giving 32.
  for (int i = 0; i <= kLoadSamples; ++i) {
    counts(unsigned(10 * i + 1), unsigned(30 * i + 1));
    sampleLoad(history, stat.c_str(), meminfo.c_str());
  }
  EXPECT_EQ(history.next.load(), 0);
  EXPECT_EQ(history.cpu[kLoadSamples - 1].load(), 32);
}

TEST_F(LoadFiles, ReadersLeaveOrZeroTheirOutputs) {
  uint32_t total = 7;
  int32_t busy = 9;
  // A missing file, or one without a cpu line, returns 0 and leaves the outputs alone. counts(10,
  // 20, 5) gives a total of 10+5+20=35 and busy 35-20=15.
  EXPECT_EQ(readCpuTimes(stat.c_str(), &total, &busy), 0);
  EXPECT_EQ(total, 7u);
  EXPECT_EQ(busy, 9);
  std::ofstream(stat) << "intr 1 2 3\n";
  EXPECT_EQ(readCpuTimes(stat.c_str(), &total, &busy), 0);
  EXPECT_EQ(total, 7u);
  counts(10, 20, 5);
  EXPECT_EQ(readCpuTimes(stat.c_str(), &total, &busy), 1);
  EXPECT_EQ(total, 35u);
  EXPECT_EQ(busy, 15);

  unsigned long free = 1, available = 1, memTotal = 1;
  // A missing meminfo returns 0 and zeroes all three outputs.
  EXPECT_EQ(readMemInfo(meminfo.c_str(), &free, &available, &memTotal), 0);
  EXPECT_EQ(free + available + memTotal, 0u);
}

TEST(LoadCountdown, SamplesEveryPollSeconds) {
  for (int poll : {0, 1, 5}) {
    SCOPED_TRACE(poll);
    int32_t countdown = 0;
    std::string due;
    for (int second = 0; second < 11; ++second) due += loadSampleDue(countdown, poll) ? 'x' : '.';
    // Poll 0 never samples and poll 1 samples every second. Poll 5 samples on the first call, then
    // every fifth.
    EXPECT_EQ(due, poll == 0 ? "..........." : poll == 1 ? "xxxxxxxxxxx" : "x....x....x");
  }
}

class LoadGraph : public LoadFiles {
protected:
  // Reads the whole file as bytes.
  std::vector<uint8_t> picture() const {
    std::ifstream in(root + kLoadGraphPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Pixel (x, y) of the 768 x 128 picture, row 0 the bottom one.
  static bool pixel(const std::vector<uint8_t>& file, int x, int y) {
    // One bit per pixel with 96 bytes per row, no padding, and the top bit leftmost.
    const int p = x + y * 768;
    return file[size_t(Bitmap::kHeaderSize + p / 8)] & (0x80 >> (p % 8));
  }
};

TEST_F(LoadGraph, DrawsTheRingsOldestFirstIntoAReplacedFile) {
  // Unknown CPU values and memory values of 200, which lie above the 128 rows, draw nothing.
  std::vector<uint8_t> cpu(kLoadSamples, kLoadUnknown), memFree(kLoadSamples, 200), memAvailable(kLoadSamples, 200);
  // The oldest sample (at the start index 10) is drawn in column 0.
  cpu[10] = 64;
  memFree[10] = 32;
  memAvailable[11] = 0;
  cpu[11] = 128;
  // A link at the picture's path is replaced, its target left alone.
  std::ofstream(root + "/target") << "keep";
  // A symlink at the graph path must be replaced by a regular file, with its target left
  // untouched.
  fs::create_symlink(root + "/target", root + kLoadGraphPath);
  // With a strict umask, the check below shows the umask is restored and the 0744 mode is still
  // set.
  const mode_t mask = umask(077);

  Bitmap bitmap;
  ASSERT_EQ(bitmap.init(768, 128).drawLoadGraph(cpu.data(), memFree.data(), memAvailable.data(), kLoadSamples, 10), 1);

  EXPECT_EQ(umask(mask), 077u);
  std::ifstream target(root + "/target");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(target), {}), "keep");
  struct stat st {};
  ASSERT_EQ(lstat((root + kLoadGraphPath).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0744u);
  EXPECT_EQ(st.st_size, 12406);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root + "/tmp")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"tmp.bmp"});

  const auto file = picture();
  ASSERT_EQ(file.size(), 12406u);
  // The file size is 0x3076=12406, the pixels start at offset 118, and the info header is 40
  // bytes. The image is 0x300=768 wide and 128 high, a positive height that makes rows bottom-up,
  // with one plane at one bit per pixel. 118+768*128/8=12406.
  const uint8_t head[] = {'B', 'M', 0x76, 0x30, 0, 0, 0, 0, 0, 0, 118, 0, 0, 0, 40, 0, 0, 0, 0, 3, 0, 0, 128, 0, 0, 0, 1, 0, 1, 0};
  EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + sizeof head), std::vector<uint8_t>(head, head + sizeof head));
  // The palette starts at offset 54, after the 14-byte and 40-byte headers.
  const uint8_t palette[] = {250, 8, 2, 0, 8, 255, 244, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.begin() + 63), std::vector<uint8_t>(palette, palette + 9));

  // Columns 0 to 3 lie in the drawn half of the dashed grid rows 32, 64 and 96, column 4
  // in the blank half. Column 0: CPU 64 fills rows 0 to 64, memory 32 inverts row 32.
  // Column 1: a full load and values above the rows draw nothing, memory 0 inverts row 0.
  for (int y = 0; y < 128; ++y) {
    SCOPED_TRACE(y);
    const bool grid = y == 32 || y == 64 || y == 96;
    EXPECT_EQ(pixel(file, 0, y), (y <= 64 && y != 32) || y == 96);
    EXPECT_EQ(pixel(file, 1, y), grid || y == 0);
    EXPECT_EQ(pixel(file, 2, y), grid);
    EXPECT_FALSE(pixel(file, 4, y));
  }

  // The format check runs only where the file tool is installed.
  if (system("command -v file >/dev/null 2>&1") == 0) {
    const std::string command = "file -b " + root + kLoadGraphPath;
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    pclose(p);
    EXPECT_NE(std::string(line).find("PC bitmap, Windows 3.x format, 768 x 128 x 1"), std::string::npos) << line;
  }
}

}  // namespace
