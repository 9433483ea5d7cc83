// The address clients: the DHCP and BOOTP client's messages byte for byte, the raw frame's
// checksums, the acceptance check and option walk over crafted replies, and its states with a
// stand-in network side; the frames ARP-ping takes and what it does with one. In a network
// namespace of the test's own (eth0 one end of a virtual cable) as product 353 on the
// simulated platform.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "core/task.h"
#include "net/arpping.h"
#include "net/bootp.h"
#include "net/dhcp.h"
#include "net/netif.h"
#include "params/addrparam.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/netns.h"
#include "support/product_root.h"

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kMac[6] = {0x02, 0x4b, 0x52, 0x00, 0x03, 0x53};

Bytes hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

uint32_t v4(const char* text) { return IpAddr().fromText(text).ipv4(); }

// The options of a message up to and with its 255.
Bytes optionsOf(const uint8_t* message) {
  const uint8_t* o = message + dhcp::kOptionsOffset;
  size_t n = 0;
  while (o[n] != 255) n += o[n] == 0 ? 1 : 2 + o[n + 1];
  return Bytes(o, o + n + 1);
}

// A server's reply to the message sent: op 2, the xid and chaddr as sent, the cookie, then
// the options as given (without 255: the test adds it where it wants one).
Bytes replyTo(const uint8_t* sent, const Bytes& options, const char* yiaddr = "192.0.2.60",
              size_t pad = 60) {
  Bytes r(240, 0);
  r[0] = 2;
  r[1] = 1;
  r[2] = 6;
  std::copy(sent + 4, sent + 8, r.begin() + 4);
  const uint32_t y = v4(yiaddr);
  std::memcpy(r.data() + 16, &y, 4);
  std::copy(kMac, kMac + 6, r.begin() + 28);
  const uint8_t cookie[4] = {99, 130, 83, 99};
  std::copy(cookie, cookie + 4, r.begin() + 236);
  r.insert(r.end(), options.begin(), options.end());
  r.insert(r.end(), pad, 0);
  return r;
}

