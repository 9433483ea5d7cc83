#pragma once
// The appliance's GPIO character device, /dev/gpio, behind one narrow interface:
// the real driver through open/ioctl/close, or the simulated one (PMX_SIM=1).
#include <cstdint>

namespace platform {

// Requests of the GPIO driver (/dev/gpio) and the button device (/dev/button).
// Records are arrays of 32-bit words.
namespace gpioreq {
constexpr unsigned long TICKS = 0x80080acb;          // 8-byte tick count, 10 ms units
constexpr unsigned long LINES_ON = 0x40040ac2;       // mask of output lines to switch on
constexpr unsigned long LINES_OFF = 0x40040ac3;      // mask of output lines to switch off
constexpr unsigned long LED_REQUEST = 0x40140aca;    // lines, value, pattern mask, repeat, step ms
constexpr unsigned long PORT_LED = 0x80040ac5;       // in: LED lines; out: those of them lit
constexpr unsigned long STATUS_LED = 0x40040aa3;     // the status LED word itself (old interface)
constexpr unsigned long PROBE = 0x80040aa4;          // fails when the LED controller is present
constexpr unsigned long LED_CAPS = 0x80140ac9;       // 5 words; the first is the LED line mask
constexpr unsigned long CAPS2 = 0x80040ac1;          // second capability word
constexpr unsigned long DISPLAY = 0x80140acc;        // 5-word segment display record
constexpr unsigned long MATRIX = 0x40240ace;         // 9-word LED matrix record
constexpr unsigned long CARD = 0x80040aaf;           // memory-card presence
constexpr unsigned long INPUTS = 0x80040aae;         // the two power inputs, bits 0 and 1
constexpr unsigned long BUTTON_READ = 0x80145c00;    // 5-word button record; the first is the mask
constexpr unsigned long BUTTON_WRITE = 0x40145c01;   // writes the button record back
}  // namespace gpioreq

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
// Moves monotonicTicks ahead by `ticks` for good: to every reader it is as if the process had
// stood still that long. The simulated appliance's "ticks skip" (tests).
void skipTicks(uint64_t ticks);

}  // namespace platform
