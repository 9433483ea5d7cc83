/*
 * Converts bytes to and from standard Base64 with the kAlphabet characters and "=" padding.
 * Encoding writes groups of four characters, adds a line feed whenever a line reaches 72
 * characters and ends with a line feed. Decoding builds a reverse table on each call, skips every
 * character outside it and stops at the first group that carries padding. Both return malloc'd
 * buffers that the caller frees.
 */
#include "utils/base64.h"

#include <stdlib.h>
#include <string.h>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kLine = 72;

}  // namespace

char* wpa_base64_encode(const uint8_t* data, size_t len, size_t* out_len) {
  // 4 characters per 3 bytes (a last partial group included), a line feed per 72 characters,
  // the last line feed and the NUL.
  if (len > (SIZE_MAX - 8) / 2) return nullptr;
  // Example: 5 bytes give (7 / 3) * 4 = 8 characters, then 8 / 72 = 0 inner line feeds, plus the
  // final line feed and the NUL, so 10 bytes in all.
  size_t size = (len + 2) / 3 * 4;
  size += size / kLine + 2;
  char* out = static_cast<char*>(malloc(size));
  if (!out) return nullptr;
  char* pos = out;
  int line = 0;
  const uint8_t* in = data;
  const uint8_t* end = data + len;
  while (end - in >= 3) {
    *pos++ = kAlphabet[in[0] >> 2];
    *pos++ = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    *pos++ = kAlphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
    *pos++ = kAlphabet[in[2] & 0x3f];
    in += 3;
    line += 4;
    if (line >= kLine) {
      *pos++ = '\n';
      line = 0;
    }
  }
  // One or two leftover bytes still make a full group of four: one byte yields two characters and
  // "==", two bytes yield three characters and "=".
  if (end != in) {
    *pos++ = kAlphabet[in[0] >> 2];
    if (end - in == 1) {
      *pos++ = kAlphabet[(in[0] & 0x03) << 4];
      *pos++ = '=';
    } else {
      *pos++ = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
      *pos++ = kAlphabet[(in[1] & 0x0f) << 2];
    }
    *pos++ = '=';
    line += 4;
  }
  if (line) *pos++ = '\n';
  *pos = '\0';
  if (out_len) *out_len = static_cast<size_t>(pos - out);
  return out;
}

uint8_t* wpa_base64_decode(const char* text, size_t len, size_t* out_len) {
  uint8_t table[256];
  memset(table, 0x80, sizeof table);
  for (int i = 0; i < 64; i++) table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  table[static_cast<uint8_t>('=')] = 0;

  const auto* src = reinterpret_cast<const uint8_t*>(text);
  size_t count = 0;
  for (size_t i = 0; i < len; i++) count += table[src[i]] != 0x80;
  // Example: "QQ==" has 4 significant characters, so 3 bytes are allocated; "=" decodes as zero
  // bits, and pos -= 2 leaves one byte.
  if (count == 0 || count % 4) return nullptr;

  auto* out = static_cast<uint8_t*>(malloc(count / 4 * 3));
  if (!out) return nullptr;
  uint8_t* pos = out;
  uint8_t block[4];
  int have = 0;
  int pad = 0;
  for (size_t i = 0; i < len; i++) {
    const uint8_t value = table[src[i]];
    if (value == 0x80) continue;
    if (src[i] == '=') pad++;
    block[have++] = value;
    if (have < 4) continue;
    *pos++ = static_cast<uint8_t>((block[0] << 2) | (block[1] >> 4));
    *pos++ = static_cast<uint8_t>((block[1] << 4) | (block[2] >> 2));
    *pos++ = static_cast<uint8_t>((block[2] << 6) | block[3]);
    have = 0;
    if (pad) {
      // The first group with padding ends the text.
      if (pad > 2) {
        free(out);
        return nullptr;
      }
      pos -= pad;
      break;
    }
  }
  *out_len = static_cast<size_t>(pos - out);
  return out;
}
