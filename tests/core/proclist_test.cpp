// The process table of a PID namespace whose processes the test knows.
#include <gtest/gtest.h>

#include <chrono>
#include <unistd.h>

#include "child.h"

using namespace std::chrono_literals;

namespace {

TEST(ProcessList, CountsExactlyTheProcessesOfItsNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a PID namespace";
  const std::string probe = std::string(PMX_BUILD_DIR) + "/tests/core/proclist_probe";
  Child c({"/usr/bin/unshare", "-pf", "--mount-proc", probe});
  ASSERT_EQ(c.wait(20s), 0) << c.err();
  const std::string out = c.out();
  // The probe (1), its three children; /proc/self and the other names skipped.
  EXPECT_NE(out.find("count 4 terminated 1\n"), std::string::npos) << out;
  const std::string line = "name proclist_probe cmd " + probe + "\n";
  EXPECT_NE(out.find("pid 1 ppid 0 threads 2 sleep -1 " + line), std::string::npos) << out;
  for (const char* child : {"pid 2 ", "pid 3 ", "pid 4 "})
    EXPECT_NE(out.find(std::string(child) + "ppid 1 threads 1 sleep -1 " + line), std::string::npos) << out;
}

}  // namespace
