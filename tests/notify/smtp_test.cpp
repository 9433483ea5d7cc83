// The mail connection and the SMTP sender against a scripted server over a socket pair: the
// reply reader, the dialogue of one delivery with its failures, and what a hostile text can
// (not) do to the stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "fixed_clock.h"
#include "notify/mailclient.h"
#include "params/ptable.h"
#include "support/param_set.h"
#include "support/sandbox.h"
#include "support/product_root.h"

namespace {

using pmxtest::setParam;

// Product 353's identity under a root of its own, which holds no key pair.
auto* const appliance = new pmxtest::ProductRoot("353");
// Google Test takes ownership of the registered environment, which is why the product root is
// created with new and never deleted; its set-up runs before any test here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(appliance);

// The reply reader over bytes, fed in the pieces given.
TEST(ReplyReader, FinalLinesContinuationsAndLimits) {
  // About 20 KiB of continuation lines that never end in a final line: 2926 copies of the 7-byte
  // "250-x\r\n", 20482 bytes, which the reader must refuse as kTooLong rather than keep buffering.
  const std::string longReply = [] {
    std::string s;
    while (s.size() < 20 * 1024) s += "250-x\r\n";
    return s;
  }();
  const struct {
    std::vector<std::string> pieces;
    int code;
  } rows[] = {
      {{"220 ready\r\n"}, 220},
      {{"220\r\n"}, 220},
      {{"220\n"}, 220},
      {{"xyz\r\n250 ok\r\n"}, 250},
      {{"250-a\r\n"}, ReplyReader::kMore},
      {{"25\r\n"}, ReplyReader::kMore},
      {{"250 o"}, ReplyReader::kMore},  // the final line counts once it has ended
      {{"354 go", " ahead\r\n"}, 354},
      {{"2", "5", "0", " ", "o", "k", "\r", "\n"}, 250},
      {{longReply}, ReplyReader::kTooLong},
  };
  // Each row gets a fresh reader, so no state from an earlier row can change a later result.
  for (const auto& row : rows) {
    ReplyReader reader;
    int code = ReplyReader::kMore;
    // Feeding stops at the first result other than kMore, so the pieces after a complete reply are
    // never passed in.
    for (const auto& piece : row.pieces)
      if (code == ReplyReader::kMore) code = reader.feed(piece.data(), int(piece.size()));
    EXPECT_EQ(code, row.code) << row.pieces[0].substr(0, 20);
  }
  // One byte a read.
  ReplyReader reader;
  // Two continuation lines and a final one: only the final line's code counts, and only once its
  // CR LF has arrived.
  const std::string multi = "250-a\r\n250-b\r\n250 c\r\n";
  int code = ReplyReader::kMore;
  for (char c : multi) code = reader.feed(&c, 1);
  EXPECT_EQ(code, 250);
}

TEST(MailText, ControlCharactersBecomeQuestionMarksAndAddressesAreChecked) {
  // CR, LF, DEL and other control bytes each become one '?', while a tab and the bytes of a UTF-8
  // letter pass unchanged.
  EXPECT_EQ(mailSafeText("a\r\nb\tc\x7f\x01\xc3\xa4"), "a??b\tc??\xc3\xa4");
  char small[4];
  // With a 4-byte buffer the result is cut to three characters and its terminator, so "x\ny\nz"
  // gives "x?y".
  EXPECT_STREQ(mailSafeText("x\ny\nz", small, sizeof small), "x?y");
  // Each of these is refused: it is empty, holds a space, tab, CR or LF, or has an angle bracket
  // that could close the envelope's <...> early.
  for (const char* bad : {"", "a b@c", "a@b> x", "<a@b", "a@b\r\nRSET", "a\t@b"})
    EXPECT_FALSE(isMailAddress(bad)) << bad;
  EXPECT_TRUE(isMailAddress("ops@peer.test"));
}


// The server's side of one connection: the greeting, then a reply per command word from a
// table; DATA until its end line. It keeps every command line and the raw data.
class ScriptedSmtp {
public:
  std::string greeting = "220 peer ESMTP\r\n";
  // Keyed by the upper-cased first word of a command line. "." answers the end of the data, and
  // AUTH-USER and AUTH-PASS answer the two lines sent after an AUTH challenge. A word not in the
  // table gets a 500 reply.
  std::map<std::string, std::string> replies = {
      {"EHLO", "250-peer.test\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n"},
      {"MAIL", "250 2.1.0 ok\r\n"},
      {"RCPT", "250 2.1.5 ok\r\n"},
      {"DATA", "354 end with .\r\n"},
      {".", "250 2.0.0 queued\r\n"},
      {"AUTH", "334 VXNlciBOYW1lAA==\r\n"},
      {"AUTH-USER", "334 UGFzc3dvcmQA\r\n"},
      {"AUTH-PASS", "235 2.7.0 accepted\r\n"},
      {"STARTTLS", "454 4.7.0 not now\r\n"},
      {"QUIT", "221 bye\r\n"},
  };

