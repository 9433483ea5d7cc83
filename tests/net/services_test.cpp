// The DHCP and BOOTP client, ARP-ping and the time client in the sandbox against real peers
// in the peer namespace: dnsmasq, chronyd, ping and arping, and a stand-in time server and
// crafted frames where the edge cases need them (the cases are services_cases.py, which
// starts the program after its peers). The program is the asan flavour's when it was built;
// a sanitizer report or an unclean exit fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/sandbox.h"

using pmxtest::Sandbox;

namespace {

void runCase(const std::string& name) {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  Sandbox sb({.product = "353", .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string program = pmxtest::asanProgram(PMX_ASAN_PROGRAM);
  if (program.empty()) program = std::string(std::getenv("PMX_BUILD_DIR")) + "/pmx";
  const std::string source = std::getenv("PMX_SOURCE_DIR");
  std::string out;
  const int status = sb.peer("PMX_SANDBOX=" + Sandbox::tool() + " PMX_NAME=" + sb.name() +
                                 " PMX_DIR=" + pmxtest::shellQuote(sb.dir()) +
                                 " PMX_PROGRAM=" + pmxtest::shellQuote(program) + " python3 " +
                                 source + "/tests/net/services_cases.py " + sb.root() + " " + name,
                             &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(sb.down());
  const std::string err = sb.readFile("pmx.err");
  EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
  for (const auto& s : sb.starts()) EXPECT_EQ(s.status, 0) << "start " << s.kickOff << "\n" << err;
}

TEST(AddressClients, DhcpLeaseRenewalRestartAndNakAgainstDnsmasq) { runCase("dhcp_lease"); }

// Two minutes: dnsmasq's shortest lease runs out.
TEST(AddressClients, DhcpLeaseRebindsAndFallsBackWithoutServer) { runCase("dhcp_expiry"); }

TEST(AddressClients, BootpReplyFromDnsmasq) { runCase("bootp_reply"); }

TEST(AddressClients, ArpPingFromThePeer) { runCase("arp_ping"); }

TEST(AddressClients, ArpPingWithIpOptions) { runCase("arp_ping_record_route"); }

TEST(TimeClient, StandInServerRepliesAndRefusals) { runCase("sntp_standin"); }

}  // namespace
