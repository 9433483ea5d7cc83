/*
 * Implements the address values: text parsing and printing, address tests, copies and name
 * resolution. resolve takes a literal when it is a valid host, and otherwise asks lookUp. lookUp
 * starts a detached thread that runs getaddrinfo into a shared Lookup record and polls it until
 * done. MacAddr parses the long and the three-byte short text form and reads an interface's
 * hardware address through an ioctl.
 */
#include "core/ipaddr.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "core/hooks.h"
#include "core/task.h"

namespace {

// One name look-up on a thread of its own, shared with the task that waits for it: a task
// ended by a terminate message inside the wait leaves it to the thread. (A thread of our own
// rather than the C library's asynchronous look-up, whose hidden helper thread the thread
// sanitizer cannot follow.)
struct Lookup {
  // resolve writes found and address before it sets done with release; the waiter reads them only
  // after an acquire of done. The shared_ptr keeps the record alive for whichever side finishes
  // last.
  std::string name;
  int family = AF_UNSPEC;
  bool found = false;
  sockaddr_storage address{};
  std::atomic<bool> done{false};
};

void resolve(const std::shared_ptr<Lookup>& l) {
  addrinfo hints{};
  hints.ai_family = l->family;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  // Only the first result is used, and only when its family is the one asked for.
  if (getaddrinfo(l->name.c_str(), nullptr, &hints, &result) == 0 && result && result->ai_addr &&
      result->ai_family == l->family) {
    // The copy is capped at the size of the storage record.
    std::memcpy(&l->address, result->ai_addr, std::min<size_t>(result->ai_addrlen, sizeof l->address));
    l->found = true;
  }
  if (result) freeaddrinfo(result);
  l->done.store(true, std::memory_order_release);
}

// The first address of name in family into out (port untouched). The look-up runs on its own
// thread while the calling task waits on its pipe, so its messages keep being handled and a
// terminate message still ends it at once.
bool lookUp(const char* name, int family, sockaddr_storage& out) {
  auto l = std::make_shared<Lookup>();
  l->name = name;
  l->family = family;
  // The thread takes no signal: they stay with the tasks and the main thread.
  sigset_t all, old;
  sigfillset(&all);
  // With every signal blocked while the thread is created, it inherits the full mask; the old mask
  // comes back whether or not creation worked.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  bool started = true;
  try {
    std::thread(resolve, l).detach();
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return false;
  Task* task = Task::current();
  // Checks every 5 units: inside a task through its wait, so its messages are handled between
  // checks; outside any task with a 5 ms sleep.
  while (!l->done.load(std::memory_order_acquire)) {
    if (task) {
      task->wait(5, -1);
    } else {
      timespec pause{0, 5 * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  // On failure out is left as it was.
  if (l->found) std::memcpy(&out, &l->address, sizeof out);
  return l->found;
}

constexpr size_t kRingTexts = 16;
constexpr size_t kRingTextSize = 64;  // enough for any address text

const uint8_t* v4Bytes(const sockaddr_in& in4) {
  return reinterpret_cast<const uint8_t*>(&in4.sin_addr.s_addr);
}

}  // namespace

IpAddr& IpAddr::clear(bool ipv6) {
  // The whole in6 record, the largest member, is zeroed, which also covers in4.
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
  // The family is chosen by the ':' test before parsing; null gives a zero IPv4 value and false.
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
  // Only the source family's record is copied, so after an IPv4 source the bytes past it keep
  // their old values.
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
  // Only ::ffff:a.b.c.d counts; its last four bytes are already in network order.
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
  // snprintf returns the untruncated length, 7, even when size is too small for it.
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
  // The turn advances before use, so a thread's first call fills ring[1].
  turn = (turn + 1) % kRingTexts;
  toString(ring[turn], kRingTextSize);
  return ring[turn];
}

int IpAddr::resolve(const char* name) {
  // Null or empty text returns 0 and leaves the value unchanged.
  if (!name || !*name) return 0;

  IpAddr literal;
  bool parsed = literal.parseText(name);
  // Only an IPv6 literal holds ':'; one that does not parse is no address (not "::").
  if (literal.isIpv6() && !parsed) return 0;
  if (literal.isValidHost()) {
    assign(literal);
    return 1;
  }

  const auto hook = coreHooks().resolverSettings;
  const ResolverSettings settings = hook ? hook() : ResolverSettings{true, true};
  if (!settings.dns) return 0;

  // With ipv6 on, IPv6 is tried first and IPv4 next; with it off, IPv4 is tried once.
  const int first = settings.ipv6 ? AF_INET6 : AF_INET;
  sockaddr_storage found{};
  int family = first;
  if (!lookUp(name, family, found)) {
    family = AF_INET;
    if (first == AF_INET || !lookUp(name, family, found)) {
      // A failed look-up leaves the family with a zero port and address (all of an IPv6 one).
      std::memset(reinterpret_cast<char*>(&u_) + sizeof(sa_family_t), 0,
                  sizeof(u_) - sizeof(sa_family_t));
      return 0;
    }
  }
  // Only the family and address are set; port and the other words of this value stay.
  if (family == AF_INET6) {
    u_.in6.sin6_addr = reinterpret_cast<const sockaddr_in6&>(found).sin6_addr;
    u_.in6.sin6_family = AF_INET6;
  } else {
    u_.in4.sin_addr = reinterpret_cast<const sockaddr_in&>(found).sin_addr;
    u_.in4.sin_family = AF_INET;
  }
  return 1;
}

MacAddr& MacAddr::copy(const MacAddr& src) {
  // memmove lets src be this value itself.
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
  // Three fields take the maker prefix: "1:2:3" gives 02:4B:52:01:02:03; a field above 0xff keeps
  // its low byte.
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
  // 17 characters and the terminator.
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
  // The socket exists only to carry the ioctl; if it cannot be opened the zeroed address is
  // returned.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  ifreq req{};
  // A name longer than ifr_name is cut to fit.
  std::snprintf(req.ifr_name, sizeof req.ifr_name, "%s", ifname ? ifname : "eth0");
  if (ioctl(fd, SIOCGIFHWADDR, &req) == 0) std::memcpy(out.bytes, req.ifr_hwaddr.sa_data, 6);
  close(fd);
  return out;
}
