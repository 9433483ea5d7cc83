#pragma once
// What parameter changes switch and show on the GPIO device: the port power,
// the relay and the segment display. The program registers it (ParamHooks);
// the operations the network interface and the memory card own come with them.
#include "core/gpio.h"
#include "params/effects.h"

class GpioEffects : public ChangeEffects {
public:
  explicit GpioEffects(GpioDevice& device = gpioDevice) : device_(device) {}

  int setOutput(int line, bool on) override;
  int setRelay(bool on) override;
  int resetRelay(bool on) override;
  int showDisplay(char first, char second, uint32_t flags) override;
  // The power-input flags only: the sticky flag is no code state.
  uint32_t displayState() override;

private:
  GpioDevice& device_;
};
