// The wireless client: the network block's settings from the parameters, the block sent over a
// recording control socket, BSS replies, event dispatch, WPS credentials into the parameters,
// the WPS PIN and the wireless-extension getters on the simulated platform.
#include "net/wlan.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/connection.h"
#include "net/wifi.h"
#include "params/lookup.h"
#include "net/control_recorder.h"
#include "platform/paths.h"
#include "support/product_root.h"

namespace {

// The environment is registered with gtest, which owns it and runs it around all tests. Its root()
// is the directory under which every file and socket in these tests is created.
const auto* const appliance = static_cast<pmxtest::ProductRoot*>(
    ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("wlan")));

// Unlike resetParams, this goes through Param::set. A missing parameter fails the test, but an
// ASSERT inside a helper only returns from the helper, so the calling test keeps running.
void set(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  p->set(value, -1);
}

// The parameters the settings read, back at their defaults.
void resetParams() {
  // Later expectations rely on these values: ssid "KOR", adhoc mode (mode 1 on wlan0), channel 3
  // (frequency 2422), and an empty auth_pwd (password "").
  const std::pair<const char*, const char*> defaults[] = {
      {"wifi_encrypt", "---"}, {"wifi_mode", "adhoc"}, {"wifi_name", "KOR"}, {"wifi_psk", ""},
      {"wifi_keyid", "0"},     {"wifi_roaming", "off"}, {"wifi_channel", "3"}, {"auth_typ", "---"},
      {"auth_name", ""},       {"auth_pwd", ""},        {"auth_intern", "---"}, {"auth_extern", "---"},
      {"auth_ano_name", ""},   {"auth_wpa_addon", ""},  {"wifi_wkey1", ""},    {"wifi_wkey2", ""},
      {"wifi_wkey3", ""},      {"wifi_wkey4", ""}};
  // store is used here, where set uses set. Each default is written back even if a case never
  // touched it.
  for (const auto& [name, value] : defaults) {
    Param* p = ptable::find(name);
    ASSERT_NE(p, nullptr) << name;
    p->store(value, -1);
  }
}

// A recording control socket at /var/wifi/<ifname> under the test's root.
class RecordingSocket : public pmxtest::ControlRecorder {
public:
  // Without a replier the recorder's own default replies are used. The socket path is, for
  // example, <root>/var/wifi/eth0.
  explicit RecordingSocket(const char* ifname, Replier replier = nullptr)
      : ControlRecorder(directory() + ifname, std::move(replier)) {}

private:
  static std::string directory() {
    // The directory must exist before the recorder can create its socket file in it.
    std::filesystem::create_directories(appliance->root() + "/var/wifi");
    return appliance->root() + "/var/wifi/";
  }
};

// wireless is passed straight to networkSettings. params are applied over the defaults, and
// settings are the expected lines in order.
struct SettingsCase {
  const char* name;
  bool wireless;
  std::vector<std::pair<const char*, const char*>> params;
  std::vector<std::string> settings;
};

