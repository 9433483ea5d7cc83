// The configuration record: network list and priority groups, global keys, credentials, blobs.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "supplicant/config.h"
#include "utils/bytebuf.h"

namespace {

// Fixture that registers every EAP method before it creates the configuration, so credential "eap"
// values can be looked up by name (TTLS is accepted and NOPE is rejected below). TearDown undoes
// the two steps in reverse order.
struct ConfigFixture : ::testing::Test {
  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
    // The first argument becomes ctrl_interface, which the Dump test finds as
    // "ctrl_interface=/var/wifi" in the first line of the dump.
    c = wpa_configuration_create("/var/wifi", nullptr);
    ASSERT_NE(nullptr, c);
  }
  void TearDown() override {
    wpa_configuration_free(c);
    eap_methods_unregister_all();
  }
  std::string global(const char* key) {
    char buf[256];
    // The return value is the length of the text written. A negative value means the key has no
    // readable value.
    const int n = wpa_global_get_field(key, c, buf, sizeof buf);
    return n < 0 ? "(fail)" : std::string(buf, static_cast<size_t>(n));
  }
  // Renders the priority groups as "prio:id,id …" with groups separated by spaces and members in
  // group_next order from each group's head; for example "7:2 5:0,1".
  std::string groups() {
    std::string out;
    for (size_t i = 0; i < c->num_priority_groups; i++) {
      out += (i ? " " : "") + std::to_string(c->priority_groups[i]->priority) + ":";
      for (wpa_network* n = c->priority_groups[i]; n; n = n->group_next)
        out += (n == c->priority_groups[i] ? "" : ",") + std::to_string(n->id);
    }
    return out;
  }
  wpa_configuration* c = nullptr;
};

using GlobalFields = ConfigFixture;
using Credentials = ConfigFixture;

TEST_F(GlobalFields, NetworkListAndPriorityGroups) {
  // Creates networks with ids 0, 1 and 2 at priorities 5, 5 and 7. Rebuilding after each one sorts
  // the groups by descending priority, and networks of equal priority stay in id order, so network
  // 0 comes before network 1.
  for (int prio : {5, 5, 7}) {
    wpa_network* n = wpa_config_new_network(c);
    ASSERT_NE(nullptr, n);
    wpa_network_set_defaults(n);
    ASSERT_EQ(0, wpa_network_set_field(n, "priority", std::to_string(prio).c_str(), 0));
    ASSERT_EQ(0, wpa_config_rebuild_priority_list(c));
  }
  EXPECT_EQ("7:2 5:0,1", groups());
  // Raising network 1 to priority 9 takes it out of the 5 group and puts it in a new leading
  // group, leaving network 0 alone at priority 5.
  ASSERT_EQ(0, wpa_network_set_field(wpa_config_get_network(c, 1), "priority", "9", 0));
  ASSERT_EQ(0, wpa_config_rebuild_priority_list(c));
  EXPECT_EQ("9:1 7:2 5:0", groups());
  EXPECT_EQ(0, wpa_config_drop_network(c, 1));
  // Dropping an id that no longer exists fails.
  EXPECT_EQ(-1, wpa_config_drop_network(c, 1));
  EXPECT_EQ(nullptr, wpa_config_get_network(c, 1));
  EXPECT_EQ("7:2 5:0", groups());
  // The new network gets id 3 rather than the freed id 1. It appears in a group of priority 0 at
  // the end without a rebuild.
  wpa_network* next = wpa_config_new_network(c);
  EXPECT_EQ(3, next->id);
  EXPECT_EQ("7:2 5:0 0:3", groups());
}

