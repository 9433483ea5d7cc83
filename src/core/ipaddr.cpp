#include "core/ipaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>

#include "core/task.h"

namespace {

std::atomic<ResolverSettingsHook> resolverHook{nullptr};

// gethostbyname2 and gethostbyname share static result storage.
pthread_mutex_t resolverMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr size_t kRingTexts = 16;
constexpr size_t kRingTextSize = 64;  // enough for any address text

const uint8_t* v4Bytes(const sockaddr_in& in4) {
  return reinterpret_cast<const uint8_t*>(&in4.sin_addr.s_addr);
}

}  // namespace

void setResolverSettingsHook(ResolverSettingsHook hook) { resolverHook.store(hook); }

IpAddr& IpAddr::clear(bool ipv6) {
  u_.in6 = sockaddr_in6{};
  u_.sa.sa_family = ipv6 ? AF_INET6 : AF_INET;
  return *this;
}

IpAddr& IpAddr::setIpv4(uint32_t addressBe) {
  u_.in4.sin_family = AF_INET;
  u_.in4.sin_addr.s_addr = addressBe;
  return *this;
}

IpAddr& IpAddr::setOctets(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return setIpv4(wordFromOctets(a, b, c, d));
}

bool IpAddr::parseText(const char* text) {
  bool v6 = text && std::strchr(text, ':');
  clear(v6);
  if (!text) return false;
  bool ok = v6 ? inet_pton(AF_INET6, text, &u_.in6.sin6_addr) == 1
               : inet_pton(AF_INET, text, &u_.in4.sin_addr) == 1;
  if (!ok) clear(v6);
  return ok;
}

IpAddr& IpAddr::fromText(const char* text) {
  parseText(text);
  return *this;
}

bool IpAddr::isLinkLocal() const {
  if (u_.sa.sa_family != AF_INET) return false;
  const uint8_t* b = v4Bytes(u_.in4);
  return b[0] == 169 && b[1] == 254;
}

bool IpAddr::isValidHost() const {
  if (isIpv6()) return true;
  const uint8_t* b = v4Bytes(u_.in4);
  if (b[0] == 1 && b[1] == 0 && b[2] == 0 && b[3] == 124) return false;
  return b[3] >= 1 && b[3] <= 254;
}

bool IpAddr::isValidMask() const {
  if (isIpv6()) return false;
  return (v4Bytes(u_.in4)[3] & 1) == 0;
}

bool IpAddr::isSet() const {
  if (isIpv6()) {
    for (uint8_t b : u_.in6.sin6_addr.s6_addr)
      if (b) return true;
    return false;
  }
  return u_.in4.sin_addr.s_addr != 0;
}

IpAddr& IpAddr::assign(const IpAddr& src) {
  if (&src == this) return *this;
  if (src.isIpv6())
    u_.in6 = src.u_.in6;
  else
    u_.in4 = src.u_.in4;
  return *this;
}

bool IpAddr::equals(const IpAddr& other) const {
  if (u_.sa.sa_family != other.u_.sa.sa_family) return false;
  if (isIpv6()) return std::memcmp(&u_.in6.sin6_addr, &other.u_.in6.sin6_addr, 16) == 0;
  return u_.in4.sin_addr.s_addr == other.u_.in4.sin_addr.s_addr;
}

uint32_t IpAddr::ipv4() const {
  if (!isIpv6()) return u_.in4.sin_addr.s_addr;
  const uint8_t* b = u_.in6.sin6_addr.s6_addr;
  static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mapped, sizeof mapped) != 0) return 0;
  uint32_t word;
  std::memcpy(&word, b + 12, 4);
  return word;
}

int IpAddr::toString(char* out, size_t size) const {
  if (!out || size == 0) return 0;
  const char* done = nullptr;
  if (u_.sa.sa_family == AF_INET)
    done = inet_ntop(AF_INET, &u_.in4.sin_addr, out, static_cast<socklen_t>(size));
  else if (u_.sa.sa_family == AF_INET6)
    done = inet_ntop(AF_INET6, &u_.in6.sin6_addr, out, static_cast<socklen_t>(size));
  if (!done) return std::snprintf(out, size, "%s", "-error-");
  return static_cast<int>(std::strlen(out));
}

