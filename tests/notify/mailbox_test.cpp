// The mailbox poll over a scripted POP3 server: login, list, headers, the
// reading of every reply to its end, parameter lines behind the TAN and the
// update file of a mail.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utils.h"
#include "notify/mailclient.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "pop3_script.h"
#include "support/param_set.h"
#include "support/product_root.h"

namespace {

// Registered as a global environment, the product 353 root is set up once before the first test of
// this binary.
const auto* const appliance =
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

using pmxtest::ScriptedClient;
using pmxtest::ScriptedMailbox;

// Gives "?" when the parameter is unknown or getText fails; the zeroed buffer keeps the text
// terminated.
std::string param(const char* name) {
  char text[400] = {};
  Param* p = ptable::find(name);
  if (p == nullptr || p->getText(text, sizeof text) < 0) return "?";
  return text;
}

// more is for extra headers, and it goes before the blank line that starts the body.
std::string mail(const std::string& subject, const std::string& body = "hello\n",
                 const std::string& more = "") {
  return "From: Ann <ann@peer.test>\nTo: dev@peer.test\nSubject: " + subject + "\n" + more +
         "\n" + body;
}

struct Seen {
  int number, size, command;
  std::string subject, sender;
};

class Mailbox : public ::testing::Test {
protected:
  // Every case starts from the same parameters and a fresh TAN copied into tan; tests that call
  // SetUp() per case get that again, since a set-parameters mail uses up its TAN. pop3Error is
  // cleared so each test sees only its own code.
  void SetUp() override {
    pmxtest::setParam("pop3", "on");
    pmxtest::setParam("pop3_srv", "192.0.2.1");
    pmxtest::setParam("pop3_usr", "dev");
    pmxtest::setParam("pop3_pwd", "tanstaaf");
    pmxtest::setParam("pop3_sec", "0");
    pmxtest::setParam("sessKeys", "off");
    pmxtest::setParam("sys_descr", "before");
    pmxtest::setParam("sys_contact", "nobody");
    newTan(nullptr);
    tan = tanBuffer;
    mailStatus.pop3Error = 0;
    std::filesystem::create_directories(platform::path("/tmp"));
  }

  // Runs one poll; records each message the hook saw, and sets parameters or
  // takes the update file as the command says.
  int poll(ScriptedClient& client) {
    // Codes 15 and 16 are what the subject grammar gives "cmd: set parameters" and "cmd: update";
    // only those messages are fetched whole with retrieve, and the hook returns 1 for every
    // message.
    client.onMailHook = [this](ScriptedClient& c, const MailEntry& e) {
      seen.push_back({e.number, e.size, c.commandCode(), c.subject, c.sender});
      if (c.commandCode() == 15 && c.retrieve(e)) c.setParameters(nullptr, tanBuffer);
      if (c.commandCode() == 16 && c.retrieve(e)) {
        // extractUpdate gives a descriptor of 0 or more for the file, or -1 when there is no
        // application part and -2 when the TAN is wrong or missing, as the update cases expect.
        updateResult = c.extractUpdate(tanBuffer);
        if (updateResult >= 0) {
          update.clear();
          char buf[4096];
          // The file is read back from its start, and the descriptor is closed here after reading.
          lseek(updateResult, 0, SEEK_SET);
          for (ssize_t n; (n = read(updateResult, buf, sizeof buf)) > 0;) update.append(buf, size_t(n));
          close(updateResult);
        }
      }
      return 1;
    };
    // The tests expect 1 for a completed poll and 0 for one that fails with mailStatus.pop3Error
    // set.
    return client.pop3Poll();
  }

  // Dropping the login commands keeps the expected lists the same whatever login a test uses.
  std::vector<std::string> commandsAfterLogin(const ScriptedClient& c) {
    std::vector<std::string> out;
    for (const auto& s : c.sent)
      if (s.rfind("USER", 0) != 0 && s.rfind("PASS", 0) != 0 && s.rfind("APOP", 0) != 0)
        out.push_back(s);
    return out;
  }

