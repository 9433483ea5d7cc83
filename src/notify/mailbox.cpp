// Reading one mailbox message: its headers, its parts, the parameter lines of
// a set command and the file of an update command.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "core/utils.h"
#include "notify/mailclient.h"
#include "params/loginrule.h"
#include "params/lookup.h"
#include "params/ptable.h"

namespace {

// An unfolded header is kept up to this size; the rest of a longer one is dropped.
constexpr size_t kHeaderMax = 2048;
// Reading a message stops this far past its listed size (a server's size is a
// hint: stuffed dots and line ends add to it).
constexpr int64_t kBudgetSlack = 64 * 1024;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void copyField(char* to, size_t size, const char* from, int length) {
  size_t n = length < 0 ? 0 : size_t(length);
  if (n > size - 1) n = size - 1;
  std::memcpy(to, from, n);
  to[n] = 0;
}

}  // namespace

int MailClient::onMail(const MailEntry&) { return 0; }

void MailClient::beginReply(const std::string& reply, bool multiLine) {
  lines_.begin(reply.data(), reply.size(), multiLine);
}

int MailClient::readLine() {
  lineLength_ = lines_.readLine(line_);
  return lineLength_;
}

int MailClient::skipToEnd() { return lines_.skipToEnd(); }

void MailClient::resetMessage(const MailEntry& entry) {
  transferEncoding_ = MAIL_TOKEN_NONE;
  commandCode_ = 0;
  sender[0] = subject[0] = 0;
  boundaryIndex_ = -1;
  contentType_ = MAIL_TOKEN_NONE;
  base64_ = Base64State{};
  lines_.setBudget(2 * int64_t(entry.size > 0 ? entry.size : 0) + kBudgetSlack);
}

// Header lines up to the empty line (1), the reply's end (0) or a failure
// (-1). A line beginning with a blank or tab continues the header before it;
// each header is handled once it is whole.
int MailClient::readHeaderBlock(bool message) {
  std::string header;
  bool have = false;
  for (;;) {
    const int r = readLine();
    const bool continues = r > 0 && (isBlank(line_[0]) || lines_.lastWasPiece());
    if (continues) {
      if (have && header.size() < kHeaderMax)
        header.append(line_, std::min(size_t(r), kHeaderMax - header.size()));
      continue;
    }
    if (have) applyHeader(header, message);
    have = false;
    if (r < 0) return r == MailLineReader::kEnd ? 0 : -1;
    if (r == 0) return 1;
    header.assign(line_, size_t(r));
    have = true;
  }
}

void MailClient::applyHeader(const std::string& header, bool message) {
  const char* h = header.data();
  const int n = int(header.size());
  int at;
  if (message && (at = headerValue(h, n, "From")) >= 0) {
    int length = n - at;
    const int start = fromAddress(h + at, &length);
    copyField(sender, sizeof sender, h + at + start, length);
  } else if (message && (at = headerValue(h, n, "Subject")) >= 0) {
    copyField(subject, sizeof subject, h + at, n - at);
  } else if ((at = headerValue(h, n, "Content-Transfer-Encoding")) >= 0) {
    const int token = parseTransferEncoding(h + at, n - at);
    if (token != MAIL_TOKEN_NONE) transferEncoding_ = token;
  } else if ((at = headerValue(h, n, "Content-Type")) >= 0) {
    char boundary[MAIL_BOUNDARY_MAX];
    int length = 0;
    contentType_ = parseContentType(h + at, n - at, boundary, &length);
    if (contentType_ == MAIL_TYPE_MULTIPART) {
      // Three nested multiparts at most.
      if (boundaryIndex_ >= 2) {
        contentType_ = MAIL_TOKEN_NONE;
        return;
      }
      ++boundaryIndex_;
      std::memcpy(boundaries_[boundaryIndex_], boundary, size_t(length));
      boundaryLengths_[boundaryIndex_] = length;
    }
  }
}

