// Address setting: the IPv4 address, netmask and default gateway applied to an
// interface and recorded in the parameters, the ZeroConf candidate picker, the
// VLAN parameters, the IP set-up of the wired port and main's address step.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/ipaddr.h"
#include "core/task.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/product.h"
#include "params/runtime.h"

namespace {

// The last candidate: 169.254 in the upper half, its third and fourth octet
// in the lower (0 before the first).
std::atomic<uint32_t> previousCandidate{0};

constexpr uint32_t COMPAT_IPV6 = 0x80;

// The routes of the interface's address: a link-local one gets the default
// route without gateway, any other the one through ip_gate and the IPv6 set-up.
void routeAddress(NetIf& net, const IpAddr& address) {
  if (address.isLinkLocal()) {
    net.setLinkLocalRoute();
    std::fprintf(stderr, "### ZeroConf IP:%s setup linklocal configuration ###\n", address.text());
    return;
  }
  const IpAddr gateway = netparams::address("ip_gate");
  if (gateway.isSet()) {
    gateway.applyAsGateway(net, true);
    std::fprintf(stderr, "### Non Zeronf IP:%s setup default Gate:%s ###\n", address.text(),
                 gateway.text());
  }
  if ((productParams().compat_id & COMPAT_IPV6) && params::isOn("ipv6")) net.configureIpv6();
}

}  // namespace

IpAddr classfulMask(const IpAddr& address) {
  if (address.isIpv6()) {
    std::fputs("! ERROR, mask() no valid call for IPv6 !\n", stderr);
    return IpAddr();
  }
  const uint32_t word = address.ipv4();
  const uint8_t first = reinterpret_cast<const uint8_t*>(&word)[0];
  if (first < 128) return IpAddr::v4(255, 0, 0, 0);
  if (first < 192) return IpAddr::v4(255, 255, 0, 0);
  if (first < 224) return IpAddr::v4(255, 255, 255, 0);
  return IpAddr::v4(0, 0, 0, 0);
}

IpAddr& IpAddr::pickLinkLocal(NetIf& netIf) {
  uint8_t mac[6] = {};
  if (!netIf.getHwAddress(mac)) std::memset(mac, 0, sizeof mac);
  // Each byte counts as a signed 8-bit value.
  uint32_t m[6];
  for (int i = 0; i < 6; ++i) m[i] = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(mac[i])));
  const uint32_t previous = previousCandidate.load(std::memory_order_relaxed);
  const uint32_t p3 = (previous >> 8) & 0xff;
  const uint32_t p4 = previous & 0xff;
  uint32_t h1 = ~p3 ^ p4;
  for (int i = 1; i <= 5; ++i) h1 = m[i] ^ ((h1 + m[i]) << 1);
  uint32_t h2 = p3;
  for (int i = 5; i >= 1; --i) h2 = m[i] ^ ((h2 + m[i]) << 1);
  const uint32_t third = h1 % 253 + 1;
  const uint32_t fourth = h2 % 253 + 1;
  previousCandidate.store(0xa9fe0000u | third << 8 | fourth, std::memory_order_relaxed);
  clear();
  return setOctets(169, 254, static_cast<uint8_t>(third), static_cast<uint8_t>(fourth));
}

int IpAddr::applyAsAddress(NetIf& netIf, const char* tag, bool store) const {
  if (isIpv6()) return 0;
  if (store) {
    if (Ip4Address* p = netparams::ip4("ip_addr")) p->setIfChanged(*this);
    if (tag != nullptr)
      if (Param* p = ptable::find("ip_setby")) p->set(tag, -1);
  }
  netIf.setAddress(*this);
  Ip4Address* mask = netparams::ip4("ip_mask");
  if (!isLinkLocal() && mask != nullptr && mask->hasValue()) {
    mask->address().applyAsNetmask(netIf, store);
    return 1;
  }
  classfulMask(*this).applyAsNetmask(netIf, store);
  return 1;
}

