// Information elements, operating classes, frequency parameters and base64.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/base64.h"
#include "utils/elems.h"
#include "utils/text.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::hex;

// Repeats a two-digit hex string n times; for example, rep("61", 4) gives "61616161", which hex()
// decodes to four bytes.
std::string rep(const char* two, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += two;
  return s;
}

// The table shows three results: 0 when every element is known or silently skipped, 1 when an
// unknown element is met, and -1 when the lengths do not fit the buffer.
TEST(ElemsParse, ResultTable) {
  struct Case {
    std::string elems;
    int result;
  } cases[] = {
      {"", 0},
      {"0004" + rep("61", 4) + "01", -1},   // a stray last byte
      {"0005616161", -1},                   // longer than what is left
      {"8c020000" "ffff07", 0},             // MIC, then garbage nobody reads
      {"dd0100", 1},                        // vendor element too short for OUI and type
      {"0a0100", 1},                        // unknown element
      {"04010005010021010030020100", 0},    // 4, 5 and 33 skipped silently
      {"dd040050f202", 1},                  // WMM without a subtype: unknown
      {"dd070050f20201" "0100", 0},         // WMM parameter
      {"dd050050f202" "05", 1},             // WMM with an unknown subtype
      {"dd0400904c04", 1},                  // vendor VHT of 4 bytes: unknown
      {"dd0500904c0408", 0},
      {"dd0500904c0401", 1},
      {"dd04506f9a11", 1},
      {"dd04506f9a12", 0},                  // OSEN
      {"2d0100", 0},                        // short HT capabilities: ignored, not unknown
  };
  // Each hex string is decoded and parsed into a fresh wpa_elems, and the string is printed when
  // the result differs.
  for (const Case& c : cases) {
    const std::vector<uint8_t> buf = hex(c.elems);
    wpa_elems elems;
    EXPECT_EQ(c.result, wpa_parse_elems(buf.data(), buf.size(), &elems)) << c.elems;
  }
}

TEST(ElemsParse, FieldsAndTheirConditions) {
  // A second SSID element of 33 bytes follows the 3-byte "abc" one, and the assertions show that
  // only "abc" is kept.
  const std::string ssid33 = "0021" + rep("41", 33);
  std::string mb;
  // Six one-byte elements whose bodies are 0x00, 0x10, … 0x50; i = 4 gives the body 0x40 checked
  // at the end.
  for (int i = 0; i < 6; i++) mb += "9e01" + std::string(1, static_cast<char>('0' + i)) + "0";
  // The timeout elements come as one of 4 bytes and then one of 5 bytes, so the 4-byte one must be
  // passed over.
  const std::vector<uint8_t> buf = hex("0003616263" + ssid33 + "30020100" + "dd060050f2010100" + "dd050050f204aa" +
                                       "3804" + rep("00", 4) + "38050102030405" + "c70107" + mb);
  wpa_elems e;
  ASSERT_EQ(0, wpa_parse_elems(buf.data(), buf.size(), &e));
  ASSERT_EQ(3, e.ssid.len);  // the 33-byte SSID is not taken
  EXPECT_EQ(0, memcmp(e.ssid.body, "abc", 3));
  EXPECT_EQ(2, e.rsn_ie.len);
  EXPECT_EQ(6, e.wpa_ie.len);
  EXPECT_EQ(5, e.wps_ie.len);
  EXPECT_EQ(5, e.timeout_int.len);  // only the one of exactly 5 bytes
  EXPECT_EQ(0x05, e.timeout_int.body[4]);
  EXPECT_EQ(1, e.opmode_notif.len);
  ASSERT_EQ(5u, e.mb_count);
  // Only five of the six elements are stored, and the fifth holds the body built for i = 4.
  EXPECT_EQ(0x40, e.mb_ies[4].body[0]);
}

