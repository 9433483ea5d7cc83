#include "platform/mii_port.h"

#include <fcntl.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/paths.h"

namespace platform {
namespace {

// The MII record lies inside the request's union, not behind a pointer.
mii_ioctl_data* miiData(ifreq& ifr) { return reinterpret_cast<mii_ioctl_data*>(&ifr.ifr_ifru); }

class KernelMiiPort final : public MiiPort {
public:
  int read(int fd, const char* ifname, int phy, int reg, uint16_t* value) override {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    miiData(ifr)->phy_id = static_cast<uint16_t>(phy);
    miiData(ifr)->reg_num = static_cast<uint16_t>(reg);
    if (::ioctl(fd, SIOCGMIIREG, &ifr) < 0) return -1;
    *value = miiData(ifr)->val_out;
    return 0;
  }
  int write(int fd, const char* ifname, int phy, int reg, uint16_t value) override {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    miiData(ifr)->phy_id = static_cast<uint16_t>(phy);
    miiData(ifr)->reg_num = static_cast<uint16_t>(reg);
    miiData(ifr)->val_in = value;
    return ::ioctl(fd, SIOCSMIIREG, &ifr) < 0 ? -1 : 0;
  }
};

class SimMiiPort final : public MiiPort {
public:
  int read(int fd, const char* ifname, int phy, int reg, uint16_t* value) override {
    if (!valid(phy, reg) || value == nullptr) return fail(EINVAL);
    if (reg == MII_LINK) return readLink(fd, ifname, phy, value);
    std::lock_guard lock(mutex_);
    Phy& p = phys_[phy];
    if (reg == kMmdData) {
      *value = mmdAccess(p, false, 0);
    } else {
      auto it = p.regs.find(reg);
      *value = it != p.regs.end() ? it->second : reg == MII_BMCR ? kBmcrDefault : 0;
    }
    return 0;
  }

  int write(int, const char*, int phy, int reg, uint16_t value) override {
    if (!valid(phy, reg)) return fail(EINVAL);
    std::lock_guard lock(mutex_);
    Phy& p = phys_[phy];
    if (reg == kMmdData) mmdAccess(p, true, value);
    else p.regs[reg] = value;
    return 0;
  }

private:
  static constexpr int MII_LINK = 17;  // the PHY-specific status register with the link bit
  static constexpr uint16_t LINK_BIT = 0x400;
  static constexpr int kMmdControl = 13;
  static constexpr int kMmdData = 14;
  static constexpr uint16_t kBmcrDefault = 0x1140;

  struct Phy {
    std::map<int, uint16_t> regs;
    std::map<int, uint16_t> mmdAddress;  // by MMD device
    std::map<int, uint16_t> mmd;         // by device << 16 | register
  };

  static bool valid(int phy, int reg) { return phy >= 0 && phy < 32 && reg >= 0 && reg < 32; }
  static int fail(int error) {
    errno = error;
    return -1;
  }

  // Register 14 through the window register 13 opened; the value read.
  static uint16_t mmdAccess(Phy& p, bool write, uint16_t value) {
    const uint16_t control = p.regs.count(kMmdControl) ? p.regs[kMmdControl] : 0;
    const int function = control >> 14;
    const int device = control & 0x1f;
    uint16_t& address = p.mmdAddress[device];
    if (function == 0) {
      if (write) address = value;
      return address;
    }
    uint16_t& cell = p.mmd[device << 16 | address];
    if (write) cell = value;
    const uint16_t result = cell;
    if (function == 2 || (function == 3 && write)) ++address;
    return result;
  }

  // The file lists PHY addresses in decimal, separated by blanks or lines; read at each link
  // reading (a page reads two), without a stream.
  static bool heldDown(int phy) {
    const int fd = ::open(path("/sim/phy_down").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return false;
    text[n] = 0;
    for (const char* p = text; *p;) {
      char* end;
      const long value = std::strtol(p, &end, 10);
      if (end == p) return false;
      if (value == phy) return true;
      p = end;
    }
    return false;
  }

  // The cable: the interface up with carrier. The carrier comes straight from
  // the driver (ETHTOOL_GLINK), not from IFF_RUNNING, which follows it only once
  // the kernel's link watch has run.
  static int readLink(int fd, const char* ifname, int phy, uint16_t* value) {
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname ? ifname : "");
    if (::ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) return -1;
    const bool up = (ifr.ifr_flags & IFF_UP) != 0;
    ethtool_value link{};
    link.cmd = ETHTOOL_GLINK;
    ifr.ifr_data = reinterpret_cast<char*>(&link);
    if (::ioctl(fd, SIOCETHTOOL, &ifr) < 0) return -1;
    *value = up && link.data != 0 && !heldDown(phy) ? LINK_BIT : 0;
    return 0;
  }

  std::mutex mutex_;
  std::map<int, Phy> phys_;
};

}  // namespace

MiiPort& kernelMiiPort() {
  static KernelMiiPort port;
  return port;
}

MiiPort& simMiiPort() {
  static SimMiiPort port;
  return port;
}

MiiPort& miiPort() { return simulated() ? simMiiPort() : kernelMiiPort(); }

}  // namespace platform
