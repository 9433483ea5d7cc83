// The UDP server task base in a network namespace of the test's own, as product 339 (four
// ports, VLANs): eth0 is one end of a virtual cable whose other end, eth0p, sends to the
// groups. Sockets per slot, the wait over descriptors above 1023 through a rebuild, each group
// datagram read once, the rebind; and "Bonjour" ending with its goodbye when a network change
// finds bonjour off.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/udp.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "params/ptable.h"
#include "support/netns.h"
#include "support/product_root.h"

using pmxtest::sh;
using namespace std::chrono_literals;

namespace {

// Product 339 on the simulated platform, eth0 at 192.0.2.10 on a cable to eth0p (192.0.2.1), which
// may send from an address of the same namespace.
class Appliance : public pmxtest::ProductRoot {
public:
  Appliance() : ProductRoot("339", true) {}

protected:
  void prepare() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    ASSERT_EQ(sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up && "
                 "ip addr add 192.0.2.1/24 dev eth0p && "
                 "sysctl -qw net.ipv4.conf.all.accept_local=1 net.ipv4.conf.all.rp_filter=0"),
              0);
  }
  void ready() override {
    lanNetIf.setName("eth0");
    lanNetIf.openSocket();
    lanNetIf.setUp();
    ASSERT_EQ(sh("ip addr add 192.0.2.10/24 dev eth0 && "
                 "sysctl -qw net.ipv4.conf.eth0.accept_local=1 net.ipv4.conf.eth0.rp_filter=0"),
              0);
  }
};
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new Appliance);

void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_TRUE(p->set(value, -1) || p->validate(value)) << name << " = " << value;
}

class Server : public ServerTask {
public:
  Server() : ServerTask("SLP", 427, &ipSlpGroup, &ipAllHosts) {}
  using ServerTask::onMessage;

protected:
  void run() override {}
};

std::string boundDevice(const Socket* s) {
  char name[IFNAMSIZ] = {};
  socklen_t n = sizeof name;
  getsockopt(s->fd, SOL_SOCKET, SO_BINDTODEVICE, name, &n);
  return name;
}

// A datagram from the far end of the cable to group:port.
void sendFromPeer(const char* group, int port, const std::string& payload) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "eth0p", 6);
  ip_mreqn via{};
  via.imr_ifindex = int(if_nametoindex("eth0p"));
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via);
  const unsigned char off = 0;
  setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = IpAddr().fromText(group).ipv4();
  EXPECT_EQ(sendto(s, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(payload.size()));
  close(s);
}

TEST(ServerTask, SlotsFollowTheVlanParameters) {
  setParam("ip4vlan_mgmt_untag", "on");
  setParam("ip4vlan_on_2", "on");
  setParam("ip4vlan_id_2", "20");
  setParam("ip4vlan_addr_2", "198.51.100.10");
  setParam("ip4vlan_mgmt", "off");
  lanNetIf.configureVlans();
  Server server;
  ASSERT_TRUE(server.openSockets(&lanNetIf, true));
  EXPECT_EQ(server.slotCount(), 5);
  for (int slot = 0; slot < ServerTask::kSlots; ++slot)
    for (int place = 0; place < 3; ++place) {
      Socket* s = server.socketAt(slot, place);
      const bool used = slot == 0 || slot == 2;
      ASSERT_EQ(s != nullptr, used) << slot << "/" << place;
      if (!used) continue;
      EXPECT_EQ(boundDevice(s), slot == 0 ? "eth0" : "eth0.20");
      EXPECT_EQ(s->localAddr.port(), 427);
      const char* address[] = {"0.0.0.0", "224.0.1.22", "224.0.0.1"};
      EXPECT_STREQ(s->localAddr.text(), address[place]);
    }
  // Unicast sockets take no group datagrams.
  int all = 1;
  socklen_t n = sizeof all;
  getsockopt(server.socketAt(2, 0)->fd, IPPROTO_IP, IP_MULTICAST_ALL, &all, &n);
  EXPECT_EQ(all, 0);

  // An address change reopens the unicast sockets alone.
  const int group = server.socketAt(2, 1)->fd;
  TaskMessage msg;
  msg.code = MSG_ADDRESS_CHANGED | MSG_EVENT;
  EXPECT_EQ(server.onMessage(msg), int(MSG_EVENT));
  EXPECT_EQ(server.socketAt(2, 1)->fd, group);
  ASSERT_GE(server.socketAt(2, 0)->fd, 0);
  EXPECT_EQ(server.socketAt(2, 0)->localAddr.port(), 427);
  EXPECT_EQ(boundDevice(server.socketAt(2, 0)), "eth0.20");
  EXPECT_FALSE(server.rebuilt());

  // Neither the untagged LAN nor a VLAN: nothing, and that is no failure.
  setParam("ip4vlan_mgmt_untag", "off");
  setParam("ip4vlan_on_2", "off");
  lanNetIf.configureVlans();
  ASSERT_TRUE(server.openSockets(&lanNetIf, true));
  for (int slot = 0; slot < ServerTask::kSlots; ++slot)
    for (int place = 0; place < 3; ++place) EXPECT_EQ(server.socketAt(slot, place), nullptr);
  Buffer buffer;
  Socket *ready = nullptr, *unicast = nullptr;
  EXPECT_EQ(server.receive(buffer, 5, &ready, &unicast), -1);
  EXPECT_EQ(ready, nullptr);
  setParam("ip4vlan_mgmt_untag", "on");
}

