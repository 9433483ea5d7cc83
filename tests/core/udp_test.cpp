// The datagram operations of the sockets over the loopback and a Unix datagram pair: a
// datagram into a buffer (the sender recorded, storage reused, one too large refused), and a
// datagram sent whole, waiting asleep for room in a full queue.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "core/buffer.h"
#include "core/connection.h"

namespace {

// A datagram socket bound to 127.0.0.1 on a port of the system's choice.
bool openLoopback(Socket& s) {
  if (!s.open(AF_INET, SOCK_DGRAM)) return false;
  s.localAddr.clear().setOctets(127, 0, 0, 1);
  if (bind(s.fd, s.localAddr.sockAddr(), s.localAddr.sockLen()) != 0) return false;
  socklen_t n = s.localAddr.sockLen();
  return getsockname(s.fd, s.localAddr.sockAddr(), &n) == 0;
}

TEST(Datagram, ReceiveRecordsTheSenderReusesStorageAndRefusesOneTooLarge) {
  Socket a(nullptr, nullptr, -1), b(nullptr, nullptr, -1);
  ASSERT_TRUE(openLoopback(a));
  ASSERT_TRUE(openLoopback(b));
  b.peerAddr.assign(a.localAddr);
  b.peerAddr.setPort(a.localAddr.port());
  ASSERT_EQ(b.sendAll("hello", 5, false), 5);

  Buffer buffer;
  ASSERT_EQ(a.receive(buffer, 100), 5);
  EXPECT_EQ(std::string(buffer.cursor, 5), "hello");
  EXPECT_EQ(buffer.capacity, 4000);
  EXPECT_TRUE(a.peerAddr.equals(b.localAddr));
  EXPECT_EQ(a.peerAddr.port(), b.localAddr.port());

  // Room of 1500 and more: the same storage, emptied.
  const char* storage = buffer.storage;
  ASSERT_EQ(b.sendAll(std::string(3999, 'x').data(), 3999, false), 3999);
  ASSERT_EQ(a.receive(buffer, 100), 3999);
  EXPECT_EQ(buffer.storage, storage);
  // Less room: fresh storage. A datagram that fills all of it counts as too large.
  ASSERT_EQ(b.sendAll(std::string(4000, 'y').data(), 4000, false), 4000);
  EXPECT_EQ(a.receive(buffer, 100), -1);
  EXPECT_EQ(buffer.storage, nullptr);
  // Nothing within the time: -1, no storage kept.
  EXPECT_EQ(a.receive(buffer, 5), -1);
  EXPECT_EQ(buffer.storage, nullptr);

  // A foreign block is forgotten, not written into.
  char foreign[64];
  Buffer over;
  over.storage = over.cursor = foreign;
  over.capacity = sizeof foreign;
  ASSERT_EQ(b.sendAll("x", 1, true), 1);
  ASSERT_EQ(a.receive(over, 100), 1);
  EXPECT_NE(over.storage, foreign);
}

TEST(Datagram, SendAllWaitsAsleepForRoomAndOnceTriesOnce) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0, pair), 0);
  Socket s(nullptr, nullptr, -1);
  s.fd = pair[0];
  s.family = AF_UNIX;
  s.type = SOCK_DGRAM;
  s.state = SOCK_STATE_CONNECTED;
  const std::string block(1000, 'z');
  int queued = 0;
  while (s.sendAll(block.data(), int(block.size()), true) == int(block.size())) ++queued;
  ASSERT_GT(queued, 0);
  EXPECT_EQ(s.sendAll(block.data(), int(block.size()), true), -EAGAIN);

  std::atomic<pid_t> tid{0};
  std::atomic<int> result{0};
  std::thread sender([&] {
    tid = pid_t(syscall(SYS_gettid));
    result = s.sendAll(block.data(), int(block.size()), false);
  });
  // The sender sleeps in its wait (a spinning one would be running, "R").
  while (tid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int sleeping = 0;
  for (int i = 0; i < 10; ++i) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t end = line.rfind(") ");
    sleeping += end != std::string::npos && line[end + 2] == 'S';
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(sleeping, 10);
  EXPECT_EQ(result.load(), 0);
  // Drained: the queue takes the datagram (a socket counts as writable again only once most
  // of its send buffer is free).
  char sink[2000];
  int drained = 0;
  while (recv(pair[1], sink, sizeof sink, MSG_DONTWAIT) > 0) ++drained;
  EXPECT_GE(drained, queued);
  sender.join();
  EXPECT_EQ(result.load(), int(block.size()));
  close(pair[1]);
}

}  // namespace