TEST(ElemsFind, FindAndCollectVendor) {
  const std::vector<uint8_t> buf =
      hex("dd050050f204aa" "0000" "dd060050f204bbcc" "dd050050f201dd" "dd040050f204" "3010");
  // The first element takes 2 header bytes plus 5 body bytes, so the element with id 0 starts at
  // buf + 7.
  const uint8_t* found = wpa_ie_find(buf.data(), buf.size(), 0);
  ASSERT_NE(nullptr, found);
  EXPECT_EQ(buf.data() + 7, found);
  // The trailing "3010" names id 48 with 16 body bytes, but no bytes remain, so it is not
  // returned.
  EXPECT_EQ(nullptr, wpa_ie_find(buf.data(), buf.size(), 48));  // the last one does not fit
  EXPECT_EQ(nullptr, wpa_ie_find(buf.data(), buf.size(), 7));

  // The bodies after the vendor prefix are concatenated: aa, then bb cc, for three bytes. The
  // four-byte element has nothing after its prefix and adds nothing.
  wpa_bytebuf* wps = wpa_ie_collect_vendor(buf.data(), buf.size(), WPA_VENDOR_WPS);
  ASSERT_NE(nullptr, wps);
  EXPECT_EQ(3u, wps->used);
  EXPECT_EQ(0, memcmp(wps->data, "\xaa\xbb\xcc", 3));
  wpa_bytebuf_release(wps);
  // No element in the buffer carries this prefix, so the result is null rather than an empty
  // buffer.
  EXPECT_EQ(nullptr, wpa_ie_collect_vendor(buf.data(), buf.size(), WPA_VENDOR_OSEN));
  wpa_bytebuf* wpa = wpa_ie_collect_vendor(buf.data(), buf.size(), WPA_VENDOR_WPA);
  ASSERT_NE(nullptr, wpa);
  EXPECT_EQ(1u, wpa->used);
  wpa_bytebuf_release(wpa);
}

TEST(ElemsChannel, FrequencyToClassTable) {
  struct Case {
    int freq, offset, width;
    int mode, op_class, channel;
  } cases[] = {
      {2437, 0, 0, 1, 81, 6},    {2437, 1, 0, 1, 83, 6},     {2437, -1, 0, 1, 84, 6},  {2412, 0, 0, 1, 81, 1},
      {2472, 0, 0, 1, 81, 13},   {2484, 0, 0, 0, 82, 14},    {2484, 1, 0, 5, 0, 0},    {2437, 0, 1, 5, 0, 0},
      {2438, 0, 0, 5, 0, 0},     {4940, 0, 0, 2, 0, 188},    {5180, 0, 0, 2, 115, 36}, {5180, 1, 0, 2, 116, 36},
      {5200, -1, 0, 2, 117, 40}, {5180, 0, 1, 2, 128, 36},   {5180, 0, 2, 2, 129, 36}, {5180, 0, 3, 2, 130, 36},
      {5745, 0, 0, 2, 124, 149}, {5825, 0, 0, 2, 125, 165},  {5745, 1, 0, 2, 126, 149}, {5765, -1, 0, 2, 127, 153},
      {5500, 0, 0, 2, 121, 100}, {5500, 1, 0, 2, 122, 100},  {5500, -1, 1, 2, 128, 100}, {5720, 0, 0, 2, 0, 144},
      {5860, 0, 0, 2, 0, 172},   {58320, 0, 0, 3, 180, 1},   {64800, 0, 0, 3, 180, 4}, {58320, 1, 0, 5, 0, 0},
      {5181, 0, 0, 5, 0, 0},     {2437, 2, 0, 5, 0, 0},      {5180, 0, 4, 5, 0, 0},    {6000, 0, 0, 5, 0, 0},
  };
  // Class and channel are checked only when the mode is not WPA_MODE_NONE, so the rows for refused
  // inputs leave them 0. Offsets alone change the class; for example, 2437 gives 81, 83 or 84
  // depending on the offset.
  for (const Case& c : cases) {
    uint8_t op_class = 0, channel = 0;
    const int mode = wpa_freq_to_class(c.freq, c.offset, c.width, &op_class, &channel);
    EXPECT_EQ(c.mode, mode) << c.freq << " " << c.offset << " " << c.width;
    if (mode == WPA_MODE_NONE) continue;
    EXPECT_EQ(c.op_class, op_class) << c.freq << " " << c.offset << " " << c.width;
    EXPECT_EQ(c.channel, channel) << c.freq;
  }
  uint8_t channel = 0;
  // Channel 48 follows from (5240 - 5000) / 5, the same rule that gives 36 for 5180 in the table.
  EXPECT_EQ(WPA_MODE_IEEE80211A, wpa_freq_to_channel(5240, &channel));
  EXPECT_EQ(48, channel);
}