TEST(WlanSettings, NetworkBlockFromTheParameters) {
  // The PAC path is mapped through the platform root like any other file, so the expected line
  // uses the mapped path.
  const std::string pac = platform::path("/var/cert_pac");
  const std::string psk64(64, 'a');
  // Wired cases (false) carry no ssid, scan_ssid or mode lines. wlan0 cases add them, with mode 0
  // for infra and 1 for the adhoc default. A 64-character key is sent bare and a pass phrase
  // quoted. WEP key parameters count from 1 and settings from 0: wifi_wkey3 becomes wep_key2, and
  // keyid 3 becomes wep_tx_keyidx 2.
  const std::vector<SettingsCase> cases = {
      {"MD5 on the wired port: no phase2 line",
       false,
       {{"auth_typ", "MD5"}, {"auth_name", "testuser"}, {"auth_pwd", "testpass"}},
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap MD5", "identity \"testuser\"",
        "password \"testpass\""}},
      {"MD5 on wlan0: one eap setting",
       true,
       {{"auth_typ", "MD5"}, {"auth_name", "u"}, {"auth_pwd", "p"}, {"wifi_mode", "infra"}},
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "ssid \"KOR\"", "scan_ssid 1", "mode 0",
        "eap MD5 LEAP", "identity \"u\"", "password \"p\""}},
      {"Auto with a 64-character key",
       true,
       {{"wifi_encrypt", "Auto"}, {"wifi_psk", psk64.c_str()}, {"wifi_name", "home"}},
       {"priority 10", "key_mgmt WPA-PSK", "ssid \"home\"", "scan_ssid 1", "mode 1", "group CCMP TKIP",
        "pairwise CCMP TKIP", "proto WPA RSN", "psk " + psk64}},
      {"WPA2 TKIP with a pass phrase",
       true,
       {{"wifi_encrypt", "TKIP2"}, {"wifi_psk", "secret phrase"}, {"wifi_mode", "infra"}},
       {"priority 10", "key_mgmt WPA-PSK", "ssid \"KOR\"", "scan_ssid 1", "mode 0", "group TKIP", "pairwise TKIP",
        "proto RSN", "psk \"secret phrase\""}},
      {"WEP shared: 13 characters quoted, 26 bare",
       true,
       {{"wifi_encrypt", "WepShared"},
        {"wifi_wkey1", "abcdefghijklm"},
        {"wifi_wkey3", "0123456789abcdef0123456789"},
        {"wifi_keyid", "3"}},
       {"priority 10", "key_mgmt NONE", "ssid \"KOR\"", "scan_ssid 1", "mode 1", "wep_key0 \"abcdefghijklm\"",
        "wep_key2 0123456789abcdef0123456789", "wep_tx_keyidx 2", "priority 5", "auth_alg SHARED",
        "group WEP104 WEP40"}},
      {"WPA-EAP with PEAP, the outer label and CHAP inside",
       true,
       {{"wifi_encrypt", "AES"},
        {"auth_typ", "PEAP"},
        {"auth_name", "who"},
        {"auth_extern", "PLABEL1"},
        {"auth_intern", "CHAP"},
        {"auth_ano_name", "anon"},
        {"wifi_mode", "infra"}},
       {"priority 10", "key_mgmt WPA-EAP", "eapol_flags 3", "ssid \"KOR\"", "scan_ssid 1", "mode 0", "group CCMP",
        "pairwise CCMP", "proto WPA", "eap PEAP", "identity \"who\"", "phase1 \"peaplabel=1\"",
        "phase2 \"auth=CHAP\"", "anonymous_identity \"anon\""}},
      {"PEAP on the wired port with MS-CHAPv2 and the administrator's own line",
       false,
       {{"auth_typ", "PEAP"}, {"auth_name", "who"}, {"auth_pwd", "pw"}, {"auth_intern", "MSCHAP2"},
        {"auth_wpa_addon", "fragment_size 1000"}},
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap PEAP", "identity \"who\"", "password \"pw\"",
        "phase2 \"autheap=MSCHAPV2\"", "fragment_size 1000"}},
      {"FAST: the PAC file under the root, no CA line",
       false,
       {{"auth_typ", "FAST"}, {"auth_name", "f"}, {"auth_extern", "FPROV1"}},
       {"priority 10", "key_mgmt IEEE8021X", "eapol_flags 0", "eap FAST", "pac_file \"" + pac + "\"",
        "identity \"f\"", "phase1 \"fast_provisioning=2\""}},
  };
  // Each case starts from the defaults, so one case's parameters cannot leak into the next.
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.name);
    resetParams();
    for (const auto& [name, value] : c.params) set(name, value);
    EXPECT_EQ(networkSettings(c.wireless), c.settings);
  }
  // Reset again so later tests see the defaults.
  resetParams();
}