int IpAddr::print(FILE* stream) const {
  char text[kTextSize];
  toString(text, sizeof text);
  return std::fprintf(stream, "%s", text);
}

const char* IpAddr::text() const {
  thread_local char ring[kRingTexts][kRingTextSize];
  thread_local unsigned turn = 0;
  turn = (turn + 1) % kRingTexts;
  toString(ring[turn], kRingTextSize);
  return ring[turn];
}

int IpAddr::resolve(const char* name) {
  if (!name || !*name) return 0;

  IpAddr literal;
  bool parsed = literal.parseText(name);
  // Only an IPv6 literal holds ':'; one that does not parse is no address (not "::").
  if (literal.isIpv6() && !parsed) return 0;
  if (literal.isValidHost()) {
    assign(literal);
    return 1;
  }

  ResolverSettingsHook hook = resolverHook.load();
  ResolverSettings settings = hook ? hook() : ResolverSettings{true, true};
  if (!settings.dns) return 0;

  // Never block on the lock: a task keeps handling its messages while it waits.
  while (pthread_mutex_trylock(&resolverMutex) != 0) {
    if (Task* task = Task::current()) {
      task->wait(50, -1);
    } else {
      timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  hostent* host = gethostbyname2(name, settings.ipv6 ? AF_INET6 : AF_INET);
  if (!host) host = gethostbyname(name);
  if (!host || !host->h_addr_list || !host->h_addr_list[0]) {
    // A failed look-up leaves the family with a zero port and address (all of an IPv6 one).
    std::memset(reinterpret_cast<char*>(&u_) + sizeof(sa_family_t), 0,
                sizeof(u_) - sizeof(sa_family_t));
    pthread_mutex_unlock(&resolverMutex);
    return 0;
  }
  if (host->h_addrtype == AF_INET6) {
    size_t n = host->h_length > 0 ? static_cast<size_t>(host->h_length) : 0;
    std::memcpy(&u_.in6.sin6_addr, host->h_addr_list[0], n < 16 ? n : 16);
    u_.in6.sin6_family = AF_INET6;
  } else {
    size_t n = host->h_length > 0 ? static_cast<size_t>(host->h_length) : 0;
    std::memcpy(&u_.in4.sin_addr, host->h_addr_list[0], n < 4 ? n : 4);
    u_.in4.sin_family = AF_INET;
  }
  pthread_mutex_unlock(&resolverMutex);
  return 1;
}

MacAddr& MacAddr::copy(const MacAddr& src) {
  std::memmove(bytes, src.bytes, sizeof bytes);
  return *this;
}

MacAddr MacAddr::fromMulticast(const IpAddr& group) {
  uint32_t word = group.ipv4();
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&word);
  return MacAddr{{0x01, 0x00, 0x5E, static_cast<uint8_t>(b[1] & 0x7f), b[2], b[3]}};
}

int MacAddr::parse(const char* text) {
  if (!text) return 0;
  unsigned v[6];
  int n = std::sscanf(text, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
  uint8_t next[6];
  if (n == 6) {
    for (int i = 0; i < 6; ++i) next[i] = static_cast<uint8_t>(v[i]);
  } else if (n == 3) {
    for (int i = 0; i < 3; ++i) {
      next[i] = kMakerMacPrefix[i];
      next[i + 3] = static_cast<uint8_t>(v[i]);
    }
  } else {
    return 0;
  }
  int changed = std::memcmp(bytes, next, 6) != 0;
  std::memcpy(bytes, next, 6);
  return changed;
}

const char* MacAddr::text() const {
  thread_local char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return buffer;
}

int MacAddr::toString(char* out, size_t size) const {
  return std::snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2],
                       bytes[3], bytes[4], bytes[5]);
}

int MacAddr::print(FILE* stream) const {
  return std::fprintf(stream, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
}

MacAddr& getIfHwAddr(MacAddr& out, const char* ifname) {
  std::memset(out.bytes, 0, sizeof out.bytes);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  ifreq req{};
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname ? ifname : "eth0");
  if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(out.bytes, req.ifr_hwaddr.sa_data, 6);
  close(fd);
  return out;
}
