// The packet filter and remote syslog of the program in the sandbox as product 353: the rules
// as iptables-legacy shows them in the appliance's namespace, TCP connects and ping from the
// peer (192.0.2.1, 02:00:00:00:00:01), the one-shot test run over restarts and a crash, and a
// socat syslog receiver in the peer namespace.
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>

#include <string>
#include <vector>

#include "support/sandbox.h"

using pmxtest::kSandboxAddress;
using pmxtest::Sandbox;

namespace {

const std::string kNoRules = "-P INPUT ACCEPT\n";

std::string inputRules(const Sandbox& sb) {
  std::string out;
  sb.exec("iptables-legacy -S INPUT", &out);
  return out;
}

// Starts the program and waits until its USB server listens on zemPort: the filter is in by
// then.
bool startAndSettle(Sandbox& sb, int zemPort = 9200) {
  if (!sb.start()) {
    ADD_FAILURE() << sb.error();
    return false;
  }
  const std::string listening = "ss -ltn | grep -q ':" + std::to_string(zemPort) + " '";
  return Sandbox::waitFor([&] { return sb.exec(listening) == 0; }, 30000);
}

// After the program's end: the start loop halts and goes, so that start() may run it again.
bool endLoop(Sandbox& sb) { return sb.waitHalted() && sb.stop(); }

bool stopProgram(Sandbox& sb) {
  auto starts = sb.starts();
  if (starts.empty()) return false;
  kill(starts.back().pid, SIGTERM);
  return endLoop(sb);
}

// "yes"/"no" for TCP 9200, TCP 8080 and ping, the three tried at once: a dropped one gets no
// answer and waits out its time-out.
std::string reachability(const Sandbox& sb) {
  const auto tcp = [](int port) {
    return "{ timeout 2 bash -c 'exec 3<>/dev/tcp/192.0.2.10/" + std::to_string(port) +
           "' && echo yes || echo no; }";
  };
  std::string out;
  sb.peer("d=$(mktemp -d); " + tcp(9200) + " >$d/1 2>/dev/null & " + tcp(8080) + " >$d/2 2>/dev/null & " +
              "{ ping -c1 -W1 192.0.2.10 >/dev/null && echo yes || echo no; } >$d/3 2>/dev/null & " +
              "wait; cat $d/1 $d/2 $d/3 | paste -sd, -; rm -r $d",
          &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string savedValue(const Sandbox& sb, const std::string& name) {
  std::string out;
  sb.exec("sed -n 's/^ *" + name + " = //p' $PMX_ROOT/etc/params.dat", &out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool matches(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NEWLINE) != 0) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// One start with the protection parameters of a row: the rules as iptables shows them, what
// the peer reaches, and the empty chain after the stop.
struct FilterRow {
  const char* name;
  std::string params;
  std::string rules;  // after "-P INPUT ACCEPT"
  const char* reach;  // 9200, 8080, ping; null: not tried
  int zemPort = 9200;
};

void PrintTo(const FilterRow& row, std::ostream* os) { *os << row.name; }

class FilterRules : public testing::TestWithParam<FilterRow> {};

TEST_P(FilterRules, RulesAndReachability) {
  const FilterRow& c = GetParam();
  Sandbox sb({.product = "353", .start = false, .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  // A listener beside the program's: what the web interface will be.
  ASSERT_EQ(sb.exec("socat TCP-LISTEN:8080,fork,reuseaddr OPEN:/dev/null >/dev/null 2>&1 & echo $! >" + sb.dir() +
                    "/socat.pid"),
            0);
  ASSERT_TRUE(sb.writeParams(std::string(kSandboxAddress) + c.params));
  ASSERT_TRUE(startAndSettle(sb, c.zemPort)) << sb.readFile("pmx.err");
  EXPECT_EQ(inputRules(sb), kNoRules + c.rules);
  if (c.reach != nullptr) {
    EXPECT_EQ(reachability(sb), c.reach);
  }
  ASSERT_TRUE(stopProgram(sb));
  // SIGTERM: the chain is empty after the exit.
  EXPECT_EQ(inputRules(sb), kNoRules);
  sb.exec("kill $(cat " + sb.dir() + "/socat.pid)");
}

const std::string kOn = "protection = on\nprotection_test = off\n";
const std::string kAllow = "ip_filter_1 = 10.1.*\nip_filter_on_1 = on\n";
const std::string kZemDrop = "-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n";

INSTANTIATE_TEST_SUITE_P(
    Rows, FilterRules,
    testing::Values(
        FilterRow{"UsbServerPorts", kOn + "ip_filter_1 = 10.1.*\nip_filter_on_1 = on\n",
                  "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n" + kZemDrop, "no,yes,yes"},
        FilterRow{"AllTcpThePeerListed",
                  kOn + "ip_filter_1 = 192.0.2.*\nip_filter_on_1 = on\nprotection_level = protec_tcp\n",
                  "-A INPUT -s 192.0.2.0/24 -j ACCEPT\n-A INPUT -p tcp -j DROP\n", "yes,yes,yes"},
        FilterRow{"AllTcpThePeerNotListed",
                  kOn + "ip_filter_1 = 10.1.*\nip_filter_on_1 = on\nprotection_level = protec_tcp\n",
                  "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n-A INPUT -p tcp -j DROP\n", "no,no,yes"},
        FilterRow{"EverythingThePeersMacListed",
                  kOn + "hw_filter_1 = 02:00:00:00:00:01\nhw_filter_on_1 = on\nprotection_level = protec_all\n",
                  "-A INPUT -m mac --mac-source 02:00:00:00:00:01 -j ACCEPT\n-A INPUT -j DROP\n", "yes,yes,yes"},
        FilterRow{"EverythingAMacOfFiveGroupsRefused",
                  kOn + "ip_filter_1 = 10.1.*\nip_filter_on_1 = on\nhw_filter_1 = 02:00:00:00:01\nhw_filter_on_1 = on\n"
                        "protection_level = protec_all\n",
                  "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n-A INPUT -j DROP\n", "no,no,no"},
        FilterRow{"StarAloneOtherUsbServerPort", kOn + "ip_filter_1 = *\nip_filter_on_1 = on\nzem_port = 9300\n",
                  "-A INPUT -j ACCEPT\n-A INPUT -p tcp -m multiport --dports 9300,9443 -j DROP\n", nullptr, 9300},
        FilterRow{"NoUsableEntry",
                  kOn + "ip_filter_1 = 10.1\nip_filter_on_1 = on\nprotection_level = protec_all\n", "",
                  "yes,yes,yes"}),
    [](const testing::TestParamInfo<FilterRow>& info) { return std::string(info.param.name); });

// on, on: rules, and the start is the test run. A crash in the test run skips the clean-up; the
// next start (protection now off) flushes.
TEST(Filter, OneShotTestRunAndCrash) {
  Sandbox sb({.product = "353", .start = false, .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(kSandboxAddress) + kAllow + "protection = on\nprotection_test = on\n"));
  ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
  EXPECT_NE(inputRules(sb), kNoRules);
  EXPECT_EQ(savedValue(sb, "protection"), "on");
  EXPECT_EQ(savedValue(sb, "protection_test"), "test");
  auto starts = sb.starts();
  ASSERT_FALSE(starts.empty());
  kill(starts.back().pid, SIGSEGV);
  ASSERT_TRUE(endLoop(sb));
  EXPECT_NE(inputRules(sb), kNoRules);  // no clean-up ran
  ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
  EXPECT_EQ(inputRules(sb), kNoRules);
  EXPECT_NE(savedValue(sb, "protection"), "on");  // off: the default, not written
  EXPECT_NE(savedValue(sb, "protection_test"), "test");
  ASSERT_TRUE(stopProgram(sb));
}

// on, off: rules at every start, off stays.
TEST(Filter, ProtectionWithoutTestRunHoldsAtEveryStart) {
  Sandbox sb({.product = "353", .start = false, .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(kSandboxAddress) + kAllow + "protection = on\nprotection_test = off\n"));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
    EXPECT_NE(inputRules(sb), kNoRules) << i;
    EXPECT_EQ(savedValue(sb, "protection_test"), "off");
    ASSERT_TRUE(stopProgram(sb));
  }
}

// off, test: no rules, the test state goes back to on.
TEST(Filter, TestStateWithoutProtectionGoesBack) {
  Sandbox sb({.product = "353", .start = false, .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  ASSERT_TRUE(sb.writeParams(std::string(kSandboxAddress) + kAllow + "protection = off\nprotection_test = test\n"));
  ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
  EXPECT_EQ(inputRules(sb), kNoRules);
  EXPECT_NE(savedValue(sb, "protection_test"), "test");
  ASSERT_TRUE(stopProgram(sb));
}

TEST(SysLog, AnnouncementAndStopReachTheReceiver) {
  Sandbox sb({.product = "353", .start = false, .starts = 1});
  ASSERT_TRUE(sb.ok()) << sb.error();
  const std::string log = sb.dir() + "/syslog.log";
  ASSERT_EQ(sb.peer("socat -u UDP-RECVFROM:514,bind=192.0.2.1,fork SYSTEM:'cat; echo' >" + log + " 2>&1 & echo $! >" +
                    sb.dir() + "/socat.pid"),
            0);
  ASSERT_TRUE(Sandbox::waitFor([&] { return sb.peer("ss -lun | grep -q '192.0.2.1:514 '") == 0; }, 10000));
  ASSERT_TRUE(sb.writeParams(std::string(kSandboxAddress) + "syslog = on\nsyslog_ipa = 192.0.2.1\nsyslog_upo = 514\n"));
  ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
  const auto starts = sb.starts();
  ASSERT_FALSE(starts.empty());
  const std::string life = savedValue(sb, "life");
  ASSERT_TRUE(Sandbox::waitFor([&] { return sb.readFile("syslog.log").find("alive:") != std::string::npos; }, 10000));
  const std::string line =
      "^<133>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} 192\\.0\\.2\\.10 {12}udp\\.cpp\\[ *[0-9]+\\]:  0: *"
      "[0-9]+\\.[0-9]{2}\\| I'm PMX353@192\\.0\\.2\\.10 alive:" +
      std::to_string(starts.back().kickOff) + "," + life + "\\.\\.\\.$";
  EXPECT_TRUE(matches(sb.readFile("syslog.log"), line)) << sb.readFile("syslog.log");
  const std::string err = sb.readFile("pmx.err");
  EXPECT_NE(err.find("SysLog initial lock task:NoTask..."), std::string::npos) << err;
  EXPECT_TRUE(matches(err, "SysLog::start 0x[0-9a-f]+ is running\\.\\.\\.")) << err;
  EXPECT_TRUE(matches(err, "Connecting SysLog -> 192\\.0\\.2\\.1:514 fd:[0-9]+ done")) << err;
  // Hidden parameters: the save after the start left them out.
  std::string saved;
  sb.exec("grep -c syslog $PMX_ROOT/etc/params.dat", &saved);
  EXPECT_EQ(saved, "0\n");

  ASSERT_TRUE(stopProgram(sb));
  EXPECT_TRUE(matches(sb.readFile("pmx.err"), "stop syslog:0x[0-9a-f]+ alive:1"));
  ASSERT_TRUE(Sandbox::waitFor([&] { return sb.readFile("syslog.log").find("stopped") != std::string::npos; }, 10000));
  EXPECT_TRUE(matches(sb.readFile("syslog.log"), "^<133>.*\\| I'm PMX353 stopped$")) << sb.readFile("syslog.log");

  // The next start sends nothing.
  const size_t before = sb.readFile("syslog.log").size();
  const size_t errBefore = sb.readFile("pmx.err").size();
  ASSERT_TRUE(startAndSettle(sb)) << sb.readFile("pmx.err");
  EXPECT_EQ(sb.readFile("pmx.err").find("SysLog", errBefore), std::string::npos);
  ASSERT_TRUE(stopProgram(sb));
  EXPECT_EQ(sb.readFile("syslog.log").size(), before);
  sb.peer("kill $(cat " + sb.dir() + "/socat.pid)");
}

}  // namespace
