// Credentials from attributes, the credential's exchange form and mailbox, PINs, config-method
// words and the event notices.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "crypto/random_pool.h"
#include "wireless/hex_bytes.h"
#include "wps/wps_common.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

namespace {

// Takes the value as a string so that it can carry zero bytes. A length above 65535 wraps in the
// header.
Bytes attr(uint16_t type, const std::string& value) {
  Bytes out(4 + value.size());
  out[0] = static_cast<uint8_t>(type >> 8);
  out[1] = static_cast<uint8_t>(type);
  out[2] = static_cast<uint8_t>(value.size() >> 8);
  out[3] = static_cast<uint8_t>(value.size());
  if (!value.empty()) memcpy(out.data() + 4, value.data(), value.size());
  return out;
}

std::string be16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// One Credential's attributes; an empty text leaves that attribute out.
Bytes credential(const std::string& index, const std::string& ssid, uint16_t auth, uint16_t encr,
                 const std::string* key) {
  Bytes out;
  auto add = [&out](const Bytes& a) { out.insert(out.end(), a.begin(), a.end()); };
  // An empty index leaves out the Network Index and a null key leaves out the Network Key. The MAC
  // Address is always 02:00:00:00:00:01.
  if (!index.empty()) add(attr(WPS_ATTR_NETWORK_INDEX, index));
  add(attr(WPS_ATTR_SSID, ssid));
  add(attr(WPS_ATTR_AUTH_TYPE, be16(auth)));
  add(attr(WPS_ATTR_ENCR_TYPE, be16(encr)));
  if (key) add(attr(WPS_ATTR_NETWORK_KEY, *key));
  add(attr(WPS_ATTR_MAC_ADDR, std::string("\x02\x00\x00\x00\x00\x01", 6)));
  return out;
}

TEST(WpsCred, FromAttributes) {
  const std::string pass = "wps lab passphrase 42";
  const std::string hex64(64, 'a');
  const std::string zeroEnded = std::string(62, 'k') + '\0';
  const std::string zeroEnded64 = std::string(63, 'k') + '\0';
  const std::string seven = "1234567";
  const std::string ctrl = std::string("pass\tword");
  const std::string tooLong(65, 'a');
  const std::string empty;
  struct Case {
    const char* name;
    Bytes attrs;
    int ret;
    uint32_t keyLen;
    uint32_t ssidLen;
  } cases[] = {
      {"WPA2-PSK passphrase", credential("\x01", "wpslab", 0x0020, 0x0008, &pass), 0, 21, 6},
      {"64 hex digits", credential("\x01", "wpslab", 0x0020, 0x0008, &hex64), 0, 64, 6},
      {"63 octets ending in zero", credential("\x01", "wpslab", 0x0022, 0x000c, &zeroEnded), 0, 62, 6},
      {"64 octets ending in zero", credential("\x01", "wpslab", 0x0020, 0x0008, &zeroEnded64), -1, 0, 0},
      {"seven-octet PSK", credential("\x01", "wpslab", 0x0002, 0x0004, &seven), -1, 0, 0},
      {"control character", credential("\x01", "wpslab", 0x0020, 0x0008, &ctrl), -1, 0, 0},
      {"65 octets: no key", credential("\x01", "wpslab", 0x0020, 0x0008, &tooLong), -1, 0, 0},
      {"65 octets, open", credential("\x01", "wpslab", 0x0001, 0x0001, &tooLong), 0, 0, 6},
      {"open without key", credential("\x01", "open", 0x0001, 0x0001, nullptr), 0, 0, 4},
      {"WPA2 without key", credential("\x01", "wpslab", 0x0020, 0x0008, nullptr), -1, 0, 0},
      {"WEP without key", credential("\x01", "wep", 0x0001, 0x0002, nullptr), -1, 0, 0},
      {"open with empty key", credential("\x01", "open", 0x0001, 0x0001, &empty), 0, 0, 4},
      {"no Network Index", credential("", "wpslab", 0x0020, 0x0008, &pass), -1, 0, 0},
      {"SSID with trailing zeros", credential("\x01", std::string("lab\0\0", 5), 0x0001, 0x0001, nullptr), 0, 0, 3},
  };
  // Lengths are checked only where the conversion succeeds. A 63-octet key ending in zero loses
  // the zero (62), while a 64-octet one ending in zero is refused. Seven-octet, tab-holding and
  // 65-octet keys are refused under the encrypted types. With type 0x0001/0x0001 no key is needed,
  // and an oversized one ends as length 0. A missing Network Index fails, and trailing zeros are
  // trimmed from the SSID (5 to 3).
  for (const Case& c : cases) {
    wps_parse_result r;
    ASSERT_EQ(0, wps_parse_attributes(c.attrs.data(), c.attrs.size(), &r)) << c.name;
    wps_cred_record cred = {};
    ASSERT_EQ(c.ret, wps_cred_from_credential(&r, &cred)) << c.name;
    if (c.ret) continue;
    EXPECT_EQ(c.keyLen, cred.key_len) << c.name;
    EXPECT_EQ(c.ssidLen, cred.ssid_len) << c.name;
    EXPECT_EQ("020000000001", hexOf(cred.mac_addr, 6)) << c.name;
  }

  // The access point's settings need no Network Index, and the record is cleared first.
  const Bytes ap = credential("", "aplab", 0x0020, 0x0008, &pass);
  wps_parse_result r;
  ASSERT_EQ(0, wps_parse_attributes(ap.data(), ap.size(), &r));
  wps_cred_record cred;
  // The 0xee fill shows that key_idx and cred_attr were written, not zero by chance.
  memset(&cred, 0xee, sizeof cred);
  ASSERT_EQ(0, wps_cred_from_ap_settings(&r, &cred));
  EXPECT_EQ(std::string("aplab"), std::string(reinterpret_cast<char*>(cred.ssid), cred.ssid_len));
  EXPECT_EQ(0x0020, cred.auth_type);
  EXPECT_EQ(0x0008, cred.encr_type);
  EXPECT_EQ(0, cred.key_idx);
  EXPECT_EQ(pass, std::string(reinterpret_cast<char*>(cred.key), cred.key_len));
  EXPECT_FALSE(cred.cred_attr);
}

TEST(WpsCredRecord, ExchangeForm) {
  wps_cred_record cred = {};
  memcpy(cred.ssid, "wpslab", 6);
  cred.ssid_len = 6;
  cred.auth_type = 0x0020;
  cred.encr_type = 0x0008;
  cred.key_idx = 2;
  memcpy(cred.key, "wps lab passphrase 42", 21);
  cred.key_len = 21;
  memcpy(cred.mac_addr, hex("020000000001").data(), 6);
  const uint8_t raw[4] = {0x10, 0x0e, 0, 0};
  cred.cred_attr = raw;
  cred.cred_attr_len = 4;
  uint8_t out[WPS_CRED_RECORD_SIZE];
  // The 0xee fill makes the padding checks below show octets the encoder actually zeroed.
  memset(out, 0xee, sizeof out);
  wps_cred_record_encode(&cred, out);
  // As read here, the SSID is at 0 and ssid_len at 32 (host order). The types follow at 36 and 38,
  // the key index at 40 and the key at 41. Zero padding sits at 105, key_len at 108 and the MAC at
  // 112 plus two zeros. Four zeros at 120 stand where the pointer would be, and cred_attr_len is
  // at 124.
  EXPECT_EQ(0, memcmp(out, "wpslab", 6));
  EXPECT_EQ(std::string(26 * 2, '0'), hexOf(out + 6, 26));
  uint32_t u32;
  uint16_t u16;
  memcpy(&u32, out + 32, 4);
  EXPECT_EQ(6u, u32);
  memcpy(&u16, out + 36, 2);
  EXPECT_EQ(0x0020, u16);
  memcpy(&u16, out + 38, 2);
  EXPECT_EQ(0x0008, u16);
  EXPECT_EQ(2, out[40]);
  EXPECT_EQ(0, memcmp(out + 41, "wps lab passphrase 42", 21));
  EXPECT_EQ("000000", hexOf(out + 105, 3));
  memcpy(&u32, out + 108, 4);
  EXPECT_EQ(21u, u32);
  EXPECT_EQ("020000000001" "0000", hexOf(out + 112, 8));
  EXPECT_EQ("00000000", hexOf(out + 120, 4));  // no pointer in the exchange form
  memcpy(&u32, out + 124, 4);
  EXPECT_EQ(4u, u32);

  wps_cred_record back;
  // Decoding restores the fields but leaves cred_attr null; only its length survives.
  wps_cred_record_decode(out, &back);
  EXPECT_EQ(0, memcmp(back.ssid, cred.ssid, sizeof cred.ssid));
  EXPECT_EQ(cred.key_len, back.key_len);
  EXPECT_EQ(cred.auth_type, back.auth_type);
  EXPECT_EQ(4u, back.cred_attr_len);
  EXPECT_FALSE(back.cred_attr);
  // Lengths beyond their fields are cut when read back.
  memset(out + 32, 0xff, 4);
  memset(out + 108, 0xff, 4);
  wps_cred_record_decode(out, &back);
  // 0xffffffff lengths come back as the field sizes, 32 and 64.
  EXPECT_EQ(32u, back.ssid_len);
  EXPECT_EQ(64u, back.key_len);
}

// The supplicant's thread writes two credentials in turn while the client's thread reads: every
// read is one of the two whole, never a mix.
TEST(WpsCredMailbox, ReaderNeverSeesAMix) {
  wps_cred_record a = {};
  wps_cred_record b = {};
  memset(a.ssid, 'a', 32);
  a.ssid_len = 32;
  memset(a.key, 'A', 64);
  a.key_len = 64;
  a.auth_type = 0x0020;
  memset(b.ssid, 'b', 5);
  b.ssid_len = 5;
  memset(b.key, 'B', 8);
  b.key_len = 8;
  b.auth_type = 0x0002;
  uint8_t encA[WPS_CRED_RECORD_SIZE];
  uint8_t encB[WPS_CRED_RECORD_SIZE];
  wps_cred_record_encode(&a, encA);
  wps_cred_record_encode(&b, encB);
  // Written before the reader starts, so the first read already has a whole record.
  ASSERT_EQ(0, wps_cred_mailbox_write(&a));

  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 20000; i++) wps_cred_mailbox_write(i % 2 ? &a : &b);
    done = true;
  });
  int mixed = 0;
  int reads = 0;
  // Reading goes on until the writer finishes and at least 1000 reads are made. A read matching
  // neither encoding counts as mixed.
  while (!done.load() || reads < 1000) {
    uint8_t seen[WPS_CRED_RECORD_SIZE];
    ASSERT_EQ(0, wps_cred_mailbox_read(seen));
    if (memcmp(seen, encA, sizeof seen) && memcmp(seen, encB, sizeof seen)) mixed++;
    reads++;
  }
  writer.join();
  EXPECT_EQ(0, mixed);
  // The mailbox keeps the last credential.
  ASSERT_EQ(0, wps_cred_mailbox_write(&b));
  uint8_t last[WPS_CRED_RECORD_SIZE];
  ASSERT_EQ(0, wps_cred_mailbox_read(last));
  EXPECT_EQ(0, memcmp(last, encB, sizeof last));
}

