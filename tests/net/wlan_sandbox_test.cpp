// The supplicant's task and the wireless client in the program: IEEE 802.1X on the wired port
// starts "WPA Supplicant", "WLan" and "WpaCfg" and a stop ends the supplicant's loop through its
// task's pipe; the WPS button of a product with the WPS table starts "WpaWps", which asks the
// control socket for push-button setup. On the wireless product's simulated radio, WPS runs
// against the test access point (tests/wireless/wps_ap.py) on the far end of wlan0.
#include <gtest/gtest.h>
#include <openssl/opensslv.h>
#include <signal.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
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

using pmxtest::slurp;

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

// The rig's FreeRADIUS and authenticator in the peer namespace, stopped by process id.
class Rig {
public:
  // certs: the folder of the rig's test CA (made there when missing), the build's by default
  // (made once: a CA's four keys cost a loaded machine many seconds). leap
  // ("USER:PASSWORD"): the authenticator is a LEAP access point of its own instead. script: the
  // authenticator's script (tools/eap-rig), or empty.
  explicit Rig(const pmxtest::Sandbox& sb, const std::string& certs = PMX_RIG_CA, const std::string& leap = "",
               const std::string& script = "")
      : sb_(sb), dir_(sb.dir() + "/rig") {
    std::filesystem::create_directories(dir_);
    const std::string tool = std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/eap-rig";
    const std::string pki = " --certs " + certs;
    sb_.peer(tool + " radius " + dir_ + "/raddb" + pki + " >" + dir_ + "/radius.out 2>&1 & echo $!", &radius_);
    ready_ = pmxtest::Sandbox::waitFor([&] { return sb_.peer("ss -lun | grep -q ':1812 '") == 0; }, 30000);
    std::string ap = leap.empty() ? "" : " --leap " + leap;
    if (!script.empty()) {
      std::ofstream(dir_ + "/script") << script;
      ap += " --script " + dir_ + "/script";
    }
    sb_.peer(tool + " auth --iface eth0 --initiate 3" + ap + " --log " + log() + " >" + dir_ +
                 "/auth.out 2>&1 & echo $!",
             &auth_);
  }
  ~Rig() {
    for (const std::string& pid : {auth_, radius_})
      if (!pid.empty()) sb_.peer("kill " + pid);
  }
  bool ready() const { return ready_; }
  std::string log() const { return dir_ + "/auth.log"; }
  bool logged(const std::string& line, int timeoutMs = 60000) const {
    return pmxtest::Sandbox::waitFor([&] { return slurp(log()).find(line) != std::string::npos; }, timeoutMs);
  }

private:
  const pmxtest::Sandbox& sb_;
  std::string dir_;
  std::string radius_, auth_;
  bool ready_ = false;
};

std::string supctl(const pmxtest::Sandbox& sb, const std::string& socket, const std::string& command) {
  std::string out;
  pmxtest::sh(std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/supctl -s " + sb.path(socket) + " " +
                        pmxtest::shellQuote(command),
                    &out);
  return out;
}

// Product 353, not started yet, its program under AddressSanitizer and UBSan when the asan flavour
// built it.
pmxtest::SandboxOptions rigSandbox() {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  return {.product = "353", .start = false, .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM)};
}

// Waits until eth0's STATUS holds every line.
bool statusHas(const pmxtest::Sandbox& sb, const std::vector<std::string>& lines) {
  return pmxtest::Sandbox::waitFor(
      [&] {
        const std::string status = supctl(sb, "/var/wifi/eth0", "STATUS");
        for (const std::string& line : lines)
          if (status.find(line + "\n") == std::string::npos) return false;
        return true;
      },
      30000);
}

// Files of the rig's test CA (the build's, made when missing) copied into /flash under the given
// names; the CA's folder.
std::string rigCertsInFlash(const pmxtest::Sandbox& sb,
                            const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string pki = PMX_RIG_CA;
  EXPECT_EQ(pmxtest::sh(std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/eap-rig certs " + pki), 0);
  std::filesystem::create_directories(sb.path("/flash"));
  for (const auto& [from, to] : files) std::filesystem::copy_file(pki + "/" + from, sb.path("/flash/" + to));
  return pki;
}

// An MD5 login against the rig with a password: what the authenticator logs, the PAE state the
// interface reaches, and the stop.
struct RigLogin {
  const char* password;
  const char* authenticator;
  const char* paeState;
  bool connected;
};

void checkRigLogin(const RigLogin& c) {
  pmxtest::Sandbox sb(rigSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) +
                             "auth_typ = MD5\nauth_name = testuser\nauth_pwd = " + c.password + "\n"));
  Rig rig(sb);
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(sb.start()) << sb.error();
  EXPECT_TRUE(rig.logged(c.authenticator)) << slurp(rig.log());
  const std::string pae = "Supplicant PAE state=" + std::string(c.paeState) + "\n";
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] { return supctl(sb, "/var/wifi/eth0", "STATUS").find(pae) != std::string::npos; }, 30000))
      << supctl(sb, "/var/wifi/eth0", "STATUS");
  const int pid = runningPid(sb);
  EXPECT_TRUE(hasThread(pid, "WPA Supplicant"));
  EXPECT_TRUE(hasThread(pid, "WLan"));
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return !hasThread(pid, "WpaCfg"); }, 30000));
  EXPECT_EQ(sb.readFile("pmx.out").find("Connected to ") != std::string::npos, c.connected) << sb.readFile("pmx.out");
  if (c.connected) {
    const std::string status = supctl(sb, "/var/wifi/eth0", "STATUS");
    for (const char* line : {"bssid=01:80:c2:00:00:03\n", "id=0\n", "wpa_state=COMPLETED\n",
                             "address=02:4b:52:00:03:53\n", "suppPortStatus=Authorized\n",
                             "EAP state=SUCCESS\n", "selectedMethod=4 (EAP-MD5)\n"})
      EXPECT_NE(status.find(line), std::string::npos) << line << status;
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "LIST_NETWORKS"), "network id / ssid / bssid / flags\n0\t\tany\t[CURRENT]\n");
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "GET_NETWORK 0 eap"), "MD5");
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "GET_NETWORK 0 identity"), "\"testuser\"");
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "GET_NETWORK 0 priority"), "10");
    EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
    std::string routes;
    sb.exec("ip route", &routes);
    EXPECT_NE(routes.find("default via 192.0.2.1 dev eth0"), std::string::npos) << routes;
  }
  // A stop ends the supplicant in order.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  ASSERT_TRUE(sb.waitStarts(1, true, 30000));
  EXPECT_EQ(sb.starts()[0].status, 0);
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

