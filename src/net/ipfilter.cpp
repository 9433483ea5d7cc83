/*
 * Turns the filter parameters into iptables INPUT rules built as raw ipt_entry bytes and appends
 * them through libiptc. Each enabled ip_filter_ member gives an ACCEPT rule for a source network,
 * each enabled hw_filter_ member an ACCEPT rule with the mac match, and protection_level chooses
 * one DROP rule. applyIpFilter commits the IP and MAC rules, each family in its own commit, and
 * appends the DROP rule only after one of those commits succeeded. protection_test turns an
 * activation into a trial that the next call ends by switching protection off if it still finds
 * "test".
 */
#include "net/ipfilter.h"

#include <arpa/inet.h>
#include <libiptc/libiptc.h>
#include <linux/netfilter/x_tables.h>
#include <linux/netfilter/xt_mac.h>
#include <linux/netfilter/xt_multiport.h>
#include <linux/netfilter_ipv4/ip_tables.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "params/ippattern.h"
#include "params/lookup.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/ptable.h"

namespace {

// Sizes rounded up by XT_ALIGN, as the kernel lays out entries, matches and targets.
constexpr size_t kEntrySize = XT_ALIGN(sizeof(ipt_entry));
constexpr size_t kMacMatchSize = XT_ALIGN(sizeof(xt_entry_match)) + XT_ALIGN(sizeof(xt_mac_info));
constexpr size_t kPortsMatchSize =
    XT_ALIGN(sizeof(xt_entry_match)) + XT_ALIGN(sizeof(xt_multiport_v1));
constexpr size_t kTargetSize = XT_ALIGN(sizeof(xt_standard_target));

// The layout the appliance's kernel expects; the same on x86-64.
static_assert(kEntrySize == 112);
static_assert(kMacMatchSize == 48);
static_assert(kPortsMatchSize == 80);
static_assert(kTargetSize == 40);
// Whole rules: 152 bytes with no match, 200 with the mac match, 232 with multiport.
static_assert(kEntrySize + kTargetSize == 152);
static_assert(kEntrySize + kMacMatchSize + kTargetSize == 200);
static_assert(kEntrySize + kPortsMatchSize + kTargetSize == 232);

// An entry with room for a match of matchSize bytes; the target follows it.
FilterRule makeRule(uint16_t protocol, size_t matchSize, const char* verdict) {
  // The bytes start zeroed, so source address and mask are 0 (any source) and protocol 0 matches
  // any protocol.
  FilterRule rule(kEntrySize + matchSize + kTargetSize, 0);
  auto* entry = reinterpret_cast<ipt_entry*>(rule.data());
  entry->ip.proto = protocol;
  // Example: for a mac rule, 112 + 48 puts the target at 160 and the next entry at 200.
  entry->target_offset = uint16_t(kEntrySize + matchSize);
  entry->next_offset = uint16_t(rule.size());
  auto* target = reinterpret_cast<xt_standard_target*>(rule.data() + entry->target_offset);
  target->target.u.user.target_size = uint16_t(kTargetSize);
  std::snprintf(target->target.u.user.name, sizeof target->target.u.user.name, "%s", verdict);
  return rule;
}

xt_entry_match* matchOf(FilterRule& rule, size_t size, const char* name, uint8_t revision) {
  // The match sits right after the entry, the only room makeRule leaves for it.
  auto* match = reinterpret_cast<xt_entry_match*>(rule.data() + kEntrySize);
  match->u.user.match_size = uint16_t(size);
  std::snprintf(match->u.user.name, sizeof match->u.user.name, "%s", name);
  match->u.user.revision = revision;
  return match;
}

uint16_t intParam(const char* name, uint16_t fallback) {
  // The value is cut to 16 bits: 70000 becomes 4464.
  return uint16_t(params::intValue(name, fallback));
}

// Member i of a family counts when its value and its enable flag exist and the flag is on.
Param* enabledEntry(const char* prefix, const char* flagPrefix, int i) {
  Param* flag = params::member(flagPrefix, i);
  Param* entry = params::member(prefix, i);
  if (flag == nullptr || entry == nullptr || !flag->isOn() || !entry->hasValue()) return nullptr;
  return entry;
}

int familySize(const char* prefix) { return ptable::maxIndex(prefix, int(std::strlen(prefix))); }

// Appends rules to INPUT in one commit: true when committed (also for no rule at all).
bool commitRules(const std::vector<FilterRule>& rules) {
  // All appends stay in the handle; nothing reaches the kernel before iptc_commit.
  xtc_handle* handle = iptc_init("filter");
  if (handle == nullptr) {
    std::fprintf(stderr, "packet filter: %s\n", iptc_strerror(errno));
    return false;
  }
  bool ok = true;
  // The && stops at the first failed append, and then nothing is committed; the handle is freed in
  // every case.
  for (const FilterRule& rule : rules)
    ok = ok && iptc_append_entry("INPUT", reinterpret_cast<const ipt_entry*>(rule.data()), handle);
  ok = ok && iptc_commit(handle);
  if (!ok) std::fprintf(stderr, "packet filter: %s\n", iptc_strerror(errno));
  iptc_free(handle);
  return ok;
}

// Sets a parameter from text with no change handling of its own.
void setQuietly(const char* name, const char* text) {
  if (Param* p = ptable::find(name)) {
    p->set(text, -1);
    p->setModified(false);
  }
}

}  // namespace