  // Joining blocks until each connection's serve returns, which needs QUIT, STARTTLS, or the
  // client closing its end of the socket pair.
  ~ScriptedSmtp() {
    for (auto& t : threads_) t.join();
  }

  // The dialer: one connection per call.
  int dial() {
    // The client gets sv[0] and a server thread serves sv[1]. The dial is counted before the
    // thread starts, so dials shows connections attempted even when nothing is sent.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    ++dials;
    threads_.emplace_back([this, fd = sv[1]] { serve(fd); });
    return sv[0];
  }

  // Copies are taken under the mutex because serve threads append to these fields while a test
  // reads them.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  // Matches on the line's prefix, so a whole command such as "RCPT TO:<x>" can be counted as well
  // as a single word.
  int count(const std::string& word) {
    int n = 0;
    for (const auto& l : lines())
      if (l.compare(0, word.size(), word) == 0) ++n;
    return n;
  }

  std::atomic<int> dials{0};

private:
  void serve(int fd) {
    put(fd, greeting);
    std::string pending;
    bool inData = false;
    int authStep = 0;
    char chunk[4096];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, size_t(n));
      for (;;) {
        if (inData) {
          // The data ends at the first line holding a dot alone.
          size_t end = pending.compare(0, 3, ".\r\n") == 0 ? 0 : pending.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          if (end > 0) end += 2;
          {
            std::lock_guard lock(mutex_);
            data_ += pending.substr(0, end);
          }
          pending.erase(0, end + 3);
          inData = false;
          put(fd, replies["."]);
          // Bytes already read past the end line may hold the next command, so the loop goes on
          // parsing before it reads again.
          continue;
        }
        const size_t eol = pending.find("\r\n");
        if (eol == std::string::npos) break;
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 2);
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(line);
        }
        std::string word = line.substr(0, line.find(' '));
        for (char& c : word) c = char(toupper(static_cast<unsigned char>(c)));
        // The credential lines after an AUTH challenge are answered by step, not by their content,
        // which cannot be looked up as a command word.
        if (authStep == 1) word = "AUTH-USER";
        if (authStep == 2) word = "AUTH-PASS";
        const auto it = replies.find(word);
        const std::string answer = it == replies.end() ? "500 5.5.1 what\r\n" : it->second;
        const bool challenge = answer.compare(0, 3, "334") == 0;
        // Only a 334 reply advances the step: 334 to AUTH leads to AUTH-USER and 334 to that leads
        // to AUTH-PASS. Any other reply sets the step back to 0.
        authStep = challenge && word == "AUTH" ? 1 : challenge && word == "AUTH-USER" ? 2 : 0;
        put(fd, answer);
        // This script never does TLS, so after replying to STARTTLS it closes the connection just
        // as it does after QUIT.
        if (word == "QUIT" || word == "STARTTLS") {
          ::close(fd);
          return;
        }
        // The data phase starts only when DATA was accepted with 354, so a refused DATA leaves the
        // following lines parsed as commands.
        if (word == "DATA" && answer.compare(0, 3, "354") == 0) inData = true;
      }
    }
    ::close(fd);
  }
  static void put(int fd, const std::string& text) {
    // Short or failed writes are ignored, and an empty reply (no text at all) sends nothing.
    if (!text.empty()) [[maybe_unused]] ssize_t n = write(fd, text.data(), text.size());
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::string data_;
  std::vector<std::thread> threads_;
};