Bytes opt(uint8_t code, const Bytes& value) {
  Bytes o{code, uint8_t(value.size())};
  o.insert(o.end(), value.begin(), value.end());
  return o;
}
Bytes word(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes ip(const char* text) {
  const uint32_t w = v4(text);
  const auto* b = reinterpret_cast<const uint8_t*>(&w);
  return {b[0], b[1], b[2], b[3]};
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const Bytes kEnd{255};

// ---------------------------------------------------------------- messages and frame

TEST(DhcpMessage, DiscoverAndRequestOptionsByteForByte) {
  dhcp::Request r;
  std::copy(kMac, kMac + 6, r.mac);
  r.hostName = "PMX353";
  r.xid = 0x11223344;
  r.flags = dhcp::kBroadcastFlag;
  uint8_t m[dhcp::kMessageSize];
  dhcp::encode(r, m);
  EXPECT_EQ(Bytes(m, m + 12), hex("01 01 06 00 11 22 33 44 00 00 80 00"));
  EXPECT_EQ(Bytes(m + 28, m + 34), Bytes(kMac, kMac + 6));
  EXPECT_EQ(optionsOf(m), hex("35 01 01 37 04 01 03 0c 2c 0c 07 50 4d 58 33 35 33 00 "
                              "3d 07 01 02 4b 52 00 03 53 ff"));

  // With an earlier lease: 50 is asked for and sent after the host name.
  r.previous = true;
  r.requested = v4("192.0.2.60");
  dhcp::encode(r, m);
  EXPECT_EQ(optionsOf(m), hex("35 01 01 37 05 32 01 03 0c 2c 0c 07 50 4d 58 33 35 33 00 "
                              "32 04 c0 00 02 3c 3d 07 01 02 4b 52 00 03 53 ff"));

  dhcp::Request q = r;
  q.type = dhcp::REQUEST;
  q.server = v4("192.0.2.1");
  dhcp::encode(q, m);
  EXPECT_EQ(optionsOf(m), hex("35 01 03 37 0e 01 03 06 0f 07 2c 33 36 3a 3b 0c 45 2a 02 "
                              "36 04 c0 00 02 01 32 04 c0 00 02 3c 0c 07 50 4d 58 33 35 33 00 "
                              "3d 07 01 02 4b 52 00 03 53 ff"));
  // Without a known server no 54; the whole option area beyond 255 is zero.
  q.server = 0;
  dhcp::encode(q, m);
  const Bytes options = optionsOf(m);
  EXPECT_EQ(Bytes(options.begin(), options.begin() + 21),
            hex("35 01 03 37 0e 01 03 06 0f 07 2c 33 36 3a 3b 0c 45 2a 02 32 04"));
  const size_t used = dhcp::kOptionsOffset + options.size();
  EXPECT_EQ(Bytes(m + used, m + dhcp::kMessageSize), Bytes(dhcp::kMessageSize - used, 0));
}

TEST(DhcpMessage, BootpRequestHasXidInProcessorOrderAndNoOptions) {
  dhcp::Request r;
  r.bootp = true;
  r.xid = 0x01020304;
  std::copy(kMac, kMac + 6, r.mac);
  uint8_t m[dhcp::kMessageSize];
  dhcp::encode(r, m);
  uint32_t x;
  std::memcpy(&x, m + 4, 4);
  EXPECT_EQ(x, 0x01020304u);
  EXPECT_EQ(Bytes(m + 236, m + 240), hex("63 82 53 63"));
  EXPECT_EQ(Bytes(m + 240, m + dhcp::kMessageSize), Bytes(dhcp::kMessageSize - 240, 0));
}

TEST(DhcpMessage, FrameChecksumsVerifyAndAHostNameIsCut) {
  dhcp::Request r;
  std::copy(kMac, kMac + 6, r.mac);
  const std::string longName(80, 'n');
  r.hostName = longName.c_str();
  r.xid = 0xdeadbeef;
  r.secs = 7;
  r.flags = dhcp::kBroadcastFlag;
  uint8_t m[dhcp::kMessageSize], f[dhcp::kFrameSize];
  dhcp::encode(r, m);
  EXPECT_EQ(Bytes(m + 249, m + 251), hex("0c 40"));  // 63 characters and the NUL
  dhcp::buildFrame(m, f);
  EXPECT_EQ(Bytes(f, f + 20), Bytes(f, f + 10) + Bytes(f + 10, f + 12) + hex("00 00 00 00 ff ff ff ff"));
  EXPECT_EQ(Bytes(f, f + 10), hex("45 00 02 40 00 00 00 00 40 11"));
  EXPECT_EQ(Bytes(f + 20, f + 26), hex("00 44 00 43 02 2c"));
  EXPECT_EQ(Bytes(f + 28, f + dhcp::kFrameSize), Bytes(m, m + dhcp::kMessageSize));
  auto folded = [](uint32_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return s;
  };
  // The IPv4 header sums to 0xffff with its checksum; UDP with its pseudo-header likewise.
  EXPECT_EQ(folded(dhcp::onesSum(f, 20)), 0xffffu);
  const uint8_t pseudo[12] = {0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 17, 0x02, 0x2c};
  EXPECT_EQ(folded(dhcp::onesSum(f + 20, 556, dhcp::onesSum(pseudo, 12))), 0xffffu);
}

// ---------------------------------------------------------------- acceptance and walk

TEST(DhcpReply, AcceptedOnlyWhenWholeAndOurs) {
  dhcp::Request r;
  std::copy(kMac, kMac + 6, r.mac);
  r.xid = 0x01020304;
  uint8_t sent[dhcp::kMessageSize];
  dhcp::encode(r, sent);
  const Bytes good = replyTo(sent, opt(53, {2}) + kEnd);
  EXPECT_TRUE(dhcp::accepts(good.data(), good.size(), sent + 4, kMac));
  // Shorter than 240 bytes: dropped before anything is read (checked on an exact copy).
  for (size_t n : {size_t(0), size_t(4), size_t(239)}) {
    Bytes cut(good.begin(), good.begin() + long(n));
    EXPECT_FALSE(dhcp::accepts(cut.data(), cut.size(), sent + 4, kMac)) << n;
  }
  for (size_t at : {size_t(0), size_t(5), size_t(30), size_t(238)}) {
    Bytes bad = good;
    bad[at] ^= 0x40;
    EXPECT_FALSE(dhcp::accepts(bad.data(), bad.size(), sent + 4, kMac)) << at;
  }
}

struct WalkCase {
  const char* name;
  Bytes options;
  // Expected: type, lease, T1, T2, mask present, dns1, dns2, ntp present.
  int type;
  uint32_t lease, t1, t2;
  bool mask;
  const char* dns1;
  const char* dns2;
  bool ntp;
};

TEST(DhcpReply, OptionWalkOverCraftedReplies) {
  const Bytes lease120 = opt(51, word(120));
  const std::vector<WalkCase> cases = {
      {"lease gives T1 and T2", opt(53, {5}) + lease120 + kEnd, 5, 120, 60, 105, false, "0.0.0.0",
       "0.0.0.0", false},
      {"58 before 51 keeps its T1", opt(58, word(30)) + lease120 + kEnd, 0, 120, 30, 105, false,
       "0.0.0.0", "0.0.0.0", false},
      {"58 after 51 wins", lease120 + opt(58, word(30)) + opt(59, word(40)) + kEnd, 0, 120, 30, 40,
       false, "0.0.0.0", "0.0.0.0", false},
      {"infinite lease", opt(51, word(0xffffffff)) + kEnd, 0, 0, 0, 0, false, "0.0.0.0",
       "0.0.0.0", false},
      {"lease and timers capped", opt(51, word(0x7fffffff)) + opt(59, word(0x7fffffff)) + kEnd, 0,
       0x2000000, 0x1000000, 0x1000000, false, "0.0.0.0", "0.0.0.0", false},
      {"pads and the end", Bytes{0, 0} + opt(1, ip("255.255.0.0")) + kEnd + opt(51, word(9)), 0, 0,
       0, 0, true, "0.0.0.0", "0.0.0.0", false},
      {"two name servers", opt(6, ip("192.0.2.7") + ip("192.0.2.8")) + kEnd, 0, 0, 0, 0, false,
       "192.0.2.7", "192.0.2.8", false},
      {"one name server", opt(6, ip("192.0.2.7")) + kEnd, 0, 0, 0, 0, false, "192.0.2.7",
       "0.0.0.0", false},
      {"6 of 7 bytes: no second read past it", opt(6, ip("192.0.2.7") + Bytes{1, 2, 3}) + kEnd, 0,
       0, 0, 0, false, "192.0.2.7", "0.0.0.0", false},
      {"short values unused", opt(1, {255, 255}) + opt(51, {1}) + opt(42, {}) + opt(53, {}) + kEnd,
       0, 0, 0, 0, false, "0.0.0.0", "0.0.0.0", false},
      {"a value past the data ends the walk", opt(53, {5}) + Bytes{51, 4, 0, 0}, 5, 0, 0, 0, false,
       "0.0.0.0", "0.0.0.0", false},
      {"a length byte past the data", opt(42, ip("192.0.2.1")) + Bytes{1}, 0, 0, 0, 0, false,
       "0.0.0.0", "0.0.0.0", true},
  };
  uint8_t sent[dhcp::kMessageSize] = {};
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // No padding: the walk meets the end of the data itself.
    const Bytes r = replyTo(sent, c.options, "192.0.2.60", 0);
    // An exact copy, so that a read past the data is a sanitizer report.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[r.size()]);
    std::memcpy(exact.get(), r.data(), r.size());
    dhcp::Reply out;
    dhcp::parse(exact.get(), r.size(), out);
    EXPECT_EQ(out.type, c.type);
    EXPECT_EQ(out.lease, c.lease);
    EXPECT_EQ(out.t1, c.t1);
    EXPECT_EQ(out.t2, c.t2);
    EXPECT_EQ(out.hasMask, c.mask);
    EXPECT_EQ(out.dns1, v4(c.dns1));
    EXPECT_EQ(out.dns2, v4(c.dns2));
    EXPECT_EQ(out.hasNtp, c.ntp);
    EXPECT_EQ(out.yiaddr, v4("192.0.2.60"));
  }
}

TEST(DhcpReply, WaitsOfServerTimesOutOfOrderAreZero) {
  EXPECT_EQ(dhcp::interval(60, 105), 45u);
  EXPECT_EQ(dhcp::interval(105, 120), 15u);
  EXPECT_EQ(dhcp::interval(90, 30), 0u);   // T2 below T1
  EXPECT_EQ(dhcp::interval(200, 120), 0u);  // T2 beyond the lease
}

// ---------------------------------------------------------------- the client's states

const auto* const appliance =
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353", /*simulated=*/true));

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_TRUE(p->set(value, -1) || p->validate(value)) << name << " = " << value;
}

