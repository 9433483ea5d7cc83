// The network interface object: interface flags, IPv4 addresses and routes,
// VLAN entries, multicast, gratuitous ARP, NIC statistics and PHY registers.
#include "net/netif.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/buffer.h"
#include "core/files.h"
#include "core/gpio.h"
#include "core/task.h"
#include "params/product.h"
#include "platform/mii_port.h"
#include "platform/vlan_port.h"

// Two interface objects exist; activeNetIf starts on the LAN one.
NetIf lanNetIf;
NetIf wlanNetIf;
// Atomic, so any thread reads the current choice without a lock.
std::atomic<NetIf*> activeNetIf{&lanNetIf};

namespace {

// setUp writes these as the whole flag word.
constexpr uint16_t kUpFlags = IFF_UP | IFF_BROADCAST | IFF_RUNNING | IFF_MULTICAST;  // 0x1043
constexpr int kVlanMetric = 5;
// The register linkPorts reads on each PHY; kMiiLinkBit is the bit it tests there.
constexpr int kMiiLink = 17;
constexpr uint16_t kMiiLinkBit = 0x400;

// PHY register sequences of every interface: one at a time, since the steps of
// an MMD access through registers 13 and 14 must not interleave. Link reads, one
// register each (every start page makes one), may run side by side.
std::shared_mutex phyMutex;

void fillName(ifreq& ifr, const char* device) {
  // A null device gives an empty name. snprintf cuts it to fit ifr_name and terminates it.
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", device ? device : "");
}

sockaddr_in* inetAddr(sockaddr* sa) { return reinterpret_cast<sockaddr_in*>(sa); }

void setInet(sockaddr* sa, uint32_t address) {
  // Only the family and address are set; the port stays as the caller zero-initialised it.
  sockaddr_in* in = inetAddr(sa);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = address;
}

// ARP replies only for addresses of the receiving device: the VLAN devices
// share the base interface's cable.
void setArpIgnore(const char* conf) {
  char path[96];
  std::snprintf(path, sizeof path, "/proc/sys/net/ipv4/conf/%s/arp_ignore", conf);
  // The result of the write is not checked.
  writeTextFile(path, "1");
}

}  // namespace

NetIf::~NetIf() {
  // fd_ is opened by openSocket and closed once here.
  if (fd_ >= 0) ::close(fd_);
}

void NetIf::setName(const char* name) { std::snprintf(name_, sizeof name_, "%s", name ? name : ""); }

bool NetIf::openSocket() {
  // Keeps an already open socket. The ioctl methods use fd_, so they fail until this has
  // succeeded.
  if (fd_ < 0) fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  return fd_ >= 0;
}

bool NetIf::getFlags(uint16_t* flags, const char* name) {
  ifreq ifr{};
  fillName(ifr, device(name));
  // mutex_ serialises the ioctls on the shared fd_. flags may be null to test only that the device
  // answers.
  std::lock_guard lock(mutex_);
  if (::ioctl(fd_, SIOCGIFFLAGS, &ifr) < 0) return false;
  if (flags) *flags = static_cast<uint16_t>(ifr.ifr_flags);
  return true;
}

bool NetIf::setFlags(uint16_t flags, const char* name) {
  ifreq ifr{};
  fillName(ifr, device(name));
  ifr.ifr_flags = static_cast<short>(flags);
  std::lock_guard lock(mutex_);
  return ::ioctl(fd_, SIOCSIFFLAGS, &ifr) == 0;
}

bool NetIf::isUp(const char* name, bool withCarrier) {
  uint16_t flags = 0;
  if (!getFlags(&flags, name)) return false;
  // With withCarrier, IFF_RUNNING is required as well. A flag read that fails counts as down.
  const uint16_t want = withCarrier ? IFF_UP | IFF_RUNNING : IFF_UP;
  return (flags & want) == want;
}

bool NetIf::isRunning() {
  uint16_t flags = 0;
  return getFlags(&flags) && (flags & IFF_RUNNING);
}

