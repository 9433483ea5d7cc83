/*
 * Implements the text helpers declared in the header. The path routines rewrite the caller's
 * buffer in place, with a write cursor that never runs ahead of the read cursor, so the text never
 * grows. sameOrigin works on string_views over the bytes it is given. It splits the URL's
 * authority and the Host value with splitAuthority, then compares the ports and the case-folded
 * hosts. httpDate keeps its last formatted text for each thread and formats again only when the
 * second changes.
 */
#include "web/httputil.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/ticks.h"
#include "core/utils.h"

namespace {

// A form value's digit: only '0'-'9' and 'A'-'F' count, anything else is 0.
int formDigit(char c) {
  // Lower-case hex letters are not digits here: "%2f" gives 2*16+0, a blank.
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

struct MimeRow {
  const char* extension;
  const char* type;
};

// The extension is upper-cased before lookup, so every row must be upper case; the first match
// wins.
constexpr MimeRow kMimeTypes[] = {
    {"JPG", "image/jpeg"},  {"JPEG", "image/jpeg"},
    {"JPE", "image/jpeg"},  {"GIF", "image/gif"},
    {"PNG", "image/png"},   {"CSS", "text/css"},
    {"TXT", "text/plain"},  {"TEXT", "text/plain"},
    {"BIN", "application/octet-stream"},
    {"ZIP", "application/zip"}, {"GZ", "application/zip"},
    {"PHP", "application/x-httpd-php"},
    {"CGI", "application/x-httpd-cgi"},
    {"JS", "application/x-javascript"},
};

// Drops the run of "/", "./" and "../" after each slash, and a "." or ".." at the end.
void dropDotSteps(char* path) {
  // out trails in, so the copy never overwrites unread text. "/a/../b" becomes "/a/b": ".." is
  // dropped, not resolved against "a".
  char* out = path;
  const char* in = path;
  while (*in) {
    const char c = *in++;
    *out++ = c;
    if (c != '/') continue;
    for (;;) {
      // Collapses repeated slashes: "//./x" gives "/x".
      if (in[0] == '/') {
        ++in;
      } else if (in[0] == '.' && (in[1] == '/' || in[1] == 0)) {
        in += in[1] ? 2 : 1;
      } else if (in[0] == '.' && in[1] == '.' && (in[2] == '/' || in[2] == 0)) {
        in += in[2] ? 3 : 2;
      } else {
        break;
      }
    }
  }
  *out = 0;
}

bool blankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(const char* text, size_t length) {
  while (length > 0 && blankOrTab(text[length - 1])) --length;
  return {text, length};
}

// "host[:port]", the host a name, an IPv4 address or an IPv6 address in brackets: false when
// it is none of these. A missing or empty port is defaultPort.
bool splitAuthority(std::string_view text, int defaultPort, std::string_view* host, int* port) {
  size_t hostEnd;
  if (!text.empty() && text[0] == '[') {
    hostEnd = text.find(']');
    // Rejects a missing ']' and an empty "[]". The host that is kept includes its brackets.
    if (hostEnd == std::string_view::npos || hostEnd < 2) return false;
    ++hostEnd;
  } else {
    // find gives npos when there is no ':'; min turns that into the whole text.
    hostEnd = std::min(text.find(':'), text.size());
    // Rejects an empty host, user information ('@') and stray brackets.
    if (hostEnd == 0 || text.substr(0, hostEnd).find_first_of("@[]") != std::string_view::npos)
      return false;
  }
  *host = text.substr(0, hostEnd);
  std::string_view rest = text.substr(hostEnd);
  *port = defaultPort;
  if (rest.empty()) return true;
  if (rest[0] != ':') return false;
  rest.remove_prefix(1);
  if (rest.empty()) return true;
  // More than five digits are refused before the loop, so n cannot overflow. "65536" passes this
  // check but fails the range test.
  if (rest.size() > 5) return false;
  int n = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  *port = n;
  return true;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only ASCII letters are folded.
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// "content-type" becomes "CONTENT_TYPE".
char* headerNameUpper(char* text) {
  for (char* p = text; *p; ++p) {
    if (*p == '-') *p = '_';
    else if (*p >= 'a' && *p <= 'z') *p = char(*p - 'a' + 'A');
  }
  return text;
}

const char* mimeType(const char* path) {
  if (!path) return "text/html";
  const char* dot = strrchr(path, '.');
  if (!dot) return "text/html";
  // snprintf cuts a longer extension to 11 characters, and no row is that long, so such an
  // extension falls through to "text/html".
  char extension[12];
  snprintf(extension, sizeof extension, "%s", dot + 1);
  headerNameUpper(extension);
  for (const MimeRow& row : kMimeTypes)
    if (strcmp(extension, row.extension) == 0) return row.type;
  return "text/html";
}

int splitUrl(char* target, char** query) {
  if (query) *query = nullptr;
  char* out = target;
  const char* in = target;
  for (; *in; ++in) {
    if (*in == '%') {
      const int high = hexDigitValue(in[1]);
      const int low = high < 0 ? -1 : hexDigitValue(in[2]);
      // A NUL would end the path early: "/a.css%00.html" is no name of "/a.css".
      if (low < 0 || high * 16 + low == 0) return 0;
      *out++ = char(high * 16 + low);
      in += 2;
    } else if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '?') {
      if (query) *query = const_cast<char*>(in + 1);
      break;
    } else if (*in == '#') {
      // Text after '#' is a fragment, but a '?' inside it still yields the query: "/p#f?x=1" gives
      // path "/p" and query "x=1".
      const char* mark = strchr(in, '?');
      if (query && mark) *query = const_cast<char*>(mark + 1);
      break;
    } else {
      *out++ = *in;
    }
  }
  // The query stays where it is: the decoded path is never longer than its text.
  *out = 0;
  return 1;
}

void normalizePath(char* path, char* language) {
  dropDotSteps(path);
  if (!language) return;
  // A suffix "_xy" before a '.' or the end.
  for (char* p = path; *p; ++p) {
    // Needs a non-digit letter, a second character, and then '.' or the end. "/index_de.html"
    // yields "de" and "/index.html".
    if (p[0] != '_' || !p[1] || (p[1] >= '0' && p[1] <= '9') || !p[2]) continue;
    if (p[3] != '.' && p[3] != 0) continue;
    language[0] = p[1];
    language[1] = p[2];
    language[2] = 0;
    memmove(p, p + 3, strlen(p + 3) + 1);
    // The cut may leave a "." or ".." step at the end ("/.._de"): it goes too.
    dropDotSteps(path);
    return;
  }
  static constexpr char kHelp[] = "/help/help";
  // kHelp is 10 characters, so the code comes from path[10] and path[11]: "/help/helpde.html"
  // gives "de".
  if (strlen(path) > 15 && strncmp(path, kHelp, sizeof kHelp - 1) == 0) {
    language[0] = path[sizeof kHelp - 1];
    language[1] = path[sizeof kHelp];
    language[2] = 0;
  }
}

void httpDate(char* field, time_t t) {
  if (t == 0) t = calendarTime();
  // The last time formatted by this thread: a reply's Date is its predecessor's within a second.
  thread_local time_t keptTime = 0;
  thread_local char kept[64];
  // Formats only when the second differs from the last one this thread formatted.
  if (t != keptTime || t == 0) {
    struct tm tm {};
    gmtime_r(&t, &tm);
    // The modulo keeps the table indices in range.
    snprintf(kept, sizeof kept, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday % 7],
             tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
             tm.tm_sec);
    keptTime = t;
  }
  // Exactly kHttpDateLength bytes are copied; the caller terminates the field if it needs to.
  memcpy(field, kept, kHttpDateLength);
}

const char* htmlEntity(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#39;";
    default: return nullptr;
  }
}