// Sends TOP or RETR for the message and reads the status line of the reply: 1, or 0 with the
// error recorded.
int MailClient::requestMessage(const char* format, const MailEntry& entry) {
  char command[64];
  snprintf(command, sizeof command, format, entry.number);
  std::string reply;
  if (pop3Command(command, &reply) != 0) {
    mailStatus.pop3Error = 22;
    return 0;
  }
  beginReply(reply, true);
  if (readLine() < 0) {
    mailStatus.pop3Error = 23;
    return 0;
  }
  return 1;
}

int MailClient::readHeaders(const MailEntry& entry) {
  if (!requestMessage("TOP %d 0\r\n", entry)) return 0;
  resetMessage(entry);
  const int r = readHeaderBlock(true);
  if (r < 0 || (r == 1 && !skipToEnd())) {
    mailStatus.pop3Error = 23;
    return 0;
  }
  commandCode_ = parseCommand(subject, int(strnlen(subject, sizeof subject)));
  return 1;
}

int MailClient::retrieve(const MailEntry& entry) {
  if (!requestMessage("RETR %d\r\n", entry)) return 0;
  // TOP read the headers already; they come again, and with them the boundaries.
  boundaryIndex_ = -1;
  lines_.setBudget(2 * int64_t(entry.size > 0 ? entry.size : 0) + kBudgetSlack);
  const int r = readHeaderBlock(false);
  if (r < 0) mailStatus.pop3Error = 23;
  return r == 1 ? 1 : 0;
}

int MailClient::nextPart() {
  while (boundaryIndex_ >= 0) {
    const int r = readLine();
    if (r < 0) return 0;
    const char* l = line_;
    int n = r;
    skipCountedBlanks(&l, &n);
    const int kind =
        boundaryLine(l, n, boundaries_[boundaryIndex_], boundaryLengths_[boundaryIndex_]);
    if (kind == 1) return 1;
    // The closing delimiter: on with the enclosing multipart.
    if (kind == 2) --boundaryIndex_;
  }
  return 0;
}

int MailClient::readPartHeaders() {
  const int r = readHeaderBlock(false);
  return r == 1 ? 1 : 0;
}

int MailClient::setParameters(const char* const* allowedPrefixes, const char* tan) {
  bool accepted = tan == nullptr;
  if (params::isOn("sessKeys")) {
    skipToEnd();
    return 1;
  }
  if (contentType_ == MAIL_TYPE_MULTIPART) {
    for (;;) {
      if (!nextPart() || !readPartHeaders()) {
        skipToEnd();
        return 0;
      }
      if (contentType_ == MAIL_TYPE_TEXT) break;
    }
  }
  for (;;) {
    int n = readLine();
    if (n < 0) break;
    if (params::isOn("sessKeys")) continue;
    if (transferEncoding_ == MAIL_ENC_QUOTED) decodeQuotedPrintable(line_, &n);
    // A boundary or what a stuffed dot began ends the lines.
    if (n > 0 && (line_[0] == '-' || line_[0] == '.')) break;
    if (n < 5) continue;
    char* p = line_;
    char* end = line_ + n;
    while (p < end && isBlank(*p)) ++p;
    char* name = p;
    while (p < end && *p != '=' && !isBlank(*p)) ++p;
    if (p == name || p >= end) continue;
    // The name is cut where it ends: "name=value" loses its '='.
    *p++ = 0;
    char* eq = static_cast<char*>(std::memchr(p, '=', size_t(end - p)));
    if (eq == nullptr) continue;
    char* value = eq + 1;
    while (value < end && isBlank(*value)) ++value;
    char* valueEnd = end;
    while (valueEnd > value && isBlank(valueEnd[-1])) --valueEnd;
    if (valueEnd == value) continue;
    *valueEnd = 0;
    const size_t nameLength = std::strlen(name);
    if (nameLength <= 3 && strncasecmp(name, "tan", nameLength) == 0) {
      if (tan != nullptr && std::strcmp(value, tan) == 0) {
        newTan(nullptr);
        accepted = true;
      }
      continue;
    }
    if (!accepted) continue;
    if (allowedPrefixes != nullptr) {
      bool allowed = false;
      for (const char* const* a = allowedPrefixes; *a != nullptr && !allowed; ++a)
        allowed = std::strncmp(name, *a, std::strlen(*a)) == 0;
      if (!allowed) continue;
    }
    Param* param = ptable::find(name);
    if (param == nullptr) continue;
    changeMask.fetch_or(uint32_t(param->set(value, int(valueEnd - value))));
  }
  // Login switched on without an administrator's password is refused like an invalid line.
  params::refuseLoginWithoutPassword();
  skipToEnd();
  return 1;
}

