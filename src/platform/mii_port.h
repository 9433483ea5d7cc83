#pragma once
// The registers of the Ethernet PHYs behind a network interface (MII
// management, SIOCGMIIREG/SIOCSMIIREG) behind one narrow interface: the
// interface's driver, or the stand-in (PMX_SIM=1) for a virtual cable whose
// driver has no PHY (veth answers EOPNOTSUPP).
//
// The stand-in keeps registers per PHY address 0..31; every register keeps
// what was written, with these exceptions:
//   0      starts at 0x1140; the loopback bit 14 sticks like any other bit
//   13/14  the MMD access window (IEEE 802.3 Annex 22D) over a store per MMD
//          device and register: 13 is the control word (function in bits
//          15..14, device in 4..0), 14 the address (function 0) or the data
//          (1, 2 and 3 with post-increment)
//   17     reads bit 10 (link) as the interface's carrier while it is up, asked
//          through the caller's socket, so in the caller's network namespace; a PHY
//          address listed in the file /sim/phy_down under the path root (numbers
//          separated by blanks or lines) reads link down whatever the interface
//          says (a connector without cable)
#include <cstdint>

namespace platform {

class MiiPort {
public:
  virtual ~MiiPort() = default;
  // Register reg of the PHY at address phy through the interface ifname, with
  // fd an AF_INET datagram socket. 0, or -1 with errno set.
  virtual int read(int fd, const char* ifname, int phy, int reg, uint16_t* value) = 0;
  virtual int write(int fd, const char* ifname, int phy, int reg, uint16_t value) = 0;
};

// The port of this process: the driver's, or the stand-in when simulated().
MiiPort& miiPort();
MiiPort& kernelMiiPort();
MiiPort& simMiiPort();

}  // namespace platform
