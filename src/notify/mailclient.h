#pragma once
// The mail client behind the task "Notify" (mailbox poll, mail commands,
// sending) and the mail status the web pages show.
//
// Sending and the mailbox are not built yet: their entry points record what
// they were asked in mailCalls() and do nothing else (so does sendTraps,
// before it sends through the trap sender).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// Mail client status, shown by the web mail page. State codes only rise
// during a run; an error code stays until the next error.
struct MailStatus {
  std::atomic<int> smtpState{1};
  std::atomic<int> pop3State{1};
  std::atomic<int> smtpError{0};
  std::atomic<int> pop3Error{0};
  std::atomic<unsigned> sent{0};
  std::atomic<unsigned> received{0};
  std::atomic<unsigned> rejected{0};  // over the size limit, replies, unknown commands
  char pop3Tls[140] = {};             // the TLS session of the last login; "" without TLS
  char smtpTls[140] = {};
};
extern MailStatus mailStatus;

// The translated text of a status code 0..27; "unknown" for any other.
const char* mailStatusText(int code);

class MailClient {
public:
  MailClient() = default;
  virtual ~MailClient() = default;
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // Reads the command mailbox and carries out the commands in it.
  int pop3Poll();
  // Closes the mailbox side.
  void close();
  // Called for each command mail.
  virtual int onMail() = 0;

  // Change classes of the parameters mail commands changed, for the task to commit.
  std::atomic<uint32_t> changeMask{0};
};

// One recorded request to a part that is not built yet.
struct MailCall {
  const char* what;  // "pop3Poll", "close", "sendEventMail", "sendTraps", "cardState"
  uint32_t bits;     // the event bits asked for
  int64_t tick;      // the task clock's ticks at the call
  std::vector<int32_t> ports;  // "sendEventMail": the ports of the entries reported
};

// The newest 512 to 1024 calls.
class MailCallLog {
public:
  void add(MailCall call);
  std::vector<MailCall> snapshot();
  void clear();

private:
  std::mutex mutex_;
  std::vector<MailCall> calls_;
};
MailCallLog& mailCalls();
