#pragma once
// Client sessions over socket pairs on the simulated USB host: the session tasks run
// in this process, the test thread plays their clients.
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
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "support/files.h"
#include "usbserver/handlers.h"
#include "usbserver/server.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace usbtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::simUsb;
using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

// A request: the header's four words, then the body.
inline Bytes request(uint32_t command, uint32_t id, const Bytes& body = {}) {
  Bytes out;
  put32(out, 0);
  put32(out, command);
  put32(out, id);
  put32(out, uint32_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline Bytes connectBody(int index, int port) {
  Bytes body{uint8_t(index), uint8_t(port)};
  body.resize(34, 0);
  return body;
}

inline uint32_t word(const Bytes& b, size_t at) {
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

inline Bytes noticeBytes(uint32_t command, int index, int port) {
  Bytes out;
  put32(out, 1);
  put32(out, command);
  put32(out, 0);
  put32(out, 2);
  out.push_back(uint8_t(index));
  out.push_back(uint8_t(port));
  return out;
}

inline bool logHas(const std::string& device, const std::string& line) {
  for (const std::string& l : simUsb().log(device))
    if (l.substr(l.find(' ') + 1) == line) return true;
  return false;
}

struct SessionTest : ::testing::Test {
  const pmxtest::TempDir temp{"pmx-session-"};
  const std::string root = temp.path();
  std::vector<Peer> peers;

  void SetUp() override {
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

}  // namespace usbtest
