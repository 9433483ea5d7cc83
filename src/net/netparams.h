#pragma once
// The parameters the network code reads, by name; a parameter this model lacks
// (unknown or hidden) reads as off, zero or the zero address.
#include <cstdint>

#include "core/ipaddr.h"
#include "params/addrparam.h"
#include "params/ptable.h"

namespace netparams {

inline bool isOn(const char* name) {
  Param* p = ptable::find(name);
  return p != nullptr && p->isOn() != 0;
}

inline int32_t intValue(const char* name, int32_t fallback = 0) {
  Param* p = ptable::find(name);
  return p != nullptr ? static_cast<IntParam*>(p)->value() : fallback;
}

// The address of an Ip4Address or Ip6Address parameter.
inline IpAddr address(const char* name) {
  auto* p = static_cast<Ip4Address*>(ptable::find(name));
  return p != nullptr ? p->address() : IpAddr();
}

inline Ip4Address* ip4(const char* name) { return static_cast<Ip4Address*>(ptable::find(name)); }

}  // namespace netparams
