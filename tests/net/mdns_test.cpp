// The multicast DNS responder in-process, as product 353 (PMX353 at 192.0.2.10): names read
// from packets (pointers, label limits), instance names and renames, the packets of each kind
// parsed back, the answers that queries draw, known answers, legacy unicast, conflicts. What
// the responder sends goes to a recorder instead of the network.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/ticks.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "params/ptable.h"
#include "support/product_root.h"

using namespace mdns;

namespace {

using Bytes = std::vector<uint8_t>;
using Labels = std::vector<std::string>;

// Product 353 at 192.0.2.10.
class Appliance : public pmxtest::ProductRoot {
public:
  Appliance() : ProductRoot("353") {}

protected:
  // Runs once the root is ready. The A records below carry this address, as the bytes 192, 0, 2,
  // 10 checked in DeferredAnswerBringsItsAdditionalRecords.
  void ready() override { ptable::find("ip_addr")->set("192.0.2.10", -1); }
};
// gtest owns the environment, and the pointer is not used further.
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new Appliance);

void setBonjourName(const char* name) { ptable::find("bonjour_name")->set(name, -1); }

std::string bonjourName() {
  char text[200] = {};
  // Reads the parameter as text into a zeroed 200-byte buffer.
  ptable::find("bonjour_name")->getText(text, sizeof text);
  return text;
}

// ---------------------------------------------------------------- packets, the test's side