TEST(WlanSandbox, WiredPortLogsInAgainstTheRig) {
  checkRigLogin({"testpass", "ACCESS-ACCEPT testuser 02:4b:52:00:03:53", "AUTHENTICATED", true});
}

TEST(WlanSandbox, WiredPortIsHeldWhenTheRigRejectsThePassword) {
  checkRigLogin({"wrong", "ACCESS-REJECT testuser 02:4b:52:00:03:53", "HELD", false});
}

// EAP-TLS with the CA and the client pair in /flash, then PEAPv0 with MSCHAPv2 set over the
// control socket; the TLS library's versions through GET.
TEST(WlanSandbox, WiredPortLogsInWithTlsThenPeap) {
  pmxtest::Sandbox sb(rigSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  const std::string pki = rigCertsInFlash(
      sb, {{"ca.pem", "cert_root.pem"}, {"client.pem", "cert_fsrv.pem"}, {"client.key", "cert_fpkey.pem"}});
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) + "auth_typ = TLS\nauth_name = user@example.org\n"));
  Rig rig(sb, pki);
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(sb.start()) << sb.error();
  EXPECT_TRUE(rig.logged("ACCESS-ACCEPT user@example.org 02:4b:52:00:03:53 recv=")) << slurp(rig.log());
  EXPECT_TRUE(statusHas(sb, {"wpa_state=COMPLETED", "EAP state=SUCCESS", "selectedMethod=13 (EAP-TLS)",
                         "eap_tls_version=TLSv1.2"}))
      << supctl(sb, "/var/wifi/eth0", "STATUS");

  std::string version;
  pmxtest::sh("openssl version", &version);
  const size_t library = version.find("(Library: ");
  ASSERT_NE(library, std::string::npos) << version;
  const std::string run = version.substr(library + 10, version.rfind(')') - library - 10);
  EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "GET tls_library"), std::string("OpenSSL build=") + OPENSSL_VERSION_TEXT + " run=" + run);

  for (const char* set : {"SET_NETWORK 0 eap PEAP", "SET_NETWORK 0 identity \"testuser\"",
                          "SET_NETWORK 0 password \"testpass\"", "SET_NETWORK 0 phase1 \"peapver=0\"",
                          "REAUTHENTICATE"})
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", set), "OK\n") << set;
  EXPECT_TRUE(rig.logged("ACCESS-ACCEPT testuser 02:4b:52:00:03:53 recv=")) << slurp(rig.log());
  EXPECT_TRUE(statusHas(sb, {"wpa_state=COMPLETED", "EAP state=SUCCESS", "selectedMethod=25 (EAP-PEAP)",
                         "EAP-PEAPv0 Phase2 method=MSCHAPV2"}))
      << supctl(sb, "/var/wifi/eth0", "STATUS");

  // A wrong password: the server's inner failure allows a retry, the operator is asked, and the
  // answers retry the held inner request with the right password, which logs in again.
  const std::string monitorOut = sb.dir() + "/monitor.out";
  std::string monitor;
  pmxtest::sh(std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/supctl -s " + sb.path("/var/wifi/eth0") +
                        " --monitor --level 2 >" + monitorOut + " 2>&1 & echo $!",
                    &monitor);
  for (const char* set : {"SET_NETWORK 0 password \"wrong\"", "REAUTHENTICATE"})
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", set), "OK\n") << set;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] { return slurp(monitorOut).find("CTRL-REQ-PASSWORD-0:") != std::string::npos; }, 60000))
      << slurp(monitorOut);
  for (const char* rsp : {"CTRL-RSP-IDENTITY-0:testuser", "CTRL-RSP-PASSWORD-0:testpass"})
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", rsp), "OK\n") << rsp;
  const auto accepts = [&] {
    const std::string log = slurp(rig.log());
    size_t n = 0;
    for (size_t at = log.find("ACCESS-ACCEPT testuser "); at != std::string::npos;
         at = log.find("ACCESS-ACCEPT testuser ", at + 1))
      n++;
    return n;
  };
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return accepts() == 2; }, 30000))
      << slurp(monitorOut) << slurp(rig.log());
  EXPECT_TRUE(statusHas(sb, {"wpa_state=COMPLETED", "EAP state=SUCCESS", "selectedMethod=25 (EAP-PEAP)"}))
      << supctl(sb, "/var/wifi/eth0", "STATUS");
  if (!monitor.empty()) pmxtest::sh("kill " + monitor);
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

