/*
 * Text conversions used across the supplicant: hex and MAC parsing and formatting, C-style
 * escaping and its inverse, decoding of configuration values, frequency range lists,
 * zero-terminated int arrays, random locally administered addresses and tokenizing. Writers
 * bounded by a caller's size cut their output to fit. Parsers return -1 or null on malformed input
 * and may leave partial output behind. The int-array helpers grow through wpa_realloc_array and
 * treat a null array as empty.
 */
#include "utils/text.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "utils/os.h"

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The second character is read only when the first is a hex digit, so a terminator in text[0]
// stops the read there.
int hexByte(const char* text) {
  const int hi = hexDigit(text[0]);
  if (hi < 0) return -1;
  const int lo = hexDigit(text[1]);
  if (lo < 0) return -1;
  return hi << 4 | lo;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Needs 2n hex characters. A terminator is not a hex digit, so short text fails with -1, and the
// bytes before the failure are already written.
int wpa_hex_to_bin(const char* text, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const int b = hexByte(text + 2 * i);
    if (b < 0) return -1;
    out[i] = static_cast<uint8_t>(b);
  }
  return 0;
}

// Writes only whole pairs while at least three bytes remain (two digits plus the terminator). With
// size 7 and 4 input bytes, three pairs fit and 6 is returned.
int wpa_bin_to_hex_case(char* out, size_t size, const uint8_t* bytes, size_t n, int upper) {
  if (size == 0) return 0;
  size_t pos = 0;
  for (size_t i = 0; i < n && size - pos > 2; i++) {
    snprintf(out + pos, size - pos, upper ? "%02X" : "%02x", bytes[i]);
    pos += 2;
  }
  out[pos] = '\0';
  return static_cast<int>(pos);
}

int wpa_bin_to_hex(char* out, size_t size, const uint8_t* bytes, size_t n) {
  return wpa_bin_to_hex_case(out, size, bytes, n, 0);
}

// Accepts exactly the 17-character form xx:xx:xx:xx:xx:xx. Whatever follows is left for the caller
// to check.
int wpa_parse_mac(const char* text, uint8_t* out) {
  for (int i = 0; i < 6; i++) {
    const int b = hexByte(text);
    if (b < 0) return -1;
    out[i] = static_cast<uint8_t>(b);
    text += 2;
    if (i < 5 && *text++ != ':') return -1;
  }
  return 0;
}

// After the 17 address characters, an end of string or whitespace means an exact match with an
// all-ff mask. "/mask" is accepted only when mask_allowed, and text after the mask is not checked.
int wpa_parse_mac_mask(const char* text, uint8_t* address, uint8_t* mask, int mask_allowed) {
  if (wpa_parse_mac(text, address)) return -1;
  const char end = text[17];
  if (end == '\0' || isSpace(end)) {
    memset(mask, 0xff, 6);
    return 0;
  }
  if (mask_allowed && end == '/') return wpa_parse_mac(text + 18, mask) ? -1 : 0;
  return -1;
}

// Any run of ':', '.' or '-' is skipped before each pair. The return is the count of characters
// consumed: 12 for "001122334455" and 14 for "0011.2233.4455".
int wpa_parse_mac_relaxed(const char* text, uint8_t* out) {
  const char* pos = text;
  for (int i = 0; i < 6; i++) {
    while (*pos == ':' || *pos == '.' || *pos == '-') pos++;
    const int b = hexByte(pos);
    if (b < 0) return -1;
    out[i] = static_cast<uint8_t>(b);
    pos += 2;
  }
  return static_cast<int>(pos - text);
}

// Leaves the mask out when every mask byte is ff, so the output reads back through
// wpa_parse_mac_mask. Returns -1 when the text does not fit.
int wpa_format_mac_mask(char* out, size_t size, const uint8_t* a, const uint8_t* m) {
  bool full = true;
  for (int i = 0; i < 6; i++) full = full && m[i] == 0xff;
  int n;
  if (full) {
    n = snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  } else {
    n = snprintf(out, size, "%02x:%02x:%02x:%02x:%02x:%02x/%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2],
                 a[3], a[4], a[5], m[0], m[1], m[2], m[3], m[4], m[5]);
  }
  return n < 0 || static_cast<size_t>(n) >= size ? -1 : n;
}

