/*
 * Answers multicast DNS for the device. BonjourTask probes its host and service instance names,
 * announces them, answers queries and sends a goodbye, and only one instance may run. run loops
 * over probeStep and receive, then either handleDatagram or onTimeout. handleDatagram walks each
 * record through handleRecord, which matches names against the own ones, sets per-service pending
 * bits through scheduleAnswer and reports conflicts, which may rename the instance. mdnsSend turns
 * the pending bits or a fixed record set into packets built by PacketWriter and sent by transmit,
 * and getBonjourName reads the published instance name under nameMutex.
 */
#include "net/mdns.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/connection.h"
#include "core/ticks.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/lookup.h"
#include "params/product.h"

namespace mdns {

// Collects the labels of a possibly compressed name at offset as pointers into packet. It returns
// 1 for a good name, 0 for a name whose end is known but which is unusable (too many labels, a bad
// pointer, truncation after a pointer), and -1 when the record cannot be delimited. *next, the
// byte after the name where it started, is set on every return of 0 or 1.
int readName(const uint8_t* packet, size_t length, size_t offset, Name* out, size_t* next) {
  out->count = 0;
  size_t at = offset;
  // Each pointer must target strictly below the previous target (the first must target below the
  // name's start), so a chain of pointers keeps falling and cannot loop.
  size_t limit = offset;  // a pointer must point before the part it occurs in
  bool jumped = false;    // *next is known once the first pointer has been read
  bool bad = false;
  if (offset < kHeaderSize) return -1;
  for (;;) {
    if (at >= length) return jumped ? 0 : -1;
    const uint8_t b = packet[at];
    if (b == 0) {
      if (!jumped) *next = at + 1;
      return bad ? 0 : 1;
    }
    if ((b & 0xC0) == 0xC0) {
      if (at + 1 >= length) return jumped ? 0 : -1;
      const size_t target = size_t(b & 0x3F) << 8 | packet[at + 1];
      if (!jumped) *next = at + 2;
      jumped = true;
      // A bad pointer still returns 0, not -1, because *next already holds the end of the name in
      // its record.
      if (target >= limit || target < kHeaderSize) return 0;
      limit = at = target;
      continue;
    }
    // 0x40 and 0x80 are no label lengths: the name cannot be delimited.
    if (b & 0xC0) return jumped ? 0 : -1;
    // Written this way so it cannot wrap (at is below length here): the b label bytes must fit
    // after their length byte.
    if (length - at - 1 < b) return jumped ? 0 : -1;
    // Labels past kMaxLabels are still skipped so the end of the name is found, but the name then
    // reads as bad.
    if (out->count < kMaxLabels) {
      out->label[out->count] = packet + at + 1;
      out->length[out->count] = b;
      ++out->count;
    } else {
      bad = true;
    }
    at += 1 + size_t(b);
  }
}

// Recognises a trailing " (N)" with one or two digits, returns N and sets *rest to the length
// before the blank; otherwise it returns 0 with *rest the whole size. Example "Printer (12)": n
// 12, digits 2, '(' at 8 and ' ' at 7, so rest is 7 and atoi("12)") gives 12.
int parseRenameSuffix(const std::string& name, size_t* rest) {
  *rest = name.size();
  const size_t n = name.size();
  if (n < 4 || name[n - 1] != ')') return 0;
  size_t digits = 0;
  // Counting up to three digits lets a three-digit number be seen and refused below.
  while (digits < 3 && n >= 2 + digits && name[n - 2 - digits] >= '0' && name[n - 2 - digits] <= '9')
    ++digits;
  // At least four bytes before the digits are required: " (", the digits and ")" plus one byte of
  // name.
  if (digits < 1 || digits > 2 || n < 3 + digits + 1) return 0;
  if (name[n - 2 - digits] != '(' || name[n - 3 - digits] != ' ') return 0;
  *rest = n - 3 - digits;
  return std::atoi(name.c_str() + n - 1 - digits);
}

// Shortens text to kMaxLabel bytes while keeping any " (N)" suffix whole at its end, so rename
// numbers survive the cut; texts that fit come back unchanged.
std::string cutLabel(const std::string& text) {
  if (text.size() <= kMaxLabel) return text;
  size_t rest = 0;
  parseRenameSuffix(text, &rest);
  const std::string suffix = text.substr(rest);
  size_t keep = kMaxLabel - suffix.size();
  // Not inside a character: back to the first byte of the one that would be split.
  while (keep > 0 && (uint8_t(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep) + suffix;
}

}  // namespace mdns

using namespace mdns;

namespace {

constexpr int64_t kStepTicks = 25;      // 250 ms between probes and the announcement
// Receive timeout while names are still being probed, so probeStep runs about every 10 ticks.
constexpr int64_t kProbeWaitTicks = 10;
// A second conflict of one kind within this many ticks of the last one makes the own name give way
// instead of defending it.
constexpr int64_t kConflictTicks = 50;
// Once probes_ passes this, waitTicks returns 0 instead of the probe wait.
constexpr int kMaxProbes = 9;
// Delays in ticks (30, 60, 90 and 120 ms) for shared PTR answers, used in turn through delayIndex.
constexpr int64_t kDelays[4] = {3, 6, 9, 12};
// Hop limit of unicast replies to legacy queriers; kGroupTtl is that of multicast sends.
constexpr uint8_t kLegacyTtl = 64;
constexpr uint8_t kGroupTtl = 255;
constexpr uint32_t COMPAT_IPV6 = 0x80;  // product compat_id: the model has IPv6

enum Mode { EXACT, BROWSE, KNOWN };

uint16_t be16v(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Id of the task holding the single running slot, or -1 when none does; run takes it and the
// destructor frees it.
std::atomic<int> runningId{-1};
std::atomic<unsigned> delayIndex{0};
std::mutex nameMutex;
// The instance name currently in use, guarded by nameMutex and read by getBonjourName; empty while
// none is set.
std::string publishedName;

void publishName(const std::string& name) {
  std::lock_guard lock(nameMutex);
  publishedName = name;
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// Case-insensitive and the lengths must match; i must be below name.count, which callers check
// first.
bool labelIs(const mdns::Name& name, int i, const std::string& text) {
  return name.length[i] == text.size() &&
         strncasecmp(reinterpret_cast<const char*>(name.label[i]), text.c_str(), text.size()) == 0;
}

// Builds the packets of one send into the output area: bodies of at most a little over
// 1200 bytes, at most 8, every write bounded by the area's end. A record that does not fit
// is taken back whole and ends the send.
class PacketWriter {
public:
  enum NameKind { HOST_NAME, INSTANCE, SERVICE };

  PacketWriter(uint8_t* area, size_t size, MdnsPacket* packets, const std::string& host,
               const std::string& instance, const MdnsService* services)
      : area_(area), size_(size), packets_(packets), host_(host), instance_(instance),
        services_(services) {
    packets_[0] = MdnsPacket{};
  }

  // A writer without records sends nothing; otherwise count_ is the index of the last packet in
  // use.
  int packetCount() const { return records_ ? count_ + 1 : 0; }
  int records() const { return records_; }
  bool full() const { return full_; }

  bool question(NameKind kind, int entry, uint16_t type) {
    return write(0, [&] { return name(kind, entry) && u16(type) && u16(CLASS_IN); });
  }

  // A record with its data written by data().
  template <typename Data>
  bool record(int section, NameKind kind, int entry, uint16_t type, uint16_t cls, uint32_t ttl,
              Data data) {
    // Writes name, type, class, TTL and a zero length placeholder, then the data, and patches the
    // placeholder with the bytes data wrote; for an A record that is 4.
    return write(section, [&] {
      if (!name(kind, entry) || !u16(type) || !u16(cls) || !u32(ttl)) return false;
      const size_t lengthAt = pos_;
      if (!u16(0)) return false;
      if (!data()) return false;
      put16(area_ + lengthAt, uint16_t(pos_ - lengthAt - 2));
      return true;
    });
  }

  // addressBe is already in network order and is copied as its bytes.
  bool a(int section, uint16_t cls, uint32_t ttl, uint32_t addressBe) {
    return record(section, HOST_NAME, 0, TYPE_A, cls, ttl, [&] {
      return bytes(reinterpret_cast<const uint8_t*>(&addressBe), 4);
    });
  }
  bool aaaa(int section, uint16_t cls, uint32_t ttl, const uint8_t* address) {
    return record(section, HOST_NAME, 0, TYPE_AAAA, cls, ttl, [&] { return bytes(address, 16); });
  }
  bool srv(int section, int entry, uint16_t cls) {
    return record(section, INSTANCE, entry, TYPE_SRV, cls, kRecordTtl, [&] {
      // SRV data: priority 0, weight 0, the service port, and the host name as target, which may
      // shrink to a pointer.
      return u16(0) && u16(0) && u16(services_[entry].port) && name(HOST_NAME, 0);
    });
  }
  bool ptr(int section, int entry, uint32_t ttl) {
    return record(section, SERVICE, entry, TYPE_PTR, CLASS_IN, ttl,
                  [&] { return name(INSTANCE, entry); });
  }
  bool txt(int section, int entry, uint16_t cls) {
    // TXT data is a single empty string: one zero length byte.
    return record(section, INSTANCE, entry, TYPE_TXT, cls, kRecordTtl, [&] { return u8(0); });
  }

private:
  // Starts a new packet once the current body has passed kPacketBreak, then runs body. On failure
  // it restores the position and the name offsets so the partial record vanishes, and marks the
  // writer full, so every later write fails as well. Counts are raised only on success.
  template <typename Body>
  bool write(int section, Body body) {
    if (full_) return false;
    MdnsPacket* p = &packets_[count_];
    // A body past the break is closed before the next record.
    if (pos_ - p->start > kPacketBreak) {
      if (count_ + 1 >= kMaxPackets) return full_ = true, false;
      ++count_;
      packets_[count_] = MdnsPacket{};
      packets_[count_].start = pos_;
      // Compression offsets start afresh in each packet, because every packet goes out with its
      // own header and a pointer must refer to its own packet.
      offsets_ = MdnsNameOffsets{};
      p = &packets_[count_];
    }
    const size_t mark = pos_;
    const MdnsNameOffsets saved = offsets_;
    if (!body()) {
      pos_ = mark;
      offsets_ = saved;
      full_ = true;
      return false;
    }
    p->length = pos_ - p->start;
    ++p->counts[section];
    ++records_;
    return true;
  }

  // size_ - pos_ cannot wrap: pos_ only advances after a room check.
  bool room(size_t n) const { return n <= size_ - pos_; }
  bool u8(uint8_t v) {
    if (!room(1)) return false;
    area_[pos_++] = v;
    return true;
  }
  bool u16(uint16_t v) {
    if (!room(2)) return false;
    put16(area_ + pos_, v);
    pos_ += 2;
    return true;
  }
  bool u32(uint32_t v) {
    if (!room(4)) return false;
    put32(area_ + pos_, v);
    pos_ += 4;
    return true;
  }
  bool bytes(const uint8_t* p, size_t n) {
    if (!room(n)) return false;
    std::memcpy(area_ + pos_, p, n);
    pos_ += n;
    return true;
  }
  // Offset of the write position from the packet's header.
  uint16_t here() const { return uint16_t(kHeaderSize + pos_ - packets_[count_].start); }
  bool pointer(uint16_t offset) { return u16(uint16_t(0xC000 | offset)); }
  // A label (writeDnsLabel), remembered at slot for later pointers.
  bool label(const std::string& text, uint16_t* slot) {
    const uint16_t offset = here();
    // Labels longer than kMaxLabel are cut to it.
    const size_t n = std::min(text.size(), kMaxLabel);
    if (!u8(uint8_t(n)) || !bytes(reinterpret_cast<const uint8_t*>(text.data()), n)) return false;
    // Only offsets below 0x3FFF fit the 14 bits of a pointer; other names are then written out
    // again in full.
    if (offset < 0x3FFF) *slot = offset;
    return true;
  }
  // Writes host.local, service._tcp.local or instance.service._tcp.local, from the most specific
  // label down, and replaces the first part already in this packet with a pointer. Example: a PTR
  // for a second service writes its service label, then a pointer to "_tcp" that also covers
  // "local".
  bool name(NameKind kind, int entry) {
    if (kind == INSTANCE) {
      if (offsets_.instance[entry] != MdnsNameOffsets::kNone) return pointer(offsets_.instance[entry]);
      if (!label(instance_, &offsets_.instance[entry])) return false;
      kind = SERVICE;
    }
    if (kind == SERVICE) {
      if (offsets_.service[entry] != MdnsNameOffsets::kNone) return pointer(offsets_.service[entry]);
      if (!label(services_[entry].label, &offsets_.service[entry])) return false;
      if (offsets_.tcp != MdnsNameOffsets::kNone) return pointer(offsets_.tcp);
      if (!label("_tcp", &offsets_.tcp)) return false;
    } else {
      if (offsets_.host != MdnsNameOffsets::kNone) return pointer(offsets_.host);
      if (!label(host_, &offsets_.host)) return false;
    }
    if (offsets_.local != MdnsNameOffsets::kNone) return pointer(offsets_.local);
    // The root byte ends only a name written out in full; a pointer already ends the name.
    return label("local", &offsets_.local) && u8(0);
  }

  uint8_t* area_;
  size_t size_;
  MdnsPacket* packets_;
  const std::string& host_;
  const std::string& instance_;
  const MdnsService* services_;
  size_t pos_ = 0;
  int count_ = 0;
  int records_ = 0;
  bool full_ = false;
  MdnsNameOffsets offsets_;
};

}  // namespace

// ---------------------------------------------------------------------------- the task

BonjourTask::BonjourTask(NetIf& netIf, int httpPort, int httpsPort)
    : ServerTask("Bonjour", kPort, &ipMdnsGroup, nullptr), netIf_(netIf) {
  // Ports outside 1..65535 become 0, which active() treats as a switched-off service.
  auto port = [](int p) { return uint16_t(p > 0 && p <= 0xffff ? p : 0); };
  services_[0] = {"_https", port(httpsPort), 0, 0};
  services_[1] = {"_http", port(httpPort), 0, 0};
  // Entries 2 and 3 keep port 0 and lie past active()'s entry limit, so they are never probed,
  // announced or answered.
  services_[2] = {"_https", 0, 0, 0};
  services_[3] = {"_http", 0, 0, 0};
  // Far enough back that the first conflict is never "within 50 ticks" of another.
  lastServiceConflict_ = lastHostConflict_ = nowTicks() - 10 * kConflictTicks;
  // The full reset also sets host_ from the product's default name.
  resetState(true);
}

// Only the task that took runningId sends the goodbye (PTRs with TTL 0) and frees the slot for
// startBonjour.
BonjourTask::~BonjourTask() {
  if (!holdsMark_) return;
  mdnsSend(GOODBYE, -1);
  renameCounter_ = 0;
  runningId.store(-1);
}

bool BonjourTask::active(int entry) const {
  return entry >= 0 && entry < 2 && services_[entry].port != 0 && !instance_.empty();
}

// Used in network order: written as bytes into A records and converted with ntohl for comparisons.
uint32_t BonjourTask::address() const { return netparams::address("ip_addr").ipv4(); }

bool BonjourTask::address6(uint8_t out[16]) const {
  // An AAAA address is offered only on a model with COMPAT_IPV6 and with ipv6 on, and never when
  // all its bytes are zero.
  if (!(productParams().compat_id & COMPAT_IPV6) || !params::isOn("ipv6")) return false;
  const IpAddr a = netparams::address("ipv6_addr");
  if (!a.isIpv6()) return false;
  const uint8_t* bytes = a.ipv6Bytes();
  if (std::all_of(bytes, bytes + 16, [](uint8_t b) { return b == 0; })) return false;
  std::memcpy(out, bytes, 16);
  return true;
}

// A partial reset stops probing and drops any delayed answer but keeps the names; a full one also
// forgets the rename counter and publishes an empty name.
void BonjourTask::resetState(bool full) {
  probeState_ = -1;
  answerDue_ = 0;
  packet_ = nullptr;
  packetLength_ = 0;
  if (!full) return;
  renameCounter_ = 0;
  instance_.clear();
  publishName(instance_);
  host_ = cutLabel(productParams().default_name);
}

// Raises renameCounter_ to the number already in the saved name, so a later rename continues from
// it; "Lab (5)" gives 5.
void BonjourTask::loadName() {
  const std::string name = params::text("bonjour_name");
  instance_ = cutLabel(name);
  size_t rest = 0;
  const int number = parseRenameSuffix(name, &rest);
  if (number > renameCounter_) renameCounter_ = number;
}

// A saved name that contains the default name is used as it is, any other gets " (N)" with N taken
// from renameCounter_, and an empty one becomes product_name@default_name. Example: "Lab (5)" with
// counter 5 stays "Lab (5)"; with counter 0 it becomes "Lab (2)".
void BonjourTask::makeInstanceName() {
  const ProductParams& product = productParams();
  const std::string name = params::text("bonjour_name");
  std::string instance;
  if (!name.empty() && name.find(product.default_name) != std::string::npos) {
    instance = name;
  } else if (!name.empty()) {
    size_t rest = 0;
    parseRenameSuffix(name, &rest);
    // A counter of 0 or 1 (no rename yet) or over 99 starts again at 2.
    if (renameCounter_ < 2 || renameCounter_ > 99) renameCounter_ = 2;
    instance = name.substr(0, rest) + " (" + std::to_string(renameCounter_) + ")";
  } else {
    instance = std::string(product.product_name) + "@" + product.default_name;
  }
  instance_ = cutLabel(instance);
  publishName(instance_);
}

// Names that makeInstanceName would keep as they are cannot be renamed, so false tells the caller
// that nothing changed.
bool BonjourTask::rename() {
  const std::string name = params::text("bonjour_name");
  if (name.empty() || name.find(productParams().default_name) != std::string::npos) return false;
  ++renameCounter_;
  makeInstanceName();
  return true;
}

bool BonjourTask::anyPending() const {
  for (const MdnsService& s : services_)
    if (s.pending) return true;
  return false;
}

// Returns HOST for host.local, the entry for instance.service._tcp.local, or the entry with
// *browse set for service._tcp.local; anything else gives NONE.
int BonjourTask::mdnsMatchOwnRecord(const mdns::Name& name, bool* browse) const {
  *browse = false;
  if (name.count == 2 && labelIs(name, 0, host_) && labelIs(name, 1, "local")) return HOST;
  for (int e = 0; e < 4; ++e) {
    if (!active(e)) continue;
    const std::string service = services_[e].label;
    if (name.count == 4 && labelIs(name, 0, instance_) && labelIs(name, 1, service) &&
        labelIs(name, 2, "_tcp") && labelIs(name, 3, "local"))
      return e;
    if (name.count == 3 && labelIs(name, 0, service) && labelIs(name, 1, "_tcp") &&
        labelIs(name, 2, "local")) {
      *browse = true;
      return e;
    }
  }
  return NONE;
}

// Turns a question (EXACT, BROWSE) into pending bits on services_[match], or a known answer
// (KNOWN) into cleared bits.
void BonjourTask::scheduleAnswer(int match, uint16_t type, int mode) {
  if (match == HOST) {
    // Only the host's address records of the type asked; ANY brings the IPv4 one.
    if (mode == KNOWN) return;
    uint8_t address[16];
    // Host bits are kept in services_[0], whichever service is asked about; AAAA is set only when
    // there is an address to give.
    if (type == TYPE_A || type == TYPE_ANY) services_[0].pending |= BIT_HOST_A;
    else if (type == TYPE_AAAA && address6(address)) services_[0].pending |= BIT_HOST_AAAA;
    // Makes a legacy reply repeat the host question as ANY.
    if (type == TYPE_ANY) hostAnyAsked_ = true;
    return;
  }
  uint8_t bits = 0;
  switch (type) {
    case TYPE_A: bits = BIT_A; break;
    case TYPE_PTR: bits = BIT_PTR; break;
    case TYPE_TXT: bits = BIT_TXT; break;
    case TYPE_SRV: bits = BIT_SRV; break;
    case TYPE_ANY:
      // ANY on an instance brings SRV, TXT and A; asked on the service name it brings the PTR too.
      bits = BIT_SRV | BIT_TXT | BIT_A | BIT_ANY | (mode == BROWSE ? BIT_PTR : 0);
      break;
    default: return;
  }
  MdnsService& s = services_[match];
  if (mode == KNOWN) {
    s.pending &= uint8_t(~bits);
    return;
  }
  // Shared answers wait a delay from kDelays, and a later question moves the deadline. Example:
  // delayIndex 5 picks kDelays[1], 6 ticks, so 60 ms; answerDue_ marks that a delay runs and
  // answerDueAt_ holds the deadline.
  if (type == TYPE_PTR || (type == TYPE_ANY && mode == BROWSE)) {
    const int64_t delay = kDelays[delayIndex.fetch_add(1) % 4];
    answerDue_ = nowTicks() + delay;
    answerDueAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay * 10);
  }
  s.pending |= uint8_t(bits | (mode == BROWSE ? BIT_BROWSE : 0));
}

// Compares their SRV data with ours: 0 when equal or unreadable, 1 when theirs wins, -1 when ours
// does. Since ours has priority and weight 0, any other value wins for them; then the port, then
// the first label of the target, by length and then by bytes.
int BonjourTask::mdnsCompareSrv(int entry, const uint8_t* data, size_t length,
                                size_t dataOffset) const {
  // Needs the six fixed bytes and at least one byte of target.
  if (length < 7) return 0;
  const uint16_t priority = be16v(data), weight = be16v(data + 2), port = be16v(data + 4);
  if (priority != 0) return 1;
  if (weight != 0) return 1;  // any weight of theirs
  if (port != services_[entry].port) return port > services_[entry].port ? 1 : -1;
  Name target;
  size_t next = 0;
  if (readName(packet_, packetLength_, dataOffset + 6, &target, &next) != 1 || target.count == 0)
    return 0;
  // A target equal to the host name, ignoring case, counts as the same record.
  if (labelIs(target, 0, host_)) return 0;
  if (target.length[0] != host_.size()) return target.length[0] > host_.size() ? 1 : -1;
  const int c = std::memcmp(target.label[0], host_.data(), host_.size());
  return c > 0 ? 1 : c < 0 ? -1 : 0;
}

// An answer met while still probing, or their data winning, gives the name up: a service conflict
// renames the instance, and conflict_ makes handleDatagram restart the probes. When ours wins, a
// repeat within kConflictTicks also gives up, and otherwise probing starts over with the same
// names.
void BonjourTask::conflict(bool service, int section, bool theirsWin) {
  if ((probeState_ < 4 && section == ANSWER) || theirsWin) {
    // A host address conflict renames nothing.
    if (service) rename();
    conflict_ = true;
    return;
  }
  int64_t& last = service ? lastServiceConflict_ : lastHostConflict_;
  const int64_t now = nowTicks();
  if (now - last <= kConflictTicks) {
    conflict_ = true;
  } else {
    last = now;
    probeState_ = -1;  // the own data wins: probe and announce again
  }
}

// Reads one question or record at *at and moves *at past it. It returns false only when the record
// cannot be delimited, which stops the walk; a bad but delimited name is skipped as NONE.
bool BonjourTask::handleRecord(int section, size_t* at) {
  Name name;
  size_t next = 0;
  const int read = readName(packet_, packetLength_, *at, &name, &next);
  if (read < 0) return false;
  bool browse = false;
  const int match = read > 0 ? mdnsMatchOwnRecord(name, &browse) : NONE;
  size_t p = next;
  if (section == QUESTION) {
    // next never passes packetLength_, so this cannot wrap; a question needs its type and class.
    if (packetLength_ - p < 4) return false;
    const uint16_t type = be16v(packet_ + p);
    *at = p + 4;
    if (match != NONE) scheduleAnswer(match, type, browse ? BROWSE : EXACT);
    return true;
  }
  // A record needs type, class, TTL and data length: 10 bytes.
  if (packetLength_ - p < 10) return false;
  const uint16_t type = be16v(packet_ + p);
  const uint32_t ttl = uint32_t(be16v(packet_ + p + 4)) << 16 | be16v(packet_ + p + 6);
  const size_t dataLength = be16v(packet_ + p + 8);
  p += 10;
  if (dataLength > packetLength_ - p) return false;
  *at = p + dataLength;
  if (match == NONE) return true;
  const uint8_t* data = packet_ + p;
  if (match == HOST) {
    // Only an A record for the host name carrying another address counts as a conflict, and the
    // higher address in host order wins, e.g. theirs .20 against ours .10.
    if (type == TYPE_A && dataLength == 4) {
      const uint32_t theirs = uint32_t(be16v(data)) << 16 | be16v(data + 2);
      const uint32_t ours = ntohl(address());
      if (theirs != ours) conflict(false, section, theirs > ours);
    }
    return true;
  }
  if (browse) {
    // A known PTR answer counts only when it names this instance.
    if (type != TYPE_PTR || ttl <= kPtrTtl / 2) return true;
    Name target;
    bool targetBrowse = false;
    if (readName(packet_, packetLength_, p, &target, &next) == 1 &&
        mdnsMatchOwnRecord(target, &targetBrowse) == match && !targetBrowse)
      scheduleAnswer(match, TYPE_PTR, KNOWN);
    return true;
  }
  if (type == TYPE_SRV) {
    const int c = mdnsCompareSrv(match, data, dataLength, p);
    if (c != 0) {
      conflict(true, section, c > 0);
      return true;
    }
  }
  // Records of ours that they hold with more than half our TTL are left out of the answer; PTRs
  // are handled only under browse names above.
  if (type != TYPE_PTR && ttl > kRecordTtl / 2) scheduleAnswer(match, type, KNOWN);
  return true;
}

// Walks the questions, answers and authority records (the additional section is not read). It then
// restarts probing on a conflict, waits when more known answers follow, drops everything while
// probing, or sends: first a legacy unicast reply, then multicast answers.
void BonjourTask::handleDatagram(const uint8_t* data, size_t length, const IpAddr& from, int vlan) {
  if (!data || length < kHeaderSize) return;
  const uint16_t id = be16v(data), flags = be16v(data + 2);
  const uint16_t counts[4] = {be16v(data + 4), be16v(data + 6), be16v(data + 8), be16v(data + 10)};
  // An oversized datagram is refused whole, before any parsing.
  if (counts[0] + counts[1] + counts[2] + counts[3] > kMaxRecords) return;
  packet_ = data;
  packetLength_ = length;
  conflict_ = false;
  hostAnyAsked_ = false;
  size_t at = kHeaderSize;
  bool readable = true;
  for (int section = QUESTION; section <= AUTHORITY && readable; ++section)
    for (int i = 0; i < counts[section] && readable; ++i) readable = handleRecord(section, &at);
  packet_ = nullptr;
  packetLength_ = 0;
  // Delayed answers sent from onTimeout go out on the VLAN of the last query.
  if (counts[0] > 0) lastQueryVlan_ = vlan;

  if (conflict_) {
    probeState_ = 0;
    for (MdnsService& s : services_) s.pending = s.additional = 0;
    return;
  }
  if (flags & FLAG_TC) return;  // more known answers follow
  if (probeState_ != 4) {  // names still being probed are not answered for
    for (MdnsService& s : services_) s.pending = s.additional = 0;
    answerDue_ = 0;
    return;
  }
  // A legacy reply consumes every pending bit, so such a query gets no multicast answer as well.
  if (from.port() != kPort && anyPending()) mdnsSend(LEGACY, vlan, &from, id, flags);
  if (!anyPending()) return;
  bool ptr = false, other = false;
  for (const MdnsService& s : services_) {
    ptr |= (s.pending & BIT_PTR) != 0;
    // other: answers asked for directly, not by browsing, apart from PTR and ANY bits.
    if (!(s.pending & BIT_BROWSE)) other |= (s.pending & ~(BIT_PTR | BIT_ANY)) != 0;
  }
  // While a shared answer's delay runs, direct answers go out at once and the rest waits for
  // onTimeout; otherwise everything is sent now.
  if (ptr && answerWaits()) {
    if (other) mdnsSend(IMMEDIATE, vlan);
  } else {
    mdnsSend(FULL, vlan);
  }
}

// State -1 starts the sequence, states 0 to 2 each send a host probe and a service probe at least
// kStepTicks apart, state 3 announces and the task then settles at 4. From -1 the probes go out
// about 25, 50 and 75 ticks later and the announcement at 100.
void BonjourTask::probeStep() {
  const int64_t now = nowTicks();
  switch (probeState_) {
    case -1:
      lastStep_ = now;
      probeState_ = 0;
      break;
    case 0:
    case 1:
    case 2:
      if (now - lastStep_ < kStepTicks) break;
      mdnsSend(HOST_PROBE, -1);
      mdnsSend(SERVICE_PROBE, -1);
      ++probeState_;
      ++probes_;
      lastStep_ = now;
      break;
    case 3:
      if (now - lastStep_ < kStepTicks) break;
      mdnsSend(ANNOUNCE, -1);
      probeState_ = 4;
      lastStep_ = now;
      if (renameCounter_ != 0) {
        // Set only: the next commit saves it.
        if (Param* p = ptable::find("bonjour_name")) p->set(instance_.c_str(), -1);
        // A name that survived renaming resets the probe count.
        probes_ = 0;
      }
      break;
    default:
      break;
  }
}

bool BonjourTask::answerWaits() const {
  return answerDue_ != 0 && std::chrono::steady_clock::now() < answerDueAt_;
}

// Time left to the delayed answer, rounded up and at least 1; otherwise 0 once settled or after
// too many probes, else the probe wait.
int64_t BonjourTask::waitTicks() const {
  if (answerDue_ != 0) {
    using Ticks = std::chrono::duration<int64_t, std::centi>;
    return std::max<int64_t>(1, std::chrono::ceil<Ticks>(answerDueAt_ - std::chrono::steady_clock::now()).count());
  }
  if (probes_ > kMaxProbes || probeState_ == 4) return 0;
  return kProbeWaitTicks;
}

// Sends the delayed answer only once its deadline has passed, then clears it.
void BonjourTask::onTimeout() {
  if (answerDue_ == 0 || answerWaits()) return;
  mdnsSend(FULL, lastQueryVlan_);
  answerDue_ = 0;
}

// Builds the packets of one kind and hands them to transmit, returning how many were built (0 for
// none). Probes and announcements use fixed record sets, while answers come from the pending bits.
// Every header but the last carries TC, and legacy replies echo the query's id and flags.
int BonjourTask::mdnsSend(int kind, int vlan, const IpAddr* to, uint16_t id, uint16_t flags) {
  PacketWriter w(output_, sizeof output_, packets_, host_, instance_, services_);
  const uint32_t ip = address();
  switch (kind) {
    case HOST_PROBE:
      // The host probe asks ANY for host.local and offers our A record in the authority section.
      if (w.question(PacketWriter::HOST_NAME, 0, TYPE_ANY)) w.a(AUTHORITY, CLASS_IN, kRecordTtl, ip);
      flags = 0;
      break;
    case SERVICE_PROBE:
      for (int e = 0; e < 4; ++e)
        if (active(e)) w.question(PacketWriter::INSTANCE, e, TYPE_ANY);
      for (int e = 0; e < 4; ++e)
        if (active(e)) w.srv(AUTHORITY, e, CLASS_IN);
      flags = 0;
      break;
    case ANNOUNCE: {
      bool any = false;
      for (int e = 0; e < 4; ++e) {
        if (!active(e)) continue;
        any = true;
        w.srv(ANSWER, e, CLASS_IN | CLASS_FLUSH);
        w.ptr(ANSWER, e, kPtrTtl);
        w.txt(ANSWER, e, CLASS_IN | CLASS_FLUSH);
      }
      // The A record is announced only with at least one service.
      if (any) w.a(ANSWER, CLASS_IN | CLASS_FLUSH, kRecordTtl, ip);
      flags = FLAG_RESPONSE;
      break;
    }
    case GOODBYE:
      for (int e = 0; e < 4; ++e)
        if (active(e)) w.ptr(ANSWER, e, 0);
      flags = FLAG_RESPONSE;
      break;
    case IMMEDIATE:
    case LEGACY:
    case FULL: {
      // Legacy replies carry no cache-flush bit.
      const uint16_t cls = kind == LEGACY ? CLASS_IN : CLASS_IN | CLASS_FLUSH;
      uint8_t bits[4];
      bool hostA = false, hostAaaa = false;
      for (int e = 0; e < 4; ++e) {
        uint8_t& pending = services_[e].pending;
        bits[e] = pending;
        if (kind == IMMEDIATE) {
          // Browse answers and PTR records wait for the full answer.
          if (pending & BIT_BROWSE) bits[e] = 0;
          else bits[e] = uint8_t(pending & ~BIT_PTR);
        }
        // Host bits live in services_[0], so they count even when that service is not active.
        if (!active(e)) bits[e] &= BIT_HOST_A | BIT_HOST_AAAA;
        hostA |= (bits[e] & (BIT_A | BIT_HOST_A)) != 0;
        hostAaaa |= (bits[e] & BIT_HOST_AAAA) != 0;
        // Writing the answers consumes their bits.
        if (kind != IMMEDIATE) pending = 0;
        else if (!(pending & BIT_BROWSE)) pending &= BIT_PTR;
      }
      // Legacy replies repeat the questions they answer, as unicast DNS answers carry their
      // question.
      if (kind == LEGACY) {
        for (int e = 0; e < 4; ++e) {
          const uint8_t b = bits[e];
          if (!active(e) || !b) continue;
          if (b & BIT_ANY) {
            w.question((b & BIT_BROWSE) ? PacketWriter::SERVICE : PacketWriter::INSTANCE, e, TYPE_ANY);
            continue;
          }
          if (b & BIT_SRV) w.question(PacketWriter::INSTANCE, e, TYPE_SRV);
          if (b & BIT_PTR) w.question(PacketWriter::SERVICE, e, TYPE_PTR);
          if (b & BIT_TXT) w.question(PacketWriter::INSTANCE, e, TYPE_TXT);
          if (b & BIT_A) w.question(PacketWriter::INSTANCE, e, TYPE_A);
        }
        bool hostQuestion = false;
        for (uint8_t b : bits) hostQuestion |= (b & BIT_HOST_A) != 0;
        if (hostQuestion) w.question(PacketWriter::HOST_NAME, 0, hostAnyAsked_ ? TYPE_ANY : TYPE_A);
        if (hostAaaa) w.question(PacketWriter::HOST_NAME, 0, TYPE_AAAA);
      }
      for (int e = 0; e < 4; ++e) {
        if (!active(e)) continue;
        if (bits[e] & BIT_SRV) w.srv(ANSWER, e, cls);
        if (bits[e] & BIT_PTR) w.ptr(ANSWER, e, kPtrTtl);
        if (bits[e] & BIT_TXT) w.txt(ANSWER, e, cls);
      }
      if (hostA) w.a(ANSWER, cls, kRecordTtl, ip);
      uint8_t ip6[16];
      if (hostAaaa && address6(ip6)) w.aaaa(ANSWER, cls, kRecordTtl, ip6);
      // Additional records: a PTR brings its SRV and TXT, a PTR or SRV the host address.
      bool additionalA = false;
      for (int e = 0; e < 4; ++e) {
        if (!active(e)) continue;
        services_[e].additional = 0;
        if (bits[e] & BIT_PTR)
          services_[e].additional |= uint8_t((BIT_SRV | BIT_TXT) & ~bits[e]);
        if (bits[e] & (BIT_PTR | BIT_SRV)) additionalA = true;
        if (services_[e].additional & BIT_SRV) w.srv(ADDITIONAL, e, cls);
        if (services_[e].additional & BIT_TXT) w.txt(ADDITIONAL, e, cls);
        services_[e].additional = 0;
      }
      // The A record is added once, and not at all when it is already an answer.
      if (additionalA && !hostA) w.a(ADDITIONAL, cls, kRecordTtl, ip);
      flags = kind == LEGACY ? uint16_t(flags | FLAG_RESPONSE) : FLAG_RESPONSE;
      break;
    }
    default:
      return 0;
  }
  const int count = w.packetCount();
  if (count == 0) return 0;
  MdnsOutgoing out;
  out.count = count;
  for (int i = 0; i < count; ++i) {
    const MdnsPacket& p = packets_[i];
    uint8_t* h = out.header[i];
    put16(h, kind == LEGACY ? id : 0);
    // e.g. with 3 packets the first two carry TC, so receivers wait for the rest.
    put16(h + 2, uint16_t(flags | (i + 1 < count ? FLAG_TC : 0)));
    for (int s = 0; s < 4; ++s) put16(h + 4 + 2 * s, p.counts[s]);
    out.body[i] = output_ + p.start;
    out.bodyLength[i] = p.length;
  }
  transmit(vlan, kind == LEGACY ? to : nullptr, out);
  return count;
}

// Opens a fresh UDP socket for each send, bound to the task's device and port kPort. Unicast
// replies go to the querier with hop limit kLegacyTtl, other sends to the group through the VLAN's
// device. Each packet goes out as header plus body, and the first failed write stops the rest.
void BonjourTask::transmit(int vlan, const IpAddr* to, const MdnsOutgoing& packets) {
  Socket s(nullptr, &netIf_, vlan);
  if (!s.open(AF_INET, SOCK_DGRAM)) return;
  const int off = 0;
  // IP_MULTICAST_ALL off keeps this socket from receiving groups it did not join itself.
  setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
  s.bindToDevice();
  if (!s.bindLocal(kPort, false, 0)) return;
  if (to) {
    s.peerAddr.clear().setIpv4(to->ipv4());
    s.peerAddr.setPort(to->port());
    const int ttl = kLegacyTtl;
    setsockopt(s.fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  } else {
    s.peerAddr.clear().setIpv4(ipMdnsGroup.ipv4());
    s.peerAddr.setPort(kPort);
    s.setMulticastTtl(kGroupTtl);
    // The own receivers must not hear these.
    s.disableMulticastLoop();
    ip_mreqn interface{};
    char device[IFNAMSIZ];
    NetIf::vlanDeviceName(device, netIf_.name(), vlan, -1);
    // if_nametoindex gives 0 for an unknown device name.
    interface.imr_ifindex = int(if_nametoindex(device));
    setsockopt(s.fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface);
  }
  if (!s.connect(CONNECT_ONCE)) return;
  for (int i = 0; i < packets.count; ++i) {
    iovec v[2] = {{const_cast<uint8_t*>(packets.header[i]), kHeaderSize},
                  {const_cast<uint8_t*>(packets.body[i]), packets.bodyLength[i]}};
    if (s.writev(v, 2) < 0) break;
  }
}

int BonjourTask::onMessage(TaskMessage& msg) {
  const int code = ServerTask::onMessage(msg);
  if (rebuilt()) {
    clearRebuilt();
    // Switched off: the task ends here, with its goodbye.
    if (!params::isOn("bonjour")) exit();
    // Picks up a changed bonjour_name; probing is not restarted here.
    makeInstanceName();
  }
  return code;
}

void BonjourTask::run() {
  int expected = -1;
  // Only a task that swaps runningId from -1 to its own id runs; any other returns at once.
  if (!runningId.compare_exchange_strong(expected, id())) return;
  holdsMark_ = true;
  resetState(false);
  for (MdnsService& s : services_) s.pending = s.additional = 0;
  if (!openSockets(&netIf_, true)) return;
  loadName();
  makeInstanceName();
  lastStep_ = nowTicks();
  for (;;) {
    probeStep();
    Socket* ready = nullptr;
    Socket* unicast = nullptr;
    const int n = receive(buffer_, waitTicks(), &ready, &unicast);
    // No ready socket means the wait timed out.
    if (!ready) {
      onTimeout();
    } else if (n > 0) {
      handleDatagram(reinterpret_cast<const uint8_t*>(buffer_.cursor), size_t(n),
                     ready->peerAddr, ready->vlanIndex);
    }
    sched_yield();
  }
}

// Returns a copy taken under the mutex; empty until an instance name has been made.
std::string getBonjourName() {
  std::lock_guard lock(nameMutex);
  return publishedName;
}

int bonjourRunningId() { return runningId.load(); }

// -1 when a task already holds the slot. This check and run's exchange are separate steps, so two
// starts may both create tasks, but only one of them runs; a task that fails to start is deleted.
int startBonjour(NetIf& netIf, int httpPort, int httpsPort) {
  if (runningId.load() != -1) return -1;
  auto* task = new BonjourTask(netIf, httpPort, httpsPort);
  const int id = task->start(TASK_STACK);
  if (id < 0) delete task;
  return id;
}
