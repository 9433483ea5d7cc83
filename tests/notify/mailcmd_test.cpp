// The mail commands of the task "Notify" over a scripted mailbox: the reply to each subject,
// the size limit, and update mails whose file goes to a recorder in place of the update task.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/utils.h"
#include "notify/notify.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "pop3_script.h"
#include "support/param_set.h"
#include "support/product_root.h"

namespace {

// gtest takes ownership of the environment object and runs it once around the whole test program.
const auto* const appliance =
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

using Notify = pmxtest::Scripted<NotifyTask>;
using pmxtest::ScriptedMailbox;

// One mail caught by the mail sink, so a test can check the recipients, subject and body of each
// reply.
struct Reply {
  std::vector<std::string> to;
  std::string subject, body;
};

std::string mail(const std::string& subject, const std::string& body = "hello\n",
                 const std::string& more = "", const std::string& from = "ann@peer.test") {
  return "From: Ann <" + from + ">\nSubject: " + subject + "\n" + more + "\n" + body;
}

class MailCommands : public ::testing::Test {
protected:
  void SetUp() override {
    for (auto [name, value] : {std::pair{"pop3", "on"}, {"pop3_srv", "192.0.2.1"},
                               {"pop3_usr", "dev"}, {"pop3_pwd", "secret"}, {"pop3_limit", "8192"},
                               {"sessKeys", "off"}, {"ip_addr", "192.0.2.10"}})
      ptable::find(name)->set(value, -1);
    std::filesystem::create_directories(platform::path("/tmp"));
    // Sets a fresh tanBuffer, which each reply must quote and each valid update mail must carry.
    newTan(nullptr);
    // Replies are collected here in place of being sent; each one is answered with 1.
    setMailSink([this](const std::vector<std::string>& to, const std::string& subject,
                       const std::string& body) {
      replies.push_back({to, subject, body});
      return 1;
    });
    // Stands in for the update task. It rewinds the handed file, reads all of it into update,
    // closes the descriptor itself, and then gives acceptUpdate's verdict as 0 or -1.
    setUpdateMailSink([this](int fd) {
      char buf[256];
      lseek(fd, 0, SEEK_SET);
      update.clear();
      // Reads 256-byte chunks until read returns 0 (end of file) or an error.
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) update.append(buf, size_t(n));
      close(fd);
      return acceptUpdate ? 0 : -1;
    });
  }
  // Both sinks capture this, so they are cleared before the fixture is destroyed.
  void TearDown() override {
    setMailSink(nullptr);
    setUpdateMailSink(nullptr);
  }

  // Runs one mailbox poll and returns the commands the task sent to the scripted server, for
  // example "RETR 1", "DELE 1", "QUIT".
  std::vector<std::string> poll(ScriptedMailbox& box) {
    Notify task(box, 7, false);
    task.pop3Poll();
    return task.sent;
  }

  std::vector<Reply> replies;
  std::string update;
  // Set per case in UpdateMails. False makes the sink fail, which the task reports as a failed
  // validation.
  bool acceptUpdate = true;
};

