// SLP and multicast DNS in the sandbox against peers in the peer namespace: the SLPv1 client
// slp_client.py, python3-zeroconf, tcpdump and crafted queries (the cases are
// discovery_cases.py, which starts the program after its peers). The program is the asan
// flavour's when it was built; a sanitizer report or an unclean exit fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/sandbox.h"

using pmxtest::Sandbox;

namespace {

void runCase(const std::string& name, const std::string& product = "353") {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  Sandbox sb({.product = product, .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string program = pmxtest::asanProgram(PMX_ASAN_PROGRAM);
  if (program.empty()) program = std::string(std::getenv("PMX_BUILD_DIR")) + "/pmx";
  const std::string source = std::getenv("PMX_SOURCE_DIR");
  std::string out;
  // Debian's python3, which has the zeroconf module.
  const int status = sb.peer("PMX_SANDBOX=" + Sandbox::tool() + " PMX_NAME=" + sb.name() +
                                 " PMX_DIR=" + pmxtest::shellQuote(sb.dir()) +
                                 " PMX_PROGRAM=" + pmxtest::shellQuote(program) +
                                 " /usr/bin/python3 " + source + "/tests/net/discovery_cases.py " +
                                 sb.root() + " " + name,
                             &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(sb.down());
  const std::string err = sb.readFile("pmx.err");
  EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
  for (const auto& s : sb.starts()) EXPECT_EQ(s.status, 0) << "start " << s.kickOff << "\n" << err;
}

TEST(SlpResponder, RequestsByUnicastAndOnBothGroups) { runCase("slp_requests"); }

TEST(SlpResponder, AddressSetOnALinkLocalAddressAndRestart) { runCase("slp_address"); }

TEST(SlpResponder, SocketsPerSlotRebuiltAndNoneWithoutSlots) { runCase("slp_slots", "339"); }

TEST(MdnsResponder, ProbesAnnouncementBrowseAndGoodbyeWithZeroconf) { runCase("mdns_browse"); }

TEST(MdnsResponder, RenamedAfterALostConflictWithZeroconf) { runCase("mdns_rename"); }

TEST(MdnsResponder, CraftedQueries) { runCase("mdns_crafted"); }

}  // namespace
