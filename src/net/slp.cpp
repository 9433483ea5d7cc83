/*
 * Answers version 1 SLP service requests on slp::kPort, joined to ipSlpGroup and the all-hosts
 * group. run receives each datagram, answer checks it with findPredicate and parsePredicate, and
 * buildReply wraps serviceUrl's URL in a reply sent back through the unicast socket. A request
 * carrying this device's name and another address changes the device's address through
 * changeAddress when the current ip_addr is link-local; otherwise the address stays and the URL is
 * marked limited. The parsing helpers in namespace slp keep no state.
 */
#include "net/slp.h"

#include <sched.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/connection.h"
#include "core/signals.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/pfile.h"
#include "params/product.h"
#include "platform/paths.h"

namespace slp {

namespace {

// The time each receive in run waits; after it the loop simply starts again.
constexpr int64_t kWaitTicks = 3000;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// The first whitespace-delimited word.
std::string_view firstWord(std::string_view s) {
  s = trimLeft(s);
  size_t n = 0;
  while (n < s.size() && !isBlank(s[n])) ++n;
  return s.substr(0, n);
}

bool equalsNoCase(std::string_view a, const char* b) {
  return a.size() == std::strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// An address a host can be given: not 0.0.0.0, not loopback, not multicast or reserved.
bool usableHost(const IpAddr& a) {
  const uint32_t word = a.ipv4();
  const auto* b = reinterpret_cast<const uint8_t*>(&word);
  return word != 0 && b[0] != 127 && b[0] < 224;
}

}  // namespace

// Accepts only a datagram whose first two bytes are 1 and 1. After the header come a 16-bit
// big-endian length of the previous-responder list, that list, and a 16-bit predicate length; the
// subtractions are ordered so no sum can wrap. The predicate is not copied but points into data,
// and a zero count gives an empty predicate and true.
bool findPredicate(const uint8_t* data, size_t length, const char** predicate,
                   size_t* predicateLength) {
  if (!data || length < kHeaderSize + 4) return false;
  if (data[0] != 1 || data[1] != 1) return false;
  size_t at = kHeaderSize;
  const size_t previous = be16(data + at);
  at += 2;
  // The previous responders are skipped unread; the list must lie inside the datagram, with
  // the predicate's length field after it.
  if (previous > length - at || length - at - previous < 2) return false;
  at += previous;
  const size_t count = be16(data + at);
  at += 2;
  // The predicate may end before the datagram does; bytes after it are ignored.
  if (count > length - at || count > kMaxPredicate) return false;
  *predicate = reinterpret_cast<const char*>(data + at);
  *predicateLength = count;
  return true;
}

bool parseDotted(const char* text, size_t length, IpAddr* out) {
  std::string_view s = trimLeft(std::string_view(text, length));
  uint8_t octets[4];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    unsigned value = 0;
    size_t digits = 0;
    // The loop stops at a fourth digit, so "1234" is rejected by the digit count instead of being
    // read on.
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9' && digits < 4) {
      value = value * 10 + unsigned(s[digits] - '0');
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    octets[i] = uint8_t(value);
    s.remove_prefix(digits);
  }
  if (!trimLeft(s).empty()) return false;
  out->clear().setOctets(octets[0], octets[1], octets[2], octets[3]);
  return true;
}

// The attribute list is the text after kServiceType, past the next two slashes, up to the
// following slash. Its comma-separated items take the first blank-delimited word as key and the
// text after "==" as value: "X-KOR-NAME == dev1" sets name "dev1". Items without "==" and unknown
// keys are skipped, a repeated key keeps its last value, and an address failing its check is
// stored as the zero address. False only when the type or either slash is missing.
bool parsePredicate(const char* text, size_t length, Attributes* out) {
  *out = Attributes{};
  std::string_view p(text, length);
  // A zero byte ends the text.
  if (const size_t zero = p.find('\0'); zero != std::string_view::npos) p = p.substr(0, zero);
  const size_t type = p.find(kServiceType);
  if (type == std::string_view::npos) return false;
  p.remove_prefix(type + std::strlen(kServiceType));
  const size_t first = p.find('/');
  if (first == std::string_view::npos) return false;
  p.remove_prefix(first + 1);
  const size_t scope = p.find('/');
  if (scope == std::string_view::npos) return false;
  p.remove_prefix(scope + 1);
  // Without a third slash the rest of the text is the list.
  std::string_view list = p.substr(0, p.find('/'));

  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const std::string_view key = firstWord(item);
    const size_t equals = item.find("==");
    if (key.empty() || equals == std::string_view::npos) continue;
    const std::string_view value = item.substr(equals + 2);
    IpAddr a;
    if (equalsNoCase(key, "X-KOR-NAME")) {
      out->name = std::string(firstWord(value));
    } else if (equalsNoCase(key, "X-KOR-IP")) {
      out->address = parseDotted(value.data(), value.size(), &a) && usableHost(a) ? a : IpAddr();
    } else if (equalsNoCase(key, "X-KOR-IPMASK")) {
      out->mask = parseDotted(value.data(), value.size(), &a) && a.isValidMask() ? a : IpAddr();
    } else if (equalsNoCase(key, "X-KOR-IPGATE")) {
      out->gateway = parseDotted(value.data(), value.size(), &a) && usableHost(a) ? a : IpAddr();
    }
  }
  return true;
}

