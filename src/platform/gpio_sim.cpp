/*
 * Simulates the GPIO device and the button devices. open hands out a /dev/null descriptor and
 * files it as a GPIO or a button handle, ioctl answers each request from in-memory state and from
 * the settings file, and close forgets the handle. One mutex guards all of this state.
 * refreshSettings reloads the settings lazily, and changes worth seeing are appended with their
 * tick count to the journal file. Switching output lines copies the registered watchers under the
 * mutex and calls them after it is released, passing the lines that actually changed.
 */
#include "platform/gpio_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/usb_sim.h"

namespace platform {
namespace {

// Eight hex digits after 0x, e.g. 255 gives "0x000000ff".
std::string hex(uint32_t v) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string words(const uint32_t* w, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + hex(w[i]);
  return s;
}

// The characters of a display word (first, its dot, second, its dot), for the reader.
std::string displayText(uint32_t word) {
  std::string s;
  // Bytes are taken from the most significant down and zero bytes are skipped, so 0x41004200 gives
  // "AB"; a word with no characters shows as "-".
  for (int shift = 24; shift >= 0; shift -= 8)
    if (char c = char(word >> shift & 0xff)) s += c;
  return s.empty() ? "-" : s;
}

bool endsWith(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

}  // namespace

SimGpioPort& simGpio() {
  static SimGpioPort port;
  return port;
}

void addTickCommand() {
  simUsb().addCommand("ticks", [](const std::vector<std::string>& args) {
    const std::string usage = "error: usage: ticks skip SECONDS (at most a year)\n";
    // args[0] is the command word. The 8-digit cap keeps strtoul far from overflow, and the range
    // check below caps the value at 31,622,400 seconds.
    if (args.size() != 3 || args[1] != "skip" || args[2].find_first_not_of("0123456789") != std::string::npos ||
        args[2].empty() || args[2].size() > 8)
      return usage;
    const unsigned long seconds = std::strtoul(args[2].c_str(), nullptr, 10);
    if (seconds > 366UL * 24 * 3600) return usage;
    // 100 ticks per second here: skipping 60 seconds skips 6000 ticks.
    skipTicks(uint64_t(seconds) * 100);
    return std::string("ok\n");
  });
}

void SimGpioPort::refreshSettings() {
  const std::string file = path("/sim/gpio.conf");
  struct stat st {};
  // The stamp mixes modification time and size, so a rewrite with a new length is seen even within
  // one time stamp; a missing file stamps 0.
  int64_t stamp = ::stat(file.c_str(), &st) == 0
                      ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec + st.st_size
                      : 0;
  // settingsStamp_ starts at -1, so the first call reads the file.
  if (stamp == settingsStamp_) return;
  settingsStamp_ = stamp;
  // Defaults come first, so keys removed from the file, or the whole file, fall back to them.
  settings_ = Settings{};
  FILE* f = fopen(file.c_str(), "re");
  if (!f) return;
  char line[256], key[64], value[64];
  while (fgets(line, sizeof line, f)) {
    if (sscanf(line, " %63[a-z_] = %63s", key, value) != 2) continue;
    // Base 0 reads "0x1", "1" and "01"; for card, the word "none" gives -1 and anything else its
    // number.
    unsigned long v = strtoul(value, nullptr, 0);
    if (!strcmp(key, "present")) settings_.present = v != 0;
    else if (!strcmp(key, "controller")) settings_.controller = v != 0;
    else if (!strcmp(key, "led_lines")) settings_.ledLines = uint32_t(v);
    else if (!strcmp(key, "inputs")) settings_.inputs = uint32_t(v);
    else if (!strcmp(key, "card")) settings_.card = strcmp(value, "none") ? int(v) : -1;
    else if (!strcmp(key, "buttons")) settings_.buttons = uint32_t(v);
  }
  fclose(f);
}

void SimGpioPort::prepareButtons() {
  // Retried on each open until at least one FIFO is held.
  if (!fifoHolds_.empty()) return;
  ::mkdir(path("/dev").c_str(), 0755);
  for (int n = 0; n < 4; ++n) {
    std::string fifo = path("/dev/button" + std::to_string(n));
    struct stat st {};
    if (::stat(fifo.c_str(), &st) != 0) mkfifo(fifo.c_str(), 0600);
    // Opening a FIFO read-write does not block, and it keeps a writer present for readers.
    int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) fifoHolds_.push_back(fd);
  }
}

void SimGpioPort::journal(const std::string& line) {
  ::mkdir(path("/sim").c_str(), 0755);
  if (FILE* f = fopen(path("/sim/gpio.log").c_str(), "ae")) {
    // One line per call, the tick count and then the text; the file is opened and closed each
    // time.
    fprintf(f, "%llu %s\n", (unsigned long long)monotonicTicks(), line.c_str());
    fclose(f);
  }
}

int SimGpioPort::open(const char* name, int flags) {
  std::string p = name;
  // Only these three endings are recognised; any other name fails with ENOENT before the lock is
  // taken.
  bool button = endsWith(p, "/dev/button") || endsWith(p, "/dev/button0");
  if (!button && !endsWith(p, "/dev/gpio")) {
    errno = ENOENT;
    return -1;
  }
  std::lock_guard lock(mutex_);
  refreshSettings();
  if (!settings_.present) {
    errno = ENOENT;
    return -1;
  }
  // A real descriptor keeps the number unique in the process and lets ::close succeed; the access
  // mode comes from flags.
  int fd = ::open("/dev/null", (flags & O_ACCMODE) | O_CLOEXEC);
  if (fd < 0) return -1;
  prepareButtons();
  (button ? buttonFds_ : gpioFds_).insert(fd);
  return fd;
}

int SimGpioPort::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    // activity_ is cumulative and never reset, so each GPIO close logs the total so far.
    if (gpioFds_.erase(fd) && activity_) journal("activity " + std::to_string(activity_));
    buttonFds_.erase(fd);
  }
  return ::close(fd);
}

