#pragma once
// Hooks: how a layer asks a layer above it, which it may not include.
//
// Each layer that needs something of the layers above declares all of it in one struct in
// its own hooks.h: CoreHooks here, ParamHooks, MaintHooks, NotifyHooks, DeviceHooks and
// WebHooks in params/, maint/, notify/, devices/ and web/, each with one setter and one
// reader (setCoreHooks, coreHooks()). The members are plain function pointers, or a pointer
// to an interface object where the layer asks one object for a set of operations.
// wireProgram (src/app/wiring.cpp) registers every layer's hooks, once, before the first
// task starts, so they are plain variables that every thread reads without a lock; nothing
// else in the program registers a hook. A member that is not registered answers as if
// nothing were configured. A unit test registers what it needs before it starts a thread
// and puts back what was registered before; a test of code together with the layers above
// it runs wired (pmx_test ... WIRED).
//
// Stand-ins that tests put in place of a clock, a peer or a device inside a layer
// (setCalendarClock, setMailDialer, setPartitionOpener, ...) are no hooks: the real one is
// their default and only tests set them.
//
// The core's hooks: tasks, sockets, TLS connections and the GPIO device know nothing of
// parameters, interface objects or notification. Unregistered they answer: no interface
// name, no VLAN, the built-in defaults.
#include <cstdint>
#include <string>

#include "core/ipaddr.h"

// The network layer's interface object; the core only hands pointers to it around.
class NetIf;

// The display and beeper settings the two-second display refresh works with.
struct DisplaySettings {
  bool showPower = false;   // show the power-input code
  bool beepPower = false;   // beep while a power input is missing
  bool beepCard = false;    // beep while the memory card is not ready
  bool beeper = false;      // the product has a beeper
  bool cardReady = true;    // the memory card is in its ready state
  std::string idleText;     // the two characters shown when no code is active
};

struct CoreHooks {
  // Interface objects: the device name ("" while not named), the address of the device or
  // of its VLAN device (vlan >= 0), a multicast group joined on it, and the LAN object.
  const char* (*interfaceName)(const NetIf* netIf) = nullptr;
  bool (*interfaceAddress)(NetIf* netIf, IpAddr& out, int vlan) = nullptr;
  bool (*joinMulticast)(NetIf* netIf, const IpAddr& group, int vlan) = nullptr;
  NetIf* (*lanInterface)() = nullptr;

  // VLANs: the number of port VLAN slots, the VLAN id of port slot n (1..) or -1 when that
  // VLAN is off, the management VLAN id or -1 when it is off, whether the untagged network
  // is served beside it, and the address of VLAN entry n.
  int (*vlanSlots)() = nullptr;
  int (*slotVlan)(int slot) = nullptr;
  int (*managementVlan)() = nullptr;
  bool (*untaggedManagement)() = nullptr;
  bool (*vlanEntryAddress)(int entry, IpAddr& out) = nullptr;

  // Sockets and TLS: the USB port count (slots above it serve the management VLAN), the TCP
  // maximum segment size (<= 0: the system's), the security level and the protocol method.
  int (*portCount)() = nullptr;
  int (*tcpMaxSegment)() = nullptr;
  int (*tlsSecurity)() = nullptr;
  const char* (*tlsMethod)() = nullptr;

  // GPIO device: the product's GPIO variant and whether it has the relay.
  uint32_t (*gpioVariant)() = nullptr;
  bool (*hasRelay)() = nullptr;
  // Display: its settings, the active codes as text ("E1, E5") whenever they change, and
  // the event sink told of a change of the power inputs (their new word).
  DisplaySettings (*displaySettings)() = nullptr;
  void (*displayCodes)(const std::string& codes) = nullptr;
  void (*powerInputsChanged)(uint32_t inputs) = nullptr;

  // The stop: shows the stop text while the process ends.
  void (*showStopping)() = nullptr;

  // Whether IpAddr::resolve may look names up, and which family first (both on without it).
  ResolverSettings (*resolverSettings)() = nullptr;
};

// Registers the hooks (wireProgram, before any task runs).
void setCoreHooks(const CoreHooks& hooks);
// The registered hooks.
const CoreHooks& coreHooks();

// Convenience readers with the unregistered answers.
namespace hooks {
const char* interfaceName(const NetIf* netIf);  // "" for null or unnamed
bool interfaceAddress(NetIf* netIf, IpAddr& out, int vlan);
NetIf* lanInterface();
int vlanSlots();
int slotVlan(int slot);
int managementVlan();
bool hasRelay();
uint32_t gpioVariant();
}  // namespace hooks