std::string param(const char* name) {
  char text[128] = {};
  if (Param* p = ptable::find(name)) p->getText(text, sizeof text);
  return text;
}

// The client with the network side replaced: replies come from a script of server answers
// to the last message sent (an empty answer is a time-out), and what it sends is kept.
class Client : public BootpTask {
public:
  using Answer = std::function<Bytes(const uint8_t* sent)>;
  explicit Client(NetIf& net) : BootpTask(net) { std::copy(kMac, kMac + 6, mac_); }

  std::deque<Answer> script;
  std::vector<Bytes> broadcasts, unicasts;
  std::vector<int64_t> replyWaits, boundWaits;
  int fallBacks = 0;

  // Steps until the state is one of those given (at most 20 steps).
  void until(std::initializer_list<int> states) {
    for (int i = 0; i < 20; ++i) {
      step();
      for (int s : states)
        if (state() == s) return;
    }
    ADD_FAILURE() << "stuck in state " << state();
  }

protected:
  void run() override {}
  void sendBroadcast(const uint8_t* m) override { broadcasts.emplace_back(m, m + dhcp::kMessageSize); }
  void sendUnicast(const uint8_t* m, uint32_t) override { unicasts.emplace_back(m, m + dhcp::kMessageSize); }
  int receiveReply(int64_t ticks) override {
    replyWaits.push_back(ticks);
    while (!script.empty()) {
      const Bytes r = script.front()(lastSent());
      script.pop_front();
      if (r.empty()) return 0;
      if (!dhcp::accepts(r.data(), r.size(), lastSent() + 4, mac_)) continue;
      receivedLength_ = r.size();
      std::memcpy(received_, r.data(), r.size());
      return int(r.size());
    }
    return 0;
  }
  int waitBound(int64_t ticks) override {
    boundWaits.push_back(ticks);
    return wait(0, -1);  // a waking message already there ends it, else a time-out
  }
  void fallBack() override {
    ++fallBacks;
    BootpTask::fallBack();
  }
};

