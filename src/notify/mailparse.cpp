/*
 * Parses a command mail's subject and MIME headers and reads POP3 replies line by line.
 * matchKeyword and nextKeyword split the subject into tokens, and parseCommand turns a subject
 * that begins with "cmd:" into a command code. The header helpers find a value, the content type
 * with its multipart boundary, the transfer encoding and the sender address. boundaryLine and the
 * two decoders serve the body. MailLineReader keeps received bytes in pending_ and refills them
 * through fetch_, and begin must start each reply before readLine is called.
 */
#include "notify/mailparse.h"

#include <cstring>
#include <strings.h>

#include "core/utils.h"

// Each entry is the keyword, its length and its token. The length must equal the keyword's strlen,
// and keywords must be lower case, because matchKeyword folds only the text. The order does not
// matter for "print" and "printa": a keyword must be followed by an end character, so "printa"
// never matches "print".
const MailKeyword mailKeywords[25] = {
    {"cmd:", 4, 0},         {"re:", 3, 1},        {"ack", 3, 2},         {"get", 3, 3},
    {"set", 3, 4},          {"print", 5, 5},      {"printa", 6, 6},      {"status", 6, 7},
    {"servicepage", 11, 8}, {"attachment", 10, 9}, {"parameters", 10, 10}, {"hidden", 6, 11},
    {"clean", 5, 13},       {"mailqueue", 9, 12}, {"pagecounter", 11, 15}, {"jobhistory", 10, 14},
    {"filelist", 8, 23},    {"lp1", 3, 16},       {"lp2", 3, 17},        {"lp3", 3, 18},
    {"lp4", 3, 19},         {"lp5", 3, 20},       {"zem", 3, 24},        {"update", 6, 21},
    {"erase", 5, 22},
};