  std::string tan;
  std::vector<Seen> seen;
  // 99 marks that no extraction took place.
  int updateResult = 99;
  std::string update;
};

// The client reads the server's replies in chunks of 1, 3 and 1 MiB. The third message has a
// quoted name holding brackets, a lowercase "subject:" and a folded subject.
TEST_F(Mailbox, EveryMessageIsReadHandledAndDeletedInListOrder) {
  ScriptedMailbox box;
  box.messages = {mail("cmd: get status"), mail("CMD: GET STATUS"),
                  "From: \"Bob <x@y>\" <bob@peer.test>\nsubject: cmd: get\n status\n\nbody\n"};
  for (size_t chunk : {size_t(1), size_t(3), size_t(1 << 20)}) {
    seen.clear();
    ScriptedClient client(box, chunk);
    ASSERT_EQ(poll(client), 1) << "chunk " << chunk;
    // Status mails are read by headers only (TOP n 0) and deleted in list order; no RETR is sent.
    EXPECT_EQ(commandsAfterLogin(client),
              (std::vector<std::string>{"STAT", "LIST", "TOP 1 0", "DELE 1", "TOP 2 0", "DELE 2",
                                        "TOP 3 0", "DELE 3", "QUIT"}));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].sender, "ann@peer.test");
    EXPECT_EQ(seen[1].command, 6);
    EXPECT_EQ(seen[2].sender, "bob@peer.test");
    EXPECT_EQ(seen[2].subject, "cmd: get status");  // folded, and a small "subject:"
    EXPECT_EQ(seen[2].command, 6);
    EXPECT_EQ(seen[2].size, box.size(3));
  }
}

// "Sub:" is no subject, blanks after the colon are skipped, subject and sender are cut at 127
// characters, a 600-character header does not lose the next one, a folded line keeps its tab, and
// a first line starting with a blank is ignored.
TEST_F(Mailbox, HeaderForms) {
  const std::string v127(127, 'v');
  struct Case {
    std::string message, subject, sender;
  } cases[] = {
      {"Sub: cmd: get status\nFrom: a@b\n\nx\n", "", "a@b"},
      {"Subject:    spaced\n\n", "spaced", ""},
      {"SUBJECT: " + v127 + "xyz\nfrom: " + v127 + "w\n\n", v127, v127},
      {"X-Long: " + std::string(600, 'l') + "\nSubject: after\n\n", "after", ""},
      {"Subject: a\n\tb\nFrom: <c@d>\n\n", "a\tb", "c@d"},
      {" Subject: folded\n\n", "", ""},
  };
  for (const Case& c : cases) {
    ScriptedMailbox box;
    box.messages = {c.message};
    seen.clear();
    ScriptedClient client(box, 7);
    poll(client);
    ASSERT_EQ(seen.size(), 1u) << c.message;
    EXPECT_EQ(seen[0].subject, c.subject) << c.message;
    EXPECT_EQ(seen[0].sender, c.sender) << c.message;
  }
}

// A STAT count past the int range fails the poll with error 26 and sends QUIT right after STAT.
TEST_F(Mailbox, StatAndListNumbers) {
  ScriptedMailbox box;
  box.messages = {mail("a"), mail("b")};
  box.replies["STAT"] = "+OK 99999999999 1\r\n";
  ScriptedClient overflow(box);
  EXPECT_EQ(poll(overflow), 0);
  EXPECT_EQ(mailStatus.pop3Error.load(), 26);
  EXPECT_EQ(commandsAfterLogin(overflow), (std::vector<std::string>{"STAT", "QUIT"}));

  // Lines without two numbers are skipped, not the end of the list.
  box.replies.erase("STAT");
  // "x y", "2", "3 -1" and "4 2147483648" (one past the largest int) are skipped, leaving message
  // 1 of size 20 and message 2 of size 30.
  box.replies["LIST"] = "+OK\r\nx y\r\n1 20\r\n2\r\n3 -1\r\n4 2147483648\r\n2 30\r\n.\r\n";
  ScriptedClient list(box);
  seen.clear();
  EXPECT_EQ(poll(list), 1);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].size, 20);
  EXPECT_EQ(seen[1].number, 2);
  EXPECT_EQ(commandsAfterLogin(list).back(), "QUIT");
}

