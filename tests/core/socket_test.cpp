// Sockets in the sandbox: this process works in the appliance's network namespace (eth0
// 192.0.2.10, 2001:db8::10) and its peers run in the peer namespace (192.0.2.1, 2001:db8::1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/task.h"
#include "net/netif.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/sandbox.h"

namespace fs = std::filesystem;
using pmxtest::PeerCommand;
using pmxtest::Sandbox;

namespace {

// Destination MAC for frames sent from the packet socket; the capture case expects it as the
// destination in tcpdump's link-level output.
constexpr uint8_t kPeerMac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// Hands the predicate to Sandbox::waitFor with a default of 10000 ms, so callers that pass no
// limit get ten seconds.
bool eventually(const std::function<bool()>& pred, int ms = 10000) {
  return Sandbox::waitFor(pred, ms);
}

// A task that runs a body and counts the messages it handles; it says when it is gone.
class FnTask : public Task {
public:
  using Body = std::function<void(FnTask&)>;
  // The flag is shared so inTask can still read it after the task object has been destroyed.
  FnTask(Body body, std::shared_ptr<std::atomic<bool>> gone)
      : Task("SockTest"), body_(std::move(body)), gone_(std::move(gone)) {}
  // The destructor, not the end of run(), sets the flag. A task ended by MSG_TERMINATE inside a
  // wait still counts as gone even though its body never returns.
  ~FnTask() override { *gone_ = true; }
  int messages = 0;

protected:
  void run() override { body_(*this); }
  // Every message that reaches the task goes through here before the base handler. The cases that
  // send MSG_EVENT and MSG_NETWORK_CHANGED expect a count of 2, which proves both were handled
  // while the socket waited.
  int onMessage(TaskMessage& msg) override {
    ++messages;
    return Task::onMessage(msg);
  }

private:
  Body body_;
  std::shared_ptr<std::atomic<bool>> gone_;
};

// Starts body in a task, lets `meanwhile` work with the task's id, and waits until the
// task is gone.
void inTask(FnTask::Body body, const std::function<void(int)>& meanwhile = {}) {
  // Created before the task so the destructor always has a live flag to set.
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto* task = new FnTask(std::move(body), gone);
  // start returns the task id; the check below treats anything not above 0 as a failed start.
  int id = task->start(TASK_STACK);
  ASSERT_GT(id, 0);
  // Runs on the test thread while the body runs in the task, so messages sent here arrive during
  // the body's wait.
  if (meanwhile) meanwhile(id);
  // Waits at most the 10 s default of eventually; a task that never ends fails here rather than
  // hanging the test.
  ASSERT_TRUE(eventually([&] { return gone->load(); })) << "the task did not end";
}

// A default-constructed TaskMessage with only the code set; the tests send no payload.
TaskMessage message(uint32_t code) {
  TaskMessage m;
  m.code = code;
  return m;
}

// The buffer is zero-filled and one byte longer than IFNAMSIZ, so the name is always terminated. A
// socket bound to no device reads back as "", and a failed getsockopt gives "?".
std::string boundDevice(int fd) {
  char name[IFNAMSIZ + 1] = {};
  socklen_t length = sizeof name;
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &length) != 0) return "?";
  return name;
}

// Returns the bound path as the kernel reports it, or "?" when getsockname fails.
std::string unixName(int fd) {
  sockaddr_un addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "?";
  return addr.sun_path;
}

// lstat does not follow a symlink, so only an actual socket node counts.
bool isSocketFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Parses the text and sets the port in one step for peerAddr assignments.
IpAddr address(const char* text, int port) {
  IpAddr a;
  a.fromText(text);
  a.setPort(uint16_t(port));
  return a;
}

// Waits until a peer listens on the port ("t" TCP, "u" UDP).
bool peerListens(const Sandbox& sb, char protocol, int port) {
  // Asks the peer for listening sockets up to 100 times, 0.1 s apart, so it gives up after about
  // 10 s. The trailing space in the grep pattern keeps port 7031 from matching 70310.
  return sb.peer("for i in $(seq 100); do ss -Hl" + std::string(1, protocol) +
                 "n | grep -q ':" + std::to_string(port) +
                 " ' && exit 0; sleep 0.1; done; exit 1") == 0;
}

// Internet one's-complement sum over big-endian 16-bit words. An odd last byte is padded with a
// zero low byte, and carries are folded back in. For example, a sum of 0x1FFFE folds to 0xFFFE + 1
// = 0xFFFF, and its complement is 0x0000.
uint16_t checksum(const void* data, size_t length) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t sum = 0;
  // The i + 1 < length bound stops before a lone last byte, which the next line adds separately.
  for (size_t i = 0; i + 1 < length; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (length & 1) sum += uint32_t(p[length - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

// An IPv4 UDP packet (without checksum in the UDP header, which IPv4 allows).
std::string udpPacket(const char* from, int fromPort, const char* to, int toPort,
                      const std::string& payload) {
  // Zero-filled, so every field not set below, including the IP id, fragment bits and UDP
  // checksum, is 0. For the 9-byte "pmx-frame" the packet is 20 + 8 + 9 = 37 bytes.
  std::string packet(sizeof(iphdr) + sizeof(udphdr) + payload.size(), '\0');
  auto* ip = reinterpret_cast<iphdr*>(packet.data());
  ip->version = 4;
  // ihl counts 32-bit words: 5 × 4 = 20 bytes, the iphdr with no options.
  ip->ihl = 5;
  ip->tot_len = htons(uint16_t(packet.size()));
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  inet_pton(AF_INET, from, &ip->saddr);
  inet_pton(AF_INET, to, &ip->daddr);
  // Computed while the check field is still zero from the fill. checksum returns a host-order
  // value built from big-endian words, hence the htons.
  ip->check = htons(checksum(ip, sizeof *ip));
  auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof *ip);
  udp->source = htons(uint16_t(fromPort));
  udp->dest = htons(uint16_t(toPort));
  // UDP length covers header and payload only: 8 + 9 = 17 for "pmx-frame".
  udp->len = htons(uint16_t(sizeof *udp + payload.size()));
  memcpy(packet.data() + sizeof *ip + sizeof *udp, payload.data(), payload.size());
  return packet;
}

// PMX_BUILD_DIR in the environment overrides the compiled-in build directory.
std::string probe() {
  const char* build = std::getenv("PMX_BUILD_DIR");
  return std::string(build ? build : PMX_BUILD_DIR) + "/tests/core/socket_probe";
}

// The number of connect calls in an strace -c summary.
int connectCalls(const std::string& summary) {
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() >= 5 && w.back() == "connect") return std::stoi(w[3]);
  }
  return 0;
}

