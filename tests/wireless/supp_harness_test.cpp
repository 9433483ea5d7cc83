// supp-harness on a veth port named eth0 in the test's own namespace: what the wired back-end
// does to the port while the supplicant runs and after it ends, back-end selection and interface
// names, the configuration file with SIGHUP, the usage text and the run without an interface.
#include <fcntl.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness_run.h"
#include "support/files.h"
#include "support/netns.h"
#include "wireless/drivers/port_state.h"

namespace {

using supptest::Harness;
using supptest::waitFor;
using supptest::port;
using Port = supptest::PortState;

class SuppHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up"), 0);
  }
  void TearDown() override {
    pmxtest::sh("ip link del eth0 2>/dev/null");
  }
  std::vector<std::string> args(std::vector<std::string> extra) {
    std::vector<std::string> a = {"--iface", "eth0", "--ctrl-dir", dir + "/ctrl", "--print-level", "2"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // Runs the harness until its loop catches SIGTERM and SIGHUP.
  void expectRunning(Harness& h) {
    ASSERT_TRUE(waitFor([&] { return !h.running() || (h.catching(SIGTERM) && h.catching(SIGHUP)); }));
    ASSERT_TRUE(h.running()) << ::testing::PrintToString(h.lines());
  }
  const pmxtest::TempDir temp{"supp_harness_"};
  const std::string dir = temp.path();
};

const std::string kTerminating = "<3>CTRL-EVENT-TERMINATING ";

TEST_F(SuppHarness, WiredPortJoinsThePaeGroupWhileRunningAndIsPutBackOnSigtermOrSighup) {
  struct Case {
    std::vector<std::string> extra;
    int sig;
  } cases[] = {
      {{"--driver", "wired"}, SIGTERM},
      {{"--driver", "wired"}, SIGHUP},
      {{"--driver", "ralink,wired"}, SIGTERM},
      {{"--driver", "wired", "--driver-param", "x=1"}, SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.extra) + " signal " + std::to_string(c.sig));
    ASSERT_EQ(pmxtest::sh("ip link set eth0 down allmulticast off"), 0);
    Harness h(args(c.extra), dir);
    expectRunning(h);
    EXPECT_EQ(port("eth0"), (Port{true, false, true}));
    h.signal(c.sig);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(h.lines(), std::vector<std::string>{kTerminating});
    EXPECT_EQ(port("eth0"), (Port{false, false, false}));
  }

  // A port up in ALLMULTI before keeps its flags throughout.
  ASSERT_EQ(pmxtest::sh("ip link set eth0 up allmulticast on"), 0);
  Harness h(args({"--driver", "wired"}), dir);
  expectRunning(h);
  EXPECT_TRUE(port("eth0").up && port("eth0").allmulti);
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait(), 0);
  const Port after = port("eth0");
  EXPECT_TRUE(after.up && after.allmulti && !after.pae) << after;
}

TEST_F(SuppHarness, UnusableDriverNamesAndInterfaceNamesFailWithTheirLines) {
  ASSERT_EQ(pmxtest::sh("ip link add abcdefghijklmno type veth peer name abcp"), 0);
  const std::string unsupported = "<5>Unsupported driver '";
  const std::string failed = "<5>Failed to initialize driver interface";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {args({"--driver", "ralink"}), {unsupported + "ralink'"}},
      {args({"--driver", "wir"}), {unsupported + "wir'"}},
      {{"--iface", std::string(100, 'a'), "--driver", "wired", "--ctrl-dir", dir, "--print-level", "2"}, {}},
      {{"--iface", std::string(99, 'a'), "--driver", "wired", "--ctrl-dir", dir, "--print-level", "2"}, {failed}},
      {{"--iface", "abcdefghijklmnoZ", "--driver", "wired", "--ctrl-dir", dir, "--print-level", "2"}, {failed}},
  };
  const Port eth0Before = port("eth0"), longBefore = port("abcdefghijklmno");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h(c.args, dir);
    EXPECT_EQ(h.wait(), 1);
    EXPECT_EQ(h.lines(), c.lines);
    EXPECT_EQ(port("eth0"), eth0Before);
    EXPECT_EQ(port("abcdefghijklmno"), longBefore);
  }
  pmxtest::sh("ip link del abcdefghijklmno");
}

