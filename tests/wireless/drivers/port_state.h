#pragma once
// What the wired back-end may change on a port, read with ip(8): whether it is up, in ALLMULTI,
// and whether its multicast list holds the PAE group address 01:80:c2:00:00:03.
#include <ostream>
#include <string>

#include "support/netns.h"

namespace supptest {

struct PortState {
  bool up;
  bool allmulti;
  bool pae;
  bool operator==(const PortState&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PortState& s) {
  return os << "{up " << s.up << ", allmulti " << s.allmulti << ", pae " << s.pae << "}";
}

inline PortState port(const std::string& ifname) {
  const std::string link = pmxtest::shOut("ip -o link show " + ifname);
  const std::string maddr = pmxtest::shOut("ip maddr show dev " + ifname);
  const size_t open = link.find('<'), close = link.find('>');
  const std::string flags = open == std::string::npos ? "" : "," + link.substr(open + 1, close - open - 1) + ",";
  return {flags.find(",UP,") != std::string::npos, flags.find(",ALLMULTI,") != std::string::npos,
          maddr.find("01:80:c2:00:00:03") != std::string::npos};
}

}  // namespace supptest
