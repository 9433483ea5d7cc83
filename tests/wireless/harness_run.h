#pragma once
// One run of supp-harness (SUPP_HARNESS) with its standard output in a pipe, and polling with a
// generous limit, for the harness cases.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace supptest {

// Polls a condition with a generous limit; false when it never held.
inline bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1200; i++) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Sends every command to a control socket before reading any reply, so that the supplicant finds
// them queued together; the replies in order ("no reply" for one that did not come in 10 s). The
// client's own socket is `own`, removed afterwards.
inline std::vector<std::string> sendAtOnce(const std::string& path, const std::string& own,
                                           const std::vector<std::string>& commands) {
  std::vector<std::string> replies;
  const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un local{}, peer{};
  local.sun_family = peer.sun_family = AF_UNIX;
  snprintf(local.sun_path, sizeof local.sun_path, "%s", own.c_str());
  snprintf(peer.sun_path, sizeof peer.sun_path, "%s", path.c_str());
  unlink(own.c_str());
  timeval limit{10, 0};
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
    for (const std::string& c : commands) send(fd, c.data(), c.size(), 0);
    for (size_t i = 0; i < commands.size(); i++) {
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      replies.push_back(n < 0 ? "no reply" : std::string(buf, static_cast<size_t>(n)));
    }
  }
  if (fd >= 0) close(fd);
  unlink(own.c_str());
  return replies;
}

// One run of the harness with its standard output in a pipe.
class Harness {
 public:
  Harness(const std::vector<std::string>& args, const std::string& cwd) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      if (chdir(cwd.c_str()) != 0) _exit(127);
      std::vector<char*> argv{const_cast<char*>(SUPP_HARNESS)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(SUPP_HARNESS, argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
    fcntl(out_, F_SETFL, O_NONBLOCK);
  }
  ~Harness() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The supplicant catches the signals once its loop runs.
  bool catching(int sig) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    }
    return false;
  }
  bool running() {
    if (exited_) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) finish(status);
    return !exited_;
  }
  // Exit status, -1 for a death by signal.
  int wait() {
    if (!exited_) {
      int status;
      waitpid(pid_, &status, 0);
      finish(status);
    }
    return code_;
  }
  void signal(int sig) { kill(pid_, sig); }
  std::vector<std::string> lines() {
    drain();
    std::vector<std::string> result;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
  }

 private:
  void finish(int status) {
    exited_ = true;
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void drain() {
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<size_t>(n));
  }
  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string text_;
};

}  // namespace supptest
