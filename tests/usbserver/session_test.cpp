// Client sessions over a socket pair, on the simulated USB host: the input buffer of the
// dispatcher, the hand-over of record work to the holder's thread with its bounded wait,
// and the watchdog's marks. The test thread plays the clients, and the rescan or the web
// where another thread acts on a held record.
#include "session_fixture.h"

#include <atomic>

namespace {

using namespace usbtest;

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
  // More requests in one write than the input buffer holds: every one is answered, in order.
  Bytes burst;
  for (uint32_t id = 100; id < 1100; ++id) {
    const Bytes one = request(CMD_PING, id, {uint8_t(id), 0, 0, 1});
    burst.insert(burst.end(), one.begin(), one.end());
  }
  p.send(burst);
  r = p.read(1000 * 28);
  ASSERT_EQ(r.size(), 1000u * 28);
  for (uint32_t k = 0; k < 1000; ++k) {
    EXPECT_EQ(word(r, k * 28 + 8), 100 + k);
    EXPECT_EQ(r[k * 28 + 24], uint8_t(100 + k));
  }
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
  // A configuration reopens the held device, and watches it again for its requests.
  a.send(request(CMD_CONFIGURE, 2, {uint8_t(printer), 1, 1, 0}));
  EXPECT_EQ(a.reply(), std::make_pair(0, 0));
  usbPortTable[printer].lock();
  EXPECT_NE(usbPortTable[printer].watch, nullptr);
  usbPortTable[printer].unlock();
  EXPECT_TRUE(logHas("printer", "setconfig 1"));
}

TEST_F(SessionTest, AConnectedRecordAlwaysHasItsHolder) {
  // Two clients take one port from each other, a third configures it meanwhile; a
  // watcher looks at the record under its locks. A record half taken away is never
  // connected without holder, so nobody borrows it and leaves a device watch behind.
  const int printer = recordOf(1);
  Peer a = startSession(), b = startSession(), c = startSession();
  std::atomic<bool> done{false};
  std::atomic<int> orphaned{0};
  std::thread watcher([&] {
    UsbPort& p = usbPortTable[printer];
    while (!done) {
      portTableLock(1);
      p.lock();
      if (p.state.load() == PORT_CONNECTED && !p.owner) ++orphaned;
      p.unlock();
      portTableLock(0);
    }
  });
  std::thread configurer([&] {
    for (uint32_t id = 1; !done; ++id) {
      c.send(request(CMD_CONFIGURE, id, {uint8_t(printer), 1, 1, 0}));
      c.reply();
    }
  });
  for (uint32_t id = 1; id <= 40; ++id) {
    const Peer& p = id % 2 ? a : b;
    p.send(request(CMD_CONNECT, id, connectBody(printer, 1)));
    // Replies and the other one's notices, up to this connect's reply.
    for (;;) {
      const Bytes head = p.read(8);
      ASSERT_EQ(head.size(), 8u);
      if (word(head, 4) == CMD_PORT_GONE) {
        p.read(kPortNoticeSize - 8);
        continue;
      }
      const Bytes rest = p.read(kReplyHeaderSize - 8);
      ASSERT_EQ(rest.size(), size_t(kReplyHeaderSize - 8));
      if (word(head, 4) == 0x1000 + CMD_CONNECT && word(rest, 0) == id) break;
    }
  }
  done = true;
  configurer.join();
  watcher.join();
  EXPECT_EQ(orphaned.load(), 0);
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
