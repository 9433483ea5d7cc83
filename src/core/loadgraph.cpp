/*
 * Samples the kernel's CPU and memory counters into three rings of 1/128 shares, and draws those
 * rings as a 1-bit BMP. sampleLoad turns the change in CPU counts since its last call into a busy
 * share and stores one entry per ring at next. drawLoadGraph copies the rings and plots one column
 * per sample, oldest first, then replaces the picture file through a scratch file and a rename.
 * Bitmap::init must run first, because drawing relies on the size it sets.
 */
#include "core/loadgraph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/byteorder.h"
#include "core/files.h"
#include "platform/paths.h"

// The one history that main samples into and web tasks draw from.
LoadHistory loadHistory;

namespace {

constexpr int kScale = 128;

// The share of part in whole, in 1/128, as "128 - part * 128 / whole" counts what is not
// part; kLoadUnknown without a whole.
uint8_t notShare(unsigned long part, unsigned long whole) {
  if (whole == 0) return kLoadUnknown;
  // Example: part 300 of whole 1200 gives share 32 and a result of 96; a part at or above the
  // whole gives 0.
  const unsigned long share = part >= whole ? kScale : (unsigned long long)part * kScale / whole;
  return uint8_t(kScale - share);
}

// A name beside the picture that no other writer uses at the same time.
std::string scratchName(const std::string& path) {
  // The pid separates processes, and the atomic counter separates concurrent writers within one
  // process.
  static std::atomic<unsigned> counter{0};
  return path + "." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1));
}

}  // namespace

void LoadHistory::clear() {
  for (int i = 0; i < kLoadSamples; ++i) {
    cpu[i].store(0, std::memory_order_relaxed);
    memFree[i].store(0, std::memory_order_relaxed);
    memAvailable[i].store(0, std::memory_order_relaxed);
  }
  next.store(0, std::memory_order_relaxed);
}

int readCpuTimes(const char* path, uint32_t* total, int32_t* busy) {
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  unsigned long v[7] = {};
  const int n = std::fscanf(f, "cpu  %lu %lu %lu %lu %lu %lu %lu", &v[0], &v[1], &v[2], &v[3], &v[4],
                            &v[5], &v[6]);
  std::fclose(f);
  if (n != 7) return 0;
  unsigned long sum = 0;
  for (unsigned long x : v) sum += x;
  *total = uint32_t(sum);
  *busy = int32_t(uint32_t(v[0] + v[1] + v[2]));
  return 1;
}

int readMemInfo(const char* path, unsigned long* free, unsigned long* available, unsigned long* total) {
  *free = *available = *total = 0;
  FILE* f = std::fopen(path, "rt");
  if (!f) return 0;
  int found = 0;
  // Each line is read only if the one before it matched, so the three lines must come first and in
  // this order.
  if (std::fscanf(f, "MemTotal: %lu kB\n", total) == 1 && std::fscanf(f, "MemFree: %lu kB\n", free) == 1)
    found = std::fscanf(f, "MemAvailable: %lu kB\n", available) == 1;
  std::fclose(f);
  if (!found) *available = *free;
  return found ? 1 : 0;
}

int sampleLoad(LoadHistory& history, const char* statPath, const char* meminfoPath) {
  uint32_t total = 0;
  int32_t busy = 0;
  const bool read = readCpuTimes(statPath, &total, &busy) == 1;
  if (history.previousTotal == 0) {
    // The first sample of the process only sets the counts to compare with.
    if (!read) return 1;
    // Only the CPU ring is zeroed here; the memory rings keep what they held.
    history.next.store(0, std::memory_order_relaxed);
    for (auto& entry : history.cpu) entry.store(0, std::memory_order_relaxed);
  } else {
    int32_t at = history.next.load(std::memory_order_relaxed);
    if (at < 0 || at >= kLoadSamples) at = 0;
    // Unreadable counts are an interval in which no time passed.
    const uint32_t elapsed = read ? total - history.previousTotal : 0;
    uint8_t cpu = kLoadUnknown;
    if (elapsed != 0) {
      const uint32_t used = uint32_t(busy - history.previousBusy);
      // Example: elapsed 400 and used 100 give 100 * 128 / 400 = 32; a used count at or above
      // elapsed is capped at 128.
      cpu = used >= elapsed ? uint8_t(kScale) : uint8_t(uint64_t(used) * kScale / elapsed);
    }
    unsigned long memFree = 0, memAvailable = 0, memTotal = 0;
    // The result is ignored: a missing MemTotal leaves the total at 0, so notShare stores
    // kLoadUnknown.
    readMemInfo(meminfoPath, &memFree, &memAvailable, &memTotal);
    history.cpu[at].store(cpu, std::memory_order_relaxed);
    history.memFree[at].store(notShare(memFree, memTotal), std::memory_order_relaxed);
    history.memAvailable[at].store(notShare(memAvailable, memTotal), std::memory_order_relaxed);
    history.next.store(at + 1 >= kLoadSamples ? 0 : at + 1, std::memory_order_relaxed);
    // After a failed read the previous counts stay, so the next interval spans the lost one.
    if (!read) return 1;
  }
  history.previousTotal = total;
  history.previousBusy = busy;
  return 1;
}

