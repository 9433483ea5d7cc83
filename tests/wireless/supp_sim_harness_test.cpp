// supp-harness with the `sim` back-end on a veth end named wlan0 in the test's own namespace:
// scans over a fixture, selection and association, disconnections, rejections, roaming, refused
// connection starts, driver events and TKIP countermeasures, driven over the supplicant's control
// socket (tools/supctl) and the sim's own.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness_run.h"
#include "support/files.h"
#include "support/netns.h"

namespace {

using supptest::Harness;
using supptest::waitFor;

// Sim fixture for most tests: a caps line, then one ap line per BSS with its address, SSID,
// channel frequency and signal level. The assoc line makes every association with the rej AP come
// back refused with status 17, which the rejection test expects. The hidden AP shows an empty SSID
// in SCAN_RESULTS. r1 at -72 is the roaming test's starting point. The scan takes scan_ms, so a
// second SCAN arriving in that window finds the first still running.
const char kLab[] = R"(caps flags=0x8 max_ssids=4 scan_ms=400
ap psk bssid=02:00:00:00:01:01 ssid="lab" freq=2412 level=-45 capab=0x11 ie=30140100000fac040100000fac040100000fac020000
ap wep bssid=02:00:00:00:01:02 ssid="old" freq=2412 level=-55 capab=0x11
ap open bssid=02:00:00:00:01:03 ssid="open1" freq=2437 level=-50
ap hidden bssid=02:00:00:00:01:04 ssid="secret" hidden freq=2437 level=-60
ap rej bssid=02:00:00:00:01:05 ssid="rej" freq=2437 level=-58
assoc rej reject=17
ap r1 bssid=02:00:00:00:02:01 ssid="roam" freq=2412 level=-72
)";

