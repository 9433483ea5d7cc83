/*
 * Sends notification mail over SMTP and keeps the shared mail state: status codes and TLS texts in
 * mailStatus, a replaceable clock, text sanitizing, a reply-code parser and a connection over a
 * pluggable stream. deliver hands a message to a registered sink if there is one, else to
 * sendMail. sendMail runs smtpOpen (resolve, connect, greeting, EHLO, STARTTLS, AUTH LOGIN), then
 * smtpEnvelope (MAIL FROM, RCPT TO, DATA, headers), then the dot-stuffed body and smtpEndData, and
 * always ends with quit. The dialer and sink seams are globals read under one mutex, so they can
 * be swapped while tasks run.
 */
#include "notify/mailclient.h"

#include <sys/socket.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/buffer.h"
#include "core/hooks.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "maint/smime.h"
#include "params/lookup.h"
#include "params/product.h"

MailStatus mailStatus;

// Both TLS texts are written and read under tlsMutex_, so tls() never sees a half-written string;
// a null text stores an empty one.
void MailStatus::setTls(bool smtp, const char* text) {
  std::lock_guard lock(tlsMutex_);
  char* to = smtp ? smtpTls_ : pop3Tls_;
  snprintf(to, sizeof smtpTls_, "%s", text ? text : "");
}

std::string MailStatus::tls(bool smtp) {
  std::lock_guard lock(tlsMutex_);
  return smtp ? smtpTls_ : pop3Tls_;
}

// Moves a state only upward: a failed compare_exchange_weak reloads now, and the loop stops once
// now is already at or above to. Example: state 5, to 3 leaves 5.
void raiseState(std::atomic<int>& state, int to) {
  int now = state.load();
  while (now < to && !state.compare_exchange_weak(now, to)) {
  }
}

// kTexts is indexed by the status or error code; the chosen text goes through getmuText.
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
  // Codes outside the table's 28 entries (0..27) get "unknown" rather than reading past the table.
  if (code < 0 || code > 27) return "unknown";
  return getmuText(kTexts[code]);
}

// ------------------------------------------------------------------ clock

int64_t NotifyClock::ticks() { return nowTicks(); }

bool NotifyClock::localTime(tm* out) {
  time_t now = calendarTime();
  return localtime_r(&now, out) != nullptr;
}

int NotifyClock::wait(Task& task, int64_t ticks) { return task.wait(ticks, 0); }

// The system clock cannot be moved: step reports false so callers know it had no effect.
bool NotifyClock::step(int64_t) { return false; }

NotifyClock& systemNotifyClock() {
  static NotifyClock clock;
  return clock;
}

namespace {

// Ticks are the real ticks plus an offset that only grows. Example: step(500) twice makes ticks()
// return nowTicks() + 1000. Zero or negative steps are ignored but still report true.
class SteppedNotifyClock : public NotifyClock {
public:
  int64_t ticks() override { return nowTicks() + offset_.load(); }
  bool step(int64_t ticks) override {
    if (ticks > 0) offset_ += ticks;
    return true;
  }

private:
  std::atomic<int64_t> offset_{0};
};

}  // namespace

NotifyClock& steppedNotifyClock() {
  static SteppedNotifyClock clock;
  return clock;
}

// ------------------------------------------------------------------ texts

namespace {

// Tab is kept; bytes below 0x20 and DEL count as control. Bytes from 0x80 up pass, so UTF-8 text
// stays intact.
bool isControl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// A parameter's text form ("" when it does not exist); secrets read through params::text.
std::string paramText(const char* name) {
  Param* p = ptable::find(name);
  if (!p) return {};
  char text[160] = "";
  // A parameter whose text cannot be read counts as empty, the same as a missing one.
  if (p->getText(text, sizeof text) < 0) return {};
  return text;
}

// The first of the named parameters that has a value, "" when none has.
std::string firstValue(std::initializer_list<const char*> names) {
  // The first name with a value wins, even if reading its text then yields "".
  for (const char* name : names)
    if (params::hasValue(name)) return paramText(name);
  return {};
}

std::string bufferText(const Buffer& buffer) {
  // The text stops at the first NUL within length, so a buffer with a trailing terminator gives no
  // NUL in the string.
  if (!buffer.cursor || buffer.length <= 0) return {};
  return std::string(buffer.cursor, strnlen(buffer.cursor, size_t(buffer.length)));
}

}  // namespace

