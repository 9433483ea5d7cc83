#pragma once
// The appliance's GPIO device (/dev/gpio): one process-wide object that
// serialises every driver request under its mutex and supplies the tick count.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform { class GpioPort; }

class GpioDevice {
public:
  using Clock = uint64_t (*)();

  // A closed device on the process's port; the port is looked up on first use.
  constexpr GpioDevice() = default;
  // A device on a given port and fallback clock (tests).
  GpioDevice(platform::GpioPort* port, Clock fallback) : port_(port), fallback_(fallback) {}
  GpioDevice(const GpioDevice&) = delete;
  GpioDevice& operator=(const GpioDevice&) = delete;

  // Opens /dev/gpio read-write; true when the descriptor is valid.
  bool open();
  // Closes the device; 1 when it was open, else 0.
  int close();
  bool isOpen() const;

  // The driver request under the device mutex; -1 when the device is not open.
  int ioctl(unsigned long request, void* arg);

  // 10 ms ticks since the first reading in the process.
  int64_t ticks();

private:
  platform::GpioPort* port();
  int64_t sinceBase(uint64_t raw);
  void switchToFallback();

  platform::GpioPort* port_ = nullptr;
  Clock fallback_ = nullptr;  // nullptr: the kernel's monotonic clock
  mutable std::mutex mutex_;
  int fd_ = -1;

  // Tick state; readers on any thread, no lock.
  std::atomic<bool> onFallback_{false};
  std::atomic<uint64_t> base_{0};      // first non-zero raw reading; 0 while none
  std::atomic<int64_t> lastTicks_{0};  // the last result, for a seamless switch of source
};

// The one device of the process.
extern constinit GpioDevice gpioDevice;
