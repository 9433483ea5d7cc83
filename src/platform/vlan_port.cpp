/*
 * Puts the kernel's VLAN driver behind VlanPort: add and remove fill a vlan_ioctl_args record with
 * ADD_VLAN_CMD or DEL_VLAN_CMD and the device name, then issue SIOCSIFVLAN on the caller's socket,
 * returning 0 or -1 with the ioctl's errno. vlanPort picks the macvlan backend when simulated()
 * holds.
 */
#include "platform/vlan_port.h"

#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <cstring>

#include "platform/paths.h"

namespace platform {
namespace {

class KernelVlanPort final : public VlanPort {
public:
  int add(int fd, const char* base, int vlanId) override {
    vlan_ioctl_args args{};
    args.cmd = ADD_VLAN_CMD;
    std::snprintf(args.device1, sizeof args.device1, "%s", base);
    args.u.VID = vlanId;
    return ::ioctl(fd, SIOCSIFVLAN, &args) < 0 ? -1 : 0;
  }
  int remove(int fd, const char* device) override {
    vlan_ioctl_args args{};
    args.cmd = DEL_VLAN_CMD;
    std::snprintf(args.device1, sizeof args.device1, "%s", device);
    return ::ioctl(fd, SIOCSIFVLAN, &args) < 0 ? -1 : 0;
  }
};

}  // namespace

VlanPort& kernelVlanPort() {
  static KernelVlanPort port;
  return port;
}

VlanPort& vlanPort() { return simulated() ? macvlanVlanPort() : kernelVlanPort(); }

}  // namespace platform