bool NetIf::setUp(const char* name) {
  // arp_ignore is set for all and default before the flags are replaced, not merged, by kUpFlags.
  setArpIgnore("all");
  setArpIgnore("default");
  return setFlags(kUpFlags, name);
}

bool NetIf::setDown(const char* name) {
  // Clears only IFF_UP, keeping the other flags. The read and the write take the lock separately.
  uint16_t flags = 0;
  if (!getFlags(&flags, name)) return false;
  return setFlags(static_cast<uint16_t>(flags & ~IFF_UP), name);
}

bool NetIf::readAddress(const char* dev, uint32_t* address) {
  ifreq ifr{};
  // Takes no lock itself: getAddress and setAddress hold mutex_ around it.
  fillName(ifr, dev);
  ifr.ifr_addr.sa_family = AF_INET;
  if (::ioctl(fd_, SIOCGIFADDR, &ifr) < 0) return false;
  *address = inetAddr(&ifr.ifr_addr)->sin_addr.s_addr;
  return true;
}

bool NetIf::getAddress(IpAddr& out, const char* name, int vlanIndex) {
  char dev[kNameSize];
  // The device is the given name, else the base name_, else "name_.vlanIndex", e.g. "eth0" and 2
  // give "eth0.2". A name too long, or a failed read, leaves out as it was, and the result tells
  // whether that is set.
  if (name) std::snprintf(dev, sizeof dev, "%s", name);
  else if (vlanIndex < 0) std::snprintf(dev, sizeof dev, "%s", name_);
  else if (std::snprintf(dev, sizeof dev, "%s.%d", name_, vlanIndex) >= int(sizeof dev)) return out.isSet();
  uint32_t address = 0;
  bool ok;
  {
    std::lock_guard lock(mutex_);
    ok = readAddress(dev, &address);
  }
  if (ok) out.setIpv4(address);
  return out.isSet();
}

bool NetIf::setAddress(const IpAddr& address, const char* name) {
  const char* dev = device(name);
  const uint32_t wanted = address.ipv4();
  uint32_t before = 0;
  bool read;
  {
    std::lock_guard lock(mutex_);
    read = readAddress(dev, &before);
  }
  // An address already held returns true with no ioctl and no broadcast. The lock is released
  // between this check and the set below.
  if (read && before == wanted) return true;

  std::lock_guard lock(mutex_);
  ifreq ifr{};
  fillName(ifr, dev);
  setInet(&ifr.ifr_addr, wanted);
  if (::ioctl(fd_, SIOCSIFADDR, &ifr) < 0) perror("ioctl(SIOCSIFADDR)");
  uint32_t after = 0;
  bool held;
  if (readAddress(dev, &after)) {
    held = after == wanted;
  } else {
    // Setting 0.0.0.0 removes the address: then nothing is left to read, as asked.
    held = wanted == 0 && errno == EADDRNOTAVAIL;
    if (!held) perror("ioctl(SIOCGIFADDR)");
  }
  // Sockets bound to the old address are reopened by their tasks.
  if (read && before != 0) {
    TaskMessage msg{};
    msg.code = MSG_ADDRESS_CHANGED;
    Task::broadcast(msg);
  }
  if (gpioDevice.isOpen()) {
    IpAddr shown;
    shown.setIpv4(wanted);
    // The indicator shows ok for a non-zero, non-link-local address and missing otherwise.
    if (wanted != 0 && !shown.isLinkLocal()) gpioDevice.showAddressOk();
    else gpioDevice.showAddressMissing();
  }
  // The result is what the kernel holds afterwards, not the result of SIOCSIFADDR.
  return held;
}

bool NetIf::setNetmask(const IpAddr& mask, const char* name) {
  // An invalid mask is refused before any ioctl.
  if (!mask.isValidMask()) return false;
  ifreq ifr{};
  fillName(ifr, device(name));
  setInet(&ifr.ifr_netmask, mask.ipv4());
  std::lock_guard lock(mutex_);
  if (::ioctl(fd_, SIOCSIFNETMASK, &ifr) < 0) {
    perror("ioctl(SIOCSIFNETMASK)");
    return false;
  }
  return true;
}

