// Network records: the key table's parsers and writers, hidden values, the PSK and release.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "supplicant/config.h"
#include "wireless/hex_bytes.h"

using supptest::hexOf;

namespace {

// A record with the defaults, and the whole method vocabulary for the eap key.
struct NetworkFields : ::testing::Test {
  // Every EAP method is registered, so the eap key accepts all method names. The record is zeroed
  // and then given its defaults.
  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    n = static_cast<wpa_network*>(calloc(1, sizeof(wpa_network)));
    wpa_network_set_defaults(n);
  }
  void TearDown() override {
    wpa_network_free(n);
    eap_methods_unregister_all();
  }

  std::string get(const char* key) {
    char* v = wpa_network_get_field(n, key);
    std::string out = v ? v : "(null)";
    free(v);
    return out;
  }
  std::string hidden(const char* key) {
    char* v = wpa_network_get_field_hidden(n, key);
    std::string out = v ? v : "(null)";
    free(v);
    return out;
  }
  wpa_network* n = nullptr;
};

// Each row: a key set in turn (on the same record), the result, and the value read back after.
struct SetCase {
  const char* key;
  const char* value;
  int ret;
  const char* after;
};

// get or hidden is picked through a member pointer. The rows act on one record in turn, so each
// row starts from the value the row before left. A return of 1 means the value was already there:
// "49454545" after "\"IEEE\"" gives the same four bytes, so it returns 1.
void runCases(NetworkFields* t, wpa_network* n, const SetCase* cases, size_t count,
              std::string (NetworkFields::*get)(const char*)) {
  for (size_t i = 0; i < count; i++) {
    const SetCase& c = cases[i];
    EXPECT_EQ(c.ret, wpa_network_set_field(n, c.key, c.value, 1)) << c.key << "=" << c.value;
    EXPECT_EQ(c.after, (t->*get)(c.key)) << c.key << "=" << c.value;
  }
}

