// The `sim` back-end's fixture reader: the directives with their defaults, the lines it refuses,
// replacing and removing APs, and the elements an AP answers with; the back-end's scans over a
// fixture.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "sim/driver_sim.h"
#include "sim/sim_fixture.h"
#include "supplicant/config.h"
#include "supplicant/wpa_iface.h"
#include "support/files.h"
#include "support/supp_recorder.h"
#include "support/supp_rig.h"
#include "utils/eloop.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::hexOf;

// The fixture is set up with sim_fixture_init before any parse. parse hands over the text's bytes
// with an explicit length, so a NUL inside the text reaches the parser. On failure, bad receives
// the 1-based number of the refused line.
struct Fixture {
  Fixture() { sim_fixture_init(get()); }
  sim_fixture* get() { return f.get(); }
  int parse(const std::string& text, int* bad = nullptr) {
    return sim_fixture_parse(get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), bad);
  }
  std::unique_ptr<sim_fixture> f = std::make_unique<sim_fixture>();
};

// The AP's elements are built into a 1600-byte buffer. A return of 0 (no room) yields an empty
// string. reveal decides whether a hidden AP's SSID is written out or left as a zero-length
// element.
std::string elements(const sim_ap* ap, int reveal) {
  uint8_t out[1600];
  return hexOf(out, sim_ap_elements(ap, reveal, out, sizeof out));
}

// The lab fixture sets only caps flags, so enc, key_mgmt, auth and scan_ms keep their defaults.
// The psk AP's elements are its SSID element followed by its RSN element. An AP with no assoc line
// keeps an OK reply.
TEST(SimFixture, TheLabFileGivesCapsApsAndAssocReplies) {
  std::ifstream in(std::string(WIRELESS_FIXTURES) + "/sim/lab.fixture");
  std::stringstream text;
  text << in.rdbuf();
  Fixture fx;
  int bad = 0;
  ASSERT_EQ(fx.parse(text.str(), &bad), 0) << bad;
  const sim_fixture& f = *fx.get();
  EXPECT_EQ(f.caps.flags, 0x8u);
  EXPECT_EQ(f.caps.enc, 0x1fu);  // defaults stay
  EXPECT_EQ(f.caps.key_mgmt, 0xfu);
  EXPECT_EQ(f.caps.auth, 0x7u);
  EXPECT_EQ(f.caps.scan_ms, 400);
  ASSERT_EQ(f.num_aps, 6u);
  const sim_ap& psk = f.aps[0];
  EXPECT_STREQ(psk.name, "psk");
  EXPECT_EQ(psk.bssid[5], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(psk.ssid), psk.ssid_len), "lab");
  EXPECT_EQ(psk.freq, 2412);
  EXPECT_EQ(psk.level, -45);
  EXPECT_EQ(psk.capab, 0x11);
  EXPECT_EQ(psk.beacon_int, 100);
  EXPECT_FALSE(psk.has_noise);
  EXPECT_FALSE(psk.has_qual);
  EXPECT_EQ(elements(&psk, 0), "00036c6162" "30140100000fac040100000fac040100000fac020000");
  const sim_ap* hidden = sim_fixture_find_ap(fx.get(), "hidden");
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(elements(hidden, 0), "0000");
  EXPECT_EQ(elements(hidden, 1), "0006736563726574");
  const sim_ap* rej = sim_fixture_find_ap(fx.get(), "rej");
  EXPECT_EQ(rej->assoc.kind, SIM_ASSOC_REJECT);
  EXPECT_EQ(rej->assoc.status, 17);
  EXPECT_EQ(f.aps[0].assoc.kind, SIM_ASSOC_OK);
}

