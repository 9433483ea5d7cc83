// The program's SNMP agent in a sandbox, against snmpget, snmpset, snmpwalk, snmpbulkwalk and
// snmptrapd in the peer namespace (the cases of agent_cases.py), with the USB devices and the
// control channel driving the events; its sockets seen with ss in the appliance namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include "sandbox.h"
#include "snmp/mib.h"

namespace {

using pmxtest::Sandbox;

constexpr const char* kAddresses =
    "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n"
    "ipv6_addr = 2001:db8::10\n";

class SnmpAgent : public testing::Test {
 protected:
  // The program (the plain build's unless `program`) as `product` with the parameter lines,
  // snmptrapd listening in the peer namespace first, up to its agent's set-up.
  void up(const std::string& product, const std::string& params, bool usb,
          const std::string& program = "") {
    if (!program.empty()) {
      setenv("ASAN_OPTIONS", "abort_on_error=1", 1);
      setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    }
    dir_ = temp_.emplace("pmx-snmp-").path();
    sb_ = std::make_unique<Sandbox>(pmxtest::SandboxOptions{.dir = dir_, .product = product,
                                                            .usb = usb, .start = false,
                                                            .program = program, .starts = 3});
    ASSERT_TRUE(sb_->ok()) << sb_->error();
    ASSERT_TRUE(sb_->writeParams(std::string(kAddresses) + params));
    trapLog_ = sb_->dir() + "/traps.log";
    const std::string conf = sb_->dir() + "/snmptrapd.conf";
    ASSERT_EQ(pmxtest::sh("echo 'disableAuthorization yes' > " + conf), 0);
    ASSERT_EQ(sb_->peer("SNMP_PERSISTENT_DIR=" + sb_->dir() + " snmptrapd -f -Lf " + trapLog_ +
                        " -C -c " + conf + " -n -On -m '' udp:192.0.2.1:162 </dev/null "
                        ">/dev/null 2>&1 &"),
              0);
    ASSERT_TRUE(sb_->start()) << sb_->error();
    ASSERT_TRUE(agentUp(1)) << sb_->readFile("pmx.err");
  }

  void TearDown() override {
    if (sb_) sb_->down();
    if (HasFailure() && temp_) temp_->keep();
  }

  // The agent of the n-th start has finished its set-up.
  bool agentUp(size_t start) const {
    return sb_->waitStarts(start) && Sandbox::waitFor(
                                         [&] {
                                           const std::string err = sb_->readFile("pmx.err");
                                           size_t count = 0;
                                           for (size_t at = err.find(kSetUpDone);
                                                at != std::string::npos;
                                                at = err.find(kSetUpDone, at + 1))
                                             ++count;
                                           return count >= start;
                                         },
                                         30000);
  }
  static constexpr const char* kSetUpDone = "NET-SNMP version 5.9.3\n";

  void runCase(const std::string& name, const std::string& env = "") {
    std::string out;
    const std::string command =
        "SNMP_ENTERPRISE=" + std::to_string(kEnterpriseNumber) + " TRAP_LOG=" + trapLog_ + " " +
        env + " python3 " +
        pmxtest::shellQuote(std::string(std::getenv("PMX_SOURCE_DIR")) +
                            "/tests/snmp/agent_cases.py") +
        " " + sb_->root() + " " + name;
    EXPECT_EQ(sb_->peer(command, &out), 0) << name << ":\n" << out;
  }

  // The UDP sockets on 161 as "address%device:port", from ss in the appliance namespace.
  std::string agentSockets() const {
    std::string out, found;
    sb_->exec("ss -ulnH", &out);
    const std::regex socket(R"((\S+%\S+):161\s)");
    for (std::sregex_iterator it(out.begin(), out.end(), socket), end; it != end; ++it)
      found += (*it)[1].str() + " ";
    return found;
  }

  std::string param(const std::string& name) const {
    std::string out;
    sb_->exec("grep -E '^ *" + name + " = ' $PMX_ROOT/etc/params.dat 2>/dev/null", &out);
    return out;
  }

