#pragma once
// The mail client behind the task "Notify": the connection both mail protocols use, the SMTP
// dialogue that delivers one mail, the reply to a received mail, and the mail status the web
// pages show. Everything here runs in the Notify task's thread; every wait is a socket wait of
// that task, so its messages (and with them the traps) are handled meanwhile.
//
// The mailbox side reads the command mailbox (pop3.cpp) and its messages (mailbox.cpp); each
// poll and close is also noted in mailCalls(), as the trap sending is.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ipaddr.h"
#include "notify/mailparse.h"

class Buffer;
class Task;

// Mail client status, shown by the web mail page. State codes only rise during a run (raise);
// an error code stays until the next error.
struct MailStatus {
  std::atomic<int> smtpState{1};
  std::atomic<int> pop3State{1};
  std::atomic<int> smtpError{0};
  std::atomic<int> pop3Error{0};
  std::atomic<unsigned> sent{0};
  std::atomic<unsigned> received{0};
  std::atomic<unsigned> rejected{0};  // over the size limit, replies, unknown commands

  // The TLS session of the last login, "" without TLS; written and read under one short lock,
  // so that a page never reads half a text.
  void setTls(bool smtp, const char* text);
  std::string tls(bool smtp);

private:
  std::mutex tlsMutex_;
  char pop3Tls_[140] = {};
  char smtpTls_[140] = {};
};
extern MailStatus mailStatus;

// Makes state at least to.
void raiseState(std::atomic<int>& state, int to);

// The translated text of a status code 0..27; "unknown" for any other.
const char* mailStatusText(int code);

// Status and error codes the mail client records.
enum MailCode {
  MAIL_DNS_DONE = 2,
  MAIL_TCP_DONE = 3,
  MAIL_SERVER_CONTACTED = 4,
  MAIL_LOGIN_DONE = 5,
  MAIL_WORKING = 6,
  MAIL_CLOSED = 7,
  MAIL_ERR_CONNECT = 10,
  MAIL_ERR_DATA = 11,
  MAIL_ERR_DNS = 13,
  MAIL_ERR_MEMORY = 16,
  MAIL_ERR_FROM = 17,
  MAIL_ERR_AUTH = 18,
  MAIL_ERR_RCPT = 21,
  MAIL_ERR_SEND = 24,
};

// The clock and the waits of the Notify task: the tick clock, the local calendar time and the
// task's own wait. Tests drive their own.
class NotifyClock {
public:
  virtual ~NotifyClock() = default;
  virtual int64_t ticks();
  // The local time; false when it cannot be had.
  virtual bool localTime(tm* out);
  // Task::wait(ticks) in the task's thread: 1 time-out, 2 a waking message.
  virtual int wait(Task& task, int64_t ticks);
  // Moves the tick clock forward by ticks at once; false when this clock cannot (the real one).
  virtual bool step(int64_t ticks);
};
// The real clock.
NotifyClock& systemNotifyClock();
// The simulated appliance's clock: the real one plus every step taken, so that a test can end
// the task's long waits (the control channel's "mail skip") and the time they stand for has
// passed for the task afterwards.
NotifyClock& steppedNotifyClock();

// Copies text into out (size bytes with the terminator), each CR, LF, other byte below 0x20
// but TAB, and DEL made '?': what goes into a subject, a header, an envelope command or a
// report line can never start a line of its own. Returns out.
char* mailSafeText(const char* text, char* out, size_t size);
std::string mailSafeText(const char* text);

// Whether an address may be a mail's recipient: not empty, and no blank, '<', '>' or control
// character in it.
bool isMailAddress(const char* address);

// The SMTP reply reader over bytes, fed as they arrive. Lines: three digits and a '-' continue
// the reply; three digits followed by anything else, or by the line end at once, are its final
// line, which ends it once that line's end has arrived; lines that do not begin with three
// digits are passed over. A reply of more than 16 KiB without its final line is refused.
class ReplyReader {
public:
  static constexpr int kLimit = 16384;
  static constexpr int kMore = -1;     // the reply goes on
  static constexpr int kTooLong = -2;  // past kLimit without a final line
  // Feeds length bytes: the reply code once the final line has ended, else kMore or kTooLong.
  // *used (may be null) gets the bytes taken, up to the final line's end.
  int feed(const char* data, int length, int* used = nullptr);
  void reset() { *this = ReplyReader(); }

private:
  int column_ = 0;     // characters of the current line seen, up to 4
  int code_ = 0;
  bool skip_ = false;  // the rest of the line is passed over
  bool final_ = false; // the current line is the final one
  int total_ = 0;
};