// One sandbox for the program: the first suite enters its appliance namespace, the others
// share it, and it is left once every suite is done.
class SocketSandbox : public ::testing::Test {
public:
  // Called once from the global environment's TearDown after all suites. hostNs stays -1 when the
  // namespace was never entered, and nulling sb means a second call does nothing.
  static void leave() {
    // Back home first: taking the sandbox down ends every process still inside.
    if (hostNs >= 0) {
      setns(hostNs, CLONE_NEWNET);
      close(hostNs);
      hostNs = -1;
    }
    delete sb;
    sb = nullptr;
  }

protected:
  // sb is static and shared by every suite deriving from this class, so only the first call builds
  // the sandbox. If the sandbox fails, the method returns with entered false, and SetUp then fails
  // each test with the sandbox's error.
  static void SetUpTestSuite() {
    if (sb) return;
    sb = new Sandbox({.staticNet = true, .start = false});
    if (!sb->ok()) return;
    // thread-self records this thread's namespace, since setns below switches only the calling
    // thread. Threads it starts afterwards inherit the appliance namespace.
    hostNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int ns = open(("/run/netns/" + sb->appNetns()).c_str(), O_RDONLY | O_CLOEXEC);
    entered = ns >= 0 && setns(ns, CLONE_NEWNET) == 0;
    if (ns >= 0) close(ns);
    // Points the program's paths at the sandbox root, so paths such as /var used by the
    // Unix-socket cases land where sb.path finds them.
    platform::setRoot(sb->root());
    lanNetIf.setName("eth0");
    lanNetIf.openSocket();  // in the appliance's namespace
  }

  // Both checks are fatal, so no test body runs outside the appliance namespace.
  void SetUp() override {
    ASSERT_TRUE(sb->ok()) << sb->error();
    ASSERT_TRUE(entered) << "could not enter " << sb->appNetns();
  }

  // Lives for the whole program and is deleted only by leave().
  static inline Sandbox* sb = nullptr;
  // The host namespace descriptor, kept open so leave() can return to it.
  static inline int hostNs = -1;
  // Set only when setns succeeded; SetUp refuses to run tests without it.
  static inline bool entered = false;
};

// Runs leave() after every test suite has finished, so the namespace is left only once.
struct LeaveSocketSandbox : ::testing::Environment {
  void TearDown() override { SocketSandbox::leave(); }
};
// The registration happens during static initialisation, before any test runs; gtest then owns the
// environment object.
const auto* const leaving = ::testing::AddGlobalTestEnvironment(new LeaveSocketSandbox);

// Edge cases of the socket layer, one test each, in this order (later ones use the VLAN
// parameters earlier ones set).
struct EdgeCase {
  // Test text, also turned into the test name by caseName.
  const char* name;
  // Gets the sandbox for cases that run commands or need its paths.
  void (*check)(const Sandbox& sb);
};

