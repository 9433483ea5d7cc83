// The packet filter: the rules built from the parameters (decoded field by field, no
// kernel), and the rules as the IPv4 filter of a network namespace of the test's own holds
// them after applyIpFilter, with the one-shot test run over the saved parameter file.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/netns.h"
#include "../support/product_root.h"
#include "net/ipfilter.h"
#include "params/param.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

// Registered as a gtest global environment, which gtest owns and sets up before the first test.
// The typed pointer is kept so the kernel tests can find the parameter file under its root.
auto* const appliance = static_cast<pmxtest::ProductRoot*>(
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353")));

using Settings = std::vector<std::pair<const char*, const char*>>;

// Every filter parameter back at its default, then the settings.
void configure(const Settings& settings) {
  // ptable::getAll returns the table's parameters and gives their number through count. Both loops
  // below read exactly count entries.
  Param** all;
  int count = 0;
  all = ptable::getAll(&count);
  // These five are set back on every call, so a value that one case sets (protection_level, the
  // ports) never carries into the next. The two kernel tests set protection and protection_test
  // again after this.
  const Settings defaults = {{"protection", "off"}, {"protection_level", "protec_zem"},
                             {"protection_test", "on"}, {"zem_port", "9200"},
                             {"zem_sslport", "9443"}};
  for (int i = 0; i < count; ++i) {
    const std::string name = all[i]->name();
    // rfind from position 0 is a prefix test. The "_on_" branches must come first, because
    // "ip_filter_on_1" also starts with "ip_filter_" and would otherwise be emptied instead of
    // switched off.
    if (name.rfind("ip_filter_on_", 0) == 0 || name.rfind("hw_filter_on_", 0) == 0) all[i]->set("off", -1);
    else if (name.rfind("ip_filter_", 0) == 0) all[i]->set("", -1);
    else if (name.rfind("hw_filter_", 0) == 0) all[i]->set("00:00:00:00:00:00", -1);
  }
  for (const auto& [name, value] : defaults) ptable::find(name)->set(value, -1);
  for (const auto& [name, value] : settings) {
    Param* p = ptable::find(name);
    // ASSERT_NE in a void helper returns from configure only. The calling test still runs on, with
    // the failure recorded.
    ASSERT_NE(p, nullptr) << name;
    p->set(value, -1);
  }
  // Every flag is cleared last, so what the test sets counts as the starting state and not as
  // pending changes. OneShotTestRun checks these flags after applyIpFilter.
  for (int i = 0; i < count; ++i) all[i]->setModified(false);
}

std::string ipv4(uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN];
  // in_addr holds the address in network order, as the rule's fields do, so no byte swap is made
  // before inet_ntop.
  in_addr a{networkOrder};
  return inet_ntop(AF_INET, &a, text, sizeof text);
}

// A rule as text: its offsets, then what iptables would show of its fields.
std::string describe(const FilterRule& rule) {
  std::ostringstream out;
  // The rule's bytes start with an ipt_entry. A match, if any, lies between the entry and
  // target_offset, and the target follows at target_offset.
  const auto* e = reinterpret_cast<const ipt_entry*>(rule.data());
  // The layout comes first. "112/152/152" is a bare entry of 112 bytes whose target ends at 152,
  // which is also the size of the whole rule. An 80-byte multiport match moves both offsets by 80,
  // giving "192/232/232".
  out << e->target_offset << "/" << e->next_offset << "/" << rule.size();
  // A zero address and zero mask, as "*" gives, print no -s at all. That is why the "*" case shows
  // only "-j ACCEPT".
  if (e->ip.smsk.s_addr != 0 || e->ip.src.s_addr != 0)
    out << " -s " << ipv4(e->ip.src.s_addr) << "/" << ipv4(e->ip.smsk.s_addr);
  // The protocol prints as its number; 6 is TCP.
  if (e->ip.proto != 0) out << " -p " << e->ip.proto;
  // None of the expected lines contains " ?". So an input interface, inverted fields or flags in
  // any rule fail the comparison.
  if (e->ip.iniface[0] != 0 || e->ip.invflags != 0 || e->ip.flags != 0) out << " ?";
  // A match is read only when the target starts past the bare entry, and then only the first
  // match.
  if (e->target_offset > sizeof(ipt_entry)) {
    const auto* m = reinterpret_cast<const xt_entry_match*>(e->elems);
    out << " -m " << m->u.user.name << "." << int(m->u.user.revision) << ":" << m->u.user.match_size;
    // Only "mac" is decoded by name. Any other match name is read as a multiport revision 1 match.
    if (std::string(m->u.user.name) == "mac") {
      const auto* info = reinterpret_cast<const xt_mac_info*>(m->data);
      char mac[18];
      const unsigned char* s = info->srcaddr;
      std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", s[0], s[1], s[2], s[3], s[4], s[5]);
      out << " " << mac << (info->invert ? " !" : "");
    } else {
      const auto* info = reinterpret_cast<const xt_multiport_v1*>(m->data);
      // Only the first two ports are shown, and count tells how many of the ports are in use.
      // Flags 1 selects destination ports.
      out << " flags " << int(info->flags) << " " << info->ports[0] << "," << info->ports[1]
          << " count " << int(info->count) << (info->invert ? " !" : "");
    }
  }
  // The standard target's name reads ACCEPT or DROP, followed by its target_size, which is 40 in
  // every expected line.
  const auto* t = reinterpret_cast<const xt_standard_target*>(rule.data() + e->target_offset);
  out << " -j " << t->target.u.user.name << ":" << t->target.u.user.target_size;
  return out.str();
}