TEST(ElemsChannel, FillFrequencyParameters) {
  struct Case {
    int channel, ht, vht, offset, width, seg0, seg1;
    uint32_t caps;
    int ret, bandwidth, cf1, cf2;
  } cases[] = {
      {36, 1, 0, 1, 0, 0, 0, 0, 0, 40, 5190, 0},
      {36, 1, 1, 1, 0, 38, 0, 0, 0, 40, 5190, 0},
      {36, 1, 1, 1, 0, 40, 0, 0, -1, 40, 5190, 0},
      {36, 1, 1, 1, 0, 0, 42, 0, -1, 40, 5190, 0},
      {36, 1, 1, 1, 1, 0, 0, 0, 0, 80, 5210, 0},
      {36, 1, 1, 1, 1, 42, 0, 0, 0, 80, 5210, 0},
      {36, 1, 1, 0, 1, 42, 0, 0, -1, 80, 5180, 0},
      {36, 1, 1, 1, 1, 44, 0, 0, -1, 80, 5190, 0},
      {165, 1, 1, 1, 1, 0, 0, 0, 0, 80, 5000, 0},
      {36, 1, 1, 1, 2, 50, 0, 0x4, 0, 160, 5250, 0},
      {36, 1, 1, 1, 2, 50, 0, 0, -1, 160, 5190, 0},
      {36, 1, 1, 1, 3, 42, 155, 0x8, 0, 80, 5210, 5775},
      {36, 1, 1, 1, 3, 42, 46, 0x8, -1, 40, 5190, 0},
      {36, 1, 1, 1, 3, 42, 155, 0x4, -1, 40, 5190, 0},
      {36, 1, 1, 1, 7, 0, 0, 0, 0, 40, 5190, 0},
  };
  // Worked numbers: the primary 5180 plus 10 gives the 40 MHz centre 5190. With seg0 42, 5000 + 5
  // * 42 gives 5210 for 80 MHz. With seg0 50, the same rule gives 5250 for 160 MHz. With seg1 155
  // it gives 5775 as the second centre.
  for (const Case& c : cases) {
    wpa_freq_params p;
    const int freq = 5000 + 5 * c.channel;
    EXPECT_EQ(c.ret, wpa_fill_freq_params(&p, WPA_MODE_IEEE80211A, freq, c.channel, c.ht, c.vht, c.offset, c.width,
                                          c.seg0, c.seg1, c.caps))
        << c.channel << " width " << c.width << " seg0 " << c.seg0;
    // Rows with ret -1 still list output values, but these are never compared.
    if (c.ret) continue;
    EXPECT_EQ(c.bandwidth, p.bandwidth) << c.width;
    EXPECT_EQ(c.cf1, p.center_freq1) << c.width << " " << c.seg0;
    EXPECT_EQ(c.cf2, p.center_freq2);
  }
}

