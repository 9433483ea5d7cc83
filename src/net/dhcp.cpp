/*
 * Builds the client's 548-byte requests, wraps a broadcast one into an IPv4/UDP frame, checks that
 * a datagram answers the last request, and walks a reply's options into a Reply. encode fills the
 * fixed BOOTP fields and then appends options through Options, which never writes past the option
 * area. buildFrame uses the IPv4 header's place for the UDP pseudo-header before writing the real
 * header. parse reads nothing beyond the length it is given.
 */
#include "net/dhcp.h"

#include <algorithm>
#include <cstring>

#include "core/utils.h"

namespace dhcp {
namespace {

// The magic cookie at offset 236, checked by accepts and written by encode.
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr uint32_t kLeaseCap = 0x2000000;  // T1*100, T2*100 and lease*7 stay within 32 bits
constexpr uint32_t kTimerCap = 0x1000000;
// Option codes asked for in option 55 of a DISCOVER; the variant beginning with 50 is sent when an
// earlier lease exists.
constexpr uint8_t kDiscoverList[] = {1, 3, 12, 44};
constexpr uint8_t kDiscoverListPrevious[] = {50, 1, 3, 12, 44};
constexpr uint8_t kRequestList[] = {1, 3, 6, 15, 7, 44, 51, 54, 58, 59, 12, 69, 42, 2};

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A word kept in network order, as its four bytes.
void putWord(uint8_t* p, uint32_t networkOrder) { std::memcpy(p, &networkOrder, 4); }
// Reads a big-endian number into processor order; used for the lease and timers, which are
// compared and divided as numbers.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Appends options into the option area; never past its end (the last byte stays for 255).
class Options {
public:
  explicit Options(uint8_t* area) : p_(area) {}
  void add(uint8_t code, const void* value, size_t length) {
    // The option area is 308 bytes, the last kept for the end option. Example: with 300 bytes used
    // a four-byte word needs 306 and fits; an option that does not fit is skipped whole, and a
    // later shorter one may still go in.
    if (length > 255 || used_ + 2 + length > kMessageSize - kOptionsOffset - 1) return;
    p_[used_++] = code;
    p_[used_++] = uint8_t(length);
    std::memcpy(p_ + used_, value, length);
    used_ += length;
  }
  void addByte(uint8_t code, uint8_t value) { add(code, &value, 1); }
  void addWord(uint8_t code, uint32_t networkOrder) { add(code, &networkOrder, 4); }
  void end() { p_[used_++] = 255; }

private:
  uint8_t* p_;
  size_t used_ = 0;
};

// A text option's value into a terminated field, cut to fit.
template <size_t N>
bool copyText(char (&field)[N], const uint8_t* value, size_t length) {
  // Example: a 300-byte domain option keeps 255 characters. The flag is set even for an empty
  // value, giving an empty string.
  const size_t keep = std::min(length, N - 1);
  std::memcpy(field, value, keep);
  field[keep] = '\0';
  return true;
}

}  // namespace

void encode(const Request& r, uint8_t out[kMessageSize]) {
  // Every field not written below stays 0, including the rest of chaddr.
  std::memset(out, 0, kMessageSize);
  out[0] = 1;  // request
  out[1] = 1;  // Ethernet
  out[2] = 6;
  // accepts compares the xid bytes as written, so a reply matches either order.
  if (r.bootp) std::memcpy(out + 4, &r.xid, 4);  // processor order, as BOOTP clients had it
  else put32(out + 4, r.xid);
  put16(out + 8, r.secs);
  put16(out + 10, r.flags);
  putWord(out + 12, r.ciaddr);
  std::memcpy(out + 28, r.mac, 6);
  std::memcpy(out + 236, kCookie, 4);
  if (r.bootp) return;

  Options o(out + kOptionsOffset);
  o.addByte(53, uint8_t(r.type));
  if (r.type == DISCOVER) {
    if (r.previous) o.add(55, kDiscoverListPrevious, sizeof kDiscoverListPrevious);
    else o.add(55, kDiscoverList, sizeof kDiscoverList);
  } else {
    o.add(55, kRequestList, sizeof kRequestList);
    if (r.server) o.addWord(54, r.server);
    o.addWord(50, r.requested);
  }
  const char* name = r.hostName ? r.hostName : "";
  // The length includes the terminating NUL: "abc" is sent as 4 bytes.
  o.add(12, name, std::min<size_t>(std::strlen(name), 63) + 1);
  if (r.type == DISCOVER && r.previous) o.addWord(50, r.requested);
  // Client identifier: hardware type 1, then the MAC address.
  uint8_t client[7] = {1};
  std::memcpy(client + 1, r.mac, 6);
  o.add(61, client, sizeof client);
  o.end();
}

uint32_t onesSum(const uint8_t* data, size_t length, uint32_t sum) {
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
  if (length % 2) sum += uint32_t(data[length - 1]) << 8;
  return sum;
}

namespace {
uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}
}  // namespace