// The list runs IP allow rules, then MAC allow rules, then the drop rule, or "no drop" when it is
// empty. So a MAC entry is listed after an IP entry whatever their entry numbers.
std::vector<std::string> describeAll(const FilterRules& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules.ipAllow) out.push_back(describe(r));
  for (const auto& r : rules.macAllow) out.push_back(describe(r));
  out.push_back(rules.drop.empty() ? "no drop" : describe(rules.drop));
  return out;
}

struct BuildCase {
  const char* what;
  Settings settings;
  std::vector<std::string> rules;
};

TEST(FilterRules, BuiltFromTheParameters) {
  // This is the drop at the default level protec_zem: TCP to the zem_port and zem_sslport defaults
  // that configure sets, 9200 and 9443.
  const std::string zemDrop = "192/232/232 -p 6 -m multiport.1:80 flags 1 9200,9443 count 2 -j DROP:40";
  // "10.1" without a wildcard, an entry with no value, and entries not switched on give no allow
  // rule. The drop rule is still built, since that case's list has no "no drop".
  const std::vector<BuildCase> cases = {
      {"a wildcard entry", {{"ip_filter_1", "10.1.*"}, {"ip_filter_on_1", "on"}},
       {"112/152/152 -s 10.1.0.0/255.255.0.0 -j ACCEPT:40", zemDrop}},
      {"a whole address, the TCP level",
       {{"ip_filter_3", "192.0.2.7"}, {"ip_filter_on_3", "on"}, {"protection_level", "protec_tcp"}},
       {"112/152/152 -s 192.0.2.7/255.255.255.255 -j ACCEPT:40", "112/152/152 -p 6 -j DROP:40"}},
      {"\"*\" alone allows every source, the level of everything",
       {{"ip_filter_1", "*"}, {"ip_filter_on_1", "on"}, {"protection_level", "protec_all"}},
       {"112/152/152 -j ACCEPT:40", "112/152/152 -j DROP:40"}},
      {"other USB server ports",
       {{"ip_filter_1", "10.*"}, {"ip_filter_on_1", "on"}, {"zem_port", "9300"}, {"zem_sslport", "9500"}},
       {"112/152/152 -s 10.0.0.0/255.0.0.0 -j ACCEPT:40",
        "192/232/232 -p 6 -m multiport.1:80 flags 1 9300,9500 count 2 -j DROP:40"}},
      {"disabled, empty and partial entries count for nothing",
       {{"ip_filter_1", "10.1.*"}, {"ip_filter_2", "10.1"}, {"ip_filter_on_2", "on"},
        {"ip_filter_on_4", "on"}, {"hw_filter_5", "02:00:00:00:00:05"}},
       {zemDrop}},
      {"a MAC entry and an IP entry, in order",
       {{"hw_filter_2", "02:00:00:00:00:01"}, {"hw_filter_on_2", "on"}, {"ip_filter_8", "198.51.100.*"},
        {"ip_filter_on_8", "on"}},
       {"112/152/152 -s 198.51.100.0/255.255.255.0 -j ACCEPT:40",
        "160/200/200 -m mac.0:48 02:00:00:00:00:01 -j ACCEPT:40", zemDrop}},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from configure, so the parameters of the case before do not count.
    configure(c.settings);
    EXPECT_EQ(describeAll(buildFilterRules()), c.rules);
  }
}

// This is the INPUT chain as iptables-legacy -S prints it: the policy line, then one "-A INPUT"
// line per rule.
std::string inputRules() { return pmxtest::shOut("iptables-legacy -S INPUT"); }

// Finds the first line whose first word is name and returns the rest of it after the second word
// and the blanks that follow, so "protection = on" gives "on". Returns "-" when no line matches or
// the file cannot be opened.
std::string savedLine(const std::string& file, const std::string& name) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, eq, value;
    // The second word is read but not checked. A line with fewer than two words is skipped.
    if (words >> key >> eq && key == name) {
      std::getline(words >> std::ws, value);
      return value;
    }
  }
  return "-";
}

class FilterInKernel : public ::testing::Test {
protected:
  void SetUp() override {
    // ownNetns gives the test a network namespace of its own, so the chain changed here is not the
    // host's.
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    // Every test starts with an empty INPUT chain, and 1 is the value flushInputRules is expected
    // to return.
    ASSERT_EQ(flushInputRules(), 1);
    // applyIpFilter is given this path for the parameters it writes, and OneShotTestRun reads it
    // back from there.
    file_ = appliance->root() + "/etc/params.dat";
  }
  // The chain is emptied again after each test, whatever the test left behind.
  void TearDown() override { flushInputRules(); }
  std::string file_;
};

