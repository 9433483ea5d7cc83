// The program's start-up in its sandbox: which tasks start in which order for a table of
// products and settings, the banner, and what a stop leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace {

// The task threads of a process in the order they were made: the process's own threads
// ("pmx") and the per-connection tasks aside. A helper thread takes the name of the task that
// made it until it names itself: only the first thread of a name counts.
std::vector<std::string> taskNames(int pid) {
  std::vector<int> ids;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ids.push_back(std::stoi(e->d_name));
    closedir(d);
  }
  // Thread ids count up from the process's own id and wrap at pid_max: order them by their
  // distance from it.
  static const long maxId = [] {
    long n = 1 << 22;
    std::ifstream("/proc/sys/kernel/pid_max") >> n;
    return n;
  }();
  std::sort(ids.begin(), ids.end(), [&](int a, int b) {
    return (a - pid + maxId) % maxId < (b - pid + maxId) % maxId;
  });
  std::vector<std::string> names;
  for (int id : ids) {
    std::string name;
    std::getline(std::ifstream(dir + "/" + std::to_string(id) + "/comm"), name);
    if (name.empty() || name == "pmx" || name.rfind("HTTP_", 0) == 0 || name == "UsbSrvdPrcs" ||
        name.rfind("UsbSim", 0) == 0)  // the simulated USB host's own threads
      continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
  }
  return names;
}

int runningPid(const pmxtest::Sandbox& sb) {
  const auto starts = sb.starts();
  return starts.empty() || starts.back().status >= 0 ? 0 : starts.back().pid;
}

// The tasks once the last of them ("LazyHubWatcher") runs. A thread shows under its task's
// name only once it has named itself, which on a loaded machine can come after the last task
// started: given the expected list, wait for it (or the limit) before answering.
std::vector<std::string> startedTasks(const pmxtest::Sandbox& sb,
                                      const std::vector<std::string>* expected = nullptr) {
  std::vector<std::string> names;
  pmxtest::Sandbox::waitFor(
      [&] {
        names = taskNames(runningPid(sb));
        return !names.empty() && names.back() == "LazyHubWatcher" && (!expected || names == *expected);
      },
      30000);
  return names;
}

TEST(StartUp, TasksInTheirOrderForProductsAndSettings) {
  using Names = std::vector<std::string>;
  struct Row {
    const char* what;
    const char* product;
    std::string params;  // besides the sandbox address
    const char* gpio;    // /sim/gpio.conf
    Names tasks;
  };
  const std::string address = pmxtest::kSandboxAddress;
  const Row rows[] = {
      {"353", "353", address, "",
       {"SND", "GPio", "HTTPD", "NTP", "Bootp", "SLP", "Bonjour", "UsbSrvd", "NET-SNMPD", "Notify", "LazyHubWatcher"}},
      {"326: no memory card, no mail and traps", "326", address, "",
       {"GPio", "HTTPD", "NTP", "Bootp", "SLP", "Bonjour", "UsbSrvd", "NET-SNMPD", "LazyHubWatcher"}},
      {"no SNMP", "353", address + "snmpv1 = off\nsnmpv3 = off\n", "",
       {"SND", "GPio", "HTTPD", "NTP", "Bootp", "SLP", "Bonjour", "UsbSrvd", "Notify", "LazyHubWatcher"}},
      {"no multicast DNS", "353", address + "bonjour = off\n", "",
       {"SND", "GPio", "HTTPD", "NTP", "Bootp", "SLP", "UsbSrvd", "NET-SNMPD", "Notify", "LazyHubWatcher"}},
      {"no DHCP, no BOOTP", "353", address + "ip_dhcp = off\nip_bootp = off\n", "",
       {"SND", "GPio", "HTTPD", "NTP", "SLP", "Bonjour", "UsbSrvd", "NET-SNMPD", "Notify", "LazyHubWatcher"}},
      // The display variant (353) always has the LED controller; on the old interface the
      // button task ends after its start.
      {"the old LED interface", "326", address, "controller = 0\n",
       {"HTTPD", "NTP", "Bootp", "SLP", "Bonjour", "UsbSrvd", "NET-SNMPD", "Blinker", "LazyHubWatcher"}},
      {"no address", "353", "ip_dhcp = off\nip_bootp = off\n", "",
       {"SND", "GPio", "ArpPing", "HTTPD", "NTP", "SLP", "Bonjour", "UsbSrvd", "NET-SNMPD", "Notify", "LazyHubWatcher"}},
  };
  // All instances start side by side.
  std::vector<std::unique_ptr<pmxtest::Sandbox>> boxes;
  for (const Row& row : rows) {
    auto sb = std::make_unique<pmxtest::Sandbox>(pmxtest::SandboxOptions{.product = row.product, .start = false});
    ASSERT_TRUE(sb->ok()) << sb->error();
    ASSERT_TRUE(sb->writeParams(row.params));
    std::filesystem::create_directories(sb->path("/sim"));
    std::ofstream(sb->path("/sim/gpio.conf")) << row.gpio;
    ASSERT_TRUE(sb->start()) << sb->error();
    boxes.push_back(std::move(sb));
  }
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    EXPECT_EQ(startedTasks(*boxes[i], &rows[i].tasks), rows[i].tasks);
  }
  // The test signal makes the blinker's status LED blink fast, and names the task it reached.
  {
    const pmxtest::Sandbox& sb = *boxes[5];
    std::ifstream journal(sb.path("/sim/gpio.log"));
    const std::string before((std::istreambuf_iterator<char>(journal)), {});
    ASSERT_EQ(kill(runningPid(sb), 57), 0);
    EXPECT_TRUE(pmxtest::Sandbox::waitFor(
        [&] {
          std::ifstream now(sb.path("/sim/gpio.log"));
          const std::string text((std::istreambuf_iterator<char>(now)), {});
          return text.find("status 0x07000000", before.size()) != std::string::npos &&
                 text.find("status 0x03000000", before.size()) != std::string::npos;
        },
        5000));
    const std::string err = sb.readFile("pmx.err");
    const size_t at = err.find("testSigHandler(57) <");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find("> shutdowns:0 sigInts:0\n", at), std::string::npos) << err;
  }
  // A device without an address gets no filter rules.
  std::string rules;
  boxes.back()->exec("iptables-legacy -S INPUT", &rules);
  EXPECT_EQ(rules, "-P INPUT ACCEPT\n");

  // Every task ends at the terminate message: no thread is left for the stop's SIGTERM, whose
  // handler would print a line of its own.
  for (auto& sb : boxes) ASSERT_EQ(kill(runningPid(*sb), SIGTERM), 0);
  for (size_t i = 0; i < boxes.size(); ++i) {
    SCOPED_TRACE(rows[i].what);
    ASSERT_TRUE(boxes[i]->waitStarts(1, true));
    EXPECT_EQ(boxes[i]->starts()[0].status, 0);
    const std::string err = boxes[i]->readFile("pmx.err");
    const size_t first = err.find("sigXXX(15)");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(err.find("sigXXX(15)", first + 1), std::string::npos) << err;
  }
}