void SimGpioPort::watchOutputs(LineWatcher watcher) {
  std::lock_guard lock(mutex_);
  watchers_.push_back(std::move(watcher));
}

uint32_t SimGpioPort::outputs() {
  std::lock_guard lock(mutex_);
  return outputs_;
}

uint32_t SimGpioPort::litLeds() {
  std::lock_guard lock(mutex_);
  return lit_;
}

uint64_t SimGpioPort::activityFlashes() {
  std::lock_guard lock(mutex_);
  return activity_;
}

int SimGpioPort::ioctl(int fd, unsigned long req, void* arg) {
  std::vector<LineWatcher> watchers;
  uint32_t switched = 0;
  bool on = false;
  int rc;
  {
    std::lock_guard lock(mutex_);
    bool isButton = buttonFds_.count(fd) != 0;
    if (!isButton && !gpioFds_.count(fd)) {
      errno = EBADF;
      return -1;
    }
    // Every time-out check reads the tick count, which depends on no setting: it is
    // answered without a look at the settings file.
    if (!isButton && req == gpioreq::TICKS) {
      const uint64_t t = monotonicTicks();
      memcpy(arg, &t, sizeof t);
      return 0;
    }
    refreshSettings();
    if (!isButton && (req == gpioreq::LINES_ON || req == gpioreq::LINES_OFF)) {
      uint32_t mask;
      memcpy(&mask, arg, sizeof mask);
      on = req == gpioreq::LINES_ON;
      uint32_t before = outputs_;
      // Example: outputs_ 0x3 with LINES_OFF 0x6 gives 0x1 and switched 0x2. A request that
      // switches nothing writes no journal line and calls no watcher.
      outputs_ = on ? outputs_ | mask : outputs_ & ~mask;
      switched = before ^ outputs_;
      if (switched) {
        journal(std::string(on ? "out on " : "out off ") + hex(mask));
        // The copy lets the watchers run at the end, with the mutex released.
        watchers = watchers_;
      }
      rc = 0;
    } else {
      rc = request(isButton, req, arg);
    }
  }
  for (auto& w : watchers) w(switched, on);
  return rc;
}

// One request under the lock (everything but the output lines).
int SimGpioPort::request(bool isButton, unsigned long req, void* arg) {
  auto* w = static_cast<uint32_t*>(arg);
  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  if (isButton) {
    switch (req) {
      case gpioreq::BUTTON_READ:
        // The first word read back is the buttons setting; the other four are what the last write
        // left.
        buttonRecord_[0] = settings_.buttons;
        memcpy(w, buttonRecord_, sizeof buttonRecord_);
        return 0;
      case gpioreq::BUTTON_WRITE:
        memcpy(buttonRecord_, w, sizeof buttonRecord_);
        journal("buttons " + words(buttonRecord_, 5));
        return 0;
    }
    return fail(ENOTTY);
  }
  switch (req) {
    case gpioreq::LED_REQUEST: {
      // {lines, value, pattern mask, repeat, step}: a pattern makes the lines blink (lit).
      if (w[0] == 1 && w[1] == 1 && w[2] == 3 && w[3] == 0 && w[4] == 100) {
        ++activity_;
        return 0;
      }
      // Example: lit_ 0x5 and w {0x6, 0x2, 0} give (0x5 & ~0x6) | (0x2 & 0x6) = 0x3.
      lit_ = w[2] ? lit_ | w[0] : (lit_ & ~w[0]) | (w[1] & w[0]);
      // Records are kept per line mask, and a mask seen for the first time compares against zeros.
      auto& last = lastLed_[w[0]];
      if (!std::equal(w, w + 5, last.begin())) {
        std::copy(w, w + 5, last.begin());
        journal("led " + words(w, 5));
      }
      return 0;
    }
    case gpioreq::PORT_LED:
      // The argument is read and written: the asked lines are masked to the lit ones, e.g. 0xf
      // with lit_ 0x5 returns 0x5.
      w[0] &= lit_;
      return 0;
    case gpioreq::STATUS_LED: {
      // The word travels in the pointer value itself, not behind it.
      uint32_t word = uint32_t(reinterpret_cast<uintptr_t>(arg));
      if (word != lastStatus_) journal("status " + hex(word));
      lastStatus_ = word;
      return 0;
    }
    case gpioreq::PROBE:
      if (settings_.controller) return fail(ENOTTY);
      w[0] = 0;
      return 0;
    case gpioreq::LED_CAPS:
      w[0] = settings_.ledLines;
      w[1] = w[2] = w[3] = w[4] = 0;
      return 0;
    case gpioreq::CAPS2:
      w[0] = 0;
      return 0;
    case gpioreq::DISPLAY:
      if (!std::equal(w, w + 5, lastDisplay_)) {
        std::copy(w, w + 5, lastDisplay_);
        journal("display " + displayText(w[0]) + " " + words(w, 5));
      }
      return 0;
    case gpioreq::MATRIX:
      if (!std::equal(w, w + 9, lastMatrix_)) {
        std::copy(w, w + 9, lastMatrix_);
        journal("matrix " + words(w, 9));
      }
      return 0;
    case gpioreq::CARD:
      // A card setting of -1 (the default, or "none") answers ENOTTY.
      if (settings_.card < 0) return fail(ENOTTY);
      w[0] = uint32_t(settings_.card);
      return 0;
    case gpioreq::INPUTS:
      // Only the low two bits of the inputs setting are reported.
      w[0] = settings_.inputs & 3;
      return 0;
  }
  return fail(ENOTTY);
}

}  // namespace platform
