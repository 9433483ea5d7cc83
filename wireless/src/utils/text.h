#pragma once
// Text utilities of the supplicant: hex, MAC addresses, escaped texts, values, SSIDs, frequency
// ranges, zero-terminated integer lists and tokens. Every parser takes text that ends in a NUL.
#include <cstddef>
#include <cstdint>

// 2n hex digits (either case) to n bytes; -1 at the first bad digit.
int wpa_hex_to_bin(const char* text, uint8_t* out, size_t n);
// "%02x" per byte while it fits; always terminated when size > 0; the characters written.
int wpa_bin_to_hex(char* out, size_t size, const uint8_t* bytes, size_t n);
int wpa_bin_to_hex_case(char* out, size_t size, const uint8_t* bytes, size_t n, int upper);

int wpa_parse_mac(const char* text, uint8_t* out);
int wpa_parse_mac_mask(const char* text, uint8_t* address, uint8_t* mask, int mask_allowed);
// Six hex bytes, any ':', '.' or '-' skipped before each; the characters consumed or -1.
int wpa_parse_mac_relaxed(const char* text, uint8_t* out);
int wpa_format_mac_mask(char* out, size_t size, const uint8_t* address, const uint8_t* mask);

void wpa_counter_increment(uint8_t* bytes, size_t n);
int wpa_snprintf_len(char* out, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// A text under construction in a fixed buffer: a piece that does not fit leaves it as it was.
struct wpa_text_buf {
  char* buf;
  size_t size;
  size_t len;
};
// printf at its end: 0, or -1 with nothing added when the piece does not fit.
int wpa_text_add(wpa_text_buf* t, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Backslash escapes for tab, newline, carriage return, ESC, '"' and '\\', "\x%02x" for other
// bytes outside 32..126; stops when fewer than 5 bytes of room remain; always terminated.
// Returns the characters written.
size_t wpa_escape_text(char* out, size_t size, const uint8_t* bytes, size_t n);
// The reverse; returns the bytes written, terminated when there is room.
size_t wpa_unescape_text(uint8_t* out, size_t size, const char* text);
// The escaped text of an SSID in one static buffer, overwritten by the next call.
const char* wpa_ssid_to_text(const uint8_t* ssid, size_t length);

int wpa_has_nonprint(const uint8_t* bytes, size_t n);
int wpa_has_ctrl_char(const uint8_t* bytes, size_t n);
int wpa_has_newline(const char* text);
int wpa_is_ctrl_char(int c);
char* wpa_dup_bytes_as_string(const uint8_t* bytes, size_t n);

// "..." (the last '"' ends the text), P"..." with backslash escapes, or an even number of hex
// digits: a new terminated heap block (free()) with its length, or null.
uint8_t* wpa_value_decode(const char* text, size_t* length);

struct wpa_ssid_value {
  uint8_t ssid[32];
  size_t length;
};
int wpa_parse_ssid_text(const char* text, wpa_ssid_value* out);

struct wpa_freq_range {
  unsigned min;
  unsigned max;
};
struct wpa_freq_range_list {
  wpa_freq_range* range;  // heap
  unsigned num;
};
int wpa_freq_range_parse(wpa_freq_range_list* list, const char* text);
int wpa_freq_range_contains(const wpa_freq_range_list* list, unsigned frequency);
char* wpa_freq_range_text(const wpa_freq_range_list* list);
void wpa_freq_range_clear(wpa_freq_range_list* list);

// Zero-terminated integer arrays on the heap (free()).
size_t wpa_int_array_len(const int* a);
void wpa_int_array_concat(int** result, const int* a);
void wpa_int_array_sort_unique(int* a);
void wpa_int_array_add_unique(int** result, int value);
// A new copy of the array with its terminator; null for a missing or empty one.
int* wpa_int_array_copy(const int* a);

int wpa_random_mac(uint8_t* out);
int wpa_random_mac_keep_oui(uint8_t* address);

// The next token after any leading delimiters, or null at the end; *cursor (the text when null)
// is left at the delimiter or end after it. The split form also ends the token with a NUL there
// and moves the cursor past it.
char* wpa_next_token(char* text, const char* delimiters, char** cursor);
char* wpa_next_token_split(char* text, const char* delimiters, char** cursor);
