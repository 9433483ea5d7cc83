#pragma once
// The pieces of mail reading that work on bytes alone: the line reader under
// every multi-line POP3 reply, the keyword match and the subject grammar of
// mail commands, header names, Content-Type values and boundaries, and the
// base64 and quoted-printable decoders. The mail client (mailclient.h) runs
// them over what its POP3 connection receives.
#include <cstdint>
#include <functional>
#include <string>

// Tokens of content types and transfer encodings; 25 also means "no keyword".
constexpr int MAIL_TOKEN_NONE = 25;
constexpr int MAIL_TYPE_TEXT = 26;
constexpr int MAIL_TYPE_APPLICATION = 27;
constexpr int MAIL_TYPE_MULTIPART = 28;
constexpr int MAIL_TYPE_IMAGE = 29;
constexpr int MAIL_ENC_7BIT = 31;
constexpr int MAIL_ENC_8BIT = 32;
constexpr int MAIL_ENC_BASE64 = 33;
constexpr int MAIL_ENC_QUOTED = 34;

// Command codes of a mail subject.
constexpr int MAILCMD_NONE = 0;
constexpr int MAILCMD_GET_STATUS = 6;
constexpr int MAILCMD_GET_SERVICEPAGE = 7;
constexpr int MAILCMD_PRINT = 8;
constexpr int MAILCMD_PRINT_ATTACHMENT = 9;
constexpr int MAILCMD_GET_HIDDEN = 10;
constexpr int MAILCMD_GET_PARAMETERS = 11;
constexpr int MAILCMD_GET_FILELIST = 12;
constexpr int MAILCMD_GET_JOBHISTORY = 13;
constexpr int MAILCMD_GET_PAGECOUNTER = 14;
constexpr int MAILCMD_SET_PARAMETERS = 15;
constexpr int MAILCMD_UPDATE = 16;
constexpr int MAILCMD_REPLY = 17;
constexpr int MAILCMD_ERASE = 18;
constexpr int MAILCMD_CLEAN_MAILQUEUE = 19;

// The longest line handed out; a longer one comes as several.
constexpr int MAIL_LINE_MAX = 255;
// The longest boundary text kept.
constexpr int MAIL_BOUNDARY_MAX = 127;

// The keyword table of the subject grammar, tried in order.
struct MailKeyword {
  const char* keyword;
  int length;
  int token;
};
extern const MailKeyword mailKeywords[25];

// Whether text (length bytes) begins with keyword, a capital letter of the
// text matching the keyword's small one, and the keyword ends there (end of
// text, NUL, blank, tab, CR, LF or '/'): the keyword's length, else 0.
int matchKeyword(const char* text, int length, const char* keyword, int keywordLength);
// Skips blanks and tabs, lowering *remaining by one each; the count skipped.
int skipCountedBlanks(const char** cursor, int* remaining);
// The token of the next word (the cursor moves past a matched keyword); 25 at
// the end of the text or for a word that is no keyword.
int nextKeyword(const char** cursor, int* remaining);
// The command code of a subject: "cmd: <command> <comment>".
int parseCommand(const char* subject, int length);

// Whether a header line's name (the text before its ':') is name, compared
// whole and without regard to case: the value's offset, else -1.
int headerValue(const char* line, int length, const char* name);
// The token of a Content-Type value ("multipart/mixed; boundary=..."). For a
// multipart type the boundary parameter goes to boundary (up to 127 bytes, not
// terminated) and its length to *boundaryLength; a multipart type without a
// usable boundary gives 25. An unquoted boundary ends at ';' or a blank, a
// quoted one at its closing quote.
int parseContentType(const char* value, int length, char* boundary, int* boundaryLength);
// The transfer-encoding token of a value; 25 for none of them.
int parseTransferEncoding(const char* value, int length);
// The address in a From value: the text inside its last "<...>", else the
// whole value (blanks around it dropped). Its offset; *length becomes its length.
int fromAddress(const char* value, int* length);
// Whether line is a delimiter line of boundary: "--" and the boundary, then
// the line end, blanks or "--". 0 not one, 1 a part starts, 2 the closing one.
int boundaryLine(const char* line, int length, const char* boundary, int boundaryLength);

// Replaces each '=' and two hexadecimal digits by their byte; *length shrinks.
void decodeQuotedPrintable(char* line, int* length);

// The base64 decoder's values still waiting for a group of four.
struct Base64State {
  uint8_t values[4] = {};
  int count = 0;
};
// Decodes the text into out (room for length * 3 / 4 + 3 bytes), skipping
// characters outside the alphabet; *produced gets the count. A '-' (the start
// of the closing boundary line) ends the data: the waiting values are flushed
// and the result is 1. Otherwise 0, and the values wait for the next call.
int decodeBase64(Base64State& state, const char* text, int length, uint8_t* out, int* produced);

// Lines out of the replies of a POP3 server: lines end with CR LF; a line over
// 255 characters comes as several, and only the start of a line is one. In the
// data of a multi-line reply a leading '.' is dropped, and only the whole line
// "." ends it (MailLineReader::kEnd). An optional budget caps the data bytes
// read; running past it fails the read, as a failed receive does. After a
// failure every read fails; after the end every read gives the end, until the
// next reply begins.
class MailLineReader {
public:
  static constexpr int kEnd = -2;
  // Appends the next received bytes to chunk; false when nothing more comes.
  using Fetch = std::function<bool(std::string& chunk)>;

  explicit MailLineReader(Fetch fetch) : fetch_(std::move(fetch)) {}

  // A new reply whose first bytes are data; multiLine: data lines up to "."
  // follow its status line. Anything left of the reply before is dropped.
  void begin(const char* data, size_t length, bool multiLine);
  // At most bytes of data lines from now on (negative: no cap).
  void setBudget(int64_t bytes) { budget_ = bytes; }
  // The next line into line (room for 256 bytes, terminated): its length, kEnd
  // or -1.
  int readLine(char* line);
  // Reads to the end of the multi-line reply: 1 at its end, 0 on a failure.
  int skipToEnd();
  // Whether a multi-line reply is still being read (neither ended nor failed).
  bool inReply() const { return multiLine_ && !ended_ && !failed_; }
  bool failed() const { return failed_; }
  // Whether the line read last began inside a line the cut split.
  bool lastWasPiece() const { return piece_; }

private:
  Fetch fetch_;
  std::string pending_;
  size_t pos_ = 0;
  bool multiLine_ = false;
  bool statusRead_ = false;
  bool atLineStart_ = true;
  bool piece_ = false;
  bool ended_ = false;
  bool failed_ = false;
  int64_t budget_ = -1;
};
