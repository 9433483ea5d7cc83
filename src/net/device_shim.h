#pragma once
// Temporary: the GPIO device's LED, beeper and display requests, the relay
// events and the Notify task's link events are being built beside this code.
// These stand-ins carry their future names' calls until then and go once the
// real ones are in.
#include <cstdint>

#include "core/gpio.h"
#include "platform/gpio_port.h"

namespace device_shim {

inline int ledRequest(uint32_t lines, uint32_t value, uint32_t pattern, uint32_t repeat,
                      uint32_t step) {
  uint32_t words[5] = {lines, value, pattern, repeat, step};
  return gpioDevice.ioctl(platform::gpioreq::LED_REQUEST, words) == 0 ? 1 : 0;
}
// GpioDevice::showAddressOk / showAddressMissing.
inline int showAddressOk() { return ledRequest(2, 5, 1023, 1, 250); }
inline int showAddressMissing() { return ledRequest(2, 21, 1023, 1, 250); }
// relayOnEvent.
inline uint32_t relayOnEvent(uint32_t) { return 0; }
// GpioDevice::beep.
inline int beep(int) { return 0; }
// SegmentDisplay::show.
inline int showDisplay(char, char, uint32_t) { return 0; }
// NotifyTask::postEvent of a link event on the published task, then notifyWake.
inline int postLinkEvent(uint32_t) { return 0; }

}  // namespace device_shim