Client::Answer answer(int type, const Bytes& more = {}, const char* yiaddr = "192.0.2.60") {
  return [=](const uint8_t* sent) {
    return replyTo(sent, opt(53, {uint8_t(type)}) + opt(54, ip("192.0.2.1")) + more + kEnd, yiaddr);
  };
}
Client::Answer silence() {
  return [](const uint8_t*) { return Bytes(); };
}
const Bytes kLease = opt(51, word(120)) + opt(1, ip("255.255.255.0")) + opt(3, ip("192.0.2.1"));

class DhcpClient : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root: unshare(CLONE_NEWNET)";
    pmxtest::sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0 address "
                          "02:4b:52:00:03:53 && ip link set eth0p up"),
              0);
    net_.setName("eth0");
    ASSERT_TRUE(net_.openSocket());
    ASSERT_TRUE(net_.setUp());
    BootpTask::resetShared();
    for (const char* p : {"ip_addr = 169.254.7.8", "ip_mask = 255.255.255.0", "ip_gate = 0.0.0.0",
                          "ip_setby = zconf", "ip_bootp_addr = 0.0.0.0", "dns_primary = 0.0.0.0",
                          "dns_secondary = 0.0.0.0", "ntp_server = time.invalid", "sys_name = "}) {
      applyParamLine(p, std::strlen(p), false);
    }
    IpAddr().fromText("169.254.7.8").applyAsAddress(net_, nullptr, false);
    ptable::commit();
    client_ = std::make_unique<Client>(net_);
  }
  void TearDown() override {
    client_.reset();
    pmxtest::sh("ip link del eth0 2>/dev/null");
  }
  // DISCOVER, OFFER, REQUEST, ACK with these lease options.
  void bind(const Bytes& lease = kLease) {
    client_->setState(BootpTask::DISCOVER);
    client_->script = {answer(dhcp::OFFER, lease), answer(dhcp::ACK, lease)};
    client_->until({BootpTask::BOUND});
  }
  NetIf net_;
  std::unique_ptr<Client> client_;
};