TEST_F(Mailbox, ApopDigestAndGreetingsWithoutATimeStamp) {
  pmxtest::setParam("pop3_sec", "1");
  // With pop3_sec 1 (APOP), each greeting here fails with error 9, and only QUIT is sent, so no
  // password goes out.
  for (const char* greeting : {"+OK ready\r\n", "+OK <ab> ready\r\n", "+OK x> <y\r\n"}) {
    ScriptedMailbox box;
    box.greeting = greeting;
    box.messages = {mail("a")};
    ScriptedClient client(box);
    mailStatus.pop3Error = 0;
    EXPECT_EQ(poll(client), 0);
    EXPECT_EQ(mailStatus.pop3Error.load(), 9) << greeting;
    EXPECT_EQ(client.sent, (std::vector<std::string>{"QUIT"})) << greeting;
  }
  ScriptedMailbox box;
  box.greeting = "+OK POP3 server ready <1896.697170952@dbc.mtview.ca.us>\r\n";
  ScriptedClient client(box);
  EXPECT_EQ(poll(client), 1);
  ASSERT_FALSE(client.sent.empty());
  // APOP sends the user and a hex digest computed from the greeting's bracketed timestamp and
  // pop3_pwd.
  EXPECT_EQ(client.sent[0], "APOP dev c4c9334bac560ecc979e58001b3e22fb");
  pmxtest::setParam("pop3_sec", "0");
}

TEST_F(Mailbox, LongMessagesAreReadToTheirEnd) {
  // Parameter lines, then 3000 lines beginning with '.' (300 KiB), then a
  // status mail that must be read in the same poll.
  std::string dots;
  for (int i = 0; i < 3000; ++i) dots += "." + std::string(100, 'd') + "\n";
  // The same with a line of 256 characters ending in '.'.
  for (const char* lines : {"sys_descr = long mail\n", "sys_contact = cut\n"}) {
    ScriptedMailbox box;
    // lines[4] is 'd' only for "sys_descr": the first mail gets 3000 dot lines, the second a
    // 256-character line that the reader cuts into 255 characters and a "." that must not end the
    // reply.
    const std::string tail = lines[4] == 'd' ? dots : std::string(255, 'e') + ".\n";
    box.messages = {mail("cmd: set parameters", "TAN = " + tan + "\n" + lines + tail),
                    mail("cmd: get status")};
    seen.clear();
    ScriptedClient client(box, 4096);
    EXPECT_EQ(poll(client), 1);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].command, 6);
    // The applied mail used up the TAN, so the next one needs the new value.
    tan = tanBuffer;
  }
  EXPECT_EQ(param("sys_descr"), "long mail");
  EXPECT_EQ(param("sys_contact"), "cut");

  // A listed size below what comes only caps reading far past it.
  ScriptedMailbox box;
  box.messages = {mail("cmd: set parameters", "TAN = " + tan + "\nsys_contact = listed\n"),
                  mail("cmd: get status")};
  // LIST claims 10 bytes for a message of about a hundred, and the mail is still read whole and
  // applied.
  box.listedSizes[1] = 10;
  seen.clear();
  ScriptedClient small(box, 5);
  EXPECT_EQ(poll(small), 1);
  EXPECT_EQ(param("sys_contact"), "listed");
  EXPECT_EQ(seen.size(), 2u);

  // A message running far past its size ends the poll before DELE.
  box.messages[0] = mail("cmd: set parameters", std::string(200000, 'z'));
  box.listedSizes[1] = 1000;
  seen.clear();
  ScriptedClient huge(box, 4096);
  EXPECT_EQ(poll(huge), 0);
  EXPECT_EQ(mailStatus.pop3Error.load(), 23);
  EXPECT_EQ(commandsAfterLogin(huge),
            (std::vector<std::string>{"STAT", "LIST", "TOP 1 0", "RETR 1", "QUIT"}));
}