// Trailing "# ..." comments, blank lines and comment lines are skipped. An SSID may be given as
// hex (616263) or in quotes. A key with an empty value, such as resp_ie=, gives length 0.
TEST(SimFixture, EveryKeyAndTheElementRules) {
  Fixture fx;
  ASSERT_EQ(fx.parse("caps max_ssids=0 sched=2:4:2:3600:100 ext_capab=0400000000000040 rrm=0x8 # note\n"
                     "\n# a comment line\n"
                     "ap a bssid=02:00:00:00:03:01 ssid=616263 freq=5180 noise=-92 qual=40 bint=200 tsf=0x1234 "
                     "age=300 tput=65000 rate=12 beacon_ie=dd040050f201\n"
                     "ap b bssid=02:00:00:00:03:02 ssid=\"x y\" freq=2412 rate=2 ie=000178010182\n"
                     "assoc a ok authorized req_ie=dd050050f20101 resp_ie=\n"
                     "assoc b reject=1 timeout\n"),
            0);
  const sim_fixture& f = *fx.get();
  EXPECT_EQ(f.caps.max_ssids, 0);
  EXPECT_EQ(f.caps.sched_ssids, 2);
  EXPECT_EQ(f.caps.sched_match_sets, 4);
  EXPECT_EQ(f.caps.sched_plans, 2);
  EXPECT_EQ(f.caps.sched_plan_interval, 3600u);
  EXPECT_EQ(f.caps.sched_plan_iterations, 100u);
  EXPECT_EQ(hexOf(f.caps.ext_capab, f.caps.ext_capab_len), "0400000000000040");
  EXPECT_EQ(f.caps.rrm, 0x8u);
  const sim_ap& a = f.aps[0];
  EXPECT_TRUE(a.has_noise && a.has_qual);
  EXPECT_EQ(a.noise, -92);
  EXPECT_EQ(a.qual, 40);
  EXPECT_EQ(a.beacon_int, 200);
  EXPECT_EQ(a.tsf, 0x1234u);
  EXPECT_EQ(a.age, 300);
  EXPECT_EQ(a.tput, 65000);
  // beacon_ie is stored apart and does not show in sim_ap_elements' output for the AP.
  EXPECT_EQ(hexOf(a.beacon_ie, a.beacon_ie_len), "dd040050f201");
  EXPECT_EQ(elements(&a, 0), "0003616263" "01010c");  // SSID, then the single rate
  EXPECT_EQ(a.assoc.authorized, 1);
  EXPECT_EQ(hexOf(a.assoc.req_ie, a.assoc.req_ie_len), "dd050050f20101");
  EXPECT_EQ(a.assoc.resp_ie_len, 0u);
  // An SSID and a rates element in `ie` take the place of the built ones.
  EXPECT_EQ(elements(&f.aps[1], 0), "000178010182");
  EXPECT_EQ(f.aps[1].assoc.timeout, 1);
}

// Each bad line comes after a valid first line. The parse fails with bad = 2, the first line's AP
// stays, and the bad line leaves max_ssids at its default 4 and the assoc reply at OK.
TEST(SimFixture, BadLinesAreRefusedWithTheirNumberAndChangeNothing) {
  const struct {
    const char* line;
  } cases[] = {
      {"ap x bssid=02:00:00:00:03:01 ssid=\"unterminated freq=2412"},
      {"ap x ssid=\"a\" freq=2412"},                         // no BSSID
      {"ap x bssid=02:00:00:00:03:01 freq=2412"},            // no SSID
      {"ap x bssid=02:00:00:00:03:01 ssid=\"a\""},           // no frequency
      {"ap x bssid=02:00:00:00:03:01 ssid=\"a\" freq=0"},
      {"ap x bssid=02:00:00:00:03:01 ssid=\"123456789012345678901234567890123\" freq=2412"},
      {"ap x bssid=02:00:00:00:03:01 ssid=abc freq=2412"},   // odd hex
      {"ap x bssid=02:00:00:00:03:01 ssid=\"a\" freq=2412 rate=256"},
      {"ap x bssid=02:00:00:00:03:01 ssid=\"a\" freq=2412 colour=red"},
      {"ap x bssid=02:00:00:00:03:01 ssid=\"a\" freq=2412 level=-4x"},
      {"caps max_ssids=-1"},
      {"caps sched=1:2:3:4"},
      {"caps sched=1:2:3:4:5:6"},
      {"caps flags=-1"},
      {"assoc nobody ok"},
      {"assoc lab reject=17 now"},
      {"assoc lab silent loud"},
      {"assoc lab"},
      {"radio on"},
  };
  // A new Fixture per case, so no case sees another's changes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture fx;
    int bad = 0;
    const std::string text = std::string("ap lab bssid=02:00:00:00:01:01 ssid=\"lab\" freq=2412\n") + c.line + "\n";
    EXPECT_EQ(fx.parse(text, &bad), -1);
    EXPECT_EQ(bad, 2);
    EXPECT_EQ(fx.get()->num_aps, 1u);
    EXPECT_EQ(fx.get()->caps.max_ssids, 4);
    EXPECT_EQ(fx.get()->aps[0].assoc.kind, SIM_ASSOC_OK);
  }
  Fixture fx;
  int bad = 0;
  // The 16-byte string keeps the NUL before the newline, so the first line itself is refused with
  // bad = 1.
  EXPECT_EQ(fx.parse(std::string("caps scan_ms=5\0\n", 16), &bad), -1);  // a NUL inside a line
  EXPECT_EQ(bad, 1);
}

