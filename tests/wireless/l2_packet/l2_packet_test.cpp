// Layer-2 packet sockets on a veth pair in the test's own namespace: eth0 is the station's port,
// eth0p the far end, where the test sends and captures frames with a packet socket of its own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "l2_packet/l2_packet.h"
#include "support/netns.h"
#include "utils/eloop.h"

namespace {

const uint8_t kPae[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const uint8_t kFarMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint8_t kEapolStart[4] = {0x01, 0x01, 0x00, 0x00};

struct Received {
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<uint8_t>> sources;
  size_t stop_after = 1;
};

void onFrame(void* ctx, const uint8_t* src, const uint8_t* buf, size_t len) {
  auto* r = static_cast<Received*>(ctx);
  r->frames.emplace_back(buf, buf + len);
  r->sources.emplace_back(src, src + 6);
  if (r->frames.size() >= r->stop_after) eloop_terminate();
}

// A safety stop so a lost frame fails the test instead of hanging it.
void giveUp(void*, void*) { eloop_terminate(); }

// The far end's raw socket on an interface.
int farSocket(const char* ifname) {
  int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<uint8_t> ethFrame(const uint8_t* dst, const uint8_t* src, uint16_t type, const uint8_t* body,
                              size_t len) {
  std::vector<uint8_t> f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(static_cast<uint8_t>(type >> 8));
  f.push_back(static_cast<uint8_t>(type));
  f.insert(f.end(), body, body + len);
  return f;
}

// The next EAPOL frame captured on fd, or an empty one after a few seconds.
std::vector<uint8_t> captureEapol(int fd) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return {};
    uint8_t buf[2000];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n >= 14 && buf[12] == 0x88 && buf[13] == 0x8e) return std::vector<uint8_t>(buf, buf + n);
  }
}

// Until the kernel has seen the carrier (its link watch runs deferred, later under load) the
// port's queue drops what is sent; waits for the link to report state UP.
bool waitUp(const char* ifname) {
  for (int i = 0; i < 1000; ++i) {
    std::string out;
    pmxtest::sh(std::string("ip -o link show dev ") + ifname, &out);
    if (out.find("state UP") != std::string::npos) return true;
    usleep(10000);
  }
  return false;
}

class L2Packet : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p address "
                          "02:00:00:00:00:02 && ip link set eth0 up && ip link set eth0p up"),
              0);
    ASSERT_TRUE(waitUp("eth0"));
    ASSERT_TRUE(waitUp("eth0p"));
    ASSERT_EQ(eloop_init(), 0);
  }
  void TearDown() override {
    eloop_destroy();
    pmxtest::sh("ip link del eth0 2>/dev/null; ip link del br0 2>/dev/null; ip link del p2 2>/dev/null");
  }
};