struct TestClient : MailClient {
  explicit TestClient(NotifyClock* clock) : MailClient(clock) {}
  // Exposes the client's protected mailbox connection, so the line reader can be tested over a
  // socket of the test's own.
  MailConnection& pop3() { return pop3_; }
};

void fill(Buffer& b, const std::string& s) {
  // Room for one byte more than the text, while length counts only the text.
  b.alloc(int(s.size()) + 1);
  memcpy(b.cursor, s.data(), s.size());
  b.length = int32_t(s.size());
}

struct Smtp : testing::Test {
  FixedClock clock;
  ScriptedSmtp peer;
  TestClient client{&clock};

  void SetUp() override {
    // All parameters are reset, so nothing configured in one test reaches the next.
    ptable::destroyAll();
    setParam("smtp_srv", "192.0.2.1");
    setParam("ip_addr", "192.0.2.10");
    mailStatus.smtpError = 0;
    // The requested server and port are ignored here; every connection goes to this fixture's
    // scripted peer.
    setMailDialer([this](bool, const IpAddr&, int) { return mailSocketStream(peer.dial()); });
  }
  void TearDown() override {
    setMailDialer(nullptr);
    ptable::destroyAll();
  }
  int send(std::vector<const char*> to, const std::string& subject, const std::string& body) {
    // The recipient list passed to sendMail ends at a null pointer.
    to.push_back(nullptr);
    Buffer s, b;
    fill(s, subject);
    fill(b, body);
    return client.sendMail(to.data(), s, b);
  }
  // The header line of the stored data that begins with name.
  std::string header(const std::string& name) {
    const std::string d = peer.data();
    // Finds the first occurrence anywhere in the data, not only at a line's start, and returns the
    // text up to that line's CR LF.
    const size_t at = d.find(name);
    if (at == std::string::npos) return "";
    return d.substr(at, d.find("\r\n", at) - at);
  }
};

TEST_F(Smtp, OneDeliveryWithItsEnvelopeAndHeaderBlock) {
  setParam("smtp_sender", "pmx@appliance.test");
  const unsigned sent = mailStatus.sent;
  ASSERT_EQ(send({"a@peer.test", "b@peer.test"}, "Restart", "line 1\r\nline 2\r\n"), 1);
  const auto lines = peer.lines();
  const std::vector<std::string> expected = {
      "EHLO 192.0.2.10",         "MAIL FROM: <pmx@appliance.test>", "RCPT TO:<a@peer.test>",
      "RCPT TO:<b@peer.test>",   "DATA",                            "QUIT"};
  EXPECT_EQ(lines, expected);
  const std::string d = peer.data();
  // The data must start with the To header, folded: a comma ends the first address and the second
  // continues on a line that begins with a space.
  EXPECT_EQ(d.rfind("To:a@peer.test,\r\n b@peer.test\r\nFrom:", 0), 0u) << d;
  EXPECT_EQ(header("From:"), "From: pmx <pmx@appliance.test>");
  EXPECT_EQ(header("Subject:"), "Subject: Restart");
  // The date comes from the fixture's fixed clock.
  EXPECT_EQ(header("Date:"), "Date: Sun, 07 Jan 2024 07:50:00 +0000 (GMT)");
  EXPECT_NE(d.find("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n"
                   "line 1\r\nline 2\r\n"),
            std::string::npos);
  EXPECT_EQ(mailStatus.sent, sent + 1);
  EXPECT_EQ(mailStatus.smtpState.load(), 6);
  EXPECT_EQ(mailStatus.smtpError.load(), 0);
}

