/*
 * Waits at start-up for the LAN interface and its wired link, then polls the LAN ports' link mask
 * and passes each change to the Notify task, the segment display and the relay. LinkWatch keeps
 * what the start found in wiredLink_ and wiredPort_, which interfaceSwitchDue compares with the
 * live link; only waitForNetwork sets them. lastMask_ lets watchLink report changes only, and
 * LinkEffects gives the parameter code the same mask read.
 */
#include "net/linkwatch.h"

#include <ctime>

#include "core/gpio.h"
#include "net/netif.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/runtime.h"

namespace {

// Splits milliseconds into seconds and nanoseconds, e.g. 1500 becomes {1, 500000000}; a sleep cut
// short by a signal is not resumed.
void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

bool isWireless() { return (productParams().compat_id & COMPAT_WIRELESS) != 0; }

}  // namespace

int LinkEffects::linkPorts() {
  // The mask stays unwritten when nothing could be read.
  constexpr uint32_t kUnread = 0xffffffffu;
  uint32_t mask = kUnread;
  // Its return value is ignored: only the sentinel tells a failed read from a real mask.
  lan_.linkPorts(&mask);
  return mask == kUnread ? -1 : static_cast<int>(mask);
}

void LinkWatch::waitForNetwork() {
  lan_.setUp();
  while (!lan_.isUp(nullptr, true)) {
    relayOnEvent(RELAY_NET_OFF);
    sleepMillis(100);
  }
  relayOnEvent(RELAY_NET_ON);

  const uint32_t product = productParams().product_id;
  // With no wireless interface in use, the function only waits for the cable and never tries the
  // wireless path.
  wiredLink_ = !isWireless() || !params::isOn("wifi");
  if (wiredLink_) {
    // Without the wireless interface there is nothing to do without cable.
    while (!(product == 353 ? lan_.isRunning() : lan_.linkPorts(nullptr))) sleepMillis(500);
    wiredPort_ = true;
    return;
  }
  // Product 330 asks the PHY whether it answers, 357 counts as having no wired port, and every
  // other wireless model has one.
  wiredPort_ = product == 330 ? lan_.phyResponds() : product != 357;
  // Up to four reads with a one-second pause before each but the first, so about three seconds at
  // most; the first link found sets wiredLink_.
  for (int i = 0; wiredPort_ && i < 4; ++i) {
    if (i > 0) sleepMillis(1000);
    if (lan_.linkPorts(nullptr)) {
      wiredLink_ = true;
      break;
    }
  }
}

bool LinkWatch::interfaceSwitchDue() {
  // True when a cable appeared after a wireless start, or went away after a wired one.
  return wiredPort_ && isWireless() && params::isOn("wifi") && lan_.linkPorts(nullptr) != wiredLink_;
}

void LinkWatch::watchLink() {
  // The first call seeds lastMask_ with the mask expected at start (0x11 on product 353, 0x10
  // otherwise), so that state is never reported as a change.
  if (!maskTaken_) {
    lastMask_ = productParams().product_id == 353 ? 0x11 : 0x10;
    maskTaken_ = true;
  }
  // Left as it is when nothing can be read: no change is invented.
  uint32_t mask = lastMask_;
  lan_.linkPorts(&mask);
  if (mask != lastMask_) {
    NotifyTask* notify = notifyTask.load();
    // The event goes only to a Notify task that exists, and that task is woken only when the post
    // succeeded.
    if (notify != nullptr && NotifyTask::postEvent(notify, NOTIFY_LINK, static_cast<int32_t>(mask),
                                                   nullptr, nullptr, nullptr, nullptr))
      notifyWake(NOTIFY_LINK);
    if (params::isOn("disp_lnk")) {
      gpioDevice.display()->show('E', '5', mask == 0x11
                                               ? SegmentDisplay::REMOVE
                                               : SegmentDisplay::ADD | SegmentDisplay::PATTERN_SLOW);
    }
    relayOnEvent(mask == 0 ? RELAY_NET_OFF : RELAY_NET_ON);
    lastMask_ = mask;
  }
  // This sits outside the change test, so it beeps on every poll while the mask stays different
  // from 0x11.
  if (mask != 0x11 && params::isOn("beepLnk")) gpioDevice.beep(0);
}
