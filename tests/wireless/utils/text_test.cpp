// The supplicant's text utilities.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/text.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::hexOf;

// Each case escapes a byte string into a 64-octet buffer and checks both the text and the returned
// length, which counts the written characters without the terminator. Tab, newline, carriage
// return and 0x1b get letter escapes. Quote and backslash get a backslash. Other bytes below 0x20,
// and bytes from 0x7f up, become \xNN. Space and '~' pass through.
TEST(TextEscape, ControlQuoteAndHighBytes) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"\t\x01", "\\t\\x01"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"\n\r\x1b", "\\n\\r\\e"},
      {"\x7f\xff ~", "\\x7f\\xff ~"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[64];
    const size_t n = wpa_escape_text(out, sizeof out, reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size());
    EXPECT_STREQ(c.out, out) << c.out;
    EXPECT_EQ(strlen(c.out), n);
  }
  // Fewer than 5 bytes of room left: it stops, and the text stays terminated.
  char small[6];
  const uint8_t ones[] = {1, 1};
  // With 6 octets, the first \x01 takes 4 and leaves 2. That is too few for another four-character
  // escape plus the terminator, so only 4 characters are written.
  EXPECT_EQ(4u, wpa_escape_text(small, sizeof small, ones, 2));
  EXPECT_STREQ("\\x01", small);
}

TEST(TextEscape, SsidTextIsEscapedIntoOneStaticBuffer) {
  uint8_t ssid[32];
  memset(ssid, 1, sizeof ssid);
  // 32 octets of 0x01 each become the four characters \x01, giving 128.
  const char* text = wpa_ssid_to_text(ssid, sizeof ssid);
  EXPECT_EQ(128u, strlen(text));
  // A second call returns the same pointer and overwrites the earlier text, so text now reads
  // "net". A caller must copy the result before calling again.
  EXPECT_EQ(text, wpa_ssid_to_text(reinterpret_cast<const uint8_t*>("net"), 3));
  EXPECT_STREQ("net", text);
  // A null SSID of length zero yields an empty string rather than null.
  EXPECT_STREQ("", wpa_ssid_to_text(nullptr, 0));
}

// The table shows how escapes decode. \x takes one or two hex digits, so "\x41B" gives 41 then
// 'B'. Octal takes up to three digits and keeps the low octet, so "\777" gives ff, then '7'. An
// unknown escape such as \q, or \x with no hex digit, yields the letters themselves. A lone
// trailing backslash is dropped.
TEST(TextUnescape, EscapesTable) {
  struct Case {
    const char* in;
    const char* hex;
  } cases[] = {
      {"\\x4", "04"},         {"\\x41B", "4142"},   {"\\q", "71"},       {"\\101\\0", "4100"},
      {"\\7777", "ff37"},     {"\\\\\\\"", "5c22"}, {"\\n\\r\\t\\e", "0a0d091b"},
      {"\\xg", "7867"},       {"ab\\", "6162"},     {"", ""},
  };
  for (const Case& c : cases) {
    uint8_t out[32];
    const size_t n = wpa_unescape_text(out, sizeof out, c.in);
    EXPECT_EQ(c.hex, hexOf(out, n)) << c.in;
    // A zero byte always follows the returned length, so the buffer needs one octet beyond the
    // decoded bytes.
    EXPECT_EQ(0, out[n]);
  }
  uint8_t two[2];
  // A two-octet buffer holds one decoded byte plus the terminator, so "abc" is cut after 'a'.
  EXPECT_EQ(1u, wpa_unescape_text(two, sizeof two, "abc"));
  EXPECT_EQ(0, two[1]);
}

// Quoted text takes everything between the first and the last quote ("\"a\"b\"" gives a"b) and
// must end with a quote. P"..." text is unescaped and must also be closed. Any other text must be
// an even number of hex digits. Empty input decodes to an empty value.
TEST(TextValue, QuotedPQuotedAndHex) {
  struct Case {
    const char* in;
    const char* hex;  // null: refused
  } cases[] = {
      {"\"a\"b\"", "612262"}, {"\"a\"b", nullptr}, {"616", nullptr}, {"6162", "6162"}, {"\"\"", ""},
      {"\"", nullptr},        {"P\"a\\tb\"", "610962"}, {"P\"x", nullptr}, {"P\"", nullptr}, {"zz", nullptr},
      {"", ""},
  };
  for (const Case& c : cases) {
    // 99 is a marker, so the check shows the length was actually written.
    size_t len = 99;
    uint8_t* value = wpa_value_decode(c.in, &len);
    if (!c.hex) {
      EXPECT_EQ(nullptr, value) << c.in;
      free(value);
      continue;
    }
    ASSERT_NE(nullptr, value) << c.in;
    EXPECT_EQ(c.hex, hexOf(value, len)) << c.in;
    // The decoded value is followed by a zero byte even when it is binary.
    EXPECT_EQ(0, value[len]);
    free(value);
  }
}