const EdgeCase kEdgeCases[] = {
    {"wait4read: time-out 0 on an idle socket; no descriptor",
     [](const Sandbox&) {
       Socket s(nullptr, &lanNetIf, -1);
       int error = 0;
       // No open descriptor yet: the wait returns 0 at once with SOCK_NO_FD.
       EXPECT_EQ(wait4read(&s, 0, &error, true), 0);
       EXPECT_EQ(error, SOCK_NO_FD);
       ASSERT_TRUE(s.open(AF_INET, SOCK_DGRAM));
       ASSERT_TRUE(s.bindLocal(0, true, 0));
       // Once bound and idle, time-out 0 yields 0 with SOCK_TIMEOUT, and the socket's closedFlag
       // is expected to read 1 afterwards.
       EXPECT_EQ(wait4read(&s, 0, &error, true), 0);
       EXPECT_EQ(error, SOCK_TIMEOUT);
       EXPECT_EQ(s.closedFlag, 1);
     }},
    {"a descriptor above 1023: time-out 0, a datagram, room to write",
     [](const Sandbox&) {
       rlimit limit{};
       ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
       // Descriptor 1500 needs a soft limit above it; both limits are raised to 2048 only when the
       // current one would not allow it.
       if (limit.rlim_cur <= 1500) {
         limit.rlim_cur = 2048;
         limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 2048);
         ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
       }
       Socket s(nullptr, &lanNetIf, -1), sender(nullptr, &lanNetIf, -1);
       ASSERT_TRUE(s.open(AF_INET, SOCK_DGRAM));
       ASSERT_TRUE(s.bindLocal(0, false, 0));
       // Moves the socket beyond the 1024 descriptors an fd_set holds. The original is closed and
       // s.fd patched, so the Socket owns only 1500.
       ASSERT_EQ(dup2(s.fd, 1500), 1500);
       close(s.fd);
       s.fd = 1500;
       int error = 0;
       EXPECT_EQ(wait4read(&s, 0, &error, true), 0);
       EXPECT_EQ(error, SOCK_TIMEOUT);
       ASSERT_TRUE(sender.open(AF_INET, SOCK_DGRAM));
       // The sender is unbound. It targets s.localAddr, which bindLocal with false filled with the
       // interface address and chosen port.
       ASSERT_EQ(sendto(sender.fd, "x", 1, 0, s.localAddr.sockAddr(), s.localAddr.sockLen()), 1);
       error = 0;
       // With the datagram queued, a 100-tick wait reports readable (1) instead of timing out.
       EXPECT_EQ(wait4read(&s, 100, &error, true), 1);
       // Writable at once: 1 with error left at 0, unlike the full-buffer case where time-out 0
       // also returns 1 but with SOCK_TIMEOUT.
       EXPECT_EQ(s.wait4write(0, &error, true), 1);
       EXPECT_EQ(error, 0);
     }},
    {"a hang-up of the owner's pipe alone fails the wait; the socket is not readable",
     [](const Sandbox&) {
       int result = -1, error = 0;
       // The body returns early on any set-up failure, leaving result at -1 so the expectations
       // below fail.
       inTask([&](FnTask& self) {
         Socket s(&self, &lanNetIf, -1);
         if (!s.open(AF_INET, SOCK_DGRAM) || !s.bindLocal(0, true, 0)) return;
         // A pipe whose writer is gone stands in for the task's own for this one wait.
         const int saved = dup(self.pipeFd());
         // Closing the write end leaves a read end that reports hang-up. It is duplicated over the
         // task's own pipe descriptor for one wait, then the saved original is put back.
         int hungUp[2];
         if (saved < 0 || pipe2(hungUp, O_CLOEXEC) != 0) return;
         close(hungUp[1]);
         dup2(hungUp[0], self.pipeFd());
         close(hungUp[0]);
         // The socket has nothing to read, so only the pipe's hang-up can end this wait; the case
         // expects 0 with -EPIPE.
         result = wait4read(&s, 300, &error, true);
         dup2(saved, self.pipeFd());
         close(saved);
       });
       EXPECT_EQ(result, 0);
       EXPECT_EQ(error, -EPIPE);
     }},
    {"wait4write on a full send buffer: time-out 0 lets the writer try again",
     [](const Sandbox&) {
       // Neither socket is given an owner task, so no message pipe takes part in these waits.
       Socket listener(nullptr, &lanNetIf, -1), client(nullptr, &lanNetIf, -1);
       ASSERT_TRUE(listener.open(AF_INET, SOCK_STREAM));
       ASSERT_TRUE(listener.bindLocal(0, false, 0));
       ASSERT_TRUE(listener.listen(8));
       ASSERT_TRUE(client.open(AF_INET, SOCK_STREAM));
       ASSERT_TRUE(client.setNonBlocking());
       client.peerAddr.assign(listener.localAddr);
       ASSERT_TRUE(client.connect(300));
       // Nobody accepts or reads: the queues fill up.
       char chunk[4096] = {};
       // MSG_NOSIGNAL avoids SIGPIPE. The non-blocking socket stops with EAGAIN once the send and
       // receive queues are full, since nobody accepts.
       while (send(client.fd, chunk, sizeof chunk, MSG_NOSIGNAL) > 0) {
       }
       ASSERT_EQ(errno, EAGAIN);
       int error = 0;
       // On a full buffer, time-out 0 still returns 1 (go ahead and retry the write) but reports
       // SOCK_TIMEOUT and sets closedFlag to 1.
       EXPECT_EQ(client.wait4write(0, &error, true), 1);
       EXPECT_EQ(error, SOCK_TIMEOUT);
       EXPECT_EQ(client.closedFlag, 1);
       error = 0;
       // A real time-out of 5 ticks on the same full buffer returns 0 instead.
       EXPECT_EQ(client.wait4write(5, &error, true), 0);
       EXPECT_EQ(error, SOCK_TIMEOUT);
     }},
    {"a network change ends wait4read; other messages are handled on the way",
     [](const Sandbox&) {
       int result = -1, error = 0, handled = 0, closed = -1;
       inTask(
           [&](FnTask& self) {
             Socket s(&self, &lanNetIf, -1);
             if (!s.open(AF_INET, SOCK_DGRAM) || !s.bindLocal(0, true, 0)) return;
             // Sentinel value: the network change must end the wait without touching error.
             error = 77;
             // Both messages are sent from the test thread while this 3000-tick wait runs; the
             // wait ends well before the time-out.
             result = wait4read(&s, 3000, &error, true);
             handled = self.messages;
             closed = s.closedFlag;
           },
           [](int id) {
             EXPECT_EQ(Task::sendById(id, message(MSG_EVENT)), 0);
             EXPECT_EQ(Task::sendById(id, message(MSG_NETWORK_CHANGED)), 0);
           });
       EXPECT_EQ(result, 0);
       EXPECT_EQ(error, 77);
       EXPECT_EQ(handled, 2);
       // closedFlag stays 0, unlike the time-out-0 case.
       EXPECT_EQ(closed, 0);
     }},
    {"terminate in a wait ends the task",
     [](const Sandbox&) {
       // Set only if wait4read returns; inTask still sees the task gone through its destructor.
       std::atomic<bool> returned{false};
       inTask(
           [&](FnTask& self) {
             Socket s(&self, &lanNetIf, -1);
             if (!s.open(AF_INET, SOCK_DGRAM) || !s.bindLocal(0, true, 0)) return;
             // A time-out of -1 and no error pointer; only the terminate message can end this
             // wait.
             wait4read(&s, -1, nullptr, true);
             returned = true;
           },
           [](int id) { EXPECT_EQ(Task::sendById(id, message(MSG_TERMINATE)), 0); });
       EXPECT_FALSE(returned);
     }},
    {"bindLocal: the chosen port, the any address, the interface's, a VLAN entry's, ::",
     [](const Sandbox&) {
       Socket any(nullptr, &lanNetIf, -1), own(nullptr, &lanNetIf, -1),
           vlan(nullptr, &lanNetIf, 5), entry(nullptr, &lanNetIf, -1), v6(nullptr, &lanNetIf, -1);
       ASSERT_TRUE(any.open(AF_INET, SOCK_DGRAM));
       // Port 0 lets the kernel choose; getsockname below checks that localAddr holds the chosen
       // port. The Socket's own port field stays 0.
       ASSERT_TRUE(any.bindLocal(0, true, 0));
       sockaddr_in bound{};
       socklen_t length = sizeof bound;
       ASSERT_EQ(getsockname(any.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
       EXPECT_NE(any.localAddr.port(), 0);
       EXPECT_EQ(any.localAddr.port(), ntohs(bound.sin_port));
       EXPECT_STREQ(any.localAddr.text(), "0.0.0.0");
       EXPECT_EQ(any.port, 0);

       // Unbound, the local address is the interface's; bound, the bound one.
       IpAddr local;
       ASSERT_TRUE(own.open(AF_INET, SOCK_DGRAM));
       // Before any bind, localAddress reports the interface's address.
       ASSERT_TRUE(own.localAddress(local));
       EXPECT_STREQ(local.text(), "192.0.2.10");
       // false binds to the interface address instead of the any address.
       ASSERT_TRUE(own.bindLocal(7040, false, 0));
       EXPECT_STREQ(own.localAddr.text(), "192.0.2.10");
       EXPECT_EQ(own.localAddr.port(), 7040);
       ASSERT_TRUE(vlan.open(AF_INET, SOCK_DGRAM));
       ASSERT_TRUE(vlan.bindLocal(7040, false, 0));
       EXPECT_STREQ(vlan.localAddr.text(), "192.0.2.50");

       Param* p = ptable::find("ip4vlan_addr_1");
       ASSERT_NE(p, nullptr);
       // A nonzero return from set counts as success here. This value stays set for the cases that
       // follow.
       ASSERT_NE(p->set("192.0.2.50", -1), 0);
       ASSERT_TRUE(entry.open(AF_INET, SOCK_DGRAM));
       // Last argument 1 picks the address from the ip4vlan_addr_1 entry just set.
       ASSERT_TRUE(entry.bindLocal(7041, false, 1));
       EXPECT_STREQ(entry.localAddr.text(), "192.0.2.50");

       ASSERT_TRUE(v6.open(AF_INET6, SOCK_STREAM));
       // An AF_INET6 socket bound with false still gets "::" and a kernel-chosen port.
       ASSERT_TRUE(v6.bindLocal(0, false, 0));
       EXPECT_EQ(v6.family, AF_INET6);
       EXPECT_STREQ(v6.localAddr.text(), "::");
       EXPECT_NE(v6.localAddr.port(), 0);
     }},
    {"bindToDevice: the interface, its VLAN device, no interface object",
     [](const Sandbox&) {
       NetIf unnamed;
       Socket lan(nullptr, &lanNetIf, -1), vlan(nullptr, &lanNetIf, 5), none(nullptr, nullptr, 5),
           noName(nullptr, &unnamed, -1);
       for (Socket* s : {&lan, &vlan, &none, &noName}) ASSERT_TRUE(s->open(AF_INET, SOCK_DGRAM));
       // Each socket is checked through getsockopt, so a failed bind must leave no device at all
       // ("").
       EXPECT_TRUE(lan.bindToDevice());
       EXPECT_EQ(boundDevice(lan.fd), "eth0");
       EXPECT_TRUE(vlan.bindToDevice());
       EXPECT_EQ(boundDevice(vlan.fd), "eth0.5");
       EXPECT_FALSE(none.bindToDevice());  // "NoIFace.5" does not exist
       EXPECT_EQ(boundDevice(none.fd), "");
       EXPECT_FALSE(noName.bindToDevice());
       EXPECT_EQ(boundDevice(noName.fd), "");
     }},
    {"force2face: LAN or management VLAN device, descriptor 0, no descriptor",
     [](const Sandbox&) {
       Socket s(nullptr, nullptr, -1);
       ASSERT_TRUE(s.open(AF_INET, SOCK_DGRAM));
       Param* mgmt = ptable::find("ip4vlan_mgmt");
       Param* mgmtId = ptable::find("ip4vlan_mgmt_id");
       ASSERT_TRUE(mgmt && mgmtId);
       ASSERT_NE(mgmt->set("off", -1), 0);
       // With the management VLAN off, the descriptor is bound to the LAN device.
       EXPECT_EQ(force2face(s.fd), 0);
       EXPECT_EQ(boundDevice(s.fd), "eth0");
       ASSERT_NE(mgmt->set("on", -1), 0);
       ASSERT_NE(mgmtId->set("5", -1), 0);
       EXPECT_EQ(force2face(s.fd), 0);
       // On, with id 5, the binding moves to eth0.5.
       EXPECT_EQ(boundDevice(s.fd), "eth0.5");
       // Turned back off so later cases do not inherit the management VLAN.
       ASSERT_NE(mgmt->set("off", -1), 0);
       // A negative descriptor is rejected with -1.
       EXPECT_EQ(force2face(-1), -1);
       // Descriptor 0 is a descriptor like any other.
       int savedStdin = dup(0);
       ASSERT_GE(savedStdin, 0);
       ASSERT_EQ(dup2(s.fd, 0), 0);
       // Clears the device binding inherited from s.fd's socket, so the next check proves
       // force2face(0) set it again.
       setsockopt(0, SOL_SOCKET, SO_BINDTODEVICE, "", 0);
       EXPECT_EQ(force2face(0), 0);
       EXPECT_EQ(boundDevice(0), "eth0");
       // Restores the test program's own stdin.
       dup2(savedStdin, 0);
       close(savedStdin);
     }},
    {"connect on a stream socket that is connected already: connected",
     [](const Sandbox&) {
       Socket listener(nullptr, &lanNetIf, -1), client(nullptr, &lanNetIf, -1);
       ASSERT_TRUE(listener.open(AF_INET, SOCK_STREAM));
       ASSERT_TRUE(listener.bindLocal(0, false, 0));
       ASSERT_TRUE(listener.listen(8));
       ASSERT_TRUE(client.open(AF_INET, SOCK_STREAM));
       client.peerAddr.assign(listener.localAddr);
       // A blocking connect, since setNonBlocking is not called.
       ASSERT_TRUE(client.connect(300));
       // Forces a second attempt on a socket the kernel already holds connected.
       client.state = SOCK_STATE_CLOSED;
       errno = 0;
       EXPECT_TRUE(client.connect(300));
       // The kernel's EISCONN is taken as success, and the state is restored to connected.
       EXPECT_EQ(errno, EISCONN);
       EXPECT_EQ(client.state, SOCK_STATE_CONNECTED);
     }},
    {"connect with the single-attempt bit makes one attempt",
     [](const Sandbox&) {
       Socket s(nullptr, &lanNetIf, -1);
       ASSERT_TRUE(s.open(AF_INET, SOCK_STREAM));
       ASSERT_TRUE(s.setNonBlocking());
       s.peerAddr = address("192.0.2.1", 7042);
       // The non-blocking attempt is still in progress after its one try, so connect returns false
       // with EINPROGRESS and leaves the state closed.
       EXPECT_FALSE(s.connect(CONNECT_ONCE));
       EXPECT_EQ(errno, EINPROGRESS);
       EXPECT_EQ(s.state, SOCK_STATE_CLOSED);
     }},
    {"openUnixDatagram without path: /var/unixsock_<pid>-1, then -2",
     [](const Sandbox& sb) {
       const std::string var = sb.path("/var");
       std::string out;
       // Runs the probe as its own process, so its pid names the files and its counter starts at
       // 1.
       ASSERT_EQ(sb.exec(probe() + " unix", &out), 0) << out;
       int pid = 0;
       ASSERT_EQ(sscanf(out.c_str(), "pid=%d", &pid), 1) << out;
       for (int n : {1, 2}) {
         std::string path = var + "/unixsock_" + std::to_string(pid) + "-" + std::to_string(n);
         EXPECT_TRUE(isSocketFile(path)) << path;
         // The files outlive the probe process, so each one is removed after the check.
         fs::remove(path);
       }
       // Two sockets give exactly two names; a third number must not appear.
       EXPECT_FALSE(fs::exists(var + "/unixsock_" + std::to_string(pid) + "-3"));
     }},
    {"connectUnix and openUnixDatagram remove a stale socket file, never a regular file",
     [](const Sandbox& sb) {
       const std::string var = sb.path("/var");
       const std::string stale = var + "/stale", plain = var + "/plain";
       {
         Socket gone(nullptr, nullptr, -1);
         // The argument is a program path; the kernel reports it under the sandbox root, which is
         // what stale holds.
         ASSERT_TRUE(gone.openUnixDatagram("/var/stale"));
         EXPECT_EQ(unixName(gone.fd), stale);
       }
       ASSERT_TRUE(isSocketFile(stale));  // its socket is closed, the file stays
       std::ofstream(plain) << "keep";

       Socket s(nullptr, nullptr, -1);
       ASSERT_TRUE(s.openUnixDatagram(nullptr));
       // A regular file refuses the connection with ECONNREFUSED and is kept.
       EXPECT_FALSE(s.connectUnix("/var/plain"));
       EXPECT_EQ(errno, ECONNREFUSED);
       EXPECT_TRUE(fs::is_regular_file(plain));
       EXPECT_FALSE(s.connectUnix("/var/missing"));
       // Connecting to a socket file nobody is bound to fails, and the file is removed.
       EXPECT_FALSE(s.connectUnix("/var/stale"));
       EXPECT_FALSE(fs::exists(stale));
       // A 105-character program path; the connect fails.
       EXPECT_FALSE(s.connectUnix(("/var/" + std::string(100, 'x')).c_str()));

       // A live socket is connected to; a second bind onto a stale file replaces it.
       Socket server(nullptr, nullptr, -1), again(nullptr, nullptr, -1);
       ASSERT_TRUE(server.openUnixDatagram("/var/stale"));
       EXPECT_TRUE(s.connectUnix("/var/stale"));
       EXPECT_EQ(s.state, SOCK_STATE_CONNECTED);
       // Binding onto the regular file fails, leaves no descriptor, and keeps the file.
       EXPECT_FALSE(again.openUnixDatagram("/var/plain"));
       EXPECT_EQ(again.fd, -1);
       EXPECT_TRUE(fs::is_regular_file(plain));
       // After release the socket file is still on disk, stale again.
       server.release();
       ASSERT_TRUE(isSocketFile(stale));
       // Binds over the stale file that server left behind.
       EXPECT_TRUE(again.openUnixDatagram("/var/stale"));
       fs::remove(stale);
       fs::remove(plain);
     }},
    {"TCP options: the warning for descriptor 300, and the option set all the same",
     [](const Sandbox&) {
       Socket s(nullptr, nullptr, -1);
       ASSERT_TRUE(s.open(AF_INET, SOCK_STREAM));
       // Descriptor 300 shares s's socket, so options set through it can be read back through
       // s.fd.
       ASSERT_EQ(dup2(s.fd, 300), 300);
       ::testing::internal::CaptureStderr();
       // The calls on descriptor 300 print warnings to stderr yet still set and read the option.
       bool set = set_maxseg(300, 1000);
       int size = get_maxseg(300);
       bool nagle = set_nagleon(300);
       std::string warnings = ::testing::internal::GetCapturedStderr();
       // Closed before the checks; s still owns its own descriptor.
       close(300);
       EXPECT_TRUE(set);
       EXPECT_EQ(size, 1000);
       EXPECT_TRUE(nagle);
       EXPECT_NE(warnings.find("connection.cpp set_maxseg "), std::string::npos) << warnings;
       EXPECT_NE(warnings.find(" fd:300!!\n"), std::string::npos) << warnings;
       EXPECT_NE(warnings.find("connection.cpp get_maxseg "), std::string::npos) << warnings;
       ::testing::internal::CaptureStderr();
       // Through s.fd the same value of 1000 comes back with nothing printed.
       EXPECT_EQ(get_maxseg(s.fd), 1000);
       EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
     }},
    {"interfaceIndex: the interface object's device, 0 without one",
     [](const Sandbox&) {
       Socket lan(nullptr, &lanNetIf, 5), none(nullptr, nullptr, -1);
       // The VLAN id 5 does not matter here: the index is eth0's.
       EXPECT_EQ(lan.interfaceIndex(), int(if_nametoindex("eth0")));
       EXPECT_EQ(none.interfaceIndex(), 0);
     }},
};

class SocketEdgeCase : public SocketSandbox, public ::testing::WithParamInterface<EdgeCase> {
protected:
  static void SetUpTestSuite() {
    SocketSandbox::SetUpTestSuite();
    // A VLAN device as the VLAN set-up leaves it (macvlan standing in for 802.1Q).
    vlanMade = sb->ok() && sb->exec("ip link add eth0.5 link eth0 type macvlan mode bridge && "
                                    "ip addr add 192.0.2.50/24 dev eth0.5 && "
                                    "ip link set eth0.5 up") == 0;
  }

  void SetUp() override {
    SocketSandbox::SetUp();
    // Skips the next message when the base SetUp has already failed.
    if (HasFatalFailure()) return;
    // Every edge case fails here when eth0.5 could not be made.
    ASSERT_TRUE(vlanMade) << "could not make eth0.5";
  }

  // Static, so the link is made once for the whole suite.
  static inline bool vlanMade = false;
};

TEST_P(SocketEdgeCase, Holds) {
  // Labels every failure inside the case with its text.
  SCOPED_TRACE(GetParam().name);
  GetParam().check(*sb);
}

// The case's text as a test name: its words joined by '_'.
std::string caseName(const ::testing::TestParamInfo<EdgeCase>& info) {
  std::string name;
  for (const char* c = info.param.name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)))
      name += *c;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name;
}