// TTLS with PAP inside as the parameters choose it and the rig's CA in /flash; then the other
// inner kinds and EAP-MSCHAPv2 set over the control socket, each logging in again.
TEST(WlanSandbox, WiredPortLogsInWithTtlsThenThePasswordMethods) {
  pmxtest::Sandbox sb(rigSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  const std::string pki = rigCertsInFlash(sb, {{"ca.pem", "cert_root.pem"}});
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) +
                             "auth_typ = TTLS\nauth_intern = PAP\nauth_name = testuser\nauth_pwd = testpass\n"));
  Rig rig(sb, pki);
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(sb.start()) << sb.error();
  EXPECT_TRUE(rig.logged("ACCESS-ACCEPT testuser 02:4b:52:00:03:53 recv=")) << slurp(rig.log());
  EXPECT_TRUE(statusHas(sb, {"wpa_state=COMPLETED", "EAP state=SUCCESS", "selectedMethod=21 (EAP-TTLS)",
                         "EAP-TTLSv0 Phase2 method=PAP"}))
      << supctl(sb, "/var/wifi/eth0", "STATUS");
  EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "GET_NETWORK 0 phase2"), "\"auth=PAP\"");

  struct Step {
    const char* set;
    std::vector<std::string> status;
  };
  const Step steps[] = {
      {"SET_NETWORK 0 phase2 \"auth=CHAP\"", {"selectedMethod=21 (EAP-TTLS)", "EAP-TTLSv0 Phase2 method=CHAP"}},
      {"SET_NETWORK 0 phase2 \"auth=MSCHAP\"", {"selectedMethod=21 (EAP-TTLS)", "EAP-TTLSv0 Phase2 method=MSCHAP"}},
      {"SET_NETWORK 0 phase2 \"auth=MSCHAPV2\"",
       {"selectedMethod=21 (EAP-TTLS)", "EAP-TTLSv0 Phase2 method=MSCHAPV2"}},
      {"SET_NETWORK 0 phase2 \"autheap=MSCHAPV2\"",
       {"selectedMethod=21 (EAP-TTLS)", "EAP-TTLSv0 Phase2 method=EAP-MSCHAPV2"}},
      {"SET_NETWORK 0 eap MSCHAPV2", {"selectedMethod=26 (EAP-MSCHAPV2)"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set);
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", step.set), "OK\n");
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "REAUTHENTICATE"), "OK\n");
    std::vector<std::string> lines = {"wpa_state=COMPLETED", "EAP state=SUCCESS"};
    lines.insert(lines.end(), step.status.begin(), step.status.end());
    EXPECT_TRUE(statusHas(sb, lines)) << supctl(sb, "/var/wifi/eth0", "STATUS") << slurp(rig.log());
  }
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

// LEAP set over the control socket against the rig's LEAP access point: the MD5 login of the
// parameters is refused with a NAK, LEAP logs in.
TEST(WlanSandbox, WiredPortLogsInWithLeapSetOverTheControlSocket) {
  pmxtest::Sandbox sb(rigSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) +
                             "auth_typ = MD5\nauth_name = testuser\nauth_pwd = testpass\n"));
  Rig rig(sb, PMX_RIG_CA, "testuser:testpass");
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(sb.start()) << sb.error();
  EXPECT_TRUE(rig.logged("NAK 02:4b:52:00:03:53")) << slurp(rig.log());
  for (const char* set : {"SET_NETWORK 0 eap LEAP", "REAUTHENTICATE"})
    EXPECT_EQ(supctl(sb, "/var/wifi/eth0", set), "OK\n") << set;
  EXPECT_TRUE(rig.logged("LEAP-DONE key=")) << slurp(rig.log());
  EXPECT_TRUE(statusHas(sb, {"wpa_state=COMPLETED", "EAP state=SUCCESS", "selectedMethod=17 (EAP-LEAP)"}))
      << supctl(sb, "/var/wifi/eth0", "STATUS") << slurp(rig.log());
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

// An MS-CHAPv2 failure text from the authenticator holding ESC, BEL and DEL reaches a monitor with
// those bytes as underscores.
TEST(WlanSandbox, FailureTextReachesAMonitorWithControlBytesReplaced) {
  pmxtest::Sandbox sb(rigSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) +
                             "auth_typ = MD5\nauth_name = testuser\nauth_pwd = testpass\n"));
  // EAP-Request/MSCHAPv2 Failure: op 4, MS-CHAPv2 identifier 1, the text.
  const std::string text = "E=691 R=0 M=bad\x1b[31m\x07news\x7f!";
  std::string eap = {1, 1, 0, static_cast<char>(9 + text.size()), 26, 4, 1, 0, static_cast<char>(4 + text.size())};
  eap += text;
  std::string frame = {2, 0, 0, static_cast<char>(eap.size())};
  frame += eap;
  std::string hex;
  for (unsigned char c : frame) {
    char two[3];
    snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  // Identity requests every 3 s are answered and only logged; the failure follows the third and
  // the sixth answer, by then MSCHAPv2 is the network's method.
  Rig rig(sb, PMX_RIG_CA, "", "relay off\nwait ANSWER 3\nsend " + hex + "\nwait ANSWER 6\nsend " + hex + "\n");
  ASSERT_TRUE(rig.ready());
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(rig.logged("ANSWER ")) << slurp(rig.log());
  const std::string monitorOut = sb.dir() + "/monitor.out";
  std::string monitor;
  pmxtest::sh(std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/supctl -s " + sb.path("/var/wifi/eth0") +
                        " --monitor --level 2 >" + monitorOut + " 2>&1 & echo $!",
                    &monitor);
  EXPECT_EQ(supctl(sb, "/var/wifi/eth0", "SET_NETWORK 0 eap MSCHAPV2"), "OK\n");
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        return slurp(monitorOut).find(
                   "EAP-MSCHAPV2: failure message: 'bad_[31m_news_!' (retry not allowed, error 691)") !=
               std::string::npos;
      },
      60000))
      << slurp(monitorOut) << slurp(rig.log());
  if (!monitor.empty()) pmxtest::sh("kill " + monitor);
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