// Copies at most size - 1 characters, replaces control characters with '?' and always terminates.
// A null text gives "". Example: size 4, "a\nbc" gives "a?b".
char* mailSafeText(const char* text, char* out, size_t size) {
  if (!out || size == 0) return out;
  size_t n = 0;
  for (; text && text[n] && n + 1 < size; ++n)
    out[n] = isControl(static_cast<unsigned char>(text[n])) ? '?' : text[n];
  out[n] = 0;
  return out;
}

std::string mailSafeText(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out)
    if (isControl(static_cast<unsigned char>(c))) c = '?';
  return out;
}

// Rejects what could break out of the angle brackets of RCPT TO or a header: blanks, '<', '>' and
// control characters. It does not require an '@'.
bool isMailAddress(const char* address) {
  if (!address || !*address) return false;
  for (const char* p = address; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == ' ' || c == '<' || c == '>' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// ------------------------------------------------------------ reply reader

int ReplyReader::feed(const char* data, int length, int* used) {
  // State lives in the reader across calls, so a reply may arrive in any pieces. The first three
  // digits of a line make code_. After them a '-' marks a continuation line, and any other
  // character except CR marks the final line. Example: "250-SIZE\r\n250 OK\r\n" skips the first
  // line and returns 250 at the second '\n'.
  for (int i = 0; i < length; ++i) {
    const char c = data[i];
    // The limit counts every byte fed, not just one line; used then tells how far the input was
    // consumed.
    if (++total_ > kLimit) {
      if (used) *used = i + 1;
      return kTooLong;
    }
    if (c == '\n') {
      // The final line ends here; "220" with the line end right after it is final too.
      if (final_ || (column_ == 3 && !skip_)) {
        if (used) *used = i + 1;
        return code_;
      }
      column_ = 0;
      code_ = 0;
      skip_ = false;
      continue;
    }
    if (skip_ || final_) continue;
    if (column_ < 3) {
      if (c >= '0' && c <= '9') {
        code_ = code_ * 10 + (c - '0');
        ++column_;
      } else {
        // A line whose first three characters are not all digits is ignored up to its end.
        skip_ = true;  // not a reply line
      }
      continue;
    }
    if (c == '-')
      skip_ = true;  // a continuation line
    else if (c != '\r')
      final_ = true;
  }
  if (used) *used = length;
  return kMore;
}

// ------------------------------------------------------------- connection

namespace {

std::mutex seamMutex;
MailDialer dialer;
MailSink sink;

// The seam is copied out under the lock, so a dialer runs without holding seamMutex. An empty
// function means the built-in socket path.
MailDialer currentDialer() {
  std::lock_guard lock(seamMutex);
  return dialer;
}

MailSink currentSink() {
  std::lock_guard lock(seamMutex);
  return sink;
}

// A prefix reply waits this long for its line end, a code reply this long for each read.
constexpr int64_t kPrefixTicks = 6000;
// kReplyTicks bounds one whole reply-code read, across several reads if the reply comes in pieces.
// kDrainTicks is the short wait for further EHLO lines.
constexpr int64_t kReplyTicks = 3000;
constexpr int64_t kDrainTicks = 50;

}  // namespace

void setMailDialer(MailDialer d) {
  std::lock_guard lock(seamMutex);
  dialer = std::move(d);
}

void setMailSink(MailSink s) {
  std::lock_guard lock(seamMutex);
  sink = std::move(s);
}

namespace {

// The system's TCP connection, or a connected descriptor a test handed over.
class SocketStream : public MailStream {
public:
  explicit SocketStream(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  // A write counts as done only when writeAll took every byte.
  bool write(const char* bytes, int length) override {
    return connection_->writeAll(bytes, length, 0) == length;
  }
  int read(Buffer& buffer, int64_t ticks) override {
    return connection_->readAlloc(buffer, ticks);
  }
  bool startTls() override { return connection_->tlsConnect(nullptr) != nullptr; }
  void tlsInfo(char* text, int size) override {
    Connection::tlsCipherInfo(connection_.get(), text, size);
  }

private:
  std::unique_ptr<Connection> connection_;
};

}  // namespace

// Wraps an already connected descriptor as a non-blocking Unix stream connection; a negative
// descriptor gives no stream.
std::unique_ptr<MailStream> mailSocketStream(int fd) {
  if (fd < 0) return nullptr;
  auto c = std::make_unique<Connection>(Task::current(), hooks::lanInterface(), -1);
  c->fd = fd;
  c->family = AF_UNIX;
  c->type = SOCK_STREAM;
  c->state = SOCK_STATE_CONNECTED;
  setFdNonBlocking(fd, true);
  return std::make_unique<SocketStream>(std::move(c));
}

MailConnection::MailConnection(bool smtp) : smtp_(smtp) { server.clear(); }

MailConnection::~MailConnection() { close(); }

void MailConnection::close() { stream_.reset(); }

void MailConnection::tlsInfo(char* text, int size) const {
  if (!text || size <= 0) return;
  text[0] = 0;
  if (stream_) stream_->tlsInfo(text, size);
}

// Drops the cached address when the configured names changed. The new names are stored only by
// setServer after resolving succeeds.
void MailConnection::useServerNames(const std::string& names) {
  if (names != serverNames_) server.clear();
}

void MailConnection::setServer(const IpAddr& address, const std::string& names) {
  server.assign(address);
  serverNames_ = names;
}

int MailConnection::send(const char* bytes, int length) {
  if (!stream_ || length < 0) return 0;
  return stream_->write(bytes, length) ? 1 : 0;
}

// One deadline covers all reads. Example: ticks 3000, with a task message ending a read at 1000,
// leaves about 2000 for the next read.
int MailConnection::receive(Buffer& buffer, int64_t ticks) {
  if (!stream_) return 0;
  const int64_t deadline = nowTicks() + ticks;
  for (;;) {
    const int64_t left = deadline - nowTicks();
    if (left <= 0) return 0;
    const int n = stream_->read(buffer, left);
    if (n > 0) return 1;
    // 0: a task message ended the wait early; the rest of the time still counts.
    if (n < 0) return 0;
  }
}

// Feeds chunks until the reader gives a code, overflows, or a receive fails or times out. Every
// received byte is copied to keep, including any after the final line, which the parser never
// sees. A negative reader result comes back as -1.
int MailConnection::readReplyCode(Buffer* keep, int64_t ticks) {
  ReplyReader reader;
  std::string all;
  Buffer chunk;
  int code = ReplyReader::kMore;
  while (code == ReplyReader::kMore) {
    if (!receive(chunk, ticks)) break;
    int used = 0;
    code = reader.feed(chunk.cursor, chunk.length, &used);
    if (keep) all.append(chunk.cursor, size_t(chunk.length));
  }
  if (keep && keep->alloc(int(all.size()) + 1)) {
    memcpy(keep->cursor, all.data(), all.size());
    keep->length = int32_t(all.size());
    keep->cursor[all.size()] = 0;
  }
  return code >= 0 ? code : -1;
}

// Results: -3 the text could not be sent. With a prefix: 0 the first line starts with it, -2 it
// does not, -1 no whole line arrived. Without one: the reply code. reply is released and refilled
// with all received text.
int MailConnection::command(const char* text, const char* prefix, Buffer* reply) {
  if (text && !send(text, int(strlen(text)))) return -3;
  int result;
  std::string all;
  if (prefix) {
    // The prefix is compared once a whole line is there: a reply may come in pieces.
    const int64_t deadline = nowTicks() + kPrefixTicks;
    Buffer chunk;
    bool line = false;
    // Collecting stops at the first line end, past ReplyReader::kLimit bytes, or at the
    // kPrefixTicks deadline.
    while (!line && all.size() <= size_t(ReplyReader::kLimit)) {
      const int64_t left = deadline - nowTicks();
      if (left <= 0 || !receive(chunk, left)) break;
      all.append(chunk.cursor, size_t(chunk.length));
      line = all.find('\n') != std::string::npos;
    }
    const size_t n = strlen(prefix);
    if (!line)
      result = -1;
    else
      result = all.compare(0, n, prefix) == 0 ? 0 : -2;
  } else {
    Buffer got;
    result = readReplyCode(reply ? &got : nullptr, kReplyTicks);
    if (reply) all = bufferText(got);
  }
  if (reply) {
    reply->release();
    if (reply->alloc(int(all.size()) + 1)) {
      memcpy(reply->cursor, all.data(), all.size());
      reply->length = int32_t(all.size());
      reply->cursor[all.size()] = 0;
    }
  }
  return result;
}

// A registered dialer replaces the socket path. SMTP needs the 220 greeting, and EHLO when ehlo is
// given. When smtp_ssl is on, STARTTLS must succeed and EHLO is sent again inside TLS. POP3 with
// pop3_sec 2 starts TLS at once. Any failure closes the stream.
int MailConnection::connect(int port, char* ehlo) {
  close();
  if (MailDialer d = currentDialer()) {
    stream_ = d(smtp_, server, port);
  } else {
    // The connection is bound to a device only for a management VLAN id above 0; -1 means no VLAN.
    const int vlan = params::isOn("ip4vlan_mgmt") ? params::intValue("ip4vlan_mgmt_id") : -1;
    auto c = std::make_unique<Connection>(Task::current(), hooks::lanInterface(), vlan);
    bool ok = c->open(server.isIpv6() ? AF_INET6 : AF_INET, SOCK_STREAM) &&
              (vlan <= 0 || c->bindToDevice());
    if (ok) {
      c->peerAddr.assign(server);
      c->peerAddr.setPort(uint16_t(port));
      ok = c->bindLocal(0, true, 0) && c->setNonBlocking() && c->Socket::connect(0);
    }
    if (ok) stream_ = std::make_unique<SocketStream>(std::move(c));
  }
  if (!stream_) return 0;
  bool ok = true;

  if (smtp_) {
    ok = readReplyCode(nullptr, kReplyTicks) == 220;
    if (ok && ehlo) {
      const std::string domain = params::text("dns_domain");
      // A domain over 119 characters falls back to ip_addr. ehlo is written as 256 bytes, so the
      // caller's buffer must hold that many.
      const std::string name =
          !domain.empty() && domain.size() <= 119 ? domain : paramText("ip_addr");
      snprintf(ehlo, 256, "EHLO %s\r\n", mailSafeText(name.c_str()).c_str());
      ok = command(ehlo, nullptr, nullptr) == 250;
      // The rest of a reply the server sent in more than one piece; a server that never stops
      // talking is given up on.
      Buffer rest;
      int drained = 0;
      // Each extra read waits kDrainTicks. More than ReplyReader::kLimit drained bytes fails the
      // connection.
      while (ok && receive(rest, kDrainTicks)) {
        drained += rest.length;
        ok = drained <= ReplyReader::kLimit;
      }
    }
    // Nothing goes out in clear text once STARTTLS was refused.
    if (ok && params::isOn("smtp_ssl"))
      ok = command("STARTTLS\r\n", nullptr, nullptr) == 220 && stream_->startTls() &&
           (!ehlo || command(ehlo, nullptr, nullptr) == 250);
  } else if (params::intValue("pop3_sec") == 2) {
    ok = stream_->startTls();
  }
  if (!ok) close();
  return ok ? 1 : 0;
}

// SMTP's QUIT wants a reply code and POP3's a "+OK" line; either answer is ignored. The stream is
// closed whenever there was one.
int MailConnection::quit() {
  if (!stream_) return 0;
  command("QUIT\r\n", smtp_ ? nullptr : "+OK", nullptr);
  close();
  return 1;
}

// ------------------------------------------------------------------ SMTP

namespace {

// Base64 of text on one line, whatever its length.
std::string base64Line(const std::string& text) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL and inserts no line breaks.
  // Example: "user" (4 bytes) needs 9 bytes and gives 8 characters; the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                int(text.size()));
  out.resize(n > 0 ? size_t(n) : 0);
  return out;
}

// The message as it goes on the wire: every line ended by CR LF (the S/MIME writer ends its
// base64 lines with a bare LF), a dot put before every line that begins with one, so that no
// line of it can end the data, and lines over the 998 characters a server takes cut into
// pieces of 76 (only base64 lines are that long: their line breaks carry no meaning). A NUL
// that a cut print left at the end is not sent.
std::string wireText(const char* data, int length) {
  while (length > 0 && data[length - 1] == 0) --length;
  // Example: a 2000-character line is sent as 27 pieces (26 of 76, one of 24), each on its own
  // wire line.
  constexpr int kLongest = 998, kPiece = 76;
  std::string out;
  out.reserve(size_t(length) + size_t(length) / 64 + 64);
  for (int start = 0; start < length;) {
    int end = start;
    while (end < length && data[end] != '\r' && data[end] != '\n') ++end;
    if (data[start] == '.') out += '.';
    if (end - start <= kLongest) {
      out.append(data + start, size_t(end - start));
    } else {
      for (int at = start; at < end; at += kPiece) {
        // A piece that starts with a dot gets one stuffed too, since it now begins a line.
        if (at > start) out += data[at] == '.' ? "\r\n." : "\r\n";
        out.append(data + at, size_t(std::min(kPiece, end - at)));
      }
    }
    // Every line ends in CR LF on the wire, also one that ended in a bare CR or LF.
    int next = end;
    // CR LF, a lone CR and a lone LF each become one CR LF. A last line without an end gets none
    // here; smtpEndData's leading CR LF ends it.
    if (next < length && data[next] == '\r') ++next;
    if (next < length && data[next] == '\n') ++next;
    if (next > end) out += "\r\n";
    start = next;
  }
  return out;
}

void recordSmtpError(int code) { mailStatus.smtpError = code; }

}  // namespace

// A null clock means the system clock. The line reader pulls its chunks through pop3Receive.
MailClient::MailClient(NotifyClock* clock)
    : mailClock_(clock ? clock : &systemNotifyClock()),
      lines_([this](std::string& chunk) { return pop3Receive(chunk); }) {}

int MailClient::smtpOpen() {
  // The address stays with the names it came from; a changed name is resolved anew.
  const std::string names = params::text("smtp_srv") + "\n" + params::text("pop3_srv");
  smtp_.useServerNames(names);
  if (!smtp_.server.isSet()) {
    IpAddr address;
    // smtp_srv is tried first, then pop3_srv; the address is reset before the second try.
    bool resolved = params::hasValue("smtp_srv") && address.resolve(params::text("smtp_srv").c_str());
    if (!resolved && params::hasValue("pop3_srv")) {
      address = IpAddr();
      resolved = address.resolve(params::text("pop3_srv").c_str());
    }
    if (!resolved) {
      // While the network may still come up, no error is recorded.
      if (mailClock().ticks() > 3000) recordSmtpError(MAIL_ERR_DNS);
      return 0;
    }
    smtp_.setServer(address, names);
    raiseState(mailStatus.smtpState, MAIL_DNS_DONE);
  }
  if (!smtp_.connect(params::intValue("smtp_port", 25), command_)) {
    if (mailClock().ticks() > 400) recordSmtpError(MAIL_ERR_CONNECT);
    // Clearing the address makes the next call resolve again.
    smtp_.server.clear();
    return 0;
  }
  raiseState(mailStatus.smtpState, MAIL_TCP_DONE);

  if (params::isOn("smtp_auth")) {
    const std::string password =
        params::hasValue("smtp_pwd") ? params::text("smtp_pwd") : params::text("pop3_pwd");
    const std::string user =
        params::hasValue("smtp_usr") ? params::text("smtp_usr") : params::text("pop3_usr");
    if (!user.empty() && !password.empty()) {
      // Whatever the server asks with its 334 is answered in order: user name, then password.
      bool ok = smtp_.command("AUTH LOGIN\r\n", nullptr, nullptr) == 334;
      if (ok) {
        snprintf(command_, sizeof command_, "%s\r\n", base64Line(user).c_str());
        ok = smtp_.command(command_, nullptr, nullptr) == 334;
      }
      if (ok) {
        snprintf(command_, sizeof command_, "%s\r\n", base64Line(password).c_str());
        ok = smtp_.command(command_, nullptr, nullptr) == 235;
      }
      // The buffer held the base64 user name and password; it is wiped whatever the outcome.
      memset(command_, 0, sizeof command_);
      // The delivery goes on: the server's answer to the envelope decides.
      if (!ok) recordSmtpError(MAIL_ERR_AUTH);
    }
  }
  char tls[140] = "";
  smtp_.tlsInfo(tls, sizeof tls);
  mailStatus.setTls(true, tls);
  return 1;
}

int MailClient::smtpEnvelope(const char* const* recipients, const Buffer& subjectText) {
  // Example: sender "alarm@site" gives local "alarm" and domain "site". With no '@', "dev1" keeps
  // dev1 as the local part and takes its domain from smtp_srv, pop3_srv or ip_addr.
  std::string from = firstValue({"smtp_sender", "pop3_usr", "smtp_usr", "sys_name"});
  if (from.empty()) from = "anonymous";
  const size_t at = from.find('@');
  const std::string local = mailSafeText(from.substr(0, at).c_str());
  std::string domain;
  if (at != std::string::npos)
    domain = from.substr(at + 1);
  else
    domain = firstValue({"smtp_srv", "pop3_srv", "ip_addr"});
  domain = mailSafeText(domain.c_str());

  snprintf(command_, sizeof command_, "MAIL FROM: <%.*s@%s>\r\n", int(local.size()),
           local.c_str(), domain.c_str());
  if (smtp_.command(command_, nullptr, nullptr) != 250) {
    recordSmtpError(MAIL_ERR_FROM);
    return 0;
  }
  for (const char* const* r = recipients; r && *r; ++r) {
    snprintf(command_, sizeof command_, "RCPT TO:<%s>\r\n", mailSafeText(*r).c_str());
    const int code = smtp_.command(command_, nullptr, nullptr);
    // 251 (forwarded) counts as accepted too. One refused recipient ends the envelope.
    if (code != 250 && code != 251) {
      recordSmtpError(MAIL_ERR_RCPT);
      return 0;
    }
  }
  if (smtp_.command("DATA\r\n", nullptr, nullptr) != 354) {
    recordSmtpError(MAIL_ERR_DATA);
    return 0;
  }

  Buffer header;
  if (!header.alloc(1024)) return 0;
  header.appendf("To:");
  int written = 0;
  // The To header names at most 16 recipients, though RCPT TO went to every one.
  for (const char* const* r = recipients; r && *r && written < 16; ++r, ++written)
    header.appendf("%s%s", written ? ",\r\n " : "", mailSafeText(*r).c_str());
  header.appendf("\r\n");
  header.appendf("From: %.*s <%.*s@%s>\r\n", int(local.size()), local.c_str(), int(local.size()),
                 local.c_str(), domain.c_str());
  header.appendf("Subject: %s\r\n", mailSafeText(bufferText(subjectText).c_str()).c_str());
  tm local_time{};
  if (mailClock().localTime(&local_time)) {
    char date[65];
    // No Date header when local time is unknown or the formatted text does not fit 65 bytes.
    if (strftime(date, sizeof date, "Date: %a, %d %b %Y %X %z (%Z)\r\n", &local_time) > 0)
      header.appendf("%s", date);
  }
  return smtp_.send(header.cursor, header.length);
}

// The first CR LF ends a last line left open by wireText, the second adds an empty line, then the
// lone dot ends the data.
int MailClient::smtpEndData() {
  if (smtp_.command("\r\n\r\n.\r\n", nullptr, nullptr) != 250) {
    recordSmtpError(MAIL_ERR_SEND);
    return 0;
  }
  ++mailStatus.sent;
  raiseState(mailStatus.smtpState, MAIL_WORKING);
  return 1;
}

int MailClient::sendMail(const char* const* recipients, const Buffer& subjectText,
                         const Buffer& body) {
  if (!smtpOpen()) return 0;
  int result = 0;
  if (smtpEnvelope(recipients, subjectText)) {
    Buffer message;
    const int bodyLength = body.cursor && body.length > 0 ? body.length : 0;
    bool ready;
    // With smtp_sign the S/MIME writer produces the whole entity. If it fails, a notice naming the
    // product replaces the body instead of sending it unsigned.
    if (params::isOn("smtp_sign")) {
      // The whole signed or encrypted entity, however large it grew; a failure sends a notice
      // in place of the body.
      ready = smimeWrap(nullptr, &body, &message, nullptr) == 1 && message.length > 0;
      if (!ready && (ready = message.alloc(1152)) != 0) {
        message.appendf("\r\n\r\n  S/MIME failure.\r\n");
        message.appendf(
            "\r\n  Check the device configuration. For further information; see: %s User "
            "Manual.\r\n",
            mailSafeText(productParams().product_name).c_str());
      }
    } else if ((ready = message.alloc(bodyLength + 1152)) != 0) {
      message.appendf("MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n charset=utf-8\r\n\r\n");
      memcpy(message.cursor + message.length, body.cursor, size_t(bodyLength));
      message.length += bodyLength;
    }
    if (!ready) {
      recordSmtpError(MAIL_ERR_MEMORY);
    } else {
      // Every line end and leading dot is made wire-safe before sending.
      const std::string data = wireText(message.cursor, message.length);
      if (!smtp_.send(data.data(), int(data.size())))
        recordSmtpError(MAIL_ERR_SEND);
      else
        result = smtpEndData();
    }
  }
  // QUIT is sent whenever smtpOpen succeeded, whatever the envelope or data did.
  smtp_.quit();
  return result;
}

int MailClient::deliver(const char* const* recipients, const Buffer& subjectText,
                        const Buffer& body) {
  // The sink gets copies: recipient strings, the subject up to its first NUL and the body at its
  // full length.
  if (MailSink s = currentSink()) {
    std::vector<std::string> to;
    for (const char* const* r = recipients; r && *r; ++r) to.emplace_back(*r);
    const std::string text =
        body.cursor && body.length > 0 ? std::string(body.cursor, size_t(body.length)) : "";
    return s(to, bufferText(subjectText), text);
  }
  return sendMail(recipients, subjectText, body);
}

int MailClient::reply(Buffer& body) {
  int result = 0;
  // The reply goes to the sender of the message read last, with "Re: " and its subject.
  if (!isMailAddress(sender)) {
    // An address that could not stand in angle brackets gets nothing.
    recordSmtpError(MAIL_ERR_RCPT);
  } else {
    Buffer subjectText;
    if (subjectText.alloc(134)) subjectText.appendf("Re: %s", subject);
    const char* const recipients[] = {sender, nullptr};
    result = deliver(recipients, subjectText, body);
  }
  // The body is released on every path, delivered or not.
  body.release();
  return result;
}

// ---------------------------------------------------------------- mailbox


void MailCallLog::add(MailCall call) {
  // A running appliance records for ever: only the newest calls are kept.
  constexpr size_t kKept = 1024;
  std::lock_guard lock(mutex_);
  // Reaching 1024 calls drops the oldest 512 at once, so the log holds between 513 and 1024 calls
  // after a trim.
  if (calls_.size() >= kKept) calls_.erase(calls_.begin(), calls_.begin() + kKept / 2);
  calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock; later calls do not change it.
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