INSTANTIATE_TEST_SUITE_P(Socket, SocketEdgeCase, ::testing::ValuesIn(kEdgeCases), caseName);

// The acceptance of connect against real peers, its system calls counted from outside.
TEST_F(SocketSandbox, ConnectWaitsInsteadOfRetrying) {
  // The peer silently drops SYNs to 7030, so connects there can only time out. The rule stays in
  // place for the rest of the program.
  ASSERT_EQ(sb->peer("iptables -A INPUT -p tcp --dport 7030 -j DROP"), 0);
  PeerCommand listener(*sb, "timeout 20 socat -u TCP4-LISTEN:7031,reuseaddr STDOUT");
  ASSERT_TRUE(peerListens(*sb, 't', 7031));

  struct Row {
    int port;
    const char* ticks;
    const char* result;
    int maxCalls;
  };
  // maxCalls bounds the connect system calls seen by strace: a connect that waits issues few calls
  // instead of repeating one per tick. The single-attempt row allows only one.
  const Row rows[] = {
      {7030, "300", "connected=0 state=0 errno=ETIMEDOUT", 5},   // dropped: the time-out
      {7032, "300", "connected=0 state=0 errno=ECONNREFUSED", 5},  // nobody listens
      {7030, "0x80000000", "connected=0 state=0 errno=EINPROGRESS", 1},
      {7031, "300", "connected=1 state=3 errno=0", 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.port) + " " + row.ticks);
    const std::string summary = sb->dir() + "/strace.txt";
    std::string out;
    // -f follows the probe's task thread, and -o rewrites the summary file for each row.
    sb->exec("strace -f -c -e trace=connect -o " + summary + " " + probe() + " connect 192.0.2.1 " +
                 std::to_string(row.port) + " " + row.ticks,
             &out);
    EXPECT_NE(out.find(row.result), std::string::npos) << out;
    std::ifstream in(summary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Read from the file strace wrote; the probe's stdout carries only its result line.
    int calls = connectCalls(text);
    EXPECT_GE(calls, 1) << text;
    EXPECT_LE(calls, row.maxCalls) << text;
  }
}