Bytes name(const Labels& labels) {
  // Each label is written as a length byte followed by its bytes, ended by a zero byte and never
  // compressed. {"PMX353", "local"} gives 6 P M X 3 5 3 5 l o c a l 0, which is 14 bytes.
  Bytes b;
  for (const std::string& l : labels) {
    b.push_back(uint8_t(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// Writes high byte first, the byte order of every DNS field.
void put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// A query or response built section by section.
struct Message {
  // The 12-byte header starts all zero: id, flags and four counts of two bytes each.
  Bytes bytes = Bytes(12, 0);
  explicit Message(uint16_t id = 0, uint16_t flags = 0) {
    bytes[0] = uint8_t(id >> 8), bytes[1] = uint8_t(id);
    bytes[2] = uint8_t(flags >> 8), bytes[3] = uint8_t(flags);
  }
  // Raises the low byte of a section's count: byte 5 for questions (section 0), 7 for answers, 9
  // for authority and 11 for additional.
  void count(int section) { ++bytes[5 + 2 * section]; }
  // A question holds only name, type and class IN, with no TTL or data.
  Message& question(const Labels& n, uint16_t type) {
    const Bytes e = name(n);
    bytes.insert(bytes.end(), e.begin(), e.end());
    put16(bytes, type);
    put16(bytes, CLASS_IN);
    count(0);
    return *this;
  }
  // A record for sections 1 to 3 holds name, type, class IN, the 32-bit TTL as two halves (high
  // half first), the data length, then the data.
  Message& record(int section, const Labels& n, uint16_t type, uint32_t ttl, const Bytes& data) {
    const Bytes e = name(n);
    bytes.insert(bytes.end(), e.begin(), e.end());
    put16(bytes, type);
    put16(bytes, CLASS_IN);
    put16(bytes, uint16_t(ttl >> 16));
    put16(bytes, uint16_t(ttl));
    put16(bytes, uint16_t(data.size()));
    bytes.insert(bytes.end(), data.begin(), data.end());
    count(section);
    return *this;
  }
};

// SRV data is priority, weight and port, then the target as an uncompressed name.
Bytes srvData(uint16_t priority, uint16_t weight, uint16_t port, const Labels& target) {
  Bytes b;
  put16(b, priority);
  put16(b, weight);
  put16(b, port);
  const Bytes t = name(target);
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

// One record parsed back. Questions leave ttl, target, port and data empty.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = 0;
  uint32_t ttl = 0;
  std::string target;  // PTR and SRV: the name pointed at
  uint16_t port = 0;   // SRV
  // The raw record data, whatever the type.
  Bytes data;
};

// sections[0] to [3] hold questions, answers, authority and additional records, in header order.
struct Packet {
  uint16_t id = 0, flags = 0;
  std::vector<Record> sections[4];
};

// Expands a name with pointers (backwards only); fails the test on anything malformed.
std::string readName(const Bytes& b, size_t& at) {
  // Reads the name that starts at at, and moves at past the name as it lies in the packet: after
  // its zero byte, or after the two bytes of its first pointer.
  std::string out;
  // limit starts at the name's own position and becomes each pointer's target. A pointer must land
  // strictly before limit, so every jump goes further back and a loop ends. For a name at 16, a
  // pointer to 12 is taken, but a pointer from 12 back to 16 is refused.
  size_t pos = at, limit = at;
  bool jumped = false;
  // The guard also bounds the number of steps.
  for (int guard = 0; guard < 200; ++guard) {
    if (pos >= b.size()) break;
    const uint8_t n = b[pos];
    if (n == 0) {
      // Once a pointer has been followed, at stays where the first pointer left it.
      if (!jumped) at = pos + 1;
      // The root name alone reads as ".".
      return out.empty() ? "." : out;
    }
    // Both top bits set mark a pointer, whose 14-bit offset is made from the low six bits and the
    // next byte.
    if ((n & 0xC0) == 0xC0) {
      const size_t target = size_t(n & 0x3F) << 8 | b.at(pos + 1);
      if (!jumped) at = pos + 2;
      jumped = true;
      if (target >= limit) break;
      pos = limit = target;
      continue;
    }
    // A label longer than 63 bytes, or one running past the packet, is malformed.
    if (n > 63 || pos + 1 + n > b.size()) break;
    // Each label gets a dot after it, so PMX353 and local read as "PMX353.local.".
    out += std::string(b.begin() + long(pos) + 1, b.begin() + long(pos) + 1 + n) + ".";
    pos += 1 + n;
  }
  ADD_FAILURE() << "malformed name at " << at;
  // On failure, at goes to the end of the packet.
  at = b.size();
  return "";
}

uint16_t get16(const Bytes& b, size_t at) { return uint16_t(b.at(at) << 8 | b.at(at + 1)); }

// A packet as sent (header and body), parsed whole: every count must be met and nothing left.
Packet parse(const Bytes& b) {
  Packet p;
  EXPECT_GE(b.size(), 12u);
  if (b.size() < 12) return p;
  p.id = get16(b, 0);
  p.flags = get16(b, 2);
  size_t at = 12;
  for (int s = 0; s < 4; ++s) {
    // Section s has its count at header bytes 4+2*s.
    for (int i = 0; i < get16(b, 4 + 2 * s); ++i) {
      Record r;
      r.name = readName(b, at);
      r.type = get16(b, at);
      r.cls = get16(b, at + 2);
      at += 4;
      // Only records (s > 0) carry TTL, length and data after type and class.
      if (s > 0) {
        r.ttl = uint32_t(get16(b, at)) << 16 | get16(b, at + 2);
        const size_t length = get16(b, at + 4);
        at += 6;
        r.data.assign(b.begin() + long(at), b.begin() + long(at + length));
        // A separate index is used, so reading the target does not move at, which steps over the
        // whole data by length below.
        size_t in = at;
        // A PTR's data is one name, which may point back into the packet.
        if (r.type == TYPE_PTR) r.target = readName(b, in);
        if (r.type == TYPE_SRV) {
          // For SRV, the port follows priority and weight, and the target name starts at offset 6
          // of the data.
          r.port = get16(b, at + 4);
          in = at + 6;
          r.target = readName(b, in);
        }
        // For both kinds, the name must end exactly where the record's data ends.
        if (r.type == TYPE_PTR || r.type == TYPE_SRV) {
          EXPECT_EQ(in, at + length) << r.name;
        }
        at += length;
      }
      p.sections[s].push_back(r);
    }
  }
  // Every count must be met exactly, and leftover bytes fail the test.
  EXPECT_EQ(at, b.size()) << "bytes after the last record";
  return p;
}

// The responder with its sends recorded, parsed; it starts announced, as after its probes.
class Responder : public BonjourTask {
public:
  // The responder is named and announced as soon as it is built, so tests that need probing set
  // another state themselves.
  explicit Responder(int http = 80, int https = 443) : BonjourTask(lanNetIf, http, https) {
    loadName();
    makeInstanceName();
    setProbeState(4);
  }
  // One transmit call: its VLAN, whether a destination was given (a unicast reply), that
  // destination, and its packets parsed.
  struct Sent {
    int vlan;
    bool unicast;
    IpAddr to;
    std::vector<Packet> packets;
  };
  std::vector<Sent> sent;

  void receive(const Message& m, uint16_t port = kPort, int vlan = -1) {
    IpAddr from;
    from.fromText("192.0.2.1");
    from.setPort(port);
    handleDatagram(m.bytes.data(), m.bytes.size(), from, vlan);
  }
  // The records of a section over all packets sent since the last call.
  std::vector<Record> take(int section) {
    // take clears sent, so the next take, or the next look at sent[0], sees only later sends.
    std::vector<Record> out;
    for (const Sent& s : sent)
      for (const Packet& p : s.packets)
        out.insert(out.end(), p.sections[section].begin(), p.sections[section].end());
    sent.clear();
    return out;
  }

protected:
  // Nothing runs by itself: the tests drive the responder through receive, onTimeout, probeStep
  // and mdnsSend.
  void run() override {}
  // Each outgoing packet is its header of kHeaderSize bytes joined with its body, then parsed at
  // once, so a malformed send fails the test where it happens.
  void transmit(int vlan, const IpAddr* to, const MdnsOutgoing& out) override {
    Sent s{vlan, to != nullptr, to ? *to : IpAddr(), {}};
    for (int i = 0; i < out.count; ++i) {
      Bytes b(out.header[i], out.header[i] + kHeaderSize);
      b.insert(b.end(), out.body[i], out.body[i] + out.bodyLength[i]);
      s.packets.push_back(parse(b));
    }
    sent.push_back(s);
  }
};

// The instance name used when bonjour_name is empty, as the first case of NamesAndRenames expects.
const std::string kInstance = "USB Device Server 353@PMX353";
const Labels kHttp = {"_http", "_tcp", "local"};
const Labels kHttps = {"_https", "_tcp", "local"};
const Labels kHost = {"PMX353", "local"};
// The labels of an instance of service: instance("_http") gives kInstance, _http, _tcp and local.
Labels instance(const std::string& service, const std::string& name = kInstance) {
  return {name, service, "_tcp", "local"};
}

// "TYPE name [-> target] ttl flush" of each record, in order.
std::vector<std::string> summary(const std::vector<Record>& records) {
  // A line reads like "SRV X._http._tcp.local. -> PMX353.local.:80 60 flush". Questions show TTL
  // 0, and "flush" comes from the CLASS_FLUSH bit of the class.
  std::vector<std::string> out;
  for (const Record& r : records) {
    const char* type = r.type == TYPE_A ? "A" : r.type == TYPE_PTR ? "PTR" : r.type == TYPE_SRV ? "SRV"
                     : r.type == TYPE_TXT ? "TXT" : r.type == TYPE_AAAA ? "AAAA"
                     : r.type == TYPE_ANY ? "ANY" : "?";
    std::string s = std::string(type) + " " + r.name;
    // Only PTR and SRV records fill target.
    if (!r.target.empty()) s += " -> " + r.target;
    if (r.type == TYPE_SRV) s += ":" + std::to_string(r.port);
    s += " " + std::to_string(r.ttl) + ((r.cls & CLASS_FLUSH) ? " flush" : "");
    out.push_back(s);
  }
  return out;
}

using Lines = std::vector<std::string>;

// ---------------------------------------------------------------- names

TEST(MdnsNames, PointersOnlyBackwardsAndLabelLimits) {
  // The responder's readName returns 1 for a name read, 0 for one refused and -1 for one that is
  // malformed. next is checked whenever the result is not negative, the label count only when it
  // is 1.
  struct Case {
    const char* what;
    Bytes body;      // after the 12-byte header
    size_t offset;   // of the name, from the header
    int result;
    int labels;
    size_t next;
  };
  const Bytes plain = name({"PMX353", "local"});
  // 129 labels of one letter. Dropping the first two bytes leaves 128, so 128 labels are read and
  // 129 are refused.
  Bytes many;
  for (int i = 0; i < 129; ++i) many.insert(many.end(), {1, 'a'});
  many.push_back(0);
  // In "pointer back", local sits at 12 to 18, abc at 19 to 22 and a pointer to 12 at 23, so the
  // name at 19 is abc.local with next at 25. In "loop through two pointers", the pointer at 18
  // jumps to 12, and the pointer there back to 16 is refused.
  const Case cases[] = {
      {"plain", plain, 12, 1, 2, 12 + plain.size()},
      {"pointer back", {5, 'l', 'o', 'c', 'a', 'l', 0, 3, 'a', 'b', 'c', 0xC0, 12}, 19, 1, 2, 25},
      {"pointer to itself", {0xC0, 12}, 12, 0, 0, 14},
      {"pointer forward", {0xC0, 14, 1, 'a', 0}, 12, 0, 0, 14},
      {"loop through two pointers", {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12}, 16, 0, 2, 20},
      {"pointer into the header", {0xC0, 2}, 12, 0, 0, 14},
      {"128 labels", Bytes(many.begin() + 2, many.end()), 12, 1, 128, 12 + many.size() - 2},
      {"129 labels", many, 12, 0, 128, 12 + many.size()},
      {"64-byte label", {64, 'a', 'b'}, 12, -1, 0, 0},
      {"label past the end", {5, 'a', 'b'}, 12, -1, 0, 0},
      {"no terminator", {1, 'a'}, 12, -1, 0, 0},
      {"pointer cut short", {1, 'a', 0xC0}, 12, -1, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes packet(12, 0);
    packet.insert(packet.end(), c.body.begin(), c.body.end());
    Name n;
    size_t next = 0;
    // Called with these five arguments, this is the responder's readName, not the test's helper of
    // the same name.
    EXPECT_EQ(readName(packet.data(), packet.size(), c.offset, &n, &next), c.result) << c.what;
    if (c.result >= 0) {
      EXPECT_EQ(next, c.next) << c.what;
    }
    if (c.result > 0) {
      EXPECT_EQ(n.count, c.labels) << c.what;
    }
  }
}

TEST(MdnsNames, LabelsCutAtCharacterBoundariesKeepingTheSuffix) {
  const std::string umlaut = "\xc3\xa4";  // two bytes
  struct Case {
    std::string text;
    std::string label;
  };
  // A label holds at most 63 bytes, is cut only between characters, and keeps a " (n)" suffix. 62
  // a's plus a two-byte character make 64 bytes, so the character is dropped whole. 64 a's plus "
  // (12)" keep 58 a's, since 58 + 5 = 63. " (123)" is no suffix, so that text is cut like plain
  // text.
  const Case cases[] = {
      {"Office (2)", "Office (2)"},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(70, 'a'), std::string(63, 'a')},
      {std::string(62, 'a') + umlaut, std::string(62, 'a')},
      {std::string(61, 'a') + umlaut + "b", std::string(61, 'a') + umlaut},
      {std::string(64, 'a') + " (12)", std::string(58, 'a') + " (12)"},
      {std::string(57, 'a') + umlaut + "x (3)", std::string(57, 'a') + umlaut + " (3)"},
      {std::string(58, 'a') + umlaut + "x (3)", std::string(58, 'a') + " (3)"},
      {std::string(70, 'a') + " (123)", std::string(63, 'a')},
  };
  for (const Case& c : cases) EXPECT_EQ(cutLabel(c.text), c.label) << c.text;

  // parseRenameSuffix returns n from a " (n)" ending with n below 100 and sets rest to the length
  // before it, 6 for "Office (7)". Without such an ending it returns 0 and rest is the whole
  // length, 9 for "Office ()".
  size_t rest = 0;
  EXPECT_EQ(parseRenameSuffix("Office (7)", &rest), 7);
  EXPECT_EQ(rest, 6u);
  EXPECT_EQ(parseRenameSuffix("Office (42)", &rest), 42);
  EXPECT_EQ(parseRenameSuffix("Office(7)", &rest), 0);
  EXPECT_EQ(parseRenameSuffix("Office (100)", &rest), 0);
  EXPECT_EQ(parseRenameSuffix("Office ()", &rest), 0);
  EXPECT_EQ(rest, 9u);
}

TEST(MdnsInstance, NamesAndRenames) {
  struct Case {
    const char* bonjourName;
    const char* instance;
    bool renames;
    const char* renamed;
  };
  // A bonjour_name without a suffix gets " (2)" at once, and an existing suffix is kept. A rename
  // adds one, with 99 going round to 2. The empty name and "Lab PMX353" are not renamed.
  const Case cases[] = {
      {"", "USB Device Server 353@PMX353", false, "USB Device Server 353@PMX353"},
      {"Office", "Office (2)", true, "Office (3)"},
      {"Office (7)", "Office (7)", true, "Office (8)"},
      {"Office (99)", "Office (99)", true, "Office (2)"},
      {"Lab PMX353", "Lab PMX353", false, "Lab PMX353"},
  };
  for (const Case& c : cases) {
    setBonjourName(c.bonjourName);
    Responder r;
    EXPECT_EQ(r.instanceName(), c.instance) << c.bonjourName;
    // getBonjourName reports the instance name in use, not the parameter as it was set.
    EXPECT_EQ(getBonjourName(), c.instance) << c.bonjourName;
    EXPECT_EQ(r.rename(), c.renames) << c.bonjourName;
    EXPECT_EQ(r.instanceName(), c.renamed) << c.bonjourName;
  }
  // A long name keeps its number whole.
  setBonjourName(std::string(64, 'x').c_str());
  Responder r;
  // 59 x's plus " (2)" make 63 bytes, with the suffix kept whole.
  EXPECT_EQ(r.instanceName(), std::string(59, 'x') + " (2)");
  // The name is set back so later tests build the default instance name.
  setBonjourName("");
}

TEST(MdnsInstance, AnnouncedRenameIsSetInBonjourName) {
  setBonjourName("Office");
  Responder r;
  // The rename moves the instance name from "Office (2)" to "Office (3)".
  ASSERT_TRUE(r.rename());
  // At state 3, a step taken after its 250 ms ends probing with state 4 and an announcement of the
  // seven records. Only then is bonjour_name written.
  r.setProbeState(3);
  usleep(260000);  // a step waits 250 ms
  r.probeStep();
  EXPECT_EQ(r.probeState(), 4);
  EXPECT_EQ(summary(r.take(1)).size(), 7u);
  EXPECT_EQ(bonjourName(), "Office (3)");
  setBonjourName("");
}

// ---------------------------------------------------------------- packets

TEST(MdnsPackets, ProbesAnnouncementAndGoodbye) {
  setBonjourName("");
  Responder r;
  // HOST_PROBE sends a query (flags 0) asking ANY for the host name, with the A record it claims
  // in the authority section.
  r.mdnsSend(HOST_PROBE, -1);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_FALSE(r.sent[0].unicast);
  EXPECT_EQ(r.sent[0].packets[0].flags, 0);
  EXPECT_EQ(summary(r.sent[0].packets[0].sections[0]), Lines{"ANY PMX353.local. 0"});
  EXPECT_EQ(summary(r.take(2)), Lines{"A PMX353.local. 60"});

  // Service probes name HTTPS before HTTP. take cleared sent above, so sent[0] is this send.
  r.mdnsSend(SERVICE_PROBE, -1);
  EXPECT_EQ(summary(r.sent[0].packets[0].sections[0]),
            (Lines{"ANY " + kInstance + "._https._tcp.local. 0",
                   "ANY " + kInstance + "._http._tcp.local. 0"}));
  EXPECT_EQ(summary(r.take(2)),
            (Lines{"SRV " + kInstance + "._https._tcp.local. -> PMX353.local.:443 60",
                   "SRV " + kInstance + "._http._tcp.local. -> PMX353.local.:80 60"}));

  r.mdnsSend(ANNOUNCE, -1);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].packets[0].flags, FLAG_RESPONSE);
  // SRV and TXT records carry flush, while the shared PTR has none and a TTL of 7200. The host's A
  // record comes last.
  EXPECT_EQ(summary(r.take(1)),
            (Lines{"SRV " + kInstance + "._https._tcp.local. -> PMX353.local.:443 60 flush",
                   "PTR _https._tcp.local. -> " + kInstance + "._https._tcp.local. 7200",
                   "TXT " + kInstance + "._https._tcp.local. 60 flush",
                   "SRV " + kInstance + "._http._tcp.local. -> PMX353.local.:80 60 flush",
                   "PTR _http._tcp.local. -> " + kInstance + "._http._tcp.local. 7200",
                   "TXT " + kInstance + "._http._tcp.local. 60 flush",
                   "A PMX353.local. 60 flush"}));

  r.mdnsSend(GOODBYE, -1);
  // A goodbye holds only the PTRs, with TTL 0.
  EXPECT_EQ(summary(r.take(1)),
            (Lines{"PTR _https._tcp.local. -> " + kInstance + "._https._tcp.local. 0",
                   "PTR _http._tcp.local. -> " + kInstance + "._http._tcp.local. 0"}));
}

TEST(MdnsPackets, WebPortZeroTakesTheServiceOut) {
  setBonjourName("");
  // With HTTP port 0, no _http record is probed, announced or answered.
  Responder r(0, 443);
  r.mdnsSend(SERVICE_PROBE, -1);
  EXPECT_EQ(summary(r.take(2)),
            Lines{"SRV " + kInstance + "._https._tcp.local. -> PMX353.local.:443 60"});
  r.mdnsSend(ANNOUNCE, -1);
  for (const std::string& line : summary(r.take(1)))
    EXPECT_EQ(line.find("_http."), std::string::npos) << line;
  r.receive(Message().question(instance("_http"), TYPE_ANY).question(kHttp, TYPE_PTR));
  // Nothing is queued for later either.
  EXPECT_EQ(r.pending(1), 0);
  EXPECT_TRUE(r.sent.empty());
}

// ---------------------------------------------------------------- queries

TEST(MdnsQueries, AnswersTheyDraw) {
  setBonjourName("");
  const std::string https = kInstance + "._https._tcp.local.";
  struct Case {
    const char* what;
    Message query;
    uint16_t port;
    Lines answers;     // sent at once
    Lines additional;  // with them
    bool deferred;     // a PTR that waits 30 to 120 ms
  };
  // A known PTR with its full TTL holds the browse answer back. One at 3600, half of 7200, or one
  // naming another instance does not. A known SRV holds the SRV answer back, and a truncated query
  // draws nothing at once.
  const Case cases[] = {
      {"host name", Message().question(kHost, TYPE_A), kPort, {"A PMX353.local. 60 flush"}, {},
       false},
      {"SRV", Message().question(instance("_https"), TYPE_SRV), kPort,
       {"SRV " + https + " -> PMX353.local.:443 60 flush"}, {"A PMX353.local. 60 flush"}, false},
      {"names in other case", Message().question({"pmx353", "LOCAL"}, TYPE_A), kPort,
       {"A PMX353.local. 60 flush"}, {}, false},
      {"browse", Message().question(kHttps, TYPE_PTR), kPort, {}, {}, true},
      {"browse and SRV", Message().question(kHttps, TYPE_PTR).question(instance("_http"), TYPE_SRV),
       kPort, {"SRV " + kInstance + "._http._tcp.local. -> PMX353.local.:80 60 flush"},
       {"A PMX353.local. 60 flush"}, true},
      {"known PTR", Message().question(kHttps, TYPE_PTR).record(1, kHttps, TYPE_PTR, 7200,
                                                                 name(instance("_https"))),
       kPort, {}, {}, false},
      {"known PTR at half its TTL", Message().question(kHttps, TYPE_PTR).record(
                                        1, kHttps, TYPE_PTR, 3600, name(instance("_https"))),
       kPort, {}, {}, true},
      {"known PTR of another instance",
       Message().question(kHttps, TYPE_PTR).record(1, kHttps, TYPE_PTR, 7200,
                                                   name(instance("_https", "Printer"))),
       kPort, {}, {}, true},
      {"known SRV", Message().question(instance("_https"), TYPE_SRV).record(
                        1, instance("_https"), TYPE_SRV, 60, srvData(0, 0, 443, kHost)),
       kPort, {}, {}, false},
      {"other names", Message().question({"other", "local"}, TYPE_A), kPort, {}, {}, false},
      {"truncated query", Message(0, FLAG_TC).question(kHost, TYPE_A), kPort, {}, {}, false},
  };
  for (const Case& c : cases) {
    Responder r;
    r.receive(c.query, c.port);
    std::vector<Record> answers, additional;
    for (const auto& s : r.sent)
      for (const auto& p : s.packets) {
        // Every multicast answer has id 0 and the response flag, whatever the query.
        EXPECT_EQ(p.id, 0) << c.what;
        EXPECT_EQ(p.flags, FLAG_RESPONSE) << c.what;
        answers.insert(answers.end(), p.sections[1].begin(), p.sections[1].end());
        additional.insert(additional.end(), p.sections[3].begin(), p.sections[3].end());
      }
    r.sent.clear();
    EXPECT_EQ(summary(answers), c.answers) << c.what;
    EXPECT_EQ(summary(additional), c.additional) << c.what;
    // A deferred answer shows as a due time together with BIT_PTR in pending(0).
    EXPECT_EQ(r.answerDue() != 0 && (r.pending(0) & BIT_PTR), c.deferred) << c.what;
    if (!c.deferred) continue;
    // The delay left, counted in ticks, must fall between 2 and 12.
    const int64_t wait = r.answerDue() - nowTicks();
    EXPECT_GE(wait, 2) << c.what;
    EXPECT_LE(wait, 12) << c.what;
    // Called before the due tick, onTimeout sends nothing.
    r.onTimeout();
    EXPECT_TRUE(r.sent.empty()) << c.what << ": before its time";
    while (r.answerWaits()) usleep(5000);
    // Once the wait is over, the PTR goes out with TTL 7200 and without flush. Every deferred case
    // asks for _https.
    r.onTimeout();
    EXPECT_EQ(summary(r.take(1)), Lines{"PTR _https._tcp.local. -> " + https + " 7200"}) << c.what;
  }
}

TEST(MdnsQueries, HostNameAnswersOnlyTheAddressOfTheTypeAsked) {
  setBonjourName("");
  // 2001:db8::10 as its 16 bytes, the data expected in the AAAA answer.
  const Bytes v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10};
  struct Case {
    const char* what;
    uint16_t type;
    const char* ipv6;       // the ipv6 parameter
    const char* ipv6Addr;   // ipv6_addr
    Lines answers;
    Lines legacyQuestion;   // repeated in the unicast answer to a legacy querier
  };
  // AAAA is answered only with ipv6 on and an address other than ::. ANY draws only the A record,
  // and TXT or SRV for the host name draws nothing.
  const Case cases[] = {
      {"A", TYPE_A, "on", "2001:db8::10", {"A PMX353.local. 60 flush"}, {"A PMX353.local. 0"}},
      {"AAAA", TYPE_AAAA, "on", "2001:db8::10", {"AAAA PMX353.local. 60 flush"},
       {"AAAA PMX353.local. 0"}},
      {"AAAA without an IPv6 address", TYPE_AAAA, "on", "::", {}, {}},
      {"AAAA with IPv6 off", TYPE_AAAA, "off", "2001:db8::10", {}, {}},
      {"ANY", TYPE_ANY, "on", "2001:db8::10", {"A PMX353.local. 60 flush"},
       {"ANY PMX353.local. 0"}},
      {"TXT", TYPE_TXT, "on", "2001:db8::10", {}, {}},
      {"SRV", TYPE_SRV, "on", "2001:db8::10", {}, {}},
  };
  for (const Case& c : cases) {
    ptable::find("ipv6")->set(c.ipv6, -1);
    ptable::find("ipv6_addr")->set(c.ipv6Addr, -1);
    // Each case is sent from the multicast port and from port 12345, as a legacy querier.
    for (uint16_t port : {kPort, uint16_t(12345)}) {
      Responder r;
      r.receive(Message(9).question(kHost, c.type), port);
      ASSERT_LE(r.sent.size(), 1u) << c.what;
      if (!r.sent.empty()) {
        const Packet& p = r.sent[0].packets[0];
        // The reply is unicast exactly when the query came from the legacy port.
        EXPECT_EQ(r.sent[0].unicast, port != kPort) << c.what;
        // A legacy answer repeats the question it answers.
        if (port != kPort) {
          EXPECT_EQ(summary(p.sections[0]), c.legacyQuestion) << c.what;
        }
        if (c.type == TYPE_AAAA) {
          EXPECT_EQ(p.sections[1].at(0).data, v6) << c.what;
        }
      }
      Lines answers = summary(r.take(1));
      // The legacy answer carries no flush bit.
      if (port != kPort)
        for (std::string& line : answers) line += " flush";
      EXPECT_EQ(answers, c.answers) << c.what << " from port " << port;
      // Host answers go out at once, with nothing left pending.
      EXPECT_EQ(r.pending(0), 0) << c.what;
    }
  }
  // Set back so later tests see ipv6 on with no address.
  ptable::find("ipv6")->set("on", -1);
  ptable::find("ipv6_addr")->set("::", -1);
}

// Woken often (packets, messages), the responder still holds a browse answer for its whole
// delay, 30 ms at the least: the tick counter reaches the due tick up to a tick sooner.
TEST(MdnsQueries, DeferredAnswerWaitsItsWholeDelay) {
  setBonjourName("");
  Responder r;
  for (int round = 0; round < 4; ++round) {  // each delay of the cycle
    const auto start = std::chrono::steady_clock::now();
    // Each round sends one browse query and calls onTimeout about every millisecond until the
    // answer goes. The time taken must be at least 30 ms.
    r.receive(Message().question(kHttp, TYPE_PTR));
    while (r.sent.empty()) {
      usleep(1000);
      r.onTimeout();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(30)) << "round " << round;
    r.sent.clear();
  }
}

TEST(MdnsQueries, NamesStillBeingProbedAreNotAnswered) {
  setBonjourName("");
  // Any state but 4 answers nothing and queues nothing, for a multicast query and a legacy one
  // alike.
  for (int state : {-1, 0, 2, 3}) {
    Responder r;
    r.setProbeState(state);
    r.receive(Message().question(kHttps, TYPE_PTR).question(kHost, TYPE_A));
    r.receive(Message(7, 0).question(instance("_http"), TYPE_ANY), 12345);
    EXPECT_TRUE(r.sent.empty()) << state;
    EXPECT_EQ(r.answerDue(), 0) << state;
    for (int e = 0; e < 4; ++e) EXPECT_EQ(r.pending(e), 0) << state;
  }
}

TEST(MdnsQueries, DeferredAnswerBringsItsAdditionalRecords) {
  setBonjourName("");
  Responder r;
  // The browse answer brings the instance's SRV and TXT records and the host's A record as
  // additional records.
  r.receive(Message().question(kHttp, TYPE_PTR));
  while (r.answerWaits()) usleep(5000);
  r.onTimeout();
  ASSERT_EQ(r.sent.size(), 1u);
  const Packet& p = r.sent[0].packets[0];
  const std::string http = kInstance + "._http._tcp.local.";
  EXPECT_EQ(summary(p.sections[1]), Lines{"PTR _http._tcp.local. -> " + http + " 7200"});
  EXPECT_EQ(summary(p.sections[3]), (Lines{"SRV " + http + " -> PMX353.local.:80 60 flush",
                                           "TXT " + http + " 60 flush", "A PMX353.local. 60 flush"}));
  EXPECT_EQ(p.sections[3][1].data, Bytes{0});  // one empty string
  EXPECT_EQ(p.sections[3][2].data, (Bytes{192, 0, 2, 10}));
  // Sending clears the due time and every pending set.
  EXPECT_EQ(r.answerDue(), 0);
  for (int e = 0; e < 4; ++e) EXPECT_EQ(r.pending(e), 0);
}

TEST(MdnsQueries, LegacyUnicastGetsItsIdQuestionsAndNoFlush) {
  setBonjourName("");
  Responder r;
  // Query id 0x4242 with flags 0x0100, from port 12345 on VLAN 20.
  r.receive(Message(0x4242, 0x0100).question(instance("_http"), TYPE_ANY), 12345, 20);
  ASSERT_EQ(r.sent.size(), 1u);
  const Responder::Sent& s = r.sent[0];
  EXPECT_TRUE(s.unicast);
  EXPECT_EQ(s.vlan, 20);
  EXPECT_EQ(std::string(s.to.text()), "192.0.2.1");
  EXPECT_EQ(s.to.port(), 12345);
  const Packet& p = s.packets[0];
  EXPECT_EQ(p.id, 0x4242);
  // 0x8500 is the response and authoritative bits, plus the 0x0100 bit copied from the query.
  EXPECT_EQ(p.flags, 0x8500);
  const std::string http = kInstance + "._http._tcp.local.";
  EXPECT_EQ(summary(p.sections[0]), Lines{"ANY " + http + " 0"});
  EXPECT_EQ(summary(p.sections[1]), (Lines{"SRV " + http + " -> PMX353.local.:80 60",
                                           "TXT " + http + " 60", "A PMX353.local. 60"}));
  // Nothing is left for the group.
  for (int e = 0; e < 4; ++e) EXPECT_EQ(r.pending(e), 0);
}

TEST(MdnsQueries, MalformedOrOversizedPacketsDrawNothing) {
  setBonjourName("");
  // A question whose name loops: at 12 comes 'a' and a pointer to 16, whose 'b' points back to 12,
  // which is refused. Type and class follow.
  Message loop;
  loop.bytes.insert(loop.bytes.end(), {1, 'a', 0xC0, 16, 1, 'b', 0xC0, 12, 0, 1, 0, 1});
  loop.count(0);
  Message longLabel;
  // The first label is 64 bytes long, over the limit of 63.
  longLabel.bytes.push_back(64);
  longLabel.bytes.insert(longLabel.bytes.end(), 64, 'x');
  longLabel.bytes.insert(longLabel.bytes.end(), {0, 0, 1, 0, 1});
  longLabel.count(0);
  Message many;
  // 101 questions draw nothing at all, while 100 are answered.
  for (int i = 0; i < 101; ++i) many.question(kHost, TYPE_A);
  Message hundred;
  for (int i = 0; i < 100; ++i) hundred.question(kHost, TYPE_A);
  // The answer record loses the last two bytes of its data, so it runs past the packet.
  Message cut = Message().question(kHost, TYPE_A).record(1, kHost, TYPE_A, 60, {192, 0, 2, 10});
  cut.bytes.pop_back();
  cut.bytes.pop_back();
  for (const Message* m : {&loop, &longLabel, &many}) {
    Responder r;
    r.receive(*m);
    EXPECT_TRUE(r.sent.empty());
  }
  // Up to 100 records are read; the questions before a record that runs past the packet stand.
  for (const Message* m : {&hundred, &cut}) {
    Responder r;
    r.receive(*m);
    // Each reply holds the host's A record once, however many questions asked for it.
    EXPECT_EQ(summary(r.take(1)), Lines{"A PMX353.local. 60 flush"});
  }
}

// ---------------------------------------------------------------- conflicts

TEST(MdnsConflicts, LostServiceRenamesOnlyWithBonjourNameAndHostsRenameNothing) {
  struct Case {
    const char* what;
    const char* bonjourName;
    int state;
    int section;
    uint16_t port;
    const char* target;
    const char* instance;
    int stateAfter;
  };
  // While probing (state 1), another host's SRV for the own instance name, whatever its port,
  // restarts probing (state 0), with a rename only when bonjour_name is set. Once announced, a
  // higher port of theirs does the same, while a lower one keeps the name and sets state -1. An
  // SRV naming the own host and port is no conflict.
  const Case cases[] = {
      {"probing, higher port answered", "Office", 1, 1, 8080, "other", "Office (3)", 0},
      {"probing, lower port answered", "Office", 1, 1, 79, "other", "Office (3)", 0},
      {"probing, no bonjour_name", "", 1, 1, 8080, "other", "USB Device Server 353@PMX353", 0},
      {"announced, their higher port", "Office", 4, 2, 8080, "other", "Office (3)", 0},
      {"announced, own wins", "Office", 4, 2, 79, "other", "Office (2)", -1},
      {"the own record", "Office", 1, 1, 80, "PMX353", "Office (2)", 1},
  };
  for (const Case& c : cases) {
    setBonjourName(c.bonjourName);
    Responder r;
    r.setProbeState(c.state);
    const std::string own = r.instanceName();
    r.receive(Message(0, FLAG_RESPONSE).record(c.section, instance("_http", own), TYPE_SRV, 60,
                                               srvData(0, 0, c.port, {c.target, "local"})));
    EXPECT_EQ(r.instanceName(), c.instance) << c.what;
    EXPECT_EQ(r.probeState(), c.stateAfter) << c.what;
  }
  // Any weight of theirs wins; the own host name as target is no conflict.
  setBonjourName("Office");
  // With the same port, a weight of 1 or the target PMX354 wins over the own record, while zz does
  // not. The own host name, in either case, is no conflict.
  for (const auto& [data, renamed] :
       {std::pair{srvData(0, 1, 80, {"a", "local"}), true}, {srvData(0, 0, 80, {"zz", "local"}), false},
        {srvData(0, 0, 80, {"PMX354", "local"}), true}, {srvData(0, 0, 80, {"PMX353", "local"}), false},
        {srvData(0, 0, 80, {"pmx353", "local"}), false}}) {
    Responder r;
    r.setProbeState(4);
    r.receive(Message(0, FLAG_RESPONSE).record(2, instance("_http", "Office (2)"), TYPE_SRV, 60, data));
    EXPECT_EQ(r.instanceName(), renamed ? "Office (3)" : "Office (2)");
  }
  // A host address conflict renames nothing; the own one winning twice within 50 ticks counts.
  Responder r;
  r.setProbeState(4);
  // An A record for the host name with another address restarts probing (state 0) but renames
  // nothing.
  r.receive(Message(0, FLAG_RESPONSE).record(2, kHost, TYPE_A, 60, {192, 0, 2, 200}));
  EXPECT_EQ(r.instanceName(), "Office (2)");
  EXPECT_EQ(r.probeState(), 0);
  r.setProbeState(4);
  r.receive(Message(0, FLAG_RESPONSE).record(2, kHost, TYPE_A, 60, {192, 0, 2, 9}));
  EXPECT_EQ(r.probeState(), -1);
  r.setProbeState(4);
  r.receive(Message(0, FLAG_RESPONSE).record(2, kHost, TYPE_A, 60, {192, 0, 2, 9}));
  EXPECT_EQ(r.probeState(), 0);
  r.setProbeState(4);
  // The own address is no conflict, so the state stays 4.
  r.receive(Message(0, FLAG_RESPONSE).record(1, kHost, TYPE_A, 60, {192, 0, 2, 10}));
  EXPECT_EQ(r.probeState(), 4);
  // The name is set back so later tests build the default instance name.
  setBonjourName("");
}

}  // namespace