namespace {

// The TAN in a TAN line: "TAN" and later a '=', after which (blanks skipped)
// the TAN stands. 1 the TAN, 0 another value, -1 no TAN line.
int tanLine(const char* line, int length, const char* tan) {
  const char* end = line + length;
  const char* t = static_cast<const char*>(memmem(line, size_t(length), "TAN", 3));
  if (t == nullptr) return -1;
  const char* eq = static_cast<const char*>(std::memchr(t + 3, '=', size_t(end - t - 3)));
  if (eq == nullptr) return -1;
  const char* v = eq + 1;
  while (v < end && isBlank(*v)) ++v;
  const size_t tanLength = std::strlen(tan);
  return size_t(end - v) >= tanLength && std::memcmp(v, tan, tanLength) == 0 ? 1 : 0;
}

}  // namespace

int MailClient::extractUpdate(const char* tan) {
  int fd = openTempFile();
  bool accepted = tan == nullptr;
  int result = -1;
  uint8_t out[MAIL_LINE_MAX];
  // Decodes lines into the file until a '-' ends the data (1), the reply
  // ends (0) or a read or write fails (-1).
  auto decodeLines = [&]() {
    for (;;) {
      const int n = readLine();
      if (n == MailLineReader::kEnd) return 0;
      if (n < 0) return -1;
      int produced = 0;
      const int done = decodeBase64(base64_, line_, n, out, &produced);
      if (produced > 0 && write(fd, out, size_t(produced)) != produced) return -1;
      if (done) return 1;
    }
  };

  if (fd < 0) {
    result = -3;
  } else if (contentType_ != MAIL_TYPE_MULTIPART) {
    // The first line of text must be the TAN line; the rest is the file.
    int n;
    do n = readLine();
    while (n == 0);
    if (n < 0) {
      result = -4;
    } else if (!accepted &&
               (tanLine(line_, n, tan) != 1 || params::isOn("sessKeys"))) {
      result = -2;
    } else {
      const int r = decodeLines();
      if (r >= 0) {
        // The end of the message ends the data as a boundary would.
        int produced = 0;
        decodeBase64(base64_, "-", 1, out, &produced);
        if (produced > 0 && write(fd, out, size_t(produced)) != produced) result = -1;
        else result = fd;
      }
    }
  } else {
    bool atPart = false;  // a text part ended on the next part's delimiter line
    for (;;) {
      if (!atPart && !nextPart()) break;
      atPart = false;
      const int h = readHeaderBlock(false);
      if (h != 1) {
        result = h == 0 ? -1 : -4;
        break;
      }
      if (accepted && contentType_ == MAIL_TYPE_APPLICATION) {
        base64_ = Base64State{};
        if (decodeLines() == 1) result = fd;
        break;
      }
      if (!accepted && contentType_ == MAIL_TYPE_TEXT) {
        int verdict = -1;
        for (;;) {
          const int n = readLine();
          if (n < 0) {
            verdict = -4;
            break;
          }
          const int b = boundaryIndex_ < 0 ? 0
                        : boundaryLine(line_, n, boundaries_[boundaryIndex_],
                                       boundaryLengths_[boundaryIndex_]);
          if (b == 1) {
            atPart = true;
            break;
          }
          if (b == 2) {
            --boundaryIndex_;
            break;
          }
          if (n > 8 && std::strncmp(line_, "---", 3) == 0) break;
          const int t = tanLine(line_, n, tan);
          if (t < 0) continue;
          verdict = t == 1 && !params::isOn("sessKeys") ? 1 : -2;
          break;
        }
        if (verdict == 1) {
          accepted = true;
        } else if (verdict < -1) {
          result = verdict;
          break;
        }
      }
    }
  }
  if (result < 0 && fd >= 0) ::close(fd);
  skipToEnd();
  return result;
}
