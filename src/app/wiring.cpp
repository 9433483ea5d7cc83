/*
 * Connects the layers by filling each layer's hook structure with this program's functions and
 * objects and registering it. wireProgram is the single entry point. It fills CoreHooks mostly
 * with lambdas that read parameters, product data and the interface objects on each call. It then
 * gives the parameter, maintenance, notification, device and web layers their objects or
 * functions. blinkerStatusKind stands apart: start-up passes it to the blinker.
 */
#include "app/wiring.h"

#include <atomic>
#include <string>

#include "core/blinker.h"
#include "core/gpio.h"
#include "core/hooks.h"
#include "devices/gpio_task.h"
#include "devices/hooks.h"
#include "maint/hooks.h"
#include "maint/sdcard.h"
#include "net/linkwatch.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "net/wlan.h"
#include "notify/hooks.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "pages/pagetable.h"
#include "params/addrparam.h"
#include "params/effects.h"
#include "params/hooks.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/runtime.h"
#include "usbserver/portevents.h"
#include "usbserver/usbport.h"
#include "web/access.h"
#include "web/hooks.h"

namespace {

// A VLAN id parameter's value when its on switch is on; -1 when it is off or missing here.
int switchedVlan(Param* on, Param* id) {
  // Example: with on switched on and id holding 12 the result is 12; with on switched off, or with
  // either pointer null, it is -1 and id is not read.
  return on && id && on->isOn() ? static_cast<IntParam*>(id)->value() : -1;
}

// The name look-up of IpAddr::resolve follows dns and ipv6; the defaults (both on) while the
// parameter table does not exist.
ResolverSettings resolverSettings() {
  // Before the table is built nothing could be found, so both switches count as on.
  if (!ptable::built()) return ResolverSettings{true, true};
  Param* dns = ptable::find("dns");
  Param* ipv6 = ptable::find("ipv6");
  // A missing dns or ipv6 parameter counts as on; only an existing parameter that is switched off
  // turns that part off.
  return ResolverSettings{dns == nullptr || dns->isOn() != 0, ipv6 == nullptr || ipv6->isOn() != 0};
}

// What parameter changes switch and show on the devices, and read of the LAN ports' link
// and of the memory card.
struct DeviceEffects : LinkEffects {
  using LinkEffects::LinkEffects;
  int cardState() override { return sdCardSlot.state(); }
  int writeStatusLog(const char* dir) override { return ::writeStatusLog(dir); }
};
// Bound to the LAN interface object and registered as the parameter layer's change effects.
DeviceEffects deviceEffects(lanNetIf);

// The memory card's events go to "Notify", its relay codes to the relay.
class ProgramCardOutputs : public CardOutputs {
public:
  void postEvent(uint32_t bits, const char* driver, const char* identity, const char* label) override {
    // notifyTask may be null while no Notify task exists. The wake is sent only after postEvent
    // accepted the event.
    NotifyTask* notify = notifyTask.load();
    if (notify != nullptr && NotifyTask::postEvent(notify, bits, 0, driver, identity, label, nullptr))
      notifyWake(bits);
  }
  void relay(uint32_t code) override { relayOnEvent(code); }
};
ProgramCardOutputs cardOutputs;

// A USB port record for the status report, read under the table lock.
bool reportedPort(int record, ReportedPort& out) {
  // Records past the current count or the table size give false.
  if (record >= portRecordCount || record >= kPortTableSize) return false;
  int state = PORT_EMPTY;
  out = ReportedPort{};
  // If the lock is not taken, state stays PORT_EMPTY and out keeps its zero values, so the record
  // reads as absent but true is still returned.
  if (portTableLock(1)) {
    state = usbPortTable[record].state.load();
    out.port = usbPortTable[record].portNumber;
    portTableLock(0);
  }
  out.present = state == PORT_AVAILABLE || state == PORT_CONNECTED;
  out.connected = state == PORT_CONNECTED;
  return true;
}

// The owner address of a connect trap: that of the port's connected record, else of its first.
int portOwnerAddress(int port, char* buffer, int size) {
  // Scans the port's records: the first record whose field 5 gives exactly one character supplies
  // field 4. Otherwise the first record supplies it, or the result is -1 when the port has no
  // record.
  int first = -1;
  for (int i = 0; i < portRecordCount; ++i) {
    if (!isPortRecord(i, port)) continue;
    char connected[2];
    if (getPortText(i, 5, connected, sizeof connected) == 1) return getPortText(i, 4, buffer, size);
    if (first < 0) first = i;
  }
  return first < 0 ? -1 : getPortText(first, 4, buffer, size);
}

DisplaySettings displaySettings() {
  DisplaySettings s;
  s.showPower = params::isOn("disp_pwr");
  s.beepPower = params::isOn("beepPwr");
  s.beepCard = params::isOn("beepSDc");
  s.beeper = (swFeatures() & FEATURE_BEEPER) != 0;
  s.cardReady = changeEffects().cardState() == 3;
  s.idleText = params::text("disp_def");
  return s;
}

void wireCoreHooks() {
  CoreHooks h;
  h.interfaceName = [](const NetIf* netIf) { return netIf->name(); };
  h.interfaceAddress = [](NetIf* netIf, IpAddr& out, int vlan) {
    return netIf->getAddress(out, nullptr, vlan);
  };
  h.joinMulticast = [](NetIf* netIf, const IpAddr& group, int vlan) {
    return netIf->joinMulticast(group, vlan);
  };
  h.lanInterface = []() { return &lanNetIf; };

  h.vlanSlots = []() { return NetIf::vlanCount(); };
  h.slotVlan = [](int slot) {
    // Each slot's switch and id parameters are found by prefix and slot number.
    return switchedVlan(params::member("ip4vlan_on_", slot), params::member("ip4vlan_id_", slot));
  };
  h.managementVlan = []() {
    return switchedVlan(ptable::find("ip4vlan_mgmt"), ptable::find("ip4vlan_mgmt_id"));
  };
  h.untaggedManagement = []() { return params::isOn("ip4vlan_mgmt_untag"); };
  h.vlanEntryAddress = [](int entry, IpAddr& out) {
    auto* p = static_cast<Ip4Address*>(params::member("ip4vlan_addr_", entry));
    if (!p) return false;
    out.assign(p->address());
    return true;
  };

  h.portCount = []() { return int(productParams().usb_ports_phy); };
  h.tcpMaxSegment = []() { return int(params::intValue("tcp_maxseg", 0)); };
  h.tlsSecurity = []() { return int(params::intValue("security", 4)); };
  h.tlsMethod = []() -> const char* {
    auto* list = static_cast<P3List*>(ptable::find("sslmethod"));
    return list ? list->value() : nullptr;
  };

  h.gpioVariant = []() { return productParams().gpio_hw_project; };
  h.hasRelay = []() { return (swFeatures() & FEATURE_RELAY) != 0; };
  h.displaySettings = displaySettings;
  h.displayCodes = [](const std::string& codes) {
    if (Param* p = ptable::find("disp_erVals")) p->set(codes.c_str(), int(codes.size()));
  };
  h.powerInputsChanged = [](uint32_t inputs) {
    NotifyTask* task = notifyTask.load(std::memory_order_acquire);
    if (task && NotifyTask::postEvent(task, NOTIFY_POWER, int32_t(inputs), nullptr, nullptr,
                                      nullptr, nullptr))
      notifyWake(NOTIFY_POWER);
  };
  h.showStopping = []() {
    // Stays on the display until the end: only sticky codes reach it now.
    gpioDevice.display()->show('R', 'S', SegmentDisplay::STICKY | SegmentDisplay::PATTERN_SLOW);
  };
  h.resolverSettings = resolverSettings;
  setCoreHooks(h);
}

}  // namespace

void wireProgram() {
  wireCoreHooks();
  setParamHooks({.changeEffects = &deviceEffects});
  setMaintHooks({.cardOutputs = &cardOutputs});
  setNotifyHooks({
      .announceCard = [] { sdCardSlot.announce(); },
      .reportedPort = reportedPort,
      .portOwner = portOwnerAddress,
  });
  setDeviceHooks({.wpsButton = startWpsButton});
  setWebHooks({.pageTable = PageTable, .pageRows = kPageRows});
}

int blinkerStatusKind() {
  constexpr int kWatchedRecords = 8;
  for (int i = 0; i < kWatchedRecords; ++i) {
    char connected[2];
    if (getPortText(i, 5, connected, sizeof connected) > 0) return BLINK_CONNECTED;
  }
  Ip4Address* address = netparams::ip4("ip_addr");
  if (!address || !address->hasValue() || address->isLinkLocal()) return BLINK_NO_ADDRESS;
  return BLINK_ROUTABLE;
}