// snprintf cuts the URL at 599 characters. The nettype is WLAN only for network_type 3 and ETHER
// for anything else.
std::string serviceUrl(const IpAddr& local, bool limited) {
  const ProductParams& product = productParams();
  const SoftwareInfo& software = softwareInfo();
  char url[600];
  std::snprintf(url, sizeof url,
                "%s//%s;x-kor-name=%s;x-kor-mode=prot;x-kor-ver=%u.%u.%u;x-kor-nettype=%s;"
                "x-kor-swid=%u;x-kor-product=%s%s",
                kServiceType, local.text(), product.default_name, software.version,
                software.release, software.subrelease,
                product.network_type == 3 ? "WLAN" : "ETHER", product.software_id,
                product.product_name, limited ? ";x-limited-access" : "");
  return url;
}

size_t buildReply(const uint8_t* request, const std::string& url, uint8_t* out, size_t size) {
  // The reply is a 20-byte fixed part plus the URL, and bytes 2 and 3 carry that total: a 100-byte
  // URL gives 120 (0x00, 0x78). 0 comes back when it would not fit out or the 16-bit field. Bytes
  // 5 to 11 are copied from the request, which must hold at least 12 bytes.
  const size_t total = url.size() + 20;
  if (total > size || total > 0xffff) return 0;
  out[0] = 1;
  out[1] = 2;
  out[2] = uint8_t(total >> 8);
  out[3] = uint8_t(total);
  out[4] = 0;
  std::memcpy(out + 5, request + 5, 7);  // dialect, language, encoding, transaction id
  // Two zero bytes, a URL count of 1, kLifetime and the URL length, each 16-bit big-endian.
  const uint8_t counts[8] = {0, 0, 0, 1, uint8_t(kLifetime >> 8), uint8_t(kLifetime),
                             uint8_t(url.size() >> 8), uint8_t(url.size())};
  std::memcpy(out + 12, counts, sizeof counts);
  std::memcpy(out + 20, url.data(), url.size());
  return total;
}

}  // namespace slp

SlpTask::SlpTask(NetIf& netIf)
    : ServerTask("SLP", slp::kPort, &ipSlpGroup, &ipAllHosts), netIf_(netIf) {}

size_t SlpTask::answer(const uint8_t* data, size_t length, const IpAddr& local, uint8_t* out,
                       size_t size) {
  // 0 means no reply: a malformed request, or one whose X-KOR-NAME names another device. A request
  // without a name is always answered.
  const char* predicate = nullptr;
  size_t count = 0;
  slp::Attributes request;
  if (!slp::findPredicate(data, length, &predicate, &count) ||
      !slp::parsePredicate(predicate, count, &request))
    return 0;
  const bool named = !request.name.empty();
  // Meant for another device.
  if (named && strcasecmp(request.name.c_str(), productParams().default_name) != 0) return 0;
  bool change = false, limited = false;
  // Only a named request can ask for an address. With ip_addr link-local the address is taken;
  // with any other the reply only says access is limited. A request for the current address
  // changes nothing.
  if (named && request.address.isSet() &&
      request.address.differs(netparams::address("ip_addr"))) {
    if (netparams::address("ip_addr").isLinkLocal()) change = true;
    else limited = true;
  }
  // The URL names the address the request came in on, also when that is about to change.
  const size_t n = slp::buildReply(data, slp::serviceUrl(local, limited), out, size);
  // The change runs only after the reply has been built.
  if (change) changeAddress(request);
  return n;
}

void SlpTask::changeAddress(const slp::Attributes& request) {
  // The address is applied under the setter "slp"; mask and gateway only when the request gave
  // them. The flags from resetModified decide whether the parameters are saved to params.dat and
  // whether a ShutDownTask is started.
  request.address.applyAsAddress(netIf_, "slp", true);
  if (request.mask.isSet()) request.mask.applyAsNetmask(netIf_, true);
  if (request.gateway.isSet()) request.gateway.applyAsGateway(netIf_, true);
  const int changed = resetModified();
  if (changed & CHG_SAVE) ptable::save(platform::path("/etc/params.dat").c_str());
  if (changed & CHG_RESTART) {
    auto* shutDown = new ShutDownTask(1);
    // A ShutDownTask that cannot start is deleted here.
    if (shutDown->start(TASK_STACK) < 0) delete shutDown;
  }
}

void SlpTask::run() {
  // Without sockets the task ends at once. Only requests that arrived with a unicast socket are
  // answered, and each pass ends with sched_yield.
  if (!openSockets(&netIf_, true)) return;
  uint8_t reply[1024];
  for (;;) {
    Socket* ready = nullptr;
    Socket* unicast = nullptr;
    const int n = receive(buffer_, slp::kWaitTicks, &ready, &unicast);
    // A negative result with no ready socket is passed over silently.
    if (n < 0 && ready) perror("SlpIN");
    if (n > 0 && unicast) {
      IpAddr local;
      unicast->localAddress(local);
      const auto* data = reinterpret_cast<const uint8_t*>(buffer_.cursor);
      const size_t length = answer(data, size_t(n), local, reply, sizeof reply);
      // A request read on the unicast socket is answered through it as it stands.
      if (length > 0 && ready == unicast) {
        unicast->sendAll(reply, int(length), false);
      } else if (length > 0) {
        // A group request: answered to its sender straight on the link.
        unicast->peerAddr.assign(ready->peerAddr);
        unicast->peerAddr.setPort(ready->peerAddr.port());
        unicast->setDontRoute(true);
        unicast->sendAll(reply, int(length), false);
        // Routing is switched back on so later replies use the routing table again.
        unicast->setDontRoute(false);
      }
    }
    sched_yield();
  }
}
