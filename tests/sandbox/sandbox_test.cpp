// The sandbox that ./dev run and the integration tests start the program in: its namespaces,
// its start loop, and that it leaves nothing behind.
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pmxtest::sh;
using pmxtest::Sandbox;
using pmxtest::SandboxOptions;

namespace {

std::string fakeProgram() {
  const char* src = std::getenv("PMX_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/sandbox/fake_pmx.sh";
}

std::string output(const std::string& cmd) {
  std::string out;
  sh(cmd, &out);
  return out;
}

std::vector<std::string> netnsNames() {
  std::istringstream in(output("ip netns list"));
  std::vector<std::string> names;
  std::string line;
  while (std::getline(in, line)) names.push_back(line.substr(0, line.find(' ')));
  return names;
}

bool hasNetns(const std::string& name) {
  for (const auto& n : netnsNames())
    if (n == name) return true;
  return false;
}

// Whether a process runs; a zombie nobody has reaped yet does not.
bool processRuns(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat.compare(close + 2, 1, "Z") != 0;
}

// Waits until the stand-in has recorded `count` starts; its signal handling is in place then.
bool waitFake(const Sandbox& sb, int count = 1) {
  return Sandbox::waitFor(
      [&] {
        std::string log = sb.readFile("root/var/fake.log");
        return std::count(log.begin(), log.end(), '\n') >= count;
      },
      20000);
}

using pmxtest::spill;
using pmxtest::TempDir;

// Everything an instance creates by name: both namespaces, the root link, the registry entry.
void expectGone(const std::string& name) {
  EXPECT_FALSE(hasNetns("pmx-" + name));
  EXPECT_FALSE(hasNetns("pmx-" + name + "-peer"));
  std::error_code ec;
  EXPECT_FALSE(fs::symlink_status("/run/pmx/" + name, ec).type() != fs::file_type::not_found);
  EXPECT_FALSE(fs::exists("/run/pmx-sandbox/" + name, ec));
}

TEST(Sandbox, UpLaysOutTheRootAndJoinsTheTwoNamespaces) {
  std::string hostLinks = output("ip -o link show | cut -d: -f2");
  {
    Sandbox sb({.staticNet = true, .start = false});
    ASSERT_TRUE(sb.ok()) << sb.error();

    for (const char* d : {"/etc", "/flash", "/var", "/conf.d", "/romfs", "/dev", "/tmp"})
      EXPECT_TRUE(fs::is_directory(sb.path(d))) << d;
    EXPECT_FALSE(fs::exists(sb.path("/etc/params.dat")));
    EXPECT_EQ(fs::read_symlink(sb.root()), fs::path(sb.dir()) / "root");

    EXPECT_EQ(output("ip netns exec " + sb.appNetns() + " ls /sys/class/net"), "eth0\nlo\n");
    std::string out;
    EXPECT_EQ(sb.exec("echo $PMX_ROOT $PMX_SIM; cat /sys/class/net/eth0/address; "
                      "ip -br addr show eth0",
                      &out),
              0);
    EXPECT_NE(out.find(sb.root() + " 1\n02:00:00:00:00:10\n"), std::string::npos) << out;
    EXPECT_NE(out.find("192.0.2.10/24"), std::string::npos) << out;
    EXPECT_NE(out.find("2001:db8::10/64"), std::string::npos) << out;
    EXPECT_EQ(sb.peer("ip -br addr show eth0", &out), 0);
    EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
    EXPECT_NE(out.find("2001:db8::1/64"), std::string::npos) << out;

    EXPECT_EQ(sb.peer("ping -c1 -W2 192.0.2.10", &out), 0) << out;
    EXPECT_EQ(sb.peer("ping -c1 -W2 2001:db8::10", &out), 0) << out;
    EXPECT_EQ(sb.exec("ping -c1 -W2 192.0.2.1", &out), 0) << out;
  }
  // The host's own interfaces are left as they were.
  EXPECT_EQ(output("ip -o link show | cut -d: -f2"), hostLinks);
}

// Without --static-net the program configures eth0: it starts down, without addresses, with
// the identity's factory MAC address.
TEST(Sandbox, EthernetIsLeftToTheProgramWithTheFactoryMac) {
  Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string out;
  EXPECT_EQ(sb.exec("cat /sys/class/net/eth0/address; ip -br -4 addr show eth0; "
                    "ip -br link show eth0 | awk '{print $2}'",
                    &out),
            0);
  EXPECT_EQ(out, "02:4b:52:00:03:53\nDOWN\n");
  EXPECT_EQ(sb.peer("ip -br addr show eth0", &out), 0);
  EXPECT_NE(out.find("192.0.2.1/24"), std::string::npos) << out;
  EXPECT_NE(sb.peer("ping -c1 -W1 192.0.2.10"), 0);

  // Once something sets an address, the peer reaches it.
  EXPECT_EQ(sb.exec("ip addr add 192.0.2.10/24 dev eth0 && ip link set eth0 up"), 0);
  EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10", 5000));
}

// A root with a radio fixture (product wlan) gets wlan0, a veth whose far end lies in the peer
// namespace, and a /sim/wlan.conf naming the sim back-end, its fixture and its control socket by
// paths under the instance's link. (A root without one has no wlan0: see the first case.)
TEST(Sandbox, WirelessProductGetsASimulatedRadio) {
  Sandbox sb({.product = "wlan", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string out;
  EXPECT_EQ(sb.exec("cat /sys/class/net/wlan0/address; ip -br link show wlan0 | awk '{print $2}'", &out), 0);
  EXPECT_EQ(out, "02:00:00:00:01:10\nUP\n");
  EXPECT_EQ(sb.peer("cat /sys/class/net/wlan0/address; ip -br link show wlan0 | awk '{print $2}'", &out), 0);
  EXPECT_EQ(out, "02:00:00:00:01:01\nUP\n");
  EXPECT_TRUE(fs::is_regular_file(sb.path("/sim/wlan.fixture")));
  const std::string conf = sb.readFile("root/sim/wlan.conf");
  EXPECT_NE(conf.find("\ndriver = sim\ndriver_param = fixture=" + sb.root() + "/sim/wlan.fixture ctrl=" + sb.root() +
                      "/sim/wlan.ctrl\n"),
            std::string::npos)
      << conf;
  EXPECT_NE(conf.find("\nserial = 02:00:00:00:01:10\n"), std::string::npos) << conf;
}

// The start loop, with a stand-in whose exit codes the test picks: KickOff counts the starts,
// exit codes 0, 1 and 2 restart it, anything else or the start limit ends the loop.
TEST(Sandbox, StartLoopCountsKickOffAndRestartsOnExitCodesZeroToTwo) {
  struct Case {
    const char* exits;
    int limit;
    std::vector<int> statuses;
    const char* halt;
  };
  const Case cases[] = {
      {"1\n2\n0\n7\n", 10, {1, 2, 0, 7}, "halt exit status 7\n"},
      {"", 3, {0, 0, 0}, "halt start limit 3\n"},
      {"139\n", 5, {139}, "halt exit status 139\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exits);
    Sandbox sb({.start = false, .program = fakeProgram(), .starts = c.limit, .pause = 0.2});
    ASSERT_TRUE(sb.ok()) << sb.error();
    spill(sb.path("/etc/fake_exit"), c.exits);
    ASSERT_TRUE(sb.start()) << sb.error();
    ASSERT_TRUE(sb.waitHalted());

    auto starts = sb.starts();
    ASSERT_EQ(starts.size(), c.statuses.size());
    std::string log = sb.readFile("starts");
    EXPECT_EQ(log.substr(log.rfind("halt ")), c.halt);
    std::string out, err, fake;
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i].kickOff, int(i));
      EXPECT_EQ(starts[i].status, c.statuses[i]);
      out += "fake out " + std::to_string(i) + "\n";
      err += "fake err " + std::to_string(i) + "\n";
    }
    // Standard output and standard error each go to their own log.
    EXPECT_EQ(sb.readFile("pmx.out"), out);
    EXPECT_EQ(sb.readFile("pmx.err"), err);

    // What the program saw: its start count, root, simulation flag and only the sandbox's eth0;
    // host-wide kernel settings read-only, no right to set the clock (CAP_SYS_TIME, bit 25),
    // and no standard signal ignored (a script's background job starts with SIGINT ignored).
    std::istringstream lines(sb.readFile("root/var/fake.log"));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      std::string want = "KickOff=" + std::to_string(n) + " root=" + sb.root() +
                         " sim=1 net=eth0,lo capbnd=";
      EXPECT_EQ(line.substr(0, want.size()), want);
      auto capbnd = std::stoull(line.substr(want.size(), 16), nullptr, 16);
      EXPECT_EQ(capbnd & (1ull << 25), 0u) << line;
      EXPECT_NE(line.find(" sys=ro net=rw "), std::string::npos) << line;
      auto sigign = line.find(" sigign=");
      ASSERT_NE(sigign, std::string::npos) << line;
      // Signals 1 to 31; glibc keeps the real-time ones below SIGRTMIN to itself.
      EXPECT_EQ(std::stoull(line.substr(sigign + 8, 16), nullptr, 16) & 0x7fffffffu, 0u) << line;
      EXPECT_NE(line.find(" pid=" + std::to_string(starts[n].pid)), std::string::npos) << line;
      ++n;
    }
    EXPECT_EQ(n, int(starts.size()));
  }
}

// The namespaces stay after the loop has given up, until down.
TEST(Sandbox, NetworkStaysAfterTheStartLoopEnds) {
  Sandbox sb({.staticNet = true, .program = fakeProgram(), .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.waitHalted());
  EXPECT_EQ(sb.peer("ping -c1 -W2 192.0.2.10"), 0);
}

TEST(Sandbox, StartsTheProgramWithKickOffZeroAndCountsRestarts) {
  Sandbox sb({.starts = 2, .pause = 0.2});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.waitStarts(1));
  EXPECT_EQ(sb.starts()[0].kickOff, 0);
  // A program that ends by itself (no service yet) is started again with the next count; one
  // that keeps running stays the first start.
  if (sb.waitStarts(1, true, 3000) && sb.starts()[0].status <= 2) {
    ASSERT_TRUE(sb.waitStarts(2));
    EXPECT_EQ(sb.starts()[1].kickOff, 1);
  }
  EXPECT_TRUE(sb.down()) << sb.error();
  expectGone(sb.name());
}

TEST(Sandbox, DownStopsEverythingInsideAndRemovesTheInstance) {
  const TempDir dir("pmx-sbtest.");
  std::string name;
  std::string peerPid, appPid;
  {
    Sandbox sb({.dir = dir.path(), .start = false, .program = fakeProgram()});
    ASSERT_TRUE(sb.ok()) << sb.error();
    name = sb.name();
    spill(sb.path("/etc/fake_exit"), "run\n");
    ASSERT_TRUE(sb.start()) << sb.error();
    ASSERT_TRUE(waitFake(sb));
    // Servers a test leaves running in either namespace.
    ASSERT_EQ(sb.peer("sleep 1000 >/dev/null 2>&1 & echo $!", &peerPid), 0);
    ASSERT_EQ(sb.exec("sleep 1000 >/dev/null 2>&1 & echo $!", &appPid), 0);
    EXPECT_TRUE(sb.down()) << sb.error();
    expectGone(name);
    EXPECT_FALSE(processRuns(std::stoi(peerPid)));
    EXPECT_FALSE(processRuns(std::stoi(appPid)));
    auto starts = sb.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_FALSE(processRuns(starts[0].pid));
    // One SIGTERM, on which the program ended normally and was not started again.
    EXPECT_EQ(starts[0].status, 0);
    EXPECT_EQ(sb.readFile("pmx.err"), "fake err 0\nfake term 0\n");
    EXPECT_NE(sb.readFile("starts").find("halt stopped\n"), std::string::npos);
    // A given instance folder and its logs stay.
    EXPECT_TRUE(fs::exists(dir.path() + "/root/etc"));

    EXPECT_TRUE(sb.down()) << sb.error();
  }
  EXPECT_EQ(sh(Sandbox::tool() + " down " + name), 0);
  expectGone(name);
}

TEST(Sandbox, DownKillsAProgramThatIgnoresSigterm) {
  const TempDir dir("pmx-sbtest.");
  Sandbox sb({.dir = dir.path(), .start = false, .program = fakeProgram()});
  ASSERT_TRUE(sb.ok()) << sb.error();
  spill(sb.path("/etc/fake_exit"), "stubborn\n");
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(waitFake(sb));
  int pid = sb.starts()[0].pid;
  EXPECT_TRUE(sb.down(1)) << sb.error();
  expectGone(sb.name());
  EXPECT_FALSE(processRuns(pid));
  ASSERT_EQ(sb.starts().size(), 1u);
  EXPECT_EQ(sb.starts()[0].status, 128 + SIGKILL);
}

TEST(Sandbox, TwoInstancesRunSideBySide) {
  Sandbox a({.staticNet = true, .start = false, .program = fakeProgram()});
  Sandbox b({.staticNet = true, .start = false, .program = fakeProgram()});
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(b.ok()) << b.error();
  spill(a.path("/etc/fake_exit"), "run\n");
  spill(b.path("/etc/fake_exit"), "run\n");
  ASSERT_TRUE(a.start() && b.start());
  ASSERT_TRUE(waitFake(a) && waitFake(b));
  EXPECT_NE(a.root(), b.root());

  // Each program runs in its own namespace, on its own root.
  std::string inA = output("ip netns pids " + a.appNetns());
  std::string inB = output("ip netns pids " + b.appNetns());
  EXPECT_NE(inA.find(std::to_string(a.starts()[0].pid)), std::string::npos);
  EXPECT_EQ(inB.find(std::to_string(a.starts()[0].pid)), std::string::npos);
  EXPECT_NE(inB.find(std::to_string(b.starts()[0].pid)), std::string::npos);
  EXPECT_NE(a.readFile("root/var/fake.log").find("root=" + a.root() + " "), std::string::npos);
  EXPECT_NE(b.readFile("root/var/fake.log").find("root=" + b.root() + " "), std::string::npos);
  EXPECT_EQ(a.peer("ping -c1 -W2 192.0.2.10"), 0);
  EXPECT_EQ(b.peer("ping -c1 -W2 192.0.2.10"), 0);

  // Taking one down leaves the other as it was.
  ASSERT_TRUE(a.down()) << a.error();
  expectGone(a.name());
  EXPECT_TRUE(hasNetns(b.appNetns()));
  EXPECT_TRUE(hasNetns(b.peerNetns()));
  EXPECT_TRUE(fs::exists(b.path("/etc")));
  EXPECT_EQ(b.peer("ping -c1 -W2 192.0.2.10"), 0);
  EXPECT_EQ(b.starts().size(), 1u);
  EXPECT_TRUE(processRuns(b.starts()[0].pid));
}

// A test that crashed leaves its instances behind: a started one removes itself once its owner
// is gone, and gc removes the rest.
TEST(Sandbox, InstancesOfAGoneOwnerAreRemoved) {
  pid_t owner = fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    pause();
    _exit(0);
  }
  Sandbox idle({.start = false, .owner = owner});
  Sandbox started({.program = fakeProgram(), .owner = owner});
  ASSERT_TRUE(idle.ok()) << idle.error();
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(started.waitStarts(1));
  std::string dir = started.dir();