// Each case sets "key=value" text and then reads the key back; "(fail)" means the getter fails.
// Out-of-range numbers are rejected but leave the nearest bound stored: eapol_version 3 leaves 2,
// 0 leaves 1, filter_rssi -120 leaves -100, and wps_nfc_dev_pw_id 15 leaves 16. Malformed text
// such as "2x", or a key with no "=", leaves the old value.
TEST_F(GlobalFields, SetAndGetTable) {
  struct Case {
    const char* text;
    int ret;
    const char* key;
    const char* after;
  } cases[] = {
      {"eapol_version=3", -1, "eapol_version", "2"},
      {"eapol_version=0", -1, "eapol_version", "1"},
      {"eapol_version=2", 0, "eapol_version", "2"},
      {"eapol_version=2x", -1, "eapol_version", "2"},
      {"eapol_version=4294967298", -1, "eapol_version", "2"},
      {"filter_rssi=-120", -1, "filter_rssi", "-100"},
      {"filter_rssi=50", 0, "filter_rssi", "50"},
      {"ap_scan=7", 0, "ap_scan", "7"},
      {"bss_max_count=0", 0, "bss_max_count", "0"},
      {"wps_nfc_dev_pw_id=15", -1, "wps_nfc_dev_pw_id", "16"},
      {"ctrl_interface=/var/other", 0, "ctrl_interface", "/var/other"},
      {"no_ctrl_interface=", 0, "ctrl_interface", "(fail)"},
      {"device_name=0123456789012345678901234567890123", -1, "device_name", "(fail)"},
      {"device_name=printer", 0, "device_name", "printer"},
      {"bgscan=\"simple:30\"", 0, "bgscan", "(fail)"},
      {"uuid=12345678:9abc-def0-1234-56789abcdef0", -1, "uuid", "(fail)"},
      {"uuid=12345678-9abc-def0-1234-56789abcdef0", 0, "uuid", "(fail)"},
      {"country=D", -1, "country", "(fail)"},
      {"country=DEU", 0, "country", "(fail)"},
      {"load_dynamic_eap=/x.so", 0, "load_dynamic_eap", "(fail)"},
      {"hessid=02-00.5e:10:00:01", 0, "hessid", "(fail)"},
      {"hessid=02:00", -1, "hessid", "(fail)"},
      {"os_version=0102030", -1, "os_version", "(fail)"},
      {"wps_vendor_ext_m1=a", -1, "wps_vendor_ext_m1", "(fail)"},
      {"wps_nfc_dh_pubkey=abc", -1, "wps_nfc_dh_pubkey", "(fail)"},
      {"nosuch=1", -1, "nosuch", "(fail)"},
      {"eapol_version", -1, "eapol_version", "2"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.ret, wpa_global_set_field(c, k.text)) << k.text;
    EXPECT_EQ(k.after, global(k.key)) << k.text;
  }
  // Setting "DEU" stored only its first two letters.
  EXPECT_EQ(0, memcmp(c->country, "DE", 2));
  EXPECT_EQ(0x12, c->uuid[0]);
  // The hessid parser accepted '-' and '.' as well as ':' between bytes.
  EXPECT_EQ(0x5e, c->hessid[2]);
  // The quotes around the bgscan value are stripped when it is stored, even though reading the key
  // back fails.
  ASSERT_STREQ("simple:30", c->bgscan);
  EXPECT_EQ(0x11u, c->changed_parameters & 0x11);  // device_name and uuid, the failed uuid too

  // os_version needs at least eight hex digits (seven were rejected above); the first four bytes
  // are kept.
  EXPECT_EQ(0, wpa_global_set_field(c, "os_version=01020304ff"));
  EXPECT_EQ(4, c->os_version[3]);
  EXPECT_EQ(0, wpa_global_set_field(c, "wps_vendor_ext_m1=0a0b0"));
  EXPECT_EQ(2u, wpa_bytebuf_len(c->wps_vendor_ext_m1));
  EXPECT_EQ(1, c->nfc_pw_from_config);  // set by the failed wps_nfc_dh_pubkey above
  EXPECT_EQ(-1, wpa_global_set_field(c, "wps_nfc_dev_pw=0"));
  // The failed wps_nfc_dev_pw still marked this bit as changed.
  EXPECT_EQ(0x8000u, c->changed_parameters & 0x8000);
  EXPECT_EQ(0, wpa_global_set_field(c, "device_type=1-0050F204-1"));
  EXPECT_EQ(0, wpa_global_set_field(c, "freq_list=2412 2437"));
  EXPECT_EQ(2437, c->freq_list[1]);
  // An empty freq_list clears the list to null.
  EXPECT_EQ(0, wpa_global_set_field(c, "freq_list="));
  EXPECT_EQ(nullptr, c->freq_list);
  // An empty sae_groups still gives a list holding only its 0 terminator.
  EXPECT_EQ(0, wpa_global_set_field(c, "sae_groups="));
  ASSERT_NE(nullptr, c->sae_groups);
  EXPECT_EQ(0, c->sae_groups[0]);
  // A control character in the value is rejected.
  EXPECT_EQ(-1, wpa_global_set_field(c, "pcsc_reader=a\rb"));
}