TEST_F(NetworkFields, SetAndGetTable) {
  // The writers print lists in a fixed order whatever the input order. For example, "PEAP TLS"
  // after "TLS PEAP" counts as unchanged and returns 1. Numbers take 0x and leading-zero forms, so
  // 0x100 is 256 and 010 is 8. Names are case sensitive, so "ccmp" is refused. scan_freq stops at
  // the first word that is not a number, and an identity escape that produces a newline reads back
  // as hex.
  const SetCase cases[] = {
      {"ssid", "\"IEEE\"", 0, "\"IEEE\""},
      {"ssid", "\"IEEE\"", 1, "\"IEEE\""},
      {"ssid", "49454545", 1, "\"IEEE\""},
      {"ssid", "\"123456789012345678901234567890123\"", -1, "\"IEEE\""},
      {"ssid", "\"unterminated", -1, "\"IEEE\""},
      {"ssid", "0a0b", 0, "0a0b"},
      {"ssid", "NULL", 0, "(null)"},
      {"ssid", "NULL", 1, "(null)"},
      {"mode", "-1", 0, "-1"},
      {"mode", "9", -1, "4"},
      {"mode", "4", 1, "4"},
      {"frequency", "0x100", 0, "256"},
      {"frequency", "010", 0, "8"},
      {"frequency", "12x", -1, "8"},
      {"frequency", "4294967552", -1, "8"},  // beyond 32 bits: refused, not wrapped to 256
      {"priority", "-2147483649", -1, "0"},
      {"priority", "2147483647", 0, "2147483647"},
      {"key_mgmt", "WPA-PSK FOO", -1, "WPA-PSK"},
      {"key_mgmt", "WPA-PSK", 1, "WPA-PSK"},
      {"key_mgmt", "FOO", -1, "(null)"},
      {"key_mgmt", "WPS\tWPA-NONE NONE IEEE8021X WPA-EAP WPA-PSK", 0, "WPA-PSK WPA-EAP IEEE8021X NONE WPA-NONE WPS"},
      {"proto", "WPA2", 0, "RSN"},
      {"proto", "OSEN WPA", 0, "WPA OSEN"},
      {"auth_alg", "LEAP OPEN", 0, "OPEN LEAP"},
      {"auth_alg", "", -1, "(null)"},
      {"group", "WEP40", 0, "(null)"},
      {"group", "CCMP TKIP WEP104", 0, "CCMP TKIP"},
      {"group", "NONE", -1, "CCMP TKIP"},
      {"group", "GTK_NOT_USED", 0, "(null)"},
      {"pairwise", "CCMP TKIP", 1, "CCMP TKIP"},
      {"pairwise", "GTK_NOT_USED", -1, "CCMP TKIP"},
      {"pairwise", "WEP40", -1, "CCMP TKIP"},
      {"pairwise", "", -1, "CCMP TKIP"},
      {"pairwise", "ccmp", -1, "CCMP TKIP"},
      {"pairwise", "NONE GCMP-256", 0, "GCMP-256 NONE"},
      {"bssid", "02:00:5e:10:00:01", 0, "02:00:5e:10:00:01"},
      {"bssid", "02:00:5e:10:00:01", 0, "02:00:5e:10:00:01"},  // never 1
      {"bssid", "02:00:5e:10:00", -1, "02:00:5e:10:00:01"},
      {"bssid", "any", 0, "(null)"},
      {"bssid_blacklist", "02:00:5e:10:00:01   02:00:5e:10:00:02/ff:ff:ff:00:00:00", 0,
       "02:00:5e:10:00:01 02:00:5e:10:00:02/ff:ff:ff:00:00:00"},
      {"bssid_blacklist", "02:00:5e:10:00:03 ", -1, "02:00:5e:10:00:01 02:00:5e:10:00:02/ff:ff:ff:00:00:00"},
      {"bssid_blacklist", "02:00:5e:10:00:03 zz", -1, "02:00:5e:10:00:01 02:00:5e:10:00:02/ff:ff:ff:00:00:00"},
      {"bssid_blacklist", "", 0, "(null)"},
      {"scan_freq", "2412 2437  5180", 0, "2412 2437 5180"},
      {"scan_freq", "2412 x 2437", 0, "2412"},
      {"scan_freq", "", 0, "(null)"},
      {"eap", "MD5 FOO TLS", -1, "MD5"},
      {"eap", "TLS PEAP", 0, "TLS PEAP"},
      {"eap", "PEAP TLS", 1, "TLS PEAP"},
      {"eap", "WSC", 0, "WSC"},
      {"password", "hash:000102030405060708090a0b0c0d0e0f", 0, "hash:000102030405060708090a0b0c0d0e0f"},
      {"password", "hash:000102030405060708090a0b0c0d0e0f", 1, "hash:000102030405060708090a0b0c0d0e0f"},
      {"password", "hash:0001", -1, "hash:000102030405060708090a0b0c0d0e0f"},
      {"password", "\"secret\"", 0, "\"secret\""},
      {"password", "NULL", 0, "(null)"},
      {"password", "NULL", 1, "(null)"},
      {"wep_key0", "\"abcde\"", 0, "\"abcde\""},
      {"wep_key0", "000102030405060708090a0b0c0d0e0f10", -1, "\"abcde\""},
      {"wep_key0", "0001020304", 0, "0001020304"},
      {"identity", "P\"a\\nb\"", 0, "610a62"},  // not printable: hex
      {"identity", "\"user\"", 0, "\"user\""},
      {"id_str", "\"x y\"", 0, "\"x y\""},
      {"nosuchkey", "1", -1, "(null)"},
  };
  runCases(this, n, cases, sizeof cases / sizeof cases[0], &NetworkFields::get);
  // Refused: a null value, a null record, and a key name in the wrong case.
  EXPECT_EQ(-1, wpa_network_set_field(n, "ssid", nullptr, 0));
  EXPECT_EQ(-1, wpa_network_set_field(nullptr, "ssid", "\"x\"", 0));
  EXPECT_EQ(-1, wpa_network_set_field(n, "Ssid", "\"x\"", 0));
}

TEST_F(NetworkFields, Defaults) {
  EXPECT_EQ("WPA RSN", get("proto"));
  EXPECT_EQ("WPA-PSK WPA-EAP", get("key_mgmt"));
  EXPECT_EQ("CCMP TKIP", get("pairwise"));
  EXPECT_EQ("CCMP TKIP", get("group"));
  EXPECT_EQ("3", get("eapol_flags"));
  EXPECT_EQ("1398", get("fragment_size"));
  EXPECT_EQ("1", get("sim_num"));
  EXPECT_EQ("-1", get("bg_scan_period"));
  EXPECT_EQ("-1", get("eap_workaround"));
  EXPECT_EQ("-1", get("proactive_key_caching"));
  EXPECT_EQ("-1", get("mac_addr"));
  EXPECT_EQ("0", get("priority"));
  EXPECT_EQ("(null)", get("ssid"));
  EXPECT_EQ("(null)", get("auth_alg"));
  EXPECT_EQ("(null)", get("eap"));
  // Index 86 is the last name, so the table holds 87 keys.
  EXPECT_STREQ("ssid", wpa_network_field_name(0));
  EXPECT_STREQ("wps_disabled", wpa_network_field_name(86));
  EXPECT_EQ(nullptr, wpa_network_field_name(87));
}

