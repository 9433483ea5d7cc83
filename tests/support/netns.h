#pragma once
// A network namespace of the test's own, so that tests which change interfaces,
// addresses and routes never touch the host's. Needs root.
//
//   TEST(X, Y) {
//     ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
//     ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p"), 0);
//
// The namespace belongs to the thread that entered it, here the test's main
// thread; threads and processes it starts afterwards inherit it.
#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pmxtest {

// Enters a fresh network namespace once per process (later calls keep it) and
// brings its loopback up. False when that is not possible.
inline bool ownNetns() {
  static const bool entered = [] {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::system("ip link set lo up") == 0;
  }();
  return entered;
}

// A shell command in the test's namespace; its exit status, and its standard
// output and error in *output when given.
inline int sh(const std::string& command, std::string* output = nullptr) {
  if (output == nullptr) {
    int st = std::system(command.c_str());
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  output->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int st = pclose(p);
  return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The command's output (empty when it failed).
inline std::string shOut(const std::string& command) {
  std::string out;
  return sh(command, &out) == 0 ? out : std::string();
}

}  // namespace pmxtest
