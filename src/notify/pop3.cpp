// One poll of the command mailbox: log in, list, and for each message read
// its headers, hand it to onMail and delete it.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "core/buffer.h"
#include "notify/mailclient.h"
#include "params/lookup.h"

namespace {

void pop3Failed(int code) { mailStatus.pop3Error = code; }


// A non-negative decimal number that fits an int, after blanks: false for
// anything else.
bool readCount(const char** p, const char* end, int* out) {
  const char* s = *p;
  while (s < end && (*s == ' ' || *s == '\t')) ++s;
  if (s >= end || *s < '0' || *s > '9') return false;
  int64_t v = 0;
  while (s < end && *s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    if (v > INT32_MAX) return false;
  }
  *out = int(v);
  *p = s;
  return true;
}

}  // namespace

int MailClient::pop3Poll() {
  mailCalls().add({"pop3Poll", 0, 0, {}});
  if (!params::isOn("pop3")) return 0;
  if (!pop3Open()) return 0;
  const int ok = pop3Session();
  if (ok) raiseState(mailStatus.pop3State, 6);
  pop3Quit();
  return ok;
}

void MailClient::close() {
  mailCalls().add({"close", 0, 0, {}});
  messages_.clear();
  raiseState(mailStatus.pop3State, 7);
  raiseState(mailStatus.smtpState, 7);
}

// The APOP digest of the greeting's time stamp "<...>" and the password, or
// the user and password commands.
int MailClient::pop3Login(const std::string& greeting) {
  const std::string user = params::text("pop3_usr");
  const std::string password = params::text("pop3_pwd");
  char command[256];
  if (params::intValue("pop3_sec") == 1) {
    const std::string first = greeting.substr(0, greeting.find("\r\n"));
    const size_t close = first.rfind('>');
    const size_t open = close == std::string::npos ? close : first.rfind('<', close);
    if (open == std::string::npos || close - open + 1 < 8) {
      pop3Failed(9);
      return 0;
    }
    const std::string stamp = first.substr(open, close - open + 1) + password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!EVP_Digest(stamp.data(), stamp.size(), digest, &length, EVP_md5(), nullptr)) {
      pop3Failed(9);
      return 0;
    }
    int at = snprintf(command, sizeof command, "APOP %s ", user.c_str());
    for (unsigned i = 0; i < length && at < int(sizeof command) - 3; ++i)
      at += snprintf(command + at, sizeof command - size_t(at), "%02x", digest[i]);
    snprintf(command + at, sizeof command - size_t(at), "\r\n");
    if (pop3Command(command, nullptr) != 0) {
      pop3Failed(8);
      return 0;
    }
  } else {
    snprintf(command, sizeof command, "USER %s\r\n", user.c_str());
    if (pop3Command(command, nullptr) != 0) {
      pop3Failed(27);
      return 0;
    }
    snprintf(command, sizeof command, "PASS %s\r\n", password.c_str());
    if (pop3Command(command, nullptr) != 0) {
      pop3Failed(20);
      return 0;
    }
  }
  return 1;
}

int MailClient::pop3Session() {
  std::string reply;
  if (pop3Command(nullptr, &reply) != 0) {
    pop3Failed(10);
    return 0;
  }
  raiseState(mailStatus.pop3State, 4);
  if (!pop3Login(reply)) return 0;
  raiseState(mailStatus.pop3State, 5);

  if (pop3Command("STAT\r\n", &reply) != 0) {
    pop3Failed(25);
    return 0;
  }
  {
    char tls[140] = {};
    pop3TlsInfo(tls, sizeof tls);
    mailStatus.setTls(false, tls);
  }
  const char* p = reply.data() + std::min<size_t>(reply.size(), 4);
  const char* end = reply.data() + reply.size();
  if (!readCount(&p, end, &messageCount_) || !readCount(&p, end, &mailboxSize_)) {
    pop3Failed(26);
    return 0;
  }

  if (pop3Command("LIST\r\n", &reply) != 0) {
    pop3Failed(14);
    return 0;
  }
  messages_.clear();
  beginReply(reply, true);
  int r = readLine();  // the status line
  while (r >= 0) {
    r = readLine();
    if (r < 0) break;
    // A line without two numbers is no entry; the list goes on.
    MailEntry entry;
    const char* q = line_;
    if (readCount(&q, line_ + r, &entry.number) && readCount(&q, line_ + r, &entry.size))
      messages_.push_back(entry);
  }
  if (r != MailLineReader::kEnd) {
    pop3Failed(14);
    return 0;
  }

  int ok = 1;
  updateStarted_ = false;
  // A mail that changed only restart-class parameters, or handed over an
  // update, ends the poll: the rest waits for after the restart.
  while (changeMask.load() != 4 && !updateStarted_ && !messages_.empty()) {
    const MailEntry entry = messages_.front();
    messages_.pop_front();
    if (readHeaders(entry)) {
      if (!onMail(entry)) ok = 0;
    } else {
      ok = 0;
    }
    // Whatever the handling read, the reply is read to its end before the
    // next command; a reply that cannot be is a stream out of step.
    if (lines_.inReply()) skipToEnd();
    if (lines_.failed()) {
      pop3Failed(23);
      return 0;
    }
    mailStatus.received++;
    char command[64];
    snprintf(command, sizeof command, "DELE %d\r\n", entry.number);
    if (pop3Command(command, nullptr) != 0) {
      pop3Failed(12);
      return 0;
    }
  }
  return ok;
}

// ---------------------------------------------------------------- connection

int MailClient::pop3Open() {
  // The address stays with the name it came from; a changed name is resolved anew.
  const std::string name = params::text("pop3_srv");
  pop3_.useServerNames(name);
  if (!pop3_.server.isSet()) {
    IpAddr address;
    if (name.empty() || !address.resolve(name.c_str())) {
      pop3Failed(MAIL_ERR_DNS);
      return 0;
    }
    pop3_.setServer(address, name);
    raiseState(mailStatus.pop3State, MAIL_DNS_DONE);
  }
  if (!pop3_.connect(params::intValue("pop3_port", 110), nullptr)) {
    pop3Failed(MAIL_ERR_CONNECT);
    pop3_.server.clear();
    return 0;
  }
  raiseState(mailStatus.pop3State, MAIL_TCP_DONE);
  return 1;
}

void MailClient::pop3Quit() { pop3_.quit(); }

void MailClient::pop3TlsInfo(char* text, int size) { pop3_.tlsInfo(text, size); }

int MailClient::pop3Command(const char* text, std::string* reply) {
  Buffer data;
  const int r = pop3_.command(text, "+OK", &data);
  if (reply != nullptr) {
    reply->clear();
    if (data.cursor != nullptr && data.length > 0) reply->assign(data.cursor, size_t(data.length));
  }
  return r;
}

bool MailClient::pop3Receive(std::string& chunk) {
  Buffer data;
  if (!pop3_.receive(data, 6000)) return false;
  if (data.cursor != nullptr && data.length > 0) chunk.append(data.cursor, size_t(data.length));
  return true;
}
