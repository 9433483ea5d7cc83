/*
 * Forwards parameter-change effects to a GPIO device: outputs and the display pass straight
 * through, and both relay calls switch under the device's relay lock, with resetRelay also setting
 * relay_eves to 0 before that lock is released.
 */
#include "devices/gpio_effects.h"

#include <mutex>

#include "params/ptable.h"

int GpioEffects::setOutput(int line, bool on) { return device_.setOutput(line, on); }

// The relay and its recorded events change under the relay lock, as in
// relayOnEvent.
int GpioEffects::setRelay(bool on) {
  std::lock_guard lock(device_.relayLock());
  return device_.setRelay(on);
}

int GpioEffects::resetRelay(bool on) {
  std::lock_guard lock(device_.relayLock());
  int result = device_.setRelay(on);
  if (auto* eves = static_cast<IntParam*>(ptable::find("relay_eves"))) eves->setInRange(0);
  return result;
}

int GpioEffects::showDisplay(char first, char second, uint32_t flags) {
  return device_.display()->show(first, second, flags);
}

uint32_t GpioEffects::displayState() { return device_.display()->state() & 0x03; }
