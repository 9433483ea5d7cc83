// IPv6 of the interface, the resolver file and the IPv6 route list.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/route.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/files.h"
#include "net/ipv6route.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/param.h"
#include "platform/paths.h"

namespace {

// What the IPv6 set-up applied last, so that the shutdown removes exactly that
// after the parameters may have changed.
struct AppliedIpv6 {
  // Guards all four fields: configureIpv6 writes them, and the removing calls of setIpv6Address
  // and setIpv6Route read them.
  std::mutex mutex;
  // All-zero means nothing to remove: setIpv6Address(false) then returns false without an ioctl.
  // The same holds for route.
  in6_addr address{};
  int addressLength = 0;
  in6_addr route{};
  int routeLength = 0;
} applied;

// The kernel's record for SIOCSIFADDR and SIOCDIFADDR on an IPv6 socket.
struct In6Ifreq {
  // The field order must match the kernel's in6_ifreq: address, prefix length, interface index.
  in6_addr address;
  uint32_t prefixLength;
  int ifindex;
};

bool isZero(const in6_addr& a) {
  // A static all-zero address to compare against byte by byte.
  static const in6_addr zero{};
  return std::memcmp(&a, &zero, sizeof a) == 0;
}

in6_addr v6Of(const IpAddr& a) {
  // Anything that is not IPv6, an unset or IPv4 value included, comes out all-zero, which the
  // callers treat as not configured.
  in6_addr out{};
  if (a.isIpv6()) std::memcpy(&out, a.ipv6Bytes(), sizeof out);
  return out;
}

// An IPv6 text through the system's address parser.
bool resolveIpv6(const char* text, in6_addr* out) {
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // AI_NUMERICHOST keeps this to literal addresses: no name lookup is made.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(text, nullptr, &hints, &result) != 0 || result == nullptr) return false;
  *out = reinterpret_cast<const sockaddr_in6*>(result->ai_addr)->sin6_addr;
  // Freed only after the address has been copied out of the first result.
  freeaddrinfo(result);
  return true;
}

// An IPv6 datagram socket and the interface's index in it.
class Ipv6Socket {
public:
  explicit Ipv6Socket(const char* ifname) {
    // ok() is false when the socket cannot be opened or the interface has no index (index_ stays
    // 0). snprintf cuts a long name to fit ifr_name.
    fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifname);
    if (::ioctl(fd_, SIOCGIFINDEX, &ifr) == 0) index_ = ifr.ifr_ifindex;
  }
  ~Ipv6Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Not copyable, so the descriptor is closed by exactly one destructor.
  Ipv6Socket(const Ipv6Socket&) = delete;
  Ipv6Socket& operator=(const Ipv6Socket&) = delete;
  bool ok() const { return fd_ >= 0 && index_ > 0; }
  int fd() const { return fd_; }
  int index() const { return index_; }

private:
  int fd_ = -1;
  int index_ = 0;
};