// A scan result with the elements given, in one heap block as the back-ends make them.
wpa_scan_result* result(int freq, const std::string& elems) {
  const std::vector<uint8_t> ies = hex(elems);
  // The elements are stored right after the struct in the same calloc block, and the other fields
  // start at zero; the caller releases it with free.
  auto* r = static_cast<wpa_scan_result*>(calloc(1, sizeof(wpa_scan_result) + ies.size()));
  r->freq = freq;
  r->ie_len = static_cast<uint32_t>(ies.size());
  // memcpy is skipped for an empty element string, whose data() may be null.
  if (!ies.empty()) memcpy(r + 1, ies.data(), ies.size());
  return r;
}

// HT operation element: primary channel, then the width bit and the secondary offset.
std::string htOperation(int primary, int param) {
  // The buffer holds four hex pairs plus the terminator. The body length of 0x16, that is 22,
  // covers the primary, the parameter byte and the 20 zero bytes appended below.
  char head[9];
  snprintf(head, sizeof head, "3d16%02x%02x", primary, param);
  return head + rep("00", 20);
}

TEST(ElemsChannel, Ht40PairFollowsTheNeighbours) {
  wpa_channel_data channels[] = {{36, 5180, 0, 0}, {40, 5200, 0, 0}, {44, 5220, 0, 0}};
  wpa_hw_mode mode{};
  mode.mode = WPA_MODE_IEEE80211A;
  mode.num_channels = 3;
  mode.channels = channels;
  // The frequency is looked up by channel number in the mode's table; channel 48 is absent and
  // gives 0.
  EXPECT_EQ(5200, wpa_mode_channel_freq(&mode, 40));
  EXPECT_EQ(0, wpa_mode_channel_freq(&mode, 48));

  struct Case {
    std::vector<std::pair<int, std::string>> bss;
    int expected;
  } cases[] = {
      {{}, 1},
      {{{5200, ""}}, 2},                                  // only the secondary is busy
      {{{5180, ""}, {5200, ""}}, 1},
      {{{5200, htOperation(40, 0x7)}, {5180, ""}}, 2},    // a neighbour uses 40 with 36 below
      {{{5200, htOperation(40, 0x7)}, {5180, htOperation(36, 0x5)}}, 1},
      {{{5180, htOperation(36, 0x1)}}, 1},                // no 40 MHz width bit: no pair
  };
  for (const Case& c : cases) {
    std::vector<wpa_scan_result*> res;
    // Each case builds its own heap results and frees them after the check.
    for (const auto& [freq, elems] : c.bss) res.push_back(result(freq, elems));
    wpa_scan_result_list list{res.data(), res.size(), {0, 0}};
    EXPECT_EQ(c.expected, wpa_check_ht40_pair(&mode, &list, 36, 40)) << c.bss.size();
    for (auto* r : res) free(r);
  }
  wpa_scan_result_list none{nullptr, 0, {0, 0}};
  // An identical primary and secondary channel, or a null mode, gives 0.
  EXPECT_EQ(0, wpa_check_ht40_pair(&mode, &none, 36, 36));
  EXPECT_EQ(0, wpa_check_ht40_pair(nullptr, &none, 36, 40));

  wpa_scan_result* below = result(5200, htOperation(40, 0x7));
  int pri = 0, sec = 0;
  // Parameter 0x7 on a primary of 40 puts the secondary at 36, below the primary.
  EXPECT_EQ(0, wpa_ht40_channels_of(below, &pri, &sec));
  EXPECT_EQ(40, pri);
  EXPECT_EQ(36, sec);
  free(below);
}

