// The URB engine inside real sessions over socket pairs, on the simulated USB host:
// whatever way a request ends (completed, cancelled, dropped with its session, its
// port taken over or its device unplugged), no request record, buffer or byte of
// the OUT budget is left behind once the ports are cleared.
#include "session_fixture.h"

#include <tuple>

#include "usbserver/urb.h"

namespace {

using namespace usbtest;

constexpr int kTestdevPort = 7;

struct Completion {
  uint32_t command = 0, id = 0, status = 0;
  int32_t code = 0;
  Bytes payload;
};

Bytes submitBody(int index, int port, uint8_t endpoint, uint8_t type, uint32_t in, const Bytes& out) {
  Bytes body{uint8_t(index), uint8_t(port), endpoint, type};
  put32(body, in);
  put32(body, uint32_t(out.size()));
  body.insert(body.end(), out.begin(), out.end());
  return body;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 13 + seed);
  return out;
}

struct UrbSessionTest : SessionTest {
  void TearDown() override {
    SessionTest::TearDown();
    EXPECT_EQ(purbCount.load(), 0);
    EXPECT_EQ(outBudget().used(), 0);
  }

  // The next message: a completion or reply (command 0 when none came in time).
  static Completion next(const Peer& p, std::chrono::milliseconds limit = 5s) {
    Completion c;
    const Bytes h = p.read(kReplyHeaderSize, limit);
    if (h.size() < size_t(kReplyHeaderSize)) return c;
    c.command = word(h, 4);
    c.id = word(h, 8);
    c.status = word(h, 16);
    c.code = int32_t(word(h, 20));
    c.payload = p.read(word(h, 12), limit);
    return c;
  }

  Peer holding(int port) {
    Peer p = startSession();
    p.send(request(CMD_CONNECT, 1, connectBody(recordOf(port), port)));
    EXPECT_EQ(p.reply(), std::make_pair(0, 0));
    return p;
  }

  static void waitLog(const std::string& device, const std::string& line) {
    for (int i = 0; i < 500 && !logHas(device, line); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(logHas(device, line)) << line;
  }
};

TEST_F(UrbSessionTest, BulkLoopbackLeavesOnlyTheListHead) {
  Peer p = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  const Bytes data = pattern(200000, 5);
  p.send(request(CMD_SUBMIT_URB, 2, submitBody(r, kTestdevPort, 0x01, XFER_BULK, 0, data)));
  Completion c = next(p);
  EXPECT_EQ(c.command, COMPLETION_FINAL);
  EXPECT_EQ(c.status, 0u);
  p.send(request(CMD_SUBMIT_URB, 3, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 200000, {})));
  Bytes back;
  for (int part = 0; part < 4; ++part) {
    c = next(p);
    EXPECT_EQ(c.command, part < 3 ? COMPLETION_PART : COMPLETION_FINAL);
    back.insert(back.end(), c.payload.begin(), c.payload.end());
  }
  EXPECT_EQ(back, data);
  // The session releases a request just after its final completion is on the wire.
  for (int i = 0; i < 500 && (purbCount.load() != 1 || outBudget().used() != 0); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(purbCount.load(), 1);
  EXPECT_EQ(outBudget().used(), 0);
  // The control channel shows the same values (the soak reads them there).
  addServerCommands();
  EXPECT_EQ(simUsb().command("counts"), "sessions 1 running 1 requests 1 budget 0\n");
}

// The parts of a long OUT transfer give their buffers back as they return from the
// device: what the session holds stays within the OUT budget, not the request's length.
TEST_F(UrbSessionTest, LongOutTransferHoldsNoMoreThanTheBudget) {
  Peer p = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  partBufferPeak();
  const Bytes data = pattern(24 << 20, 3);
  std::thread sender([&] { p.send(request(CMD_SUBMIT_URB, 2, submitBody(r, kTestdevPort, 0x02, XFER_BULK, 0, data))); });
  const Completion c = next(p, 30s);
  sender.join();
  EXPECT_EQ(c.command, COMPLETION_FINAL);
  EXPECT_EQ(c.status, 0u);
  EXPECT_LE(partBufferPeak(), int64_t(usbfsLimit() / 2) + 2 * MAX_URB_PART);
  EXPECT_EQ(partBufferBytes(), 0);
}

TEST_F(UrbSessionTest, SessionEndsWithRequestsInTheKernelAndQueued) {
  Peer p = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  ASSERT_TRUE(simUsb().pause("testdev", 0x02, true));
  p.send(request(CMD_SUBMIT_URB, 2, submitBody(r, kTestdevPort, 0x02, XFER_BULK, 0, pattern(200000, 1))));
  for (uint32_t id : {3, 4, 5}) p.send(request(CMD_SUBMIT_URB, id, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 100, {})));
  waitLog("testdev", "submit 81 bulk 100");
  waitLog("testdev", "submit 02 bulk 3392");
  EXPECT_GT(outBudget().used(), 200000);
  // The client goes: its session drops everything, and the closed descriptor gives the
  // kernel's parts back at once.
  ::shutdown(p.fd, SHUT_RDWR);
  for (int i = 0; i < 500 && sessionCount.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outBudget().used(), 0);
  EXPECT_EQ(purbCount.load(), 1);
}