// Each test gets a fresh veth end wlan0 and an optional harness run. It also gets a datagram
// socket to the sim back-end's own control socket, used to inject events and read the back-end's
// call log.
class SuppSim : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    // A wlan0 left by an earlier run would make the add below fail, so it is removed first with
    // errors ignored.
    pmxtest::sh("ip link del wlan0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add wlan0 type veth peer name wlan0p && ip link set wlan0p up"), 0);
  }
  void TearDown() override {
    // The harness is released before the sim socket is closed and wlan0 is deleted. A test that
    // never called start leaves sim at -1, so nothing is closed.
    harness.reset();
    if (sim >= 0) close(sim);
    pmxtest::sh("ip link del wlan0 2>/dev/null");
  }
  // Starts the harness on a fixture with extra driver_param words; waits for its control socket.
  // With `wext` the back-end is wext over the fake kernel, whose control socket is the sim's.
  // A configuration text, when given, goes to a file the harness reads.
  void start(const std::string& fixture, const std::string& words = "", bool wext = false,
             const std::string& config = "") {
    std::ofstream(dir + "/lab.fixture") << fixture;
    // Driver parameter text, with a space only when extra words exist. With words
    // "fail=set_mac_addr" it reads "fixture=DIR/lab.fixture ctrl=DIR/sim fail=set_mac_addr".
    const std::string param = "fixture=" + dir + "/lab.fixture ctrl=" + dir + "/sim" + (words.empty() ? "" : " ") + words;
    std::vector<std::string> args{"--iface", "wlan0", "--ctrl-dir", dir + "/ctrl", "--print-level", "2"};
    // The same parameter text goes to --fake-wext instead of --driver-param, so both back-ends
    // read one fixture and offer their control socket at DIR/sim.
    if (wext)
      args.insert(args.end(), {"--driver", "wext", "--fake-wext", param});
    else
      args.insert(args.end(), {"--driver", "sim", "--driver-param", param});
    if (!config.empty()) {
      std::ofstream(dir + "/supp.conf") << config;
      args.insert(args.end(), {"--config", dir + "/supp.conf"});
    }
    harness = std::make_unique<Harness>(args, dir);
    // Polls until the harness has ended or its control socket answers PING. The next assert then
    // tells the two apart and prints the harness output when it ended early.
    ASSERT_TRUE(waitFor([&] { return !harness->running() || supctl("PING") == "PONG\n"; }));
    ASSERT_TRUE(harness->running()) << ::testing::PrintToString(harness->lines());
    // Connecting a Unix datagram socket needs DIR/sim to exist, so this comes only after the
    // supplicant answered. The client binds DIR/simcli so the back-end has an address to reply to.
    // A later start in the same test must unlink that path first, or the bind fails.
    sim = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un own{};
    own.sun_family = AF_UNIX;
    snprintf(own.sun_path, sizeof own.sun_path, "%s/simcli", dir.c_str());
    ASSERT_EQ(bind(sim, reinterpret_cast<sockaddr*>(&own), sizeof own), 0);
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    snprintf(peer.sun_path, sizeof peer.sun_path, "%s/sim", dir.c_str());
    ASSERT_EQ(connect(sim, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
    // With a 20-second receive timeout, a back-end that never replies makes simCmd return "no
    // reply" instead of blocking the test.
    timeval limit{20, 0};
    setsockopt(sim, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  // Runs tools/supctl on wlan0's control socket. Commands are shell words, so a command with
  // spaces must be single-quoted to stay one request. The replies come back concatenated in order,
  // for example "OK\nFAIL-BUSY\n" for "SCAN SCAN".
  std::string supctl(const std::string& commands) {
    std::string out;
    pmxtest::sh(std::string(SUPCTL) + " -s " + dir + "/ctrl/wlan0 " + commands, &out);
    return out;
  }
  // One datagram out, one datagram back. The result is the reply text, or "send failed", or "no
  // reply" after the receive timeout.
  std::string simCmd(const std::string& cmd) {
    if (send(sim, cmd.data(), cmd.size(), 0) < 0) return "send failed";
    char buf[65536];
    const ssize_t n = recv(sim, buf, sizeof buf, 0);
    return n < 0 ? "no reply" : std::string(buf, static_cast<size_t>(n));
  }
  std::vector<std::string> lines() { return harness->lines(); }
  // Counts exact matches in a fresh snapshot of the harness output, so each call sees the lines
  // printed so far.
  size_t count(const std::string& line) {
    const std::vector<std::string> all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Waits until the line was printed at least n times.
  bool waitLine(const std::string& line, size_t n = 1) {
    return waitFor([&] { return count(line) >= n; });
  }
  // Splits the back-end's LOG reply at newlines and keeps the lines that start with prefix. A last
  // line without a newline is not returned. The match is a plain prefix, so "SIOCS" takes every
  // set request the fake kernel logged.
  std::vector<std::string> logLines(const std::string& prefix) {
    std::vector<std::string> out;
    std::string text = simCmd("LOG");
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1)
      if (text.compare(pos, prefix.size(), prefix) == 0) out.push_back(text.substr(pos, end - pos));
    return out;
  }
  // Adds a network from SET_NETWORK settings ("ssid \"x\"" ...) and enables it; its id.
  std::string addNetwork(const std::vector<std::string>& settings) {
    // ADD_NETWORK replies with the new id and a newline. The newline is trimmed so the id can be
    // spliced into each SET_NETWORK command.
    std::string id = supctl("ADD_NETWORK");
    id.erase(id.find_last_not_of('\n') + 1);
    std::string cmds;
    // Each setting becomes its own quoted SET_NETWORK request. All are sent in one supctl run, and
    // the leading space is dropped below. Success means exactly one "OK\n" per setting.
    for (const std::string& s : settings) cmds += " 'SET_NETWORK " + id + " " + s + "'";
    std::string ok;
    for (size_t i = 0; i < settings.size(); i++) ok += "OK\n";
    EXPECT_EQ(supctl(cmds.substr(1)), ok) << cmds;
    return id;
  }
  // Held by pointer so tests can end one run and start another with a different fixture or
  // configuration. sim is -1 whenever no back-end socket is open.
  std::unique_ptr<Harness> harness;
  const pmxtest::TempDir temp{"supp_sim_"};
  const std::string dir = temp.path();
  int sim = -1;
};

// open1's BSSID in kLab. The id is 0 because the tests add open1 as their first network.
const std::string kConnectedOpen1 = "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:03 completed [id=0 id_str=]";

TEST_F(SuppSim, AScanFillsTheTableAndASecondWhileItRunsIsBusy) {
  start(kLab);
  // The fixture's 400 ms scan is still running when the second SCAN arrives, so that one is
  // refused as busy and only one scan starts.
  EXPECT_EQ(supctl("SCAN SCAN"), "OK\nFAIL-BUSY\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ")) << ::testing::PrintToString(lines());
  const std::vector<std::string> all = lines();
  EXPECT_EQ(std::count(all.begin(), all.end(), "<3>CTRL-EVENT-SCAN-STARTED "), 1);
  std::vector<std::string> added;
  for (const std::string& l : all)
    if (l.rfind("<3>CTRL-EVENT-BSS-ADDED ", 0) == 0) added.push_back(l.substr(l.rfind(' ') + 1));
  std::sort(added.begin(), added.end());
  EXPECT_EQ(added, (std::vector<std::string>{"02:00:00:00:01:01", "02:00:00:00:01:02", "02:00:00:00:01:03",
                                             "02:00:00:00:01:04", "02:00:00:00:01:05", "02:00:00:00:02:01"}));
  // One back-end scan call with the wildcard SSID and no frequency list.
  EXPECT_EQ(logLines("start_scan"), std::vector<std::string>{"start_scan ssids=* freqs= flags=0x0"});

  const std::string results = supctl("SCAN_RESULTS");
  EXPECT_EQ(results.rfind("bssid / frequency / signal level / flags / ssid\n", 0), 0u) << results;
  for (const char* line : {"02:00:00:00:01:01\t2412\t-45\t[WPA2-PSK-CCMP][ESS]\tlab\n",
                           "02:00:00:00:01:02\t2412\t-55\t[WEP][ESS]\told\n",
                           "02:00:00:00:01:03\t2437\t-50\t[ESS]\topen1\n",
                           "02:00:00:00:01:04\t2437\t-60\t[ESS]\t\n"})
    EXPECT_NE(results.find(line), std::string::npos) << line << results;
  // One header line plus one line per each of the six APs makes seven newlines.
  EXPECT_EQ(std::count(results.begin(), results.end(), '\n'), 7) << results;

  // The delimiter after each entry, the table's last one marked as such.
  const std::string all_bss = supctl("'BSS RANGE=ALL MASK=0x21002'");
  // Six entries give five "====" delimiters between them, and the last entry ends with "####"
  // instead.
  EXPECT_EQ(all_bss.substr(all_bss.size() - 5), "####\n") << all_bss;
  size_t delimiters = 0;
  for (size_t p = 0; (p = all_bss.find("====\n", p)) != std::string::npos; p++) delimiters++;
  EXPECT_EQ(delimiters, 5u) << all_bss;
  EXPECT_EQ(supctl("'BSS 02:00:00:00:09:09'"), "");

  // The selectors: id, range, first, last, next and index, against the ids the scan gave.
  std::string first = supctl("'BSS FIRST MASK=0x3'");
  std::string last = supctl("'BSS LAST MASK=0x1'");
  ASSERT_EQ(first.rfind("id=", 0), 0u) << first;
  // The six BSSs get consecutive ids, so the last id is the first plus 5. The cases below are
  // built from these two values.
  const unsigned first_id = static_cast<unsigned>(std::stoul(first.substr(3)));
  const unsigned last_id = static_cast<unsigned>(std::stoul(last.substr(3)));
  EXPECT_EQ(last_id, first_id + 5);
  // A MAC address in text form is 17 characters.
  const std::string bssid = first.substr(first.find("bssid=") + 6, 17);
  const std::string id = std::to_string(first_id);
  // Index 0 is the first entry and index 6 is past the sixth. NEXT of the last id, an empty range
  // past the last id and an unknown id all give an empty reply. A range with one open end runs to
  // the end of the table on that side.
  struct Case {
    std::string selector;
    std::string reply;
  } cases[] = {
      {"ID-" + id, "id=" + id + "\n"},
      {"NEXT-" + id, "id=" + std::to_string(first_id + 1) + "\n"},
      {"NEXT-" + std::to_string(last_id), ""},
      {"0", "id=" + id + "\n"},
      {"6", ""},
      {bssid, "id=" + id + "\n"},
      {"RANGE=" + std::to_string(first_id + 1) + "-" + std::to_string(first_id + 2),
       "id=" + std::to_string(first_id + 1) + "\nid=" + std::to_string(first_id + 2) + "\n"},
      {"RANGE=" + std::to_string(last_id) + "-", "id=" + std::to_string(last_id) + "\n"},
      {"RANGE=-" + std::to_string(first_id), "id=" + id + "\n"},
      {"RANGE=" + std::to_string(last_id + 1) + "-" + std::to_string(last_id + 9), ""},
      {"ID-99999", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(supctl("'BSS " + c.selector + " MASK=0x1'"), c.reply) << c.selector;
}

// Two SCANs that reach the supplicant together: the first one's request is a queued "scan" work
// before the second is read, so the second is busy and one scan runs.
TEST_F(SuppSim, TwoScansSentAtOnceRunOneScan) {
  start(kLab);
  // Both requests go out before either reply is read. This exercises the case where the supplicant
  // reads the second request right after the first.
  EXPECT_EQ(supptest::sendAtOnce(dir + "/ctrl/wlan0", dir + "/client", {"SCAN", "SCAN"}),
            (std::vector<std::string>{"OK\n", "FAIL-BUSY\n"}));
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ")) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>CTRL-EVENT-SCAN-STARTED "), 1u);
  EXPECT_EQ(logLines("start_scan").size(), 1u);
}

TEST_F(SuppSim, ScanParametersShapeTheNextManualScan) {
  start(kLab);
  // A bad SSID word or a seventeenth scan id refuses the whole command.
  EXPECT_EQ(supctl("'SCAN ssid 6f7' 'SCAN ssid 6g' 'SCAN ssid " + std::string(66, 'a') +
                   "' 'SCAN scan_id=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17'"),
            "FAIL\nFAIL\nFAIL\nFAIL\n");
  addNetwork({"ssid \"open1\"", "key_mgmt NONE"});
  // no-connect enables the network without starting a selection. The later scan therefore meets an
  // enabled network and still must not associate.
  ASSERT_EQ(supctl("'ENABLE_NETWORK 0 no-connect'"), "OK\n");
  // Cleared so the start_scan lines below are only this test's scans.
  simCmd("LOG clear");
  // Only the listed SSID, new results only, an id for its events, and no selection afterwards.
  std::string id = supctl("'SCAN TYPE=ONLY ssid 6f70656e31 use_id=1 only_new=1 scan_id=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16'");
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(id.back(), '\n');
  id.pop_back();
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS id=" + id)) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>CTRL-EVENT-SCAN-STARTED id=" + id), 1u);
  EXPECT_EQ(logLines("start_scan"), std::vector<std::string>{"start_scan ssids=6f70656e31 freqs= flags=0x2"});
  // Gives a selection that might follow the scan time to start an association, so its absence
  // means something.
  sleep(1);
  EXPECT_TRUE(logLines("start_association").empty());
  EXPECT_EQ(supctl("STATUS").find("wpa_state=SCANNING"), std::string::npos) << supctl("STATUS");

  // A passive scan names no SSID; its results go to the selection, which connects.
  simCmd("LOG clear");
  EXPECT_EQ(supctl("'SCAN passive=1'"), "OK\n");
  // This time the results go to selection, which connects the enabled open1 network.
  ASSERT_TRUE(waitLine(kConnectedOpen1)) << ::testing::PrintToString(lines());
  EXPECT_EQ(logLines("start_scan"), std::vector<std::string>{"start_scan ssids= freqs= flags=0x0"});
}

