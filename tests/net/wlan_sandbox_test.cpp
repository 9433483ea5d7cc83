// The supplicant's task and the wireless client in the program: IEEE 802.1X on the wired port
// starts "WPA Supplicant", "WLan" and "WpaCfg" and a stop ends the supplicant's loop through its
// task's pipe; the WPS button of a product with the WPS table starts "WpaWps", which asks the
// control socket for push-button setup.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "net/control_recorder.h"
#include "support/sandbox.h"

namespace {

int runningPid(const pmxtest::Sandbox& sb) {
  const auto starts = sb.starts();
  return starts.empty() || starts.back().status >= 0 ? 0 : starts.back().pid;
}

bool hasThread(int pid, const std::string& name) {
  if (pid <= 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  bool found = false;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string comm;
      std::getline(std::ifstream(dir + "/" + e->d_name + "/comm"), comm);
      found = found || comm == name;
    }
    closedir(d);
  }
  return found;
}

// Whether the process has a handler for SIGHUP (bit 0 of SigCgt in its status).
bool catchesHangUp(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16) & 1;
  return false;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

TEST(WlanSandbox, WiredPortSupplicantStartsAndEndsWithTheProgram) {
  pmxtest::Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) +
                             "auth_typ = MD5\nauth_name = testuser\nauth_pwd = testpass\n"));
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(pmxtest::Sandbox::waitFor(
      [&] { return sb.readFile("pmx.out").find("************ start wpa supplicant *******************") !=
                   std::string::npos; },
      30000))
      << sb.readFile("pmx.out");
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return hasThread(runningPid(sb), "WPA Supplicant"); }, 30000));
  EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));

  // The stop's terminate reaches the supplicant's loop through its task's pipe: the process
  // ends in order, with one line of its own SIGTERM handler.
  ASSERT_EQ(kill(runningPid(sb), SIGTERM), 0);
  ASSERT_TRUE(sb.waitStarts(1, true, 30000));
  EXPECT_EQ(sb.starts()[0].status, 0);
  const std::string err = sb.readFile("pmx.err");
  const size_t first = err.find("sigXXX(15)");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("sigXXX(15)", first + 1), std::string::npos) << err;
}

TEST(WlanSandbox, HangUpEndsTheSupplicantAlone) {
  pmxtest::Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) + "auth_typ = MD5\nauth_name = testuser\n"));
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return hasThread(runningPid(sb), "WPA Supplicant"); }, 30000));
  const int pid = runningPid(sb);
  // The supplicant's loop has taken SIGHUP (until then the signal's default would end the
  // process).
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return catchesHangUp(pid); }, 30000));
  ASSERT_EQ(kill(pid, SIGHUP), 0);
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return !hasThread(pid, "WPA Supplicant"); }, 20000));
  EXPECT_EQ(runningPid(sb), pid);
  EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
  EXPECT_TRUE(hasThread(pid, "UsbSrvd"));
}

TEST(WlanSandbox, WirelessProductOnTheSimulatedExtensionsAndBackEnd) {
  pmxtest::Sandbox sb({.product = "wlan", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(pmxtest::kSandboxAddress));
  std::filesystem::create_directories(sb.path("/sim"));
  std::ofstream(sb.path("/sim/wlan.conf"))
      << "driver = sim\ndriver_param = radio=phy0 ifname=wlan0\nname = IEEE 802.11g\nessid = home\n"
         "ap = 02:00:00:00:01:00\nmode = 2\nrate = 54000000\nquality = 70\nserial = 02:4b:52:00:03:39\n";
  // The wireless interface the sim back-end's EAPOL sockets open on.
  ASSERT_EQ(sb.exec("ip link add wlan0 type veth peer name wlan0p"), 0);
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
  std::string page;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        sb.peer("curl -s -m 10 http://192.0.2.10/info/wlan", &page);
        return page.find("<TR><TD>CARDs MAC Addr: <TD> 02:4b:52:00:03:39  <TD>") != std::string::npos;
      },
      30000))
      << page;
  EXPECT_NE(page.find("<TR><TD>AP BSSID:     <TD>  02:00:00:00:01:00  <TD>"), std::string::npos) << page;
  // The supplicant runs on the test back-end named by /sim/wlan.conf.
  const int pid = runningPid(sb);
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return hasThread(pid, "WPA Supplicant"); }, 20000));
  sleep(2);
  EXPECT_TRUE(hasThread(pid, "WPA Supplicant"));
}

TEST(WlanSandbox, WpsButtonAsksForPushButtonSetup) {
  pmxtest::Sandbox sb({.product = "357", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(pmxtest::kSandboxAddress));
  // A control socket answering "OK\n" to every request.
  std::filesystem::create_directories(sb.path("/var/wifi"));
  pmxtest::ControlRecorder recorder(sb.path("/var/wifi/wlan0"), [](const std::string&) { return std::string("OK\n"); });
  ASSERT_TRUE(recorder.bound());
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return hasThread(runningPid(sb), "GPio"); }, 30000));

  ASSERT_EQ(sb.exec("printf 0 > \"$PMX_ROOT/dev/button0\""), 0);
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return recorder.requests().size() >= 2; }, 30000));
  EXPECT_EQ(recorder.requests(), (std::vector<std::string>{"AP_SCAN 1", "WPS_PBC"}));
  // The wireless LED's pattern 3 once the start was accepted.
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        return slurp(sb.path("/sim/gpio.log")).find("led 0x00000008 0x000000aa 0x000000ff 0x00000001 0x00000000") !=
               std::string::npos;
      },
      10000))
      << slurp(sb.path("/sim/gpio.log"));
}

}  // namespace