// Each eight-digit PIN is the seven digits times ten plus a checksum digit, as in 1234567 to
// 12345670 and 1 to 17.
TEST(WpsPin, Checksums) {
  struct Case {
    unsigned seven;
    unsigned eight;
  } cases[] = {{1234567, 12345670}, {0, 0}, {1, 17}, {9999999, 99999995}, {4242424, 42424246}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.eight % 10, wps_pin_checksum(c.seven)) << c.seven;
    EXPECT_EQ(1, wps_pin_checksum_valid(c.eight)) << c.eight;
  }
  EXPECT_EQ(0, wps_pin_checksum_valid(12345671));
  // Changing only the last digit of a valid PIN makes it fail.
  EXPECT_EQ(0, wps_pin_checksum_valid(99995671));
  // Over 10000 draws every random PIN stays within eight digits and carries a valid checksum.
  for (int i = 0; i < 10000; i++) {
    const int pin = wps_make_random_pin();
    ASSERT_GE(pin, 0);
    ASSERT_LE(pin, 99999999);
    ASSERT_EQ(1, wps_pin_checksum_valid(static_cast<unsigned>(pin))) << pin;
  }
}

TEST(WpsPin, FixedRandomSource) {
  // 0x00000000 gives the all-zero PIN, still with a valid checksum; a failing source gives -1.
  random_set_test_source([](uint8_t* buf, size_t len) {
    memset(buf, 0, len);
    return 0;
  });
  EXPECT_EQ(0, wps_make_random_pin());
  random_set_test_source([](uint8_t*, size_t) { return -1; });
  EXPECT_EQ(-1, wps_make_random_pin());
  // Null drops the test source set above.
  random_set_test_source(nullptr);
}

