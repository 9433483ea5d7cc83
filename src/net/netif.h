#pragma once
// The network interface object: the one place where the program changes the
// kernel's view of an interface (flags, IPv4 addresses, masks, routes, VLAN
// devices and aliases, the IPv6 address and route, multicast filters, PHY
// registers). Two objects live for the whole process, the LAN interface
// (lanNetIf, "eth0") and the wireless one (wlanNetIf, "wlan0"); activeNetIf
// names the one the services work on.
//
// Every operation takes an optional device name; null means the object's own
// interface. Results are true for success unless said otherwise.
//
// Locks: each object's mutex is taken around the kernel calls on its socket
// (never while one of the object's own operations calls another); the VLAN
// bookkeeping has a lock of its own, taken before the mutex; PHY register
// sequences share one process-wide lock.
#include <net/if.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "core/ipaddr.h"

class Buffer;

// One VLAN device or alias this program configured.
struct NetIfEntry {
  uint32_t address = 0;  // network order; 0: the entry is free
  uint32_t mask = 0;
  uint32_t gateway = 0;  // 0: none
  int vlanId = 0;        // negative: no VLAN (an alias of the base interface)
  int alias = -1;        // -1: the first user of the VLAN id (the VLAN device itself)
};

// Where a page's variables go: the web pages hand their page context in.
class PageVarSink {
public:
  virtual ~PageVarSink() = default;
  virtual void setVar(const char* name, const char* value) = 0;
};

class NetIf {
public:
  // Entry 0: the management VLAN; 1..N: the VLAN parameters (N = the product's
  // USB port count, at most 20).
  static constexpr int kEntries = 21;
  static constexpr size_t kNameSize = IFNAMSIZ;  // 16, with the terminator

  NetIf() = default;
  ~NetIf();
  NetIf(const NetIf&) = delete;
  NetIf& operator=(const NetIf&) = delete;

  // The interface name ("eth0"); set before the socket opens.
  void setName(const char* name);
  const char* name() const { return name_; }
  int fd() const { return fd_; }

  // The datagram socket every ioctl goes through (main, once per object).
  bool openSocket();

  bool getFlags(uint16_t* flags, const char* name = nullptr);
  // SIOCSIFFLAGS with exactly these flags.
  bool setFlags(uint16_t flags, const char* name = nullptr);
  // IFF_UP set (and IFF_RUNNING too with withCarrier).
  bool isUp(const char* name = nullptr, bool withCarrier = false);
  // IFF_RUNNING (carrier) of the interface.
  bool isRunning();
  // ARP answers only for addresses of the receiving device, then flags 0x1043.
  bool setUp(const char* name = nullptr);
  bool setDown(const char* name = nullptr);

  // The IPv4 address of the named device, else of the interface (vlanIndex < 0)
  // or of its VLAN device "<if>.<vlanIndex>". On success out gets the address
  // (on failure it stays as it was); the result is whether out holds a non-zero address.
  bool getAddress(IpAddr& out, const char* name = nullptr, int vlanIndex = -1);
  // Sets the IPv4 address; tasks hear of a replaced address (MSG_ADDRESS_CHANGED)
  // and the status LED shows whether there is a usable one. True when the
  // device holds the requested address afterwards (for 0.0.0.0: no address).
  bool setAddress(const IpAddr& address, const char* name = nullptr);
  // Refuses a mask IpAddr::isValidMask rejects.
  bool setNetmask(const IpAddr& mask, const char* name = nullptr);
  bool getHwAddress(uint8_t out[6]);

  // An IPv4 route (all words network order); metric 5 on a VLAN device.
  bool addRoute(uint32_t destination, uint32_t gateway, uint32_t mask, const char* name = nullptr);
  // The interface's default route with that gateway (0: whatever its gateway).
  bool deleteDefaultRoute(uint32_t gateway);
  // On a 169.254/16 address: a default route without gateway, and ip_gate cleared.
  bool setLinkLocalRoute();

  // VLAN devices: "<if>.<vlanId>"; ids above 4096 are refused.
  bool addVlan(int vlanId);
  bool removeVlan(const char* device);

  // The name of a VLAN device or alias into out (16 bytes): base, ".<vlanId>"
  // for an id of 0..4096, ":<alias>" for an alias of 0..99; each piece cut to fit.
  static void vlanDeviceName(char* out, const char* base, int vlanId, int alias);
  void vlanDeviceName(char* out, int vlanId, int alias) const {
    vlanDeviceName(out, name_, vlanId, alias);
  }

