#pragma once
// Shell commands for tests: the one way tests run openssl, ip, the sandbox tool and the like.
//
//   ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p"), 0);
//   const pmxtest::Ran r = pmxtest::ran("openssl version");
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace pmxtest {

// Runs a shell command; its exit status (128+signal when killed), -1 when it could not run.
// With `output`, standard output and standard error are collected there.
inline int sh(const std::string& command, std::string* output = nullptr) {
  if (!output) {
    int st = std::system(command.c_str());
    if (st == -1) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  output->clear();
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  int st = pclose(p);
  if (st == -1) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// The command's output (empty when it failed).
inline std::string shOut(const std::string& command) {
  std::string out;
  return sh(command, &out) == 0 ? out : std::string();
}

// Output and exit status of a shell command (standard error joined).
struct Ran {
  std::string out;
  int status;
};
inline Ran ran(const std::string& command) {
  Ran r;
  r.status = sh("(" + command + ")", &r.out);
  return r;
}

}  // namespace pmxtest