TEST(WlanSettings, CertificateFilesGoThroughThePathRoot) {
  resetParams();
  // Both certificate files are created under the root before the settings are read, and removed
  // afterwards so no other test sees them.
  std::filesystem::create_directories(appliance->root() + "/flash");
  std::ofstream(appliance->root() + "/flash/cert_root.pem") << "ca";
  std::ofstream(appliance->root() + "/flash/cert_fsrv.pem") << "cert";
  set("auth_typ", "TTLS");
  set("auth_name", "t");
  set("auth_intern", "ETLS");
  // Expected paths come from platform::path, so the test holds wherever the root lies.
  const std::string ca = platform::path("/flash/cert_root.pem");
  const std::string client = platform::path("/flash/cert_fsrv.pem");
  const std::vector<std::string> expected = {
      "priority 10",         "key_mgmt IEEE8021X",  "eapol_flags 0",          "eap TTLS", "identity \"t\"",
      "ca_cert \"" + ca + "\"", "ca_cert2 \"" + ca + "\"", "client_cert2 \"" + client + "\"",
      "phase2 \"autheap=TLS\""};
  EXPECT_EQ(networkSettings(false), expected);
  std::filesystem::remove_all(appliance->root() + "/flash");
  resetParams();
}

TEST(WlanConfigure, BlockOverTheControlSocketOnThePort) {
  resetParams();
  set("auth_typ", "MD5");
  set("auth_name", "testuser");
  set("auth_pwd", "testpass");
  // The recorder is bound before configureNetwork runs, so every request of the run is captured.
  RecordingSocket recorder("eth0");
  WlanNetwork network(false);
  // 1 means the whole block was sent and enabled. The sequence is ADD_NETWORK, one SET_NETWORK per
  // settings line under the id the reply gave (0 here), AP_SCAN 0 on the wired port, then
  // ENABLE_NETWORK.
  EXPECT_EQ(configureNetwork(network), 1);
  const std::vector<std::string> expected = {
      "ADD_NETWORK", "SET_NETWORK 0 priority 10", "SET_NETWORK 0 key_mgmt IEEE8021X",
      "SET_NETWORK 0 eapol_flags 0", "SET_NETWORK 0 eap MD5", "SET_NETWORK 0 identity \"testuser\"",
      "SET_NETWORK 0 password \"testpass\"", "AP_SCAN 0", "ENABLE_NETWORK 0"};
  EXPECT_EQ(recorder.requests(), expected);
  // The client's own socket file goes with it.
  for (const auto& entry : std::filesystem::directory_iterator(appliance->root() + "/var"))
    EXPECT_NE(entry.path().filename().string().rfind("unixsock_", 0), 0u) << entry.path();
  // The network's fields are read under its mutex.
  std::lock_guard<std::mutex> lock(network.mutex);
  EXPECT_EQ(network.networkId, "0");
  EXPECT_TRUE(network.configured);
  resetParams();
}

// With the default adhoc mode and channel 3, the frequency is 2407 + 5 × 3 = 2422 MHz.
TEST(WlanConfigure, AdHocOnWlan0SetsTheFrequencyBetweenTheScanModes) {
  resetParams();
  set("wifi_name", "cell");
  RecordingSocket recorder("wlan0");
  WlanNetwork network(true);
  EXPECT_EQ(configureNetwork(network), 1);
  const std::vector<std::string> requests = recorder.requests();
  ASSERT_GE(requests.size(), 4u);
  // Only the last four requests are checked; the settings lines before them are covered by the
  // other tests.
  const std::vector<std::string> tail(requests.end() - 4, requests.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"AP_SCAN 1", "SET_NETWORK 0 frequency 2422", "AP_SCAN 1",
                                            "ENABLE_NETWORK 0"}));
  std::lock_guard<std::mutex> lock(network.mutex);
  EXPECT_EQ(network.ssid, "cell");
  EXPECT_TRUE(network.adhoc);
  resetParams();
}