TEST_F(DhcpClient, BindsSavesAndRenewsAtOnceThroughItsOwnAnnouncement) {
  bind(kLease + opt(42, ip("192.0.2.1")) + opt(6, ip("192.0.2.53")));
  EXPECT_EQ(param("ip_addr"), "192.0.2.60");
  EXPECT_EQ(param("ip_mask"), "255.255.255.0");
  EXPECT_EQ(param("ip_gate"), "192.0.2.1");
  EXPECT_EQ(param("ip_setby"), "dhcp");
  EXPECT_EQ(param("ip_bootp_addr"), "192.0.2.60");
  EXPECT_EQ(param("ntp_server"), "192.0.2.1");
  EXPECT_EQ(param("dns_primary"), "192.0.2.53");
  EXPECT_NE(pmxtest::shOut("ip -4 -br addr show eth0").find("192.0.2.60/24"), std::string::npos);
  EXPECT_EQ(dhcpLeaseSeconds.load(), 120u);
  EXPECT_GT(dhcpLeaseTick.load(), 0);
  std::string saved = pmxtest::shOut("cat " + platform::path("/etc/params.dat"));
  EXPECT_NE(saved.find("ip_bootp_addr = 192.0.2.60"), std::string::npos);
  ASSERT_EQ(client_->broadcasts.size(), 2u);
  // The broadcast REQUEST asks for the offered address from the offering server.
  EXPECT_EQ(optionsOf(client_->broadcasts[1].data())[0], 53);
  EXPECT_EQ(Bytes(client_->broadcasts[1].data() + 12, client_->broadcasts[1].data() + 16), Bytes(4, 0));

  // The save's MSG_NETWORK_CHANGED reached the client's own pipe: the bound wait ends at once
  // and the renewal goes to the server with ciaddr and no broadcast flag.
  client_->step();
  ASSERT_EQ(client_->boundWaits.size(), 1u);
  EXPECT_EQ(client_->boundWaits[0], 60 * 100);
  EXPECT_EQ(client_->state(), BootpTask::RENEWING);
  ASSERT_EQ(client_->unicasts.size(), 1u);
  const uint8_t* renewal = client_->unicasts[0].data();
  EXPECT_EQ(Bytes(renewal + 10, renewal + 16), hex("00 00 c0 00 02 3c"));

  // Renewed: nothing changed, so nothing is announced and the next bound wait runs its time.
  client_->script = {answer(dhcp::ACK, kLease)};
  client_->step();
  EXPECT_EQ(client_->state(), BootpTask::BOUND);
  EXPECT_EQ(client_->replyWaits.back(), 45 * 100);
  client_->step();
  EXPECT_EQ(client_->boundWaits.back(), 60 * 100);
}

