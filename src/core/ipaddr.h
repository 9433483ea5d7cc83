#pragma once
// Network and hardware address values. IpAddr has the layout of the socket
// address records, so the socket layer passes it to the system as it stands.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

class NetIf;

class IpAddr {
public:
  // Buffer size for toString: what the address printer is given.
  static constexpr size_t kTextSize = 1025;

  // u_{} zeroes all 28 bytes; the whole in4 record is then assigned, which makes
  // it the union's active member in a constant expression as well.
  constexpr IpAddr() : u_{} {
    u_.in4 = sockaddr_in{};
    u_.in4.sin_family = AF_INET;
  }
  // a.b.c.d as a constant (family 2, port 0).
  static constexpr IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IpAddr ip;
    ip.u_.in4.sin_addr.s_addr = wordFromOctets(a, b, c, d);
    return ip;
  }
  // The IPv6 any-address ::.
  static constexpr IpAddr zeroV6() {
    IpAddr ip;
    ip.u_.in6 = sockaddr_in6{};
    ip.u_.in6.sin6_family = AF_INET6;
    return ip;
  }

  // All bytes zero; family 10 with the flag, else 2.
  IpAddr& clear(bool ipv6 = false);
  // Family 2 and the address (network order); port and the rest stay.
  IpAddr& setIpv4(uint32_t addressBe);
  IpAddr& setOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // Zero value of family 10 when the text holds ':', else 2, then the text's
  // address; a text that does not parse leaves the zero address; null: zero IPv4.
  IpAddr& fromText(const char* text);

  bool isIpv6() const { return u_.sa.sa_family == AF_INET6; }
  bool isLinkLocal() const;   // IPv4 169.254.0.0/16
  bool isValidHost() const;   // IPv4: last octet 1..254 and not 1.0.0.124; IPv6: always
  bool isValidMask() const;   // IPv4 with an even last octet
  bool isSet() const;         // any address byte non-zero

  // Copy the family and the record of that family (IPv4: 16 bytes, IPv6: 28);
  // the rest of this value stays.
  IpAddr& assign(const IpAddr& src);
  IpAddr& copy(const IpAddr& src) { return assign(src); }

  // Same family and address; ports, flow and scope words are ignored.
  bool equals(const IpAddr& other) const;
  bool differs(const IpAddr& other) const { return !equals(other); }

  // The IPv4 word (network order), also out of an IPv4-mapped IPv6 value; else 0.
  uint32_t ipv4() const;

  // Address text; "-error-" for another family or a failed conversion.
  int toString(char* out, size_t size = kTextSize) const;
  int print(FILE* stream) const;
  // The text in one of 16 buffers of the calling thread, taken in turn: it
  // stays valid until that thread has made 16 further calls.
  const char* text() const;

  // A literal address or a host name into this value; 1 success, 0 failure.
  // A failed look-up keeps the family and zeroes port and address.
  int resolve(const char* text);

  // Address setting on an interface (defined with the interface object, src/net).
  // The next ZeroConf candidate 169.254.x.y from the interface's MAC address
  // into this value: the same MAC always starts with the same candidate, and
  // each call walks on from the last one.
  IpAddr& pickLinkLocal(NetIf& netIf);
  // Sets this IPv4 address and its netmask on the interface; with store also
  // records ip_addr, ip_setby (the tag, when given) and the mask. 0 for IPv6.
  int applyAsAddress(NetIf& netIf, const char* tag, bool store) const;
  // With store records ip_mask; sets a valid mask on the interface.
  int applyAsNetmask(NetIf& netIf, bool store) const;
  // With store records ip_gate; replaces the interface's default route.
  int applyAsGateway(NetIf& netIf, bool store) const;

  // For the socket layer.
  uint16_t family() const { return u_.sa.sa_family; }
  uint16_t port() const { return ntohs(u_.in4.sin_port); }
  void setPort(uint16_t port) { u_.in4.sin_port = htons(port); }
  const uint8_t* ipv6Bytes() const { return u_.in6.sin6_addr.s6_addr; }
  sockaddr* sockAddr() { return &u_.sa; }
  const sockaddr* sockAddr() const { return &u_.sa; }
  socklen_t sockLen() const { return isIpv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

private:
  // fromText, telling whether the text held an address.
  bool parseText(const char* text);

  static constexpr uint32_t wordFromOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // The in-memory order must be a, b, c, d whatever the host's byte order.
    if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__)
      return uint32_t(a) | uint32_t(b) << 8 | uint32_t(c) << 16 | uint32_t(d) << 24;
    else
      return uint32_t(a) << 24 | uint32_t(b) << 16 | uint32_t(c) << 8 | uint32_t(d);
  }

  union {
    sockaddr sa;
    sockaddr_in in4;
    sockaddr_in6 in6;
  } u_;
};
static_assert(sizeof(IpAddr) == 28, "IpAddr must keep the IPv6 socket-address layout");

// The shared constant addresses.
inline constexpr IpAddr ipAllHosts = IpAddr::v4(224, 0, 0, 1);
inline constexpr IpAddr ipSlpGroup = IpAddr::v4(224, 0, 1, 22);
inline constexpr IpAddr ipMdnsGroup = IpAddr::v4(224, 0, 0, 251);
inline constexpr IpAddr ipAnyV4 = IpAddr::v4(0, 0, 0, 0);
inline constexpr IpAddr ipBroadcast = IpAddr::v4(255, 255, 255, 255);
inline constexpr IpAddr ipAnyV6 = IpAddr::zeroV6();

// Whether IpAddr::resolve may look names up, and for which family first. The parameter
// store supplies these through the core's hooks (core/hooks.h); without them both count as on.
struct ResolverSettings {
  bool dns;
  bool ipv6;
};

// The three-byte maker prefix of the short MAC text form "a:b:c".
inline constexpr uint8_t kMakerMacPrefix[3] = {0x02, 0x4B, 0x52};

struct MacAddr {
  uint8_t bytes[6];

  // Copy the six bytes (three names for one operation).
  MacAddr& copy(const MacAddr& src);
  MacAddr& assign(const MacAddr& src) { return copy(src); }
  MacAddr& set(const MacAddr& src) { return copy(src); }

  // The Ethernet multicast address of an IPv4 group: 01:00:5E + low 23 bits.
  static MacAddr fromMulticast(const IpAddr& group);

  // "x:x:x:x:x:x", or "x:x:x" after the maker prefix; 1 when a byte changed.
  // Any other text leaves the value and gives 0.
  int parse(const char* text);

  // Upper case "%02X:..." in a buffer of the calling thread that its next call reuses.
  const char* text() const;
  // Lower case "%02x:...".
  int toString(char* out, size_t size) const;
  int print(FILE* stream) const;
};
static_assert(sizeof(MacAddr) == 6);

// The hardware address of an interface (null: "eth0"); zero when it cannot be read.
MacAddr& getIfHwAddr(MacAddr& out, const char* ifname = nullptr);