// A lowercase "tan" line counts, lines before it do not, a name against '=' is skipped, and values
// are trimmed ("x=y z "). Quoted-printable is decoded before the TAN is checked, and only the
// first text/plain part of a multipart mail is read; the line after "--" is not applied.
TEST_F(Mailbox, ParameterLinesAfterTheTan) {
  struct Case {
    const char* what;
    std::string subjectMore;  // more headers
    std::string body;
    const char* descr;
    const char* contact;
  } cases[] = {
      {"lines before the TAN line are ignored", "",
       "sys_descr = early\ntan = @TAN\nsys_contact = late\n", "before", "late"},
      {"name against '=' is ignored", "", "TAN = @TAN\nsys_descr=x\nsys_contact = x=y z \n",
       "before", "x=y z"},
      {"a wrong TAN changes nothing", "", "TAN = wrong\nsys_contact = no\n", "before", "nobody"},
      {"a boundary ends the lines", "", "Ta = @TAN\nsys_descr = yes\n--\nsys_contact = no\n",
       "yes", "nobody"},
      {"quoted-printable", "Content-Transfer-Encoding: quoted-printable\n",
       "TAN =3D @TAN\nsys_contact = a=3Db\n", "before", "a=b"},
      {"the first text part of a multipart mail",
       "MIME-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=\"b\"\n",
       "preamble\n--b\nContent-Type: application/octet-stream\n\nsys_descr = no\n--b\n"
       "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: quoted-printable\n"
       "\nTAN = @TAN\nsys_contact = part=3D2\n--b--\n",
       "before", "part=2"},
      {"a multipart mail without a text part", "Content-Type: multipart/mixed; boundary=b\n",
       "--b\nContent-Type: image/png\n\nTAN = @TAN\nsys_contact = no\n--b--\n", "before", "nobody"},
  };
  for (const Case& c : cases) {
    // Resets parameters and takes a fresh TAN; the zeroed changeMask must become nonzero exactly
    // when a parameter changed.
    SetUp();
    std::string body = c.body;
    for (size_t at; (at = body.find("@TAN")) != std::string::npos;) body.replace(at, 4, tan);
    ScriptedMailbox box;
    box.messages = {mail("cmd: set parameters", body, c.subjectMore)};
    ScriptedClient client(box, 3);
    client.changeMask = 0;
    EXPECT_EQ(poll(client), 1) << c.what;
    EXPECT_EQ(param("sys_descr"), c.descr) << c.what;
    EXPECT_EQ(param("sys_contact"), c.contact) << c.what;
    EXPECT_EQ(client.changeMask.load() != 0, std::strcmp(c.contact, "nobody") != 0 ||
                                                 std::strcmp(c.descr, "before") != 0)
        << c.what;
  }
}

TEST_F(Mailbox, TheTanIsUsedUpAndRestrictedAccessRefuses) {
  ScriptedMailbox box;
  const std::string first = tan;
  box.messages = {mail("cmd: set parameters", "TAN = " + first + "\nsys_contact = one\n"),
                  mail("cmd: set parameters", "TAN = " + first + "\nsys_contact = two\n")};
  ScriptedClient client(box);
  EXPECT_EQ(poll(client), 1);
  EXPECT_EQ(param("sys_contact"), "one");
  EXPECT_NE(std::string(tanBuffer), first);

  // With sessKeys on, even the current TAN is refused.
  pmxtest::setParam("sessKeys", "on");
  box.messages = {mail("cmd: set parameters", std::string("TAN = ") + tanBuffer + "\nsys_contact = three\n")};
  ScriptedClient restricted(box);
  EXPECT_EQ(poll(restricted), 1);
  EXPECT_EQ(param("sys_contact"), "one");
  pmxtest::setParam("sessKeys", "off");
}

// A set-parameters mail switches login on only with an administrator's password; otherwise
// the line is refused like an invalid one and the rest of the mail stands.
TEST_F(Mailbox, LoginIsNotSwitchedOnWithoutAnAdministratorPassword) {
  struct Case {
    const char* what;
    const char* stored;  // admin_pwd
    const char* lines;
    const char* sessKeys;
    const char* adminPwd;  // as the page shows it
  } cases[] = {
      {"login alone", "", "sys_contact = kept\nsessKeys = on\n", "off", ""},
      {"the password first", "", "admin_pwd = adminpass1\nsessKeys = on\n", "on", "****"},
      // Once login is on, the mail's later lines are not taken.
      {"the password after it", "", "sessKeys = on\nadmin_pwd = adminpass1\n", "off", ""},
      {"a password too short first", "", "admin_pwd = short7x\nsessKeys = on\n", "off", ""},
      {"a stored password", "adminpass1", "sessKeys = on\n", "on", "****"},
  };
  // Stored passwords show as "****", and "short7x" (7 characters) is refused. A sys_contact line
  // before a refused sessKeys line still applies.
  for (const Case& c : cases) {
    SetUp();
    pmxtest::setParam("admin_pwd", c.stored);
    resetModified();
    ScriptedMailbox box;
    box.messages = {mail("cmd: set parameters", "TAN = " + tan + "\n" + c.lines)};
    ScriptedClient client(box, 3);
    EXPECT_EQ(poll(client), 1) << c.what;
    EXPECT_EQ(param("sessKeys"), c.sessKeys) << c.what;
    EXPECT_EQ(param("admin_pwd"), c.adminPwd) << c.what;
    EXPECT_EQ(param("sys_contact"), std::strstr(c.lines, "sys_contact") ? "kept" : "nobody")
        << c.what;
  }
  // SetUp resets sessKeys but never admin_pwd, so both are restored here for the tests that
  // follow.
  pmxtest::setParam("sessKeys", "off");
  pmxtest::setParam("admin_pwd", "");
}

