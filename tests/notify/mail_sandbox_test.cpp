// The Notify task's mails against aiosmtpd in the peer namespace (the cases of mail_cases.py):
// product 353 with the simulated USB devices, the program started by the case after its peer.
// The program is the asan flavour's when it was built; a sanitizer report or an unclean exit
// fails the test.
#include <gtest/gtest.h>

#include "support/peer_cases.h"

namespace {

void runCase(const std::string& name) {
  pmxtest::runPeerCase("tests/notify/mail_cases.py", name, "353", PMX_ASAN_PROGRAM,
                       "/usr/bin/python3", true);
}

// STARTTLS and AUTH LOGIN required on 587: the restart mail, its header block and report.
TEST(MailSandbox, RestartMailOverStartTlsWithLogin) { runCase("restart_tls_login"); }

TEST(MailSandbox, EnvelopeSender) { runCase("envelope_sender"); }

TEST(MailSandbox, EnvelopeRecipientsAndLogin) { runCase("envelope_recipients_and_login"); }

TEST(MailSandbox, RefusalsOfTlsAndLogin) { runCase("refusals"); }

TEST(MailSandbox, RefusedRecipientAndNoServer) { runCase("refused_recipient_and_no_server"); }

TEST(MailSandbox, UnresolvedServerNameAfterTheFirstHalfMinute) { runCase("unresolved_name"); }

TEST(MailSandbox, PowerAndUsbEventsInOneMail) { runCase("power_and_usb"); }

TEST(MailSandbox, SignedMailVerifies) { runCase("signed"); }

}  // namespace
