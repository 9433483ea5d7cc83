/*
 * gpioPort hands out the simulated device when simulated() holds; otherwise it gives the real
 * driver, with close-on-exec added and ioctl results reduced to 0 or -1. monotonicTicks turns
 * CLOCK_MONOTONIC into 10 ms ticks plus a process-wide count that skipTicks only adds to.
 */
#include "platform/gpio_port.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/gpio_sim.h"
#include "platform/paths.h"

namespace platform {
namespace {

class RealGpioPort final : public GpioPort {
public:
  int open(const char* path, int flags) override { return ::open(path, flags | O_CLOEXEC); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    return ::ioctl(fd, request, arg) < 0 ? -1 : 0;
  }
  int close(int fd) override { return ::close(fd); }
};

}  // namespace

GpioPort& gpioPort() {
  static RealGpioPort real;
  if (simulated()) return simGpio();
  return real;
}

namespace {
std::atomic<uint64_t> skippedTicks{0};
}

uint64_t monotonicTicks() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 35 ms give 203 ticks.
  return uint64_t(ts.tv_sec) * 100 + uint64_t(ts.tv_nsec) / 10000000 +
         skippedTicks.load(std::memory_order_relaxed);
}

void skipTicks(uint64_t ticks) { skippedTicks.fetch_add(ticks, std::memory_order_relaxed); }

}  // namespace platform