TEST(WlanConfigure, ARefusedOrOverlongSettingEndsTheBlockDisabled) {
  resetParams();
  set("auth_typ", "MD5");
  set("auth_name", "testuser");
  {
    // The reply "7\n" to ADD_NETWORK makes 7 the network id. Only the eap line is refused.
    RecordingSocket recorder("eth0", [](const std::string& r) {
      if (r == "ADD_NETWORK") return std::string("7\n");
      return std::string(r == "SET_NETWORK 7 eap MD5" ? "FAIL\n" : "OK\n");
    });
    WlanNetwork network(false);
    EXPECT_EQ(configureNetwork(network), 0);
    const std::vector<std::string> requests = recorder.requests();
    ASSERT_FALSE(requests.empty());
    // The refused line is the last request, so nothing is sent after a refusal, not even
    // ENABLE_NETWORK, and the result is 0.
    EXPECT_EQ(requests.back(), "SET_NETWORK 7 eap MD5");
    std::lock_guard<std::mutex> lock(network.mutex);
    EXPECT_FALSE(network.configured);
  }
  {
    // 256 characters of the administrator's own: the request would be cut, so it is not sent.
    set("auth_wpa_addon", std::string(256, 'x').c_str());
    RecordingSocket recorder("eth0");
    WlanNetwork network(false);
    EXPECT_EQ(configureNetwork(network), 0);
    const std::vector<std::string> requests = recorder.requests();
    ASSERT_FALSE(requests.empty());
    // The request before the over-long line is the empty default password. The 256-character line
    // itself never reaches the socket.
    EXPECT_EQ(requests.back(), "SET_NETWORK 0 password \"\"");
  }
  {
    // No line feed in the reply to ADD_NETWORK: no network id.
    RecordingSocket recorder("eth0", [](const std::string&) { return std::string("FAIL"); });
    WlanNetwork network(false);
    // Without an id the run stops at once with -1, before any SET_NETWORK.
    EXPECT_EQ(configureNetwork(network), -1);
    EXPECT_EQ(recorder.requests(), std::vector<std::string>{"ADD_NETWORK"});
  }
  resetParams();
}

TEST(WlanScan, BssLinesIntoAnEntry) {
  WifiScanEntry e;
  const std::string reply =
      "id=4\nbssid=02:00:00:00:01:00\nfreq=2437\ncapabilities=0x0411\nlevel=-40\n"
      "flags=[WPA2-PSK-CCMP][ESS]\nssid=home net\nie=dd05aabb\nunknown=1\n";
  // Every line is dispatched by its key. The unknown key is ignored, and the ssid keeps its space.
  parseBssReply(e, reply.data(), int(reply.size()));
  EXPECT_EQ(e.bssid, "02:00:00:00:01:00");
  EXPECT_EQ(e.freq, "2437");
  // 2437 MHz is channel 6 on the 2.4 GHz band.
  EXPECT_EQ(e.channel, 6);
  EXPECT_EQ(e.capabilities, "0x0411");
  EXPECT_EQ(e.level, -40);
  EXPECT_EQ(e.flags, "[WPA2-PSK-CCMP][ESS]");
  EXPECT_EQ(e.ssid, "home net");
  // The ie hex pairs become bytes. The expected string has two zero bytes after the four decoded
  // ones.
  EXPECT_EQ(e.ie, std::string("\xdd\x05\xaa\xbb\0\0", 6));

  // A 5 GHz frequency gives channel 0, and 2484 gives channel 14. An odd-length or non-hex ie
  // leaves the field empty, and a line without '=' changes nothing.
  const struct {
    const char* line;
    int channel;
    const char* ie;
  } lines[] = {{"freq=5180", 0, ""}, {"freq=2484", 14, ""}, {"freq=2412", 1, ""}, {"ie=abc", 0, ""},
               {"ie=zz", 0, ""}, {"noequals", 0, ""}};
  for (const auto& l : lines) {
    WifiScanEntry entry;
    parseBssLine(entry, l.line, int(strlen(l.line)));
    EXPECT_EQ(entry.channel, l.channel) << l.line;
    EXPECT_EQ(entry.ie, l.ie) << l.line;
  }
}

