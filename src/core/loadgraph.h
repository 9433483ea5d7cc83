#pragma once
// The load sampler and the load graph: a short history of the CPU and memory load, taken
// from the kernel's counters every cpuLoadPoll seconds by main, and drawn as a two-colour
// 768 x 128 BMP picture for the web information page.
#include <atomic>
#include <cstdint>

constexpr int kLoadSamples = 768;
// The marker of a CPU sample over an interval in which no time passed (or that could not
// be read), and of a memory sample without a memory total: it draws nothing.
constexpr uint8_t kLoadUnknown = 255;

// Three rings of samples in 1/128: CPU busy share, memory not free, memory not available.
// main writes them; web tasks read (and clear) them, so every entry is an atomic.
struct LoadHistory {
  std::atomic<uint8_t> cpu[kLoadSamples] = {};
  std::atomic<uint8_t> memFree[kLoadSamples] = {};
  std::atomic<uint8_t> memAvailable[kLoadSamples] = {};
  std::atomic<int32_t> next{0};  // index of the next sample; the oldest once the rings are full
  // main's alone: the CPU counts of the last sample (total 0: none yet).
  uint32_t previousTotal = 0;
  int32_t previousBusy = 0;

  // Empties the rings and forgets the last counts.
  void clear();
};

extern LoadHistory loadHistory;

// The first line of a /proc/stat file: total = the sum of user, nice, system, idle, iowait,
// irq and softirq, busy = user + nice + system. 1, or 0 (outputs untouched) when the file or
// its line cannot be read.
int readCpuTimes(const char* path, uint32_t* total, int32_t* busy);
// MemTotal, MemFree and MemAvailable (kB) from the start of a /proc/meminfo file; all 0
// first, available = free when its line is missing. 1 when MemAvailable was read, else 0.
int readMemInfo(const char* path, unsigned long* free, unsigned long* available, unsigned long* total);

// One sample into history from the two files: the first stores nothing; a CPU interval in
// which no time passed, or a stat file that cannot be read, stores kLoadUnknown, and so do
// the memory rings without a memory total. Always 1.
int sampleLoad(LoadHistory& history, const char* statPath, const char* meminfoPath);
// One sample of the kernel's counters into loadHistory.
int sampleLoad();

// The once-a-second countdown of main's supervision: counts countdown down and, when it
// reaches 0 or less, restarts it at poll; true when a sample is due then (poll not 0).
bool loadSampleDue(int32_t& countdown, int32_t poll);

// A 1-bit-per-pixel Windows BMP picture: the two headers and the palette as they go into
// the file, and the pixel storage the drawing operations work on (row 0 the bottom one).
class Bitmap {
public:
  static constexpr int kHeaderSize = 118;  // file header, info header and 16-entry palette

  // Width (a multiple of 32, so that rows need no padding) and height; both headers and
  // the palette filled in.
  Bitmap& init(int width, int height);

  // Inverts pixel (x, y); false (nothing drawn) outside the picture.
  bool togglePixel(uint8_t* pixels, int x, int y) const;
  // Every byte of row y 0xF0: four pixels on, four off.
  bool dashRow(uint8_t* pixels, int y) const;
  // Column x from row y down to row 0.
  bool fillColumn(uint8_t* pixels, int x, int y) const;

  // Draws the rings (length entries, the oldest at start) as the load graph and replaces
  // the appliance's /tmp/tmp.bmp with it: 1, or 0 when the storage cannot be had. A file
  // that cannot be written is skipped.
  int drawLoadGraph(const uint8_t* cpu, const uint8_t* memFree, const uint8_t* memAvailable,
                    int length, int start);
  // Draws loadHistory from a copy of its rings.
  int drawLoadGraph(const LoadHistory& history);

  int width() const { return width_; }
  int height() const { return height_; }
  int pixelBytes() const { return pixelBytes_; }
  const uint8_t* header() const { return header_; }

private:
  int width_ = 0;
  int height_ = 0;
  int pixelBytes_ = 0;
  uint8_t header_[kHeaderSize] = {};
};

// Where drawLoadGraph writes: the appliance path, under the path root.
constexpr const char* kLoadGraphPath = "/tmp/tmp.bmp";
