// The configuration file reader: lines, comments, blocks, blobs and the all-or-nothing joining.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "supplicant/config.h"
#include "support/files.h"
#include "wireless/hex_bytes.h"

using supptest::hexOf;

namespace {

// The directory of fixture files, taken from the build definition WIRELESS_FIXTURES.
const std::string kFixtures = WIRELESS_FIXTURES;

// Registers every EAP method, so eap lines in the files parse against the full method list.
class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
  }
  void TearDown() override { eap_methods_unregister_all(); }
  // Each call writes to the same path in the temp directory, so it overwrites the previous file's
  // text.
  std::string file(const std::string& text) {
    const std::string path = dir + "/f.conf";
    FILE* f = fopen(path.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return path;
  }
  // Gives "(null)" when the field has no value and frees the returned copy.
  std::string field(wpa_configuration* c, int id, const char* key) {
    char* v = wpa_network_get_field(wpa_config_get_network(c, id), key);
    std::string out = v ? v : "(null)";
    free(v);
    return out;
  }
  // temp is declared before dir, so it exists when dir is built from its path.
  const pmxtest::TempDir temp{"supp_config_"};
  const std::string dir = temp.path();
};

TEST_F(ConfigFile, ReadsNetworksCredentialAndBlob) {
  // With no existing configuration, the reader builds a new one.
  wpa_configuration* c = wpa_config_read((kFixtures + "/three_networks.conf").c_str(), nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_STREQ("/var/wifi", c->ctrl_interface);
  EXPECT_EQ(2, c->eapol_version);
  EXPECT_EQ("\"home#net\"", field(c, 0, "ssid"));
  wpa_network* first = wpa_config_get_network(c, 0);
  EXPECT_EQ(1, first->psk_set);
  char* hidden = wpa_network_get_field_hidden(first, "psk");
  EXPECT_STREQ("*", hidden);
  free(hidden);
  EXPECT_EQ("TKIP", field(c, 1, "group"));  // CCMP dropped: the pairwise list cannot use it
  EXPECT_EQ("TLS PEAP", field(c, 2, "eap"));
  // The groups are listed with network 2 first, then network 0 with network 1 chained behind it.
  ASSERT_EQ(2u, c->num_priority_groups);
  EXPECT_EQ(2, c->priority_groups[0]->id);
  EXPECT_EQ(0, c->priority_groups[1]->id);
  EXPECT_EQ(1, c->priority_groups[1]->group_next->id);
  ASSERT_NE(nullptr, c->credentials);
  EXPECT_STREQ("example.com", c->credentials->realm);
  const wpa_config_blob* blob = wpa_config_find_blob(c, "ca");
  ASSERT_NE(nullptr, blob);
  EXPECT_EQ("616263646566", hexOf(blob->data, blob->len));

  // A second file that fails leaves the first file's lists as they were; global lines before
  // the error stay applied.
  const std::string bad = file("ap_scan=2\nnetwork={\n\tssid=\"x\"\n}\ncred={\n\trealm=\"r\"\n}\n"
                               "blob-base64-ca={\nZZZZ\n}\neapol_version=3\n");
  // The configuration passed in stays valid after the failed read.
  EXPECT_EQ(nullptr, wpa_config_read(bad.c_str(), c));
  EXPECT_EQ(2, c->ap_scan);
  EXPECT_EQ("\"home#net\"", field(c, 0, "ssid"));
  EXPECT_EQ(nullptr, wpa_config_get_network(c, 3));
  EXPECT_EQ(nullptr, c->credentials->next);
  EXPECT_EQ("616263646566", hexOf(wpa_config_find_blob(c, "ca")->data, 6));
  EXPECT_EQ(2u, c->num_priority_groups);
  // A file that does not exist fails the same way and leaves the lists alone.
  EXPECT_EQ(nullptr, wpa_config_read((dir + "/missing.conf").c_str(), c));
  EXPECT_NE(nullptr, wpa_config_get_network(c, 2));

  // A good second file is appended after what is there, with ids of its own.
  const std::string good = file("network={\n\tssid=\"fourth\"\n\tpriority=9\n}\nblob-base64-ca={\nYQ==\n}\n");
  // Reading into an existing configuration returns that same pointer.
  EXPECT_EQ(c, wpa_config_read(good.c_str(), c));
  EXPECT_EQ("\"fourth\"", field(c, 3, "ssid"));
  // The new network gets id 3 and heads the group list.
  EXPECT_EQ(3, c->priority_groups[0]->id);
  // The blob from the new file replaces the old "ca", which was 6 bytes; now it is 1.
  EXPECT_EQ(1u, wpa_config_find_blob(c, "ca")->len);
  EXPECT_EQ(-1, wpa_config_write(c));
  wpa_configuration_free(c);
  EXPECT_EQ(nullptr, wpa_config_read(nullptr, nullptr));
}

TEST_F(ConfigFile, FailingFiles) {
  // Each text on its own must make the read fail.
  const char* cases[] = {
      "network={\n\tssid=\"x\"\n\tpassphrase=\"password\"\n}\n",
      "blob-base64-empty={\n====\n}\n",
      "blob-base64-={\nYWJj\n}\n",
      "blob-base64-open={\nYWJj\n",
      "network={\n\tssid=\"open\n}\n",
      "network={\n\tssid=\"x\"\n",
      "network={\n\tssid\n}\n",
      "cred={\n\tsp_priority=300\n}\n",
      "eapol_version=3\n",
      "no_such_key=1\n",
      "network= {\n}\n",
  };
  for (const char* text : cases) EXPECT_EQ(nullptr, wpa_config_read(file(text).c_str(), nullptr)) << text;
}

TEST_F(ConfigFile, Lines) {
  // A 600-character line. The reader keeps 511 characters, 15 for "ctrl_interface=" and 496 of the
  // value. The rest of the line is dropped rather than read as a new line, since the read still
  // succeeds.
  const std::string longLine = "ctrl_interface=" + std::string(585, 'a');
  // Leading blanks, trailing blanks and the CR are stripped. An unquoted # starts a comment, but a
  // # inside quotes is kept.
  const std::string path = file("  \t# comment\n\n" + longLine + "\n  eapol_version=2 \t\r\n" +
                                "driver_param=a#b\nopensc_engine_path=\"a#b\" x#y\n");
  wpa_configuration* c = wpa_config_read(path.c_str(), nullptr);
  ASSERT_NE(nullptr, c);
  EXPECT_EQ(496u, strlen(c->ctrl_interface));
  EXPECT_EQ(2, c->eapol_version);
  EXPECT_STREQ("a", c->driver_param);
  EXPECT_STREQ("\"a#b\" x", c->opensc_engine_path);
  wpa_configuration_free(c);

  FILE* f = fopen(file("\n# c\n   \nkey=v  # c\n").c_str(), "r");
  char buf[16];
  int line = 0;
  char* out = nullptr;
  ASSERT_NE(nullptr, wpa_config_get_line(buf, sizeof buf, f, &line, &out));
  EXPECT_STREQ("key=v", out);
  EXPECT_EQ(4, line);
  // Returns null at the end of the file.
  EXPECT_EQ(nullptr, wpa_config_get_line(buf, sizeof buf, f, &line, &out));
  fclose(f);
}

}  // namespace