// The sender's address and the EHLO name from what is configured.
TEST_F(Smtp, SenderAddressAndHelloName) {
  const struct {
    const char* sender;
    const char* domain;
    const char* mailFrom;
    const char* from;
    const char* ehlo;
  } rows[] = {
      {"ops", "", "MAIL FROM: <ops@192.0.2.1>", "From: ops <ops@192.0.2.1>", "EHLO 192.0.2.10"},
      {"", "", "MAIL FROM: <anonymous@192.0.2.1>", "From: anonymous <anonymous@192.0.2.1>",
       "EHLO 192.0.2.10"},
      {"a@b.test", "appliance.test", "MAIL FROM: <a@b.test>", "From: a <a@b.test>",
       "EHLO appliance.test"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sender);
    ptable::find("smtp_sender")->set(row.sender, -1);
    ptable::find("dns_domain")->set(row.domain, -1);
    ScriptedSmtp fresh;
    // Each row gets its own scripted server, so its lines are only those of that row's delivery.
    setMailDialer([&](bool, const IpAddr&, int) { return mailSocketStream(fresh.dial()); });
    ASSERT_EQ(send({"ops@peer.test"}, "s", "b"), 1);
    const auto lines = fresh.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], row.ehlo);
    EXPECT_EQ(lines[1], row.mailFrom);
    const std::string d = fresh.data();
    EXPECT_NE(d.find(std::string(row.from) + "\r\n"), std::string::npos) << d;
  }
}

// What the server refuses, and what it then saw.
TEST_F(Smtp, FailuresRecordTheirErrorAndSendNothingAfterwards) {
  const struct {
    const char* what;
    std::map<std::string, std::string> replies;
    bool ssl, auth;
    int result, error;
    const char* notSent;  // a command that must not have reached the server
    const char* greeting = nullptr;
  } rows[] = {
      {"STARTTLS refused", {{"STARTTLS", "454 4.7.0 not now\r\n"}}, true, false, 0, 10, "MAIL"},
      {"RCPT refused", {{"RCPT", "550 5.1.1 no such user\r\n"}}, false, false, 0, 21, "DATA"},
      {"RCPT forwarded", {{"RCPT", "251 2.1.5 will forward\r\n"}}, false, false, 1, 0, ""},
      {"MAIL refused", {{"MAIL", "530 5.7.0 authentication required\r\n"}}, false, false, 0, 17,
       "RCPT"},
      {"DATA refused", {{"DATA", "554 5.5.1 no valid recipients\r\n"}}, false, false, 0, 11, ""},
      {"end refused", {{".", "552 5.3.4 too big\r\n"}}, false, false, 0, 24, ""},
      {"wrong password", {{"AUTH-PASS", "535 5.7.8 bad credentials\r\n"}}, false, true, 1, 18, ""},
      {"AUTH unknown", {{"AUTH", "504 5.5.4 unrecognized\r\n"}}, false, true, 1, 18, ""},
      {"greeting without text", {}, false, false, 1, 0, "", "220\r\n"},
      {"bad greeting", {}, false, false, 0, 10, "EHLO", "554 go away\r\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedSmtp fresh;
    for (const auto& [word, reply] : row.replies) fresh.replies[word] = reply;
    if (row.greeting) fresh.greeting = row.greeting;
    setMailDialer([&](bool, const IpAddr&, int) { return mailSocketStream(fresh.dial()); });
    ptable::find("smtp_ssl")->set(row.ssl ? "on" : "off", -1);
    ptable::find("smtp_auth")->set(row.auth ? "on" : "off", -1);
    ptable::find("smtp_usr")->set("dev", -1);
    ptable::find("smtp_pwd")->set("secret", -1);
    mailStatus.smtpError = 0;
    EXPECT_EQ(send({"ops@peer.test"}, "s", "b"), row.result);
    EXPECT_EQ(mailStatus.smtpError.load(), row.error);
    // An empty notSent skips this check.
    if (*row.notSent) {
      EXPECT_EQ(fresh.count(row.notSent), 0);
    }
  }
}

TEST_F(Smtp, LoginAnswersAnyChallengeWithOneLinePerCredential) {
  const std::string password(100, 'p');
  setParam("smtp_auth", "on");
  setParam("smtp_usr", "dev");
  setParam("smtp_pwd", password.c_str());
  ASSERT_EQ(send({"ops@peer.test"}, "s", "b"), 1);
  EXPECT_EQ(mailStatus.smtpError.load(), 0);
  const auto lines = peer.lines();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[1], "AUTH LOGIN");
  EXPECT_EQ(lines[2], "ZGV2");
  // 100 bytes make 34 groups of three, the last one padded, and each group becomes 4 characters:
  // 34 × 4 = 136 on one line.
  EXPECT_EQ(lines[3].size(), 136u);  // 100 bytes in base64, no break
  EXPECT_EQ(lines[4].compare(0, 10, "MAIL FROM:"), 0);
}