  // One VLAN entry: true when it changed anything (an unchanged entry is left alone).
  bool configureEntry(int index, uint32_t address, uint32_t mask, uint32_t gateway, int vlanId);
  // True when the entry was in use.
  bool removeEntry(int index);
  void removeAllEntries();
  // Applies the VLAN parameters to the entries; 0 when the product has no VLANs.
  int configureVlans();
  // A copy of an entry (tests, status pages).
  NetIfEntry entry(int index);
  // The number of VLAN parameter entries (N).
  static int vlanCount();

  // IP set-up of the wired port before the supplicant starts on it.
  bool setupIp();

  // Adds the group's Ethernet multicast address to the interface or its VLAN device.
  bool joinMulticast(const IpAddr& group, int vlanIndex = -1);
  // One gratuitous ARP reply announcing the address.
  bool sendGratuitousArp(const IpAddr& address);
  // The driver's statistics: names and values, see the source for the layout.
  bool ethtoolStats(Buffer& buffer, const char* name = nullptr);

  // MII register of the PHY at the product's phy0_addr.
  bool miiRegister(bool write, int reg, uint16_t* value);
  // An MMD register through MII registers 13 and 14.
  bool phyMmd(int device, int reg, bool write, uint16_t* value);
  // Whether a PHY answers (its loopback bit can be toggled).
  bool phyResponds();
  // The link mask of the LAN ports into *mask (when given): bit phy0_addr, and
  // on product 353 bit 0 for its second connector. The result is whether a link
  // is up. Product 357 has no PHY to ask: 1 at once. A failed read gives 0; in
  // both cases *mask stays as it was.
  bool linkPorts(uint32_t* mask);

  // IPv6 of the interface from the parameters; remembered for the shutdown.
  void configureIpv6();
  // Add: ipv6_addr/ipv6_plen; remove: what configureIpv6 remembered.
  bool setIpv6Address(bool add);
  // Add: the route to ipv6_gate's prefix (ipv6_plen), metric 1, no gateway;
  // remove: the remembered one.
  bool setIpv6Route(bool add);

  void lock() { mutex_.lock(); }
  void unlock() { mutex_.unlock(); }

private:
  const char* device(const char* name) const { return name ? name : name_; }
  // SIOCGIFADDR: true when the call succeeded; errno tells why not.
  bool readAddress(const char* device, uint32_t* address);
  bool configureEntryLocked(int index, uint32_t address, uint32_t mask, uint32_t gateway,
                            int vlanId);
  bool removeEntryLocked(int index);
  bool miiAt(int phy, bool write, int reg, uint16_t* value);

  int fd_ = -1;
  char name_[kNameSize] = {};
  std::mutex mutex_;         // kernel calls on fd_
  std::mutex entriesMutex_;  // entries_; taken before mutex_
  NetIfEntry entries_[kEntries];
};

// The LAN ("eth0") and the wireless ("wlan0") interface objects.
extern NetIf lanNetIf;
extern NetIf wlanNetIf;
// The object the services are bound to: the LAN object unless a wireless model
// runs on its wireless interface. Set by main before the services start.
extern std::atomic<NetIf*> activeNetIf;

// IPv6 on or off for every interface of the namespace.
void setIpv6Enabled(bool on);
// /etc/resolv.conf from the name-service parameters, replaced whole.
void writeResolvConf();
// The mask of an IPv4 address's class by its first octet: 0..127 255.0.0.0, 128..191
// 255.255.0.0, 192..223 255.255.255.0, else 0.0.0.0. An IPv6 address gets the zero address
// and a line on standard error.
IpAddr classfulMask(const IpAddr& address);
// main's address step at start-up: an empty ip_addr gets a ZeroConf candidate
// (ip_setby "zconf"); the address is applied and recorded with its mask; a
// link-local one gets the default route without gateway (ip_gate cleared),
// any other the route through ip_gate and IPv6; then the VLANs.
void configureAddress(NetIf& net);
// The IPv6 routes of the interface as the page variables ipv6_gatelist_0.. and
// their count ipv6_gatelist_#. -1 when the route list cannot be read, else 0.
int fillIpv6GateList(NetIf& netIf, PageVarSink& page);