  std::optional<pmxtest::TempDir> temp_;
  std::string dir_;
  std::unique_ptr<Sandbox> sb_;
  std::string trapLog_;
};

TEST_F(SnmpAgent, ServesItsObjectsSendsTrapsAndFollowsTheControlObject) {
  up("353",
     "trapto_1 = 192.0.2.1\ntrappup = on\ntrapdev = on\ntrapact = on\ntrap_lnk = on\n", true);
  EXPECT_EQ(agentSockets(), "0.0.0.0%eth0 [::]%eth0 ");
  runCase("system");
  // sysUpTime follows the program's running time: never more than its process's age (of this
  // program: other sandboxes' programs run beside it), and it advances as the test's clock does
  // between two readings (bracketed by that clock; ticks of 10 ms). How long the start took
  // before the program's clock began depends on the machine's load, and is not checked.
  using Clock = std::chrono::steady_clock;
  const auto upTime = [&] {
    std::string ticks;
    sb_->peer("SNMP_PERSISTENT_DIR=" + sb_->dir() + " snmpget -v2c -c vexrol -Oqvt 192.0.2.10 "
              ".1.3.6.1.2.1.1.3.0", &ticks);
    return std::atof(ticks.c_str()) / 100;
  };
  const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  const Clock::time_point before = Clock::now();
  const double first = upTime();
  const Clock::time_point after = Clock::now();
  std::string age;
  sb_->exec("ps -o etimes= -p " + std::to_string(sb_->starts().back().pid), &age);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, std::atof(age.c_str()) + 1) << first << " " << age;
  runCase("v3_users");
  const Clock::time_point beforeSecond = Clock::now();
  const double second = upTime();
  const double advanced = second - first;
  EXPECT_GE(advanced, seconds(beforeSecond - after) - 0.02) << first << " " << second;
  EXPECT_LE(advanced, seconds(Clock::now() - before) + 0.02) << first << " " << second;
  runCase("cold_start");
  runCase("usb_traps");
  runCase("community_change");
  EXPECT_EQ(agentSockets(), "0.0.0.0%eth0 [::]%eth0 ");
  runCase("restart", "SNMP_COMMUNITY=newcomm");
  ASSERT_TRUE(agentUp(2)) << sb_->readFile("pmx.err");
  EXPECT_EQ(sb_->starts()[0].status, 0);
  EXPECT_TRUE(param("snmpv1_community").ends_with("snmpv1_community = newcomm\n"));  // kept
  runCase("warm_start", "SNMP_COMMUNITY=newcomm");
  runCase("reset_after_parameter", "SNMP_COMMUNITY=newcomm");
  ASSERT_TRUE(sb_->waitStarts(3)) << sb_->readFile("pmx.err");
  // The next start began from the defaults and wrote them.
  ASSERT_TRUE(Sandbox::waitFor([&] { return !param("zem_port").empty(); }, 30000));
  EXPECT_TRUE(param("zem_port").ends_with("zem_port = 9200\n")) << param("zem_port");
}

TEST_F(SnmpAgent, EveryHashAndCipherOfTheAdministrator) {
  up("353", "", false);
  runCase("v3_matrix");
}

TEST_F(SnmpAgent, QuotedTextsPowerTrapAndTheAgentsEnd) {
  up("365",
     "admin_name = a b\nadmin_pwd = it's a \\pw\nsnmpv1_community = x y\nsnmpv1_ronly = on\n"
     "trapto_1 = 192.0.2.1\ntrappup = on\ntrap_pwr = on\nrelay_ctrl = eve\n",
     true);
  runCase("quoted_texts", "SNMP_COMMUNITY='x y'");
  runCase("power_trap", "SNMP_COMMUNITY='x y'");
  // The terminate message ends the agent alone.
  const std::string source = std::getenv("PMX_SOURCE_DIR");
  ASSERT_EQ(sb_->exec("python3 " + source + "/tools/usbctl.py post NET-SNMPD 2"), 0);
  ASSERT_TRUE(Sandbox::waitFor(
      [&] {
        return sb_->readFile("pmx.err").find("Received TERM or STOP signal...  shutting down...") !=
               std::string::npos;
      },
      10000));
  EXPECT_TRUE(Sandbox::waitFor([&] { return agentSockets().empty(); }, 5000)) << agentSockets();
  std::string out;
  EXPECT_EQ(sb_->peer(source + "/tools/usb-client 192.0.2.10 list", &out), 0) << out;
  EXPECT_EQ(sb_->starts().size(), 1u);
  EXPECT_EQ(sb_->starts()[0].status, -1);  // still running
}