// While connect waits, the owner's messages are handled: a network change does not end the
// attempt, a terminate ends the task.
TEST_F(SocketSandbox, ConnectHandlesTheOwnersMessages) {
  ASSERT_EQ(sb->peer("iptables -A INPUT -p tcp --dport 7033 -j DROP"), 0);
  auto dropped = [](Socket& s) {
    // Non-blocking to the peer's dropped port 7033, so the attempt can only end by time-out or by
    // a message.
    EXPECT_TRUE(s.open(AF_INET, SOCK_STREAM) && s.setNonBlocking());
    s.peerAddr = address("192.0.2.1", 7033);
  };
  bool connected = true;
  int error = 0, handled = 0;
  inTask(
      [&](FnTask& self) {
        Socket s(&self, &lanNetIf, -1);
        dropped(s);
        // The network change arrives during this 100-tick attempt, yet the result is still
        // ETIMEDOUT.
        connected = s.connect(100);
        // errno is saved at once, before anything else can change it.
        error = errno;
        handled = self.messages;
      },
      [](int id) {
        EXPECT_EQ(Task::sendById(id, message(MSG_EVENT)), 0);
        EXPECT_EQ(Task::sendById(id, message(MSG_NETWORK_CHANGED)), 0);
      });
  EXPECT_FALSE(connected);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(handled, 2);

  std::atomic<bool> returned{false};
  inTask(
      [&](FnTask& self) {
        Socket s(&self, &lanNetIf, -1);
        dropped(s);
        // MSG_TERMINATE ends the task during this connect, so the following line never runs.
        s.connect(0);
        returned = true;
      },
      [](int id) { EXPECT_EQ(Task::sendById(id, message(MSG_TERMINATE)), 0); });
  EXPECT_FALSE(returned);
}