// Treats the bytes as a big-endian counter that carries from the last byte: 00 ff becomes 01 00,
// and ff ff wraps to 00 00.
void wpa_counter_increment(uint8_t* bytes, size_t n) {
  for (size_t i = n; i > 0; i--) {
    if (++bytes[i - 1] != 0) break;
  }
}

// Returns the characters actually written, clamped to size - 1 when the text is cut, so callers
// can advance a position without passing the buffer's end. An error gives 0.
int wpa_snprintf_len(char* out, size_t size, const char* format, ...) {
  if (size == 0) return 0;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(out, size, format, args);
  va_end(args);
  if (n < 0) return 0;
  return static_cast<size_t>(n) >= size ? static_cast<int>(size - 1) : n;
}

// When the text does not fit, the partial append is cut off by re-terminating at the old length.
// len stays unchanged and the buffer keeps only whole additions.
int wpa_text_add(wpa_text_buf* t, const char* format, ...) {
  if (t->len >= t->size) return -1;
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(t->buf + t->len, t->size - t->len, format, args);
  va_end(args);
  if (n < 0 || static_cast<size_t>(n) >= t->size - t->len) {
    t->buf[t->len] = '\0';
    return -1;
  }
  t->len += static_cast<size_t>(n);
  return 0;
}

// Each step needs at least five free bytes (the longest escape \xNN plus the terminator), so the
// output stops early rather than splitting an escape. Quote and backslash are escaped so the
// result can sit inside quotes. Returns the length without the terminator.
size_t wpa_escape_text(char* out, size_t size, const uint8_t* bytes, size_t n) {
  if (size == 0) return 0;
  size_t pos = 0;
  for (size_t i = 0; i < n && size - pos >= 5; i++) {
    const uint8_t c = bytes[i];
    char escaped = 0;
    switch (c) {
      case '\t': escaped = 't'; break;
      case '\n': escaped = 'n'; break;
      case '\r': escaped = 'r'; break;
      case 0x1b: escaped = 'e'; break;
      case '"': escaped = '"'; break;
      case '\\': escaped = '\\'; break;
      default: break;
    }
    if (escaped) {
      out[pos++] = '\\';
      out[pos++] = escaped;
    } else if (c >= 32 && c <= 126) {
      out[pos++] = static_cast<char>(c);
    } else {
      pos += static_cast<size_t>(snprintf(out + pos, size - pos, "\\x%02x", c));
    }
  }
  out[pos] = '\0';
  return pos;
}

// Stops one byte short of size to leave room for the terminator. \x takes one or two hex digits,
// and "\x" with no digit gives a literal 'x'. An octal escape takes up to three digits: "\101"
// gives 65, and "\777" (511) is cut to the byte 255. The output may contain zero bytes, so the
// returned length counts.
size_t wpa_unescape_text(uint8_t* out, size_t size, const char* text) {
  size_t len = 0;
  const char* pos = text;
  while (*pos && len + 1 < size) {
    if (*pos != '\\') {
      out[len++] = static_cast<uint8_t>(*pos++);
      continue;
    }
    pos++;
    const char c = *pos;
    if (!c) break;  // a lone backslash at the end escapes nothing
    pos++;
    switch (c) {
      case 'n': out[len++] = '\n'; break;
      case 'r': out[len++] = '\r'; break;
      case 't': out[len++] = '\t'; break;
      case 'e': out[len++] = 0x1b; break;
      case 'x': {
        const int hi = hexDigit(*pos);
        if (hi < 0) {
          out[len++] = 'x';
          break;
        }
        pos++;
        const int lo = hexDigit(*pos);
        if (lo < 0) {
          out[len++] = static_cast<uint8_t>(hi);
        } else {
          out[len++] = static_cast<uint8_t>(hi << 4 | lo);
          pos++;
        }
        break;
      }
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        unsigned value = static_cast<unsigned>(c - '0');
        for (int digits = 1; digits < 3 && *pos >= '0' && *pos <= '7'; digits++) value = value * 8 + (*pos++ - '0');
        out[len++] = static_cast<uint8_t>(value);
        break;
      }
      default: out[len++] = static_cast<uint8_t>(c); break;  // '\\', '"' and any other
    }
  }
  // With size 0 nothing is written and 0 is returned.
  if (len < size) out[len] = '\0';
  return len;
}