// The table is filled to SIM_MAX_APS. Names n0.. are unique while the BSSID's last byte cycles
// through 0..9.
TEST(SimFixture, ApLinesReplaceByNameKeepingTheReplyAndRemovalCloses) {
  Fixture fx;
  std::string text;
  for (int i = 0; i < SIM_MAX_APS; i++)
    text += "ap n" + std::to_string(i) + " bssid=02:00:00:00:04:0" + std::to_string(i % 10) + " ssid=\"s\" freq=2412\n";
  ASSERT_EQ(fx.parse(text + "assoc n1 silent\n"), 0);
  // With the table full, a new name is refused.
  EXPECT_EQ(fx.parse("ap more bssid=02:00:00:00:05:01 ssid=\"s\" freq=2412"), -1);  // full
  const char replace[] = "ap n1 bssid=02:00:00:00:05:01 ssid=\"t\" freq=2437 level=-30";
  // A line naming an existing AP replaces its fields in place, even when the table is full. It
  // keeps the SILENT reply set earlier by its assoc line.
  ASSERT_EQ(sim_fixture_apply_line(fx.get(), replace, strlen(replace)), 0);
  sim_ap* n1 = sim_fixture_find_ap(fx.get(), "n1");
  EXPECT_EQ(n1->freq, 2437);
  EXPECT_EQ(n1->assoc.kind, SIM_ASSOC_SILENT);
  // Removal shifts later APs down in order: n1 moves to slot 0 and the last name ends at
  // SIM_MAX_APS - 2. A second removal of the same name fails.
  EXPECT_EQ(sim_fixture_remove_ap(fx.get(), "n0"), 0);
  EXPECT_EQ(sim_fixture_remove_ap(fx.get(), "n0"), -1);
  EXPECT_EQ(fx.get()->num_aps, size_t(SIM_MAX_APS - 1));
  EXPECT_STREQ(fx.get()->aps[0].name, "n1");
  EXPECT_STREQ(fx.get()->aps[SIM_MAX_APS - 2].name, ("n" + std::to_string(SIM_MAX_APS - 1)).c_str());
  uint8_t small[3];
  // With reveal, n1's SSID "t" element needs 3 bytes. Room of 2 gives 0, not a cut element.
  EXPECT_EQ(sim_ap_elements(n1, 1, small, 3), 3u);
  EXPECT_EQ(sim_ap_elements(n1, 1, small, 2), 0u);  // the room is short
}

// Runs the event loop until the back-end raised `count` events (a generous limit, no timing).
struct Wait {
  // count is the number of recorded driver events to wait for; rounds is how many polls have
  // passed.
  int count;
  int rounds;
};
// The timer re-arms itself until enough events are recorded or 3000 rounds pass, then ends the
// loop. The caller checks the count afterwards, so a timeout shows as a failed count.
void checkEvents(void* ctx, void*) {
  auto* w = static_cast<Wait*>(ctx);
  if (wpa_driver_events.count >= w->count || ++w->rounds > 3000)
    eloop_terminate();
  else
    eloop_add_timeout(0, 10000, checkEvents, w, nullptr);
}
// Wait lives on this stack frame, so the polling timer must not be re-armed after eloop_terminate,
// which checkEvents guarantees.
void runUntilEvents(int count) {
  Wait wait{count, 0};
  eloop_add_timeout(0, 10000, checkEvents, &wait, nullptr);
  eloop_run();
}

struct ScanCase {
  // The results column holds the BSSID's last byte and the SSID text, so different APs can share a
  // last byte, such as 01 lab and 01 roam.
  std::vector<std::string> ssids;  // "" the wildcard
  std::vector<int> freqs;
  std::string logLine;
  std::vector<std::string> results;  // BSSID's last byte and the SSID element's text
};

