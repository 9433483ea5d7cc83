#pragma once
// 802.1Q VLAN devices of a network interface behind one narrow interface: the
// kernel's VLAN driver through SIOCSIFVLAN, or the macvlan stand-in
// (vlan_macvlan.h) when simulated (PMX_SIM=1), since this machine's kernel has
// no VLAN ioctl (it answers ENOPKG).
//
// Either way the device is named "<base>.<id>" (eth0.7) and is a real network
// device afterwards: flags, addresses, routes, SO_BINDTODEVICE and multicast on
// it go straight to the kernel. Code that only needs such a device in a test:
//
//   int fd = socket(AF_INET, SOCK_DGRAM, 0);
//   platform::vlanPort().add(fd, "eth0", 5);     // eth0.5 exists now
//   ...
//   platform::vlanPort().remove(fd, "eth0.5");
namespace platform {

class VlanPort {
public:
  virtual ~VlanPort() = default;
  // Creates the VLAN device with vlanId on the interface base; fd is an AF_INET
  // datagram socket of the caller's network namespace. 0, or -1 with errno set
  // (EEXIST when a device of that name exists already).
  virtual int add(int fd, const char* base, int vlanId) = 0;
  // Deletes a VLAN device made by add. 0, or -1 with errno set (EINVAL when the
  // device is no VLAN device, ENODEV when there is none of that name).
  virtual int remove(int fd, const char* device) = 0;
};

// The port of this process: the kernel's VLAN driver, or the stand-in when simulated().
VlanPort& vlanPort();
// Each backend by itself (tests).
VlanPort& kernelVlanPort();
VlanPort& macvlanVlanPort();

}  // namespace platform
