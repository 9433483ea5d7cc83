// Client sessions over a socket pair, on the simulated USB host: the input buffer of the
// dispatcher, the hand-over of record work to the holder's thread with its bounded wait,
// and the watchdog's marks. The test thread plays the clients, and the rescan or the web
// where another thread acts on a held record.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/tlsconn.h"
#include "maint/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "usbserver/handlers.h"
#include "usbserver/server.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::simUsb;
using Bytes = std::vector<uint8_t>;

namespace {

void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A request: the header's four words, then the body.
Bytes request(uint32_t command, uint32_t id, const Bytes& body = {}) {
  Bytes out;
  put32(out, 0);
  put32(out, command);
  put32(out, id);
  put32(out, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes connectBody(int index, int port) {
  Bytes body{uint8_t(index), uint8_t(port)};
  body.resize(34, 0);
  return body;
}

uint32_t word(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The client's end of a session.
struct Peer {
  int fd = -1;

  void send(const Bytes& bytes) const {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // Exactly n bytes, or what came before the time ran out or the stream ended.
  Bytes read(size_t n, std::chrono::milliseconds limit = 5s) const {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) break;
      uint8_t chunk[4096];
      const ssize_t r = ::recv(fd, chunk, std::min(sizeof chunk, n - out.size()), 0);
      if (r <= 0) break;
      out.insert(out.end(), chunk, chunk + r);
    }
    return out;
  }
  // The reply's status and code (-1 when none came).
  std::pair<int, int> reply(std::chrono::milliseconds limit = 5s) const {
    const Bytes r = read(kReplyHeaderSize, limit);
    if (r.size() < size_t(kReplyHeaderSize)) return {-1, -1};
    const uint32_t length = word(r, 12);
    if (length) read(length, limit);
    return {int(word(r, 16)), int(word(r, 20))};
  }
  // Whether the server ends the stream within the limit without sending a byte.
  bool endsSilently(std::chrono::milliseconds limit = 5s) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) <= 0) return false;
    uint8_t b;
    return ::recv(fd, &b, 1, 0) == 0;
  }
};

Bytes noticeBytes(uint32_t command, int index, int port) {
  Bytes out;
  put32(out, 1);
  put32(out, command);
  put32(out, 0);
  put32(out, 2);
  out.push_back(uint8_t(index));
  out.push_back(uint8_t(port));
  return out;
}

bool logHas(const std::string& device, const std::string& line) {
  for (const std::string& l : simUsb().log(device))
    if (l.substr(l.find(' ') + 1) == line) return true;
  return false;
}

struct SessionTest : ::testing::Test {
  std::string root;
  std::vector<Peer> peers;

  void SetUp() override {
    char tmpl[] = "/tmp/pmx-session-XXXXXX";
    root = mkdtemp(tmpl);
    const char* src = getenv("PMX_SOURCE_DIR");
    fs::copy(std::string(src ? src : ".") + "/tests/fixtures/usb/root", root,
             fs::copy_options::recursive);
    platform::setRoot(root);
    platform::setSimulated(true);
    simUsb().reset();
    simUsb().setInstant(true);
    productParams().product_id = 353;
    productParams().usbtable_product_id = 353;
    productParams().usb_ports_phy = 10;
    selectPortTable(353);
    clearPortTable();
    ASSERT_EQ(prepareUsbFs(), 1);
    ASSERT_EQ(simUsb().plugDefaults(), 9);
    ASSERT_EQ(rescanUsb(), 7);
  }

  void TearDown() override {
    for (Peer& p : peers) ::close(p.fd);
    // Every session ends once its client has gone, and gives its ports back.
    for (int i = 0; i < 500 && sessionCount.load() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessionCount.load(), 0);
    for (int i = 0; i < portRecordCount; ++i) {
      EXPECT_NE(usbPortTable[i].state.load(), PORT_CONNECTED) << i;
      EXPECT_EQ(usbPortTable[i].owner, nullptr) << i;
    }
    clearPortTable();
    simUsb().reset();
    ptable::destroyAll();
    platform::setSimulated(false);
    platform::setRoot("/");
    fs::remove_all(root);
  }