TEST(SimScan, AFixtureAnswersTheApsAScanReachesFromTimers) {
  ASSERT_EQ(eloop_init(), 0);
  // The flags=0x4 word is checked below to override the fixture's 0x8.
  const std::string words = std::string("fixture=") + WIRELESS_FIXTURES + "/sim/lab.fixture flags=0x4";
  wpa_configuration* conf = wpa_configuration_create(nullptr, words.c_str());
  wpa_iface iface{};
  iface.conf = conf;
  supprig::connectBackEnds();
  void* priv = wpa_driver_sim_ops.open(&iface, "wlan0");
  ASSERT_NE(priv, nullptr);
  wpa_driver_capabilities capa{};
  ASSERT_EQ(wpa_driver_sim_ops.query_capabilities(priv, &capa), 0);
  EXPECT_EQ(capa.flags, 0x4u);  // the word wins over the fixture's 0x8
  EXPECT_EQ(capa.enc, 0x1fu);
  EXPECT_EQ(capa.key_mgmt, 0xfu);
  EXPECT_EQ(capa.max_scan_ssids, 4);

  const ScanCase cases[] = {
      {{"", "secret"}, {2437}, "start_scan ssids=*,736563726574 freqs=2437 flags=0x0",
       {"03 open1", "04 secret", "05 rej"}},
      {{""}, {}, "start_scan ssids=* freqs= flags=0x0",
       {"01 lab", "02 old", "03 open1", "04 ", "05 rej", "01 roam"}},
      {{"lab"}, {2412, 2437}, "start_scan ssids=6c6162 freqs=2412,2437 flags=0x0", {"01 lab"}},
  };
  auto* sim = static_cast<sim_private*>(priv);
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.logLine);
    // Recorded events and the back-end log start empty for each case, so the counts of 2 and 1
    // below hold per scan.
    wpa_stand_in_reset();
    sim->log->count = 0;
    wpa_scan_params params{};
    for (const std::string& ssid : c.ssids)
      params.ssids[params.num_ssids++] = {reinterpret_cast<const uint8_t*>(ssid.data()), ssid.size()};
    std::vector<int> freqs = c.freqs;
    // The frequency list is zero-terminated. With no frequencies, null is passed and the log shows
    // an empty freqs=.
    freqs.push_back(0);
    params.freqs = c.freqs.empty() ? nullptr : freqs.data();
    ASSERT_EQ(wpa_driver_sim_ops.start_scan(priv, &params), 0);
    // A second start while one scan is pending fails, and it is not logged (the log holds one
    // line).
    EXPECT_EQ(wpa_driver_sim_ops.start_scan(priv, &params), -1);  // one at a time
    runUntilEvents(2);
    ASSERT_EQ(wpa_driver_events.count, 2);
    EXPECT_EQ(wpa_driver_events.events[0].event, WPA_EVENT_SCAN_STARTED);
    EXPECT_EQ(wpa_driver_events.events[1].event, WPA_EVENT_SCAN_RESULTS);
    ASSERT_EQ(sim->log->count, 1);
    EXPECT_EQ(std::string(sim->log->lines[0]), c.logLine);
    wpa_scan_result_list* list = wpa_driver_sim_ops.fetch_scan_results(priv);
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (size_t i = 0; i < list->num; i++) {
      const wpa_scan_result* r = list->res[i];
      // The SSID element (id 0) is searched for in each result's elements. The hidden AP 04
      // answers with an empty SSID to a wildcard scan but with its name when that SSID is probed.
      const uint8_t* ssid = wpa_ie_find(wpa_scan_result_ies(r), r->ie_len, 0);
      ASSERT_NE(ssid, nullptr);
      char last[4];
      snprintf(last, sizeof last, "%02x ", r->bssid[5]);
      got.push_back(last + std::string(reinterpret_cast<const char*>(ssid + 2), ssid[1]));
      // No lab AP gives noise or quality, so every result marks those invalid and only the level,
      // in dBm, is valid.
      EXPECT_EQ(r->flags, unsigned(WPA_SCAN_LEVEL_DBM | WPA_SCAN_NOISE_INVALID | WPA_SCAN_QUAL_INVALID));
    }
    EXPECT_EQ(got, c.results);
    wpa_scan_result_list_free(list);
  }
  wpa_driver_sim_ops.close(priv);
  wpa_configuration_free(conf);
  eloop_destroy();
}