TEST(WlanSandbox, WirelessProductOnTheSimulatedExtensionsAndBackEnd) {
  pmxtest::Sandbox sb({.product = "wlan", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(pmxtest::kSandboxAddress));
  std::filesystem::create_directories(sb.path("/sim"));
  std::ofstream(sb.path("/sim/wlan.conf"))
      << "driver = sim\ndriver_param = radio=phy0 ifname=wlan0\nname = IEEE 802.11g\nessid = home\n"
         "ap = 02:00:00:00:01:00\nmode = 2\nrate = 54000000\nquality = 70\nserial = 02:4b:52:00:03:39\n";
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

// The wireless product with its supplicant on the simulated radio its root brings, one open AP
// "home" added to the radio's fixture, and the radio's control socket. Without a cable on the
// wired port the client joins "home" with `wifi_roaming` on.
class WlanRadio {
public:
  WlanRadio() : sb_({.product = "wlan", .fresh = true, .start = false}) {}
  bool start(bool cable = true) {
    if (!sb_.ok() || !sb_.writeParams(std::string(pmxtest::kSandboxAddress) +
                                      "wifi_mode = infra\nwifi_name = home\nwifi_roaming = on\n"))
      return false;
    if (!cable) std::ofstream(sb_.path("/sim/phy_down")) << "4\n";
    std::ofstream(sb_.path("/sim/wlan.fixture"), std::ios::app)
        << "ap home bssid=02:00:00:00:01:00 ssid=\"home\" freq=2437 level=-50\nassoc home ok\n";
    return sb_.start() && pmxtest::Sandbox::waitFor([&] { return ask("PING") == "PONG\n"; }, 30000);
  }
  std::string ask(const std::string& command) const { return supctl(sb_, "/var/wifi/wlan0", command); }
  std::string radio(const std::string& command) const { return supctl(sb_, "/sim/wlan.ctrl", command); }
  // The radio's calls whose line starts with the prefix.
  size_t calls(const std::string& prefix) const {
    const std::string log = radio("LOG");
    size_t n = 0;
    for (size_t pos = 0; pos < log.size(); pos = log.find('\n', pos) + 1) {
      n += log.compare(pos, prefix.size(), prefix) == 0;
      if (log.find('\n', pos) == std::string::npos) break;
    }
    return n;
  }
  const pmxtest::Sandbox& sandbox() const { return sb_; }

private:
  pmxtest::Sandbox sb_;
};

TEST(WlanSandbox, RoamingClientScansAtTheShortIntervalOnceTheSignalFalls) {
  WlanRadio w;
  ASSERT_TRUE(w.start(false)) << w.sandbox().error() << w.sandbox().readFile("pmx.err");
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return w.ask("STATUS").find("wpa_state=COMPLETED\n") != std::string::npos; },
                                        60000))
      << w.ask("STATUS") << w.ask("LIST_NETWORKS") << w.ask("SCAN_RESULTS") << w.radio("LOG")
      << w.sandbox().readFile("pmx.out");
  EXPECT_EQ(w.ask("GET_NETWORK 0 bgscan"), "\"simple:30:-65:300\"");
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return w.calls("configure_signal_monitor threshold=-65 ") > 0; }, 30000))
      << w.radio("LOG");
  // At -50 dBm the long interval (300 s) holds; below -65 dBm a scan at once, then every 30 s.
  // The supplicant's clock stands still but for the steps below. The first scan may wait on a
  // short timer of that clock: a second a step until it starts.
  ASSERT_EQ(w.radio("LOG clear"), "OK");
  ASSERT_EQ(w.radio("CLOCK hold"), "OK");
  ASSERT_EQ(w.radio("SIGNAL -70"), "OK");
  for (int step = 0; step < 35 && w.calls("start_scan ") == 0; ++step) {
    ASSERT_EQ(w.radio("CLOCK 1"), "OK");
    ASSERT_EQ(w.ask("PING"), "PONG\n");
  }
  ASSERT_EQ(w.calls("start_scan "), 1u) << w.radio("LOG");
  // Its results come 100 ms later, by the next second, and set the next scan 30 s on: none
  // 20 s after them, one 40 s after.
  ASSERT_EQ(w.radio("CLOCK 1"), "OK");
  ASSERT_EQ(w.radio("CLOCK 20"), "OK");
  ASSERT_EQ(w.ask("PING"), "PONG\n");
  EXPECT_EQ(w.calls("start_scan "), 1u) << w.radio("LOG");
  ASSERT_EQ(w.radio("CLOCK 20"), "OK");
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return w.calls("start_scan ") == 2; }, 30000)) << w.radio("LOG");
  ASSERT_EQ(w.radio("CLOCK run"), "OK");
  EXPECT_NE(w.ask("STATUS").find("wpa_state=COMPLETED\n"), std::string::npos);
}