  // A session task serving one end of a socket pair; the other end is the client.
  Peer startSession() {
    int pair[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto* c = new Connection(nullptr, nullptr, -1);
    c->fd = pair[0];
    c->family = AF_UNIX;
    c->type = SOCK_STREAM;
    c->state = SOCK_STATE_CONNECTED;
    auto* task = new UsbSrvdPrcs(c);
    if (task->start(TASK_STACK) < 0) delete task;
    peers.push_back(Peer{pair[1]});
    return peers.back();
  }

  static int recordOf(int port) {
    for (int i = 0; i < portRecordCount; ++i)
      if (usbPortTable[i].state.load() >= PORT_AVAILABLE && usbPortTable[i].portNumber == port) return i;
    return -1;
  }
};

TEST_F(SessionTest, BufferedRequestsAndSplitHeaders) {
  Peer p = startSession();
  // A header in two pieces.
  const Bytes ping = request(CMD_PING, 7, {1, 2, 3, 4});
  p.send(Bytes(ping.begin(), ping.begin() + 10));
  std::this_thread::sleep_for(200ms);
  p.send(Bytes(ping.begin() + 10, ping.end()));
  Bytes r = p.read(28);
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(word(r, 4), 0x1010u);
  EXPECT_EQ(word(r, 8), 7u);
  EXPECT_EQ(Bytes(r.begin() + 24, r.end()), (Bytes{1, 2, 3, 4}));
  // Three requests in one write, and the header of a fourth: all three are answered.
  Bytes three;
  for (uint32_t id : {1, 2, 3}) {
    const Bytes one = request(CMD_GET_CONNECTED, id);
    three.insert(three.end(), one.begin(), one.end());
  }
  const Bytes fourth = request(CMD_PING, 4, {9, 9, 9, 9});
  three.insert(three.end(), fourth.begin(), fourth.begin() + 16);
  p.send(three);
  for (uint32_t id : {1, 2, 3}) {
    r = p.read(28);
    ASSERT_EQ(r.size(), 28u);
    EXPECT_EQ(word(r, 8), id);
  }
  p.send(Bytes(fourth.begin() + 16, fourth.end()));
  r = p.read(28);
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(word(r, 8), 4u);
  // Part of a header, then the end of the stream: no reply, the session ends.
  p.send(Bytes(ping.begin(), ping.begin() + 10));
  shutdown(p.fd, SHUT_WR);
  EXPECT_TRUE(p.endsSilently());
}

TEST_F(SessionTest, TakeAwayRunsInTheHoldersThread) {
  Peer a = startSession();
  const int printer = recordOf(1);
  a.send(request(CMD_CONNECT, 1, connectBody(printer, 1)));
  ASSERT_EQ(a.reply(), std::make_pair(0, 0));
  UsbPort& port = usbPortTable[printer];
  ASSERT_EQ(port.state.load(), PORT_CONNECTED);
  // As the rescan does: the holder closes, tells its client, and the caller sees it done.
  port.takeAway();
  EXPECT_EQ(port.state.load(), PORT_AVAILABLE);
  EXPECT_EQ(port.fd, -1);
  EXPECT_EQ(port.watch, nullptr);
  EXPECT_EQ(a.read(kPortNoticeSize), noticeBytes(CMD_PORT_GONE, printer, 1));
  // The session goes on.
  a.send(request(CMD_GET_CONNECTED, 2));
  EXPECT_EQ(a.reply(), std::make_pair(0, 0));
}

TEST_F(SessionTest, HandOverWaitsBoundedAndTheJobRunsLater) {
  Peer a = startSession();
  const int printer = recordOf(1), storage = recordOf(2);
  a.send(request(CMD_CONNECT, 1, connectBody(printer, 1)));
  ASSERT_EQ(a.reply(), std::make_pair(0, 0));
  // The holder is inside a request: the body of its next CONNECT has not all come.
  const Bytes held = request(CMD_CONNECT, 2, connectBody(storage, 2));
  a.send(Bytes(held.begin(), held.begin() + 19));
  std::this_thread::sleep_for(100ms);
  // Another client's take-over waits for the holder, and gives up: 3, 71.
  Peer b = startSession();
  const auto start = std::chrono::steady_clock::now();
  b.send(request(CMD_CONNECT, 1, connectBody(printer, 1)));
  EXPECT_EQ(b.reply(8s), std::make_pair(3, 71));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kHandOverMs - 100));
  EXPECT_EQ(usbPortTable[printer].state.load(), PORT_CONNECTED);
  // Once the holder's request is through, the queued take-over runs: the port is free.
  a.send(Bytes(held.begin() + 19, held.end()));
  EXPECT_EQ(a.reply(), std::make_pair(0, 0));
  EXPECT_EQ(a.read(kPortNoticeSize), noticeBytes(CMD_PORT_GONE, printer, 1));
  b.send(request(CMD_CONNECT, 2, connectBody(printer, 1)));
  EXPECT_EQ(b.reply(), std::make_pair(0, 0));
  EXPECT_EQ(usbPortTable[printer].state.load(), PORT_CONNECTED);
  EXPECT_EQ(usbPortTable[storage].state.load(), PORT_CONNECTED);
}

TEST_F(SessionTest, WatchdogActsOnlyOnItsOwnRecords) {
  Peer a = startSession();
  const int printer = recordOf(1), storage = recordOf(2);
  a.send(request(CMD_CONNECT, 1, connectBody(printer, 1)));
  ASSERT_EQ(a.reply(), std::make_pair(0, 0));
  simUsb().log("printer", true);
  simUsb().log("storage", true);
  for (int i : {printer, storage}) {
    usbPortTable[i].lock();
    usbPortTable[i].resetMark = 1;
    usbPortTable[i].unlock();
  }
  // Within a watchdog round: the held record reset and closed, the free one only unmarked.
  auto marked = [](int i) {
    usbPortTable[i].lock();
    const bool on = usbPortTable[i].resetMark;
    usbPortTable[i].unlock();
    return on;
  };
  for (int i = 0; i < 300 && (!logHas("printer", "close") || marked(storage)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(logHas("printer", "reset"));
  EXPECT_TRUE(logHas("printer", "close"));
  EXPECT_EQ(usbPortTable[printer].state.load(), PORT_CONNECTED);
  EXPECT_FALSE(marked(storage));
  EXPECT_EQ(simUsb().log("storage"), std::vector<std::string>{});
}

TEST_F(SessionTest, TagListOfThePortsWithTags) {
  ptable::find("zem_tag_2")->set("scanner", -1);
  ptable::find("zem_tag_10")->set("abcdefghijklmnopqrstuvwxyz012345", -1);  // 32 characters
  Connection c(nullptr, nullptr, -1);
  ZemSession s;
  s.connection = &c;
  int length = 0;
  uint8_t* list = buildTagList(&s, &length);
  ASSERT_NE(list, nullptr);
  std::string expected = std::string("\x02scanner", 8) + '\0' + '\x0a' +
                         "abcdefghijklmnopqrstuvwxyz012345" + '\0' + '\0';
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list), size_t(length)), expected);
  delete[] list;
  // A model without ports: only the final byte.
  productParams().usb_ports_phy = 0;
  list = buildTagList(&s, &length);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(length, 1);
  EXPECT_EQ(list[0], 0);
  delete[] list;
}

}  // namespace
