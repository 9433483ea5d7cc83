#pragma once
// A child process for tests: started with pipes on its standard output and
// error, which are collected while it runs.
#include <chrono>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class Child {
public:
  // Starts argv[0] with the current environment plus `env` ("NAME=value";
  // "NAME" alone removes the variable).
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits up to `limit` for the exit: the exit code, 128 + the signal when
  // killed, or -1 on time-out (the child is then killed).
  int wait(std::chrono::milliseconds limit);
  bool running();

  std::string out();
  std::string err();

private:
  void reap(int status);

  pid_t pid_ = -1;
  int status_ = -1;
  std::mutex mutex_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

// argv to run in a network namespace of its own that holds a virtual cable: eth0, whose far
// end (eth0p) is up, so the link is there. How tests start the program, which configures
// eth0, without touching the host's network; signals reach the program itself.
std::vector<std::string> inOwnNetwork(const std::vector<std::string>& argv);

// The number of the process's threads named `name` (their comm).
int threadsNamed(pid_t pid, const std::string& name);
// Waits up to `limit` until the child runs a thread named `name`.
bool awaitThread(Child& child, const std::string& name, std::chrono::milliseconds limit);

// Lines of text that contain `needle`.
std::vector<std::string> linesWith(const std::string& text, const std::string& needle);