TEST(WlanSandbox, WirelessControlSocketAnswersTheInterfaceCommands) {
  WlanRadio w;
  ASSERT_TRUE(w.start()) << w.sandbox().error() << w.sandbox().readFile("pmx.err");
  const pmxtest::Sandbox& sb = w.sandbox();
  std::string monitorPid;
  pmxtest::sh(std::string(std::getenv("PMX_SOURCE_DIR")) + "/tools/supctl -s " + sb.path("/var/wifi/wlan0") +
                        " --monitor >" + sb.dir() + "/monitor.out 2>&1 & echo $!",
                    &monitorPid);

  struct Row {
    std::string command, reply;
  };
  const std::string lci255(510, 'a');
  const Row rows[] = {
      {"GET_CAPABILITY eap", "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC"},
      {"GET_CAPABILITY " + std::string(30, 'e'), "FAIL\n"},
      {"GET_CAPABILITY bogus", "FAIL\n"},
      {"DRIVER_FLAGS", "0000000000000008:\n4WAY_HANDSHAKE\n"},
      {"FLUSH", "OK\n"},
      {"LIST_NETWORKS", "network id / ssid / bssid / flags\n"},
      {"LIST_CREDS", "cred id / realm / username / domain / imsi\n"},
      {"PMKSA", "Index / AA / PMKID / expiration (in seconds) / opportunistic\n"},
      {"WMM_AC_STATUS", "Not associated to a WMM AP, WMM AC is Disabled\n"},
      {"NEIGHBOR_REP_REQUEST", "FAIL\n"},
      {"VENDOR_ELEM_ADD 13 dd0411223344", "OK\n"},
      {"VENDOR_ELEM_GET 13", "dd0411223344"},
      {"VENDOR_ELEM_REMOVE 13 dd0411223344", "OK\n"},
      {"VENDOR_ELEM_GET 13", ""},
      {"VENDOR_ELEM_GET 15", "FAIL\n"},
      {"VENDOR_ELEM_ADD 13 dd0511223344", "FAIL\n"},
      {"SET lci " + lci255, "OK\n"},
      {"SET lci " + lci255 + "aa", "FAIL\n"},
      {"SET setband 5G", "OK\n"},
      {"SET setband 6G", "FAIL\n"},
      {"SET blob certs abc", "FAIL\n"},
      {"SET blob certs abcd", "OK\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(w.ask(row.command), row.reply) << row.command.substr(0, 40);

  const std::string mib = w.ask("MIB");
  EXPECT_EQ(mib.rfind("dot11RSNAOptionImplemented=TRUE\n", 0), 0u) << mib;
  EXPECT_NE(mib.find("\ndot1xSuppPaeState="), std::string::npos) << mib;

  // An external radio work: its id, then its start and its timeout a second later, both with it.
  const std::string id = w.ask("RADIO_WORK add x timeout=1");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] { return slurp(sb.dir() + "/monitor.out").find("<3>EXT-RADIO-WORK-TIMEOUT " + id + "\n") != std::string::npos; },
      30000))
      << slurp(sb.dir() + "/monitor.out");
  const std::string events = slurp(sb.dir() + "/monitor.out");
  EXPECT_LT(events.find("<3>EXT-RADIO-WORK-START " + id + "\n"), events.find("<3>EXT-RADIO-WORK-TIMEOUT " + id + "\n"))
      << events;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return w.ask("RADIO_WORK show").empty(); }, 10000))
      << w.ask("RADIO_WORK show");
  if (!monitorPid.empty()) pmxtest::sh("kill " + monitorPid);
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

namespace {

// The wireless product on its simulated radio (wlan0 a veth into the peer namespace, the sim
// back-end with the product's fixture), not started yet; the program under AddressSanitizer and
// UBSan when the asan flavour built it.
pmxtest::SandboxOptions radioSandbox() {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  return {.product = "wlan", .start = false, .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM)};
}

// Starts the program and waits until wlan0's control socket answers.
bool startRadio(pmxtest::Sandbox& sb) {
  return sb.writeParams(pmxtest::kSandboxAddress) && sb.start() &&
         pmxtest::Sandbox::waitFor([&] { return supctl(sb, "/var/wifi/wlan0", "PING") == "PONG\n"; }, 60000);
}

// Whether eight digits carry their checksum: weights 3 and 1 in turn from the left, the sum a
// multiple of ten.
bool pinChecksumHolds(const std::string& pin) {
  if (pin.size() != 8 || pin.find_first_not_of("0123456789") != std::string::npos) return false;
  int sum = 0;
  for (size_t i = 0; i < 8; ++i) sum += (pin[i] - '0') * (i % 2 ? 1 : 3);
  return sum % 10 == 0;
}

// The SSIDs of LIST_NETWORKS in the order of the ids.
std::vector<std::string> networkSsids(const std::string& list) {
  std::vector<std::string> ssids;
  std::istringstream in(list);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    ssids.push_back(line.substr(tab + 1, line.find('\t', tab + 1) - tab - 1));
  }
  return ssids;
}

// The value of a "key=" line of a reply, or empty.
std::string lineValue(const std::string& reply, const std::string& key) {
  const std::string text = "\n" + reply;
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  const size_t start = at + key.size() + 2;
  return text.substr(start, text.find('\n', start) - start);
}

}  // namespace