TEST_F(SuppSim, AnOpenNetworkConnectsReconnectsAfterTheApLeavesAndDisconnectsOnRequest) {
  start(kLab);
  addNetwork({"ssid \"open1\"", "key_mgmt NONE"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  ASSERT_TRUE(waitLine(kConnectedOpen1)) << ::testing::PrintToString(lines());
  const std::vector<std::string> all = lines();
  // Position of a line in the snapshot. A missing line gets all.size(), so it can never compare as
  // earlier.
  const auto at = [&](const std::string& l) { return std::find(all.begin(), all.end(), l) - all.begin(); };
  EXPECT_LT(at("<3>Trying to associate with 02:00:00:00:01:03 (SSID='open1' freq=2437 MHz)"),
            at("<3>Associated with 02:00:00:00:01:03"));
  EXPECT_LT(at("<3>Associated with 02:00:00:00:01:03"), at(kConnectedOpen1));
  const std::string status = supctl("STATUS");
  for (const char* field : {"wpa_state=COMPLETED\n", "freq=2437\n", "ssid=open1\n", "bssid=02:00:00:00:01:03\n"})
    EXPECT_NE(status.find(field), std::string::npos) << field << status;

  // The AP leaves with reason 4: the same BSS again at once, without a scan.
  EXPECT_EQ(simCmd("LOG clear"), "OK");
  // Reason 4 is the code the sim sends here. The supplicant goes back to the same BSS without
  // scanning: the cleared log shows one association and no scan.
  EXPECT_EQ(simCmd("DEAUTH 4"), "OK");
  ASSERT_TRUE(waitLine(kConnectedOpen1, 2)) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:03 reason=4"), 1u);
  EXPECT_EQ(logLines("start_association").size(), 1u);
  EXPECT_TRUE(logLines("start_scan").empty());

  EXPECT_EQ(supctl("DISCONNECT"), "OK\n");
  // A requested disconnect is reported with reason 3 and marked as locally generated.
  EXPECT_TRUE(waitLine("<3>CTRL-EVENT-DISCONNECTED bssid=02:00:00:00:01:03 reason=3 locally_generated=1"));
  EXPECT_NE(supctl("STATUS").find("wpa_state=DISCONNECTED\n"), std::string::npos);
}

TEST_F(SuppSim, APskNetworkHandsTheRsnElementCiphersAndDerivedPskToTheBackEnd) {
  start(kLab);
  addNetwork({"ssid \"lab\"", "psk \"secretpass\""});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:01:01 completed [id=0 id_str=]"))
      << ::testing::PrintToString(lines());
  std::string psk;
  // Derives the expected PSK with PBKDF2-HMAC-SHA1: passphrase as the key, SSID as the salt, 4096
  // rounds, 32 bytes. The back-end must receive the same value.
  pmxtest::sh("python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1',b'secretpass',b'lab',4096,32).hex())\"",
              &psk);
  psk.erase(psk.find_last_not_of('\n') + 1);
  const std::vector<std::string> assoc = logLines("start_association");
  ASSERT_EQ(assoc.size(), 1u);
  // The IE field is the AP's RSN element from the fixture, handed on unchanged.
  EXPECT_EQ(assoc[0], "start_association bssid=02:00:00:00:01:01 ssid=6c6162 freq=2412 proto=0x2 pairwise=0x10 "
                      "group=0x10 key_mgmt=0x2 auth_alg=0x1 mode=0 ie=30140100000fac040100000fac040100000fac020000 "
                      "privacy=1 psk=" + psk + " passphrase=secretpass");
  EXPECT_NE(supctl("STATUS").find("key_mgmt=WPA2-PSK\n"), std::string::npos);
}

TEST_F(SuppSim, RejectionsBlacklistThenDisableTheNetworkForTenSeconds) {
  start(kLab);
  addNetwork({"ssid \"rej\"", "key_mgmt NONE"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  const std::string reject = "<3>CTRL-EVENT-ASSOC-REJECT bssid=02:00:00:00:01:05 status_code=17";
  const std::string disabled =
      "<3>CTRL-EVENT-SSID-TEMP-DISABLED id=0 ssid=\"rej\" auth_failures=1 duration=10 reason=CONN_FAILED";
  // After the fourth refusal the network is temporarily disabled for 10 seconds. The wait below
  // sees it enabled again.
  ASSERT_TRUE(waitLine(disabled)) << ::testing::PrintToString(lines());
  EXPECT_EQ(count(reject), 4u);
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SSID-REENABLED id=0 ssid=\"rej\"")) << ::testing::PrintToString(lines());
}

TEST_F(SuppSim, RoamingNeedsTheMinimumSignalDifference) {
  start(kLab);
  addNetwork({"ssid \"roam\"", "key_mgmt NONE"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  const std::string r1 = "<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:02:01 completed [id=0 id_str=]";
  ASSERT_TRUE(waitLine(r1)) << ::testing::PrintToString(lines());
  // -69 against -72: a difference of 3, below the 4 needed at that level.
  EXPECT_EQ(simCmd("AP r2 bssid=02:00:00:00:02:02 ssid=\"roam\" freq=2412 level=-69"), "OK");
  // The scan is asked for by hand, because the test waits for its results rather than a background
  // scan.
  EXPECT_EQ(supctl("SCAN"), "OK\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ", 2)) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>Trying to associate with 02:00:00:00:02:02 (SSID='roam' freq=2412 MHz)"), 0u);
  EXPECT_EQ(simCmd("AP r2 bssid=02:00:00:00:02:02 ssid=\"roam\" freq=2412 level=-68"), "OK");
  // The first SCAN may meet a scan still under way and get FAIL-BUSY, so it is repeated until
  // accepted.
  ASSERT_TRUE(waitFor([&] { return supctl("SCAN") == "OK\n"; }));
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-CONNECTED - Connection to 02:00:00:00:02:02 completed [id=0 id_str=]"))
      << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>Trying to associate with 02:00:00:00:02:02 (SSID='roam' freq=2412 MHz)"), 1u);

  // ROAM goes to a known BSS of the current SSID whatever its signal; another SSID's BSS, an
  // unknown one or a bad address fails.
  EXPECT_EQ(supctl("'ROAM 02:00:00:00:01:03' 'ROAM 02:00:00:00:09:09' 'ROAM 02:00:00:00:02'"), "FAIL\nFAIL\nFAIL\n");
  EXPECT_EQ(supctl("'ROAM 02:00:00:00:02:01'"), "OK\n");
  // r1's connected line a second time means ROAM went back to the weaker BSS.
  ASSERT_TRUE(waitLine(r1, 2)) << ::testing::PrintToString(lines());
}

TEST_F(SuppSim, RefusedStartsUnknownEventsAndCountermeasures) {
  // fail=set_mac_addr makes the back-end refuse MAC address changes. A network that asks for a
  // random MAC therefore cannot start.
  start(kLab, "fail=set_mac_addr");
  addNetwork({"ssid \"open1\"", "key_mgmt NONE", "mac_addr 1"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  ASSERT_TRUE(waitLine("<3>Failed to set random MAC address")) << ::testing::PrintToString(lines());
  EXPECT_EQ(supctl("'DISABLE_NETWORK 0'"), "OK\n");
  // mode 2 asks for an AP-mode network, which this build refuses before any association call.
  addNetwork({"ssid \"open1\"", "key_mgmt NONE", "mode 2"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 1'"), "OK\n");
  ASSERT_TRUE(waitLine("<5>AP mode support not included in the build")) << ::testing::PrintToString(lines());
  EXPECT_TRUE(logLines("start_association").empty());

  EXPECT_EQ(simCmd("EVENT 23"), "OK");
  EXPECT_EQ(simCmd("EVENT 52"), "OK");
  ASSERT_TRUE(waitLine("<3>Unknown event 23"));
  EXPECT_EQ(count("<3>Unknown event 52"), 0u);

  EXPECT_EQ(simCmd("LOG clear"), "OK");
  // Two unicast MIC failures in a row are enough to start countermeasures.
  EXPECT_EQ(simCmd("MIC unicast"), "OK");
  EXPECT_EQ(simCmd("MIC unicast"), "OK");
  ASSERT_TRUE(waitLine("<4>TKIP countermeasures started")) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<4>Michael MIC failure detected"), 2u);
  ASSERT_TRUE(waitFor([&] { return !logLines("set_tkip_countermeasures enabled=1").empty(); }));
}

TEST_F(SuppSim, EqualSecurityRanksByThroughputWhenSignalsAreClose) {
  // b is 3 dB weaker than a but has more throughput, and its BSS gets id 0. c has the same
  // throughput as b but is 6 dB below a, and stays last.
  start(R"(caps max_ssids=4 scan_ms=100
ap a bssid=02:00:00:00:03:01 ssid="s1" freq=2412 level=-60 tput=54000
ap b bssid=02:00:00:00:03:02 ssid="s2" freq=2412 level=-63 tput=65000
ap c bssid=02:00:00:00:03:03 ssid="s3" freq=2412 level=-66 tput=65000
)");
  EXPECT_EQ(supctl("SCAN"), "OK\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS "));
  std::vector<std::string> added;
  for (const std::string& l : lines())
    if (l.rfind("<3>CTRL-EVENT-BSS-ADDED ", 0) == 0) added.push_back(l.substr(24));
  EXPECT_EQ(added, (std::vector<std::string>{"0 02:00:00:00:03:02", "1 02:00:00:00:03:01", "2 02:00:00:00:03:03"}));
}

// What a scan stream carries and what it does not: elements with and without their own rates,
// a TSF, privacy, a hidden SSID, a 5 GHz channel.
const char kStreamLab[] = R"(caps max_ssids=1 scan_ms=200
ap lab bssid=02:00:00:00:0a:01 ssid="lab" freq=2412 level=-45 capab=0x11 ie=010882848b960c12182430140100000fac040100000fac040100000fac020000
ap cafe bssid=02:00:00:00:0a:02 ssid="cafe" freq=2437 level=-60 rate=108 tsf=123456789
ap old bssid=02:00:00:00:0a:03 ssid="old" freq=2462 level=-70 capab=0x11
ap secret bssid=02:00:00:00:0a:04 ssid="secret" freq=2412 level=-50 hidden
ap five bssid=02:00:00:00:0a:05 ssid="five" freq=5180 level=-80
)";

TEST_F(SuppSim, AScanThroughWextOverTheFakeKernelReadsAsThroughSim) {
  std::vector<std::string> seen[2];
  // The same fixture runs first through sim and then through wext over the fake kernel. Each pass
  // stores its three texts under the bool as index.
  for (bool wext : {false, true}) {
    SCOPED_TRACE(wext ? "wext" : "sim");
    start(kStreamLab, "", wext);
    EXPECT_EQ(supctl("SCAN"), "OK\n");
    ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ")) << ::testing::PrintToString(lines());
    // All but beacon interval, capabilities, age and the WPS text, and the table's order.
    std::string added;
    for (const std::string& l : lines())
      if (l.rfind("<3>CTRL-EVENT-BSS-ADDED ", 0) == 0) added += l + "\n";
    seen[wext] = {supctl("SCAN_RESULTS"), supctl("'BSS RANGE=ALL MASK=0x181de7'"), added};
    // Before the next pass the run ends, the socket is closed and simcli is unlinked, so the next
    // start can bind it again.
    harness.reset();
    close(sim);
    sim = -1;
    unlink((dir + "/simcli").c_str());
  }
  EXPECT_EQ(seen[1], seen[0]);
  // One BSS-ADDED line per each of the five APs in kStreamLab.
  EXPECT_EQ(std::count(seen[0][2].begin(), seen[0][2].end(), '\n'), 5) << seen[0][2];
}

TEST_F(SuppSim, WextOverTheFakeKernelSetsTheSsidBeforeTheBssid) {
  start(kStreamLab, "", true);
  addNetwork({"ssid \"lab\"", "psk \"secretpass\""});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  ASSERT_TRUE(waitLine("<3>Associated with 02:00:00:00:0a:01")) << ::testing::PrintToString(lines());
  std::vector<std::string> log;
  bool from = false;
  for (const std::string& line : logLines("SIOCS")) {
    // Requests before the first SIOCSIWGENIE are the back-end's general set-up, so the comparison
    // starts at the association's first request.
    from = from || line.rfind("SIOCSIWGENIE ", 0) == 0;
    if (from) log.push_back(line);
  }
  // No phy80211 on a veth: the SSID starts the association, the BSSID follows.
  EXPECT_EQ(log, (std::vector<std::string>{"SIOCSIWGENIE ie=30140100000fac040100000fac040100000fac020000",
                                           "SIOCSIWAUTH index=0 value=4", "SIOCSIWAUTH index=1 value=8",
                                           "SIOCSIWAUTH index=2 value=8", "SIOCSIWAUTH index=3 value=2",
                                           "SIOCSIWAUTH index=10 value=1", "SIOCSIWAUTH index=8 value=0",
                                           "SIOCSIWFREQ m=241200000 e=1", "SIOCSIWESSID flags=1 ssid=6c6162",
                                           "SIOCSIWAP addr=02:00:00:00:0a:01"}));
}

TEST_F(SuppSim, TheSimsControlSocketRaisesSignalRegulatoryInterfaceAndFieldedEvents) {
  start(kLab);
  EXPECT_EQ(simCmd("SIGNAL -60"), "OK");
  EXPECT_TRUE(waitLine("<3>CTRL-EVENT-SIGNAL-CHANGE above=0 signal=-60 noise=-95 txrate=0"));
  EXPECT_EQ(simCmd("REGDOM 1 2 DE"), "OK");
  EXPECT_TRUE(waitLine("<3>CTRL-EVENT-REGDOM-CHANGE init=USER type=WORLD alpha2=DE"));
  EXPECT_EQ(simCmd("EVENT 13 bssid=02:00:00:00:01:05 status=1 timeout=1"), "OK");
  EXPECT_TRUE(waitLine("<3>CTRL-EVENT-ASSOC-REJECT bssid=02:00:00:00:01:05 status_code=1 timeout"));
  // Each of these lacks a required argument or has one the sim does not accept, and none raises an
  // event.
  for (const char* bad : {"SIGNAL", "REGDOM 1", "EVENT 13 nope=1", "SCANFAIL x", "IFDOWN now"})
    EXPECT_EQ(simCmd(bad), "FAIL") << bad;

  // The next scan, the supplicant's own retry or this request, fails at the back-end.
  EXPECT_EQ(simCmd("SCANFAIL 1"), "OK");
  // After SCANFAIL the supplicant's own retried scan may be under way and refuse SCAN as busy, so
  // the request is repeated until accepted.
  ASSERT_TRUE(waitFor([&] { return supctl("SCAN") == "OK\n"; }));
  EXPECT_TRUE(waitFor([&] {
    for (const std::string& l : lines())
      if (l.rfind("<3>CTRL-EVENT-SCAN-FAILED ret=-1", 0) == 0) return true;
    return false;
  })) << ::testing::PrintToString(lines());
  EXPECT_EQ(simCmd("IFDOWN"), "OK");
  ASSERT_TRUE(waitFor([&] { return supctl("STATUS").find("wpa_state=INTERFACE_DISABLED\n") != std::string::npos; }));
  // A disabled interface refuses SCAN outright with FAIL, not FAIL-BUSY.
  EXPECT_EQ(supctl("SCAN"), "FAIL\n");
  EXPECT_EQ(simCmd("IFUP"), "OK");
  EXPECT_TRUE(waitFor([&] { return supctl("STATUS").find("wpa_state=INTERFACE_DISABLED\n") == std::string::npos; }));
}

}  // namespace

// An AP that offers neighbour reports (capability bit 0x1000 and an RM-enabled-capabilities
// element with bit 0x02) and answers associations with WMM: admission control mandatory in all
// four access categories, U-APSD off. The radio can answer link measurements.
const char kWmmLab[] = R"(caps flags=0x8 max_ssids=4 scan_ms=200 rrm=0x8
ap wmm bssid=02:00:00:00:03:01 ssid="qos" freq=2437 level=-50 capab=0x1001 ie=46050200000000
assoc wmm ok resp_ie=dd180050f202010100001ba400003ba4000052435e00722f2f00 wmm=0100
)";
// The qos AP's address, used as both the source and the BSSID of frames made by actionFrame.
const char kQosBssid[] = "02:00:00:00:03:01";

// The value of NAME= in a LOG line.
std::string field(const std::string& line, const std::string& name) {
  // Only a name preceded by a space matches, so the first word of a line is never taken as a
  // field. With "src=" as the last field, find returns npos and substr keeps the rest of the line.
  const size_t at = line.find(" " + name + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return line.substr(from, line.find(' ', from) - from);
}

// A management action frame from the AP to the station: header, then the body.
std::string actionFrame(const std::string& own, const std::string& body) {
  // Strips the colons so a MAC address can be spliced into the frame's hex.
  auto bare = [](std::string mac) {
    mac.erase(std::remove(mac.begin(), mac.end(), ':'), mac.end());
    return mac;
  };
  // The station's address comes first, then the AP address twice, between four leading bytes and
  // two more before the body.
  return "d0000000" + bare(own) + bare(kQosBssid) + bare(kQosBssid) + "0000" + body;
}

// Connects to the qos AP from kWmmLab and drives the supplicant's WMM admission control, radio
// measurements and background scan. Each test builds the AP's replies from the frames the station
// sent.
class SuppSimQos : public SuppSim {
 protected:
  void connect(const std::vector<std::string>& extra = {}) {
    start(kWmmLab);
    std::vector<std::string> settings{"ssid \"qos\"", "key_mgmt NONE"};
    settings.insert(settings.end(), extra.begin(), extra.end());
    addNetwork(settings);
    // Optional extra settings, such as a bgscan value, are applied before the network is enabled,
    // so they hold from the first association.
    EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
    ASSERT_TRUE(waitLine("<3>CTRL-EVENT-CONNECTED - Connection to " + std::string(kQosBssid) + " completed [id=0 id_str=]"))
        << ::testing::PrintToString(lines());
  }
  // The last action frame the station sent; empty when none.
  std::string lastAction() {
    // The back-end logs each frame it was asked to send. The last line is the most recent request,
    // so tests clear the log first to tell a missing reply from an old one.
    const std::vector<std::string> sent = logLines("send_action_frame ");
    return sent.empty() ? "" : sent.back();
  }
  // Asks for a stream and answers it as the AP would, granting the medium time (hex, little-endian).
  void addStream(const std::string& words, const std::string& medium) {
    simCmd("LOG clear");
    ASSERT_EQ(supctl("'WMM_AC_ADDTS " + words + "'"), "OK\n");
    const std::string sent = lastAction();
    std::string body = field(sent, "data");
    // The body arrives as hex, two digits per byte: 4 bytes plus the 63-byte TSPEC.
    ASSERT_EQ(body.size(), 2u * (4 + 63)) << sent;
    body.replace(2, 2, "01");                      // ADDTS response
    body.replace(6, 2, "00");                      // status: admitted
    // The offset is two digits per byte, so the TSPEC's medium time is the two bytes at 65 and 66.
    // The value is given little-endian: "3412" is 0x1234, which is 4660.
    body.replace(2 * (4 + 61), 4, medium);         // medium time of the TSPEC
    // The response is sent back to the station's own address, taken from the src field of its
    // request.
    ASSERT_EQ(simCmd("RXMGMT " + actionFrame(field(sent, "src"), body)), "OK");
  }
};

TEST_F(SuppSimQos, AdmittedStreamsReachTheBackEndAndABidirectionalOneReplacesBothDirections) {
  connect();
  EXPECT_EQ(supctl("WMM_AC_STATUS").rfind("WMM AC is Enabled\n", 0), 0u) << supctl("WMM_AC_STATUS");
  addStream("uplink tsid=1 up=6 nominal_msdu_size=1500 sba=9000 mean_data_rate=150000 min_phy_rate=6000000", "3412");
  ASSERT_TRUE(waitLine("<3>TSPEC-ADDED tsid=1 addr=" + std::string(kQosBssid) + " admitted_time=4660"))
      << ::testing::PrintToString(lines());
  EXPECT_EQ(logLines("add_traffic_stream"),
            std::vector<std::string>{"add_traffic_stream tsid=1 addr=" + std::string(kQosBssid) + " up=6 admitted_time=4660"});
  addStream("downlink tsid=2 up=7 nominal_msdu_size=1500 sba=9000 mean_data_rate=150000 min_phy_rate=6000000", "6400");
  // "6400" read little-endian is 0x0064, which is 100.
  ASSERT_TRUE(waitLine("<3>TSPEC-ADDED tsid=2 addr=" + std::string(kQosBssid) + " admitted_time=100"));
  addStream("bidi tsid=3 up=6 nominal_msdu_size=1500 sba=9000 mean_data_rate=150000 min_phy_rate=6000000", "c800");
  // "c800" is 0x00c8, which is 200. A bidirectional stream removes the uplink and downlink ones
  // (tsid 1 and 2).
  ASSERT_TRUE(waitLine("<3>TSPEC-ADDED tsid=3 addr=" + std::string(kQosBssid) + " admitted_time=200"));
  EXPECT_EQ(count("<3>TSPEC-REMOVED tsid=1 addr=" + std::string(kQosBssid)), 1u);
  EXPECT_EQ(count("<3>TSPEC-REMOVED tsid=2 addr=" + std::string(kQosBssid)), 1u);
  // Since this stream's LOG clear, only tsid 1's deletion reached the back-end.
  EXPECT_EQ(logLines("del_traffic_stream"),
            std::vector<std::string>{"del_traffic_stream tsid=1 addr=" + std::string(kQosBssid)});

  // A DELTS for a TSID without a stream (also one of 8 to 15) deletes nothing; one for the stream does.
  const std::string own = field(lastAction(), "src");
  // The DELTS bodies are built from the bidirectional stream's ADDTS request, with its action byte
  // set to 02.
  std::string delts = field(lastAction(), "data");
  for (const char* id : {"0a", "1e"}) {  // TS Info byte: TSID 5, TSID 15
    std::string body = delts;
    body.replace(2, 2, "02");
    // The TS Info byte sits at byte 12 of the body, 24 hex digits in.
    body.replace(2 * (4 + 8), 2, id);
    ASSERT_EQ(simCmd("RXMGMT " + actionFrame(own, body)), "OK");
  }
  delts.replace(2, 2, "02");
  ASSERT_EQ(simCmd("RXMGMT " + actionFrame(own, delts)), "OK");
  ASSERT_TRUE(waitLine("<3>TSPEC-REMOVED tsid=3 addr=" + std::string(kQosBssid)));
  const std::vector<std::string> all = lines();
  // Exactly three removals, 1, 2 and 3, so neither DELTS for an unused TSID removed anything.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.rfind("<3>TSPEC-REMOVED", 0) == 0; }),
            3);

  // Unanswered: the request fails after its second; a state drop ends admission control.
  ASSERT_EQ(supctl("'WMM_AC_ADDTS uplink tsid=4 up=0 nominal_msdu_size=1500 sba=9000 mean_data_rate=150000 "
                   "min_phy_rate=6000000'"),
            "OK\n");
  ASSERT_TRUE(waitLine("<3>TSPEC-REQ-FAILED tsid=4"));
  addStream("uplink tsid=6 up=4 nominal_msdu_size=1500 sba=9000 mean_data_rate=150000 min_phy_rate=6000000", "1000");
  // "1000" is 0x0010, which is 16.
  ASSERT_TRUE(waitLine("<3>TSPEC-ADDED tsid=6 addr=" + std::string(kQosBssid) + " admitted_time=16"));
  ASSERT_EQ(supctl("DISCONNECT"), "OK\n");
  ASSERT_TRUE(waitLine("<3>TSPEC-REMOVED tsid=6 addr=" + std::string(kQosBssid)));
  // The state may drop a little after the stream's removal is printed, so the status text is
  // polled.
  ASSERT_TRUE(waitFor([&] { return supctl("WMM_AC_STATUS") == "Not associated to a WMM AP, WMM AC is Disabled\n"; }))
      << supctl("WMM_AC_STATUS");
}

TEST_F(SuppSimQos, NeighbourRequestsAreAnsweredOrFailAfterTheirSecond) {
  connect();
  simCmd("LOG clear");
  ASSERT_EQ(supctl("NEIGHBOR_REP_REQUEST"), "OK\n");
  const std::string sent = lastAction();
  EXPECT_EQ(field(sent, "data"), "050401") << sent;
  EXPECT_EQ(field(sent, "dst"), kQosBssid);
  // Neighbour report response, token 1: one neighbour, then a second element too short to count.
  ASSERT_EQ(simCmd("RXMGMT " + actionFrame(field(sent, "src"), "050501" "340d020000000902" "8f000000" "510607" "3402aabb")),
            "OK");
  ASSERT_TRUE(waitLine("<3>RRM-NEIGHBOR-REP-RECEIVED bssid=02:00:00:00:09:02 info=0x8f op_class=81 chan=6 phy_type=7"))
      << ::testing::PrintToString(lines());
  // While the first request waits, a second is refused. The first then fails unanswered, and the
  // earlier report is not printed again.
  EXPECT_EQ(supctl("NEIGHBOR_REP_REQUEST NEIGHBOR_REP_REQUEST"), "OK\nFAIL\n");  // one pending at a time
  ASSERT_TRUE(waitLine("<3>RRM-NEIGHBOR-REP-REQUEST-FAILED ")) << ::testing::PrintToString(lines());
  EXPECT_EQ(count("<3>RRM-NEIGHBOR-REP-RECEIVED bssid=02:00:00:00:09:02 info=0x8f op_class=81 chan=6 phy_type=7"), 1u);
}

TEST_F(SuppSimQos, LciAndLinkMeasurementRequestsAreAnsweredOverTheRadio) {
  connect();
  const std::string status = supctl("STATUS");
  // "\naddress=" is 9 characters and a MAC address 17, which gives the station's own address.
  const size_t at = status.find("\naddress=");
  ASSERT_NE(at, std::string::npos) << status;
  const std::string own = status.substr(at + 9, 17);
  ASSERT_EQ(supctl("'SET lci 00aabbcc'"), "OK\n");
  // The link measurement answer reports the signal set here, so it is fixed before the requests.
  ASSERT_EQ(simCmd("SIGNAL -60"), "OK");
  struct Case {
    const char* what;
    std::string request, answer;  // action bodies from the category on
  } cases[] = {
      // Token 9: an LCI request (measurement token 5, subject 1) of any age, answered from SET lci.
      {"lci", "0500" "09" "0000" "2609" "050008" "01" "0402ffff" "00", "050109" "2704" "05aabbcc"},
      // Link measurement, token 12: RCPI 100 for -60 dBm.
      {"link", "0502" "0c0000", "0503" "0c" "23020000" "0000" "64" "ff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    simCmd("LOG clear");
    ASSERT_EQ(simCmd("RXMGMT " + actionFrame(own, c.request)), "OK");
    // The reply may follow the injected request later, so this waits for the back-end to log a
    // sent frame.
    ASSERT_TRUE(waitFor([&] { return !lastAction().empty(); })) << simCmd("LOG");
    EXPECT_EQ(field(lastAction(), "data"), c.answer) << lastAction();
    EXPECT_EQ(field(lastAction(), "dst"), kQosBssid);
  }
  // Without a stored location the LCI request goes unanswered.
  ASSERT_EQ(supctl("'SET lci '"), "OK\n");
  simCmd("LOG clear");
  ASSERT_EQ(simCmd("RXMGMT " + actionFrame(own, cases[0].request)), "OK");
  // Gives an answer that must not come time to be sent.
  sleep(1);
  EXPECT_EQ(lastAction(), "") << simCmd("LOG");
}

TEST_F(SuppSimQos, ASignalStepBelowTheThresholdBringsShortIntervalScans) {
  // In bgscan "simple:2:-65:300" the short interval is 2 seconds, the signal threshold -65 dBm and
  // the long interval 300 seconds.
  connect({"bgscan \"simple:2:-65:300\""});
  // The threshold reaches the back-end as a signal monitor once the background scan starts.
  ASSERT_TRUE(waitFor([&] { return !logLines("configure_signal_monitor threshold=-65").empty(); }));
  // At -50 dBm the long interval holds: no background scan for a while.
  simCmd("LOG clear");
  sleep(3);
  EXPECT_TRUE(logLines("start_scan").empty());
  ASSERT_EQ(simCmd("SIGNAL -70"), "OK");
  // After -70, below the threshold, scans come at the short interval, so two show up quickly.
  ASSERT_TRUE(waitFor([&] { return logLines("start_scan").size() >= 2; })) << simCmd("LOG");
  // Leaving the association stops the monitor.
  ASSERT_EQ(supctl("DISCONNECT"), "OK\n");
  // A threshold of 0 in the log is the monitor being turned off.
  ASSERT_TRUE(waitFor([&] { return !logLines("configure_signal_monitor threshold=0").empty(); }));
}

TEST_F(SuppSim, WakeOnWlanTriggersReachTheBackEndOnlyWhenItSupportsEachWord) {
  // The back-end supports disconnect and magic_pkt (bits 1 and 2).
  start(kLab, "wowlan=0x6", false, "wowlan_triggers=disconnect magic_pkt\n");
  // Both words are supported, and the back-end gets the two bits together in one call.
  EXPECT_EQ(logLines("set_wowlan_triggers"), std::vector<std::string>{"set_wowlan_triggers wowlan=0x6"});
  harness.reset();
  close(sim);
  sim = -1;
  // The old control sockets and client path are removed so the second run can create its own.
  pmxtest::sh("rm -rf " + dir + "/ctrl " + dir + "/sim " + dir + "/simcli");
  // rfkill_release is not among the back-end's supported triggers, so this configuration must end
  // the run.
  std::ofstream(dir + "/supp.conf") << "wowlan_triggers=disconnect rfkill_release\n";
  harness = std::make_unique<Harness>(
      std::vector<std::string>{"--iface", "wlan0", "--ctrl-dir", dir + "/ctrl", "--print-level", "2", "--driver", "sim",
                               "--driver-param", "fixture=" + dir + "/lab.fixture wowlan=0x6", "--config",
                               dir + "/supp.conf"},
      dir);
  // This run passes no ctrl= word and is only waited on to end, never spoken to.
  EXPECT_TRUE(waitFor([&] { return !harness->running(); })) << "an unsupported trigger must fail the interface add";
}

TEST_F(SuppSim, NetworksThatNoApServesGoToTheScheduledScanInTurnsAfterThreeNormalScans) {
  start("caps max_ssids=4 sched=2:4:2:3600:100 scan_ms=100\n", "", false,
        "network={\n\tssid=\"n1\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n"
        "network={\n\tssid=\"n2\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n"
        "network={\n\tssid=\"n3\"\n\tscan_ssid=1\n\tkey_mgmt=NONE\n}\n");
  // The fixture has no AP, so the first normal scan finds none of the three networks.
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-NETWORK-NOT-FOUND ")) << ::testing::PrintToString(lines());
  // The three SSIDs fit in one normal scan: the scheduled scan waits for the third normal scan,
  // then takes two SSIDs a start.
  ASSERT_TRUE(waitFor([&] { return logLines("start_sched_scan").size() >= 2; })) << simCmd("LOG");
  const std::vector<std::string> sched = logLines("start_sched_scan");
  EXPECT_EQ(sched[0], "start_sched_scan ssids=6e31,6e32 match=6e31,6e32 plans=10:0");
  EXPECT_EQ(sched[1], "start_sched_scan ssids=6e33 match=6e33 plans=10:0");
  std::string log = simCmd("LOG");
  EXPECT_EQ(logLines("start_scan").size(), 3u) << log;
  // The last normal scan comes before the first scheduled one: three normal scans, then only
  // scheduled scans.
  EXPECT_LT(log.rfind("start_scan "), log.find("start_sched_scan ")) << log;
  // The first scheduled scan is stopped before the next one with the remaining SSID starts, so the
  // turns never overlap.
  EXPECT_LT(log.find("stop_sched_scan"), log.find("start_sched_scan ssids=6e33")) << log;
  EXPECT_NE(supctl("STATUS").find("wpa_state=SCANNING\n"), std::string::npos);
}

namespace {

// A WPS vendor element as fixture hex: Version, configured, then Selected Registrar with the
// password id when one is given, a UUID-E ending in `uuid`, Version2 and, when given, the
// authorized addresses.
std::string wpsIe(int password_id, int uuid, const std::string& authorized = "") {
  // A length or value as hex digits of the given width.
  const auto hex = [](size_t value, int width) {
    // Formats a value as lowercase hex, zero-padded to the given number of digits.
    char text[32];
    snprintf(text, sizeof text, "%0*zx", width, value);
    return std::string(text);
  };
  std::string attrs = "104a000110" "1044000102";
  // A negative password id leaves out Selected Registrar and the password id, which gives the idle
  // AP kind.
  if (password_id >= 0) attrs += "1041000101" "10120002" + hex(static_cast<size_t>(password_id), 4);
  // The UUID-E is 30 '1' digits plus two for uuid, 32 digits or 16 bytes. Two APs with the same
  // uuid read as one device.
  attrs += "10470010" + std::string(30, '1') + hex(static_cast<size_t>(uuid), 2);
  std::string ext = "00372a" "000120";
  // The address list's length is counted in bytes, half its hex digits.
  if (!authorized.empty()) ext += "01" + hex(authorized.size() / 2, 2) + authorized;
  attrs += "1049" + hex(ext.size() / 2, 4) + ext;
  // The element length covers the attributes plus the 4 bytes written before them.
  return "dd" + hex(attrs.size() / 2 + 4, 2) + "0050f204" + attrs;
}

// The same RSN element as the lab AP in kLab, placed before the WPS element to give that AP WPA2.
const char kRsnCcmp[] = "30140100000fac040100000fac040100000fac020000";

// The kinds of WPS AP show in SCAN_RESULTS and the BSS text; a push-button run asks with the
// push-button password id in its probe requests and as enrollee in its association request.
TEST_F(SuppSim, WpsAccessPointsShowTheirModeAndARunCarriesItsElements) {
  // pbc uses push-button password id 4 with RSN, auth uses PIN id 0 with the broadcast address
  // authorized, pin uses id 0 without it, and idle has no Selected Registrar.
  start("caps flags=0x8 max_ssids=4 scan_ms=200\n"
        "ap pbc bssid=02:00:00:00:04:01 ssid=\"wpslab\" freq=2412 level=-40 capab=0x11 ie=" +
        std::string(kRsnCcmp) + wpsIe(4, 1) +
        "\n"
        "ap auth bssid=02:00:00:00:04:02 ssid=\"auth\" freq=2412 level=-50 capab=0x01 ie=" +
        wpsIe(0, 2, "ffffffffffff") +
        "\n"
        "ap pin bssid=02:00:00:00:04:03 ssid=\"pin\" freq=2412 level=-50 capab=0x01 ie=" + wpsIe(0, 3) +
        "\n"
        "ap idle bssid=02:00:00:00:04:04 ssid=\"idle\" freq=2412 level=-50 capab=0x01 ie=" + wpsIe(-1, 4) +
        "\n");
  EXPECT_EQ(supctl("SCAN"), "OK\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ")) << ::testing::PrintToString(lines());
  const std::string results = supctl("SCAN_RESULTS");
  for (const char* line : {"02:00:00:00:04:01\t2412\t-40\t[WPA2-PSK-CCMP][WPS-PBC][ESS]\twpslab\n",
                           "02:00:00:00:04:02\t2412\t-50\t[WPS-AUTH][ESS]\tauth\n",
                           "02:00:00:00:04:03\t2412\t-50\t[WPS-PIN][ESS]\tpin\n",
                           "02:00:00:00:04:04\t2412\t-50\t[WPS][ESS]\tidle\n"})
    EXPECT_NE(results.find(line), std::string::npos) << line << results;
  EXPECT_EQ(supctl("'BSS 02:00:00:00:04:01 MASK=0x2000'"),
            "wps_state=configured\nwps_selected_registrar=1\nwps_device_password_id=4\n");
  // Without a Selected Registrar the BSS text has no registrar or password id lines, only its
  // flags and WPS state.
  EXPECT_EQ(supctl("'BSS 02:00:00:00:04:04 MASK=0x2800'"), "flags=[WPS][ESS]\nwps_state=configured\n");

  EXPECT_EQ(simCmd("LOG clear"), "OK");
  EXPECT_EQ(supctl("WPS_PBC"), "OK\n");
  // A push-button run first scans for the AP and then associates. Waiting for the association
  // guarantees both steps are in the log.
  ASSERT_TRUE(waitFor([&] { return !logLines("start_association").empty(); })) << ::testing::PrintToString(lines());
  const std::vector<std::string> scans = logLines("start_scan");
  ASSERT_FALSE(scans.empty());
  // Request Type enrollee and Device Password ID push button inside the probe element.
  for (const char* attr : {"0050f204104a000110103a000101", "1012000200" "04"})
    EXPECT_NE(scans[0].find(attr), std::string::npos) << attr << " " << scans[0];
  const std::string assoc = logLines("start_association")[0];
  EXPECT_EQ(assoc.rfind("start_association bssid=02:00:00:00:04:01 ", 0), 0u) << assoc;
  EXPECT_NE(assoc.find(" key_mgmt=0x200 "), std::string::npos) << assoc;
  EXPECT_NE(assoc.find(" ie=dd180050f204104a000110103a0001011049000600372a000120 "), std::string::npos) << assoc;
  // Stops the run so no WPS state outlives the test.
  EXPECT_EQ(supctl("WPS_CANCEL"), "OK\n");
}

// Two APs in push-button mode are an overlap and nothing is associated; one device on two BSSIDs
// (one UUID-E) is no overlap.
TEST_F(SuppSim, TwoPushButtonDevicesStopTheRun) {
  struct Case {
    const char* name;
    int secondUuid;
    bool overlap;
  };
  // With uuid 2 the second AP is another device in push-button mode. With uuid 1 both BSSIDs
  // belong to one device, which the run then joins.
  const Case cases[] = {{"two devices", 2, true}, {"one device, two BSSIDs", 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case ends the previous run and frees simcli before starting with its own fixture.
    harness.reset();
    if (sim >= 0) close(sim);
    sim = -1;
    unlink((dir + "/simcli").c_str());
    start("caps flags=0x8 max_ssids=4 scan_ms=200\n"
          "ap a bssid=02:00:00:00:05:01 ssid=\"wpsa\" freq=2412 level=-40 capab=0x01 ie=" + wpsIe(4, 1) +
          "\n"
          "ap b bssid=02:00:00:00:05:02 ssid=\"wpsb\" freq=2412 level=-45 capab=0x01 ie=" + wpsIe(4, c.secondUuid) +
          "\n");
    EXPECT_EQ(supctl("WPS_PBC"), "OK\n");
    if (c.overlap) {
      ASSERT_TRUE(waitLine("<3>WPS-OVERLAP-DETECTED PBC session overlap")) << ::testing::PrintToString(lines());
      EXPECT_TRUE(logLines("start_association").empty());
      // An overlap creates no network: only the header line of the list comes back.
      EXPECT_EQ(supctl("LIST_NETWORKS"), "network id / ssid / bssid / flags\n");
    } else {
      ASSERT_TRUE(waitFor([&] { return !logLines("start_association").empty(); }))
          << ::testing::PrintToString(lines());
      EXPECT_EQ(count("<3>WPS-OVERLAP-DETECTED PBC session overlap"), 0u);
    }
  }
}

}  // namespace

TEST_F(SuppSim, ScanIdsJoinTheNamedNetworksAndFrequenciesTheRadioLacksFail) {
  start(kLab);
  // Both networks stay disabled, so neither a scan nor selection can start an association.
  addNetwork({"ssid \"secret\"", "scan_ssid 1", "key_mgmt NONE", "disabled 1"});
  addNetwork({"ssid \"open1\"", "key_mgmt NONE", "disabled 1"});
  EXPECT_EQ(supctl("'SCAN freq=2412'"), "FAIL\n");  // the sim lists no channels
  ASSERT_EQ(simCmd("LOG clear"), "OK");
  // A named network with scan_ssid joins the request (open1 has none); the wildcard follows.
  EXPECT_EQ(supctl("'SCAN scan_id=1,0'"), "OK\n");
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ")) << ::testing::PrintToString(lines());
  // The first SSID requested is the secret network's, followed by the wildcard. open1 has no
  // scan_ssid and is not named.
  EXPECT_EQ(logLines("start_scan"), std::vector<std::string>{"start_scan ssids=736563726574,* freqs= flags=0x0"});
  // Named once: the next manual scan is the plain one.
  ASSERT_EQ(simCmd("LOG clear"), "OK");
  // The previous scan may still make SCAN busy, so the request is repeated until accepted.
  ASSERT_TRUE(waitFor([&] { return supctl("SCAN") == "OK\n"; }));
  ASSERT_TRUE(waitLine("<3>CTRL-EVENT-SCAN-RESULTS ", 2)) << ::testing::PrintToString(lines());
  EXPECT_EQ(logLines("start_scan"), std::vector<std::string>{"start_scan ssids=* freqs= flags=0x0"});
}

// What the association request carries for static WEP, no keys and dynamic WEP.
TEST_F(SuppSim, TheAssociationRequestFollowsTheNetworksKeys) {
  start(kLab);
  // Static WEP, no keys at all, and dynamic WEP over 802.1X. Each network is picked in turn with
  // SELECT_NETWORK.
  addNetwork({"ssid \"old\"", "key_mgmt NONE", "wep_key0 \"abcdefghijklm\"", "wep_tx_keyidx 0"});
  addNetwork({"ssid \"open1\"", "key_mgmt NONE"});
  addNetwork({"ssid \"old\"", "key_mgmt IEEE8021X", "eapol_flags 3", "eap MD5", "identity \"u\"", "password \"p\""});
  struct Case {
    const char* id;
    std::vector<std::string> fields;  // in the start_association line
  } cases[] = {
      {"0", {" bssid=02:00:00:00:01:02 ", " pairwise=0x4 group=0x4 ", " privacy=1 "}},
      {"1", {" bssid=02:00:00:00:01:03 ", " pairwise=0x1 group=0x1 ", " privacy=0 "}},
      {"2", {" bssid=02:00:00:00:01:02 ", " pairwise=0x4 group=0x4 "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared per case, so the first association line is the selected network's.
    ASSERT_EQ(simCmd("LOG clear"), "OK");
    EXPECT_EQ(supctl(std::string("'SELECT_NETWORK ") + c.id + "'"), "OK\n");
    ASSERT_TRUE(waitFor([&] { return !logLines("start_association").empty(); })) << simCmd("LOG");
    const std::string assoc = logLines("start_association")[0];
    // The fields keep their surrounding spaces, so a value can't match the start of a longer one.
    for (const std::string& f : c.fields) EXPECT_NE(assoc.find(f), std::string::npos) << f << assoc;
  }
}

TEST_F(SuppSim, CountermeasuresDeauthenticateTheCurrentApWithReasonFourteen) {
  start(kLab);
  addNetwork({"ssid \"open1\"", "key_mgmt NONE"});
  EXPECT_EQ(supctl("'ENABLE_NETWORK 0'"), "OK\n");
  ASSERT_TRUE(waitLine(kConnectedOpen1)) << ::testing::PrintToString(lines());
  EXPECT_EQ(simCmd("LOG clear"), "OK");
  // Two MIC failures while associated start countermeasures, and the current AP is deauthenticated
  // with reason 14.
  EXPECT_EQ(simCmd("MIC unicast"), "OK");
  EXPECT_EQ(simCmd("MIC unicast"), "OK");
  ASSERT_TRUE(waitFor([&] { return !logLines("send_deauth").empty(); })) << simCmd("LOG");
  EXPECT_EQ(logLines("send_deauth")[0], "send_deauth addr=02:00:00:00:01:03 reason=14");
  EXPECT_FALSE(logLines("set_tkip_countermeasures enabled=1").empty());
}