TEST_F(MailCommands, EachSubjectGetsItsReply) {
  struct Case {
    const char* subject;
    const char* reply;  // null: none
    const char* text;
    unsigned rejected;
  } cases[] = {
      {"cmd: get status", "Re: cmd: get status", "get status", 0},
      {"CMD: GET STATUS", "Re: CMD: GET STATUS", "get status", 0},
      {"Re: cmd: get status", nullptr, nullptr, 1},
      {"cmd: ack get parameters", "Re: cmd: ack get parameters", "Parmeter list", 0},
      {"cmd: get servicepage", "Re: cmd: get servicepage", "FullStatus", 0},
      {"cmd: get", "Re: cmd: get", "Received unknown command", 1},
      {"cmd: print", "Re: cmd: print", "Received unknown command", 1},
      {"help", "Re: help", "Help info", 0},
      {"Please HELP", "Re: Please HELP", "Help info", 0},
  };
  for (const Case& c : cases) {
    ScriptedMailbox box;
    box.messages = {mail(c.subject)};
    replies.clear();
    // mailStatus.rejected is global and never reset, so each case checks only how much it grew
    // during its own poll.
    const unsigned rejected = mailStatus.rejected.load();
    poll(box);
    EXPECT_EQ(mailStatus.rejected.load() - rejected, c.rejected) << c.subject;
    if (c.reply == nullptr) {
      EXPECT_TRUE(replies.empty()) << c.subject;
      continue;
    }
    ASSERT_EQ(replies.size(), 1u) << c.subject;
    EXPECT_EQ(replies[0].to, std::vector<std::string>{"ann@peer.test"});
    EXPECT_EQ(replies[0].subject, c.reply);
    EXPECT_NE(replies[0].body.find(c.text), std::string::npos) << c.subject;
    EXPECT_NE(replies[0].body.find(std::string("TAN              = ") + tanBuffer),
              std::string::npos) << c.subject;
    // Only help and unknown-command replies carry the syntax line; a get status reply must not.
    const bool help = replies[0].body.find("Received unknown command") != std::string::npos ||
                      replies[0].body.find("Help info") != std::string::npos;
    EXPECT_EQ(replies[0].body.find("\r\n Syntax   : cmd: <command> <comment>\r\n") !=
                  std::string::npos, help) << c.subject;
  }
  // The help text names the update keyword and the product.
  Buffer help;
  help.alloc(4096);
  appendHelpText(help);
  const std::string text(help.cursor, size_t(help.length));
  // rfind with position 0 checks that the text starts with the given prefix.
  EXPECT_EQ(text.rfind("\r\n The command in the subject line", 0), 0u);
  EXPECT_NE(text.find("\"update zem\"        updates"), std::string::npos);
  EXPECT_NE(text.find("since the USB Device Server 353 server will delete"), std::string::npos);
  // The help text must end with an empty CRLF line.
  EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST_F(MailCommands, OversizedMailsAreDeletedUnanswered) {
  // With a limit of "1", the mail with a 2048-byte body is rejected with no reply, while the short
  // second mail is still answered.
  pmxtest::setParam("pop3_limit", "1");
  ScriptedMailbox box;
  box.messages = {mail("cmd: get status", std::string(2048, 'x') + "\n"), mail("cmd: get status")};
  const unsigned rejected = mailStatus.rejected.load();
  const auto sent = poll(box);
  EXPECT_EQ(mailStatus.rejected.load() - rejected, 1u);
  EXPECT_EQ(replies.size(), 1u);
  // The oversized first mail is deleted exactly once.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "DELE 1"), 1);
}

TEST_F(MailCommands, UpdateMails) {
  const std::string tan = tanBuffer;
  const std::string file = "aGVsbG8g\ndXBkYXRl\n";  // "hello update"
  const std::string multipart = "Content-Type: multipart/mixed; boundary=b\n";
  // A multipart body: a text part carries the TAN line, and an octet-stream part carries the file.
  const std::string body = "--b\nContent-Type: text/plain\n\nTAN = " + tan +
                           "\n--b\nContent-Type: application/octet-stream\n\n" + file + "--b--\n";

  // Handed over: no reply, and the poll takes no further mail.
  ScriptedMailbox box;
  box.messages = {mail("cmd: update zem", body, multipart), mail("cmd: get status")};
  auto sent = poll(box);
  EXPECT_EQ(update, "hello update");
  EXPECT_TRUE(replies.empty());
  // Once the update is handed over, the poll ends with QUIT right after deleting it, so the second
  // mail is never retrieved.
  EXPECT_EQ(std::vector<std::string>(sent.end() - 3, sent.end()),
            (std::vector<std::string>{"RETR 1", "DELE 1", "QUIT"}));
  EXPECT_EQ(std::string(tanBuffer), tan);  // the TAN stays

  // Each failing update gets an error reply, and the poll goes on to answer the second mail as
  // well.
  struct Case {
    std::string body, more;
    bool accept;
    const char* message;
  } cases[] = {
      {body, multipart, false, "Error : Update file validation failed!?"},
      {"--b\nContent-Type: text/plain\n\nTAN = x" + tan + "\n--b--\n", multipart, true,
       "Error : Update failed on wrong TAN or restricted access!?"},
      {"--b\nContent-Type: text/plain\n\nTAN = " + tan + "\n--b--\n", multipart, true,
       "Error : Update failed on corrupted/wrong mail attachment!?"},
      {"--b\nContent-Type: text/plain\n\nhello\n", multipart, true,
       "Error : Update failed on reading multipart message!?"},
      {file, "", true, "Error : Update failed on wrong TAN or restricted access!?"},
  };
  // The cases cover a rejected file, a TAN with a stray prefix, a missing attachment part, a
  // missing closing boundary, and a mail that is not multipart.
  for (const Case& c : cases) {
    acceptUpdate = c.accept;
    replies.clear();
    // The same box is reused; its message list is replaced for each case.
    box.messages = {mail("cmd: update zem", c.body, c.more), mail("cmd: get status")};
    poll(box);
    // Exactly two replies, in order: the error reply to the update mail, then the reply to the
    // status mail.
    ASSERT_EQ(replies.size(), 2u) << c.message;
    EXPECT_NE(replies[0].body.find(c.message), std::string::npos) << replies[0].body;
    EXPECT_EQ(replies[1].subject, "Re: cmd: get status");
  }
}

}  // namespace