TEST_F(DhcpClient, OfferCommitsItsOptionsAndALateOfferIsDropped) {
  client_->setState(BootpTask::DISCOVER);
  client_->script = {silence()};
  client_->until({BootpTask::CYCLE_END});
  const Bytes first(client_->lastSent(), client_->lastSent() + 8);
  // The next cycle: new xid; the first cycle's OFFER is not taken, the second's is.
  client_->setState(BootpTask::DISCOVER);
  client_->script = {[&](const uint8_t*) {
                       return replyTo(first.data(), opt(53, {2}) + opt(6, ip("192.0.2.99")) + kEnd);
                     },
                     answer(dhcp::OFFER, opt(6, ip("192.0.2.53")) + opt(42, ip("192.0.2.1")))};
  client_->step();
  EXPECT_NE(Bytes(client_->lastSent() + 4, client_->lastSent() + 8), Bytes(first.begin() + 4, first.end()));
  client_->step();
  EXPECT_EQ(client_->state(), BootpTask::ACK_WAIT);
  // Taken and saved before any ACK.
  EXPECT_EQ(param("dns_primary"), "192.0.2.53");
  EXPECT_EQ(param("ntp_server"), "192.0.2.1");
  EXPECT_EQ(param("ip_addr"), "169.254.7.8");
  EXPECT_NE(pmxtest::shOut("cat " + platform::path("/etc/params.dat")).find("192.0.2.53"),
            std::string::npos);
}