TEST_F(SocketSandbox, TcpToPeerOverIpv4AndIpv6) {
  struct Row {
    const char* listen;
    const char* peer;
    int family;
    int port;
  };
  for (const Row& row : {Row{"TCP4-LISTEN", "192.0.2.1", AF_INET, 7050},
                         Row{"TCP6-LISTEN", "2001:db8::1", AF_INET6, 7051}}) {
    SCOPED_TRACE(row.peer);
    // socat writes what it receives to its stdout, which output() compares with the text sent.
    PeerCommand listener(*sb, "timeout 20 socat -u " + std::string(row.listen) + ":" +
                                  std::to_string(row.port) + ",reuseaddr STDOUT");
    ASSERT_TRUE(peerListens(*sb, 't', row.port));
    // An ASSERT inside the body ends only the body; the task then ends and inTask returns.
    inTask([&](FnTask& self) {
      Socket s(&self, &lanNetIf, -1);
      ASSERT_TRUE(s.open(row.family, SOCK_STREAM));
      ASSERT_TRUE(s.bindToDevice());
      ASSERT_TRUE(s.setNonBlocking());
      s.peerAddr = address(row.peer, row.port);
      ASSERT_TRUE(s.connect(300));
      EXPECT_EQ(s.state, SOCK_STATE_CONNECTED);
      std::string text = std::string("hello to ") + row.peer;
      int error = 0;
      ASSERT_EQ(s.wait4write(300, &error, true), 1);
      EXPECT_EQ(write(s.fd, text.data(), text.size()), ssize_t(text.size()));
      // Closing ends the stream so socat, and thus output(), can finish.
      EXPECT_TRUE(s.close());
    });
    EXPECT_EQ(listener.output(), std::string("hello to ") + row.peer);
  }
}