namespace {

// The values mirror the tokens in mailKeywords. The lp1..lp5 tokens (16..20) have no name here, so
// parseCommand's switches treat them as unknown. W_NONE lies outside every token.
enum Word {
  W_CMD = 0, W_RE = 1, W_ACK = 2, W_GET = 3, W_SET = 4, W_PRINT = 5, W_PRINTA = 6, W_STATUS = 7,
  W_SERVICEPAGE = 8, W_ATTACHMENT = 9, W_PARAMETERS = 10, W_HIDDEN = 11, W_MAILQUEUE = 12,
  W_CLEAN = 13, W_JOBHISTORY = 14, W_PAGECOUNTER = 15, W_UPDATE = 21, W_ERASE = 22,
  W_FILELIST = 23, W_ZEM = 24, W_NONE = 25,
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// ':' is not an end character, so "cmd:get status" fails on "cmd:" and gives MAILCMD_NONE; at
// least one blank must follow it.
bool endsKeyword(char c) {
  return c == 0 || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/';
}

}  // namespace

// Gives keywordLength on a match, else 0. The byte after the keyword is read only when length
// exceeds keywordLength.
int matchKeyword(const char* text, int length, const char* keyword, int keywordLength) {
  if (length < keywordLength) return 0;
  for (int i = 0; i < keywordLength; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
    if (c != keyword[i]) return 0;
  }
  if (length > keywordLength && !endsKeyword(text[keywordLength])) return 0;
  return keywordLength;
}

int skipCountedBlanks(const char** cursor, int* remaining) {
  int n = 0;
  while (*remaining > 0 && isBlank(**cursor)) {
    ++*cursor;
    --*remaining;
    ++n;
  }
  return n;
}

// An unknown word is not consumed, so every later call returns W_NONE again. Because of this, the
// "ack"-skipping loop in parseCommand always ends.
int nextKeyword(const char** cursor, int* remaining) {
  skipCountedBlanks(cursor, remaining);
  if (*remaining <= 0 || **cursor == 0) return W_NONE;
  for (const MailKeyword& k : mailKeywords) {
    if (matchKeyword(*cursor, *remaining, k.keyword, k.length)) {
      *cursor += k.length;
      *remaining -= k.length;
      return k.token;
    }
  }
  return W_NONE;
}

int parseCommand(const char* subject, int length) {
  if (subject == nullptr || length <= 0) return MAILCMD_NONE;
  // strnlen stops at the first NUL, so bytes after a terminator inside length are never parsed.
  length = int(strnlen(subject, size_t(length)));
  const char* p = subject;
  int n = length;
  const int first = nextKeyword(&p, &n);
  if (first == W_RE) return MAILCMD_REPLY;
  if (first != W_CMD) return MAILCMD_NONE;

  // The next word that is not "ack"; a further "cmd:" spoils the command.
  auto word = [&]() {
    for (;;) {
      const int t = nextKeyword(&p, &n);
      if (t != W_ACK) return t;
    }
  };
  // Commands that look at one more word: a "cmd:" there spoils them.
  auto afterNext = [&](int code) { return word() == W_CMD ? MAILCMD_NONE : code; };

  switch (word()) {
    case W_GET:
      switch (word()) {
        case W_STATUS: return MAILCMD_GET_STATUS;
        case W_SERVICEPAGE: return MAILCMD_GET_SERVICEPAGE;
        case W_PARAMETERS: return MAILCMD_GET_PARAMETERS;
        case W_HIDDEN: return MAILCMD_GET_HIDDEN;
        case W_JOBHISTORY: return MAILCMD_GET_JOBHISTORY;
        case W_FILELIST: return MAILCMD_GET_FILELIST;
        // For example, "cmd: get pagecounter x" gives MAILCMD_GET_PAGECOUNTER, because x is
        // W_NONE, while "cmd: get pagecounter cmd:" gives MAILCMD_NONE.
        case W_PAGECOUNTER: return afterNext(MAILCMD_GET_PAGECOUNTER);
        default: return MAILCMD_NONE;
      }
    case W_SET: return word() == W_PARAMETERS ? MAILCMD_SET_PARAMETERS : MAILCMD_NONE;
    case W_PRINT: {
      const int t = word();
      // A bare print needs nothing but blanks or "ack" after it. In "cmd: print now", word()
      // returns W_NONE at 'n', n stays 3, and the result is MAILCMD_NONE.
      skipCountedBlanks(&p, &n);
      if (t == W_NONE && n <= 0) return MAILCMD_PRINT;
      return t == W_ATTACHMENT ? afterNext(MAILCMD_PRINT_ATTACHMENT) : MAILCMD_NONE;
    }
    case W_PRINTA: return afterNext(MAILCMD_PRINT_ATTACHMENT);
    case W_CLEAN: return word() == W_MAILQUEUE ? MAILCMD_CLEAN_MAILQUEUE : MAILCMD_NONE;
    case W_UPDATE: return word() == W_ZEM ? MAILCMD_UPDATE : MAILCMD_NONE;
    // Anything after "erase" is ignored.
    case W_ERASE: return MAILCMD_ERASE;
    default: return MAILCMD_NONE;
  }
}

// Returns the offset of the value after the name, the colon and any blanks, else -1. The colon
// must follow the name at once, so "Subject :" does not match.
int headerValue(const char* line, int length, const char* name) {
  const int nameLength = int(std::strlen(name));
  if (length <= nameLength || line[nameLength] != ':') return -1;
  if (strncasecmp(line, name, size_t(nameLength)) != 0) return -1;
  int at = nameLength + 1;
  while (at < length && isBlank(line[at])) ++at;
  return at;
}

// For `multipart/mixed; boundary="abc"`, "multipart" ends at '/' and so matches. The scan reaches
// ';', finds "boundary=", and copies abc with length 3, without a terminator. A multipart type
// without a usable boundary yields MAIL_TOKEN_NONE. Other types return without looking at the
// parameters.
int parseContentType(const char* value, int length, char* boundary, int* boundaryLength) {
  *boundaryLength = 0;
  const char* p = value;
  int n = length;
  skipCountedBlanks(&p, &n);
  int type = MAIL_TOKEN_NONE;
  static const struct { const char* word; int length; int token; } kTypes[] = {
      {"text", 4, MAIL_TYPE_TEXT},
      {"application", 11, MAIL_TYPE_APPLICATION},
      {"multipart", 9, MAIL_TYPE_MULTIPART},
      {"image", 5, MAIL_TYPE_IMAGE},
  };
  for (const auto& t : kTypes)
    if (matchKeyword(p, n, t.word, t.length)) type = t.token;
  if (type != MAIL_TYPE_MULTIPART) return type;

  // The parameters: ";" name "=" (token | quoted text), the name without regard to case.
  int i = 0;
  for (;;) {
    while (i < n && p[i] != ';') {
      if (p[i] == '"') {  // a quoted value elsewhere may hold a ';'
        ++i;
        while (i < n && p[i] != '"') ++i;
      }
      ++i;
    }
    if (i >= n) return MAIL_TOKEN_NONE;
    ++i;
    while (i < n && (isBlank(p[i]) || p[i] == '\r' || p[i] == '\n')) ++i;
    // A parameter that is not the boundary sends the scan back to look for the next ';'.
    if (n - i < 9 || strncasecmp(p + i, "boundary=", 9) != 0) continue;
    i += 9;
    int start = i, end;
    if (i < n && p[i] == '"') {
      start = ++i;
      while (i < n && p[i] != '"') ++i;
      if (i >= n) return MAIL_TOKEN_NONE;
      end = i;
    } else {
      while (i < n && p[i] > ' ' && p[i] <= '~' && p[i] != ';' && p[i] != '"') ++i;
      end = i;
    }
    const int len = end - start;
    if (len < 1 || len > MAIL_BOUNDARY_MAX) return MAIL_TOKEN_NONE;
    std::memcpy(boundary, p + start, size_t(len));
    *boundaryLength = len;
    return type;
  }
}

int parseTransferEncoding(const char* value, int length) {
  const char* p = value;
  int n = length;
  skipCountedBlanks(&p, &n);
  static const struct { const char* word; int length; int token; } kCodes[] = {
      {"7bit", 4, MAIL_ENC_7BIT},
      {"8bit", 4, MAIL_ENC_8BIT},
      {"base64", 6, MAIL_ENC_BASE64},
      {"quoted-printable", 16, MAIL_ENC_QUOTED},
  };
  for (const auto& c : kCodes)
    if (matchKeyword(p, n, c.word, c.length)) return c.token;
  return MAIL_TOKEN_NONE;
}

int fromAddress(const char* value, int* length) {
  int n = *length;
  int close = -1;
  for (int i = n - 1; i >= 0; --i)
    if (value[i] == '>') {
      close = i;
      break;
    }
  if (close > 0) {
    for (int i = close - 1; i >= 0; --i)
      if (value[i] == '<') {
        *length = close - i - 1;
        return i + 1;
      }
  }
  int start = 0;
  while (start < n && isBlank(value[start])) ++start;
  while (n > start && isBlank(value[n - 1])) --n;
  *length = n - start;
  return start;
}

// Returns 1 for "--boundary", 2 for "--boundary--" and 0 otherwise; trailing blanks are allowed.
// With boundary abc, "--abc--  " gives 2.
int boundaryLine(const char* line, int length, const char* boundary, int boundaryLength) {
  if (boundaryLength <= 0 || length < boundaryLength + 2) return 0;
  if (line[0] != '-' || line[1] != '-') return 0;
  if (std::memcmp(line + 2, boundary, size_t(boundaryLength)) != 0) return 0;
  int at = boundaryLength + 2;
  int kind = 1;
  if (length - at >= 2 && line[at] == '-' && line[at + 1] == '-') {
    kind = 2;
    at += 2;
  }
  for (; at < length; ++at)
    if (!isBlank(line[at])) return 0;
  return kind;
}

// Decodes in place: "a=3Db" (5) becomes "a=b" (3). A '=' without two hex digits after it is kept
// as it is. The terminator is written only when the line shrank.
void decodeQuotedPrintable(char* line, int* length) {
  int out = 0;
  const int n = *length;
  for (int i = 0; i < n; ++i) {
    if (line[i] == '=' && i + 2 < n) {
      const int hi = hexDigitValue(line[i + 1]), lo = hexDigitValue(line[i + 2]);
      if (hi >= 0 && lo >= 0) {
        line[out++] = char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    line[out++] = line[i];
  }
  if (out < n) line[out] = 0;
  *length = out;
}

// state keeps up to three digits between calls, so a group of four may span lines. Characters for
// which base64Digit is negative are skipped. At a '-', a waiting count of 3 gives two bytes, 2
// gives one and 1 gives none; the result is then 1.
int decodeBase64(Base64State& state, const char* text, int length, uint8_t* out, int* produced) {
  int o = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] == '-') {
      // The closing boundary: what waits gives its whole bytes.
      if (state.count >= 2) out[o++] = uint8_t(state.values[0] << 2 | state.values[1] >> 4);
      if (state.count >= 3) out[o++] = uint8_t(state.values[1] << 4 | state.values[2] >> 2);
      state.count = 0;
      *produced = o;
      return 1;
    }
    const int v = base64Digit(static_cast<unsigned char>(text[i]));
    if (v < 0) continue;
    state.values[state.count++] = uint8_t(v);
    if (state.count == 4) {
      out[o++] = uint8_t(state.values[0] << 2 | state.values[1] >> 4);
      out[o++] = uint8_t(state.values[1] << 4 | state.values[2] >> 2);
      out[o++] = uint8_t(state.values[2] << 6 | state.values[3]);
      state.count = 0;
    }
  }
  *produced = o;
  return 0;
}