  kill(owner, SIGKILL);
  waitpid(owner, nullptr, 0);
  EXPECT_TRUE(Sandbox::waitFor([&] { return !hasNetns(started.appNetns()); }, 20000));
  EXPECT_TRUE(Sandbox::waitFor([&] { return !fs::exists(dir); }, 5000));
  expectGone(started.name());

  std::string out;
  EXPECT_EQ(sh(Sandbox::tool() + " gc", &out), 0) << out;
  expectGone(idle.name());
}

TEST(Sandbox, UpRefusesWhatItCannotDo) {
  const TempDir foreign("pmx-sbtest.");
  spill(foreign.path() + "/something", "x");
  Sandbox taken({.start = false});
  ASSERT_TRUE(taken.ok()) << taken.error();

  std::string unused = "t" + std::to_string(getpid()) + "_refused";
  struct Case {
    std::string args;
    std::string says;
  };
  std::string up = "up --owner " + std::to_string(getpid()) + " ";
  const Case cases[] = {
      {up + "bad-name", "bad instance name"},
      {up + unused + " --product nosuch", "tests/fixtures/products/nosuch does not exist"},
      {up + unused + " --root " + foreign.path(), "not laid out by this tool"},
      {up + taken.name(), "is already up"},
      {"start " + taken.name() + " --program /nonexistent/pmx", "no program"},
      {"start " + unused, "is not up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string out;
    EXPECT_NE(sh(Sandbox::tool() + " " + c.args, &out), 0);
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    expectGone(unused);
  }
  EXPECT_TRUE(fs::exists(foreign.path() + "/something"));
  EXPECT_TRUE(hasNetns(taken.appNetns()));
}

TEST(Sandbox, RootPersistsUnlessFreshAndTakesTheProductFixture) {
  const TempDir tmp("pmx-sbtest.");
  std::string root = tmp.path() + "/root";
  {
    Sandbox sb({.root = root, .start = false});
    ASSERT_TRUE(sb.ok()) << sb.error();
    spill(sb.path("/etc/params.dat"), "kept\n");
  }
  {
    Sandbox sb({.root = root, .start = false});
    ASSERT_TRUE(sb.ok()) << sb.error();
    EXPECT_TRUE(fs::exists(root + "/etc/params.dat"));
  }
  {
    Sandbox sb({.root = root, .fresh = true, .start = false});
    ASSERT_TRUE(sb.ok()) << sb.error();
    EXPECT_FALSE(fs::exists(root + "/etc/params.dat"));
    EXPECT_TRUE(fs::is_directory(root + "/etc"));
  }
  // Plain files of a fixture go to /conf.d, its folders onto the root's folders.
  std::string fixture = tmp.path() + "/fixtures/products/p1";
  fs::create_directories(fixture + "/flash");
  spill(fixture + "/product_params", "identity\n");
  spill(fixture + "/flash/cert_srv.pem", "cert\n");
  setenv("PMX_FIXTURES_DIR", (tmp.path() + "/fixtures").c_str(), 1);
  Sandbox sb({.product = "p1", .start = false});
  unsetenv("PMX_FIXTURES_DIR");
  ASSERT_TRUE(sb.ok()) << sb.error();
  EXPECT_EQ(sb.readFile("root/conf.d/product_params"), "identity\n");
  EXPECT_EQ(sb.readFile("root/flash/cert_srv.pem"), "cert\n");
}

}  // namespace