void formDecode(char* text) {
  char* out = text;
  for (const char* in = text; *in; ++in) {
    if (*in == '+') {
      *out++ = ' ';
    } else if (*in == '%' && in[1] && in[2]) {
      *out++ = char(formDigit(in[1]) * 16 + formDigit(in[2]));
      in += 2;
    } else {
      *out++ = *in;
    }
  }
  *out = 0;
}

bool sameOrigin(const char* url, size_t length, const char* host, size_t hostLength,
                int defaultPort) {
  // A missing Origin, Referer or Host never matches.
  if (!url || !host) return false;
  std::string_view rest = trimmed(url, length);
  int schemePort;
  if (rest.size() >= 7 && equalIgnoringCase(rest.substr(0, 7), "http://")) {
    schemePort = 80;
    rest.remove_prefix(7);
  } else if (rest.size() >= 8 && equalIgnoringCase(rest.substr(0, 8), "https://")) {
    schemePort = 443;
    rest.remove_prefix(8);
  } else {
    return false;
  }
  const std::string_view authority = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  std::string_view urlHost, sentHost;
  int urlPort, sentPort;
  return splitAuthority(authority, schemePort, &urlHost, &urlPort) &&
         splitAuthority(trimmed(host, hostLength), defaultPort, &sentHost, &sentPort) &&
         urlPort == sentPort && equalIgnoringCase(urlHost, sentHost);
}
