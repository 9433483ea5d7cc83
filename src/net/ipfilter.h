#pragma once
// The packet filter: allow rules for the listed source addresses and MAC addresses and one
// drop rule after them, in the IPv4 filter table's INPUT chain of the appliance's own
// network namespace, written through libiptc.
//
// Parameters: protection, protection_level (protec_zem: TCP to zem_port and zem_sslport;
// protec_tcp: all TCP; protec_all: everything), protection_test (on: the next start is a
// test run; test: this start is the test run; off: the rules stay), ip_filter_N with
// ip_filter_on_N, hw_filter_N with hw_filter_on_N.
#include <cstdint>
#include <string>
#include <vector>

// One rule as libiptc takes it: an ipt_entry, its match (when any) and its standard target.
using FilterRule = std::vector<uint8_t>;

struct FilterRules {
  std::vector<FilterRule> ipAllow;
  std::vector<FilterRule> macAllow;
  FilterRule drop;  // empty for a level without a drop rule
};

// Accepts packets from address/mask (host order, first octet in the most significant byte).
FilterRule ipAllowRule(uint32_t address, uint32_t mask);
// Accepts packets whose source MAC address is mac.
FilterRule macAllowRule(const uint8_t mac[6]);
// The drop rule of a protection level; empty for an unknown level.
FilterRule dropRule(const std::string& level, uint16_t zemPort, uint16_t sslPort);

// The rules the parameters ask for, built without touching the kernel: the enabled IP
// entries that parse ("*" alone: every source), the enabled MAC entries of six groups, the
// drop rule of protection_level.
FilterRules buildFilterRules();

// At start-up on an address that is not link-local: the one-shot test handling, then the
// allow rules and, when any of them was committed, the drop rule. The parameter changes it
// makes are saved to paramFile at once, their modified marks cleared.
void applyIpFilter(const char* paramFile);
// Appends the drop rule of protection_level to INPUT and commits: 1 when committed.
int installProtectionRule();
// Empties INPUT: 1 when the table could be opened.
int flushInputRules();