TEST_F(FilterInKernel, RulesAsIptablesShowsThem) {
  struct Case {
    const char* what;
    Settings settings;
    std::string rules;
  };
  // An empty INPUT chain shows only its ACCEPT policy.
  const std::string head = "-P INPUT ACCEPT\n";
  // iptables shows the wildcard mask as a prefix length (10.1.* becomes /16) and the protocol by
  // name. With no usable entry, applyIpFilter is expected to install no drop either.
  const std::vector<Case> cases = {
      {"IP entry, USB server ports",
       {{"ip_filter_1", "10.1.*"}, {"ip_filter_on_1", "on"}},
       head + "-A INPUT -s 10.1.0.0/16 -j ACCEPT\n-A INPUT -p tcp -m multiport --dports 9200,9443 -j DROP\n"},
      {"MAC entry, everything",
       {{"hw_filter_1", "02:00:00:00:00:01"}, {"hw_filter_on_1", "on"}, {"protection_level", "protec_all"}},
       head + "-A INPUT -m mac --mac-source 02:00:00:00:00:01 -j ACCEPT\n-A INPUT -j DROP\n"},
      {"every source, all TCP",
       {{"ip_filter_1", "*"}, {"ip_filter_on_1", "on"}, {"protection_level", "protec_tcp"}},
       head + "-A INPUT -j ACCEPT\n-A INPUT -p tcp -j DROP\n"},
      {"no usable entry: nothing at all", {{"ip_filter_1", "10.1"}, {"ip_filter_on_1", "on"}}, head},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.settings);
    // After configure, protection is on and protection_test is off, so the rules are applied as
    // permanent and the case does not become a test run.
    ptable::find("protection")->set("on", -1);
    ptable::find("protection_test")->set("off", -1);
    applyIpFilter(file_.c_str());
    EXPECT_EQ(inputRules(), c.rules);
    // The chain must be empty again before the next case, which the following line checks.
    EXPECT_EQ(flushInputRules(), 1);
    EXPECT_EQ(inputRules(), head);
  }
}

TEST_F(FilterInKernel, OneShotTestRun) {
  // (protection, protection_test) before a start -> rules, and the two as saved after it.
  struct Step {
    const char* protection;
    const char* test;
    // Whether any "-A INPUT" rule is in the chain after the start.
    bool rules;
    const char* savedProtection;  // null: no file written
    // The saved protection_test value, with "on" as its default.
    const char* savedTest;
  };
  // In the first cycle, a start with both values on installs the rules and saves protection_test
  // as "test". The next start, seeing "test", installs nothing and saves protection off and
  // protection_test back on. A permanent start (protection_test off) writes no file either time.
  const std::vector<std::pair<const char*, std::vector<Step>>> cycles = {
      {"a test run, then protection goes off", {{"on", "on", true, "on", "test"}, {"on", "test", false, "off", "on"}}},
      {"permanent: nothing to save", {{"on", "off", true, nullptr, nullptr}, {"on", "off", true, nullptr, nullptr}}},
      {"protection off ends a pending test", {{"off", "test", false, "off", "on"}}},
  };
  for (const auto& [what, steps] : cycles) {
    SCOPED_TRACE(what);
    // This is set once per cycle. Within a cycle only the two values of each step change, so every
    // step sees the same filter entry.
    configure({{"ip_filter_1", "203.0.113.*"}, {"ip_filter_on_1", "on"}});
    for (const Step& s : steps) {
      ptable::find("protection")->set(s.protection, -1);
      ptable::find("protection_test")->set(s.test, -1);
      // The flags are cleared before the call, so the checks below show that applyIpFilter leaves
      // both unmodified even when it changes their values.
      for (const char* name : {"protection", "protection_test"}) ptable::find(name)->setModified(false);
      // The file is removed before each call, so its presence afterwards shows whether this step
      // wrote it.
      fs::remove(file_);
      applyIpFilter(file_.c_str());
      // Rules count as installed when at least one "-A INPUT" line is in the chain.
      EXPECT_EQ(inputRules().find("-A INPUT") != std::string::npos, s.rules) << s.protection << "," << s.test;
      EXPECT_EQ(fs::exists(file_), s.savedProtection != nullptr);
      if (s.savedProtection != nullptr) {
        // Defaults are not written: "-" stands for the default there.
        const std::string p = savedLine(file_, "protection"), t = savedLine(file_, "protection_test");
        // A missing line means the default: off for protection and on for protection_test, the
        // same values configure sets.
        EXPECT_EQ(p == "-" ? "off" : p, s.savedProtection);
        EXPECT_EQ(t == "-" ? "on" : t, s.savedTest);
      }
      EXPECT_FALSE(ptable::find("protection")->modified());
      EXPECT_FALSE(ptable::find("protection_test")->modified());
      // The chain is emptied before the next step, so that step's rule check sees only what it
      // installed itself.
      flushInputRules();
    }
  }
}

}  // namespace