TEST_F(SocketSandbox, AcceptsPeerConnectionsOverIpv4AndIpv6) {
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    const int port = family == AF_INET ? 7060 : 7061;
    const char* target = family == AF_INET ? "192.0.2.10" : "2001:db8::10";
    const char* peer = family == AF_INET ? "192.0.2.1" : "2001:db8::1";
    Socket listener(nullptr, &lanNetIf, -1);
    ASSERT_TRUE(listener.open(family, SOCK_STREAM));
    // false binds to the interface address, so the peer reaches it at target.
    ASSERT_TRUE(listener.bindLocal(port, false, 0));
    ASSERT_TRUE(listener.listen(8));
    EXPECT_EQ(listener.state, SOCK_STATE_LISTENING);
    // nc -N shuts down its sending side after stdin ends, which lets the read loop below see end
    // of stream.
    PeerCommand client(*sb, "printf 'hi there' | nc -N " + std::string(target) + " " +
                                std::to_string(port));
    int error = 0;
    // A readable listener means a connection is waiting to be accepted.
    ASSERT_EQ(wait4read(&listener, 1000, &error, true), 1) << error;
    Socket s(nullptr, &lanNetIf, -1);
    // acceptFrom gets the listener's family through this field beforehand.
    s.family = listener.family;
    ASSERT_TRUE(s.acceptFrom(listener.fd));
    EXPECT_EQ(s.family, family);
    EXPECT_STREQ(s.peerAddr.text(), peer);
    EXPECT_STREQ(s.localAddr.text(), target);
    EXPECT_EQ(s.localAddr.port(), port);
    std::string got;
    char chunk[64];
    // Stops when a wait fails or read returns 0 at the peer's shutdown.
    while (wait4read(&s, 1000, &error, true) == 1) {
      ssize_t n = read(s.fd, chunk, sizeof chunk);
      if (n <= 0) break;
      got.append(chunk, size_t(n));
    }
    EXPECT_EQ(got, "hi there");
    s.close();  // the client waits for our end of the stream
    EXPECT_EQ(client.status(), 0);
  }
}