TEST_F(GlobalFields, Dump) {
  char buf[4096];
  // n counts the text without its NUL terminator, so a buffer of exactly n bytes fails and one of
  // n+1 bytes succeeds.
  const int n = wpa_global_dump(c, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string dump(buf, static_cast<size_t>(n));
  EXPECT_NE(std::string::npos, dump.find("ctrl_interface=/var/wifi\n"));
  // An unset string field is dumped as "null", while the unset uuid is left out of the dump.
  EXPECT_NE(std::string::npos, dump.find("\npcsc_reader=null\n"));
  EXPECT_NE(std::string::npos, dump.find("\neapol_version=1\n"));
  EXPECT_EQ(std::string::npos, dump.find("uuid="));
  EXPECT_EQ(0u, dump.find("ctrl_interface="));
  EXPECT_EQ(-1, wpa_global_dump(c, buf, static_cast<size_t>(n)));  // one byte short for the NUL
  EXPECT_EQ(n, wpa_global_dump(c, buf, static_cast<size_t>(n) + 1));
  EXPECT_STREQ("ctrl_interface", wpa_global_field_name(0));
  EXPECT_STREQ("ftm_initiator", wpa_global_field_name(76));
  // Valid field indexes run from 0 to 76.
  EXPECT_EQ(nullptr, wpa_global_field_name(77));
  EXPECT_EQ(1, c->keyless_before_bss_max_count == 2 && c->keyless_before_passive_scan[4] == 1000);
}

TEST_F(Credentials, SetAndGetTable) {
  wpa_credential* cred = wpa_cred_new(c);
  ASSERT_NE(nullptr, cred);
  EXPECT_EQ(0, cred->id);
  // A new credential starts with sim_num 1.
  EXPECT_EQ(1, cred->sim_num);
  struct Case {
    const char* key;
    const char* value;
    int ret;
    const char* after;
  } cases[] = {
      {"priority", "5", 0, "5"},
      {"priority", "5x", -1, "5"},
      {"priority", "2147483648", -1, "5"},
      {"sp_priority", "256", -1, "0"},
      {"sp_priority", "255", 0, "255"},
      {"eap", "TTLS", 0, "TTLS"},
      {"eap", "NOPE", -1, "TTLS"},
      {"realm", "\"example.com\"", 0, "example.com"},
      {"realm", "P\"a\\nb\"", -1, "example.com"},
      {"password", "\"secret\"", 0, "*"},
      {"password", "ext:pw-entry", 0, "*"},
      {"milenage", "\"m\"", 0, "*"},
      {"domain", "\"a.example\"", 0, "a.example\n"},
      {"domain", "\"b.example\"", 0, "a.example\nb.example\n"},
      {"roaming_consortium", "0011", -1, "(null)"},
      {"roaming_consortium", "001122", 0, "001122"},
      {"required_roaming_consortium", "00112233445566778899aabbccddeeff", -1, "(null)"},
      {"excluded_ssid", "\"guest\"", 0, "guest\n"},
      {"excluded_ssid", "0a00", 0, "guest\n\\n\\x00\n"},
      {"roaming_partner", "\"example.net,1,128,DE\"", 0, "example.net,1,128,DE\n"},
      {"roaming_partner", "\"example.net,1,256,DE\"", -1, "example.net,1,128,DE\n"},
      {"roaming_partner", "\"example.net,1,2,DEU\"", -1, "example.net,1,128,DE\n"},
      {"req_conn_capab", "6:80,443", 0, "6:80,443\n"},
      {"req_conn_capab", "17", 0, "6:80,443\n17\n"},
      {"req_conn_capab", "x", -1, "6:80,443\n17\n"},
      {"sim_num", "2", 0, "(null)"},
      {"nosuch", "\"x\"", -1, "(null)"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(k.ret, wpa_cred_set_field(cred, k.key, k.value, 0)) << k.key << "=" << k.value;
    char* v = wpa_cred_get_field(cred, k.key);
    EXPECT_EQ(k.after, std::string(v ? v : "(null)")) << k.key << "=" << k.value;
    free(v);
  }
  EXPECT_EQ(2, cred->sim_num);
  // The "ext:" password marked the credential as using an external password; the quoted password
  // set next clears that mark.
  EXPECT_EQ(1, cred->ext_password);
  ASSERT_EQ(0, wpa_cred_set_field(cred, "password", "\"plain\"", 0));
  EXPECT_EQ(0, cred->ext_password);

  // Credential ids keep counting up: after id 1 is removed, the next new credential gets 3.
  EXPECT_EQ(1, wpa_cred_new(c)->id);
  EXPECT_EQ(2, wpa_cred_new(c)->id);
  EXPECT_EQ(0, wpa_cred_remove(c, 1));
  EXPECT_EQ(-1, wpa_cred_remove(c, 1));
  EXPECT_EQ(3, wpa_cred_new(c)->id);
  EXPECT_EQ(cred, wpa_cred_find(c, 0));
  EXPECT_EQ(nullptr, wpa_cred_find(c, 1));
}

TEST_F(Credentials, Blobs) {
  auto blob = [](const char* name, const char* data) {
    // Each blob is built with calloc and strdup and handed to wpa_config_set_blob; the test frees
    // none of them.
    auto* b = static_cast<wpa_config_blob*>(calloc(1, sizeof(wpa_config_blob)));
    b->name = strdup(name);
    b->len = strlen(data);
    b->data = reinterpret_cast<uint8_t*>(strdup(data));
    return b;
  };
  wpa_config_set_blob(c, blob("ca", "one"));
  wpa_config_set_blob(c, blob("key", "two"));
  // A second "ca" replaces the first, so ca->len is 5 for "three", and the replacement is put at
  // the head of the list.
  wpa_config_set_blob(c, blob("ca", "three"));
  const wpa_config_blob* ca = wpa_config_find_blob(c, "ca");
  ASSERT_NE(nullptr, ca);
  EXPECT_EQ(5u, ca->len);
  EXPECT_EQ(ca, c->blobs);  // put at the head
  EXPECT_EQ(0, wpa_config_remove_blob(c, "key"));
  // Removing a blob that is already gone fails.
  EXPECT_EQ(-1, wpa_config_remove_blob(c, "key"));
  EXPECT_EQ(nullptr, wpa_config_find_blob(c, "key"));
}

}  // namespace