TEST(StartUp, BannerAndAStopThatLeavesNothingBehind) {
  pmxtest::Sandbox sb({.product = "353", .start = false, .pause = 3});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) + "life = 7\n"));
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_FALSE(startedTasks(sb).empty());
  const std::string banner =
      "\n#\n##\n#### pmx Master running on eth0 ip:192.0.2.10/255.255.255.0 HTTP:80 HTTPS:443 KickOff:0 ####\n"
      "##\n#\n";
  EXPECT_NE(sb.readFile("pmx.out").find(banner), std::string::npos) << sb.readFile("pmx.out");

  ASSERT_EQ(kill(runningPid(sb), SIGTERM), 0);
  ASSERT_TRUE(sb.waitStarts(1, true));
  // Right after the exit, before the next start.
  std::string link, rules;
  sb.exec("ip -o addr show dev eth0; ip -o link show dev eth0", &link);
  sb.exec("iptables-legacy -S INPUT", &rules);
  EXPECT_EQ(sb.starts()[0].status, 0);
  EXPECT_EQ(link.find(" inet"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << link;
  EXPECT_EQ(rules, "-P INPUT ACCEPT\n");
  std::ifstream sessions(sb.path("/var/sessions.raw"), std::ios::binary | std::ios::ate);
  EXPECT_EQ(int(sessions.tellg()), 824);
  const std::string err = sb.readFile("pmx.err");
  size_t lines = 0;
  for (size_t at = err.find("sigXXX(15)"); at != std::string::npos; at = err.find("sigXXX(15)", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;

  // The next start counts itself.
  ASSERT_TRUE(sb.waitStarts(2));
  ASSERT_FALSE(startedTasks(sb).empty());
  EXPECT_NE(sb.readFile("pmx.out").find("KickOff:1 ####"), std::string::npos);
  std::string life;
  sb.exec("grep -E '^ *life = ' \"$PMX_ROOT/etc/params.dat\"", &life);
  EXPECT_NE(life.find("= 9"), std::string::npos) << life;
}

TEST(StartUp, TheWatcherActsOnANetworkChange) {
  pmxtest::Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) + "bonjour = off\ndns_primary = 198.51.100.53\n"));
  ASSERT_TRUE(sb.start()) << sb.error();
  const auto tasks = startedTasks(sb);
  ASSERT_FALSE(tasks.empty());
  EXPECT_EQ(std::count(tasks.begin(), tasks.end(), "Bonjour"), 0);

  // An SNMP SET saves the values but tells no task; the network-changed message does.
  const std::string e = "1.3.6.1.4.1.32473";
  std::string out;
  EXPECT_EQ(sb.peer("snmpset -v2c -c vexrol -On -m '' 192.0.2.10 " + e + ".2.6.14.0 i 1 " + e +
                        ".2.4.15.0 a 203.0.113.53",
                    &out),
            0)
      << out;
  const std::string post = "PMX_ROOT=" + sb.root() + " python3 " + std::string(std::getenv("PMX_SOURCE_DIR")) +
                           "/tools/usbctl.py post LazyHubWatcher 0x4000";
  ASSERT_EQ(pmxtest::sh(post, &out), 0) << out;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        const auto now = taskNames(runningPid(sb));
        return std::count(now.begin(), now.end(), "Bonjour") == 1;
      },
      10000));
  std::ifstream resolver(sb.path("/etc/resolv.conf"));
  const std::string text((std::istreambuf_iterator<char>(resolver)), {});
  EXPECT_NE(text.find("nameserver 203.0.113.53"), std::string::npos) << text;
}

}  // namespace
