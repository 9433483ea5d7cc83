#pragma once
// main's watch over the LAN link: the wait for eth0 and its cable at start-up,
// and the once-a-second look at the LAN ports' link mask, whose changes go to
// the Notify task, the display and the relay.
#include <cstdint>

#include "devices/gpio_effects.h"

class NetIf;

// The device operations of parameter changes (main installs them), with the
// link of the LAN ports read from lan: its mask, or -1 when nothing can be
// read (a failed read, or the model without a PHY to ask).
class LinkEffects : public GpioEffects {
public:
  explicit LinkEffects(NetIf& lan) : lan_(lan) {}
  int linkPorts() override;

private:
  NetIf& lan_;
};

class LinkWatch {
public:
  explicit LinkWatch(NetIf& lan) : lan_(lan) {}

  // Brings the LAN interface up and waits until it is up and running (relay
  // event "network off" every 100 ms meanwhile, "network on" after), then for
  // the wired link as the model decides: wired models (and wireless ones with
  // wifi off) wait for it for ever; wireless ones try four times, a second apart.
  void waitForNetwork();

  // Whether the wired link now differs from what the start found on a model
  // that could run on either interface: the device then restarts to change.
  bool interfaceSwitchDue();

  // Reads the link mask; a change is queued to an active Notify task (event
  // 0x8000000, the mask as its port), shown as "E5" with disp_lnk and raised as
  // relay event "network off" (mask 0) or "network on". With beepLnk a mask
  // other than both connectors' beeps, once a call.
  void watchLink();

  bool wiredLink() const { return wiredLink_; }
  bool wiredPort() const { return wiredPort_; }
  uint32_t lastMask() const { return lastMask_; }

private:
  NetIf& lan_;
  bool wiredLink_ = false;  // the wired link was there at start (or is the only one)
  bool wiredPort_ = false;  // the wired port is usable besides the wireless one
  bool maskTaken_ = false;  // lastMask_ holds a value
  uint32_t lastMask_ = 0;
};