TEST_F(SuppHarness, ConfigurationFileLimitsAndRereadOnSighup) {
  const auto write = [&](const std::string& text) {
    std::ofstream(dir + "/s.conf") << text;
  };
  write("dot11RSNAConfigPMKReauthThreshold=101\n");
  {
    Harness h(args({"--driver", "wired", "--config", "s.conf"}), dir);
    EXPECT_EQ(h.wait(), 1);
    EXPECT_EQ(h.lines(), std::vector<std::string>{
                             "<5>Invalid WPA parameter value for dot11RSNAConfigPMKReauthThreshold"});
    EXPECT_EQ(port("eth0"), (Port{false, false, false}));
  }
  write("dot11RSNAConfigPMKReauthThreshold=100\nnetwork={\n ssid=\"x\"\n key_mgmt=NONE\n}\n");
  Harness h(args({"--driver", "wired", "--config", "s.conf"}), dir);
  expectRunning(h);
  h.signal(SIGHUP);
  // The file still reads: the supplicant goes on (a wrong end would show within this wait).
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(h.running());
  write("no_such_key=1\n");
  h.signal(SIGHUP);
  EXPECT_EQ(h.wait(), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  // The open network on the wired port associates as soon as its scan runs: those lines come
  // first, whenever the scan ran, and the end leaves that association.
  std::vector<std::string> lines = h.lines();
  std::erase_if(lines, [](const std::string& line) {
    return line == "<3>Associated with 01:80:c2:00:00:03" ||
           line == "<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]" ||
           line == "<3>CTRL-EVENT-DISCONNECTED bssid=01:80:c2:00:00:03 reason=3 locally_generated=1";
  });
  EXPECT_EQ(lines, (std::vector<std::string>{
                           "<5>Failed to parse the configuration file '" + std::string(real) + "/s.conf' - exiting",
                           kTerminating}));
  EXPECT_EQ(port("eth0"), (Port{false, false, false}));
}

// The packet sockets of ethertype 0x888e in the namespace, by interface index.
std::vector<int> eapolSockets() {
  std::vector<int> indexes;
  std::ifstream packet("/proc/net/packet");
  std::string line;
  std::getline(packet, line);  // the header
  while (std::getline(packet, line)) {
    std::istringstream in(line);
    std::string sk, refcnt, type, proto;
    int index = -1;
    in >> sk >> refcnt >> type >> proto >> index;
    if (proto == "888E" || proto == "888e") indexes.push_back(index);
  }
  return indexes;
}

int ifindex(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

bool holds(const std::vector<int>& list, int value) { return std::find(list.begin(), list.end(), value) != list.end(); }

TEST_F(SuppHarness, EapolSocketsOnThePortAndTheBridgeWhileRunning) {
  std::ofstream(dir + "/n.conf") << "network={\n ssid=\"test\"\n key_mgmt=IEEE8021X\n eapol_flags=0\n}\n";
  const int eth0 = ifindex("eth0");
  for (bool config : {false, true}) {
    SCOPED_TRACE(config);
    std::vector<std::string> extra = {"--driver", "wired"};
    if (config) extra.insert(extra.end(), {"--config", "n.conf"});
    Harness h(args(extra), dir);
    expectRunning(h);
    EXPECT_TRUE(holds(eapolSockets(), eth0));
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_FALSE(holds(eapolSockets(), eth0));
  }

  // With eth0 in a bridge: one on the bridge too.
  ASSERT_EQ(pmxtest::sh("ip link add br0 type bridge && ip link set eth0 master br0 && ip link set br0 up"), 0);
  {
    Harness h(args({"--driver", "wired", "--bridge", "br0"}), dir);
    expectRunning(h);
    const std::vector<int> open = eapolSockets();
    EXPECT_TRUE(holds(open, eth0));
    EXPECT_TRUE(holds(open, ifindex("br0")));
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_TRUE(eapolSockets().empty());
  }
  pmxtest::sh("ip link del br0");

  // A bridge that does not exist fails the start and puts the port back.
  ASSERT_EQ(pmxtest::sh("ip link set eth0 down allmulticast off"), 0);
  const Port before = port("eth0");
  Harness h(args({"--driver", "wired", "--bridge", "nosuch"}), dir);
  EXPECT_EQ(h.wait(), 1);
  EXPECT_EQ(h.lines(), std::vector<std::string>{
                           "<5>Failed to open l2_packet connection for the bridge interface 'nosuch'"});
  EXPECT_EQ(port("eth0"), before);
  EXPECT_TRUE(eapolSockets().empty());
}

TEST_F(SuppHarness, UsageWithoutAnythingToRunAndTheGlobalInterfaceAlone) {
  {
    Harness h({"--iface", "eth0", "--driver", "wired"}, dir);
    EXPECT_EQ(h.wait(), 1);
    const std::vector<std::string> lines = h.lines();
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("  wext = Linux wireless extensions (generic)")) << ::testing::PrintToString(lines);
    EXPECT_TRUE(has("  wired = Wired Ethernet driver"));
  }
  Harness h({"--global", dir + "/global", "--print-level", "2"}, dir);
  ASSERT_TRUE(waitFor([&] { return !h.running() || h.catching(SIGTERM); }));
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(h.lines(), std::vector<std::string>{});
}

// tools/supctl against the wired supplicant's sockets: replies verbatim, the global socket's
// routing, a monitor that sees its level's lines and the last line of TERMINATE.
TEST_F(SuppHarness, SupctlTalksToTheWiredSupplicantThroughBothSockets) {
  const std::string ctrl = dir + "/ctrl/eth0", global = dir + "/global";
  Harness h(args({"--driver", "wired", "--global", global}), dir);
  expectRunning(h);
  auto supctl = [&](const std::string& socketPath, const std::string& commands) {
    std::string out;
    pmxtest::sh(std::string(SUPCTL) + " -s " + socketPath + " " + commands, &out);
    return out;
  };
  EXPECT_EQ(supctl(ctrl, "PING PINGX"), "PONG\nUNKNOWN COMMAND\n");
  const std::string status = supctl(ctrl, "STATUS");
  EXPECT_NE(status.find("wpa_state="), std::string::npos) << status;
  EXPECT_NE(status.find("\naddress="), std::string::npos) << status;
  EXPECT_EQ(supctl(global, "INTERFACES 'IFNAME=eth0 PING' 'IFNAME=nope PING' 'SET a b'"),
            "eth0\nPONG\nFAIL-NO-IFNAME-MATCH\nFAIL\n");
  EXPECT_EQ(supctl(ctrl, "'GET version'"), "2.6");

  // A monitor at level 2 in the background; a SCAN_INTERVAL line shows it attached.
  const std::string monitorOut = dir + "/monitor.out";
  std::string pidText;
  pmxtest::sh(std::string(SUPCTL) + " -s " + ctrl + " --monitor --level 2 > " + monitorOut + " 2>&1 & echo $!",
              &pidText);
  const pid_t monitor = static_cast<pid_t>(atoi(pidText.c_str()));
  ASSERT_GT(monitor, 0);
  auto monitorText = [&] {
    std::ifstream in(monitorOut);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  ASSERT_TRUE(waitFor([&] {
    supctl(ctrl, "'SCAN_INTERVAL 7'");
    return monitorText().find("<2>Setting scan interval: 7 sec\n") != std::string::npos;
  })) << monitorText();
  EXPECT_EQ(supctl(ctrl, "TERMINATE"), "OK\n");
  EXPECT_EQ(h.wait(), 0);
  ASSERT_TRUE(waitFor([&] { return monitorText().find("<3>CTRL-EVENT-TERMINATING \n") != std::string::npos; }))
      << monitorText();
  EXPECT_NE(access(ctrl.c_str(), F_OK), 0);
  EXPECT_NE(access(global.c_str(), F_OK), 0);
  kill(monitor, SIGTERM);
}

// supctl's monitor against a socket of the test's own: an event that comes between ATTACH and
// the reply to LEVEL is printed as the first event line, not taken for LEVEL's reply.
TEST_F(SuppHarness, SupctlMonitorKeepsAnEventThatCameBeforeItsLevelWasSet) {
  const std::string path = dir + "/fake-ctrl";
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  snprintf(at.sun_path, sizeof at.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  const timeval limit{10, 0};  // a client that gave up sends nothing more
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string out;
  std::thread monitor([&] {
    pmxtest::sh(std::string(SUPCTL) + " -s " + path + " --own-dir " + dir +
                    " --monitor --level 2 --count 2 --timeout 10; echo status=$?",
                &out);
  });
  // Each request answered as the supplicant would, an event slipped in before LEVEL's reply.
  auto answer = [&](const std::string& expected, const std::vector<std::string>& replies) {
    char text[64];
    sockaddr_un from{};
    socklen_t fromLength = sizeof from;
    const ssize_t n = recvfrom(fd, text, sizeof text, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    EXPECT_EQ(std::string(text, size_t(std::max<ssize_t>(n, 0))), expected);
    for (const std::string& r : replies)
      sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    return from;
  };
  answer("ATTACH", {"OK\n"});
  const sockaddr_un client = answer("LEVEL 2", {"<3>CTRL-EVENT-EAP-STARTED early", "OK\n"});
  const std::string late = "<2>late";
  sendto(fd, late.data(), late.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
  answer("DETACH", {"OK\n"});
  monitor.join();
  close(fd);
  EXPECT_EQ(out, "<3>CTRL-EVENT-EAP-STARTED early\n<2>late\nstatus=0\n");
}

// On the wired port a scan is the port's association and never a "scan" work: two SCANs at once
// on a logged-in port are both taken and associate again (which restarts a login), while a login
// under way refuses SCAN as busy.
TEST_F(SuppHarness, WiredScanAssociatesAgainAndIsBusyOnlyDuringALogin) {
  std::ofstream(dir + "/open.conf") << "network={\n ssid=\"x\"\n key_mgmt=NONE\n}\n";
  std::ofstream(dir + "/dot1x.conf") << "network={\n key_mgmt=IEEE8021X\n eapol_flags=0\n eap=MD5\n"
                                        " identity=\"u\"\n password=\"p\"\n}\n";
  const std::string ctrl = dir + "/ctrl/eth0", own = dir + "/client";
  auto associations = [](Harness& h) {
    const std::vector<std::string> all = h.lines();
    return std::count(all.begin(), all.end(), "<3>Associated with 01:80:c2:00:00:03");
  };
  {
    Harness h(args({"--driver", "wired", "--config", "open.conf"}), dir);
    expectRunning(h);
    ASSERT_TRUE(waitFor([&] { return supptest::sendAtOnce(ctrl, own, {"STATUS"})[0].find("wpa_state=COMPLETED\n") !=
                                     std::string::npos; }));
    ASSERT_EQ(associations(h), 1);
    EXPECT_EQ(supptest::sendAtOnce(ctrl, own, {"SCAN", "SCAN"}), (std::vector<std::string>{"OK\n", "OK\n"}));
    // Each associates again (two, unless both requests meet one pending scan).
    EXPECT_TRUE(waitFor([&] { return associations(h) >= 2; })) << ::testing::PrintToString(h.lines());
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait(), 0);
  }
  // No authenticator answers: the port stays ASSOCIATED with its login under way.
  Harness h(args({"--driver", "wired", "--config", "dot1x.conf"}), dir);
  expectRunning(h);
  ASSERT_TRUE(waitFor([&] { return associations(h) == 1; }));
  EXPECT_EQ(supptest::sendAtOnce(ctrl, own, {"SCAN"}), std::vector<std::string>{"FAIL-BUSY\n"});
  const std::string status = supptest::sendAtOnce(ctrl, own, {"STATUS-VERBOSE"})[0];
  EXPECT_NE(status.find("\nwpa_state=ASSOCIATED\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSupplicant PAE state=CONNECTING\n"), std::string::npos) << status;
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_EQ(associations(h), 1);
}

TEST_F(SuppHarness, WextOnTheRealKernelAndOverTheFakeOne) {
  auto supctl = [&](const std::string& socketPath, const std::string& commands) {
    std::string out;
    pmxtest::sh(std::string(SUPCTL) + " -s " + socketPath + " " + commands, &out);
    return out;
  };
  std::ofstream(dir + "/n.conf") << "network={\n ssid=\"lab\"\n key_mgmt=NONE\n}\n";
  {
    // A veth answers no wireless request, yet the back-end opens and keeps the link dormant; the
    // scans an enabled network asks for fail and are retried, a manual one fails once.
    Harness h(args({"--driver", "wext", "--config", "n.conf"}), dir);
    expectRunning(h);
    const std::string ctrl = dir + "/ctrl/eth0";
    const std::string link = pmxtest::shOut("ip link show eth0");
    EXPECT_NE(link.find("state DORMANT mode DORMANT"), std::string::npos) << link;
    const std::string mac = pmxtest::shOut("ip -o link show eth0 | sed 's|.*link/ether \\([^ ]*\\).*|\\1|'");
    EXPECT_EQ(supctl(ctrl, "STATUS-DRIVER"), "ifindex=" + std::to_string(if_nametoindex("eth0")) +
                                                 "\nifname=eth0\naddr=" + mac);
    auto seen = [&](const std::string& line) {
      const std::vector<std::string> all = h.lines();
      return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    };
    const std::string retried = "<3>CTRL-EVENT-SCAN-FAILED ret=-1 retry=1";
    EXPECT_TRUE(waitFor([&] { return seen(retried) >= 2; })) << ::testing::PrintToString(h.lines());
    // A retried scan under way answers FAIL-BUSY (and starts nothing): asked again once it ended.
    std::string reply;
    EXPECT_TRUE(waitFor([&] { return (reply = supctl(ctrl, "SCAN")) != "FAIL-BUSY\n"; })) << reply;
    EXPECT_EQ(reply, "OK\n");
    EXPECT_TRUE(waitFor([&] { return seen("<3>CTRL-EVENT-SCAN-FAILED ret=-1") == 1; }));
    // The link taken down disables the interface; up again, the scans fail again.
    ASSERT_EQ(pmxtest::sh("ip link set eth0 down"), 0);
    EXPECT_TRUE(waitFor([&] { return supctl(ctrl, "STATUS").find("wpa_state=INTERFACE_DISABLED\n") != std::string::npos; }));
    ASSERT_EQ(pmxtest::sh("ip link set eth0 up"), 0);
    EXPECT_TRUE(waitFor([&] { return supctl(ctrl, "STATUS").find("wpa_state=INTERFACE_DISABLED\n") == std::string::npos; }));
    const size_t before = seen(retried);
    EXPECT_TRUE(waitFor([&] { return seen(retried) > before; }));
    h.signal(SIGTERM);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(pmxtest::shOut("ip link show eth0").find("mode DORMANT"), std::string::npos);
  }
  // Over the fake kernel: the back-end's set-up and the interface's cleared keys in the fake's log.
  std::ofstream(dir + "/lab.fixture") << "caps scan_ms=20\nap lab bssid=02:00:00:00:0a:01 ssid=\"lab\" freq=2412\n";
  const std::string fake = dir + "/fake.ctrl";
  Harness h(args({"--driver", "wext", "--config", "n.conf", "--fake-wext",
                  "fixture=" + dir + "/lab.fixture ctrl=" + fake}),
            dir);
  expectRunning(h);
  std::string log;
  EXPECT_TRUE(waitFor([&] {
    log = supctl(fake, "LOG");
    return log.find("SIOCSIWENCODEEXT flags=0x8404 ext_flags=0x4 alg=0 addr=ff:ff:ff:ff:ff:ff seq= key=\n") !=
           std::string::npos;
  })) << log;
  EXPECT_NE(log.find("\nSIOCSIWAUTH index=7 value=1\n"), std::string::npos) << log;
  EXPECT_EQ(log.rfind("SIOCSIWPMKSA cmd=3 ", 0), 0u) << log;
  EXPECT_EQ(supctl(fake, "'AP-DEL nosuch'"), "FAIL");
  h.signal(SIGTERM);
  EXPECT_EQ(h.wait(), 0);
  EXPECT_NE(access(fake.c_str(), F_OK), 0);
  // A fixture that does not read ends the harness before it starts.
  Harness bad(args({"--driver", "wext", "--fake-wext", "fixture=" + dir + "/nosuch"}), dir);
  EXPECT_EQ(bad.wait(), 1);
}

}  // namespace
