#pragma once
// The task "GPio": runs the GPIO device's start sequence, then waits for
// button presses. The reset button restores the factory parameters and
// restarts the device.
#include "core/gpio.h"
#include "core/task.h"

class GpioTask : public Task {
public:
  explicit GpioTask(GpioDevice& device);
  // Removes the open button descriptors from the epoll set and closes them.
  ~GpioTask() override;

  // Handles what one read of a button device gave (n bytes of button slot):
  // counts the presses up to the first zero byte and acts on them.
  void handlePresses(int slot, const char* bytes, int n);

protected:
  void run() override;

private:
  static int buttonCallback(EpollEntry* entry, uint32_t events);

  int buttonFds_[4] = {-1, -1, -1, -1};
  EpollEntry buttons_[4];
  GpioDevice& device_;
};

// Pieces of main's device supervision that read the GPIO device.

// Product 337: follows the card reader's presence in the port-1 status
// parameters and the port-1 LED. lastPresence starts 0.
void watchCardReader(GpioDevice& device, int& lastPresence);

// Relay models in event mode: raises the relay events of the power inputs
// whose state changed since lastInputs (starts 0).
void watchPowerInputs(GpioDevice& device, uint32_t& lastInputs);
