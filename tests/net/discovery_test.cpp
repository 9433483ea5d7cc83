// SLP and multicast DNS in the sandbox against peers in the peer namespace: the SLPv1 client
// slp_client.py, python3-zeroconf, dig, tcpdump and crafted queries (the cases are
// discovery_cases.py, which starts the program after its peers). The program is the asan
// flavour's when it was built; a sanitizer report or an unclean exit fails the test.
#include <gtest/gtest.h>

#include <string>

#include "support/peer_cases.h"

namespace {

void runCase(const std::string& name, const std::string& product = "353") {
  // Debian's python3, which has the zeroconf module.
  pmxtest::runPeerCase("tests/net/discovery_cases.py", name, product, PMX_ASAN_PROGRAM,
                       "/usr/bin/python3");
}

TEST(SlpResponder, RequestsByUnicastAndOnBothGroups) { runCase("slp_requests"); }

TEST(SlpResponder, AddressSetOnALinkLocalAddressAndRestart) { runCase("slp_address"); }

TEST(SlpResponder, SocketsPerSlotRebuiltAndNoneWithoutSlots) { runCase("slp_slots", "339"); }

TEST(MdnsResponder, ProbesAnnouncementBrowseAndGoodbyeWithZeroconf) { runCase("mdns_browse"); }

TEST(MdnsResponder, RenamedAfterALostConflictWithZeroconf) { runCase("mdns_rename"); }

TEST(MdnsResponder, CraftedQueries) { runCase("mdns_crafted"); }

TEST(MdnsResponder, HostNameAnswersTheAddressOfTheTypeAskedWithDigAndZeroconf) {
  runCase("mdns_address_types");
}

}  // namespace