// The byte stream under a mail connection: the system's TCP connection with optional TLS, or
// a server that a test plays in memory.
class MailStream {
public:
  virtual ~MailStream() = default;
  // All bytes out: true when written.
  virtual bool write(const char* bytes, int length) = 0;
  // What has arrived into buffer, waiting up to ticks: the count, 0 when a task message ended
  // the wait early, else negative (SOCK_TIMEOUT, SOCK_PEER_CLOSED, another failure).
  virtual int read(Buffer& buffer, int64_t ticks) = 0;
  // The client handshake without a peer name: true when the session stands.
  virtual bool startTls() = 0;
  // The session's description into text ("<version> <cipher>"); text stays as it is without
  // a session.
  virtual void tlsInfo(char* text, int size) = 0;
};

// One mail server connection: SMTP (smtp true) or POP3, over the system's TCP connection on
// the LAN interface (or the management VLAN) with optional TLS. No mail server's certificate
// is checked. Closed between mails; the server address is resolved anew when the name it came
// from has changed or the last connect failed.
class MailConnection {
public:
  explicit MailConnection(bool smtp);
  ~MailConnection();
  MailConnection(const MailConnection&) = delete;
  MailConnection& operator=(const MailConnection&) = delete;

  // All bytes: 1 written, 0 not (or closed).
  int send(const char* bytes, int length);
  // What is there into buffer, waiting up to ticks; a wait that a task message ends early
  // waits on for the rest of the time. 1 something read, 0 failure, time-out or closed.
  int receive(Buffer& buffer, int64_t ticks);
  // The SMTP reply code, each read waiting up to ticks; -1 when a read fails or the reply runs
  // past 16 KiB. With keep, the bytes read go there.
  int readReplyCode(Buffer* keep, int64_t ticks);
  // Sends text (when given), then: with prefix, reads for up to 60 s until a line end has
  // arrived and gives 0 when the data begins with prefix, else -2 (-1 when nothing complete
  // came); without, the reply code read with 30-s reads. -3 when the text did not go out.
  // reply (may be null) receives the data read.
  int command(const char* text, const char* prefix, Buffer* reply);
  // Opens the connection to server on port: for SMTP the greeting, EHLO (written into ehlo,
  // 256 bytes, when given) and with smtp_ssl STARTTLS and the handshake; for POP3 with
  // pop3_sec 2 the handshake at once. 1 ready, 0 failed (closed again).
  int connect(int port, char* ehlo);
  // When open: QUIT (POP3 expecting "+OK", SMTP reading the code), then closed; 1, or 0 when
  // it was not open.
  int quit();
  // Closes without a word.
  void close();
  bool isOpen() const { return stream_ != nullptr; }
  // The TLS description of the open connection into text (size bytes); "" without TLS.
  void tlsInfo(char* text, int size) const;

  // The server address and the names it was resolved from. useServerNames clears the address
  // when the names differ from those it came from.
  IpAddr server;
  void useServerNames(const std::string& names);
  void setServer(const IpAddr& address, const std::string& names);

private:
  bool smtp_;
  std::unique_ptr<MailStream> stream_;
  std::string serverNames_;
};

// Stands in for the TCP connect of a mail connection (tests and the fuzz targets): a connected
// stream for the server and port, or null. Null: the real connect.
using MailDialer =
    std::function<std::unique_ptr<MailStream>(bool smtp, const IpAddr& server, int port)>;
void setMailDialer(MailDialer dialer);
// A stream over a connected stream descriptor (a socket pair's end), which it owns from now
// on; null for a negative descriptor.
std::unique_ptr<MailStream> mailSocketStream(int fd);

// Takes every finished mail (recipients, subject, body) in place of the SMTP server: 1 taken
// as accepted, 0 as failed. Null: mails go to the server.
using MailSink = std::function<int(const std::vector<std::string>& recipients,
                                   const std::string& subject, const std::string& body)>;
void setMailSink(MailSink sink);

// One message of the mailbox list: its number and size from LIST.
struct MailEntry {
  int number = 0;
  int size = 0;
};

class MailClient {
public:
  // clock: null for the real one; must outlive the client.
  explicit MailClient(NotifyClock* clock = nullptr);
  virtual ~MailClient() = default;
  MailClient(const MailClient&) = delete;
  MailClient& operator=(const MailClient&) = delete;

  // One poll of the command mailbox: every listed message is read, handed to onMail and
  // deleted. 1 when every step and message went well.
  int pop3Poll();
  // Empties the message list; both state codes become "TCP connection closed".
  void close();
  // Called once per listed message after its headers were read; the base does nothing.
  virtual int onMail(const MailEntry& entry);