TEST_F(Smtp, NoTextCanEndTheDataOrStartACommand) {
  // Both texts try to inject headers, end the data with a lone dot and start a command (RSET).
  // Only one envelope must go out.
  ASSERT_EQ(send({"ops@peer.test"}, "hi\r\nBcc: x@y\r\n.\r\nRSET",
                 ".\r\n.x\r\nmiddle\r\n.\r\nRSET\r\n"),
            1);
  EXPECT_EQ(peer.count("MAIL"), 1);
  EXPECT_EQ(peer.count("RCPT"), 1);
  EXPECT_EQ(peer.count("DATA"), 1);
  EXPECT_EQ(peer.count("RSET"), 0);
  // Each CR and LF in the subject becomes '?', so the Bcc text stays inside the Subject header.
  EXPECT_EQ(header("Subject:"), "Subject: hi??Bcc: x@y??.??RSET");
  EXPECT_EQ(peer.data().find("\r\nBcc:"), std::string::npos);
  // Stuffed as sent: the server takes the dots off again.
  EXPECT_NE(peer.data().find("\r\n\r\n..\r\n..x\r\nmiddle\r\n..\r\nRSET\r\n"), std::string::npos)
      << peer.data();
}

// A server takes lines of at most 998 characters ended by CR LF: a longer one goes out in
// pieces of 76, a bare CR or LF as CR LF.
TEST_F(Smtp, LongLinesAreCutForTheServer) {
  std::string base64;
  // 3000 characters without a break, far beyond the 998 a line may hold.
  for (int i = 0; i < 3000; ++i) base64 += "ABCDabcd+/"[i % 10];
  ASSERT_EQ(send({"ops@peer.test"}, "s", "short\r\n" + base64 + "\r\nbare\nends\rend\r\n"), 1);
  const std::string d = peer.data();
  EXPECT_NE(d.find("\r\nbare\r\nends\r\nend\r\n"), std::string::npos);
  size_t longest = 0, joined = 0;
  std::string back;
  // Walks the data line by line from the body's first line, up to the line that follows the long
  // text.
  for (size_t at = d.find("short\r\n") + 7; at < d.size();) {
    const size_t eol = d.find("\r\n", at);
    const std::string line = d.substr(at, eol - at);
    // Also stops on the unconverted form, so the loop ends even if bare CR and LF were sent as
    // they are.
    if (line == "bare\nends\rend" || line == "bare") break;
    longest = std::max(longest, line.size());
    back += line;
    ++joined;
    at = eol + 2;
  }
  EXPECT_EQ(longest, 76u);
  EXPECT_EQ(back, base64);
  // 3000 / 76 gives 39 full pieces and one of 36 characters: 40 lines, which join back to the
  // exact text.
  EXPECT_EQ(joined, 40u);
}

TEST_F(Smtp, WithoutAKeyPairTheSignedMailIsANotice) {
  setParam("smtp_sign", "on");
  // The product root holds no key pair, so signing cannot succeed and a notice is sent in place of
  // the report.
  ASSERT_EQ(send({"ops@peer.test"}, "s", "the report"), 1);
  const std::string d = peer.data();
  EXPECT_NE(d.find("\r\n\r\n  S/MIME failure.\r\n\r\n  Check the device configuration. For "
                   "further information; see: USB Device Server 353 User Manual.\r\n"),
            std::string::npos)
      << d;
  EXPECT_EQ(d.find("the report"), std::string::npos);
}