int IpAddr::applyAsNetmask(NetIf& netIf, bool store) const {
  if (isIpv6()) return 0;
  if (store)
    if (Ip4Address* p = netparams::ip4("ip_mask")) p->setIfChanged(*this);
  if (!isValidMask()) return 0;
  return netIf.setNetmask(*this) ? 1 : 0;
}

int IpAddr::applyAsGateway(NetIf& netIf, bool store) const {
  if (isIpv6()) return 0;
  if (store)
    if (Ip4Address* p = netparams::ip4("ip_gate")) p->setIfChanged(*this);
  const uint32_t gateway = ipv4();
  // Field 0: the interface's default route, whatever its gateway.
  if (gateway != 0 && !isLinkLocal()) netIf.deleteDefaultRoute(0);
  return netIf.addRoute(0, gateway, 0) ? 1 : 0;
}

int NetIf::configureVlans() {
  if (!(swFeatures() & FEATURE_VLAN)) return 0;
  bool changed = false;
  {
    std::lock_guard lock(entriesMutex_);
    const bool management = params::isOn("ip4vlan_mgmt");
    if (!management) changed |= removeEntryLocked(0);
    const int n = vlanCount();
    bool enabled[kEntries] = {};
    for (int i = 1; i <= n; ++i) {
      Param* on = ptable::find("ip4vlan_on_", 11, static_cast<uint32_t>(i));
      enabled[i] = on != nullptr && on->isOn();
      if (!enabled[i]) changed |= removeEntryLocked(i);
    }
    if (management) {
      changed |= configureEntryLocked(0, netparams::address("ip_addr").ipv4(),
                                      netparams::address("ip_mask").ipv4(),
                                      netparams::address("ip_gate").ipv4(),
                                      params::intValue("ip4vlan_mgmt_id"));
    }
    for (int i = 1; i <= n; ++i) {
      if (!enabled[i]) continue;
      const auto member = static_cast<uint32_t>(i);
      auto* address = static_cast<Ip4Address*>(ptable::find("ip4vlan_addr_", 13, member));
      auto* mask = static_cast<Ip4Address*>(ptable::find("ip4vlan_mask_", 13, member));
      auto* gateway = static_cast<Ip4Address*>(ptable::find("ip4vlan_gate_", 13, member));
      auto* id = static_cast<IntParam*>(ptable::find("ip4vlan_id_", 11, member));
      if (!address || !mask || !gateway || !id || !address->hasValue()) continue;
      changed |= configureEntryLocked(i, address->address().ipv4(), mask->address().ipv4(),
                                      gateway->address().ipv4(), id->value());
    }
  }
  // The listeners rebuild their sockets on the new devices.
  if (changed) {
    TaskMessage msg{};
    msg.code = MSG_NETWORK_CHANGED;
    Task::broadcast(msg);
  }
  return 1;
}

bool NetIf::setupIp() {
  uint16_t flags = 0;
  if (!getFlags(&flags)) return false;
  setFlags(static_cast<uint16_t>(flags & ~IFF_UP));
  setFlags(static_cast<uint16_t>(flags | IFF_UP));
  routeAddress(*this, netparams::address("ip_addr"));
  if (swFeatures() & FEATURE_ACCESS) configureVlans();
  return true;
}

void configureAddress(NetIf& net) {
  Ip4Address* ipAddr = netparams::ip4("ip_addr");
  if (ipAddr != nullptr && !ipAddr->hasValue()) {
    // The candidate goes into the value without a modified mark: no change
    // is collected for it, but the next save writes it with the rest.
    IpAddr candidate;
    ipAddr->setAddress(candidate.pickLinkLocal(net));
    if (Param* setBy = ptable::find("ip_setby")) setBy->set("zconf", -1);
  }
  const IpAddr address = netparams::address("ip_addr");
  address.applyAsAddress(net, nullptr, true);
  routeAddress(net, address);
  if (swFeatures() & FEATURE_VLAN) net.configureVlans();
}