TEST(ElemsChannel, ModeTestsAndWidthNames) {
  wpa_hw_mode mode{};
  // A zeroed mode without the INFO_KNOWN flags passes both checks. Once the flags are set, HT
  // needs a nonzero MCS byte, and VHT fails after vht_mcs_set[0] becomes 0x03.
  EXPECT_TRUE(wpa_mode_ht_ok(&mode));
  EXPECT_TRUE(wpa_mode_vht_ok(&mode));
  mode.flags = WPA_MODE_FLAG_HT_INFO_KNOWN | WPA_MODE_FLAG_VHT_INFO_KNOWN;
  EXPECT_FALSE(wpa_mode_ht_ok(&mode));
  mode.mcs_set[0] = 0xff;
  EXPECT_TRUE(wpa_mode_ht_ok(&mode));
  EXPECT_TRUE(wpa_mode_vht_ok(&mode));
  mode.vht_mcs_set[0] = 0x03;
  EXPECT_FALSE(wpa_mode_vht_ok(&mode));
  const char* names[] = {"20 MHz (no HT)", "20 MHz", "40 MHz", "80 MHz", "80+80 MHz", "160 MHz", "unknown"};
  // Widths 0 to 5 have names; 6 and -1 both give "unknown".
  for (int w = 0; w <= 6; w++) EXPECT_STREQ(names[w], wpa_channel_width_name(w));
  EXPECT_STREQ("unknown", wpa_channel_width_name(-1));
}

std::string encode(size_t n) {
  std::vector<uint8_t> data(n);
  // Bytes i * 7 give a known pattern that RoundTrip checks after decoding.
  for (size_t i = 0; i < n; i++) data[i] = static_cast<uint8_t>(i * 7);
  size_t len = 0;
  char* text = wpa_base64_encode(data.data(), data.size(), &len);
  std::string out(text, len);
  // The reported length equals strlen, so the encoded text has no embedded NUL.
  EXPECT_EQ(strlen(text), len);
  free(text);
  return out;
}

TEST(Base64, LinesOfSeventyTwo) {
  // 54 bytes give 18 groups of 4, that is exactly 72 characters plus '\n'. With 55 bytes, one more
  // group holds a single byte and so ends in "==", for 72 + 1 + 4 + 1 = 78 characters.
  const std::string one = encode(54);
  EXPECT_EQ(73u, one.size());
  EXPECT_EQ('\n', one[72]);
  const std::string two = encode(55);
  ASSERT_EQ(78u, two.size());
  EXPECT_EQ("==\n", two.substr(75));
  EXPECT_EQ("", encode(0));
  EXPECT_EQ("AAc=\n", encode(2));
  // 108 bytes give 144 characters in two full lines, plus two newlines, for 146.
  const std::string three = encode(108);
  EXPECT_EQ(146u, three.size());
}

TEST(Base64, DecodeTable) {
  struct Case {
    const char* text;
    const char* hex;  // null: refused
  } cases[] = {
      {"YWJj", "616263"},        {"YW\nJ j\r\n", "616263"}, {"YWI=", "6162"},  {"YQ==", "61"},
      {"YQ==YWJj", "61"},        {"Y===", nullptr},         {"YWJ", nullptr},  {"", nullptr},
      {"!!!", nullptr},          {"YW*Jj", "616263"},
  };
  for (const Case& c : cases) {
    size_t len = 0;
    uint8_t* data = wpa_base64_decode(c.text, strlen(c.text), &len);
    if (!c.hex) {
      EXPECT_EQ(nullptr, data) << c.text;
      // Called on the refused path as well.
      free(data);
      continue;
    }
    ASSERT_NE(nullptr, data) << c.text;
    EXPECT_EQ(c.hex, supptest::hexOf(data, len)) << c.text;
    free(data);
  }
}

TEST(Base64, RoundTrip) {
  // The sizes around 54 cross the 72-character line boundary, so the embedded newlines must be
  // skipped on decoding.
  for (size_t n : {1u, 2u, 3u, 53u, 54u, 55u, 56u, 200u}) {
    const std::string text = encode(n);
    size_t len = 0;
    uint8_t* data = wpa_base64_decode(text.data(), text.size(), &len);
    ASSERT_NE(nullptr, data);
    ASSERT_EQ(n, len);
    for (size_t i = 0; i < n; i++) ASSERT_EQ(static_cast<uint8_t>(i * 7), data[i]);
    free(data);
  }
}

}  // namespace