int sampleLoad() { return sampleLoad(loadHistory, "/proc/stat", "/proc/meminfo"); }

bool loadSampleDue(int32_t& countdown, int32_t poll) {
  // Example: with countdown 1 and poll 30, it drops to 0, restarts at 30 and returns true; the
  // next sample is due 30 calls later. With poll 0, every call returns false.
  if (--countdown > 0) return false;
  countdown = poll;
  return poll != 0;
}

// ------------------------------------------------------------------------------- the picture

Bitmap& Bitmap::init(int width, int height) {
  width_ = width;
  height_ = height;
  // Example: 768 x 128 gives 12288 pixel bytes and a file size of 12406.
  pixelBytes_ = width * height / 8;
  std::memset(header_, 0, sizeof header_);
  uint8_t* h = header_;
  h[0] = 'B';
  h[1] = 'M';
  putLe32(h + 2, uint32_t(pixelBytes_ + kHeaderSize));
  putLe32(h + 10, kHeaderSize);
  putLe32(h + 14, 40);
  putLe32(h + 18, uint32_t(width));
  putLe32(h + 22, uint32_t(height));
  putLe16(h + 26, 1);
  putLe16(h + 28, 1);
  putLe32(h + 38, 3780);
  putLe32(h + 42, 3780);
  // Palette entries as blue, green, red, 0: the background, then the drawing colour.
  static constexpr uint8_t kPalette[8] = {250, 8, 2, 0, 8, 255, 244, 0};
  std::memcpy(h + 54, kPalette, sizeof kPalette);
  return *this;
}

bool Bitmap::togglePixel(uint8_t* pixels, int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  const int p = x + y * width_;
  // Bits go most significant first: p 10 is byte 1 with mask 0x20.
  pixels[p / 8] ^= uint8_t(0x80 >> (p % 8));
  return true;
}

bool Bitmap::dashRow(uint8_t* pixels, int y) const {
  if (y < 0 || y >= height_) return false;
  std::memset(pixels + y * (width_ / 8), 0xF0, size_t(width_ / 8));
  return true;
}

bool Bitmap::fillColumn(uint8_t* pixels, int x, int y) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  // Sets bits rather than toggling them, so the column covers the bottom row up to y; a sample of
  // 32 fills rows 0 to 32.
  for (int row = y; row >= 0; --row) {
    const int p = x + row * width_;
    pixels[p / 8] |= uint8_t(0x80 >> (p % 8));
  }
  return true;
}

int Bitmap::drawLoadGraph(const uint8_t* cpu, const uint8_t* memFree, const uint8_t* memAvailable,
                          int length, int start) {
  if (pixelBytes_ <= 0 || length <= 0) return 0;
  std::unique_ptr<uint8_t[]> pixels(new (std::nothrow) uint8_t[size_t(pixelBytes_)]());
  if (!pixels) return 0;
  for (int quarter = 1; quarter <= 3; ++quarter) dashRow(pixels.get(), height_ * quarter / 4);
  for (int x = 0; x < width_; ++x) {
    // The double modulo keeps at in range for a negative start; with start 5, column 0 shows entry
    // 5.
    const int at = (((start + x) % length) + length) % length;
    // A value outside the rows (a full load, or the unknown marker) draws nothing.
    fillColumn(pixels.get(), x, cpu[at]);
    // Toggling inverts, so the two memory points cancel where they coincide and show as a gap
    // inside a CPU column.
    togglePixel(pixels.get(), x, memFree[at]);
    togglePixel(pixels.get(), x, memAvailable[at]);
  }

  // A new file beside the picture, renamed over it once complete: a reader never sees half
  // a picture, no link at the path is followed, and the process's file mask stays as it is.
  const std::string path = platform::path(kLoadGraphPath);
  const std::string scratch = scratchName(path);
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  // fchmod sets the final mode directly, so neither the creation mode nor the umask decides it.
  const bool ok = fchmod(fd, 0744) == 0 && writeAll(fd, header_, kHeaderSize) &&
                  writeAll(fd, pixels.get(), size_t(pixelBytes_));
  // The scratch file is removed on any failure, and the old picture stays in place until the
  // rename succeeds.
  if (::close(fd) != 0 || !ok || std::rename(scratch.c_str(), path.c_str()) != 0) unlink(scratch.c_str());
  return 1;
}

int Bitmap::drawLoadGraph(const LoadHistory& history) {
  uint8_t cpu[kLoadSamples], memFree[kLoadSamples], memAvailable[kLoadSamples];
  for (int i = 0; i < kLoadSamples; ++i) {
    cpu[i] = history.cpu[i].load(std::memory_order_relaxed);
    memFree[i] = history.memFree[i].load(std::memory_order_relaxed);
    memAvailable[i] = history.memAvailable[i].load(std::memory_order_relaxed);
  }
  // next is the oldest entry once the rings are full, so it becomes the leftmost column.
  return drawLoadGraph(cpu, memFree, memAvailable, kLoadSamples, history.next.load(std::memory_order_relaxed));
}