// At most 128 log lines are copied.
std::vector<std::string> simLog(const sim_private* sim) {
  std::vector<std::string> out;
  for (int i = 0; i < sim->log->count && i < 128; i++) out.emplace_back(sim->log->lines[i]);
  return out;
}

TEST(SimScan, ScheduledScansAbortsExtendedCapabilitiesAndPmkidRemovalAnswerFromTheFixture) {
  ASSERT_EQ(eloop_init(), 0);
  const std::string words = std::string("fixture=") + WIRELESS_FIXTURES + "/sim/lab.fixture";
  wpa_configuration* conf = wpa_configuration_create(nullptr, words.c_str());
  wpa_iface iface{};
  iface.conf = conf;
  supprig::connectBackEnds();
  void* priv = wpa_driver_sim_ops.open(&iface, "wlan0");
  ASSERT_NE(priv, nullptr);
  auto* sim = static_cast<sim_private*>(priv);
  // The capability checks read sim->fixture each time, so the changes to caps below take effect
  // without reopening.
  wpa_stand_in_reset();

  // Without scheduled-scan limits only plain scans take a random address.
  wpa_driver_capabilities capa{};
  ASSERT_EQ(wpa_driver_sim_ops.query_capabilities(priv, &capa), 0);
  EXPECT_EQ(capa.mac_addr_rand_scan_supported, 0x1u);
  const uint8_t* ext = nullptr;
  const uint8_t* mask = nullptr;
  unsigned len = 0;
  // With no ext_capab in the fixture, the query fails.
  EXPECT_EQ(wpa_driver_sim_ops.query_ext_capabilities(priv, 0, &ext, &mask, &len), -1);
  sim->fixture->caps.sched_ssids = 2;
  const uint8_t bits[] = {0x04, 0, 0, 0, 0, 0, 0, 0x40};
  memcpy(sim->fixture->caps.ext_capab, bits, sizeof bits);
  sim->fixture->caps.ext_capab_len = sizeof bits;
  ASSERT_EQ(wpa_driver_sim_ops.query_capabilities(priv, &capa), 0);
  // Setting sched_ssids widens the random-address support from 0x1 to 0x7.
  EXPECT_EQ(capa.mac_addr_rand_scan_supported, 0x7u);
  ASSERT_EQ(wpa_driver_sim_ops.query_ext_capabilities(priv, 0, &ext, &mask, &len), 0);
  ASSERT_EQ(len, sizeof bits);
  EXPECT_EQ(memcmp(ext, bits, sizeof bits), 0);
  // The mask has the same length as the capabilities and is all 0xff.
  EXPECT_EQ(std::vector<uint8_t>(mask, mask + len), std::vector<uint8_t>(len, 0xff));

  // A scheduled scan: logged, one at a time, its stop reported from a timer.
  const uint8_t n1[] = {'n', '1'};
  wpa_scan_filter filter{};
  memcpy(filter.ssid, n1, 2);
  filter.ssid_len = 2;
  wpa_scan_plan plans[] = {{60, 3}, {120, 0}};
  wpa_scan_params params{};
  params.ssids[0] = {n1, 2};
  params.ssids[1] = {nullptr, 0};
  params.num_ssids = 2;
  params.filter_ssids = &filter;
  params.num_filter_ssids = 1;
  params.sched_scan_plans = plans;
  params.sched_scan_plans_num = 2;
  // Failed calls are logged too: this stop, the second start and the first abort_scan all appear
  // in the log below.
  EXPECT_EQ(wpa_driver_sim_ops.stop_sched_scan(priv), -1);  // none runs
  ASSERT_EQ(wpa_driver_sim_ops.start_sched_scan(priv, &params), 0);
  EXPECT_EQ(wpa_driver_sim_ops.start_sched_scan(priv, &params), -1);
  ASSERT_EQ(wpa_driver_sim_ops.stop_sched_scan(priv), 0);
  // The stop is not reported at once; the SCHED_SCAN_STOPPED event arrives from a timer.
  EXPECT_EQ(wpa_driver_events.count, 0);
  runUntilEvents(1);
  ASSERT_EQ(wpa_driver_events.count, 1);
  EXPECT_EQ(wpa_driver_events.events[0].event, WPA_EVENT_SCHED_SCAN_STOPPED);

  // An abort ends the running scan at once with its results; without one it fails.
  EXPECT_EQ(wpa_driver_sim_ops.abort_scan(priv), -1);
  // A 60 s scan time keeps the scan from finishing by itself during the wait, so its results can
  // come only from the abort. The count of 3 includes the earlier SCHED_SCAN_STOPPED, as events
  // are not reset here.
  sim->fixture->caps.scan_ms = 60000;
  wpa_scan_params scan{};
  ASSERT_EQ(wpa_driver_sim_ops.start_scan(priv, &scan), 0);
  ASSERT_EQ(wpa_driver_sim_ops.abort_scan(priv), 0);
  runUntilEvents(3);
  ASSERT_EQ(wpa_driver_events.count, 3);
  EXPECT_EQ(wpa_driver_events.events[2].event, WPA_EVENT_SCAN_RESULTS);

  const uint8_t bssid[6] = {2, 0, 0, 0, 1, 1};
  uint8_t pmkid[16];
  for (int i = 0; i < 16; i++) pmkid[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(wpa_driver_sim_ops.pmkid_remove(priv, bssid, pmkid), 0);
  EXPECT_EQ(simLog(sim), (std::vector<std::string>{
                             "stop_sched_scan",
                             "start_sched_scan ssids=6e31,* match=6e31 plans=60:3,120:0",
                             "start_sched_scan ssids=6e31,* match=6e31 plans=60:3,120:0",
                             "stop_sched_scan",
                             "abort_scan",
                             "start_scan ssids= freqs= flags=0x0",
                             "abort_scan",
                             "pmkid_remove bssid=02:00:00:00:01:01 pmkid=000102030405060708090a0b0c0d0e0f",
                         }));
  wpa_driver_sim_ops.close(priv);
  // close must cancel every timer and socket the back-end registered.
  EXPECT_EQ(eloop_registration_count(), 0);
  wpa_configuration_free(conf);
  eloop_destroy();
}

// A client of the sim's control socket: each command runs the event loop until the reply is in.
class SimCtrl {
 public:
  // The client socket is bound to dir/client so the datagram server has an address to reply to.
  // Replies are expected from dir/sim.
  explicit SimCtrl(const std::string& dir) : path_(dir + "/client") {
    sock_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    server_.sun_family = AF_UNIX;
    snprintf(server_.sun_path, sizeof server_.sun_path, "%s/sim", dir.c_str());
  }
  ~SimCtrl() {
    close(sock_);
    unlink(path_.c_str());
  }
  // The command is sent, then the event loop runs while a timer polls for the reply without
  // blocking, so the back-end's handlers get to run. "(none)" is returned when nothing arrives
  // within 30000 rounds.
  std::string ask(const std::string& cmd) {
    EXPECT_EQ(sendto(sock_, cmd.data(), cmd.size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_),
              static_cast<ssize_t>(cmd.size()));
    Poll poll{sock_, 0, {}, -1};
    eloop_add_timeout(0, 1000, pollReply, &poll, nullptr);
    eloop_run();
    return poll.got < 0 ? "(none)" : std::string(poll.buf, static_cast<size_t>(poll.got));
  }

 private:
  // got stays -1 until a recv succeeds, which ask turns into "(none)".
  struct Poll {
    int sock;
    int rounds;
    char buf[4096];
    ssize_t got;
  };
  static void pollReply(void* ctx, void*) {
    auto* p = static_cast<Poll*>(ctx);
    p->got = recv(p->sock, p->buf, sizeof p->buf, MSG_DONTWAIT);
    if (p->got >= 0 || ++p->rounds > 30000)
      eloop_terminate();
    else
      eloop_add_timeout(0, 1000, pollReply, p, nullptr);
  }
  std::string path_;
  int sock_;
  sockaddr_un server_{};
};

// ctrl lives in an inner scope so its client socket is closed and unlinked before the back-end
// closes.
TEST(SimScan, TheControlSocketChangesTheFixtureRaisesEventsAndGivesTheLog) {
  ASSERT_EQ(eloop_init(), 0);
  const pmxtest::TempDir temp{"simctrl"};
  const std::string dir = temp.path();
  const std::string words =
      std::string("fixture=") + WIRELESS_FIXTURES + "/sim/lab.fixture ctrl=" + dir + "/sim";
  wpa_configuration* conf = wpa_configuration_create(nullptr, words.c_str());
  wpa_iface iface{};
  iface.conf = conf;
  supprig::connectBackEnds();
  void* priv = wpa_driver_sim_ops.open(&iface, "wlan0");
  ASSERT_NE(priv, nullptr);
  {
    SimCtrl ctrl(dir);
    wpa_stand_in_reset();
    wpa_scan_params params{};
    ASSERT_EQ(wpa_driver_sim_ops.start_scan(priv, &params), 0);
    runUntilEvents(2);
    // LOG returns each line followed by a newline, and an empty string once cleared.
    EXPECT_EQ(ctrl.ask("LOG"), "start_scan ssids= freqs= flags=0x0\n");
    EXPECT_EQ(ctrl.ask("LOG clear"), "OK");
    EXPECT_EQ(ctrl.ask("LOG"), "");
    EXPECT_EQ(ctrl.ask("AP r2 bssid=02:00:00:00:02:02 ssid=\"roam\" freq=2412 level=-69"), "OK");
    // As in the fixture file, an AP line without SSID or frequency is refused.
    EXPECT_EQ(ctrl.ask("AP r3 bssid=02:00:00:00:02:03"), "FAIL");
    EXPECT_EQ(ctrl.ask("AP-DEL psk"), "OK");
    EXPECT_EQ(ctrl.ask("AP-DEL psk"), "FAIL");
    EXPECT_EQ(ctrl.ask("ASSOC r2 reject=1"), "OK");
    EXPECT_EQ(ctrl.ask("ASSOC nobody ok"), "FAIL");
    wpa_scan_result_list* list = wpa_driver_sim_ops.fetch_scan_results(priv);
    ASSERT_NE(list, nullptr);
    // The lab fixture's six APs lose psk and gain r2 at the end, at index 5.
    ASSERT_EQ(list->num, 6u);  // psk gone, r2 added
    EXPECT_EQ(list->res[5]->bssid[5], 2);
    EXPECT_EQ(list->res[5]->level, -69);
    wpa_scan_result_list_free(list);

    wpa_stand_in_reset();
    const struct {
      const char* cmd;
      const char* reply;
      int event, reason, local;
    } cases[] = {
        {"EVENT 23", "OK", 23, 0, 0},
        {"DEAUTH 4", "OK", WPA_EVENT_DEAUTH, 4, 0},
        {"DISASSOC 8 local", "OK", WPA_EVENT_DISASSOC, 8, 1},
        {"MIC unicast", "OK", WPA_EVENT_MICHAEL_MIC_FAILURE, 0, 0},
        {"DEAUTH 4 later", "FAIL", -1, 0, 0},
        {"DEAUTH x", "FAIL", -1, 0, 0},
        {"EVENT", "FAIL", -1, 0, 0},
        {"MIC twice", "FAIL", -1, 0, 0},
        {"JUMP", "FAIL", -1, 0, 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.cmd);
      // Each command adds at most one event, which is read at index before.
      const int before = wpa_driver_events.count;
      EXPECT_EQ(ctrl.ask(c.cmd), c.reply);
      // A FAIL reply must leave the event count unchanged. Extra words, a non-numeric reason, a
      // missing number or an unknown command each fail.
      if (c.event < 0) {
        EXPECT_EQ(wpa_driver_events.count, before);
        continue;
      }
      ASSERT_EQ(wpa_driver_events.count, before + 1);
      const wpa_driver_event_record& r = wpa_driver_events.events[before];
      EXPECT_EQ(r.event, c.event);
      EXPECT_EQ(r.reason_code, c.reason);
      EXPECT_EQ(r.locally_generated, c.local);
    }
  }
  wpa_driver_sim_ops.close(priv);
  // Closing the back-end removes the socket file.
  EXPECT_NE(access((dir + "/sim").c_str(), F_OK), 0);  // the socket goes with the back-end
  EXPECT_EQ(eloop_registration_count(), 0);
  wpa_configuration_free(conf);
  eloop_destroy();
}

}  // namespace