// The ie alone is 3900 characters, so flags and ssid are only seen if the whole datagram is
// received.
TEST(WlanScan, ScanResultsReadRepliesUpToTheSupplicantsSize) {
  // A long ie line takes most of the datagram; flags and ssid come after it.
  const std::string first = "bssid=02:00:00:00:01:00\nfreq=2412\nie=" + std::string(3900, 'a') +
                            "\nflags=[ESS]\nssid=far\n";
  RecordingSocket recorder("wlan0", [&](const std::string& r) {
    if (r == "BSS 0") return first;
    if (r == "BSS 1") return std::string("bssid=02:00:00:00:02:00\nfreq=2462\nssid=near\n");
    return std::string("EOF\n");
  });
  // The handler walks BSS 0, BSS 1 and so on until the EOF reply, building the shared scan list.
  // The user pointer is unused here.
  WLanTask::onScanResults("<3>CTRL-EVENT-SCAN-RESULTS ", 27, nullptr);
  // The scan list is read only between lockScanList(true) and lockScanList(false).
  lockScanList(true);
  std::vector<std::pair<std::string, int>> seen;
  for (WifiScanEntry* e = wifiScanList; e; e = e->next) seen.emplace_back(e->ssid + e->flags, e->channel);
  lockScanList(false);
  // The entries keep their request order. 2412 maps to channel 1 and 2462 to channel 11.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"far[ESS]", 1}, {"near", 11}}));
}

TEST(WlanEvents, HandlersNewestFirstByPrefix) {
  WLanTask task(true);
  std::vector<std::string> calls;
  // The handler records exactly the length it was given, not the whole buffer.
  auto record = [](const char* line, int length, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(std::string(line, size_t(length)));
  };
  std::string prefix = "<3>CTRL-EVENT-";
  task.addEventHandler(prefix.c_str(), record, &calls);
  prefix = "changed";  // the handler keeps its own copy
  task.addEventHandler("<3>CTRL-EVENT-DIS", [](const char*, int, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back("newest");
  }, &calls);
  // Both prefixes match this line, so both handlers run, the newest one first.
  task.dispatchEvent("<3>CTRL-EVENT-DISCONNECTED x", 28);
  // 13 characters are fewer than the 14 of "<3>CTRL-EVENT-", so no handler matches.
  task.dispatchEvent("<3>CTRL-EVENT", 13);  // shorter than both prefixes
  // The priority tag is part of the prefix, so <2> matches neither handler.
  task.dispatchEvent("<2>CTRL-EVENT-DISCONNECTED", 26);
  EXPECT_EQ(calls, (std::vector<std::string>{"newest", "<3>CTRL-EVENT-DISCONNECTED x"}));

  wpsState = 1;
  // registerHandlers installs the WPS handlers. A received credential moves wpsState from 1 to 2,
  // and a timeout returns it to 0.
  task.registerHandlers();
  task.dispatchEvent("<3>WPS-CRED-RECEIVED", 20);
  EXPECT_EQ(wpsState.load(), 2);
  task.dispatchEvent("<3>WPS-TIMEOUT", 14);
  EXPECT_EQ(wpsState.load(), 0);
}

TEST(WlanEvents, ConnectionAsksForTheSsidOnASocketOfItsOwn) {
  RecordingSocket recorder("wlan0", [](const std::string& r) {
    // The ssid line ends in "\r\n", and the output expects "home\n", so the carriage return is
    // dropped from the name.
    return std::string(r.rfind("BSS ", 0) == 0 ? "bssid=02:00:00:00:01:00\nfreq=2412\nssid=home\r\nflags=[ESS]\n"
                                                : "OK\n");
  });
  WLanTask task(true);
  // A WPS run that reported a credential while the mailbox is still empty: nothing is stored.
  wpsState = 2;
  const std::string line = "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:00 completed [id=0 id_str=]";
  testing::internal::CaptureStdout();
  // The BSSID is taken from the event line and asked for with one BSS request. The answer's ssid
  // is printed.
  WLanTask::onWpaConnected(line.data(), int(line.size()), &task);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Connected to home\n"), std::string::npos) << out;
  EXPECT_EQ(recorder.requests(), std::vector<std::string>{"BSS 02:00:00:00:01:00"});
  // With wpsState 2 and nothing in the mailbox, the state still returns to 0 and wifi_name keeps
  // its default.
  EXPECT_EQ(wpsState.load(), 0);
  EXPECT_EQ(params::text("wifi_name"), "KOR");

  // A line of 30 characters or less names no access point.
  testing::internal::CaptureStdout();
  // At 23 characters no BSSID can be read, so no request is sent and the printed name is empty.
  WLanTask::onWpaConnected("<3>CTRL-EVENT-CONNECTED", 23, &task);
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Connected to \n"), std::string::npos) << out;
  EXPECT_EQ(recorder.requests().size(), 1u);
}

