// Mail commands in the sandbox: dovecot holds the mails in the peer namespace and aiosmtpd takes
// the replies (the cases are mailbox_cases.py, which starts the program after its peers). The
// program is the asan flavour's when it was built; a sanitizer report or an exit status other
// than 0 fails the test, except where a case restarts the appliance on purpose.
#include <gtest/gtest.h>

#include <string>

#include "support/peer_cases.h"

namespace {

void runCase(const std::string& name, bool flash = false) {
  // Debian's python3, which has the aiosmtpd module.
  pmxtest::runPeerCase("tests/notify/mailbox_cases.py", name, "353", PMX_ASAN_PROGRAM,
                       "/usr/bin/python3", false, flash);
}

TEST(MailCommands, StatusMailsOverPlainPop3) { runCase("status_plain"); }
TEST(MailCommands, StatusMailsOverApop) { runCase("status_apop"); }
TEST(MailCommands, StatusMailsOverPop3s) { runCase("status_tls"); }
TEST(MailCommands, SubjectsAndTheirReplies) { runCase("subjects"); }
TEST(MailCommands, SetParametersBehindTheTan) { runCase("set_parameters"); }
TEST(MailCommands, ARestartClassChangeRestartsAndTheNextStartReadsOn) { runCase("restart_class"); }
TEST(MailCommands, HostileServers) { runCase("hostile_servers"); }
TEST(MailCommands, UpdateMailSerb) { runCase("update_serb", true); }
TEST(MailCommands, UpdateMailFirmware) { runCase("update_fw", true); }
TEST(MailCommands, UpdateMailsRefused) { runCase("update_refused"); }

}  // namespace