TEST(ServerTask, WaitAboveDescriptor1023GoesOnThroughARebuildAndReadsEachGroupDatagramOnce) {
  // Descriptors up to 1100 taken: the sockets come above them.
  rlimit limit{4096, 4096};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> filler;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1100; fd = dup(fd))
    filler.push_back(fd);
  setParam("ip4vlan_mgmt_untag", "on");
  Server server;
  ASSERT_TRUE(server.openSockets(&lanNetIf, true));
  ASSERT_GT(server.socketAt(0, 1)->fd, 1023);

  std::thread peer([&] {
    std::this_thread::sleep_for(100ms);
    TaskMessage msg;
    msg.code = MSG_NETWORK_CHANGED;
    server.postMessage(msg);
    std::this_thread::sleep_for(300ms);
    sendFromPeer("224.0.1.22", 427, "first");
  });
  Buffer buffer;
  Socket *ready = nullptr, *unicast = nullptr;
  const auto begin = std::chrono::steady_clock::now();
  const int n = server.receive(buffer, 300, &ready, &unicast);
  peer.join();
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 350ms);  // the message ended no wait
  ASSERT_EQ(n, 5);
  EXPECT_EQ(std::string(buffer.cursor, 5), "first");
  EXPECT_TRUE(server.rebuilt());
  EXPECT_EQ(ready, server.socketAt(0, 1));
  EXPECT_EQ(unicast, server.socketAt(0, 0));
  EXPECT_STREQ(ready->peerAddr.text(), "192.0.2.1");
  // Neither the unicast socket nor another receiver has it too.
  EXPECT_EQ(server.receive(buffer, 20, &ready, &unicast), -1);

  sendFromPeer("224.0.0.1", 427, "second");
  ASSERT_EQ(server.receive(buffer, 100, &ready, &unicast), 6);
  EXPECT_EQ(ready, server.socketAt(0, 2));
  EXPECT_EQ(unicast, server.socketAt(0, 0));
  EXPECT_EQ(server.receive(buffer, 20, &ready, &unicast), -1);
  server.closeSockets();
  for (int fd : filler) close(fd);
}

// The goodbye's shape: a response whose answers are PTR records with TTL 0.
bool isGoodbye(const uint8_t* m, size_t n) {
  if (n < 12 || m[2] != 0x84 || m[3] != 0 || m[7] == 0) return false;
  size_t at = 12;
  for (int i = 0; i < m[7]; ++i) {
    while (at < n && m[at] != 0 && (m[at] & 0xC0) != 0xC0) at += 1 + m[at];
    if (at >= n) return false;
    at += (m[at] & 0xC0) == 0xC0 ? 2 : 1;
    if (at + 10 > n) return false;
    const bool ptr = m[at] == 0 && m[at + 1] == 12;
    const bool zero = m[at + 4] == 0 && m[at + 5] == 0 && m[at + 6] == 0 && m[at + 7] == 0;
    if (!ptr || !zero) return false;
    at += 10 + size_t(m[at + 8] << 8 | m[at + 9]);
  }
  return true;
}

TEST(Bonjour, NetworkChangeWithBonjourOffEndsTheTaskWithItsGoodbye) {
  setParam("ip4vlan_mgmt_untag", "on");
  setParam("bonjour", "on");
  setParam("ip_addr", "192.0.2.10");
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, "eth0p", 6);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(5353);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  ip_mreqn group{};
  group.imr_multiaddr.s_addr = ipMdnsGroup.ipv4();
  group.imr_ifindex = int(if_nametoindex("eth0p"));
  ASSERT_EQ(setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0);
  timeval tick{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);

  // Two starts at once (main and a watcher): one task takes the running mark, the other ends.
  ASSERT_GT(startBonjour(lanNetIf, 80, 443), 0);
  startBonjour(lanNetIf, 80, 443);
  for (int i = 0; i < 50 && bonjourRunningId() == -1; ++i) std::this_thread::sleep_for(20ms);
  const int id = bonjourRunningId();
  ASSERT_GT(id, 0);
  EXPECT_EQ(startBonjour(lanNetIf, 80, 443), -1);
  TaskMessage none;
  for (int i = 0; i < 50 && Task::sendByName("Bonjour", none) > 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Task::sendByName("Bonjour", none), 1);
  uint8_t m[9000];
  int probes = 0;
  for (int i = 0; i < 30 && probes == 0; ++i) {
    const ssize_t n = recv(s, m, sizeof m, 0);
    probes += n >= 12 && m[2] == 0 && m[3] == 0;
  }
  EXPECT_GT(probes, 0);
  EXPECT_EQ(bonjourRunningId(), id);

  // A network change that still finds bonjour on keeps it.
  TaskMessage msg;
  msg.code = MSG_NETWORK_CHANGED;
  Task::sendById(id, msg);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(bonjourRunningId(), id);

  setParam("bonjour", "off");
  Task::sendById(id, msg);
  bool goodbye = false;
  for (int i = 0; i < 30 && !goodbye; ++i) {
    const ssize_t n = recv(s, m, sizeof m, 0);
    goodbye = n > 0 && isGoodbye(m, size_t(n));
  }
  EXPECT_TRUE(goodbye);
  for (int i = 0; i < 50 && bonjourRunningId() != -1; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(bonjourRunningId(), -1);
  close(s);
  setParam("bonjour", "on");
}

}  // namespace
