#include "platform/clock_port.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/gpio_port.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr int64_t kMicros = 1000000;

int64_t toMicros(const timeval& t) { return int64_t(t.tv_sec) * kMicros + t.tv_usec; }

// Floors toward minus infinity so that tv_usec stays in 0..999999: -1500000 gives a rest of
// -500000, corrected to 500000 with seconds -2.
timeval fromMicros(int64_t us) {
  timeval t;
  int64_t seconds = us / kMicros;
  int64_t rest = us % kMicros;
  if (rest < 0) {
    rest += kMicros;
    --seconds;
  }
  t.tv_sec = time_t(seconds);
  t.tv_usec = suseconds_t(rest);
  return t;
}

timeval hostNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return timeval{ts.tv_sec, suseconds_t(ts.tv_nsec / 1000)};
}

class SystemClockPort final : public ClockPort {
public:
  timeval now() override { return hostNow(); }
  int set(const timeval& time) override { return settimeofday(&time, nullptr) == 0 ? 0 : -1; }
};

class SimClockPort final : public ClockPort {
public:
  timeval now() override {
    return fromMicros(toMicros(hostNow()) + offset_.load(std::memory_order_acquire));
  }
  int set(const timeval& time) override {
    if (time.tv_usec < 0 || time.tv_usec >= kMicros) {
      errno = EINVAL;
      return -1;
    }
    std::lock_guard lock(mutex_);
    // Example: with the host at 1000 s, a set to 4000 s stores an offset of 3000 s; later reads
    // follow the host's rate from there.
    offset_.store(toMicros(time) - toMicros(hostNow()), std::memory_order_release);
    // A unit test on the host's own root ("/") gets no /sim folder made for it.
    if (root() != "/") ::mkdir(path("/sim").c_str(), 0755);
    // A log that cannot be opened is skipped, and the set still succeeds.
    if (FILE* f = std::fopen(path("/sim/clock.log").c_str(), "ae")) {
      std::fprintf(f, "%llu settime %lld %ld\n", static_cast<unsigned long long>(monotonicTicks()),
                   static_cast<long long>(time.tv_sec), static_cast<long>(time.tv_usec));
      std::fclose(f);
    }
    return 0;
  }

private:
  std::mutex mutex_;  // one set at a time, lines in the order of the sets
  std::atomic<int64_t> offset_{0};
};

std::atomic<bool> simSelected{false};

}  // namespace

ClockPort& systemClockPort() {
  static SystemClockPort port;
  return port;
}

ClockPort& simClockPort() {
  static SimClockPort port;
  return port;
}

ClockPort& clockPort() {
  return simulated() || simSelected.load(std::memory_order_acquire) ? simClockPort()
                                                                     : systemClockPort();
}

void selectSimClock() { simSelected.store(true, std::memory_order_release); }

}  // namespace platform
