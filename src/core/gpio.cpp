#include "core/gpio.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <climits>
#include <string>

#include "core/hooks.h"
#include "core/task.h"
#include "core/ticks.h"
#include "platform/clock_port.h"
#include "platform/gpio_port.h"
#include "platform/paths.h"

namespace req = platform::gpioreq;

namespace {

void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

uint32_t variant() { return hooks::gpioVariant(); }

// One bit of an output or LED line; 0 for a line outside the 32-bit word.
uint32_t bit(int line) { return line >= 0 && line < 32 ? 1u << line : 0; }

// The calendar clock a test installed; null: the system's.
std::atomic<time_t (*)()> calendarClock{nullptr};

}  // namespace

constinit GpioDevice gpioDevice;

GpioDevice::~GpioDevice() {
  while (beeping_.load(std::memory_order_acquire)) sleepMillis(10);
}

platform::GpioPort* GpioDevice::port() {
  if (!port_) port_ = &platform::gpioPort();
  return port_;
}

bool GpioDevice::open() {
  const bool displayVariant = variant() == GPIO_VARIANT_DISPLAY;  // nothing else under the mutex
  const std::string path = platform::path("/dev/gpio");
  std::lock_guard lock(mutex_);
  if (fd_ >= 0) return true;
  fd_ = port()->open(path.c_str(), O_RDWR);
  if (fd_ < 0) return false;
  // The LED controller rejects the probe of the old status-LED interface.
  uint32_t probe = 0;
  bool controller = displayVariant || port()->ioctl(fd_, req::PROBE, &probe) != 0;
  ledController_.store(controller, std::memory_order_release);
  return true;
}

int GpioDevice::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return 0;
  if (ledController()) {
    uint32_t stop[5] = {ledLines(), 1, 3, 0, 300};
    port()->ioctl(fd_, req::LED_REQUEST, stop);
  }
  port()->close(fd_);
  fd_ = -1;
  flashUntil_.store(INT64_MIN, std::memory_order_relaxed);
  return 1;
}

bool GpioDevice::isOpen() const {
  std::lock_guard lock(mutex_);
  return fd_ >= 0;
}

int GpioDevice::ioctl(unsigned long request, void* arg) {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return -1;
  return port()->ioctl(fd_, request, arg);
}

int64_t GpioDevice::ticks() {
  if (!onFallback_.load(std::memory_order_acquire)) {
    uint64_t raw = 0;
    if (ioctl(req::TICKS, &raw) == 0) return sinceBase(raw);
    switchToFallback();
  }
  return sinceBase(fallback_ ? fallback_() : platform::monotonicTicks());
}

int64_t GpioDevice::sinceBase(uint64_t raw) {
  uint64_t base = base_.load(std::memory_order_acquire);
  if (base == 0 && raw != 0) {
    // The first non-zero reading is the origin; a racing first reader wins alike.
    if (base_.compare_exchange_strong(base, raw, std::memory_order_acq_rel)) base = raw;
  }
  int64_t t = int64_t(raw - base);
  lastTicks_.store(t, std::memory_order_relaxed);
  return t;
}

void GpioDevice::switchToFallback() {
  std::lock_guard lock(mutex_);
  if (onFallback_.load(std::memory_order_relaxed)) return;
  if (base_.load(std::memory_order_relaxed) != 0) {
    // Re-base the new source so that the count goes on from the last reading
    // instead of jumping by the difference of two unrelated clocks. (A base of
    // exactly 0 would read as "not yet taken"; it costs one tick at worst.)
    uint64_t now = fallback_ ? fallback_() : platform::monotonicTicks();
    uint64_t base = now - uint64_t(lastTicks_.load(std::memory_order_relaxed));
    base_.store(base ? base : 1, std::memory_order_release);
  }
  onFallback_.store(true, std::memory_order_release);
}

int64_t nowTicks() { return gpioDevice.ticks(); }

int64_t recentTicks() { return gpioDevice.lastTicks(); }