// A result of 0 means a file holding the decoded data, -2 a wrong or missing TAN, and -1 no
// application part. The nested case relies on "--bX" not matching boundary b, and an application
// part without an encoding header is still decoded.
TEST_F(Mailbox, UpdateFiles) {
  // "hello update" in base64 lines of 8 (as 76 in a real mail).
  const std::string data64 = "aGVsbG8g\ndXBkYXRl\n";
  const std::string multipart = "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n";
  struct Case {
    const char* what;
    std::string more, body;
    int result;  // 0: the file
  } cases[] = {
      {"TAN part, then the attachment", multipart,
       "--b\nContent-Type: text/plain\n\nTAN = @TAN\n--b\nContent-Type: application/octet-stream\n"
       "Content-Transfer-Encoding: base64\nContent-Disposition: attachment; filename=x.bin\n\n" +
           data64 + "--b--\n",
       0},
      {"an attachment part of only its type", multipart,
       "--b\nContent-Type: text/plain\n\nTAN = @TAN\n--b\nContent-Type: application/octet-stream\n\n" +
           data64 + "--b--\n",
       0},
      {"nested boundaries b and bX", "Content-Type: multipart/mixed; boundary=b\n",
       "--b\nContent-Type: multipart/alternative; boundary=bX\n\n--bX\nContent-Type: text/plain\n\n"
       "TAN = @TAN\n--bX--\n--b\nContent-Type: application/octet-stream\n\n" +
           data64 + "--b--\n",
       0},
      {"a wrong TAN", multipart,
       "--b\nContent-Type: text/plain\n\nTAN = wrong\n--b\nContent-Type: application/x\n\n" + data64 +
           "--b--\n",
       -2},
      {"no application part", multipart,
       "--b\nContent-Type: text/plain\n\nTAN = @TAN\n--b\nContent-Type: image/png\n\n" + data64 +
           "--b--\n",
       -1},
      {"not multipart, the TAN line first", "", "\nTAN = @TAN\n" + data64, 0},
      {"not multipart, without the TAN line", "", data64, -2},
  };
  for (const Case& c : cases) {
    SetUp();
    std::string body = c.body;
    for (size_t at; (at = body.find("@TAN")) != std::string::npos;) body.replace(at, 4, tan);
    ScriptedMailbox box;
    box.messages = {mail("cmd: update zem", body, c.more), mail("cmd: get status")};
    seen.clear();
    // Reset so that a case in which nothing is extracted keeps 99 and fails the expected result.
    updateResult = 99;
    ScriptedClient client(box, 5);
    poll(client);
    if (c.result == 0) {
      EXPECT_GE(updateResult, 0) << c.what;
      EXPECT_EQ(update, "hello update") << c.what;
    } else {
      EXPECT_EQ(updateResult, c.result) << c.what;
    }
    // The status mail after the update mail shows that the poll goes on after an update.
    EXPECT_EQ(seen.size(), 2u) << c.what;
  }
  // The TAN stays valid for updates; restricted access refuses them.
  pmxtest::setParam("sessKeys", "on");
  ScriptedMailbox box;
  box.messages = {mail("cmd: update zem", "TAN = " + tan + "\n" + data64)};
  ScriptedClient client(box);
  poll(client);
  // Restricted access refuses the update with -2, as for a bad TAN.
  EXPECT_EQ(updateResult, -2);
  pmxtest::setParam("sessKeys", "off");
}

}  // namespace
