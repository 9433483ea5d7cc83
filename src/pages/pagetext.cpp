/*
 * Turns the raw bytes that the configuration pages read into display texts. For the
 * interface-address listing, nextField splits each line into blank-separated fields, the address
 * is checked two hex digits per byte, and the four numbers after it are checked by hexNumber.
 * listInet6Addresses runs parseInet6Line over each newline-ended line and formats the matching
 * addresses with inet_ntop. The other functions stand alone: event times, signal-level bands, a
 * security code from scan flags, and JavaScript string escaping, which wifiSetting combines with
 * that code. No file-level state exists; each call works from its arguments.
 */
#include "pages/pagetext.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "core/utils.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next field from *at up to end: its start and length; false when there is none.
bool nextField(const char*& at, const char* end, const char** field, size_t* length) {
  while (at < end && isBlank(*at)) ++at;
  const char* start = at;
  while (at < end && !isBlank(*at)) ++at;
  *field = start;
  *length = size_t(at - start);
  // An empty field means only blanks were left, and at then sits at end, so every later call also
  // returns false.
  return *length > 0;
}

// A hexadecimal number of 1 to 8 digits.
bool hexNumber(const char* field, size_t length, uint32_t* out) {
  // More than 8 digits would overflow 32 bits, so such a field is refused rather than wrapped;
  // "1a" gives 0x1a, which is 26.
  if (length == 0 || length > 8) return false;
  uint32_t value = 0;
  for (size_t i = 0; i < length; ++i) {
    const int d = hexDigitValue(field[i]);
    if (d < 0) return false;
    value = value << 4 | uint32_t(d);
  }
  *out = value;
  return true;
}

}  // namespace

bool parseInet6Line(const char* line, size_t length, Inet6Line* out) {
  if (!line || !out) return false;
  while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
  const char* at = line;
  const char* end = line + length;
  const char* field;
  size_t n;
  // The address field must be exactly 32 hex digits, two per byte with the high digit first, so
  // "fe" becomes 0xfe.
  if (!nextField(at, end, &field, &n) || n != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int high = hexDigitValue(field[2 * i]), low = hexDigitValue(field[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out->address[i] = uint8_t(high << 4 | low);
  }
  // The four numbers are read in their line order; a failure returns false and leaves out partly
  // written.
  uint32_t* numbers[] = {&out->index, &out->prefix, &out->scope, &out->flags};
  for (uint32_t* number : numbers)
    if (!nextField(at, end, &field, &n) || !hexNumber(field, n, number)) return false;
  // The name must fit with its terminator, so it can have at most 15 characters in the 16-byte
  // field.
  if (!nextField(at, end, &field, &n) || n >= sizeof out->name) return false;
  memcpy(out->name, field, n);
  out->name[n] = 0;
  // Nothing may follow the name.
  const char* rest;
  size_t restLength;
  // A sixth field makes the whole line invalid.
  return !nextField(at, end, &rest, &restLength);
}

std::vector<std::string> listInet6Addresses(const char* text, size_t length, const char* name) {
  std::vector<std::string> found;
  if (!text || !name) return found;
  const char* end = text + length;
  for (const char* line = text; line < end;) {
    // The last line may have no newline; it then runs to end.
    const char* lineEnd = static_cast<const char*>(memchr(line, '\n', size_t(end - line)));
    if (!lineEnd) lineEnd = end;
    Inet6Line parsed;
    char shown[INET6_ADDRSTRLEN];
    // A line counts only when it parses, names exactly this interface, and inet_ntop formats it,
    // for example as "fe80::1".
    if (parseInet6Line(line, size_t(lineEnd - line), &parsed) && strcmp(parsed.name, name) == 0 &&
        inet_ntop(AF_INET6, parsed.address, shown, sizeof shown))
      found.emplace_back(shown);
    line = lineEnd + 1;
  }
  return found;
}

std::string relayEventTime(uint32_t time) {
  const time_t t = time_t(time);
  struct tm shown {};
  char text[64];
  // A value whose local-time year is after 2015 is shown as a date; smaller values, such as
  // seconds since start, take the duration branch below.
  if (localtime_r(&t, &shown) && shown.tm_year + 1900 > 2015) {
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", shown.tm_year + 1900,
             shown.tm_mon + 1, shown.tm_mday, shown.tm_hour, shown.tm_min, shown.tm_sec);
    return text;
  }
  // A duration: the uptime's own fields, read as a time after the epoch in UTC, so that no
  // time zone shifts them.
  gmtime_r(&t, &shown);
  // Subtracting the epoch's own fields turns the UTC date into elapsed units: 90061 seconds is
  // 1970-01-02 01:01:01, which prints as "0000-00-01 01:01:01".
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", shown.tm_year - 70, shown.tm_mon,
           shown.tm_mday - 1, shown.tm_hour, shown.tm_min, shown.tm_sec);
  return text;
}

int wifiPictureLevel(int dbm) {
  // Bands are tested from the strongest down; -70 dBm misses -44 and -64 and meets -74, giving 60.
  if (dbm >= -44) return 100;
  if (dbm >= -64) return 80;
  if (dbm >= -74) return 60;
  if (dbm >= -84) return 40;
  if (dbm >= -89) return 20;
  return 0;
}

int wifiSecurityCode(const char* flags) {
  if (!flags) return 0;
  // Flags with no "WPA" at all give 0.
  const char* from = strstr(flags, "WPA");
  if (!from) return 0;
  // When "WPA2" appears, the search for PSK and the ciphers starts there instead of at the first
  // "WPA".
  const char* wpa2 = strstr(flags, "WPA2");
  const bool second = wpa2 != nullptr;
  if (second) from = wpa2;
  const char* psk = strstr(from, "PSK");
  if (!psk) return 0;
  const bool ccmp = strstr(psk, "CCMP") != nullptr;
  // Ciphers are looked for only after "PSK": "[WPA2-PSK-CCMP]" has CCMP and no TKIP, giving 6;
  // TKIP alone gives 5 for WPA2 and 3 for WPA.
  if (strstr(psk, "TKIP")) return ccmp ? (second ? 8 : 7) : (second ? 5 : 3);
  return ccmp ? (second ? 6 : 4) : 0;
}

std::string jsString(const char* text) {
  std::string out = "'";
  // A null text gives the empty literal ''.
  for (const char* p = text ? text : ""; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    // Each listed byte becomes a \xNN escape, so '<' is written as \x3c; bytes from 0x80 upward
    // pass unchanged because c is unsigned.
    if (c < 0x20 || c == 0x7f || c == '\'' || c == '"' || c == '\\' || c == '<' || c == '>' ||
        c == '&') {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

std::string wifiSetting(const char* ssid, const char* flags, int channel) {
  // "IBSS" in the flags marks an ad-hoc entry.
  const bool adhoc = flags && strstr(flags, "IBSS");
  char tail[48];
  // The channel is written one lower: a WPA2-PSK CCMP infrastructure entry "home" on channel 6
  // gives "'home',6,0,5".
  snprintf(tail, sizeof tail, ",%d,%d,%d", wifiSecurityCode(flags), adhoc ? 1 : 0, channel - 1);
  return jsString(ssid) + tail;
}