// Memory-card events as traps (trap_sdinout, trap_sdunusable): the card missing at the start,
// then cards in the slot (tools/sandbox card) that mount, cannot be used and are write-protected,
// each taken out again.
TEST_F(SnmpAgent, MemoryCardTraps) {
  up("353", "trapto_1 = 192.0.2.1\ntrap_sdinout = on\ntrap_sdunusable = on\n", false);
  runCase("card_trap", "CARD_TRAP=14");
  const struct {
    const char* make;     // the image: mkfs.fat's FAT16, or no file system at all
    const char* options;  // of tools/sandbox card insert
    int kind;
  } cards[] = {
      {"mkfs.fat -C -F 16 -s 1 IMG 8192", "", 12},
      {"truncate -s 4M IMG", "", 15},
      {"mkfs.fat -C -F 16 -s 1 IMG 8192", " --ro", 16},
  };
  int removed = 0;
  for (const auto& c : cards) {
    SCOPED_TRACE(c.kind);
    const std::string image = dir_ + "/card" + std::to_string(c.kind) + ".img";
    std::string make = c.make, out;
    make.replace(make.find("IMG"), 3, image);
    ASSERT_EQ(pmxtest::sh(make, &out), 0) << out;
    const std::string card = Sandbox::tool() + " card " + pmxtest::shellQuote(sb_->name()) + " ";
    ASSERT_EQ(pmxtest::sh(card + "insert " + image + c.options, &out), 0) << out;
    runCase("card_trap", "CARD_TRAP=" + std::to_string(c.kind));
    ASSERT_EQ(pmxtest::sh(card + "remove", &out), 0) << out;
    runCase("card_trap", "CARD_TRAP=13 CARD_COUNT=" + std::to_string(++removed));
  }
}

TEST_F(SnmpAgent, SocketsOnTheManagementVlan) {
  up("353",
     "ip4vlan_on_1 = on\nip4vlan_id_1 = 10\nip4vlan_addr_1 = 198.51.100.10\n"
     "ip4vlan_mask_1 = 255.255.255.0\nip4vlan_mgmt = on\nip4vlan_mgmt_id = 10\n",
     false);
  EXPECT_EQ(agentSockets(), "0.0.0.0%eth0.10 [::]%eth0.10 ");
}

// From the peer only the web server (80, 443) and the USB server (9200, 9443) answer on TCP:
// the agent serves UDP alone, without a SMUX listener on 199.
TEST_F(SnmpAgent, OnlyTheWebAndUsbServerPortsAreOpenOnTcp) {
  up("353", "", true);
  const std::regex listening(R"(:(\d+)\s)");
  auto tcpListeners = [&] {
    std::string out;
    sb_->exec("ss -tlnH", &out);
    std::set<int> ports;
    for (std::sregex_iterator it(out.begin(), out.end(), listening), end; it != end; ++it)
      ports.insert(std::stoi((*it)[1].str()));
    return ports;
  };
  ASSERT_TRUE(Sandbox::waitFor(
      [&] {
        const std::set<int> ports = tcpListeners();
        return ports.contains(80) && ports.contains(443) && ports.contains(9200) &&
               ports.contains(9443);
      },
      30000));
  std::string out;
  ASSERT_EQ(sb_->peer("nmap -n -Pn -sT -p- -T4 --min-rate 20000 -oG - 192.0.2.10", &out), 0)
      << out;
  const std::regex openPort(R"((\d+)/open/tcp)");
  std::string open;
  for (std::sregex_iterator it(out.begin(), out.end(), openPort), end; it != end; ++it)
    open += (*it)[1].str() + " ";
  std::string listeners;
  sb_->exec("ss -tlnp", &listeners);
  EXPECT_EQ(open, "80 443 9200 9443 ") << out << listeners;
}

// Traps from the Notify thread while the agent serves bulk walks, on the asan program.
TEST_F(SnmpAgent, TrapsWhileWalkingUnderTheSanitizers) {
  const std::string program = pmxtest::asanProgram(PMX_ASAN_PROGRAM);
  up("353", "trapto_1 = 192.0.2.1\ntrappup = on\ntrapdev = on\n", true, program);
  runCase("walks_under_traps");
  ASSERT_TRUE(sb_->down());
  const std::string err = sb_->readFile("pmx.err");
  EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
}

}  // namespace
