#pragma once
// A POP3 server played in memory for the mail client: a mailbox of messages
// served as a server sends them (CR LF line ends, stuffed dots, the "." line),
// replies cut into chunks of a given size, and every command the client sent.
// The mail client under test reads through it instead of a connection.
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "notify/mailclient.h"

namespace pmxtest {

// A message as a mail program writes it (LF or CR LF line ends) in the form a
// server sends it: CR LF line ends and a '.' before each line that begins with one.
// Without stuffing: the size a server lists.
inline std::string wireForm(const std::string& message, bool stuff = true) {
  std::string out;
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (stuff && lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  if (!lineStart) out += "\r\n";
  return out;
}

struct ScriptedMailbox {
  std::string greeting = "+OK ready\r\n";
  std::vector<std::string> messages;  // as written; wireForm on the way out
  std::map<int, int> listedSizes;     // a LIST size other than the wire size
  std::map<std::string, std::string> replies;  // a command's reply instead of the mailbox's

  std::string wire(int n) const { return wireForm(messages[size_t(n - 1)]); }
  int size(int n) const {
    auto it = listedSizes.find(n);
    return it != listedSizes.end() ? it->second
                                   : int(wireForm(messages[size_t(n - 1)], false).size());
  }

  // The reply to one command line (without CR LF).
  std::string answer(const std::string& command) const {
    auto it = replies.find(command);
    if (it != replies.end()) return it->second;
    int n = 0;
    if (command.empty()) return greeting;
    if (command == "STAT") {
      int total = 0;
      for (size_t i = 1; i <= messages.size(); ++i) total += size(int(i));
      return "+OK " + std::to_string(messages.size()) + " " + std::to_string(total) + "\r\n";
    }
    if (command == "LIST") {
      std::string out = "+OK\r\n";
      for (size_t i = 1; i <= messages.size(); ++i)
        out += std::to_string(i) + " " + std::to_string(size(int(i))) + "\r\n";
      return out + ".\r\n";
    }
    if (sscanf(command.c_str(), "TOP %d 0", &n) == 1 && n >= 1 && size_t(n) <= messages.size()) {
      const std::string w = wire(n);
      const size_t end = w.find("\r\n\r\n");
      return "+OK\r\n" + (end == std::string::npos ? w : w.substr(0, end + 4)) + ".\r\n";
    }
    if (sscanf(command.c_str(), "RETR %d", &n) == 1 && n >= 1 && size_t(n) <= messages.size())
      return "+OK " + std::to_string(size(n)) + " octets\r\n" + wire(n) + ".\r\n";
    if (command.rfind("DELE ", 0) == 0 || command.rfind("USER ", 0) == 0 ||
        command.rfind("PASS ", 0) == 0 || command.rfind("APOP ", 0) == 0 || command == "QUIT")
      return "+OK\r\n";
    return "-ERR\r\n";
  }
};

// A mail client (MailClient or a class derived from it) over a scripted mailbox, reading its
// replies in chunks of the given size.
template <class Client>
class Scripted : public Client {
public:
  template <class... Args>
  explicit Scripted(ScriptedMailbox& box, size_t chunk, Args&&... args)
      : Client(std::forward<Args>(args)...), box_(box), chunk_(chunk) {}

  std::vector<std::string> sent;  // the command lines, without CR LF
  bool open = false;

protected:
  int pop3Open() override {
    open = true;
    return 1;
  }
  void pop3Quit() override {
    if (open) pop3Command("QUIT\r\n", nullptr);
    open = false;
  }
  void pop3TlsInfo(char* text, int size) override {
    if (size > 0) text[0] = 0;
  }
  int pop3Command(const char* text, std::string* reply) override {
    std::string command;
    if (text != nullptr) {
      command = text;
      if (command.size() >= 2 && command.compare(command.size() - 2, 2, "\r\n") == 0)
        command.resize(command.size() - 2);
      sent.push_back(command);
    }
    queue(box_.answer(command));
    std::string got;
    // The prefix is judged once a line end has come, as the connection does.
    while (got.find("\r\n") == std::string::npos)
      if (!pop3Receive(got)) break;
    if (got.empty()) return -1;
    const bool ok = got.compare(0, 3, "+OK") == 0;
    if (reply != nullptr) *reply = got;
    return ok ? 0 : -2;
  }
  bool pop3Receive(std::string& chunk) override {
    if (chunks_.empty()) return false;
    chunk += chunks_.front();
    chunks_.pop_front();
    return true;
  }

private:
  void queue(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += chunk_) chunks_.push_back(bytes.substr(at, chunk_));
  }

  ScriptedMailbox& box_;
  size_t chunk_;
  std::deque<std::string> chunks_;
};

// The mail client itself; onMailHook runs for each message.
class ScriptedClient : public Scripted<MailClient> {
public:
  explicit ScriptedClient(ScriptedMailbox& box, size_t chunk = 1 << 20)
      : Scripted<MailClient>(box, chunk) {}
  std::function<int(ScriptedClient&, const MailEntry&)> onMailHook;
  int onMail(const MailEntry& entry) override { return onMailHook ? onMailHook(*this, entry) : 1; }
};

}  // namespace pmxtest