  // The reading of the message being handled (mailbox.cpp).
  // The next line of the current reply into line(): its length, MailLineReader::kEnd at the
  // reply's end, -1 on a failure.
  int readLine();
  // Reads to the end of the current message: 1 at its end, 0 on a failure.
  int skipToEnd();
  // TOP: the message's headers into sender, subject, command code, content type, transfer
  // encoding and boundary. 1 read, 0 not.
  int readHeaders(const MailEntry& entry);
  // RETR, then the header lines up to the body: 1 when a body follows.
  int retrieve(const MailEntry& entry);
  // On to the next part of the innermost multipart: 1 found, 0 not.
  int nextPart();
  // The header block of a part up to its empty line (content type, boundary, transfer
  // encoding): 1 read, 0 at the message's end or a failure.
  int readPartHeaders();
  // The parameter lines of the body after the TAN line (tan null: all). 1 when the body was
  // read, 0 when a multipart mail has no text part.
  int setParameters(const char* const* allowedPrefixes, const char* tan);
  // The update file of the message, decoded into an anonymous file: its descriptor, or -1
  // (attachment), -2 (TAN or restricted access), -4 (reading), -3 (no file).
  int extractUpdate(const char* tan);

  // The current line (terminated) and the message's tokens.
  const char* line() const { return line_; }
  int commandCode() const { return commandCode_; }
  int contentType() const { return contentType_; }
  int transferEncoding() const { return transferEncoding_; }

  // The steps of one delivery: server, connection, login; envelope and header block; the end
  // of the data. 1 done, 0 failed (the error recorded).
  int smtpOpen();
  int smtpEnvelope(const char* const* recipients, const Buffer& subject);
  int smtpEndData();
  // One complete delivery to the null-terminated recipients: 1 when the server accepted it.
  int sendMail(const char* const* recipients, const Buffer& subject, const Buffer& body);
  // Answers the mail being handled: "Re: " and its subject, to its sender; releases body.
  int reply(Buffer& body);
  // A finished mail through the sink when one is set, else sendMail.
  int deliver(const char* const* recipients, const Buffer& subject, const Buffer& body);

  // Change classes of the parameters mail commands changed, for the task to commit.
  std::atomic<uint32_t> changeMask{0};

  // The mail being handled: its sender address and subject, at most 127 characters each.
  char sender[128] = {};
  char subject[128] = {};

protected:
  NotifyClock& mailClock() { return *mailClock_; }

  // The POP3 connection's steps (pop3.cpp); tests play a server behind them.
  // The server name resolved and the connection made (TLS at once with pop3_sec 2), or the
  // error recorded: 1 open.
  virtual int pop3Open();
  // QUIT when open, then closed.
  virtual void pop3Quit();
  // The TLS description of the open connection into text ("" without TLS).
  virtual void pop3TlsInfo(char* text, int size);
  // Sends a POP3 command (text null: none, the greeting is read) and reads the first bytes of
  // its reply into reply (when given), at least to a line end: 0 when the reply begins with
  // "+OK", -1 when nothing came, -2 another reply, -3 not sent.
  virtual int pop3Command(const char* text, std::string* reply);
  // Appends the next received bytes of the POP3 connection: false when none came.
  virtual bool pop3Receive(std::string& chunk);
  // Starts reading a reply whose first bytes are reply.
  void beginReply(const std::string& reply, bool multiLine);
  // The message state before its headers are read; the reading cap from its listed size.
  void resetMessage(const MailEntry& entry);

  MailConnection pop3_{false};
  MailConnection smtp_{true};
  char command_[256] = {};
  // Set when a mail handed an update to the update task: the poll takes no further message.
  bool updateStarted_ = false;

private:
  int pop3Session();
  int pop3Login(const std::string& greeting);
  int requestMessage(const char* format, const MailEntry& entry);
  int readHeaderBlock(bool message);
  void applyHeader(const std::string& header, bool message);

  NotifyClock* mailClock_;
  int messageCount_ = 0;
  int mailboxSize_ = 0;
  std::deque<MailEntry> messages_;
  Base64State base64_;
  int contentType_ = MAIL_TOKEN_NONE;
  int transferEncoding_ = MAIL_TOKEN_NONE;
  int commandCode_ = 0;
  char boundaries_[3][MAIL_BOUNDARY_MAX + 1] = {};
  int boundaryLengths_[3] = {};
  int boundaryIndex_ = -1;
  char line_[MAIL_LINE_MAX + 1] = {};
  int lineLength_ = 0;
  MailLineReader lines_;
};

// One recorded request to a part that is not built yet.
struct MailCall {
  const char* what;  // "pop3Poll", "close", "sendTraps", "cardState"
  uint32_t bits;     // the event bits asked for
  int64_t tick;      // the task clock's ticks at the call
  std::vector<int32_t> ports;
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