FilterRule ipAllowRule(uint32_t address, uint32_t mask) {
  FilterRule rule = makeRule(0, 0, "ACCEPT");
  auto* entry = reinterpret_cast<ipt_entry*>(rule.data());
  // The address is masked first; mask 0 matches every source.
  entry->ip.src.s_addr = htonl(address & mask);
  entry->ip.smsk.s_addr = htonl(mask);
  return rule;
}

FilterRule macAllowRule(const uint8_t mac[6]) {
  FilterRule rule = makeRule(0, kMacMatchSize, "ACCEPT");
  auto* info = reinterpret_cast<xt_mac_info*>(matchOf(rule, kMacMatchSize, "mac", 0)->data);
  std::memcpy(info->srcaddr, mac, 6);
  return rule;
}

FilterRule dropRule(const std::string& level, uint16_t zemPort, uint16_t sslPort) {
  if (level == "protec_zem") {
    FilterRule rule = makeRule(IPPROTO_TCP, kPortsMatchSize, "DROP");
    auto* info =
        reinterpret_cast<xt_multiport_v1*>(matchOf(rule, kPortsMatchSize, "multiport", 1)->data);
    info->flags = XT_MULTIPORT_DESTINATION;
    info->count = 2;
    // The two TCP destination ports that the zem level drops.
    info->ports[0] = zemPort;
    info->ports[1] = sslPort;
    return rule;
  }
  if (level == "protec_tcp") return makeRule(IPPROTO_TCP, 0, "DROP");
  if (level == "protec_all") return makeRule(0, 0, "DROP");
  // Any other level, including a missing parameter, gives an empty rule, which
  // installProtectionRule treats as nothing to install.
  return {};
}

FilterRules buildFilterRules() {
  FilterRules rules;
  for (int i = 1, n = familySize("ip_filter_"); i <= n; ++i) {
    Param* entry = enabledEntry("ip_filter_", "ip_filter_on_", i);
    if (entry == nullptr) continue;
    char text[65] = "";
    entry->getText(text, sizeof text);
    uint32_t address = 0, mask = 0;
    // Entries the pattern parser rejects are skipped.
    if (!parseIpPattern(text, &address, &mask, nullptr, 0)) continue;
    // "*" alone is every source; its parse keeps the mask of all ones for the pages.
    if (address == 0 && mask == 0xffffffffu && std::strchr(text, '*') != nullptr) mask = 0;
    rules.ipAllow.push_back(ipAllowRule(address, mask));
  }
  for (int i = 1, n = familySize("hw_filter_"); i <= n; ++i) {
    Param* entry = enabledEntry("hw_filter_", "hw_filter_on_", i);
    if (entry == nullptr) continue;
    char text[65] = "";
    entry->getText(text, sizeof text);
    unsigned v[6];
    // Six colon-separated hexadecimal fields of at most two digits; anything else is skipped.
    if (std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
      continue;
    uint8_t mac[6];
    for (int k = 0; k < 6; ++k) mac[k] = uint8_t(v[k]);
    rules.macAllow.push_back(macAllowRule(mac));
  }
  auto* level = static_cast<P3List*>(ptable::find("protection_level"));
  rules.drop = dropRule(level ? level->value() : "", intParam("zem_port", 9200),
                        intParam("zem_sslport", 9443));
  return rules;
}

int installProtectionRule() {
  const FilterRules rules = buildFilterRules();
  // Builds every rule again from the parameters but commits only the drop rule: 1 when committed,
  // 0 when there is none or the commit failed.
  if (rules.drop.empty()) return 0;
  return commitRules({rules.drop}) ? 1 : 0;
}

int flushInputRules() {
  xtc_handle* handle = iptc_init("filter");
  if (handle == nullptr) return 0;
  // The commit follows only a successful flush; the result is 1 whenever a handle was obtained.
  if (iptc_flush_entries("INPUT", handle)) iptc_commit(handle);
  iptc_free(handle);
  return 1;
}

void applyIpFilter(const char* paramFile) {
  const bool on = params::isOn("protection");
  const bool testRun = params::listIs("protection_test", "test");
  // Protection off: a pending "test" becomes "on" and is saved, so a later activation starts a new
  // trial.
  if (!on) {
    if (testRun) {
      setQuietly("protection_test", "on");
      ptable::save(paramFile);
    }
    return;
  }
  if (testRun) {
    // Nobody confirmed the test run: protection goes off again.
    if (auto* protection = static_cast<IntParam*>(ptable::find("protection"))) {
      // Protection goes to 0 and the trial closes with "on"; this call installs no rules.
      protection->setInRange(0);
      protection->setModified(false);
    }
    setQuietly("protection_test", "on");
    ptable::save(paramFile);
    return;
  }
  // A first activation arms the trial, saved before any rule is committed.
  if (params::listIs("protection_test", "on")) {
    setQuietly("protection_test", "test");
    ptable::save(paramFile);
  }
  const FilterRules rules = buildFilterRules();
  // Each family has its own commit; a failed MAC commit leaves committed IP rules in place.
  const bool ipRules = !rules.ipAllow.empty() && commitRules(rules.ipAllow);
  const bool macRules = !rules.macAllow.empty() && commitRules(rules.macAllow);
  // Appended after the allow rules, so INPUT checks them before the drop.
  if (ipRules || macRules) installProtectionRule();
}