// Quoted, P-quoted and hex SSIDs are read, and text after them (" extra", " rest") is ignored. An
// empty SSID, a 34-character one and odd-length hex are refused.
TEST(TextValue, SsidText) {
  struct Case {
    const char* in;
    int ret;
    const char* ssid;
  } cases[] = {
      {"\"home net\" extra", 0, "home net"},
      {"686f6d65 rest", 0, "home"},
      {"\"\"", -1, ""},
      {"\"0123456789012345678901234567890123\"", -1, ""},
      {"P\"a\\\"b\" x", 0, "a\"b"},
      {"abc", -1, ""},
  };
  for (const Case& c : cases) {
    wpa_ssid_value out;
    // Length 5 is preset so that the refused cases, which expect an empty SSID, show the length
    // was reset to zero.
    out.length = 5;
    EXPECT_EQ(c.ret, wpa_parse_ssid_text(c.in, &out)) << c.in;
    EXPECT_EQ(c.ssid, std::string(reinterpret_cast<char*>(out.ssid), out.length)) << c.in;
  }
}

TEST(TextHex, HexAndMacForms) {
  uint8_t out[6];
  // Hex digits of either case are accepted. A non-hex digit, or too few digits for the requested
  // length, fails.
  EXPECT_EQ(0, wpa_hex_to_bin("00aAfF", out, 3));
  EXPECT_EQ("00aaff", hexOf(out, 3));
  EXPECT_EQ(-1, wpa_hex_to_bin("0g", out, 1));
  EXPECT_EQ(-1, wpa_hex_to_bin("0", out, 1));

  char text[8];
  const uint8_t b[] = {0xab, 0x01, 0xff, 0x10};
  // With room for 7 characters, only three of the four bytes fit as six digits plus a terminator,
  // and the return is the count written, 6.
  EXPECT_EQ(6, wpa_bin_to_hex(text, 7, b, 4));
  EXPECT_STREQ("ab01ff", text);
  // The last argument 1 selects uppercase digits.
  EXPECT_EQ(4, wpa_bin_to_hex_case(text, sizeof text, b, 2, 1));
  EXPECT_STREQ("AB01", text);

  // wpa_parse_mac accepts only the colon form and returns 0. The relaxed parser also takes the
  // dash, dotted and bare forms and returns how many characters it consumed (17, 14, 12), or -1
  // for a short or non-hex address.
  struct MacCase {
    const char* in;
    int plain;    // wpa_parse_mac
    int relaxed;  // wpa_parse_mac_relaxed
  } macs[] = {
      {"02:00:5e:10:00:01", 0, 17},
      {"02-00-5e-10-00-01", -1, 17},
      {"0200.5e10.0001", -1, 14},
      {"02005e100001", -1, 12},
      {"02:00:5e:10:00", -1, -1},
      {"02:00:5e:10:00:0g", -1, -1},
  };
  for (const MacCase& c : macs) {
    EXPECT_EQ(c.plain, wpa_parse_mac(c.in, out)) << c.in;
    EXPECT_EQ(c.relaxed, wpa_parse_mac_relaxed(c.in, out)) << c.in;
    if (c.relaxed > 0) {
      EXPECT_EQ("02005e100001", hexOf(out, 6));
    }
  }

  uint8_t addr[6], mask[6];
  // A trailing " any" gives an all-ones mask. A "/mask" suffix is refused when the last argument
  // is 0 and accepted when it is 1.
  EXPECT_EQ(0, wpa_parse_mac_mask("02:00:5e:10:00:01 any", addr, mask, 0));
  EXPECT_EQ("ffffffffffff", hexOf(mask, 6));
  EXPECT_EQ(-1, wpa_parse_mac_mask("02:00:5e:10:00:01/ff:ff:ff:00:00:00", addr, mask, 0));
  EXPECT_EQ(0, wpa_parse_mac_mask("02:00:5e:10:00:01/ff:ff:ff:00:00:00", addr, mask, 1));
  EXPECT_EQ("ffffff000000", hexOf(mask, 6));

  char formatted[40];
  // Address, slash and mask make 17 + 1 + 17 = 35 characters. With an all-ones mask only the
  // 17-character address is written, and a 17-octet buffer fails because the terminator needs an
  // 18th.
  EXPECT_EQ(35, wpa_format_mac_mask(formatted, sizeof formatted, addr, mask));
  EXPECT_STREQ("02:00:5e:10:00:01/ff:ff:ff:00:00:00", formatted);
  memset(mask, 0xff, 6);
  EXPECT_EQ(17, wpa_format_mac_mask(formatted, sizeof formatted, addr, mask));
  EXPECT_EQ(-1, wpa_format_mac_mask(formatted, 17, addr, mask));

  uint8_t random[6] = {0xff, 0xff, 0xff, 0, 0, 0};
  // From ff:ff:ff, the first octet loses only its lowest bit (0xfe) and the other OUI octets stay
  // as they were.
  ASSERT_EQ(0, wpa_random_mac_keep_oui(random));
  EXPECT_EQ(0xfe, random[0]);
  EXPECT_EQ(0xff, random[1]);
  ASSERT_EQ(0, wpa_random_mac(random));
  EXPECT_EQ(0x02, random[0] & 0x03);
}

