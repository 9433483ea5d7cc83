#pragma once
// The simulated GPIO driver (PMX_SIM=1). It answers the driver's requests from
// its own state and from a settings file under the path root, /sim/gpio.conf:
//
//   present    = 1            0: no GPIO driver at all (/dev/gpio and the button device missing)
//   controller = 1            1: LED controller present, 0: old status-LED interface
//   led_lines  = 0xffffffff   LED line mask the capability request reports
//   inputs     = 3            the two power inputs (bit set: power present)
//   card       = none         memory-card presence: 0, 1, or none (no answer)
//   buttons    = 0x1          which of /dev/button0..3 exist
//
// The file is read again whenever it changes. Every change is journalled with
// its tick in /sim/gpio.log, one line each: output lines switched ("out on",
// "out off"; the beeper is one of them), LED requests, status LED words,
// display records (with their characters) and matrix records; a request that
// repeats the last one of its kind changes nothing and writes nothing. LED
// flashes of USB activity are only counted (one "activity" line at close). Button presses are written into the FIFOs /dev/button0..3
// under the root ('1' reset request, '0' the other kind); the stand-in holds
// their write ends so that a reader's open neither blocks nor sees end-of-file.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/gpio_port.h"

namespace platform {

class SimGpioPort final : public GpioPort {
public:
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;

  // Other stand-ins follow the output lines (a USB port whose power goes off
  // loses its device): called with the lines switched and their new state.
  // A watcher runs inside the program's request, under the GPIO device's
  // mutex: it must not call back into the GPIO device.
  using LineWatcher = std::function<void(uint32_t lines, bool on)>;
  void watchOutputs(LineWatcher watcher);

  uint32_t outputs();
  uint32_t litLeds();
  uint64_t activityFlashes();

private:
  struct Settings {
    bool present = true;
    bool controller = true;
    uint32_t ledLines = 0xffffffff;
    uint32_t inputs = 3;
    int card = -1;  // -1: no answer
    uint32_t buttons = 0x1;
  };

  void refreshSettings();
  void prepareButtons();
  void journal(const std::string& line);
  int request(bool isButton, unsigned long request, void* arg);

  std::mutex mutex_;
  Settings settings_;
  int64_t settingsStamp_ = -1;
  std::set<int> gpioFds_, buttonFds_;
  std::vector<int> fifoHolds_;
  uint32_t outputs_ = 0;
  uint32_t lit_ = 0;
  uint64_t activity_ = 0;
  uint32_t buttonRecord_[5] = {};
  // The last record of each kind, so that only changes are journalled.
  std::map<uint32_t, std::array<uint32_t, 5>> lastLed_;  // by LED lines
  uint32_t lastStatus_ = 0;
  uint32_t lastDisplay_[5] = {};
  uint32_t lastMatrix_[9] = {};
  std::vector<LineWatcher> watchers_;
};

// The process's stand-in (the port gpioPort() returns when simulated).
SimGpioPort& simGpio();

// The control channel's "ticks skip SECONDS" (skipTicks).
void addTickCommand();

}  // namespace platform
