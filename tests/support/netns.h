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

#include <cstdlib>

#include "shell.h"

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

}  // namespace pmxtest