bool writeProc(const char* path, const char* text) {
  // "we" opens for writing with close-on-exec. The fclose result counts because buffered text is
  // only flushed there.
  FILE* f = std::fopen(path, "we");
  if (f == nullptr) return false;
  bool ok = std::fputs(text, f) >= 0;
  if (std::fclose(f) != 0) ok = false;
  return ok;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A field of 1..maxDigits hex digits.
bool hexWord(const char* p, size_t n, size_t maxDigits, uint32_t* out) {
  // maxDigits 8 keeps the value within 32 bits. For example "40" gives 0x40 = 64.
  if (n == 0 || n > maxDigits) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    int d = hexValue(p[i]);
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

bool hexAddress(const char* p, size_t n, in6_addr* out) {
  // Exactly 32 hex digits, two per byte, most significant byte first.
  if (n != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    int hi = hexValue(p[2 * i]), lo = hexValue(p[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->s6_addr[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

bool parseIpv6RouteLine(const char* line, size_t length, Ipv6RouteLine* out) {
  // Splits on spaces and tabs into the ten fields of a /proc/net/ipv6_route line: destination,
  // prefix, source, source prefix, next hop, metric, refs, use, flags, device.
  const char* field[11];
  size_t size[11];
  int count = 0;
  size_t i = 0;
  while (i < length) {
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == length) break;
    // An eleventh field rejects the line before it could be stored.
    if (count == 10) return false;
    const size_t start = i;
    while (i < length && line[i] != ' ' && line[i] != '\t') ++i;
    field[count] = line + start;
    size[count] = i - start;
    ++count;
  }
  // Fewer fields, an empty line included, also reject it.
  if (count != 10) return false;
  Ipv6RouteLine r{};
  // Source, its prefix, refs and use are parsed only so that a malformed line is rejected.
  uint32_t prefix = 0, sourcePrefix = 0, refs = 0, use = 0;
  in6_addr source{};
  if (!hexAddress(field[0], size[0], &r.destination) || !hexWord(field[1], size[1], 2, &prefix) ||
      !hexAddress(field[2], size[2], &source) || !hexWord(field[3], size[3], 2, &sourcePrefix) ||
      !hexAddress(field[4], size[4], &r.nextHop) || !hexWord(field[5], size[5], 8, &r.metric) ||
      !hexWord(field[6], size[6], 8, &refs) || !hexWord(field[7], size[7], 8, &use) ||
      !hexWord(field[8], size[8], 8, &r.flags) || prefix > 128 ||
      size[9] >= sizeof r.device)
    return false;
  // The prefix is already checked to be at most 128. The device name is shorter than r.device, so
  // its terminator fits.
  r.prefixLength = static_cast<int>(prefix);
  std::memcpy(r.device, field[9], size[9]);
  r.device[size[9]] = '\0';
  *out = r;
  return true;
}

void setIpv6Enabled(bool on) {
  const char* path = "/proc/sys/net/ipv6/conf/all/disable_ipv6";
  // "0" enables and "1" disables IPv6 on all interfaces. A failure is only reported through
  // perror.
  if (!writeProc(path, on ? "0" : "1")) perror(path);
}

void NetIf::configureIpv6() {
  // ipv6_auto drives both autoconf and accept_ra. accept_ra is written only when the autoconf
  // write succeeded.
  const char* value = params::isOn("ipv6_auto") ? "1" : "0";
  char path[96];
  std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/autoconf", name_);
  if (writeProc(path, value)) {
    std::snprintf(path, sizeof path, "/proc/sys/net/ipv6/conf/%s/accept_ra", name_);
    writeProc(path, value);
  }
  {
    // The values are recorded before the add is tried. A later removal then targets what this call
    // asked for, even when the add failed or the parameters changed since.
    std::lock_guard lock(applied.mutex);
    applied.address = v6Of(netparams::address("ipv6_addr"));
    applied.addressLength = params::intValue("ipv6_plen");
  }
  // setIpv6Address(true) reads the same parameters again itself.
  setIpv6Address(true);
  {
    std::lock_guard lock(applied.mutex);
    // The route's destination is ipv6_gate, with the same prefix length ipv6_plen as the address.
    applied.route = v6Of(netparams::address("ipv6_gate"));
    applied.routeLength = params::intValue("ipv6_plen");
  }
  setIpv6Route(true);
}

bool NetIf::setIpv6Address(bool add) {
  in6_addr address;
  int length;
  // Adding uses the current parameters; removing uses what configureIpv6 recorded.
  if (add) {
    address = v6Of(netparams::address("ipv6_addr"));
    length = params::intValue("ipv6_plen");
  } else {
    std::lock_guard lock(applied.mutex);
    address = applied.address;
    length = applied.addressLength;
  }
  if (isZero(address)) return false;
  Ipv6Socket s(name_);
  if (!s.ok()) return false;
  In6Ifreq req{address, static_cast<uint32_t>(length), s.index()};
  return ::ioctl(s.fd(), add ? SIOCSIFADDR : SIOCDIFADDR, &req) == 0;
}

bool NetIf::setIpv6Route(bool add) {
  in6_addr destination;
  int length;
  if (add) {
    destination = v6Of(netparams::address("ipv6_gate"));
    length = params::intValue("ipv6_plen");
  } else {
    std::lock_guard lock(applied.mutex);
    destination = applied.route;
    length = applied.routeLength;
  }
  if (isZero(destination)) return false;
  char text[INET6_ADDRSTRLEN];
  // The destination is printed with inet_ntop and parsed back through getaddrinfo. A failure of
  // either step returns false before any socket is opened.
  if (inet_ntop(AF_INET6, &destination, text, sizeof text) == nullptr ||
      !resolveIpv6(text, &destination))
    return false;
  Ipv6Socket s(name_);
  if (!s.ok()) return false;
  in6_rtmsg rt{};
  rt.rtmsg_dst = destination;
  rt.rtmsg_dst_len = static_cast<uint16_t>(length);
  rt.rtmsg_metric = 1;
  // Metric 1. A prefix length of 128 marks a host route.
  rt.rtmsg_flags = RTF_UP | (length == 128 ? RTF_HOST : 0);
  rt.rtmsg_ifindex = s.index();
  return ::ioctl(s.fd(), add ? SIOCADDRT : SIOCDELRT, &rt) == 0;
}

void writeResolvConf() {
  // The header is always written. With dns off only a notice follows and no nameserver. Otherwise
  // a search line appears when dns_domain has a value, then the primary and secondary servers. The
  // gateway is used only when neither server is set.
  std::string text = "#\n# autogenerated resolv.conf file\n#\n";
  if (!params::isOn("dns")) {
    text += "#\n# DNS is disabled by parameter settings!\n#\n";
  } else {
    if (Param* domain = ptable::find("dns_domain"); domain != nullptr && domain->hasValue()) {
      char name[256];
      domain->getText(name, sizeof name);
      text += "search     " + std::string(name) + "\n";
    }
    const IpAddr primary = netparams::address("dns_primary");
    const IpAddr secondary = netparams::address("dns_secondary");
    const IpAddr gateway = netparams::address("ip_gate");
    if (primary.isSet()) text += "nameserver " + std::string(primary.text()) + "\n";
    if (secondary.isSet()) text += "nameserver " + std::string(secondary.text()) + "\n";
    if (!primary.isSet() && !secondary.isSet() && gateway.isSet()) {
      text += "#\n# take our gateway as fallback; better than nothing.\n#\n";
      text += "nameserver " + std::string(gateway.text()) + "\n";
    }
  }
  // Written beside the file and renamed over it: main and the housekeeping
  // task both write it, and a resolver never reads half a file.
  const std::string path = platform::path("/etc/resolv.conf");
  // mkostemp replaces the XXXXXX and creates the file with mode 0600, so fchmod widens it to 0644
  // for readers.
  std::string temp = path + ".XXXXXX";
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return;
  fchmod(fd, 0644);
  bool ok = writeAll(fd, text.data(), text.size());
  if (::close(fd) != 0) ok = false;
  // On any failure the temporary file is deleted and the old resolv.conf stays. No error is
  // reported.
  if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

int fillIpv6GateList(NetIf& netIf, PageVarSink& page) {
  // Returns -1 only when the route file cannot be opened. Otherwise it returns 0, even with no
  // routes listed.
  FILE* f = std::fopen("/proc/net/ipv6_route", "re");
  if (f == nullptr) return -1;
  std::string content;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) content.append(chunk, n);
  std::fclose(f);

  int count = 0;
  size_t at = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    Ipv6RouteLine r;
    // A line that does not parse whole ends the list.
    if (!parseIpv6RouteLine(content.data() + at, end - at, &r)) break;
    // Moves past the newline. The final newline makes at equal content.size(), which ends the
    // loop.
    at = end + 1;
    // Only routes that are up and on this interface's device are listed, numbered from 0.
    if (!(r.flags & RTF_UP) || std::strcmp(r.device, netIf.name()) != 0) continue;
    char destination[INET6_ADDRSTRLEN], nextHop[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &r.destination, destination, sizeof destination);
    inet_ntop(AF_INET6, &r.nextHop, nextHop, sizeof nextHop);
    char name[32], value[2 * INET6_ADDRSTRLEN + 32];
    std::snprintf(name, sizeof name, "ipv6_gatelist_%d", count);
    // For example, the second matching route sets ipv6_gatelist_1 to "fe80::/64 </td><td> ::".
    std::snprintf(value, sizeof value, "%s/%d </td><td> %s", destination, r.prefixLength, nextHop);
    page.setVar(name, value);
    ++count;
  }
  char number[16];
  std::snprintf(number, sizeof number, "%d", count);
  // The count is stored even when it is 0.
  page.setVar("ipv6_gatelist_#", number);
  return 0;
}