// Uses a single static buffer, so each call overwrites the previous result. Escaping stops once
// fewer than five of its 129 bytes are free, so a long SSID full of escapes comes back cut short.
const char* wpa_ssid_to_text(const uint8_t* ssid, size_t length) {
  static char text[129];
  if (!ssid) {
    text[0] = '\0';
    return text;
  }
  wpa_escape_text(text, sizeof text, ssid, length);
  return text;
}

int wpa_has_nonprint(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Anything outside 32..126 counts, including bytes 128 and above.
    if (bytes[i] < 32 || bytes[i] > 126) return 1;
  }
  return 0;
}

int wpa_has_ctrl_char(const uint8_t* bytes, size_t n) {
  for (size_t i = 0; i < n; i++) {
    // Only bytes below 32 and 127 count, so bytes 128 and above pass.
    if (bytes[i] < 32 || bytes[i] == 127) return 1;
  }
  return 0;
}

int wpa_has_newline(const char* text) {
  for (; *text; text++) {
    if (*text == '\n' || *text == '\r') return 1;
  }
  return 0;
}

// Zero is not counted as a control character.
int wpa_is_ctrl_char(int c) { return c > 0 && c < 32; }

char* wpa_dup_bytes_as_string(const uint8_t* bytes, size_t n) {
  // n == SIZE_MAX is refused because n + 1 would wrap to 0.
  if (!bytes || n == SIZE_MAX) return nullptr;
  char* s = static_cast<char*>(malloc(n + 1));
  if (!s) return nullptr;
  memcpy(s, bytes, n);
  s[n] = '\0';
  return s;
}

// Accepts three forms: "..." copied verbatim, P"..." unescaped, or an even-length hex string. The
// closing quote must be the last character. strrchr finds the last quote, and when that is the
// opening one the value is refused. P"a\tb" decodes to 3 bytes. The output is terminated, and
// *length excludes the terminator.
uint8_t* wpa_value_decode(const char* text, size_t* length) {
  const size_t textLength = strlen(text);
  if (text[0] == '"' || (text[0] == 'P' && text[1] == '"')) {
    const char* open = text[0] == '"' ? text : text + 1;
    const char* close = strrchr(text, '"');
    if (close == open || close[1] != '\0') return nullptr;
    const size_t inner = static_cast<size_t>(close - open - 1);
    auto* out = static_cast<uint8_t*>(malloc(inner + 1));
    if (!out) return nullptr;
    if (open == text) {
      memcpy(out, open + 1, inner);
      out[inner] = '\0';
      *length = inner;
      return out;
    }
    // Unescaped from a terminated copy of the quoted part: never longer than the text.
    char* quoted = wpa_dup_bytes_as_string(reinterpret_cast<const uint8_t*>(open + 1), inner);
    if (!quoted) {
      free(out);
      return nullptr;
    }
    *length = wpa_unescape_text(out, inner + 1, quoted);
    out[*length] = '\0';
    free(quoted);
    return out;
  }
  // Odd-length text or a non-hex character gives null. An empty string decodes to zero bytes.
  if (textLength % 2) return nullptr;
  auto* out = static_cast<uint8_t*>(malloc(textLength / 2 + 1));
  if (!out) return nullptr;
  if (wpa_hex_to_bin(text, out, textLength / 2)) {
    free(out);
    return nullptr;
  }
  out[textLength / 2] = '\0';
  *length = textLength / 2;
  return out;
}

