#pragma once
// The network interface object: the kernel's view of one interface (name, addresses, VLAN
// devices). So far only what the sockets use; the full object grows here.
#include "core/ipaddr.h"

class NetIf {
public:
  NetIf() = default;
  NetIf(const NetIf&) = delete;
  NetIf& operator=(const NetIf&) = delete;

  // The interface name ("eth0", "wlan0"); empty until main names the object.
  const char* name() const { return name_; }
  void setName(const char* name) { name_ = name ? name : ""; }

  // The device of a VLAN entry into a 16-byte buffer: the name, ".%d" with a VLAN id of
  // 0..4096, ":%d" with an alias index of 0..99 (eth0.5, eth0.5:0, eth0:0); each piece cut
  // to what fits.
  void vlanDeviceName(char out[16], int vlanId, int alias) const;

  // The IPv4 address of the named device, else of the interface (vlanIndex < 0) or of its
  // VLAN device; out is left alone when it cannot be read. Whether out holds a non-zero
  // address.
  bool getAddress(IpAddr& out, const char* device = nullptr, int vlanIndex = -1);

private:
  const char* name_ = "";
};

// The LAN object ("eth0").
extern NetIf lanNetIf;