// An encrypted mail is the whole entity, however much larger than its body it grows: it
// decrypts to the whole body with the recipient's key.
TEST_F(Smtp, EncryptedMailDecryptsWhole) {
  const std::string root = appliance->root();
  // Creates a self-signed recipient certificate where the appliance reads it, and keeps the
  // private key to decrypt with afterwards.
  ASSERT_EQ(pmxtest::sh("mkdir -p " + root + "/flash && cd " + root +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                              "/CN=ops -keyout recipient.key -out flash/cert_mime.pem 2>/dev/null"),
            0);
  setParam("smtp_sign", "on");
  setParam("smtp_encrypt", "on");
  std::string body;
  for (int i = 0; body.size() < 24 * 1024; ++i) body += "line " + std::to_string(i) + "\r\n";
  ASSERT_EQ(send({"ops@peer.test"}, "s", body), 1);
  // The server's view: the dots it takes off again.
  std::string d = peer.data();
  // Takes one dot off each line that starts with two, as a receiving server would. The step of 3
  // moves past the dot that is kept.
  for (size_t at = 0; (at = d.find("\r\n..", at)) != std::string::npos; at += 3) d.erase(at + 2, 1);
  {
    std::ofstream mail(root + "/encrypted.eml", std::ios::binary);
    mail << d;
  }
  std::string plain;
  ASSERT_EQ(pmxtest::sh("openssl smime -decrypt -in " + root + "/encrypted.eml -inkey " +
                                  root + "/recipient.key 2>&1",
                              &plain),
            0)
      << plain;
  EXPECT_NE(plain.find(body), std::string::npos) << plain.size();
  // Encoding the body alone makes it 4/3 as long, so mail larger than that was not cut to the size
  // of its body.
  EXPECT_GT(d.size(), body.size() * 4 / 3);
  // Without the certificate, encrypting fails and the next mail carries the failure notice.
  ASSERT_EQ(unlink((root + "/flash/cert_mime.pem").c_str()), 0);
  ASSERT_EQ(send({"ops@peer.test"}, "s", body), 1);
  EXPECT_NE(peer.data().find("  S/MIME failure.\r\n"), std::string::npos);
}

TEST_F(Smtp, ReplyGoesToTheSenderAndNeverToAnUnsafeAddress) {
  for (const char* bad : {"", "a@b> x"}) {
    snprintf(client.sender, sizeof client.sender, "%s", bad);
    mailStatus.smtpError = 0;
    Buffer body;
    fill(body, "report");
    // Neither sender is a valid address, so reply refuses before connecting: it returns 0,
    // releases the body and records error 21.
    EXPECT_EQ(client.reply(body), 0);
    EXPECT_EQ(body.storage, nullptr);
    EXPECT_EQ(mailStatus.smtpError.load(), 21);
  }
  EXPECT_EQ(peer.dials.load(), 0);
  snprintf(client.sender, sizeof client.sender, "%s", "admin@peer.test");
  snprintf(client.subject, sizeof client.subject, "%s", "cmd: get status");
  Buffer body;
  fill(body, "report");
  EXPECT_EQ(client.reply(body), 1);
  EXPECT_EQ(peer.count("RCPT TO:<admin@peer.test>"), 1);
  // The reply's subject is the received one with "Re: " in front.
  EXPECT_EQ(header("Subject:"), "Subject: Re: cmd: get status");
}

