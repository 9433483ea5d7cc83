#include "core/gpio.h"

#include <fcntl.h>

#include "core/ticks.h"
#include "platform/gpio_port.h"
#include "platform/paths.h"

namespace {
constexpr unsigned long GPIO_GET_TICKS = platform::gpioreq::TICKS;
}

constinit GpioDevice gpioDevice;

platform::GpioPort* GpioDevice::port() {
  if (!port_) port_ = &platform::gpioPort();
  return port_;
}

bool GpioDevice::open() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) fd_ = port()->open(platform::path("/dev/gpio").c_str(), O_RDWR);
  return fd_ >= 0;
}

int GpioDevice::close() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return 0;
  port()->close(fd_);
  fd_ = -1;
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
    if (ioctl(GPIO_GET_TICKS, &raw) == 0) return sinceBase(raw);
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

int64_t uptimeTicks() { return gpioDevice.ticks(); }

void appendBcdMillis(uint64_t& value, unsigned n) {
  value = (value << 16) | (n / 1000) << 12 | ((n % 1000) / 100) << 8 | ((n % 100) / 10) << 4 |
          (n % 10);
}
