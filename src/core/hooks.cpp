/*
 * Keeps the single CoreHooks set that setCoreHooks copies in and hands it out by reference. The
 * readers in namespace hooks call a member only when it is registered and otherwise give the
 * unregistered answer: empty name, false, null, zero slots or VLAN -1.
 */
#include "core/hooks.h"

namespace {
// Written once by start-up before the first thread; read by every thread afterwards.
CoreHooks registered;
}  // namespace

void setCoreHooks(const CoreHooks& hooks) { registered = hooks; }

const CoreHooks& coreHooks() { return registered; }

namespace hooks {

const char* interfaceName(const NetIf* netIf) {
  // A null netIf, a missing hook or a hook answering null all give "".
  const char* name = netIf && registered.interfaceName ? registered.interfaceName(netIf) : nullptr;
  return name ? name : "";
}

bool interfaceAddress(NetIf* netIf, IpAddr& out, int vlan) {
  return netIf && registered.interfaceAddress && registered.interfaceAddress(netIf, out, vlan);
}

NetIf* lanInterface() { return registered.lanInterface ? registered.lanInterface() : nullptr; }

int vlanSlots() { return registered.vlanSlots ? registered.vlanSlots() : 0; }

int slotVlan(int slot) { return registered.slotVlan ? registered.slotVlan(slot) : -1; }

int managementVlan() { return registered.managementVlan ? registered.managementVlan() : -1; }

bool hasRelay() { return registered.hasRelay && registered.hasRelay(); }

uint32_t gpioVariant() { return registered.gpioVariant ? registered.gpioVariant() : 0; }

}  // namespace hooks
