#pragma once
// The task "Blinker": drives the status LED of the devices without the LED controller in
// steps of 250 ms, with a pattern that shows the device's state, and the fast test pattern
// after the test signal.
#include <cstdint>

#include "core/gpio.h"
#include "core/task.h"

// Pattern kinds.
constexpr int BLINK_CONNECTED = 2;  // a USB port is held by a client
constexpr int BLINK_ROUTABLE = 3;   // the interface has a routable address
constexpr int BLINK_NO_ADDRESS = 4; // no address, or a link-local one
constexpr int BLINK_TEST = 5;       // the test pattern

class BlinkerTask : public Task {
public:
  // statusKind tells the kind of the device's state (connected, routable or no address);
  // start-up gives it, since the blinker knows nothing of ports and parameters.
  explicit BlinkerTask(int (*statusKind)(), GpioDevice& device = gpioDevice);

  // One step: chooses the kind every fifth step (every step while the test pattern runs),
  // restarting the pattern when the kind changed, and writes the LED word of the pattern's
  // next value. The word written.
  uint32_t step();
  int kind() const { return lastKind_; }

protected:
  // Installs the test signal's handler, then steps every 250 ms until the terminate message.
  void run() override;

private:
  int (*statusKind_)();
  GpioDevice& device_;
  int32_t stepCounter_ = 4;
  int32_t lastKind_ = 1;
  int position_ = 0;
};