TEST(TextMisc, CounterPrintfAndTests) {
  uint8_t counter[3] = {0x00, 0xff, 0xff};
  // The counter is big-endian: 00ffff plus one carries through both ff octets to 010000.
  wpa_counter_increment(counter, 3);
  EXPECT_EQ("010000", hexOf(counter, 3));

  char out[4];
  // The return is the count actually written, not the full formatted length: "abcdef" in 4 octets
  // gives 3, and a zero-size buffer gives 0.
  EXPECT_EQ(3, wpa_snprintf_len(out, sizeof out, "%s", "abcdef"));
  EXPECT_EQ(2, wpa_snprintf_len(out, sizeof out, "%d", 42));
  EXPECT_EQ(0, wpa_snprintf_len(out, 0, "%d", 42));

  // A reply text: a piece that leaves no room for the terminator is not added at all.
  char reply[8];
  wpa_text_buf t{reply, sizeof reply, 0};
  EXPECT_EQ(0, wpa_text_add(&t, "%s", "abcd"));
  // "abcd" uses 4 of 8 octets. "efgh" would need 4 more plus a terminator, 9 in all, so it is
  // refused whole.
  EXPECT_EQ(-1, wpa_text_add(&t, "%s", "efgh"));
  EXPECT_STREQ("abcd", reply);
  // "567" brings the length to 7 and the terminator takes the eighth octet, so afterwards even one
  // character no longer fits.
  EXPECT_EQ(0, wpa_text_add(&t, "%d", 567));
  EXPECT_STREQ("abcd567", reply);
  EXPECT_EQ(7u, t.len);
  EXPECT_EQ(-1, wpa_text_add(&t, "%s", "x"));
  EXPECT_STREQ("abcd567", reply);

  const uint8_t printable[] = {'a', ' ', '~'};
  const uint8_t del[] = {'a', 127};
  EXPECT_EQ(0, wpa_has_nonprint(printable, 3));
  // DEL (127) counts both as non-printable and as a control character, while 0 is not a control
  // character.
  EXPECT_EQ(1, wpa_has_nonprint(del, 2));
  EXPECT_EQ(1, wpa_has_ctrl_char(del, 2));
  EXPECT_EQ(0, wpa_has_ctrl_char(printable, 3));
  EXPECT_EQ(1, wpa_has_newline("a\rb"));
  EXPECT_EQ(0, wpa_has_newline("ab"));
  EXPECT_EQ(1, wpa_is_ctrl_char(31));
  EXPECT_EQ(0, wpa_is_ctrl_char(0));
  EXPECT_EQ(0, wpa_is_ctrl_char(32));
  // All four bytes, the embedded zero included, are copied and a terminator is added after them.
  char* dup = wpa_dup_bytes_as_string(reinterpret_cast<const uint8_t*>("ab\0c"), 4);
  EXPECT_EQ(0, memcmp(dup, "ab\0c\0", 5));
  free(dup);
  EXPECT_EQ(nullptr, wpa_dup_bytes_as_string(nullptr, 3));
}