bool NetIf::getHwAddress(uint8_t out[6]) {
  ifreq ifr{};
  fillName(ifr, name_);
  std::lock_guard lock(mutex_);
  if (::ioctl(fd_, SIOCGIFHWADDR, &ifr) < 0) return false;
  // The first 6 bytes of the base device's hardware address.
  std::memcpy(out, ifr.ifr_hwaddr.sa_data, 6);
  return true;
}

bool NetIf::addRoute(uint32_t destination, uint32_t gateway, uint32_t mask, const char* name) {
  char dev[kNameSize];
  // Copied to a local buffer because rt_dev takes a non-const pointer. Destination 0 with mask 0
  // makes a default route, flagged RTF_GATEWAY when a gateway is given.
  std::snprintf(dev, sizeof dev, "%s", device(name));
  rtentry rt{};
  setInet(&rt.rt_dst, destination);
  setInet(&rt.rt_gateway, gateway);
  setInet(&rt.rt_genmask, mask);
  rt.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
  rt.rt_dev = dev;
  // A VLAN route ranks behind the base interface's.
  if (std::strchr(dev, '.') != nullptr) rt.rt_metric = kVlanMetric;
  std::lock_guard lock(mutex_);
  return ::ioctl(fd_, SIOCADDRT, &rt) == 0;
}

bool NetIf::deleteDefaultRoute(uint32_t gateway) {
  char dev[kNameSize];
  // Only on the base device. The gateway must match the one the route was added with.
  std::snprintf(dev, sizeof dev, "%s", name_);
  rtentry rt{};
  setInet(&rt.rt_dst, 0);
  setInet(&rt.rt_gateway, gateway);
  setInet(&rt.rt_genmask, 0);
  rt.rt_flags = RTF_UP | (gateway != 0 ? RTF_GATEWAY : 0);
  rt.rt_dev = dev;
  std::lock_guard lock(mutex_);
  return ::ioctl(fd_, SIOCDELRT, &rt) == 0;
}

bool NetIf::setLinkLocalRoute() {
  IpAddr current;
  // Applies only while the base device holds a link-local address. It returns true when
  // ipAnyV4.applyAsGateway returns non-zero.
  if (!getAddress(current) || !current.isLinkLocal()) return false;
  return ipAnyV4.applyAsGateway(*this, true) != 0;
}

bool NetIf::addVlan(int vlanId) {
  // Ids above 4096 are refused before the platform port is asked.
  if (vlanId > 4096) return false;
  std::lock_guard lock(mutex_);
  return platform::vlanPort().add(fd_, name_, vlanId) == 0;
}

bool NetIf::removeVlan(const char* dev) {
  std::lock_guard lock(mutex_);
  return platform::vlanPort().remove(fd_, dev) == 0;
}

void NetIf::vlanDeviceName(char* out, const char* base, int vlanId, int alias) {
  // For example, base "eth0", VLAN 5 and alias 1 give "eth0.5:1"; VLAN 5 with alias -1 gives
  // "eth0.5"; VLAN -1 with alias 0 gives "eth0:0".
  std::snprintf(out, kNameSize, "%s", base ? base : "");
  size_t n = std::strlen(out);
  // The unsigned cast makes negative values fail the test, so -1 leaves that part out. Each part
  // is added only while room is left.
  if (static_cast<unsigned>(vlanId) <= 4096u && n < kNameSize - 1) {
    std::snprintf(out + n, kNameSize - n, ".%d", vlanId);
    n = std::strlen(out);
  }
  if (static_cast<unsigned>(alias) <= 99u && n < kNameSize - 1)
    std::snprintf(out + n, kNameSize - n, ":%d", alias);
}

int NetIf::vlanCount() {
  const uint32_t ports = productParams().usb_ports_phy;
  // Capped so that the entry indices 0..vlanCount stay below kEntries.
  return ports > kEntries - 1 ? kEntries - 1 : static_cast<int>(ports);
}

NetIfEntry NetIf::entry(int index) {
  std::lock_guard lock(entriesMutex_);
  // Returns a copy taken under the lock; an index out of range gives a default entry.
  return index >= 0 && index < kEntries ? entries_[index] : NetIfEntry{};
}