TEST_F(NetworkFields, PskAndKeyData) {
  // A passphrase must be 8 to 63 characters with no tab, and a raw PSK must be exactly 64 hex
  // digits. Setting the same passphrase again gives 1.
  const SetCase cases[] = {
      {"psk", "\"1234567\"", -1, "(null)"},
      {"psk", "\"1234567890123456789012345678901234567890123456789012345678901234\"", -1, "(null)"},
      {"psk", "\"pass\tword\"", -1, "(null)"},
      {"psk", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0", -1, "(null)"},
      {"psk", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg", -1, "(null)"},
      {"psk", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", 0,
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"},
      {"psk", "\"password\"", 0, "\"password\""},
      {"psk", "\"password\"", 1, "\"password\""},
      {"psk", "\"password", 1, "\"password\""},  // no closing quote: the rest of the text
  };
  runCases(this, n, cases, sizeof cases / sizeof cases[0], &NetworkFields::get);
  // Setting a passphrase does not derive the PSK; that takes the update below, once an SSID is
  // set.
  EXPECT_EQ(0, n->psk_set);
  ASSERT_EQ(0, wpa_network_set_field(n, "ssid", "\"IEEE\"", 0));
  ASSERT_EQ(0, wpa_network_update_psk(n));
  EXPECT_EQ(1, n->psk_set);
  // IEEE 802.11 J.4: "password" over "IEEE".
  EXPECT_EQ("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e", hexOf(n->psk, 32));
  EXPECT_EQ("*", hidden("psk"));

  const char* keyData[] = {"psk", "password", "private_key_passwd", "private_key2_passwd", "pin", "pin2",
                           "wep_key0", "wep_key1", "wep_key2", "wep_key3"};
  for (const char* key : keyData) {
    // The PSK was checked above with its derived value.
    if (strcmp(key, "psk") == 0) continue;
    EXPECT_TRUE(wpa_network_field_is_key_data(key)) << key;
    EXPECT_EQ("(null)", hidden(key)) << key;
    ASSERT_EQ(0, wpa_network_set_field(n, key, "\"value\"", 0)) << key;
    EXPECT_EQ("*", hidden(key)) << key;
    EXPECT_EQ("\"value\"", get(key)) << key;
  }
  EXPECT_FALSE(wpa_network_field_is_key_data("identity"));
  // An empty quoted value leaves the hidden read empty.
  ASSERT_EQ(0, wpa_network_set_field(n, "pin", "\"\"", 0));
  EXPECT_EQ("(null)", hidden("pin"));
  // The SSID is not key data, so the hidden read shows its value.
  EXPECT_EQ("\"IEEE\"", hidden("ssid"));
}

// Thirty names read back whole: the writer never cuts inside the list.
TEST_F(NetworkFields, LongEapListReadsBack) {
  std::string list;
  const char* names[] = {"MD5", "TLS", "MSCHAPV2", "PEAP", "TTLS", "GTC", "OTP", "LEAP", "FAST", "WSC"};
  // Cycles the ten names three times, joined by single spaces.
  for (int i = 0; i < 30; i++) list += std::string(list.empty() ? "" : " ") + names[i % 10];
  ASSERT_EQ(0, wpa_network_set_field(n, "eap", list.c_str(), 0));
  EXPECT_EQ(list, get("eap"));
  EXPECT_GT(list.size(), 100u);
  // Copied to another network it parses again.
  wpa_network* other = static_cast<wpa_network*>(calloc(1, sizeof(wpa_network)));
  const std::string value = get("eap");
  EXPECT_EQ(0, wpa_network_set_field(other, "eap", value.c_str(), 0));
  char* copied = wpa_network_get_field(other, "eap");
  EXPECT_EQ(list, copied);
  free(copied);
  // LEAP sits at positions 7, 17 and 27 of the 30 names, which gives 3 LEAP and 27 others.
  EXPECT_EQ(3, other->leap_count);
  EXPECT_EQ(27, other->non_leap_count);
  wpa_network_free(other);
}

}  // namespace
