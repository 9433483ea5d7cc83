#pragma once
// A stand-in for the supplicant's control socket in tests: a Unix datagram socket bound at a path
// that records each request and answers it through a reply function ("0\n" to ADD_NETWORK and
// "OK\n" to anything else by default), in a thread of its own until it is destroyed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pmxtest {

class ControlRecorder {
public:
  using Replier = std::function<std::string(const std::string&)>;

  ControlRecorder(std::string path, Replier replier = nullptr) : path_(std::move(path)), replier_(std::move(replier)) {
    unlink(path_.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    bound_ = path_.size() < sizeof addr.sun_path && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    thread_ = std::thread([this] { serve(); });
  }

  ~ControlRecorder() {
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
  }

  bool bound() const { return bound_; }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

private:
  void serve() {
    char buffer[8192];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_un from{};
      socklen_t fromLength = sizeof from;
      const ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
      if (n < 0) continue;
      const std::string request(buffer, size_t(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request);
      }
      const std::string reply = replier_ ? replier_(request) : request == "ADD_NETWORK" ? "0\n" : "OK\n";
      sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
  }

  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
  Replier replier_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace pmxtest