void buildFrame(const uint8_t message[kMessageSize], uint8_t out[kFrameSize]) {
  constexpr uint16_t udpLength = uint16_t(8 + kMessageSize);
  std::memset(out, 0, kFrameSize);
  uint8_t* ip = out;
  uint8_t* udp = out + 20;
  std::memcpy(udp + 8, message, kMessageSize);
  // The pseudo-header in the IPv4 header's place: protocol, source, destination and the
  // UDP length (in the total-length field); version, TTL and checksum zero.
  ip[9] = 17;
  std::memset(ip + 16, 0xff, 4);
  put16(ip + 2, udpLength);
  put16(udp, kClientPort);
  put16(udp + 2, kServerPort);
  put16(udp + 4, udpLength);
  // One sum over all 576 bytes covers pseudo-header, UDP header and message; the IPv4 fields
  // written below would change it, so they must come after.
  uint16_t check = fold(onesSum(out, kFrameSize));
  put16(udp + 6, check ? check : 0xffff);  // 0 would mean "no checksum"
  ip[0] = 0x45;
  // The total length replaces the UDP length that stood here for the pseudo-header.
  put16(ip + 2, uint16_t(kFrameSize));
  ip[8] = 64;
  // Summed while the checksum field is still 0.
  put16(ip + 10, fold(onesSum(ip, 20)));
}

bool accepts(const uint8_t* data, size_t length, const uint8_t sentXid[4], const uint8_t mac[6]) {
  if (!data || length < kMinReply) return false;
  return data[0] == 2 && std::memcmp(data + 236, kCookie, 4) == 0 &&
         std::memcmp(data + 28, mac, 6) == 0 && std::memcmp(data + 4, sentXid, 4) == 0;
}

void parse(const uint8_t* data, size_t length, Reply& out) {
  // Reset first, so short or null input leaves an empty Reply of type 0.
  out = Reply{};
  if (!data || length < kMinReply) return;
  out.yiaddr = readU32(data + 16);
  out.siaddr = readU32(data + 20);
  out.giaddr = readU32(data + 24);
  bool t1Given = false, t2Given = false;
  size_t at = kOptionsOffset;
  while (at < length) {
    const uint8_t code = data[at++];
    if (code == 255) break;
    if (code == 0) continue;
    if (at >= length) break;  // no length byte
    const size_t n = data[at++];
    if (n > length - at) break;  // the value runs past the data
    const uint8_t* v = data + at;
    at += n;
    switch (code) {
      case 1:
        if (n >= 4) out.hasMask = true, out.mask = readU32(v);
        break;
      case 3:
        if (n >= 4) out.hasRouter = true, out.router = readU32(v);
        break;
      case 6:
        if (n >= 4) {
          out.hasDns = true;
          out.dns1 = readU32(v);
          out.dns2 = n >= 8 ? readU32(v + 4) : 0;
        }
        break;
      case 12:
        out.hasHostName = copyText(out.hostName, v, n);
        break;
      case 15:
        out.hasDomain = copyText(out.domain, v, n);
        break;
      case 42:
        if (n >= 4) out.hasNtp = true, out.ntp = readU32(v);
        break;
      case 51:
        if (n >= 4) {
          uint32_t lease = get32(v);
          if (lease == 0xffffffffu) lease = 0;  // infinite: no renewal at all
          out.lease = std::min(lease, kLeaseCap);
          out.hasLease = true;
          // Example: a lease of 3600 gives T1 1800 and T2 3150; a later 58 or 59 overrides them.
          // An infinite lease gives 0 for all three, which the client's BOUND step waits out
          // without limit.
          if (!t1Given) out.t1 = out.lease / 2;
          if (!t2Given) out.t2 = out.lease * 7 / 8;
        }
        break;
      case 53:
        if (n >= 1) out.type = v[0];
        break;
      case 54:
        if (n >= 4) out.hasServer = true, out.server = readU32(v);
        break;
      case 58:
        if (n >= 4) out.t1 = std::min(get32(v), kTimerCap), t1Given = true;
        break;
      case 59:
        if (n >= 4) out.t2 = std::min(get32(v), kTimerCap), t2Given = true;
        break;
      default:
        break;
    }
  }
}

// Example: interval(1800, 3150) is 1350; interval(3150, 1800) is 0.
uint32_t interval(uint32_t earlier, uint32_t later) { return later > earlier ? later - earlier : 0; }

}  // namespace dhcp