// Finds the value's extent first: for "..." up to the first closing quote, for P"..." skipping
// backslash pairs so an escaped quote does not end it, otherwise up to the first space. That
// extent is then decoded. Only 1 to sizeof ssid bytes are accepted; an empty or longer value gives
// -1 with length 0.
int wpa_parse_ssid_text(const char* text, wpa_ssid_value* out) {
  // Emptied first: a refused value never leaves an earlier SSID to be reported as parsed.
  out->length = 0;
  const char* end;
  if (text[0] == '"') {
    end = strchr(text + 1, '"');
    end = end ? end + 1 : text + strlen(text);
  } else if (text[0] == 'P' && text[1] == '"') {
    end = text + 2;
    while (*end && *end != '"') end += (*end == '\\' && end[1]) ? 2 : 1;
    if (*end) end++;
  } else {
    end = text;
    while (*end && *end != ' ') end++;
  }
  char* value = wpa_dup_bytes_as_string(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(end - text));
  if (!value) return -1;
  size_t length = 0;
  uint8_t* ssid = wpa_value_decode(value, &length);
  free(value);
  if (!ssid) return -1;
  if (length <= sizeof out->ssid) {
    memcpy(out->ssid, ssid, length);
    out->length = length;
  }
  free(ssid);
  return out->length ? 0 : -1;
}

namespace {

// A decimal number at text, saturating at UINT_MAX; the end of its digits in *end.
unsigned parseUnsigned(const char* text, const char** end) {
  // Skips leading spaces, and text with no digits gives 0. "99999999999" saturates to 4294967295.
  unsigned long long value = 0;
  const char* pos = text;
  while (*pos == ' ') pos++;
  while (*pos >= '0' && *pos <= '9') {
    value = std::min<unsigned long long>(value * 10 + static_cast<unsigned>(*pos - '0'), UINT32_MAX);
    pos++;
  }
  *end = pos;
  return static_cast<unsigned>(value);
}

}  // namespace

// Reads comma-separated entries, each "N" or "N-M". A hyphen belongs to the entry only when it
// comes before the next comma, and a non-numeric entry reads as 0. "2412,5180-5240" gives
// {2412,2412} and {5180,5240}. The old list is replaced only at the end, so a failed allocation
// keeps it. Empty text gives a null, empty list.
int wpa_freq_range_parse(wpa_freq_range_list* list, const char* text) {
  wpa_freq_range* ranges = nullptr;
  unsigned count = 0;
  const char* pos = text;
  while (pos && *pos) {
    auto* grown = static_cast<wpa_freq_range*>(wpa_realloc_array(ranges, count + 1, sizeof *ranges));
    if (!grown) {
      free(ranges);
      return -1;
    }
    ranges = grown;
    const char* end;
    wpa_freq_range& r = ranges[count++];
    r.min = parseUnsigned(pos, &end);
    const char* comma = strchr(pos, ',');
    const char* hyphen = strchr(pos, '-');
    r.max = hyphen && (!comma || hyphen < comma) ? parseUnsigned(hyphen + 1, &end) : r.min;
    pos = comma ? comma + 1 : nullptr;
  }
  free(list->range);
  list->range = ranges;
  list->num = count;
  return 0;
}

int wpa_freq_range_contains(const wpa_freq_range_list* list, unsigned frequency) {
  for (unsigned i = 0; i < list->num; i++) {
    // Both bounds are inclusive.
    if (frequency >= list->range[i].min && frequency <= list->range[i].max) return 1;
  }
  return 0;
}

char* wpa_freq_range_text(const wpa_freq_range_list* list) {
  if (!list->num) return nullptr;
  // Allows 24 bytes per entry: two 10-digit numbers, a hyphen and a comma need 22.
  const size_t size = static_cast<size_t>(list->num) * 24 + 1;
  char* text = static_cast<char*>(malloc(size));
  if (!text) return nullptr;
  size_t pos = 0;
  text[0] = '\0';
  for (unsigned i = 0; i < list->num; i++) {
    const wpa_freq_range& r = list->range[i];
    const char* sep = i ? "," : "";
    const int n = r.min == r.max ? snprintf(text + pos, size - pos, "%s%u", sep, r.min)
                                 : snprintf(text + pos, size - pos, "%s%u-%u", sep, r.min, r.max);
    if (n < 0 || static_cast<size_t>(n) >= size - pos) {
      free(text);
      return nullptr;
    }
    pos += static_cast<size_t>(n);
  }
  return text;
}

