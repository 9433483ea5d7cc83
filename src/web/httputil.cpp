#include "web/httputil.h"

#include <cstdio>
#include <cstring>

#include "core/ticks.h"
#include "core/utils.h"

namespace {

// A form value's digit: only '0'-'9' and 'A'-'F' count, anything else is 0.
int formDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

struct MimeRow {
  const char* extension;
  const char* type;
};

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
  char* out = path;
  const char* in = path;
  while (*in) {
    const char c = *in++;
    *out++ = c;
    if (c != '/') continue;
    for (;;) {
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

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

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
  if (strlen(path) > 15 && strncmp(path, kHelp, sizeof kHelp - 1) == 0) {
    language[0] = path[sizeof kHelp - 1];
    language[1] = path[sizeof kHelp];
    language[2] = 0;
  }
}

void httpDate(char* field, time_t t) {
  if (t == 0) t = calendarTime();
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday % 7],
           tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  memcpy(field, text, kHttpDateLength);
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
