// Automatic Unix socket paths taken by several threads at once (in a network namespace of
// the test's own).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/netns.h"

namespace fs = std::filesystem;

namespace {

std::string boundPath(int fd) {
  sockaddr_un addr{};
  socklen_t length = sizeof addr;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return "?";
  return addr.sun_path;
}

TEST(UnixSocketPaths, ThreadsNeverShareAnAutomaticPath) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  const pmxtest::TempDir temp("pmx-unixsock.");
  const std::string root = temp.path();
  fs::create_directories(root + "/var");
  platform::setRoot(root);

  // Two threads that drew the same number would both end up bound: the second by removing
  // the first one's file. So every socket must still own a path of its own.
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::unique_ptr<Socket>> sockets(kThreads * kEach);
  std::vector<int> opened(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto& s = sockets[size_t(t * kEach + i)];
        s = std::make_unique<Socket>(nullptr, nullptr, -1);
        opened[size_t(t)] += s->openUnixDatagram(nullptr) ? 1 : 0;
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> paths;
  for (auto& s : sockets) paths.insert(boundPath(s->fd));
  for (int n : opened) EXPECT_EQ(n, kEach);
  EXPECT_EQ(paths.size(), size_t(kThreads * kEach));
  size_t files = 0;
  for (auto& entry : fs::directory_iterator(root + "/var"))
    files += entry.is_socket() && paths.count(entry.path().string()) ? 1 : 0;
  EXPECT_EQ(files, size_t(kThreads * kEach));

  sockets.clear();
}

}  // namespace
