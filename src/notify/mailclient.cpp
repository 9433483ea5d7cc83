#include "notify/mailclient.h"

#include <utility>

#include "core/utils.h"

MailStatus mailStatus;

const char* mailStatusText(int code) {
  static const char* const kTexts[28] = {
      "No error",
      "Initialized",
      "DNS done",
      "TCP connect done",
      "Server contacted",
      "Login done",
      "Working",
      "TCP connection closed",
      "APOP login failed",
      "APOP build MD5 xsum failed",
      "TCP connect failed",
      "Send email DATA command failed",
      "DEL command failed",
      "DNS request failed",
      "LIST command failed",
      "Login failed",
      "Memory fault",
      "Send FROM failed",
      "SMTP Authentication failed",
      "Pop emails failed",
      "Password failed",
      "RCPT command failed",
      "RETR command failed",
      "Scan email failed",
      "Send email failed",
      "Get STAT failed",
      "Scan STAT failed",
      "USER command failed",
  };
  if (code < 0 || code > 27) return "unknown";
  return getmuText(kTexts[code]);
}

int MailClient::pop3Poll() {
  mailCalls().add({"pop3Poll", 0, 0, {}});
  return 0;
}

void MailClient::close() { mailCalls().add({"close", 0, 0, {}}); }

void MailCallLog::add(MailCall call) {
  // A running appliance records for ever: only the newest calls are kept.
  constexpr size_t kKept = 1024;
  std::lock_guard lock(mutex_);
  if (calls_.size() >= kKept) calls_.erase(calls_.begin(), calls_.begin() + kKept / 2);
  calls_.push_back(std::move(call));
}

std::vector<MailCall> MailCallLog::snapshot() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MailCallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

MailCallLog& mailCalls() {
  static MailCallLog log;
  return log;
}