TEST_F(Smtp, AChangedServerNameIsResolvedAtTheNextConnection) {
  std::vector<std::string> servers;
  // Records each server and port the sender asks for, so the test can check that the name is
  // resolved afresh for every mail.
  setMailDialer([&](bool, const IpAddr& server, int port) {
    servers.push_back(std::string(server.text()) + ":" + std::to_string(port));
    return mailSocketStream(peer.dial());
  });
  setParam("smtp_port", "587");
  ASSERT_EQ(send({"ops@peer.test"}, "s", "b"), 1);
  setParam("smtp_srv", "192.0.2.2");
  ASSERT_EQ(send({"ops@peer.test"}, "s", "b"), 1);
  // No SMTP server: the mailbox's host.
  ptable::find("smtp_srv")->set("", -1);
  setParam("pop3_srv", "192.0.2.3");
  ASSERT_EQ(send({"ops@peer.test"}, "s", "b"), 1);
  EXPECT_EQ(servers, (std::vector<std::string>{"192.0.2.1:587", "192.0.2.2:587", "192.0.2.3:587"}));
  // Nothing to resolve.
  ptable::find("pop3_srv")->set("", -1);
  // With neither an SMTP server nor a mailbox host, the send fails before dialing and records
  // error 13.
  EXPECT_EQ(send({"ops@peer.test"}, "s", "b"), 0);
  EXPECT_EQ(mailStatus.smtpError.load(), 13);
}

// While the network may still come up after the start, a failed connect (4 s) or look-up
// (30 s) records no error.
TEST_F(Smtp, StartUpGracePeriods) {
  struct EarlyClock : FixedClock {
    int64_t at = 0;
    // Ticks are 1/100 s here: 400 ticks is 4 s and 3000 ticks is 30 s.
    int64_t ticks() override { return at; }
  } early;
  TestClient fresh(&early);
  // An empty stream makes every connect fail.
  setMailDialer([](bool, const IpAddr&, int) { return std::unique_ptr<MailStream>(); });
  const struct {
    const char* server;
    int64_t ticks;
    int error;
  } rows[] = {{"192.0.2.1", 400, 0}, {"192.0.2.1", 401, 10}, {"", 3000, 0}, {"", 3001, 13}};
  for (const auto& row : rows) {
    ptable::find("smtp_srv")->set(row.server, -1);
    early.at = row.ticks;
    mailStatus.smtpError = 0;
    Buffer s, b;
    fill(s, "s");
    fill(b, "b");
    const char* const to[] = {"ops@peer.test", nullptr};
    EXPECT_EQ(fresh.sendMail(to, s, b), 0);
    EXPECT_EQ(mailStatus.smtpError.load(), row.error) << row.server << " " << row.ticks;
  }
}

// The reader over a connection: reads that end in silence, a prefix split in two.
TEST_F(Smtp, ReadsWaitForWholeLines) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The stream takes sv[0], which box.close() later closes. The test keeps sv[1] as the server's
  // end.
  setMailDialer([&](bool, const IpAddr&, int) { return mailSocketStream(sv[0]); });
  MailConnection& box = client.pop3();
  box.server = IpAddr::v4(192, 0, 2, 1);
  ASSERT_EQ(box.connect(110, nullptr), 1);

  ASSERT_EQ(write(sv[1], "250-a\r\n", 7), 7);
  // A continuation line alone is not a reply, so the read with timeout 20 ends in silence with -1.
  EXPECT_EQ(box.readReplyCode(nullptr, 20), -1);

  std::thread server([&] {
    // The expected prefix "+OK" is split across two writes 100 ms apart; command must wait for the
    // whole line before it compares.
    [[maybe_unused]] ssize_t n = write(sv[1], "+O", 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = write(sv[1], "K hi\r\n", 6);
  });
  Buffer reply;
  EXPECT_EQ(box.command(nullptr, "+OK", &reply), 0);
  server.join();
  EXPECT_EQ(std::string(reply.cursor, size_t(reply.length)), "+OK hi\r\n");
  ASSERT_EQ(write(sv[1], "-ERR x\r\n", 8), 8);
  // The reply does not begin with the expected "+OK", so command returns -2.
  EXPECT_EQ(box.command(nullptr, "+OK", nullptr), -2);
  box.close();
  ::close(sv[1]);
}

}  // namespace