// The WPS commands that need no access point, on wlan0 of the running program.
TEST(WpsSandbox, PinCommandsAndTheUuidOfTheAddress) {
  pmxtest::Sandbox sb(radioSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(startRadio(sb)) << sb.error() << sb.readFile("pmx.err");
  const struct {
    std::string command, reply;
  } cases[] = {
      {"WPS_CHECK_PIN 1234-5670", "12345670"},
      {"WPS_CHECK_PIN 12345671", "FAIL-CHECKSUM\n"},
      {"WPS_CHECK_PIN 1234", "1234"},
      {"WPS_CHECK_PIN 123456", "FAIL\n"},
      // A PIN too long for the network's phase1 text fails the start; nothing is cut.
      {"WPS_PIN any " + std::string(200, '7'), "FAIL\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", c.command), c.reply) << c.command;
  EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS").find("WPS"), std::string::npos);

  const std::string pin = supctl(sb, "/var/wifi/wlan0", "WPS_PIN get");
  EXPECT_TRUE(pinChecksumHolds(pin)) << pin;

  // The name-based UUID (SHA-1) of the interface's address, worked out by Python's uuid module.
  const std::string status = supctl(sb, "/var/wifi/wlan0", "STATUS");
  const std::string address = lineValue(status, "address");
  ASSERT_EQ(address, "02:00:00:00:01:10") << status;
  std::string uuid;
  pmxtest::sh("python3 -c 'import hashlib, sys, uuid; ns = uuid.UUID(\"526480f8-c99b-4be5-a655-58ed5f5d6084\"); "
                    "h = hashlib.sha1(ns.bytes + bytes.fromhex(sys.argv[1].replace(\":\", \"\"))).digest(); "
                    "print(uuid.UUID(bytes=h[:16], version=5))' " +
                        address,
                    &uuid);
  EXPECT_EQ(lineValue(status, "uuid") + "\n", uuid) << status;
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

namespace {

// A command in the sandbox's peer namespace, its output in a file of the sandbox's folder,
// stopped by process id (SIGTERM) when it goes.
class PeerProcess {
public:
  PeerProcess(const pmxtest::Sandbox& sb, const std::string& name, const std::string& command)
      : sb_(sb), out_(sb.dir() + "/" + name + ".out") {
    sb_.peer(command + " >" + out_ + " 2>&1 & echo $!", &pid_);
    while (!pid_.empty() && (pid_.back() == '\n' || pid_.back() == ' ')) pid_.pop_back();
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // SIGTERM, then until the process is gone.
  void stop() {
    if (pid_.empty()) return;
    if (kill(std::stoi(pid_), 0) == 0) sb_.peer("kill " + pid_);
    pmxtest::Sandbox::waitFor([&] { return kill(std::stoi(pid_), 0) != 0; }, 20000);
    pid_.clear();
  }
  std::string output() const { return slurp(out_); }
  bool waitFor(const std::string& text, int timeoutMs = 90000) const {
    return pmxtest::Sandbox::waitFor([&] { return output().find(text) != std::string::npos; }, timeoutMs);
  }
  size_t count(const std::string& text) const {
    const std::string out = output();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }

private:
  const pmxtest::Sandbox& sb_;
  std::string out_;
  std::string pid_;
};

std::string sourceDir() { return std::getenv("PMX_SOURCE_DIR"); }

// The test access point (tests/wireless/wps_ap.py) on the far end of wlan0, its BSS announced on
// the sim back-end's control socket; the arguments are its role and options.
std::string accessPoint(const pmxtest::Sandbox& sb, const std::string& args) {
  return "python3 " + sourceDir() + "/tests/wireless/wps_ap.py " + args + " --iface wlan0 --ctrl " +
         sb.path("/sim/wlan.ctrl");
}

// A monitor on wlan0's control socket: every event line of level 2 and above.
std::string monitor(const pmxtest::Sandbox& sb) {
  return sourceDir() + "/tools/supctl -s " + sb.path("/var/wifi/wlan0") + " --monitor --level 2";
}

const char kApBssid[] = "02:00:00:00:01:01";  // the far end of wlan0

// The device without cable (its PHY, address 4, reads no link): the program runs on the air and
// configures its network block from the parameters.
void unplugCable(const pmxtest::Sandbox& sb) {
  std::ofstream(sb.path("/sim/phy_down")) << "4\n";
}

// What tshark reads from a capture file with the given options (its standard output alone).
std::string readCapture(const std::string& file, const std::string& options) {
  std::string out;
  pmxtest::sh("{ tshark -r " + file + " " + options + " 2>/dev/null; }", &out);
  return out;
}

}  // namespace

namespace {

// The last line of a text, without its line feed.
std::string lastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.rfind('\n') + 1);
}

// SIGHUP, or TERMINATE on the global socket, ends the supplicant alone: the program keeps its
// network, its other tasks and its process, and the last line a monitor of either socket gets is
// the interface's terminating line.
void checkSupplicantEndsAlone(bool terminate) {
  pmxtest::Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(pmxtest::kSandboxAddress) + "auth_typ = MD5\nauth_name = testuser\n"));
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return supctl(sb, "/var/wifi/eth0", "PING") == "PONG\n"; }, 30000));
  const int pid = runningPid(sb);
  const std::string supctlTool = sourceDir() + "/tools/supctl -s ";
  PeerProcess own(sb, "monitor-eth0", supctlTool + sb.path("/var/wifi/eth0") + " --monitor --level 2");
  PeerProcess global(sb, "monitor-global", supctlTool + sb.path("/var/wpactrl") + " --monitor");
  // Both attached once an error line of the interface reaches them.
  ASSERT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        supctl(sb, "/var/wifi/eth0", "BSS_EXPIRE_AGE 9");
        return own.output().find("<5>Invalid bss expiration age 9\n") != std::string::npos &&
               global.output().find("IFNAME=eth0 <5>Invalid bss expiration age 9\n") != std::string::npos;
      },
      30000))
      << own.output() << global.output();

  if (terminate) {
    EXPECT_EQ(supctl(sb, "/var/wpactrl", "TERMINATE"), "OK\n");
  } else {
    // The supplicant's loop has taken SIGHUP (until then the signal's default would end the
    // process).
    ASSERT_TRUE(pmxtest::Sandbox::waitFor([&] { return catchesHangUp(pid); }, 30000));
    ASSERT_EQ(kill(pid, SIGHUP), 0);
  }
  EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return !hasThread(pid, "WPA Supplicant"); }, 20000));
  EXPECT_TRUE(own.waitFor("<3>CTRL-EVENT-TERMINATING \n", 10000)) << own.output();
  EXPECT_TRUE(global.waitFor("IFNAME=eth0 <3>CTRL-EVENT-TERMINATING \n", 10000)) << global.output();
  EXPECT_EQ(lastLine(own.output()), "<3>CTRL-EVENT-TERMINATING ");
  EXPECT_EQ(lastLine(global.output()), "IFNAME=eth0 <3>CTRL-EVENT-TERMINATING ");
  EXPECT_FALSE(std::filesystem::exists(sb.path("/var/wifi/eth0")));
  EXPECT_FALSE(std::filesystem::exists(sb.path("/var/wpactrl")));
  EXPECT_EQ(runningPid(sb), pid);
  EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
  EXPECT_TRUE(hasThread(pid, "UsbSrvd"));
}

}  // namespace

TEST(WlanSandbox, HangUpEndsTheSupplicantAlone) { checkSupplicantEndsAlone(false); }

TEST(WlanSandbox, TerminateOnTheGlobalSocketEndsTheSupplicantAlone) { checkSupplicantEndsAlone(true); }

