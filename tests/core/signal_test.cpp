#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>

#include "child.h"
#include "core/task.h"
#include "support/files.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string probe() { return std::string(PMX_BUILD_DIR) + "/tests/core/frame_probe"; }

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits until the probe's tasks are up (its first line is written after start-up).
void awaitStart(Child& c) {
  auto end = Clock::now() + 10s;
  while (c.err().find("probe: start count") == std::string::npos && Clock::now() < end)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
}

TEST(Frame, EndsAtOnceWithoutTasks) {
  Child c({probe()});
  EXPECT_EQ(c.wait(10s), 0);
  // Simulated, in a root of its own, without a GPIO driver (so without the button task): the
  // USB listener, which waits for the ports' power, is the one task left; a stop ends it.
  const pmxtest::TempDir temp("pmx-frame.");
  const std::string root = temp.path();
  std::filesystem::create_directories(root + "/sim");
  std::ofstream(root + "/sim/gpio.conf") << "present = 0\n";
  Child pmx(inOwnNetwork({std::string(PMX_BUILD_DIR) + "/pmx"}), {"PMX_SIM=1", "PMX_ROOT=" + root});
  ASSERT_TRUE(awaitThread(pmx, "UsbSrvd", 10s)) << pmx.err();
  EXPECT_EQ(threadsNamed(pmx.pid(), "GPio"), 0);
  pmx.signal(SIGTERM);
  EXPECT_EQ(pmx.wait(10s), 0);
}

TEST(Frame, StartCountFromKickOff) {
  Child absent({probe()}, {"KickOff"});
  Child first({probe()}, {"KickOff=0"});
  Child later({probe()}, {"KickOff=7"});
  ASSERT_EQ(absent.wait(10s), 0);
  ASSERT_EQ(first.wait(10s), 0);
  ASSERT_EQ(later.wait(10s), 0);
  EXPECT_EQ(linesWith(absent.err(), "probe: start"), std::vector<std::string>{"probe: start count -1"});
  EXPECT_EQ(linesWith(first.err(), "probe: start"), std::vector<std::string>{"probe: start count 0"});
  EXPECT_EQ(linesWith(later.err(), "probe: start"), std::vector<std::string>{"probe: start count 7"});
}

TEST(Signals, TermStopsInOrder) {
  Child c({probe(), "--idle", "3"});
  awaitStart(c);
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
  // The ShutDown task's terminate message ends the tasks (no SIGTERM reaches one), and the
  // loop ends on the empty table, not by the grace time.
  EXPECT_EQ(linesWith(c.err(), "sigXXX"),
            std::vector<std::string>{"sigXXX(15) <NoTask> shutdowns:1 sigInts:0"});
  EXPECT_EQ(linesWith(c.err(), "probe: Idle ended").size(), 3u);
  EXPECT_EQ(linesWith(c.err(), "probe: table empty"), std::vector<std::string>{"probe: table empty, mode 0"});
}

TEST(Signals, SecondIntStartsNoSecondShutDown) {
  Child c({probe(), "--idle", "2"});
  awaitStart(c);
  auto sent = Clock::now();
  c.signal(SIGINT);
  std::this_thread::sleep_for(500ms);
  c.signal(SIGINT);
  std::this_thread::sleep_for(500ms);
  // The first INT's ShutDown may have ended already (it ends once no other task is left); a
  // second one beside it would be a second thread of that name.
  EXPECT_LE(threadsNamed(c.pid(), "ShutDown"), 1);
  EXPECT_EQ(c.wait(15s), 0);
  EXPECT_LT(secondsSince(sent), 5.0);
  EXPECT_EQ(linesWith(c.err(), "sigXXX"),
            (std::vector<std::string>{"sigXXX(2) <NoTask> shutdowns:1 sigInts:1",
                                      "sigXXX(2) <NoTask> shutdowns:2 sigInts:2"}));
}