// ------------------------------------------------------------ line reader

void MailLineReader::begin(const char* data, size_t length, bool multiLine) {
  // A budget of -1 turns the byte limit of data lines off.
  pending_.assign(data, length);
  pos_ = 0;
  multiLine_ = multiLine;
  statusRead_ = false;
  atLineStart_ = true;
  ended_ = false;
  failed_ = false;
  piece_ = false;
  budget_ = -1;
}

// Only CRLF ends a line. The first line returned is the status line; after it, in a multi-line
// reply, dot-unstuffing and the "." terminator apply.
int MailLineReader::readLine(char* line) {
  line[0] = 0;
  if (failed_) return -1;
  if (ended_) return kEnd;
  const bool data = multiLine_ && statusRead_;
  for (;;) {
    const char* p = pending_.data() + pos_;
    const size_t available = pending_.size() - pos_;
    // A stuffed dot at the start of a data line is not part of the line.
    const size_t skip = (data && atLineStart_ && available > 0 && p[0] == '.') ? 1 : 0;
    const void* crlf = nullptr;
    for (size_t i = 0; i + 1 < available; ++i)
      if (p[i] == '\r' && p[i + 1] == '\n') {
        crlf = p + i;
        break;
      }
    size_t content, consumed;
    bool whole;
    if (crlf != nullptr) {
      const size_t end = size_t(static_cast<const char*>(crlf) - p);
      if (data && atLineStart_ && end == 1 && p[0] == '.') {
        pos_ += 3;
        ended_ = true;
        return kEnd;
      }
      content = end - skip;
      whole = content <= size_t(MAIL_LINE_MAX);
      // An overlong line is cut at MAIL_LINE_MAX. Its CRLF stays unconsumed, and the rest comes on
      // the next call with piece_ set.
      if (!whole) content = MAIL_LINE_MAX;
      consumed = skip + content + (whole ? 2 : 0);
    } else if (available >= skip + MAIL_LINE_MAX + 2) {
      // No line end within reach: the line comes in pieces.
      content = MAIL_LINE_MAX;
      whole = false;
      consumed = skip + content;
    } else {
      // The consumed bytes are dropped before fetch_ appends, so pending_ holds only unread data.
      // A failed fetch leaves the reader failed until the next begin.
      if (pos_ > 0) {
        pending_.erase(0, pos_);
        pos_ = 0;
      }
      if (!fetch_(pending_)) {
        failed_ = true;
        return -1;
      }
      continue;
    }
    // The budget counts each consumed byte of a data line, including the stuffed dot and the CRLF,
    // and the reader fails once the budget is overdrawn.
    if (data && budget_ >= 0) {
      budget_ -= int64_t(consumed);
      if (budget_ < 0) {
        failed_ = true;
        return -1;
      }
    }
    std::memcpy(line, p + skip, content);
    line[content] = 0;
    piece_ = !atLineStart_;
    pos_ += consumed;
    atLineStart_ = whole;
    if (!statusRead_) statusRead_ = true;
    return int(content);
  }
}

int MailLineReader::skipToEnd() {
  char line[MAIL_LINE_MAX + 1];
  for (;;) {
    const int r = readLine(line);
    if (r == kEnd) return 1;
    if (r < 0) return 0;
  }
}
