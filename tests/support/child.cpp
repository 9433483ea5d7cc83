/*
 * Runs a test's child process with its standard output and error on pipes, each drained by its own
 * reader thread into out_ and err_ under mutex_. running() and wait() poll waitpid, and reap()
 * turns the result into status_. The destructor kills a child that is still running, then joins
 * both readers. Free helpers build an argv that runs in its own network namespace, count a
 * process's threads by name through /proc, poll for such a thread, and pick out matching lines.
 */
#include "child.h"

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2], err[2];
  // When a pipe cannot be made, pid_ stays -1, so running() is false, signal() does nothing and no
  // reader thread starts.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    // dup2 gives descriptors 1 and 2 without O_CLOEXEC, so they survive execv while the original
    // pipe ends close.
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (const auto& e : env) {
      auto eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path; when it fails, _exit(127) skips the
    // forked copy's destructors.
    execv(args[0], args.data());
    _exit(127);
  }
  // The readers see end-of-file only once every write end is closed, including these copies in the
  // parent.
  close(out[1]);
  close(err[1]);
  auto reader = [this](int fd, std::string* sink) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard lock(mutex_);
      sink->append(buf, size_t(n));
    }
    close(fd);
  };
  outReader_ = std::thread(reader, out[0], &out_);
  errReader_ = std::thread(reader, err[0], &err_);
}

Child::~Child() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::reap(int status) {
  // An exit with code 3 gives 3; a SIGKILL (9) gives 128 + 9 = 137.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Child::running() {
  // status_ >= 0 means the child was already reaped, so waitpid is not called on it again.
  if (pid_ <= 0 || status_ >= 0) return false;
  int status;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

int Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid_, SIGKILL);
      int status;
      waitpid(pid_, &status, 0);
      reap(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joining waits for end-of-file on both pipes, so out() and err() then hold all the output.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  return status_;
}

std::string Child::out() {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> linesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) lines.push_back(line);
  return lines;
}

std::vector<std::string> inOwnNetwork(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {
      "/usr/bin/unshare", "-n", "/bin/sh", "-c",
      "ip link set lo up && ip link add eth0 type veth peer name eth0p && "
      "ip link set eth0p up && exec \"$@\"",
      "sh"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int threadsNamed(pid_t pid, const std::string& name) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(dir + "/" + e->d_name + "/comm");
      std::string line;
      if (std::getline(comm, line) && line == name) ++n;
    }
    closedir(d);
  }
  return n;
}

bool awaitThread(Child& child, const std::string& name, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (threadsNamed(child.pid(), name) == 0) {
    // A child that has exited will never show the thread, so waiting ends early.
    if (std::chrono::steady_clock::now() >= end || !child.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
