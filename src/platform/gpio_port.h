#pragma once
// The appliance's GPIO character device, /dev/gpio, behind one narrow interface:
// the real driver through open/ioctl/close, or the simulated one (PMX_SIM=1).
#include <cstdint>

namespace platform {

class GpioPort {
public:
  virtual ~GpioPort() = default;
  // Opens the device at its resolved path; a descriptor, or -1 with errno set.
  virtual int open(const char* path, int flags) = 0;
  // The driver's ioctl: 0 on success, -1 with errno set.
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
  virtual int close(int fd) = 0;
};

// The port of this process: the real driver, or the stand-in when simulated().
GpioPort& gpioPort();

// 10 ms ticks of the kernel's monotonic clock; async-signal-safe.
uint64_t monotonicTicks();

}  // namespace platform