TEST(TextFreqRange, ParsePrintAndContain) {
  wpa_freq_range_list list{};
  // Ranges are separated by commas. A single number becomes a range whose min and max are equal,
  // and the text form reproduces the input.
  ASSERT_EQ(0, wpa_freq_range_parse(&list, "2412-2462,5180"));
  ASSERT_EQ(2u, list.num);
  EXPECT_EQ(2412u, list.range[0].min);
  EXPECT_EQ(2462u, list.range[0].max);
  EXPECT_EQ(5180u, list.range[1].min);
  EXPECT_EQ(5180u, list.range[1].max);
  char* text = wpa_freq_range_text(&list);
  EXPECT_STREQ("2412-2462,5180", text);
  free(text);
  EXPECT_EQ(1, wpa_freq_range_contains(&list, 2437));
  EXPECT_EQ(1, wpa_freq_range_contains(&list, 5180));
  EXPECT_EQ(0, wpa_freq_range_contains(&list, 5181));
  // A number too large for 32 bits is clamped to 4294967295 rather than refused.
  ASSERT_EQ(0, wpa_freq_range_parse(&list, "99999999999"));
  EXPECT_EQ(4294967295u, list.range[0].min);
  // Empty text gives an empty list, whose text form is null rather than an empty string.
  ASSERT_EQ(0, wpa_freq_range_parse(&list, ""));
  EXPECT_EQ(0u, list.num);
  EXPECT_EQ(nullptr, wpa_freq_range_text(&list));
  wpa_freq_range_clear(&list);
}

// The arrays are zero-terminated, so 0 cannot be stored as a value and the length counts the
// entries before the terminator.
TEST(TextIntArray, ConcatSortUniqueAndAdd) {
  int* list = nullptr;
  wpa_int_array_add_unique(&list, 5);
  wpa_int_array_add_unique(&list, 3);
  wpa_int_array_add_unique(&list, 5);
  ASSERT_EQ(2u, wpa_int_array_len(list));
  const int more[] = {9, 3, 1, 0};
  // concat appends 9, 3 and 1, stopping at the 0. That gives 5 entries, with 3 twice.
  wpa_int_array_concat(&list, more);
  ASSERT_EQ(5u, wpa_int_array_len(list));
  // Sorting ascending and dropping the repeated 3 leaves 1, 3, 5, 9.
  wpa_int_array_sort_unique(list);
  ASSERT_EQ(4u, wpa_int_array_len(list));
  EXPECT_EQ(1, list[0]);
  EXPECT_EQ(3, list[1]);
  EXPECT_EQ(5, list[2]);
  EXPECT_EQ(9, list[3]);
  EXPECT_EQ(0u, wpa_int_array_len(nullptr));
  int* copy = wpa_int_array_copy(list);
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(list, copy);
  EXPECT_EQ(0, memcmp(list, copy, 5 * sizeof(int)));  // with the terminator
  free(copy);
  const int none[] = {0};
  // An array with no entries copies to null, as a null array does.
  EXPECT_EQ(nullptr, wpa_int_array_copy(none));
  EXPECT_EQ(nullptr, wpa_int_array_copy(nullptr));
  free(list);
}

TEST(TextToken, NextTokenAndSplit) {
  char text[] = "  set  ssid \"x\" ";
  char* cursor = nullptr;
  // With a null cursor the search starts at text and skips leading delimiters. The cursor is left
  // just past the token, which is not terminated, so cursor - token is its length, 3.
  char* token = wpa_next_token(text, " ", &cursor);
  ASSERT_NE(nullptr, token);
  EXPECT_EQ(3, cursor - token);
  EXPECT_EQ(0, strncmp(token, "set", 3));
  // Once the cursor is set, it is followed instead of the text argument. It stops on the space
  // after "ssid".
  token = wpa_next_token(text, " ", &cursor);
  EXPECT_EQ(0, strncmp(token, "ssid", 4));
  EXPECT_EQ(' ', *cursor);

  cursor = nullptr;
  std::string parts;
  while ((token = wpa_next_token_split(text, " ", &cursor))) parts += std::string("[") + token + "]";
  EXPECT_EQ("[set][ssid][\"x\"]", parts);
  char empty[] = ";;";
  cursor = nullptr;
  EXPECT_EQ(nullptr, wpa_next_token(empty, ";", &cursor));
}

}  // namespace