TEST_F(UrbSessionTest, TakenOverThenUnplugged) {
  Peer a = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  for (uint32_t id : {2, 3}) a.send(request(CMD_SUBMIT_URB, id, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 64, {})));
  waitLog("testdev", "submit 81 bulk 64");
  // A cancel of the queued one answers it at once.
  a.send(request(CMD_CANCEL_URB, 4, {0, 0, 0, 3}));
  Completion c = next(a);
  EXPECT_EQ(std::make_tuple(c.command, c.id, c.status, c.code), std::make_tuple(COMPLETION_FINAL, 3u, uint32_t(ST_GONE), 32));
  EXPECT_EQ(a.reply(), std::make_pair(0, 0));
  // Another client takes the port: the first one's request ends without a completion.
  Peer b = startSession();
  b.send(request(CMD_CONNECT, 1, connectBody(r, kTestdevPort)));
  EXPECT_EQ(b.reply(), std::make_pair(0, 0));
  EXPECT_EQ(a.read(kPortNoticeSize), noticeBytes(CMD_PORT_GONE, r, kTestdevPort));
  // The new holder's IN waits for data; the device goes away.
  b.send(request(CMD_SUBMIT_URB, 2, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 64, {})));
  for (int i = 0; i < 500 && simUsb().counters("testdev").find("urbs_submitted 2") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(simUsb().unplug("testdev"));
  EXPECT_EQ(b.read(kPortNoticeSize), noticeBytes(CMD_PORT_GONE, r, kTestdevPort));
  EXPECT_EQ(a.read(1, 300ms), Bytes{});
  EXPECT_EQ(b.read(1, 300ms), Bytes{});
}

TEST_F(UrbSessionTest, RequestsADisconnectDroppedLeaveTheList) {
  Peer p = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  for (uint32_t id : {2, 3}) p.send(request(CMD_SUBMIT_URB, id, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 64, {})));
  waitLog("testdev", "submit 81 bulk 64");
  // The disconnect drops both (no completion, as for a port given up) and closes the
  // descriptor, so nothing of them can come back: nothing of them stays either.
  p.send(request(CMD_DISCONNECT, 4, {uint8_t(r), kTestdevPort}));
  EXPECT_EQ(p.reply(), std::make_pair(0, 0));
  UsbPort& port = usbPortTable[r];
  port.lock();
  const bool empty = !port.requests || port.requests->next == port.requests;
  EXPECT_TRUE(empty);
  EXPECT_EQ(purbCount.load(), port.requests ? 1 : 0);
  port.unlock();
}

TEST_F(UrbSessionTest, RequestsTheWatchdogDroppedGoWithTheSession) {
  Peer p = holding(kTestdevPort);
  const int r = recordOf(kTestdevPort);
  p.send(request(CMD_SUBMIT_URB, 2, submitBody(r, kTestdevPort, 0x81, XFER_BULK, 64, {})));
  waitLog("testdev", "submit 81 bulk 64");
  simUsb().log("testdev", true);
  // As after a refused configuration: the watchdog discards the request and closes the
  // descriptor; the discarded part never comes back, and the record stays connected.
  UsbPort& port = usbPortTable[r];
  port.lock();
  port.resetMark = 1;
  port.unlock();
  waitLog("testdev", "close");
  EXPECT_EQ(port.state.load(), PORT_CONNECTED);
  ::shutdown(p.fd, SHUT_RDWR);
  for (int i = 0; i < 500 && sessionCount.load() > 0; ++i) std::this_thread::sleep_for(10ms);
  // Nothing but an empty list head stays.
  port.lock();
  const bool empty = !port.requests || port.requests->next == port.requests;
  EXPECT_TRUE(empty);
  EXPECT_EQ(purbCount.load(), port.requests ? 1 : 0);
  port.unlock();
}

}  // namespace
