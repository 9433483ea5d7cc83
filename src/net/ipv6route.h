#pragma once
// One line of the kernel's IPv6 route list (/proc/net/ipv6_route): ten fields
// separated by blanks: destination (32 hex digits), its prefix length (hex),
// source (32), its prefix length, next hop (32), metric, reference count, use
// count, flags (hex words) and the device name.
#include <netinet/in.h>
#include <net/if.h>

#include <cstddef>
#include <cstdint>

struct Ipv6RouteLine {
  in6_addr destination;
  int prefixLength;
  in6_addr nextHop;
  uint32_t metric;
  uint32_t flags;
  char device[IFNAMSIZ];
};

// Parses one line of length bytes (no line feed); false unless all ten fields
// are there and well formed (hex of the right widths, a device name that fits).
bool parseIpv6RouteLine(const char* line, size_t length, Ipv6RouteLine* out);