// A credential record as the mailbox holds it.
std::vector<uint8_t> credential(const std::string& ssid, uint32_t ssidLength, uint16_t auth, uint16_t encr,
                                uint8_t keyIndex, const std::string& key, uint32_t keyLength) {
  // Layout: ssid bytes at 0 (32 bytes), ssid length at 32, auth at 36, encryption at 38, key index
  // at 40, key bytes at 41 (64 bytes), key length at 108. The rest is zero. The lengths are copied
  // in host byte order.
  std::vector<uint8_t> r(128, 0);
  memcpy(r.data(), ssid.data(), std::min<size_t>(ssid.size(), 32));
  memcpy(r.data() + 32, &ssidLength, 4);
  memcpy(r.data() + 36, &auth, 2);
  memcpy(r.data() + 38, &encr, 2);
  r[40] = keyIndex;
  memcpy(r.data() + 41, key.data(), std::min<size_t>(key.size(), 64));
  memcpy(r.data() + 108, &keyLength, 4);
  return r;
}

// 1 means the credential was written to the parameters. -1 means it was rejected and every
// parameter kept its default, including when the record's ssid differs from the connected one.
TEST(WlanWps, CredentialsIntoTheParameters) {
  const std::string ssid32(32, 's');
  const struct {
    const char* name;
    std::vector<uint8_t> record;
    std::string connected;
    int result;
    std::vector<std::pair<const char*, std::string>> expect;
  } cases[] = {
      {"WPA2-PSK with AES",
       credential("home", 4, 0x20, 0x08, 1, "passphrase1", 11),
       "home",
       1,
       {{"wifi_mode", "infra"}, {"wifi_name", "home"}, {"wifi_encrypt", "AESTKIP2"}, {"wifi_psk", "passphrase1"}}},
      {"WEP open, key index 3",
       credential("cafe", 4, 0x01, 0x02, 3, "0123456789", 10),
       "cafe",
       1,
       {{"wifi_encrypt", "WepOpen"}, {"wifi_keyid", "3"}, {"wifi_wkey3", "0123456789"}, {"wifi_wkey1", ""}}},
      {"WEP without a key index is key 1",
       credential("cafe", 4, 0x04, 0x02, 0, "abcde", 5),
       "cafe",
       1,
       {{"wifi_encrypt", "WepShared"}, {"wifi_keyid", "1"}, {"wifi_wkey1", "abcde"}}},
      {"a 32-byte SSID fills its field",
       credential(ssid32, 32, 0x01, 0x01, 1, "", 0),
       ssid32,
       1,
       {{"wifi_name", ssid32}, {"wifi_encrypt", "---"}}},
      {"a key of 64 characters fills its field",
       credential("k", 1, 0x02, 0x04, 1, std::string(64, 'f'), 64),
       "k",
       1,
       {{"wifi_encrypt", "AESTKIP"}, {"wifi_psk", std::string(64, 'f')}}},
      {"key length 65 refused", credential("home", 4, 0x20, 0x08, 1, "x", 65), "home", -1, {{"wifi_name", "KOR"}}},
      {"SSID length 33 refused", credential("home", 33, 0x20, 0x08, 1, "x", 1), "home", -1, {{"wifi_name", "KOR"}}},
      {"another network", credential("home", 4, 0x20, 0x08, 1, "passphrase1", 11), "other", -1,
       {{"wifi_name", "KOR"}, {"wifi_psk", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetParams();
    EXPECT_EQ(applyWpsCredential(c.record.data(), c.connected), c.result);
    // Values are read back through the parameter table. String parameters give their full text;
    // others are formatted into a 128-byte buffer.
    for (const auto& [name, value] : c.expect) {
      Param* p = ptable::find(name);
      char text[128] = {};
      p->getText(text, sizeof text);
      auto* textParam = dynamic_cast<StringParam*>(p);
      EXPECT_EQ(textParam ? textParam->text() : std::string(text), value) << name;
    }
  }
  resetParams();
}

// The last three bytes, most significant first, are reduced modulo 10^7 and shifted one decimal
// place. The WPS check digit then fills the units. For example, 1 gives 0000001, whose check digit
// is 7, so the PIN is 17.
TEST(WlanWps, DefaultPinCarriesTheChecksumDigit) {
  const uint8_t one[6] = {2, 0, 0, 0, 0, 1};
  const uint8_t example[6] = {2, 0, 0, 0x12, 0xd6, 0x87};  // 1234567
  const uint8_t big[6] = {2, 0, 0, 0xff, 0xff, 0xff};      // 16777215 % 10^7 = 6777215
  EXPECT_EQ(wpsDefaultPin(one), 17u);
  EXPECT_EQ(wpsDefaultPin(example), 12345670u);
  EXPECT_EQ(wpsDefaultPin(big), 67772155u);
}

TEST(WlanStatus, GettersAnswerFromTheSimulatedWirelessExtensions) {
  // In simulated mode the wireless-extension values are read from sim/wlan.conf under the root.
  platform::setSimulated(true);
  const std::string conf = appliance->root() + "/sim/wlan.conf";
  std::filesystem::create_directories(appliance->root() + "/sim");
  std::filesystem::remove(conf);
  // Without the file the call fails with -19, and the mode name reads as empty.
  EXPECT_EQ(readWifiInfo(), -19);  // no file, no device
  EXPECT_STREQ(wifiModeName(), "");

  // Writing through ofstream truncates the file, so each block replaces the previous
  // configuration.
  std::ofstream(conf) << "name = IEEE 802.11g\nessid = home\nap = 02:00:00:00:01:00\nmode = 2\n"
                         "rate = 54000000\nquality = 150\nlevel = -40\nserial = 02:4b:52:00:03:39\n";
  EXPECT_EQ(readWifiInfo(), 0);
  EXPECT_STREQ(wifiModeName(), "Infrastructure");
  EXPECT_EQ(wifiMode(), 2);
  EXPECT_EQ(wifiEssid(), "home");
  // A quality of 150 reads as 100, and a missing quality reads as 0.
  EXPECT_EQ(wifiLinkQuality(), 100);
  EXPECT_EQ(wifiBitRate(), "54 Mb/s");
  EXPECT_EQ(wifiApText(), "02:00:00:00:01:00");
  // The access point counts as changed only once after it appears. The next call reports no
  // change.
  EXPECT_TRUE(wifiApChanged());
  EXPECT_FALSE(wifiApChanged());
  set("wifi_serial", "");
  // wifi_serial is cleared first, so the value can only come from the simulated serial line.
  readWifiSerial();
  EXPECT_EQ(params::text("wifi_serial"), "02:4b:52:00:03:39");
  const std::string page = wifiInfoPage();
  EXPECT_NE(page.find("<TR><TD>CARDs MAC Addr: <TD> 02:4b:52:00:03:39  <TD>"), std::string::npos) << page;
  EXPECT_NE(page.find("<TR><TD>AP BSSID:     <TD>  02:00:00:00:01:00  <TD>"), std::string::npos) << page;

  // A mode outside the name table reads as unknown.
  std::ofstream(conf) << "name = IEEE 802.11g\nmode = 9\n";
  EXPECT_EQ(readWifiInfo(), 0);
  EXPECT_STREQ(wifiModeName(), "");
  EXPECT_EQ(wifiLinkQuality(), 0);
  std::filesystem::remove(conf);
  // Simulated mode is switched off again so later tests use the real platform.
  platform::setSimulated(false);
}

}  // namespace
