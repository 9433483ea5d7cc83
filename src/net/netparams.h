#pragma once
// The address parameters the network code reads, by name; a parameter this
// model lacks (unknown or hidden) reads as the zero address. The others are
// read through params/lookup.h.
#include "core/ipaddr.h"
#include "params/addrparam.h"
#include "params/lookup.h"
#include "params/ptable.h"

namespace netparams {

inline Ip4Address* ip4(const char* name) { return static_cast<Ip4Address*>(ptable::find(name)); }

// The address of an Ip4Address or Ip6Address parameter.
inline IpAddr address(const char* name) {
  Ip4Address* p = ip4(name);
  return p != nullptr ? p->address() : IpAddr();
}

}  // namespace netparams