TEST_F(SocketSandbox, UdpBothWays) {
  Socket s(nullptr, &lanNetIf, -1);
  ASSERT_TRUE(s.open(AF_INET, SOCK_DGRAM));
  ASSERT_TRUE(s.bindToDevice());
  ASSERT_TRUE(s.bindLocal(7070, false, 0));
  PeerCommand sender(*sb, "printf ping | socat -u - UDP4-SENDTO:192.0.2.10:7070");
  int error = 0;
  ASSERT_EQ(wait4read(&s, 1000, &error, true), 1) << error;
  char data[64];
  socklen_t length = s.peerAddr.sockLen();
  // recvfrom writes the sender's address into peerAddr, with length taken from its storage size.
  ssize_t n = recvfrom(s.fd, data, sizeof data, 0, s.peerAddr.sockAddr(), &length);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(data, 4), "ping");
  EXPECT_STREQ(s.peerAddr.text(), "192.0.2.1");
  EXPECT_EQ(sender.status(), 0);

  PeerCommand receiver(*sb, "timeout 20 socat -u UDP4-RECVFROM:7071 STDOUT");
  ASSERT_TRUE(peerListens(*sb, 'u', 7071));
  s.peerAddr = address("192.0.2.1", 7071);
  // Connecting fixes the destination, so plain write() sends to the peer.
  ASSERT_TRUE(s.connect(0));  // a datagram socket: one attempt, then connected
  EXPECT_EQ(s.state, SOCK_STATE_CONNECTED);
  EXPECT_EQ(write(s.fd, "pong", 4), 4);
  EXPECT_EQ(receiver.output(), "pong");
}

TEST_F(SocketSandbox, PacketSocketFramesReachThePeerAndComeFromIt) {
  Socket tx(nullptr, &lanNetIf, -1);
  // SOCK_DGRAM with ETH_P_IP: the kernel builds the Ethernet header, and the buffer holds only the
  // IP packet.
  ASSERT_TRUE(tx.open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
  EXPECT_EQ(tx.family, AF_PACKET);
  int index = tx.interfaceIndex();
  ASSERT_GT(index, 0);
  // Binds to eth0's index with kPeerMac as the link destination of every frame sent.
  ASSERT_TRUE(tx.bindPacket(index, kPeerMac));

  // The peer captures one frame; ours goes out until it has.
  PeerCommand capture(*sb, "timeout 20 tcpdump -i eth0 -c 1 -nn -e -l -A 'udp dst port 7081'");
  const std::string packet = udpPacket("192.0.2.10", 7080, "192.0.2.1", 7081, "pmx-frame");
  // Re-sends every 0.1 s, up to 200 times or about 20 s, the same span as tcpdump's timeout, until
  // the capture has its one frame.
  for (int i = 0; i < 200 && !capture.done(); ++i) {
    EXPECT_EQ(tx.sendPacket(packet.data(), int(packet.size()), false), int(packet.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::string seen = capture.output();
  // tcpdump -e prints source and destination MACs and the ethertype; -A prints the payload text.
  EXPECT_NE(seen.find("02:00:00:00:00:10 > 02:00:00:00:00:01, ethertype IPv4 (0x0800)"),
            std::string::npos)
      << seen;
  EXPECT_NE(seen.find("192.0.2.10.7080 > 192.0.2.1.7081: UDP"), std::string::npos) << seen;
  EXPECT_NE(seen.find("pmx-frame"), std::string::npos) << seen;

  // A peer's IPv4 frame read from the packet socket: the IP packet as it arrived.
  Socket rx(nullptr, &lanNetIf, -1);
  ASSERT_TRUE(rx.open(AF_PACKET, SOCK_DGRAM, htons(ETH_P_IP)));
  const uint8_t broadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // The broadcast address only serves as the bind's link address; reading uses the same interface.
  ASSERT_TRUE(rx.bindPacket(rx.interfaceIndex(), broadcast));
  const std::string stop = sb->dir() + "/stop-sending";
  // The peer keeps sending until the stop file exists or 200 rounds pass, so the read loop has
  // time to find one datagram.
  PeerCommand sender(*sb, "for i in $(seq 200); do [ -e " + stop +
                              " ] && break; printf pmx-peer | socat -u - "
                              "UDP4-SENDTO:192.0.2.10:7082; sleep 0.1; done");
  Buffer buffer;
  std::string payload;
  for (int i = 0; i < 200 && payload.empty(); ++i) {
    // 100 ticks per read; a read that gets nothing too short to hold IP and UDP headers is
    // skipped.
    int n = rx.readPacket(buffer, 100);
    ASSERT_GE(n, 0);
    EXPECT_GE(buffer.capacity, 2048);
    if (n < int(sizeof(iphdr) + sizeof(udphdr))) continue;
    EXPECT_EQ(buffer.length, n);
    iphdr ip;
    udphdr udp;
    memcpy(&ip, buffer.storage, sizeof ip);
    // ihl × 4 finds the UDP header past any IP options.
    memcpy(&udp, buffer.storage + ip.ihl * 4, sizeof udp);
    char from[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &ip.saddr, from, sizeof from);
    // Other traffic on eth0 is skipped; only UDP to 7082 is the peer's datagram.
    if (ip.protocol != IPPROTO_UDP || ntohs(udp.dest) != 7082) continue;
    EXPECT_STREQ(from, "192.0.2.1");
    // Payload length is n minus both headers: for "pmx-peer", n = 20 + 8 + 8 = 36.
    payload.assign(buffer.storage + ip.ihl * 4 + sizeof udp, size_t(n) - ip.ihl * 4 - sizeof udp);
  }
  // Tells the peer's loop to stop before its output is collected.
  std::ofstream(stop) << "";
  EXPECT_EQ(payload, "pmx-peer");
  // Waits for the peer's loop to end before the test returns.
  sender.status();
}

}  // namespace
