// The Notify task's mails against aiosmtpd in the peer namespace (the cases of mail_cases.py):
// product 353 with the simulated USB devices, the program started by the case after its peer.
// The program is the asan flavour's when it was built; a sanitizer report or an unclean exit
// fails the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace {

using pmxtest::Sandbox;

void runCase(const std::string& name) {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  Sandbox sb({.product = "353", .usb = true, .start = false});
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string program = pmxtest::asanProgram(PMX_ASAN_PROGRAM);
  if (program.empty()) program = std::string(std::getenv("PMX_BUILD_DIR")) + "/pmx";
  const std::string source = std::getenv("PMX_SOURCE_DIR");
  std::string out;
  const int status = sb.peer("PMX_SANDBOX=" + Sandbox::tool() + " PMX_NAME=" + sb.name() +
                                 " PMX_DIR=" + pmxtest::shellQuote(sb.dir()) +
                                 " PMX_PROGRAM=" + pmxtest::shellQuote(program) +
                                 " /usr/bin/python3 " + source + "/tests/notify/mail_cases.py " +
                                 sb.root() + " " + name,
                             &out);
  const std::string err = sb.readFile("pmx.err");
  EXPECT_EQ(status, 0) << out << "\npmx.err:\n" << err.substr(err.size() > 4000 ? err.size() - 4000 : 0);
  EXPECT_TRUE(sb.down());
  EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
  for (const auto& s : sb.starts()) EXPECT_EQ(s.status, 0) << "start " << s.kickOff << "\n" << err;
}

// STARTTLS and AUTH LOGIN required on 587: the restart mail, its header block and report.
TEST(MailSandbox, RestartMailOverStartTlsWithLogin) { runCase("restart_tls_login"); }

TEST(MailSandbox, EnvelopeSenderRecipientsAndLogin) { runCase("envelope"); }

TEST(MailSandbox, RefusalsAndNoServer) { runCase("failures"); }

TEST(MailSandbox, UnresolvedServerNameAfterTheFirstHalfMinute) { runCase("unresolved_name"); }

TEST(MailSandbox, PowerAndUsbEventsInOneMail) { runCase("power_and_usb"); }

TEST(MailSandbox, SignedMailVerifies) { runCase("signed"); }

}  // namespace