// The WPS button against a push-button access point: the station enrolls, joins the network it
// learned, the program saves the settings and restarts, and after the restart its network block
// is the AP's. The capture on the far end of wlan0 holds the station's M1 as the peer decodes it.
TEST(WpsSandbox, ButtonEnrollsJoinsAndKeepsTheSettings) {
  pmxtest::Sandbox sb(radioSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  unplugCable(sb);
  ASSERT_TRUE(startRadio(sb)) << sb.error() << sb.readFile("pmx.err");
  const std::string status = supctl(sb, "/var/wifi/wlan0", "STATUS");
  PeerProcess events(sb, "monitor", monitor(sb));
  const std::string pcap = sb.dir() + "/wlan0.pcapng";
  auto capture = std::make_unique<PeerProcess>(sb, "tshark", "tshark -i wlan0 -w " + pcap);
  ASSERT_TRUE(capture->waitFor("Capturing on")) << capture->output();
  PeerProcess ap(sb, "ap", accessPoint(sb, "pbc --ssid wpslab --passphrase 'wps lab passphrase 42'"));
  ASSERT_TRUE(ap.waitFor("READY\n")) << ap.output();

  ASSERT_EQ(sb.exec("printf 0 > \"$PMX_ROOT/dev/button0\""), 0);
  for (const std::string& line : std::vector<std::string>{"<3>WPS-CRED-RECEIVED ", "<3>WPS-SUCCESS ",
                                 "<3>CTRL-EVENT-CONNECTED - Connection to " + std::string(kApBssid)})
    EXPECT_TRUE(events.waitFor(line)) << line << "\n" << events.output() << ap.output();
  EXPECT_TRUE(ap.waitFor("RX Done\nTX Failure\n")) << ap.output();
  ASSERT_TRUE(sb.waitStarts(2, false, 60000)) << sb.readFile("starts");
  EXPECT_NE(sb.readFile("starts").find("exit 0 0\n"), std::string::npos) << sb.readFile("starts");
  const std::string params = slurp(sb.path("/etc/params.dat"));
  for (const char* line : {"wifi_mode = infra\n", "wifi_name = wpslab\n", "wifi_encrypt = AESTKIP2\n",
                           "wifi_psk = wps lab passphrase 42\n"})
    EXPECT_NE(params.find(line), std::string::npos) << line << params;
  const struct {
    const char* request;
    const char* value;
  } network[] = {{"GET_NETWORK 0 ssid", "\"wpslab\""}, {"GET_NETWORK 0 key_mgmt", "WPA-PSK"}, {"GET_NETWORK 0 proto", "RSN"}};
  for (const auto& n : network)
    EXPECT_TRUE(pmxtest::Sandbox::waitFor([&] { return supctl(sb, "/var/wifi/wlan0", n.request) == n.value; }, 60000))
        << n.request << ": " << supctl(sb, "/var/wifi/wlan0", n.request);
  // The fresh supplicant's one network, its id 0, is the block of the parameters.
  EXPECT_EQ(networkSsids(supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS")), std::vector<std::string>{"wpslab"})
      << supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS");

  // The station's M1: well formed, with the interface's address and UUID, the push button's
  // password id, the configuration methods, 2.4 GHz, a blank for each empty device text, the
  // OS version's top bit and Version2.
  capture.reset();
  const std::string fields = readCapture(
      pcap, "-Y 'eap.code == 2 && wps.message_type == 0x04 && !_ws.malformed' -T fields -E separator='|' -E quote=d"
            " -e wps.mac_address -e wps.uuid_e -e wps.device_password_id -e wps.config_methods -e wps.rf_bands"
            " -e wps.manufacturer -e wps.model_name -e wps.model_number -e wps.serial_number -e wps.device_name"
            " -e wps.os_version -e wps.ext.version2");
  std::string uuid = lineValue(status, "uuid");
  uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
  EXPECT_EQ(fields, "\"" + lineValue(status, "address") + "\"|\"" + uuid +
                        "\"|\"0x0004\"|\"0x2108\"|\"0x01\"|\" \"|\" \"|\" \"|\" \"|\" \"|\"0x80000000\"|\"0x20\"\n")
      << status;
  EXPECT_EQ(readCapture(pcap, "-Y 'wps.message_type == 0x04 && _ws.malformed'"), "");
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

// The WPS button with the cable in: the credential goes into the parameters and the program
// restarts, on the wired network again, where no "WpaCfg" configures a network on the radio: wlan0
// has none until a start without cable.
TEST(WpsSandbox, ButtonWithTheCableInKeepsTheSettingsForAStartWithoutIt) {
  pmxtest::Sandbox sb(radioSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(startRadio(sb)) << sb.error() << sb.readFile("pmx.err");
  PeerProcess events(sb, "monitor", monitor(sb));
  PeerProcess ap(sb, "ap", accessPoint(sb, "pbc --ssid wpslab --passphrase 'wps lab passphrase 42'"));
  ASSERT_TRUE(ap.waitFor("READY\n")) << ap.output();

  ASSERT_EQ(sb.exec("printf 0 > \"$PMX_ROOT/dev/button0\""), 0);
  EXPECT_TRUE(events.waitFor("<3>WPS-SUCCESS ")) << events.output() << ap.output();
  ASSERT_TRUE(sb.waitStarts(2, false, 60000)) << sb.readFile("starts");
  EXPECT_NE(sb.readFile("starts").find("exit 0 0\n"), std::string::npos) << sb.readFile("starts");
  const std::string params = slurp(sb.path("/etc/params.dat"));
  for (const char* line : {"wifi_name = wpslab\n", "wifi_encrypt = AESTKIP2\n", "wifi_psk = wps lab passphrase 42\n"})
    EXPECT_NE(params.find(line), std::string::npos) << line << params;

  // "WLan" and "WpaCfg" start together; "WpaCfg" would live three seconds before it configured.
  int pid = 0;
  ASSERT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        pid = runningPid(sb);
        return hasThread(pid, "WLan") && supctl(sb, "/var/wifi/wlan0", "PING") == "PONG\n";
      },
      60000));
  EXPECT_FALSE(hasThread(pid, "WpaCfg"));
  EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS"), "network id / ssid / bssid / flags\n");
  EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", "GET_NETWORK 0 ssid"), "FAIL\n");
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
}

// Two push-button access points announced at once: with different UUIDs WPS_PBC stops on the
// session overlap without associating; one device (one UUID) on two BSSIDs is no overlap.
TEST(WpsSandbox, PushButtonOverlapIsTwoDevicesNotTwoBssids) {
  const struct {
    const char* secondUuid;
    bool overlap;
  } cases[] = {{"0a0b0c0d-0002-4000-8000-0200000000a2", true}, {"0a0b0c0d-0001-4000-8000-0200000000a1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondUuid);
    pmxtest::Sandbox sb(radioSandbox());
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(startRadio(sb)) << sb.error() << sb.readFile("pmx.err");
    PeerProcess events(sb, "monitor", monitor(sb));
    PeerProcess first(sb, "ap1",
                      accessPoint(sb, "pbc --announce-only --bssid 02:00:00:00:01:0a --uuid "
                                      "0a0b0c0d-0001-4000-8000-0200000000a1"));
    PeerProcess second(sb, "ap2",
                       accessPoint(sb, "pbc --announce-only --bssid 02:00:00:00:01:0b --uuid " +
                                           std::string(c.secondUuid)));
    ASSERT_TRUE(first.waitFor("READY\n") && second.waitFor("READY\n")) << first.output() << second.output();
    EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", "WPS_PBC"), "OK\n");
    const std::string overlap = "<3>WPS-OVERLAP-DETECTED PBC session overlap";
    const std::string associating = "<3>Trying to associate with 02:00:00:00:01:0";
    ASSERT_TRUE(events.waitFor(c.overlap ? overlap : associating)) << events.output();
    if (c.overlap) {
      // A later scan would meet the same two devices again; none leads to an association.
      EXPECT_TRUE(events.waitFor("<3>CTRL-EVENT-SCAN-RESULTS", 30000));
      sleep(3);
    }
    EXPECT_EQ(events.count(overlap), c.overlap ? 1u : 0u) << events.output();
    EXPECT_EQ(events.count(associating), c.overlap ? 0u : 1u) << events.output();
    EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
  }
}

namespace {

// A run that the access point's script steps make fail or vary, started over the control
// socket without cable: the line a monitor sees, the credentials reported and the networks
// afterwards, every one of them enabled (the parameters' network again, a credential's at once).
struct ScriptedRun {
  const char* ap;
  std::string command;
  std::string line;
  size_t credentials;              // WPS-CRED-RECEIVED lines
  std::vector<std::string> ssids;  // the networks afterwards; empty: the run goes on
};

void checkScriptedRun(const ScriptedRun& c) {
  SCOPED_TRACE(c.ap);
  pmxtest::Sandbox sb(radioSandbox());
  ASSERT_TRUE(sb.ok()) << sb.error();
  unplugCable(sb);
  ASSERT_TRUE(startRadio(sb)) << sb.error() << sb.readFile("pmx.err");
  ASSERT_TRUE(pmxtest::Sandbox::waitFor(
      [&] { return networkSsids(supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS")) == std::vector<std::string>{"KOR"}; },
      30000));
  PeerProcess events(sb, "monitor", monitor(sb));
  PeerProcess ap(sb, "ap", accessPoint(sb, std::string(c.ap) + " --linger 0"));
  ASSERT_TRUE(ap.waitFor("READY\n")) << ap.output();
  EXPECT_EQ(supctl(sb, "/var/wifi/wlan0", c.command).rfind("FAIL", 0), std::string::npos) << c.command;
  EXPECT_TRUE(events.waitFor(c.line)) << c.line << "\n" << events.output() << ap.output();
  EXPECT_TRUE(ap.waitFor("TX Failure\n")) << ap.output();
  EXPECT_EQ(events.count("<3>WPS-CRED-RECEIVED "), c.credentials) << events.output();
  EXPECT_FALSE(pmxtest::hasSanitizerReport(sb.readFile("pmx.err"))) << sb.readFile("pmx.err");
  if (c.ssids.empty()) return;
  std::string list;
  EXPECT_TRUE(pmxtest::Sandbox::waitFor(
      [&] {
        list = supctl(sb, "/var/wifi/wlan0", "LIST_NETWORKS");
        return networkSsids(list) == c.ssids && list.find("[DISABLED]") == std::string::npos;
      },
      30000))
      << list << events.output();
}

}  // namespace

// A wrong PIN, M2D and a WEP-only credential: the run fails or waits, no WPS network is left.
TEST(WpsSandbox, WrongPinFailsAndLeavesNoWpsNetwork) {
  checkScriptedRun({"pin 99995670", "WPS_PIN any 12345670", "<3>WPS-FAIL msg=8 config_error=18", 0, {"KOR"}});
}

TEST(WpsSandbox, M2dLeavesTheRunWaiting) {
  checkScriptedRun({"pbc --script m2d", "WPS_PBC", "<3>WPS-M2D dev_password_id=", 0, {}});
}

TEST(WpsSandbox, WepOnlyCredentialFailsAndLeavesNoWpsNetwork) {
  checkScriptedRun({"pbc --script wep-only", "WPS_PBC", "<3>WPS-FAIL msg=12 config_error=0 reason=2 (WEP Prohibited)",
                    0, {"KOR"}});
}

// Two credentials in M8 make two networks; WPS_REG with new settings configures the AP and the
// station's network takes them.
TEST(WpsSandbox, TwoCredentialsBecomeTwoNetworks) {
  checkScriptedRun({"pbc --script two-creds", "WPS_PBC", "<3>WPS-SUCCESS ", 2, {"KOR", "wpslab", "wpslab-2"}});
}

TEST(WpsSandbox, NewSettingsOfTheRegistrarBecomeTheNetwork) {
  checkScriptedRun({"enrollee 12345670",
                    std::string("WPS_REG ") + kApBssid +
                        " 12345670 6e65776c6162 WPA2PSK CCMP 6e6577206c61622070617373706872617365",
                    "<3>WPS-SUCCESS ", 1, {"KOR", "newlab"}});
}