TEST(Signals, PipeAndSentFpeOnlyPrint) {
  Child c({probe(), "--idle", "1"});
  awaitStart(c);
  c.signal(SIGPIPE);
  std::this_thread::sleep_for(200ms);
  c.signal(SIGFPE);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(c.running());
  EXPECT_EQ(linesWith(c.err(), "sigXXX"),
            (std::vector<std::string>{"sigXXX(13) <NoTask> shutdowns:0 sigInts:0",
                                      "sigXXX(8) <NoTask> shutdowns:0 sigInts:0"}));
  EXPECT_EQ(c.out(), "");
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(15s), 0);
}

TEST(Signals, TaskThatNeverWaitsEndsByTheGraceTime) {
  Child c({probe(), "--idle", "1", "--busy"});
  awaitStart(c);
  auto sent = Clock::now();
  c.signal(SIGTERM);
  EXPECT_EQ(c.wait(20s), 0);
  double took = secondsSince(sent);
  // The busy task's SIGTERM, two seconds in, restarts the five-second grace.
  EXPECT_GE(took, 6.5);
  EXPECT_LT(took, 11.0);
  EXPECT_EQ(c.out(), "");  // no crash dump
  EXPECT_EQ(linesWith(c.err(), "sigXXX(15) <Busy>").size(), 1u);
}

void expectCrashDump(Child& c, int signal) {
  ASSERT_EQ(c.wait(15s), 0);
  std::string out = c.out();
  EXPECT_EQ(out.rfind("Signal " + std::to_string(signal) + ", errno ", 0), 0u) << out.substr(0, 200);
  const char* labels[] = {"trap_no   =", "error_code=", "oldmask   =", "arm_r0    =",
                          "arm_r10   =", "arm_fp    =", "arm_ip    =", "arm_sp    =",
                          "arm_lr    =", "arm_pc    =", "arm_cpsr  =", "fault_addr="};
  for (const char* l : labels) EXPECT_EQ(linesWith(out, l).size(), 1u) << l;
  size_t regs = 0;
  for (const std::string& line : linesWith(out, "=")) regs += line.find('=') == 10 ? 1 : 0;
  EXPECT_EQ(regs, 21u);
  ASSERT_NE(out.find("\nStack: \n"), std::string::npos);
  // 32 rows of four words each follow.
  std::string stack = out.substr(out.find("\nStack: \n") + 9);
  int rows = 0, words = 0;
  std::istringstream in(stack);
  for (std::string line; std::getline(in, line) && line.find(": ") != std::string::npos && rows < 32;
       ++rows) {
    std::istringstream w(line.substr(line.find(": ") + 2));
    for (std::string word; w >> word;) ++words;
  }
  EXPECT_EQ(words, 128);
  EXPECT_FALSE(linesWith(out, "[stack]").empty());  // the memory map
  EXPECT_TRUE(linesWith(c.err(), "sigXXX").empty());
}

TEST(Crash, SegvByKill) {
  Child c({probe(), "--idle", "1"});
  awaitStart(c);
  c.signal(SIGSEGV);
  expectCrashDump(c, SIGSEGV);
}

struct Fault {
  const char* kind;
  int signal;
};
void PrintTo(const Fault& f, std::ostream* os) { *os << f.kind; }
class CrashInTask : public ::testing::TestWithParam<Fault> {};

TEST_P(CrashInTask, DumpsAndExitsZero) {
  Child c({probe(), "--idle", "1", "--fault", GetParam().kind});
  expectCrashDump(c, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashInTask,
                         ::testing::Values(Fault{"null", SIGSEGV}, Fault{"stack", SIGSEGV},
                                           Fault{"div", SIGFPE}),
                         [](const auto& info) { return std::string(info.param.kind); });

// A task whose thread cannot be created is not left in the table.
void startWithoutRoom() {
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 1ull << 30;  // 1 GiB of address space
  setrlimit(RLIMIT_AS, &limit);
  struct Never : Task {
    Never() : Task("Never") {}
    void run() override {}
  };
  auto* t = new Never;
  int id = t->start(1 << 30);  // a stack that cannot fit
  int left = Task::count();
  delete t;
  _exit(id == -1 && left == 0 ? 0 : 1);
}

TEST(TaskStart, FailureLeavesNothingRegistered) {
  EXPECT_EXIT(startWithoutRoom(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