bool NetIf::configureEntry(int index, uint32_t address, uint32_t mask, uint32_t gateway,
                           int vlanId) {
  std::lock_guard lock(entriesMutex_);
  return configureEntryLocked(index, address, mask, gateway, vlanId);
}

bool NetIf::removeEntry(int index) {
  std::lock_guard lock(entriesMutex_);
  return removeEntryLocked(index);
}

void NetIf::removeAllEntries() {
  std::lock_guard lock(entriesMutex_);
  // Removes entries 0..vlanCount under one lock.
  for (int i = 0; i <= vlanCount(); ++i) removeEntryLocked(i);
}

bool NetIf::configureEntryLocked(int index, uint32_t address, uint32_t mask, uint32_t gateway,
                                 int vlanId) {
  if (index < 0 || index > vlanCount()) return false;
  NetIfEntry& e = entries_[index];
  // Unchanged values return false without touching the kernel. Otherwise the old setup is removed
  // first, which also frees its alias for the search below.
  if (e.address == address && e.mask == mask && e.gateway == gateway && e.vlanId == vlanId)
    return false;
  removeEntryLocked(index);

  // The lowest alias index no other entry of this VLAN holds: the VLAN device
  // itself (-1) first, then the aliases :0, :1, ... A count of the users would
  // reuse an index still in use after a change and replace that address.
  auto taken = [&](int alias) {
    for (int i = 0; i <= vlanCount(); ++i)
      if (i != index && entries_[i].address != 0 && entries_[i].vlanId == vlanId &&
          entries_[i].alias == alias)
        return true;
    return false;
  };
  // On a VLAN the device itself (-1) comes first; the base interface starts at :0, since the
  // device carries its own address. For example, two entries on VLAN 5 get "eth0.5" and then
  // "eth0.5:0".
  int alias = vlanId >= 0 ? -1 : 0;
  while (taken(alias)) ++alias;

  e.vlanId = vlanId;
  e.alias = alias;
  e.address = address;
  e.mask = mask;
  e.gateway = gateway;
  char dev[kNameSize];
  vlanDeviceName(dev, vlanId, alias);
  // Only the entry on the VLAN device itself creates the VLAN and brings it up; aliases use that
  // device.
  if (vlanId >= 0 && alias == -1) {
    addVlan(vlanId);
    setUp(dev);
  }
  IpAddr a, m;
  a.setIpv4(address);
  m.setIpv4(mask);
  // The results of address, netmask and route are not checked: true means the entry was recorded.
  setAddress(a, dev);
  setNetmask(m, dev);
  addRoute(0, gateway, 0, dev);
  return true;
}

bool NetIf::removeEntryLocked(int index) {
  // The range check goes up to kEntries, wider than vlanCount. An address of 0 marks a free entry.
  if (index < 0 || index >= kEntries) return false;
  NetIfEntry& e = entries_[index];
  if (e.address == 0) return false;
  char dev[kNameSize];
  vlanDeviceName(dev, e.vlanId, e.alias);
  // The device is taken down before its VLAN is deleted.
  setDown(dev);
  if (e.vlanId >= 0 && e.alias < 0) {
    removeVlan(dev);
    // The aliases lived on the device just deleted: their addresses are gone
    // with it, so they count as free and are set up again when still wanted.
    for (NetIfEntry& other : entries_)
      if (&other != &e && other.address != 0 && other.vlanId == e.vlanId) other.address = 0;
  }
  e.address = 0;
  return true;
}

bool NetIf::joinMulticast(const IpAddr& group, int vlanIndex) {
  ifreq ifr{};
  // The device is named as in getAddress. The group is turned into its multicast MAC, which is
  // added to the device's link-layer filter.
  if (vlanIndex < 0) fillName(ifr, name_);
  else if (std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s.%d", name_, vlanIndex) >=
           int(sizeof ifr.ifr_name))
    return false;
  const MacAddr mac = MacAddr::fromMulticast(group);
  ifr.ifr_hwaddr.sa_family = AF_UNSPEC;
  std::memcpy(ifr.ifr_hwaddr.sa_data, mac.bytes, 6);
  if (::ioctl(fd_, SIOCADDMULTI, &ifr) < 0) {
    perror("ioctl(SIOCADDMULTI)");
    return false;
  }
  return true;
}