// Null and empty text both give 0x2108. Words may be separated by spaces or a comma and combine
// into one value, and an unknown word gives 0.
TEST(WpsConfigMethods, Words) {
  struct Case {
    const char* text;
    uint16_t bits;
  } cases[] = {
      {nullptr, 0x2108},
      {"", 0x2108},
      {"push_button", 0x0080},
      {"virtual_push_button", 0x0280},
      {"physical_push_button", 0x0480},
      {"virtual_display", 0x2008},
      {"physical_display keypad", 0x4108},
      {"display", 0x0008},
      {"ethernet label ext_nfc_token int_nfc_token nfc_interface", 0x0076},
      {"keypad,p2ps", 0x1100},
      {"unknown", 0x0000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.bits, wps_config_methods_from_text(c.text)) << (c.text ? c.text : "null");
}

// Keeps the count of callback calls, the last event type and a copy of the last event data.
struct Seen {
  int count = 0;
  int type = -1;
  wps_event_data data;
};

void record(void* ctx, int type, const wps_event_data* data) {
  auto* seen = static_cast<Seen*>(ctx);
  seen->count++;
  seen->type = type;
  // When data is null, the previous copy stays.
  if (data) seen->data = *data;
}

TEST(WpsEvents, NoticesReachTheCallback) {
  wps_device_context wps = {};
  const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  // Without event_cb nothing is called, which is why the final count is 6 and not 7.
  wps_fail_event(&wps, 8, 18, 0, mac);  // no callback: nothing happens
  Seen seen;
  wps.event_cb = record;
  wps.cb_ctx = &seen;
  wps_fail_event(&wps, 8, 18, 2, mac);
  EXPECT_EQ(WPS_EV_FAIL, seen.type);
  EXPECT_EQ(8, seen.data.fail.msg);
  EXPECT_EQ(18, seen.data.fail.config_error);
  EXPECT_EQ(2, seen.data.fail.error_indication);
  EXPECT_EQ("020000000009", hexOf(seen.data.fail.peer_macaddr, 6));
  // A null peer address is reported as all zeros.
  wps_pwd_auth_fail_event(&wps, 1, 2, nullptr);
  EXPECT_EQ(WPS_EV_PWD_AUTH_FAIL, seen.type);
  EXPECT_EQ(1, seen.data.pwd_auth_fail.enrollee);
  EXPECT_EQ(2, seen.data.pwd_auth_fail.part);
  EXPECT_EQ("000000000000", hexOf(seen.data.pwd_auth_fail.peer_macaddr, 6));
  wps_success_event(&wps, mac);
  EXPECT_EQ(WPS_EV_SUCCESS, seen.type);
  wps_pbc_overlap_event(&wps);
  EXPECT_EQ(WPS_EV_PBC_OVERLAP, seen.type);
  // The timeout's type is not checked, but it is one of the six calls counted.
  wps_pbc_timeout_event(&wps);
  wps_pbc_disable_event(&wps);
  EXPECT_EQ(WPS_EV_PBC_DISABLE, seen.type);
  EXPECT_EQ(6, seen.count);
}

}  // namespace