int64_t uptimeTicks() { return gpioDevice.ticks(); }

time_t calendarTime() {
  time_t (*clock)() = calendarClock.load(std::memory_order_acquire);
  return clock != nullptr ? clock() : platform::clockPort().now().tv_sec;
}

void setCalendarClock(time_t (*clock)()) { calendarClock.store(clock, std::memory_order_release); }

void appendBcdMillis(uint64_t& value, unsigned n) {
  value = (value << 16) | (n / 1000) << 12 | ((n % 1000) / 100) << 8 | ((n % 100) / 10) << 4 |
          (n % 10);
}

// ------------------------------------------------------------ outputs, LEDs

bool GpioDevice::hasDisplay() { return variant() == GPIO_VARIANT_DISPLAY; }

int GpioDevice::setOutput(int line, bool on) {
  uint32_t mask = bit(line);
  if (!ledController() || mask == 0) return 0;
  return ioctl(on ? req::LINES_ON : req::LINES_OFF, &mask) == 0 ? 1 : 0;
}

int GpioDevice::setRelay(bool on) {
  if (!hooks::hasRelay()) return 0;
  return setOutput(GPIO_LINE_RELAY, !on);
}

int GpioDevice::beep(int kind) {
  toneMs_.store(kind == 1 ? 400 : 100, std::memory_order_relaxed);
  beeperLine_.store(hasDisplay() ? GPIO_LINE_BEEPER_278 : GPIO_LINE_BEEPER, std::memory_order_relaxed);
  toneCount_.store(kind == 2 ? 2 : 1, std::memory_order_release);
  // A thread that sounds already takes the new tones over.
  if (beeping_.exchange(true, std::memory_order_acq_rel)) return 1;
  pthread_attr_t attr;
  pthread_t thread;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attr, beeperMain, this);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    beeping_.store(false, std::memory_order_release);
    return 0;
  }
  return 1;
}

void* GpioDevice::beeperMain(void* arg) {
  auto* self = static_cast<GpioDevice*>(arg);
  // Not a task: the thread goes by the program's name, not by that of the task that beeped.
  prctl(PR_SET_NAME, "pmx");
  for (;;) {
    while (self->toneCount_.load(std::memory_order_acquire) > 0) {
      int line = self->beeperLine_.load(std::memory_order_relaxed);
      self->setOutput(line, true);
      sleepMillis(self->toneMs_.load(std::memory_order_relaxed));
      self->setOutput(line, false);
      self->toneCount_.fetch_sub(1, std::memory_order_acq_rel);
      sleepMillis(250);
    }
    self->beeping_.store(false, std::memory_order_release);
    // A beep that came in after the last tone found this thread still
    // running: sound it here unless a new thread has taken it.
    if (self->toneCount_.load(std::memory_order_acquire) <= 0 ||
        self->beeping_.exchange(true, std::memory_order_acq_rel))
      break;
  }
  return nullptr;
}

int GpioDevice::ledRequest(uint32_t lines, uint32_t value, uint32_t pattern, uint32_t repeat,
                           uint32_t step) {
  if (!ledController()) return 0;
  uint32_t words[5] = {lines, value, pattern, repeat, step};
  return ioctl(req::LED_REQUEST, words) == 0 ? 1 : 0;
}

int GpioDevice::blinkActivity() {
  // The flash lights line 0 for two steps of 100 ms; a request while it is still lit would
  // change nothing, so none is sent. The time is the latest tick reading of the process (the
  // session that flashes has just read the clock): a flash costs no clock request of its own.
  const int64_t now = lastTicks();
  int64_t until = flashUntil_.load(std::memory_order_relaxed);
  if (now < until) return ledController() ? 1 : 0;
  // Of threads that flash at once, one sends the request.
  if (!flashUntil_.compare_exchange_strong(until, now + kFlashTicks, std::memory_order_relaxed))
    return ledController() ? 1 : 0;
  return ledRequest(1, 1, 3, 0, 100);
}
int GpioDevice::showAddressOk() { return ledRequest(2, 5, 1023, 1, 250); }
int GpioDevice::showAddressMissing() { return ledRequest(2, 21, 1023, 1, 250); }

