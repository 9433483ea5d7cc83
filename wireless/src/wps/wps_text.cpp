// UUID and device-type texts of Wi-Fi Protected Setup.
#include "wps/wps_text.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/text.h"

// Reads five hex groups of 4, 2, 2, 2 and 6 bytes and requires a hyphen after each but the last.
int wps_uuid_from_text(const char* text, uint8_t* uuid) {
  if (!text) return -1;
  // Group lengths in bytes; a hyphen follows each group but the last.
  static const int kGroups[] = {4, 2, 2, 2, 6};
  const char* pos = text;
  uint8_t* out = uuid;
  for (size_t g = 0; g < 5; g++) {
    if (wpa_hex_to_bin(pos, out, static_cast<size_t>(kGroups[g]))) return -1;
    // Each byte takes two hex digits, so a 4-byte group moves the text on by 8 characters.
    pos += 2 * kGroups[g];
    out += kGroups[g];
    if (g < 4) {
      if (*pos != '-') return -1;
      pos++;
    }
  }
  return 0;
}

int wps_uuid_to_text(const uint8_t* uuid, char* buffer, size_t size) {
  const int n = snprintf(buffer, size,
                         "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid[0], uuid[1],
                         uuid[2], uuid[3], uuid[4], uuid[5], uuid[6], uuid[7], uuid[8], uuid[9], uuid[10], uuid[11],
                         uuid[12], uuid[13], uuid[14], uuid[15]);
  // A negative return, or one of size or more, means the text was cut, so size must be at least
  // 37: 36 characters and the NUL.
  if (n < 0 || static_cast<size_t>(n) >= size) return -1;
  return 0;
}

int wps_uuid_is_nil(const uint8_t* uuid) {
  for (size_t i = 0; i < WPS_UUID_LEN; i++) {
    if (uuid[i]) return 0;
  }
  return 1;
}

// Category and sub-category are decimal and the middle part is eight hex digits; for example,
// 10-0050F204-5 gives the bytes 00 0A 00 50 F2 04 00 05. Only the low 16 bits of each decimal are
// kept.
int wps_parse_device_type(const char* text, uint8_t* dev_type) {
  if (!text) return -1;
  const int category = atoi(text);
  const char* pos = strchr(text, '-');
  if (!pos) return -1;
  pos++;
  if (wpa_hex_to_bin(pos, dev_type + 2, 4)) return -1;
  // The search starts after the hex digits, so it finds the hyphen ahead of the sub-category.
  pos = strchr(pos, '-');
  if (!pos) return -1;
  pos++;
  const int sub = atoi(pos);
  dev_type[0] = static_cast<uint8_t>(category >> 8);
  dev_type[1] = static_cast<uint8_t>(category);
  dev_type[6] = static_cast<uint8_t>(sub >> 8);
  dev_type[7] = static_cast<uint8_t>(sub);
  return 0;
}

char* wps_device_type_to_text(const uint8_t* dev_type, char* buffer, size_t size) {
  const unsigned category = (unsigned{dev_type[0]} << 8) | dev_type[1];
  const unsigned long oui = (static_cast<unsigned long>(dev_type[2]) << 24) | (unsigned{dev_type[3]} << 16) |
                            (unsigned{dev_type[4]} << 8) | dev_type[5];
  const unsigned sub = (unsigned{dev_type[6]} << 8) | dev_type[7];
  const int n = snprintf(buffer, size, "%u-%08lX-%u", category, oui, sub);
  // Returns null when the text would not fit in size.
  if (n < 0 || static_cast<size_t>(n) >= size) return nullptr;
  return buffer;
}