TEST_F(DhcpClient, EdgeCasesOfTheLease) {
  struct Case {
    const char* name;
    Bytes options;
    const char* mask;     // ip_mask afterwards
    const char* gateway;  // ip_gate afterwards
    int64_t boundWait;    // ticks; -1: bound until a message
    int64_t renewWait;
  };
  const std::vector<Case> cases = {
      {"infinite lease", opt(51, word(0xffffffff)) + opt(1, ip("255.255.255.0")), "255.255.255.0",
       "192.0.2.254", -1, 0},
      {"no mask, no router", opt(51, word(120)), "255.255.0.0", "192.0.2.254", 6000, 4500},
      {"T2 below T1", opt(51, word(120)) + opt(58, word(90)) + opt(59, word(30)), "255.255.0.0",
       "192.0.2.254", 9000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setParam("ip_mask", "255.255.0.0");
    setParam("ip_gate", "192.0.2.254");
    ptable::commit();
    client_->boundWaits.clear();
    bind(c.options);
    EXPECT_EQ(param("ip_mask"), c.mask);
    EXPECT_EQ(param("ip_gate"), c.gateway);
    while (client_->pollMessage()) {
    }
    client_->script = {silence()};
    client_->step();  // bound
    ASSERT_EQ(client_->boundWaits.size(), 1u);
    EXPECT_EQ(client_->boundWaits[0], c.boundWait);
    if (c.boundWait < 0) continue;
    client_->step();  // renewing: its wait, then the broadcast rebinding
    EXPECT_EQ(client_->replyWaits.back(), c.renewWait);
    EXPECT_EQ(client_->state(), BootpTask::REBINDING);
  }
}

TEST_F(DhcpClient, LostLeaseFallsBackToLinkLocalOnlyForItsOwnAddress) {
  bind();
  while (client_->pollMessage()) {
  }
  // Rebinding unanswered: ZeroConf again, saved.
  client_->script = {silence(), silence()};
  client_->until({BootpTask::DISCOVER});
  EXPECT_EQ(client_->fallBacks, 1);
  EXPECT_EQ(param("ip_setby"), "zconf");
  EXPECT_EQ(param("ip_bootp_addr"), "0.0.0.0");
  EXPECT_TRUE(IpAddr().fromText(param("ip_addr").c_str()).isLinkLocal()) << param("ip_addr");
  EXPECT_EQ(param("ip_mask"), "255.255.0.0");

  // An address set over the web meanwhile stays when the renewal is refused.
  bind();
  while (client_->pollMessage()) {
  }
  setParam("ip_setby", "http");
  ptable::commit();
  client_->script = {answer(dhcp::NAK)};
  client_->step();  // bound: renewal sent
  client_->step();  // NAK
  EXPECT_EQ(client_->state(), BootpTask::DISCOVER);
  EXPECT_EQ(param("ip_addr"), "192.0.2.60");
  EXPECT_EQ(param("ip_setby"), "http");
}

TEST_F(DhcpClient, InitRebootAsksForTheSavedAddressAndANakFallsBack) {
  bind();
  BootpTask::resetShared();  // a new process: no server known yet
  client_->setState(BootpTask::INIT_REBOOT);
  client_->script = {answer(dhcp::NAK)};
  client_->step();
  const uint8_t* request = client_->broadcasts.back().data();
  const Bytes options = optionsOf(request);
  EXPECT_EQ(Bytes(options.begin(), options.begin() + 3), hex("35 01 03"));
  EXPECT_EQ(Bytes(options.begin() + 19, options.begin() + 25), hex("32 04 c0 00 02 3c"));  // no 54
  EXPECT_EQ(Bytes(request + 12, request + 16), Bytes(4, 0));
  client_->step();
  EXPECT_EQ(client_->state(), BootpTask::DISCOVER);
  EXPECT_EQ(client_->fallBacks, 1);
  EXPECT_EQ(param("ip_setby"), "zconf");
}

TEST_F(DhcpClient, RenewLeaseMessageRestartsDiscovery) {
  bind();
  while (client_->pollMessage()) {
  }
  TaskMessage msg{};
  msg.code = MSG_RENEW_LEASE;
  client_->postMessage(msg);
  client_->step();
  EXPECT_EQ(client_->state(), BootpTask::DISCOVER);
  EXPECT_TRUE(client_->unicasts.empty());
}

TEST_F(DhcpClient, BootpReplyAppliesWithItsTagAndDhcpRepliesAreIgnored) {
  client_->script = {answer(dhcp::OFFER),
                     [](const uint8_t* sent) {
                       return replyTo(sent, opt(1, ip("255.255.255.0")) + opt(3, ip("192.0.2.1")) + kEnd);
                     }};
  EXPECT_TRUE(client_->bootpRound());
  EXPECT_EQ(param("ip_addr"), "192.0.2.60");
  EXPECT_EQ(param("ip_setby"), "bootp");
  ASSERT_EQ(client_->broadcasts.size(), 1u);
  const uint8_t* request = client_->broadcasts[0].data();
  EXPECT_EQ(Bytes(request + 240, request + dhcp::kMessageSize), Bytes(dhcp::kMessageSize - 240, 0));
  // Only after 120 s the next request.
  client_->script = {silence()};
  EXPECT_FALSE(client_->bootpRound());
  EXPECT_EQ(client_->broadcasts.size(), 1u);
}

// ---------------------------------------------------------------- ARP-ping

// An IPv4 frame from its header on: header length in words, protocol, destination, ICMP type
// at the header's end, total size.
Bytes ipFrame(const char* destination, uint8_t icmpType = 8, uint8_t protocol = 1, int words = 5,
              size_t size = 84) {
  Bytes f(size, 0);
  f[0] = uint8_t(0x40 | words);
  f[9] = protocol;
  const Bytes d = ip(destination), src = ip("192.0.2.1");
  std::copy(src.begin(), src.end(), f.begin() + 12);
  std::copy(d.begin(), d.end(), f.begin() + 16);
  if (size_t(words) * 4 < size) f[size_t(words) * 4] = icmpType;
  return f;
}

TEST(ArpPingFrame, WhichEchoRequestsGiveAnAddress) {
  struct Case {
    const char* name;
    Bytes frame;
    const char* target;  // null: refused
  };
  Bytes withOptions = ipFrame("192.0.2.77", 0, 1, 6);  // ping -R style: ICMP after 24 bytes
  withOptions[24] = 8;
  Bytes typeAt20 = ipFrame("192.0.2.77", 0, 1, 6);  // an 8 in the options is no echo request
  typeAt20[20] = 8;
  const std::vector<Case> cases = {
      {"class C", ipFrame("192.168.1.230"), "192.168.1.230"},
      {"class A", ipFrame("10.0.0.5"), "10.0.0.5"},
      {"IP options", withOptions, "192.0.2.77"},
      {"29 bytes", ipFrame("192.0.2.77", 8, 1, 5, 29), "192.0.2.77"},
      {"28 bytes", ipFrame("192.0.2.77", 8, 1, 5, 28), nullptr},
      {"type inside the options", typeAt20, nullptr},
      {"header longer than the frame", ipFrame("192.0.2.77", 8, 1, 15, 60), nullptr},
      {"header length below 5", ipFrame("192.0.2.77", 8, 1, 4), nullptr},
      {"echo reply", ipFrame("192.0.2.77", 0), nullptr},
      {"UDP", ipFrame("192.0.2.77", 8, 17), nullptr},
      {"multicast", ipFrame("224.0.0.1"), nullptr},
      {"broadcast", ipFrame("192.168.1.255"), nullptr},
      {"link-local", ipFrame("169.254.3.4"), nullptr},
      {"loopback", ipFrame("127.0.0.1"), nullptr},
      {"this network", ipFrame("0.1.2.3"), nullptr},
      {"reserved", ipFrame("240.0.0.1"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size()]);
    std::memcpy(exact.get(), c.frame.data(), c.frame.size());
    IpAddr target;
    EXPECT_EQ(echoRequestTarget(exact.get(), c.frame.size(), &target), c.target != nullptr);
    if (c.target) {
      EXPECT_STREQ(target.text(), c.target);
    }
  }
}

TEST(ArpPingFrame, ClassfulMask) {
  EXPECT_STREQ(classfulMask(IpAddr().fromText("10.0.0.5")).text(), "255.0.0.0");
  EXPECT_STREQ(classfulMask(IpAddr().fromText("172.16.0.1")).text(), "255.255.0.0");
  EXPECT_STREQ(classfulMask(IpAddr().fromText("192.168.1.230")).text(), "255.255.255.0");
  EXPECT_STREQ(classfulMask(IpAddr().fromText("224.0.0.1")).text(), "0.0.0.0");
  testing::internal::CaptureStderr();
  const IpAddr v6 = classfulMask(IpAddr().fromText("2001:db8::1"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "! ERROR, mask() no valid call for IPv6 !\n");
  EXPECT_FALSE(v6.isIpv6() || v6.isSet());
}

TEST_F(DhcpClient, ArpPingAdoptsTheAddressOnlyFromLinkLocal) {
  ArpPingTask task(net_);
  setParam("ip_mask", "255.255.0.0");
  ptable::commit();
  const Bytes frame = ipFrame("10.0.0.5");
  EXPECT_TRUE(task.handleFrame(frame.data(), frame.size()));
  EXPECT_EQ(param("ip_addr"), "10.0.0.5");
  EXPECT_EQ(param("ip_mask"), "255.0.0.0");  // the class's mask replaces the configured one
  EXPECT_EQ(param("ip_setby"), "ping");
  EXPECT_NE(pmxtest::shOut("ip -4 -br addr show eth0").find("10.0.0.5/8"), std::string::npos);
  const std::string saved = pmxtest::shOut("cat " + platform::path("/etc/params.dat"));
  EXPECT_NE(saved.find("ip_addr = 10.0.0.5\n"), std::string::npos);
  // Now on a routable address: echo requests change nothing.
  const Bytes next = ipFrame("192.168.1.230");
  EXPECT_FALSE(task.handleFrame(next.data(), next.size()));
  EXPECT_EQ(param("ip_addr"), "10.0.0.5");
}

}  // namespace