int GpioDevice::setWlanLed(int kind) {
  switch (kind) {
    case 2: return ledRequest(8, 8, 0, 0, 0);
    case 1: return ledRequest(8, 204, 255, 1, 0);
    case 3: return ledRequest(8, 170, 255, 1, 0);
    default: return ledRequest(8, 0, 0, 0, 0);
  }
}

// The two LED lines of a port (0 where the port has none); false when the
// LED line mask holds neither. Not for the matrix variant.
bool GpioDevice::portLedLines(int port, uint32_t* first, uint32_t* second) {
  *first = *second = 0;
  if (port < 0) return false;
  uint32_t mask = ledLines();
  switch (variant()) {
    case 209: case 212: case 271: case 283:
      *first = port == 0 ? bit(1) : 0;
      break;
    case 253: case 263:
      *first = bit(2 * (port + 1)) & mask;
      *second = bit(2 * (port + 1) + 1) & mask;
      break;
    case 248: case 254: case 262: case 267:
      *first = bit(variant() == 267 && port == 1 ? 1 : 2 * port) & mask;
      *second = bit(2 * port + 1) & mask;
      break;
    default:
      *first = bit(8 + port);
      *second = bit(16 + port);
      break;
  }
  return ((*first | *second) & mask) != 0;
}

int GpioDevice::setPortLed(int port, int colour, int frequency) {
  if (hasDisplay()) {
    // The LED matrix: ports 0..4 in word 0, 5..20 in word 1; no blinking.
    if (port < 0 || port > 20 || colour < 0 || colour > 3) return 0;
    uint32_t record[9] = {};
    int w = port < 5 ? 0 : 1;
    uint32_t firstBit = port < 5 ? bit(port + 16) : bit(port + 11);
    uint32_t secondBit = port < 5 ? bit(port + 8) : bit(port - 5);
    record[w] = firstBit | secondBit;
    if (colour == 1) record[w + 3] = secondBit;
    if (colour >= 2) record[w + 3] = firstBit;
    return ioctl(req::MATRIX, record) == 0 ? 1 : 0;
  }
  if (!ledController() || port < 0) return 0;
  uint32_t first, second;
  if (!portLedLines(port, &first, &second)) return 0;
  const uint32_t byColour[4] = {0, first, second, first | second};
  if (colour < 0 || colour > 3) return 0;
  uint32_t words[5];
  if (frequency > 0) {
    uint32_t lines = byColour[colour];
    uint32_t w[5] = {lines, 1, 3, 1, uint32_t(1000 / frequency)};
    std::copy(w, w + 5, words);
  } else {
    uint32_t w[5] = {first | second, byColour[colour], 0, 0, 0};
    std::copy(w, w + 5, words);
  }
  if (words[0] & ~ledLines()) return 0;
  return ioctl(req::LED_REQUEST, words) == 0 ? 1 : 0;
}

int GpioDevice::getPortLed(int port) {
  if (hasDisplay()) return 0;
  uint32_t first, second;
  portLedLines(port, &first, &second);
  uint32_t lit = first | second;
  if (lit == 0 || ioctl(req::PORT_LED, &lit) != 0) return 0;
  bool a = first && (lit & first) == first;
  bool b = second && (lit & second) == second;
  return a && b ? 3 : a ? 1 : b ? 2 : 0;
}

// ---------------------------------------------------------------- buttons

uint32_t GpioDevice::presses(int button, int kind) const {
  if (button < 0 || button > 3 || kind < 0 || kind > 1) return 0;
  return presses_[button][kind].load(std::memory_order_relaxed);
}

void GpioDevice::countPress(int button, int kind) {
  if (button < 0 || button > 3 || kind < 0 || kind > 1) return;
  presses_[button][kind].fetch_add(1, std::memory_order_relaxed);
}