void wpa_freq_range_clear(wpa_freq_range_list* list) {
  free(list->range);
  list->range = nullptr;
  list->num = 0;
}

size_t wpa_int_array_len(const int* a) {
  // The array ends at its first 0, so 0 cannot be stored as a value.
  size_t n = 0;
  while (a && a[n]) n++;
  return n;
}

// On a failed allocation the existing array is freed and *result is set to null. Appending an
// empty array still allocates, so a null *result becomes an empty terminated array.
void wpa_int_array_concat(int** result, const int* a) {
  const size_t have = wpa_int_array_len(*result);
  const size_t add = wpa_int_array_len(a);
  int* grown = static_cast<int*>(wpa_realloc_array(*result, have + add + 1, sizeof(int)));
  if (!grown) {
    free(*result);
    *result = nullptr;
    return;
  }
  if (add) memcpy(grown + have, a, add * sizeof(int));
  grown[have + add] = 0;
  *result = grown;
}

void wpa_int_array_sort_unique(int* a) {
  const size_t n = wpa_int_array_len(a);
  if (n < 2) return;
  std::sort(a, a + n);
  // The terminator goes right after the last unique value; the old values beyond it remain but are
  // never read.
  int* end = std::unique(a, a + n);
  *end = 0;
}

int* wpa_int_array_copy(const int* a) {
  const size_t n = wpa_int_array_len(a);
  // An empty or null array gives null rather than an empty array.
  if (n == 0) return nullptr;
  auto* out = static_cast<int*>(wpa_realloc_array(nullptr, n + 1, sizeof(int)));
  if (out) memcpy(out, a, (n + 1) * sizeof(int));
  return out;
}

// Scans linearly for a duplicate. A failed allocation frees the array and nulls *result, as
// wpa_int_array_concat does.
void wpa_int_array_add_unique(int** result, int value) {
  const size_t n = wpa_int_array_len(*result);
  for (size_t i = 0; i < n; i++) {
    if ((*result)[i] == value) return;
  }
  int* grown = static_cast<int*>(wpa_realloc_array(*result, n + 2, sizeof(int)));
  if (!grown) {
    free(*result);
    *result = nullptr;
    return;
  }
  grown[n] = value;
  grown[n + 1] = 0;
  *result = grown;
}

int wpa_random_mac(uint8_t* out) {
  if (wpa_os_random_bytes(out, 6)) return -1;
  // Sets the locally administered bit and clears the multicast bit of the first byte: a random
  // 0x01 becomes 0x02.
  out[0] = static_cast<uint8_t>((out[0] | 0x02) & ~0x01);
  return 0;
}

int wpa_random_mac_keep_oui(uint8_t* address) {
  // Only the last three bytes are random. The same two bits of the first byte are still adjusted,
  // so the first three bytes change when those bits differed.
  if (wpa_os_random_bytes(address + 3, 3)) return -1;
  address[0] = static_cast<uint8_t>((address[0] | 0x02) & ~0x01);
  return 0;
}

// A null *cursor starts at text. Leading delimiters are skipped and the string is left unmodified,
// so the token runs from the return value up to *cursor. At the end, null is returned and *cursor
// sits on the terminator.
char* wpa_next_token(char* text, const char* delimiters, char** cursor) {
  char* pos = *cursor ? *cursor : text;
  while (*pos && strchr(delimiters, *pos)) pos++;
  if (!*pos) {
    *cursor = pos;
    return nullptr;
  }
  char* end = pos + 1;
  while (*end && !strchr(delimiters, *end)) end++;
  *cursor = end;
  return pos;
}

char* wpa_next_token_split(char* text, const char* delimiters, char** cursor) {
  char* token = wpa_next_token(text, delimiters, cursor);
  // Writes a terminator over the delimiter that ended the token and moves *cursor past it, so the
  // next call starts after it. At the string's end *cursor stays on the terminator.
  if (token && **cursor) *(*cursor)++ = '\0';
  return token;
}
