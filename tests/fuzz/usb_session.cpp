// One client session's request stream: a real session task ("UsbSrvdPrcs", its
// dispatcher and handlers, the URB engine) serves one end of a socket pair on the
// simulated USB host in instant mode, with three devices of the fixtures on product
// 353: the printer (record 0, port 1), the video device (record 1, port 6) and the
// test device (record 2, port 7). The session first connects the test device, so
// it holds a port; then the input follows as it stands, and the client's writing
// end is shut, so no body read waits for bytes that never come.
//
// Every run starts from the same devices and port table. After the session has
// ended: the replies form whole messages, no record stays held, no request record
// (but the empty list heads) or byte of the OUT budget is left.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/tlsconn.h"
#include "fuzz_support.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "usbserver/protocol.h"
#include "usbserver/server.h"
#include "usbserver/session.h"
#include "usbserver/urb.h"
#include "usbserver/usbport.h"

namespace {

using platform::simUsb;

constexpr int kHeldPort = 7;  // the test device: every kind of endpoint

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "usb_session: %s\n", what);
  abort();
}

bool setUp() {
  fuzz::root();
  fuzz::copyFixture("tests/fixtures/usb/root");
  // Few devices: each run plugs them afresh.
  static const char kPlugged[] = "printer video testdev\n";
  fuzz::writeFile("/sim/usb/plugged", reinterpret_cast<const uint8_t*>(kPlugged), sizeof kPlugged - 1);
  ptable::build();
  atexit(ptable::destroyAll);
  platform::setSimulated(true);
  productParams().product_id = 353;
  productParams().usbtable_product_id = 353;
  productParams().usb_ports_phy = 20;
  selectPortTable(353);
  if (prepareUsbFs() != 1) fail("no device folder");
  return true;
}

// The default devices, freshly plugged, and a port table that holds them.
void freshDevices() {
  clearPortTable();
  simUsb().reset();
  simUsb().setInstant(true);
  simUsb().plugDefaults();
  rescanUsb();
}

int recordOf(int port) {
  for (int i = 0; i < portRecordCount; ++i)
    if (usbPortTable[i].state.load() >= PORT_AVAILABLE && usbPortTable[i].portNumber == port) return i;
  return -1;
}

// Follows the server's bytes message by message: reply headers with their
// payload, and the 18-byte port notices.
struct Framing {
  uint8_t head[kReplyHeaderSize];
  int have = 0;
  uint64_t skip = 0;

  static bool replyCommand(uint32_t c) {
    if (c == COMPLETION_PART) return true;
    if (c < 0x1000 || c > 0x101d) return false;
    switch (c - 0x1000) {
      case 1: case 2: case 4: case 5: case 6: case 8: case 9: case 11: case 12: case 13: case 16:
      case 21: case 22: case 23: case 24: case 25: case 26: case 27: case 29:
        return true;
    }
    return false;
  }

  void feed(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (skip > 0) {
        const size_t k = n < skip ? n : size_t(skip);
        p += k;
        n -= k;
        skip -= k;
        continue;
      }
      head[have++] = *p++;
      --n;
      if (have == 8) {
        const uint32_t command = getBe32(head + 4);
        if (command != CMD_PORT_GONE && command != CMD_PORT_RELEASE && !replyCommand(command))
          fail("a message with an unknown command");
      }
      const uint32_t command = have >= 8 ? getBe32(head + 4) : 0;
      if (have == kPortNoticeSize && (command == CMD_PORT_GONE || command == CMD_PORT_RELEASE)) {
        if (getBe32(head) != 1 || getBe32(head + 8) != 0 || getBe32(head + 12) != 2) fail("a malformed notice");
        have = 0;
      } else if (have == kReplyHeaderSize) {
        const uint32_t status = getBe32(head + 16);
        if (status != ST_OK && status != ST_GONE && status != ST_ERROR && status != ST_REFUSED)
          fail("a reply with an unknown status");
        skip = getBe32(head + 12);
        have = 0;
      }
    }
  }
  bool whole() const { return have == 0 && skip == 0; }
};

// The client: writes the whole request stream, shuts its writing end, and reads
// until the server closes the connection.
void playClient(int fd, const uint8_t* prefix, size_t prefixSize, const uint8_t* data, size_t size) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t sent = 0;
  const size_t total = prefixSize + size;
  bool shut = false;
  Framing framing;
  uint8_t chunk[65536];
  for (;;) {
    if (!shut && sent == total) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
    const int ready = poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (ready <= 0) fail("the session neither reads nor answers for 30 s");
    if (p.revents & POLLOUT) {
      const uint8_t* from = sent < prefixSize ? prefix + sent : data + (sent - prefixSize);
      const size_t left = sent < prefixSize ? prefixSize - sent : total - sent;
      const ssize_t w = send(fd, from, left, MSG_NOSIGNAL);
      if (w > 0) sent += size_t(w);
      else if (w < 0 && errno != EAGAIN) shut = true;  // the server has gone
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
      if (r > 0) {
        framing.feed(chunk, size_t(r));
      } else if (r == 0 || errno != EAGAIN) {
        break;
      }
    }
  }
  if (!framing.whole()) fail("the stream ended inside a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  freshDevices();
  const int held = recordOf(kHeldPort);
  if (held < 0) fail("the test device is not in the table");
  const int purbsBefore = purbCount.load();

  uint8_t connect[kRequestHeaderSize + 34] = {};
  putBe32(connect + 4, CMD_CONNECT);
  putBe32(connect + 8, 1);
  putBe32(connect + 12, 34);
  connect[16] = uint8_t(held);
  connect[17] = kHeldPort;
  memcpy(connect + 18, "fuzz", 4);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
  auto* c = new Connection(nullptr, nullptr, -1);
  c->fd = pair[0];
  c->family = AF_UNIX;
  c->type = SOCK_STREAM;
  c->state = SOCK_STATE_CONNECTED;
  auto* task = new UsbSrvdPrcs(c);  // owns the connection from here on
  if (task->start(TASK_STACK) < 0) fail("the session task did not start");
  playClient(pair[1], connect, sizeof connect, data, size);
  close(pair[1]);
  // The task object goes with its thread, after the connection was closed.
  for (int i = 0; sessionCount.load() > 0; ++i) {
    if (i > 100000) fail("the session did not end");
    usleep(100);
  }

  // A record's list head may stay (its list empty) until the record is cleared.
  int heads = 0;
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    p.lock();
    const bool taken = p.owner || p.state.load() == PORT_CONNECTED;
    const bool pending = p.requests && p.requests->next != p.requests;
    heads += p.requests ? 1 : 0;
    p.unlock();
    if (taken) fail("a record is still held after the session ended");
    if (pending) fail("requests left in a list after the session ended");
  }
  if (purbCount.load() != purbsBefore + heads) fail("request records left after the session");
  if (outBudget().used() != 0) fail("OUT budget left after the session");
  return 0;
}