TEST_F(L2Packet, CookedAndRawSendsArriveAsEapolStart) {
  int far = farSocket("eth0p");
  ASSERT_GE(far, 0);
  for (int raw : {0, 1}) {
    Received r;
    l2_packet_data* l2 = l2_packet_open("eth0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, raw);
    ASSERT_NE(l2, nullptr);
    uint8_t own[6];
    ASSERT_EQ(l2_packet_own_addr(l2, own), 0);
    std::vector<uint8_t> expected = ethFrame(kPae, own, 0x888e, kEapolStart, 4);
    if (raw)
      EXPECT_EQ(l2_packet_transmit(l2, kPae, L2_PACKET_ETH_P_EAPOL, expected.data(), expected.size()), 18);
    else
      EXPECT_EQ(l2_packet_transmit(l2, kPae, L2_PACKET_ETH_P_EAPOL, kEapolStart, 4), 4);
    std::vector<uint8_t> got = captureEapol(far);
    ASSERT_GE(got.size(), expected.size()) << "raw " << raw;
    got.resize(expected.size());  // the veth pads nothing, but stay independent of it
    EXPECT_EQ(got, expected) << "raw " << raw;
    l2_packet_close(l2);
  }
  close(far);
  EXPECT_EQ(l2_packet_transmit(nullptr, kPae, L2_PACKET_ETH_P_EAPOL, kEapolStart, 4), -1);
}

TEST_F(L2Packet, FarEndFrameReachesTheHandlerWithItsSource) {
  Received r;
  l2_packet_data* l2 = l2_packet_open("eth0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0);
  ASSERT_NE(l2, nullptr);
  int far = farSocket("eth0p");
  std::vector<uint8_t> frame = ethFrame(kPae, kFarMac, 0x888e, kEapolStart, 4);
  ASSERT_EQ(send(far, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  eloop_add_timeout(5, 0, giveUp, nullptr, nullptr);
  eloop_run();
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.sources[0], std::vector<uint8_t>(kFarMac, kFarMac + 6));
  r.frames[0].resize(4);
  EXPECT_EQ(r.frames[0], std::vector<uint8_t>(kEapolStart, kEapolStart + 4));
  close(far);
  l2_packet_close(l2);
}

TEST_F(L2Packet, IpAddressAndNameLimits) {
  Received r;
  l2_packet_data* l2 = l2_packet_open("eth0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0);
  ASSERT_NE(l2, nullptr);
  char text[32];
  EXPECT_EQ(l2_packet_ip_address(l2, text, sizeof text), -1);
  ASSERT_EQ(pmxtest::sh("ip addr add 192.0.2.10/24 dev eth0"), 0);
  ASSERT_EQ(l2_packet_ip_address(l2, text, sizeof text), 0);
  EXPECT_STREQ(text, "192.0.2.10");
  EXPECT_EQ(l2_packet_ip_address(l2, text, 10), -1);  // does not fit
  l2_packet_close(l2);

  // A name of 16 or more characters is refused rather than cut to another interface's name.
  ASSERT_EQ(pmxtest::sh("ip link add abcdefghijklmno type veth peer name abcp"), 0);
  EXPECT_EQ(l2_packet_open("abcdefghijklmnoZ", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0), nullptr);
  EXPECT_EQ(l2_packet_open("", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0), nullptr);
  EXPECT_EQ(l2_packet_open("nosuch0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0), nullptr);
  l2 = l2_packet_open("abcdefghijklmno", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0);
  EXPECT_NE(l2, nullptr);
  l2_packet_close(l2);
  pmxtest::sh("ip link del abcdefghijklmno");
}

// A stop frame from the far end to the PAE group ends the loop once it is delivered; frames sent
// before it are in the sockets' queues by then.
void runUntilMarker(int far, Received* r) {
  static const uint8_t marker[4] = {0x01, 0x00, 0x00, 0x00};
  std::vector<uint8_t> frame = ethFrame(kPae, kFarMac, 0x888e, marker, 4);
  ASSERT_EQ(send(far, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  r->stop_after = r->frames.size() + 1;
  for (;;) {
    eloop_add_timeout(5, 0, giveUp, nullptr, nullptr);
    eloop_run();
    eloop_remove_timeouts(giveUp, nullptr, nullptr);
    if (r->frames.empty() || r->frames.size() < r->stop_after) return;  // given up
    const std::vector<uint8_t>& last = r->frames.back();
    if (last.size() >= 4 && memcmp(last.data(), marker, 4) == 0) {
      r->frames.pop_back();
      r->sources.pop_back();
      // Drain what the other socket still holds.
      r->stop_after = 1000;
      eloop_add_timeout(0, 200000, giveUp, nullptr, nullptr);
      eloop_run();
      return;
    }
    r->stop_after = r->frames.size() + 1;
  }
}

TEST_F(L2Packet, BridgeCompanionDeliversEachFrameOnce) {
  ASSERT_EQ(pmxtest::sh("ip link add br0 type bridge && ip link add p2 type veth peer name p2p && "
                        "ip link set eth0 master br0 && ip link set p2 master br0 && "
                        "ip link set p2p address 02:00:00:00:00:04 && "
                        "ip link set br0 up && ip link set p2 up && ip link set p2p up"),
            0);
  for (const char* ifname : {"br0", "p2", "p2p"}) ASSERT_TRUE(waitUp(ifname)) << ifname;
  Received r;
  l2_packet_data* l2 = l2_packet_open_bridge("br0", "eth0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0);
  ASSERT_NE(l2, nullptr);
  ASSERT_GE(l2->fd_br_rx, 0);
  int far = farSocket("eth0p");
  int second = farSocket("p2p");
  ASSERT_GE(far, 0);
  ASSERT_GE(second, 0);

  // The bridge does not pass the PAE group up: these two reach the companion and keep it open.
  std::vector<uint8_t> start = ethFrame(kPae, kFarMac, 0x888e, kEapolStart, 4);
  send(far, start.data(), start.size(), 0);
  start[17] = 0x01;
  send(far, start.data(), start.size(), 0);
  runUntilMarker(far, &r);
  EXPECT_EQ(r.frames.size(), 2u);
  EXPECT_GE(l2->fd_br_rx, 0);

  // Broadcast: seen by br0 and by eth0, delivered once.
  r.frames.clear();
  const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  const uint8_t body[4] = {0x01, 0x00, 0x00, 0x07};
  std::vector<uint8_t> b = ethFrame(bcast, kFarMac, 0x888e, body, 4);
  send(far, b.data(), b.size(), 0);
  runUntilMarker(far, &r);
  EXPECT_EQ(r.frames.size(), 1u);

  // Two identical frames to br0's address through the second port: both delivered.
  r.frames.clear();
  uint8_t br_mac[6];
  l2_packet_own_addr(l2, br_mac);
  const uint8_t second_mac[6] = {0x02, 0, 0, 0, 0, 0x04};
  std::vector<uint8_t> u = ethFrame(br_mac, second_mac, 0x888e, body, 4);
  send(second, u.data(), u.size(), 0);
  send(second, u.data(), u.size(), 0);
  runUntilMarker(far, &r);
  EXPECT_EQ(r.frames.size(), 2u);

  // The station's own frame, seen on eth0 on its way out: never.
  r.frames.clear();
  const uint8_t own_body[4] = {0x01, 0x01, 0x00, 0x09};
  ASSERT_EQ(l2_packet_transmit(l2, kPae, L2_PACKET_ETH_P_EAPOL, own_body, 4), 4);
  runUntilMarker(far, &r);
  EXPECT_EQ(r.frames.size(), 0u);

  close(far);
  close(second);
  l2_packet_close(l2);
}

TEST_F(L2Packet, CompanionClosesWhenTheBridgeDeliversFirst) {
  ASSERT_EQ(pmxtest::sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set br0 up"), 0);
  ASSERT_TRUE(waitUp("br0"));
  Received r;
  l2_packet_data* l2 = l2_packet_open_bridge("br0", "eth0", nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, &r, 0);
  ASSERT_NE(l2, nullptr);
  ASSERT_GE(l2->fd_br_rx, 0);
  int far = farSocket("eth0p");
  uint8_t br_mac[6];
  l2_packet_own_addr(l2, br_mac);
  std::vector<uint8_t> u = ethFrame(br_mac, kFarMac, 0x888e, kEapolStart, 4);
  send(far, u.data(), u.size(), 0);
  eloop_add_timeout(5, 0, giveUp, nullptr, nullptr);
  eloop_run();
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(l2->fd_br_rx, -1);
  close(far);
  l2_packet_close(l2);
}

}  // namespace