bool NetIf::sendGratuitousArp(const IpAddr& address) {
  uint8_t mac[6];
  if (!getHwAddress(mac)) return false;
  // A SOCK_PACKET socket on the base device sends one raw Ethernet frame.
  const int s = ::socket(AF_INET, SOCK_PACKET | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (s < 0) {
    perror("Raw Socket");
    return false;
  }
  sockaddr where{};
  where.sa_family = AF_INET;
  // The name goes into sa_data of a zeroed sockaddr, at most 14 bytes.
  std::memcpy(where.sa_data, name_, strnlen(name_, sizeof where.sa_data));
  if (::bind(s, &where, sizeof where) < 0) {
    perror("bind");
    ::close(s);
    return false;
  }
  const uint32_t ip = address.ipv4();
  // 42 bytes: the 14-byte Ethernet header to the broadcast MAC, then the 28-byte ARP reply. Its
  // sender and target IP are both this address and its target MAC is broadcast.
  uint8_t frame[42];
  std::memset(frame, 0xff, 6);
  std::memcpy(frame + 6, mac, 6);
  frame[12] = 0x08, frame[13] = 0x06;  // ARP
  frame[14] = 0x00, frame[15] = 0x01;  // Ethernet
  frame[16] = 0x08, frame[17] = 0x00;  // IPv4
  frame[18] = 6, frame[19] = 4;
  frame[20] = 0x00, frame[21] = 0x02;  // reply
  std::memcpy(frame + 22, mac, 6);
  // The address bytes are copied as ipv4() holds them.
  std::memcpy(frame + 28, &ip, 4);
  std::memset(frame + 32, 0xff, 6);
  std::memcpy(frame + 38, &ip, 4);
  // A SOCK_PACKET socket names its device with every frame.
  const bool sent = ::sendto(s, frame, sizeof frame, 0, &where, sizeof where) == sizeof frame;
  ::close(s);
  return sent;
}

// The buffer after a success holds 20 + 40·n bytes for n statistics: an
// ethtool_gstrings record (command, set, n, n names of 32 bytes) directly
// followed by an ethtool_stats record (command, n, n 64-bit values). The
// values are not 8-byte aligned there: read them with memcpy.
bool NetIf::ethtoolStats(Buffer& buffer, const char* name) {
  // The first ioctl asks for the count of the statistics set; the buffer is then sized from it and
  // filled by two more ioctls.
  ifreq ifr{};
  fillName(ifr, device(name));
  // ethtool_sset_info with room for the one count asked for.
  alignas(ethtool_sset_info) uint8_t sset[sizeof(ethtool_sset_info) + sizeof(uint32_t)] = {};
  ethtool_sset_info head{};
  head.cmd = ETHTOOL_GSSET_INFO;
  head.sset_mask = 1ULL << ETH_SS_STATS;
  std::memcpy(sset, &head, sizeof head);
  ifr.ifr_data = reinterpret_cast<char*>(sset);
  std::lock_guard lock(mutex_);
  if (::ioctl(fd_, SIOCETHTOOL, &ifr) < 0) {
    buffer.release();
    return false;
  }
  std::memcpy(&head, sset, sizeof head);
  uint32_t count = 0;
  std::memcpy(&count, sset + sizeof head, sizeof count);
  // A driver without this set clears its bit, giving n = 0 and a 20-byte buffer.
  const uint32_t n = (head.sset_mask & (1ULL << ETH_SS_STATS)) ? count : 0;
  // The driver's count, never trusted beyond what a buffer can hold.
  if (n > (INT32_MAX - 20) / 40) {
    buffer.release();
    return false;
  }
  // For example, n = 3 gives 140 bytes: names at 12..107, the stats header at 108 and the values
  // at 116..139.
  const int size = static_cast<int>(20 + 40 * n);
  buffer.release();
  if (!buffer.alloc(size)) return false;
  std::memset(buffer.storage, 0, static_cast<size_t>(size));
  buffer.length = size;
  const uint32_t strings[3] = {ETHTOOL_GSTRINGS, ETH_SS_STATS, n};
  std::memcpy(buffer.storage, strings, sizeof strings);
  const uint32_t stats[2] = {ETHTOOL_GSTATS, n};
  std::memcpy(buffer.storage + 12 + 32 * n, stats, sizeof stats);
  ifr.ifr_data = buffer.storage;
  bool ok = ::ioctl(fd_, SIOCETHTOOL, &ifr) == 0;
  // The stats request is made only when the names request succeeded; on any failure the buffer is
  // released.
  ifr.ifr_data = buffer.storage + 12 + 32 * n;
  ok = ok && ::ioctl(fd_, SIOCETHTOOL, &ifr) == 0;
  if (!ok) buffer.release();
  return ok;
}

bool NetIf::miiAt(int phy, bool write, int reg, uint16_t* value) {
  // The PHY number goes straight to the platform port. A write sends *value and a read fills it; 0
  // means success.
  platform::MiiPort& port = platform::miiPort();
  return write ? port.write(fd_, name_, phy, reg, *value) == 0
               : port.read(fd_, name_, phy, reg, value) == 0;
}

bool NetIf::miiRegister(bool write, int reg, uint16_t* value) {
  // A null value is refused. The PHY is the product's phy0_addr.
  return value != nullptr && miiAt(static_cast<int>(productParams().phy0_addr), write, reg, value);
}

bool NetIf::phyMmd(int dev, int reg, bool write, uint16_t* value) {
  if (value == nullptr) return false;
  // An exclusive lock holds the whole sequence. Register 13 takes dev, register 14 the register
  // number, register 13 dev|0x4000, then the data moves through register 14.
  std::lock_guard lock(phyMutex);
  uint16_t control = static_cast<uint16_t>(dev);
  uint16_t address = static_cast<uint16_t>(reg);
  uint16_t data = static_cast<uint16_t>(dev | 0x4000);  // data, no post-increment
  if (!miiRegister(true, 13, &control) || !miiRegister(true, 14, &address) ||
      !miiRegister(true, 13, &data))
    return false;
  if (!write) return miiRegister(false, 14, value);
  // The write path reads register 14 once before writing the value.
  uint16_t old = 0;
  return miiRegister(false, 14, &old) && miiRegister(true, 14, value);
}

bool NetIf::phyResponds() {
  // Exclusive lock. It reads register 0, writes it with 0x4000 flipped, reads it again, then
  // writes that second value with the bit flipped. It returns true only when the second read
  // differs from the first.
  std::lock_guard lock(phyMutex);
  uint16_t first = 0, second = 0;
  if (!miiRegister(false, 0, &first)) return false;
  uint16_t toggled = first ^ 0x4000;
  if (!miiRegister(true, 0, &toggled) || !miiRegister(false, 0, &second)) return false;
  toggled = second ^ 0x4000;
  if (!miiRegister(true, 0, &toggled)) return false;
  return first != second;
}

bool NetIf::linkPorts(uint32_t* mask) {
  const ProductParams& product = productParams();
  // For this product id it returns true at once without writing *mask.
  if (product.product_id == 357) return true;
  // A shared lock: link reads run side by side but wait for any MMD sequence.
  std::shared_lock lock(phyMutex);
  uint32_t links = 0;
  uint16_t value = 0;
  const int phy = static_cast<int>(product.phy0_addr);
  if (!miiAt(phy, false, kMiiLink, &value)) return false;
  // The bit is set only for a PHY number 0..31, so the shift stays defined.
  if ((value & kMiiLinkBit) && phy >= 0 && phy < 32) links |= 1u << phy;
  if (product.product_id == 353) {
    if (!miiAt(0, false, kMiiLink, &value)) return false;
    if (value & kMiiLinkBit) links |= 1u;
  }
  // mask is written only after every read succeeded; the result is true when any link bit is set.
  if (mask) *mask = links;
  return links != 0;
}
