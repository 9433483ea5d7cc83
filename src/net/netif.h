#pragma once
// The network interface object: the kernel's view of one interface (name, addresses, VLAN
// devices). So far only what the sockets use; the full object grows here.
#include <net/if.h>

#include <cstddef>

#include "core/ipaddr.h"

class NetIf {
public:
  static constexpr size_t kNameSize = IFNAMSIZ;  // 16, with the terminator

  NetIf() = default;
  ~NetIf();
  NetIf(const NetIf&) = delete;
  NetIf& operator=(const NetIf&) = delete;

  // The interface name ("eth0").
  void setName(const char* name);
  const char* name() const { return name_; }

  // The datagram socket the interface calls go through, in the network namespace of the
  // calling thread (main, once per object).
  bool openSocket();

  // The IPv4 address of the named device, else of the interface (vlanIndex < 0)
  // or of its VLAN device "<if>.<vlanIndex>". On success out gets the address
  // (on failure it stays as it was); the result is whether out holds a non-zero address.
  bool getAddress(IpAddr& out, const char* name = nullptr, int vlanIndex = -1);

  // The name of a VLAN device or alias into out (16 bytes): base, ".<vlanId>"
  // for an id of 0..4096, ":<alias>" for an alias of 0..99; each piece cut to fit.
  static void vlanDeviceName(char* out, const char* base, int vlanId, int alias);
  void vlanDeviceName(char* out, int vlanId, int alias) const {
    vlanDeviceName(out, name_, vlanId, alias);
  }

private:
  int fd_ = -1;
  char name_[kNameSize] = {};
};

// The LAN interface object ("eth0").
extern NetIf lanNetIf;
