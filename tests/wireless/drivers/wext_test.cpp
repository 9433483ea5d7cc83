// The wireless-extensions back-end: the scan stream and the link events as tables, and the
// back-end over the fake kernel and over the real kernel on a veth in the test's own namespace.
#include <gtest/gtest.h>

// <net/if.h> first: the kernel's headers then leave out what the C library already defines.
#include <net/if.h>
#include <errno.h>
#include <linux/if_arp.h>
#include <linux/wireless.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/driver_wext.h"
#include "sim/driver_sim.h"
#include "sim/wext_fake.h"
#include "support/files.h"
#include "support/netns.h"
#include "utils/eloop.h"
#include "utils/text.h"

namespace {

// A stream under construction.
struct Stream {
  // The bytes are zeroed and far more than any case needs. used is the write offset that each
  // append advances, and version chooses the point-event layout that the appends write and parse
  // reads.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(8192);
  size_t used = 0;
  int version = 22;

  // Appends a fixed-size event. wext_event_put must return 0, so an overflow would fail the test
  // here.
  Stream& ev(uint16_t cmd, const void* payload, size_t len) {
    EXPECT_EQ(wext_event_put(bytes.data(), bytes.size(), &used, cmd, payload, len), 0);
    return *this;
  }
  // Appends a point event whose data follows its header, laid out for the stream's version.
  Stream& point(uint16_t cmd, uint16_t flags, const std::string& data) {
    EXPECT_EQ(wext_event_put_point(bytes.data(), bytes.size(), &used, cmd, flags, data.data(), data.size(), version), 0);
    return *this;
  }
  // Each SIOCGIWAP starts a new result. The address ends in last, which describe prints as the
  // result's first field, so ap(1) reads "01".
  Stream& ap(uint8_t last) {
    sockaddr sa{};
    sa.sa_family = ARPHRD_ETHER;
    const uint8_t addr[6] = {2, 0, 0, 0, 0xa, last};
    memcpy(sa.sa_data, addr, 6);
    return ev(SIOCGIWAP, &sa, sizeof sa);
  }
  Stream& freq(int m, int e) {
    iw_freq f{};
    f.m = m;
    f.e = static_cast<int16_t>(e);
    return ev(SIOCGIWFREQ, &f, sizeof f);
  }
  Stream& qual(uint8_t q, uint8_t level, uint8_t noise, uint8_t flags) {
    iw_quality v{q, level, noise, flags};
    return ev(IWEVQUAL, &v, sizeof v);
  }
  // Flags default to 1. The third case shows that flags 0 yield an empty SSID element, as if no
  // SSID were sent.
  Stream& ssid(const std::string& s, uint16_t flags = 1) { return point(SIOCGIWESSID, flags, s); }
  // Copies bytes without the put helpers' checks, for events those helpers would not write.
  Stream& raw(const std::vector<uint8_t>& b) {
    memcpy(bytes.data() + used, b.data(), b.size());
    used += b.size();
    return *this;
  }
};

// One extra byte leaves room for the terminator that wpa_bin_to_hex writes; it is cut off before
// returning.
std::string hexOf(const uint8_t* data, size_t len) {
  std::string out(len * 2 + 1, '\0');
  wpa_bin_to_hex(out.data(), out.size(), data, len);
  out.resize(len * 2);
  return out;
}

// One result as a line: bssid freq caps qual level noise flags tsf ies.
std::string describe(const wpa_scan_result* r) {
  // Only the address's last byte is printed. The elements follow as hex, so "ies=0000" is a single
  // SSID element of length 0.
  char head[160];
  snprintf(head, sizeof head, "%02x freq=%d caps=0x%x qual=%d level=%d noise=%d flags=0x%x tsf=%llu ies=", r->bssid[5],
           r->freq, r->caps, r->qual, r->level, r->noise, r->flags, static_cast<unsigned long long>(r->tsf));
  return head + hexOf(wpa_scan_result_ies(r), r->ie_len);
}

// The caller owns every result and the array holding them; each is freed after it is described.
std::vector<std::string> parse(const Stream& s, int max_level = 0) {
  wpa_scan_result_list list{};
  EXPECT_EQ(wext_parse_scan_stream(s.bytes.data(), s.used, s.version, max_level, &list), 0);
  std::vector<std::string> out;
  for (size_t i = 0; i < list.num; i++) out.push_back(describe(list.res[i]));
  for (size_t i = 0; i < list.num; i++) free(list.res[i]);
  free(list.res);
  return out;
}

TEST(WextScanStream, ReadsOneResultPerAccessPoint) {
  struct Case {
    const char* name;
    Stream stream;
    int max_level;
    std::vector<std::string> results;
  };
  const std::string rsn = std::string("\x30\x02\x01\x00", 4);
  std::vector<Case> cases;
  {
    // Traces: channel 6 gives 2437 MHz and channel 14 gives 2484 MHz. 2412000·10^3 Hz and
    // 2412·10^6 Hz both give 2412 MHz. 5180·10^7 Hz would be 51800 MHz and is expected as 0.
    Case c{"channel numbers and both exponents", {}, 0, {}};
    c.stream.ap(1).freq(6, 0).ap(2).freq(14, 0).ap(3).freq(2412000, 3).ap(4).freq(2412, 6).ap(5).freq(5180, 7);
    c.stream.ap(6).freq(2412000, 3).freq(11, 0);  // a channel after a frequency changes nothing
    c.results = {"01 freq=2437 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "02 freq=2484 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "03 freq=2412 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "04 freq=2412 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "05 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "06 freq=2412 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000"};
    cases.push_back(c);
  }
  {
    // With max_level 100, a dBm byte of 64 or more is read as negative: 200 - 256 = -56 and 160 -
    // 256 = -96. A level of 120, over the maximum, takes both values down by 256 even without dBm,
    // giving -136 and -186. From the expectations, result flag 0x1 means quality invalid, 0x2
    // noise invalid, 0x4 level invalid and 0x8 dBm.
    Case c{"level bytes of 64 and up", {}, 100, {}};
    c.stream.ap(1).qual(40, 200, 160, IW_QUAL_DBM);   // dBm: both negative
    c.stream.ap(2).qual(40, 63, 10, IW_QUAL_DBM);     // below 64 stays
    c.stream.ap(3).qual(40, 80, 70, 0);               // no dBm, under the range's maximum: as read
    c.stream.ap(4).qual(40, 120, 70, IW_QUAL_QUAL_INVALID | IW_QUAL_NOISE_INVALID);  // above the maximum
    c.stream.ap(5).qual(0, 0, 0, IW_QUAL_LEVEL_INVALID);
    c.results = {"01 freq=0 caps=0x0 qual=40 level=-56 noise=-96 flags=0x8 tsf=0 ies=0000",
                 "02 freq=0 caps=0x0 qual=40 level=63 noise=10 flags=0x8 tsf=0 ies=0000",
                 "03 freq=0 caps=0x0 qual=40 level=80 noise=70 flags=0x0 tsf=0 ies=0000",
                 "04 freq=0 caps=0x0 qual=40 level=-136 noise=-186 flags=0x3 tsf=0 ies=0000",
                 "05 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x4 tsf=0 ies=0000"};
    cases.push_back(c);
  }
  {
    // Result 1 gets caps 0x11 from master mode (0x1) and privacy (0x10). Its elements are the SSID
    // (00 03 "lab"), a single rate byte 0x6c (the highest rate, 54 Mb/s, in 500 kb/s units), then
    // the generic element. Result 2: ad-hoc gives 0x2 and no privacy.
    Case c{"SSID, mode, privacy, rates and elements", {}, 0, {}};
    iw_param rates[3] = {{1000000, 0, 0, 0}, {54000000, 0, 0, 0}, {11000000, 0, 0, 0}};
    uint32_t adhoc = IW_MODE_ADHOC, master = IW_MODE_MASTER;
    c.stream.ap(1).ssid("lab").ev(SIOCGIWMODE, &master, 4).point(SIOCGIWENCODE, IW_ENCODE_ENABLED, "");
    c.stream.ev(SIOCGIWRATE, rates, sizeof rates).point(IWEVGENIE, 0, rsn);
    c.stream.ap(2).ssid("off", 0).ev(SIOCGIWMODE, &adhoc, 4).point(SIOCGIWENCODE, IW_ENCODE_DISABLED, "");
    // Elements with their own SSID and rates: nothing is put in front.
    c.stream.ap(3).ssid("x").ev(SIOCGIWRATE, rates, sizeof rates).point(IWEVGENIE, 0, std::string("\x00\x01y\x32\x01\x0c", 6));
    c.stream.ap(4).ssid(std::string(33, 'a'));  // longer than an SSID: none
    c.results = {"01 freq=0 caps=0x11 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=00036c61620101"
                 "6c30020100",
                 "02 freq=0 caps=0x2 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000",
                 "03 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=00017932010c",
                 "04 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000"};
    cases.push_back(c);
  }
  {
    // A tsf text needs exactly 16 hex digits; 0x1234 gives 4660. Element texts need an even count
    // of valid digits. Texts that fail are dropped without ending the result, and an empty rsn_ie=
    // adds nothing.
    Case c{"custom texts by their length", {}, 0, {}};
    c.stream.ap(1).point(IWEVCUSTOM, 0, "tsf=0000000000001234").point(IWEVCUSTOM, 0, "rsn_ie=30020100");
    c.stream.ap(2).point(IWEVCUSTOM, 0, "tsf=000000000001234");         // 15 digits
    c.stream.point(IWEVCUSTOM, 0, "wpa_ie=dd0").point(IWEVCUSTOM, 0, "wpa_ie=dd0x");  // odd, bad digit
    c.stream.point(IWEVCUSTOM, 0, "tsf=000000000000123g").point(IWEVCUSTOM, 0, "rsn_ie=");
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=4660 ies=000030020100",
                 "02 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000"};
    cases.push_back(c);
  }
  {
    // The SSID and channel sent before any address are dropped, so the only result's elements hold
    // "late" and it has no frequency.
    Case c{"events before the first address belong to no result", {}, 0, {}};
    c.stream.ssid("early").freq(6, 0).ap(1).ssid("late");
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=00046c617465"};
    cases.push_back(c);
  }
  {
    Case c{"an event of 4 bytes ends the stream", {}, 0, {}};
    // The raw 4-byte event stops the parse, so the second address never makes a result.
    c.stream.ap(1).ssid("a").raw({4, 0, 0x1b, 0x8b}).ap(2);
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=000161"};
    cases.push_back(c);
  }
  {
    Case c{"an event longer than the rest ends the stream", {}, 0, {}};
    c.stream.ap(1).ssid("a").ap(2);
    // The second address event is 16 bytes of sockaddr after a header of IW_EV_LCP_LEN bytes, so
    // used - 16 - IW_EV_LCP_LEN is its length field; 255 is more than remains.
    c.stream.bytes[c.stream.used - 16 - IW_EV_LCP_LEN] = 0xff;  // the second address's length
    c.stream.bytes[c.stream.used - 16 - IW_EV_LCP_LEN + 1] = 0;
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=000161"};
    cases.push_back(c);
  }
  {
    Case c{"point data longer than its event ends the stream", {}, 0, {}};
    c.stream.ap(1).ssid("ab");
    // The SSID event is IW_EV_POINT_LEN header bytes plus 2 data bytes, and its length field
    // follows the IW_EV_LCP_LEN common part. Claiming 3 bytes of data stops the parse, yet the
    // first result is still returned, with an empty SSID.
    const size_t at = c.stream.used - 2 - IW_EV_POINT_LEN + IW_EV_LCP_LEN;  // the SSID's length field
    c.stream.bytes[at] = 3;
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=0000"};
    cases.push_back(c);
  }
  {
    // With version 18 the data starts after the whole point record, and the SSID "old" and the
    // generic element still read back as they do with version 22.
    Case c{"version 18: point data behind the whole point record", {}, 0, {}};
    c.stream.version = 18;
    c.stream.ap(1).ssid("old").point(IWEVGENIE, 0, rsn);
    c.results = {"01 freq=0 caps=0x0 qual=0 level=0 noise=0 flags=0x0 tsf=0 ies=00036f6c6430020100"};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.stream, c.max_level), c.results);
  }
  // The same version-18 bytes read as version 22 take the pointer for data: never past the event.
  Stream old;
  old.version = 18;
  old.ap(1).ssid("old");
  old.version = 22;
  EXPECT_EQ(parse(old).size(), 1u);
}

// ---- Link events: a recorder in place of the supplicant's dispatcher.

std::vector<std::string> recorded;

// Formats each dispatched event as its number plus, for four kinds, the data the test checks. The
// expected lines show 0 as association, 1 disassociation, 2 MIC failure, 3 scan done, 4
// association information, 5 interface status and 6 PMKID candidate.
void record(void*, wpa_event_type event, wpa_event_data* data) {
  std::string line = std::to_string(event);
  // Events sent without data record only their number.
  if (!data) {
    recorded.push_back(line);
    return;
  }
  switch (event) {
    case WPA_EVENT_ASSOCINFO:
      line += " req=" + hexOf(data->assoc_info.req_ies, data->assoc_info.req_ies_len) +
              " resp=" + hexOf(data->assoc_info.resp_ies, data->assoc_info.resp_ies_len);
      break;
    case WPA_EVENT_MICHAEL_MIC_FAILURE:
      line += data->michael_mic_failure.unicast ? " unicast" : " group";
      break;
    case WPA_EVENT_PMKID_CANDIDATE:
      line += " " + hexOf(data->pmkid_candidate.bssid, 6) + " " + std::to_string(data->pmkid_candidate.index) + " " +
              std::to_string(data->pmkid_candidate.preauth);
      break;
    case WPA_EVENT_INTERFACE_STATUS:
      line += std::string(" ") + data->interface_status.ifname + " " + std::to_string(data->interface_status.status);
      break;
    default:
      break;
  }
  recorded.push_back(line);
}

// Each case runs its stream through wext_event_stream with a fresh private record whose callback
// is the recorder, using the version 22 layout.
TEST(WextLinkEvents, DispatchWhatTheStreamReports) {
  ASSERT_EQ(eloop_init(), 0);
  struct Case {
    const char* name;
    Stream stream;
    std::vector<std::string> events;
  };
  std::vector<Case> cases;
  {
    // Request and response elements are held until the address arrives. Association information is
    // then reported before the association itself.
    Case c{"association with stored elements", {}, {"4 req=0000 resp=0101", "0"}};
    c.stream.point(IWEVASSOCREQIE, 0, std::string("\x00\x00", 2)).point(IWEVASSOCRESPIE, 0, std::string("\x01\x01", 2));
    c.stream.ap(1);
    cases.push_back(c);
  }
  {
    // Both addresses report a disassociation, and the held request elements are dropped, which the
    // check after each case confirms.
    Case c{"zero and 44:44:.. addresses disassociate", {}, {"1", "1"}};
    sockaddr zero{}, marker{};
    memset(marker.sa_data, 0x44, 6);
    c.stream.point(IWEVASSOCREQIE, 0, "x").ev(SIOCGIWAP, &zero, sizeof zero).ev(SIOCGIWAP, &marker, sizeof marker);
    cases.push_back(c);
  }
  {
    // A MIC text counts as unicast only when "unicast" appears in it. ASSOCINFO needs an even
    // number of request digits. Response digits may be absent, but an empty RespIEs= drops the
    // whole text.
    Case c{"custom texts", {}, {}};
    c.stream.point(IWEVCUSTOM, 0, "MLME-MICHAELMICFAILURE.indication(keyid=1 unicast addr=x)");
    c.stream.point(IWEVCUSTOM, 0, "MLME-MICHAELMICFAILURE.indication(keyid=1 broadcast)");
    c.stream.point(IWEVCUSTOM, 0, "ASSOCINFO(ReqIEs=0000 RespIEs=0101)");
    c.stream.point(IWEVCUSTOM, 0, "ASSOCINFO(ReqIEs=0000)");
    c.stream.point(IWEVCUSTOM, 0, "ASSOCINFO(ReqIEs=0000 RespIEs=)");  // no response digits: nothing
    c.stream.point(IWEVCUSTOM, 0, "ASSOCINFO(ReqIEs=000)");            // odd: nothing
    c.stream.point(IWEVCUSTOM, 0, "ASSOCINFO(ReqIEs= RespIEs=0101)");  // no request digits: nothing
    c.events = {"2 unicast", "2 group", "4 req=0000 resp=0101", "4 req=0000 resp="};
    cases.push_back(c);
  }
  {
    // Binary payloads shorter than their structure (27 and 23 bytes here) report nothing. A group
    // flag gives group and no flag gives unicast. The candidate carries its address, index 7 and
    // preauth 1. SIOCGIWSCAN reports scan completion.
    Case c{"MIC failures, candidates and scan completion", {}, {}};
    iw_michaelmicfailure group{}, pairwise{};
    group.flags = IW_MICFAILURE_GROUP;
    iw_pmkid_cand cand{};
    cand.flags = IW_PMKID_CAND_PREAUTH;
    cand.index = 7;
    memset(cand.bssid.sa_data, 0xab, 6);
    c.stream.point(IWEVMICHAELMICFAILURE, 0, std::string(reinterpret_cast<char*>(&group), sizeof group));
    c.stream.point(IWEVMICHAELMICFAILURE, 0, std::string(reinterpret_cast<char*>(&pairwise), sizeof pairwise));
    c.stream.point(IWEVMICHAELMICFAILURE, 0, std::string(reinterpret_cast<char*>(&pairwise), 27));  // short: none
    c.stream.point(IWEVPMKIDCAND, 0, std::string(reinterpret_cast<char*>(&cand), sizeof cand));
    c.stream.point(IWEVPMKIDCAND, 0, std::string(reinterpret_cast<char*>(&cand), 23));
    c.stream.point(SIOCGIWSCAN, 0, "");
    c.events = {"2 group", "2 unicast", "6 abababababab 7 1", "3"};
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    wext_private drv{};
    drv.we_version_compiled = 22;
    drv.event = record;
    recorded.clear();
    wext_event_stream(&drv, c.stream.bytes.data(), c.stream.used);
    EXPECT_EQ(recorded, c.events);
    // No case may leave request elements held in the private record; the frees release whatever a
    // case did leave.
    EXPECT_EQ(drv.assoc_req_ies, nullptr);
    free(drv.assoc_req_ies);
    free(drv.assoc_resp_ies);
  }
  eloop_destroy();
}

// ---- The back-end on a veth, over the fake kernel and over the real one.

void giveUp(void*, void*) { eloop_terminate(); }

// Runs the loop until the recorder holds the event (or 5 s pass).
bool waitFor(const std::string& event) {
  // Up to 50 rounds of 100 ms, about 5 s in all. recorded is checked before each round, so an
  // event already there returns at once.
  for (int i = 0; i < 50; i++) {
    for (const std::string& e : recorded)
      if (e == event) return true;
    eloop_add_timeout(0, 100000, giveUp, nullptr, nullptr);
    eloop_run();
  }
  return false;
}

struct WextOnVeth : ::testing::Test {
  // Needs root in its own namespace. wlan0 is a veth, so only the fake seam can answer wireless
  // requests, and events reach the recorder through the shared sink.
  void SetUp() override {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip link del wlan0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add wlan0 type veth peer name wlan0p && ip link set wlan0p up"), 0);
    ASSERT_EQ(eloop_init(), 0);
    recorded.clear();
    wpa_driver_event_sink = record;
  }
  void TearDown() override {
    // Restores the real-kernel seam and the sink so that later tests do not reach a freed fake.
    wext_kernel = &wext_real_kernel;
    wpa_driver_event_sink = nullptr;
    wext_fake_free(fake);
    eloop_destroy();
    pmxtest::sh("ip link del wlan0 2>/dev/null");
  }
  // Writes the fixture to the temp folder, builds a fake kernel from it and routes the back-end's
  // kernel calls through that fake.
  void useFake(const std::string& fixture) {
    FILE* f = fopen((dir + "/fixture").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(fixture.c_str(), f);
    fclose(f);
    fake = wext_fake_create(("fixture=" + dir + "/fixture").c_str());
    ASSERT_NE(fake, nullptr);
    wext_kernel = wext_fake_kernel(fake);
  }
  std::vector<std::string> log() {
    char text[16384];
    wext_fake_log_text(fake, text, sizeof text);
    std::vector<std::string> lines;
    // strtok changes text in place, which is why it works on a local copy.
    for (char* line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) lines.push_back(line);
    return lines;
  }
  std::string command(const std::string& cmd) {
    char reply[4096];
    wext_fake_command(fake, cmd.c_str(), reply, sizeof reply);
    return reply;
  }
  const pmxtest::TempDir temp{"wext_test."};
  const std::string dir = temp.path();
  wext_fake* fake = nullptr;
};

// Two access points, one of them hidden and carrying a TSF, plus the association answer for lab,
// whose elements the association event reports.
const char* kFixture =
    "caps enc=0x1f keymgmt=0xf scan_ms=50\n"
    "ap lab bssid=02:00:00:00:0a:01 ssid=\"lab\" freq=2412 level=-40 rate=108 "
    "ie=30140100000fac040100000fac040100000fac020000\n"
    "ap five bssid=02:00:00:00:0a:05 ssid=\"five\" freq=5180 level=-70 hidden tsf=4660\n"
    "assoc lab ok req_ie=0003616263 resp_ie=0101\n";

TEST_F(WextOnVeth, AssociatesScansAndInstallsKeysThroughTheFakeKernel) {
  useFake(kFixture);
  void* priv = wpa_driver_wext_ops.open(nullptr, "wlan0");
  ASSERT_NE(priv, nullptr);
  auto* drv = static_cast<wext_private*>(priv);
  // The version and capabilities come from the fake; open also puts the link in DORMANT mode.
  EXPECT_EQ(drv->we_version_compiled, 22);
  wpa_driver_capabilities capa{};
  ASSERT_EQ(wpa_driver_wext_ops.query_capabilities(priv, &capa), 0);
  EXPECT_EQ(capa.key_mgmt, 0xfu);
  EXPECT_EQ(capa.enc, 0x1fu);
  EXPECT_EQ(capa.max_scan_ssids, 1);
  EXPECT_EQ(pmxtest::shOut("ip link show wlan0").find("mode DORMANT") != std::string::npos, true);
  // Set-up: PMKSA flush, infrastructure mode, the disconnect's zero BSSID and random SSID, WPA on.
  std::vector<std::string> setup = log();
  // Open sends exactly these five requests in this order. The SSID is 32 random bytes, shown as 64
  // hex digits after the 26-character prefix.
  ASSERT_EQ(setup.size(), 5u);
  EXPECT_EQ(setup[0], "SIOCSIWPMKSA cmd=3 bssid=00:00:00:00:00:00 pmkid=00000000000000000000000000000000");
  EXPECT_EQ(setup[1], "SIOCSIWMODE mode=2");
  EXPECT_EQ(setup[2], "SIOCSIWAP addr=00:00:00:00:00:00");
  EXPECT_EQ(setup[3].substr(0, 26), "SIOCSIWESSID flags=1 ssid=");
  EXPECT_EQ(setup[3].size(), 26u + 64u);
  EXPECT_EQ(setup[4], "SIOCSIWAUTH index=7 value=1");

  // A wildcard scan, then one for the hidden SSID.
  command("LOG clear");
  wpa_scan_params scan{};
  ASSERT_EQ(wpa_driver_wext_ops.start_scan(priv, &scan), 0);
  // A scan counts as done when event 3 arrives; results are fetched only after that.
  ASSERT_TRUE(waitFor("3"));
  wpa_scan_result_list* list = wpa_driver_wext_ops.fetch_scan_results(priv);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->num, 2u);
  // flags 0xb is dBm with quality and noise invalid, since the fixture gives only a level.
  // rate=108 becomes the rate element 01 01 6c. The hidden AP has an empty SSID in a wildcard scan
  // but shows "five" when it is asked for by name.
  EXPECT_EQ(describe(list->res[0]),
            "01 freq=2412 caps=0x1 qual=0 level=-40 noise=0 flags=0xb tsf=0 "
            "ies=00036c616201016c30140100000fac040100000fac040100000fac020000");
  EXPECT_EQ(describe(list->res[1]), "05 freq=5180 caps=0x1 qual=0 level=-70 noise=0 flags=0xb tsf=4660 ies=0000");
  wpa_scan_result_list_free(list);
  recorded.clear();
  scan.num_ssids = 1;
  scan.ssids[0] = {reinterpret_cast<const uint8_t*>("five"), 4};
  ASSERT_EQ(wpa_driver_wext_ops.start_scan(priv, &scan), 0);
  ASSERT_TRUE(waitFor("3"));
  list = wpa_driver_wext_ops.fetch_scan_results(priv);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->num, 1u);
  EXPECT_EQ(describe(list->res[0]), "05 freq=5180 caps=0x1 qual=0 level=-70 noise=0 flags=0xb tsf=4660 ies=000466697665");
  wpa_scan_result_list_free(list);
  // The wildcard scan sends an empty SSID and the directed scan sends the hex of "five".
  EXPECT_EQ(log(), (std::vector<std::string>{"SIOCSIWSCAN ssid=", "SIOCSIWSCAN ssid=66697665"}));

  // "lab" with a passphrase: SSID before BSSID without phy80211.
  command("LOG clear");
  recorded.clear();
  static const uint8_t rsnIe[] = {0x30, 0x14, 1, 0, 0, 0x0f, 0xac, 4, 1, 0, 0, 0x0f, 0xac, 4,
                                  1,    0,    0, 0x0f, 0xac, 2, 0, 0};
  static const uint8_t labBssid[6] = {2, 0, 0, 0, 0xa, 1};
  static const uint8_t psk[32] = {};
  wpa_assoc_params params{};
  params.bssid = labBssid;
  params.ssid = reinterpret_cast<const uint8_t*>("lab");
  params.ssid_len = 3;
  params.freq.freq = 2412;
  params.wpa_ie = rsnIe;
  params.wpa_ie_len = sizeof rsnIe;
  params.wpa_proto = 0x2;
  params.pairwise_suite = params.group_suite = 0x10;
  params.key_mgmt_suite = 2;
  params.auth_alg = WPA_DRIVER_AUTH_OPEN;
  params.psk = psk;
  EXPECT_EQ(wpa_driver_wext_ops.start_association(priv, &params), 0);
  std::vector<std::string> lines = log();
  // Only the tail from the generic element onward is checked. The frequency goes out as
  // m=241200000, e=1, because 2412 MHz is 2.412·10^9 Hz.
  const auto genie = std::find(lines.begin(), lines.end(), "SIOCSIWGENIE ie=30140100000fac040100000fac040100000fac020000");
  ASSERT_NE(genie, lines.end());
  EXPECT_EQ(std::vector<std::string>(genie, lines.end()),
            (std::vector<std::string>{"SIOCSIWGENIE ie=30140100000fac040100000fac040100000fac020000",
                                      "SIOCSIWAUTH index=0 value=4", "SIOCSIWAUTH index=1 value=8",
                                      "SIOCSIWAUTH index=2 value=8", "SIOCSIWAUTH index=3 value=2",
                                      "SIOCSIWAUTH index=10 value=1", "SIOCSIWAUTH index=8 value=0",
                                      "SIOCSIWFREQ m=241200000 e=1", "SIOCSIWESSID flags=1 ssid=6c6162",
                                      "SIOCSIWAP addr=02:00:00:00:0a:01"}));
  // The fake answers the association with the fixture's stored elements, then sends the
  // association event.
  ASSERT_TRUE(waitFor("0"));
  EXPECT_EQ(recorded, (std::vector<std::string>{"4 req=0003616263 resp=0101", "0"}));
  uint8_t bssid[6], ssid[32];
  ASSERT_EQ(wpa_driver_wext_ops.read_bssid(priv, bssid), 0);
  EXPECT_EQ(memcmp(bssid, labBssid, 6), 0);
  EXPECT_EQ(wpa_driver_wext_ops.read_ssid(priv, ssid), 3);
  wpa_signal_info signal{};
  ASSERT_EQ(wpa_driver_wext_ops.poll_signal(priv, &signal), 0);
  EXPECT_EQ(signal.current_signal, -40);
  EXPECT_EQ(signal.chanwidth, 6);

  // Keys: pairwise to the BSSID, group to the broadcast address with its sequence.
  command("LOG clear");
  static const uint8_t tk[16] = {0xb2, 0x36, 0x0c, 0x79};
  static const uint8_t seq[6] = {1, 0, 0, 0, 0, 0};
  // The pairwise key at index 0 with set_tx gives flags 0x401. The group key at index 1 gives
  // 0x402, with the broadcast address and its 6-byte sequence. A 9-byte sequence and an unknown
  // algorithm both return -1 and send nothing, as the log holds only two lines.
  EXPECT_EQ(wpa_driver_wext_ops.install_key("wlan0", priv, WPA_ALG_CCMP, labBssid, 0, 1, nullptr, 0, tk, 16), 0);
  EXPECT_EQ(wpa_driver_wext_ops.install_key("wlan0", priv, WPA_ALG_CCMP, nullptr, 1, 0, seq, 6, tk, 16), 0);
  EXPECT_EQ(wpa_driver_wext_ops.install_key("wlan0", priv, WPA_ALG_CCMP, nullptr, 1, 0, seq, 9, tk, 16), -1);
  EXPECT_EQ(wpa_driver_wext_ops.install_key("wlan0", priv, 9, nullptr, 1, 0, nullptr, 0, tk, 16), -1);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "SIOCSIWENCODEEXT flags=0x401 ext_flags=0x8 alg=3 addr=02:00:00:00:0a:01 seq= "
                       "key=b2360c79000000000000000000000000",
                       "SIOCSIWENCODEEXT flags=0x402 ext_flags=0x6 alg=3 addr=ff:ff:ff:ff:ff:ff seq=010000000000 "
                       "key=b2360c79000000000000000000000000"}));

  // Link events the fake sends on command; deauthentication gives a zero SIOCGIWAP.
  recorded.clear();
  // Each accepted command delivers its event through the fake; the refused PMKCAND and RAW add
  // nothing to recorded.
  EXPECT_EQ(command("PMKCAND 02:00:00:00:0a:02 3 preauth"), "OK");
  EXPECT_EQ(command("MIC group"), "OK");
  EXPECT_EQ(command("CUSTOM MLME-MICHAELMICFAILURE.indication unicast "), "OK");
  EXPECT_EQ(command("PMKCAND 02:00:00:00:0a:02 3 other"), "FAIL");
  EXPECT_EQ(command("RAW 0"), "FAIL");
  EXPECT_EQ(command("DEAUTH 3"), "OK");
  EXPECT_EQ(recorded, (std::vector<std::string>{"6 020000000a02 3 1", "2 group", "2 unicast", "1"}));
  command("LOG clear");
  recorded.clear();
  // The deauthentication goes out as an MLME request, after which the fake reports a
  // disassociation.
  EXPECT_EQ(wpa_driver_wext_ops.send_deauth(priv, labBssid, 3), 0);
  EXPECT_EQ(log()[0], "SIOCSIWMLME cmd=0 reason=3 addr=02:00:00:00:0a:01");
  ASSERT_TRUE(waitFor("1"));

  // The interface taken down and up again through the real kernel's link messages.
  recorded.clear();
  // The recorder sees 27 for the down and 26 for the up, both from the real kernel's link
  // messages.
  EXPECT_EQ(command("IFDOWN"), "OK");
  ASSERT_TRUE(waitFor("27"));
  EXPECT_EQ(command("IFUP"), "OK");
  ASSERT_TRUE(waitFor("26"));

  // A kernel of version 20 counts the NUL it puts after a 32-byte SSID.
  command("AP long bssid=02:00:00:00:0a:09 ssid=" + std::string(62, '6') + "00 freq=2437");
  params = {};
  params.ssid = reinterpret_cast<const uint8_t*>("fffffffffffffffffffffffffffffff\0");
  params.ssid_len = 32;
  recorded.clear();
  wpa_driver_wext_ops.start_association(priv, &params);
  ASSERT_TRUE(waitFor("0"));
  drv->we_version_compiled = 20;
  EXPECT_EQ(wpa_driver_wext_ops.read_ssid(priv, ssid), 31);
  drv->we_version_compiled = 22;
  EXPECT_EQ(wpa_driver_wext_ops.read_ssid(priv, ssid), 32);
  wpa_driver_wext_ops.close(priv);
}

// What a scan stream can carry: every field but beacon interval, capabilities, age and the
// beacon's own elements.
std::string carried(const wpa_scan_result* r) {
  // Prints the address's last two bytes, since the big APs of a later test differ in the fifth
  // byte; est_throughput is included as well.
  char head[160];
  snprintf(head, sizeof head, "%02x:%02x freq=%d qual=%d level=%d noise=%d flags=0x%x tsf=%llu tput=%d ies=",
           r->bssid[4], r->bssid[5], r->freq, r->qual, r->level, r->noise, r->flags,
           static_cast<unsigned long long>(r->tsf), r->est_throughput);
  return head + hexOf(wpa_scan_result_ies(r), r->ie_len);
}

// Runs one scan on either back-end and returns its results as text. A null ssid makes it a
// wildcard scan, and a missing list gives an empty vector.
std::vector<std::string> scanned(const wpa_driver_interface& ops, void* priv, const char* ssid) {
  wpa_scan_params scan{};
  if (ssid) {
    scan.num_ssids = 1;
    scan.ssids[0] = {reinterpret_cast<const uint8_t*>(ssid), strlen(ssid)};
  }
  recorded.clear();
  EXPECT_EQ(ops.start_scan(priv, &scan), 0);
  if (&ops == &wpa_driver_sim_ops) {
    // sim reports to the back-ends' sink, the recorder here: its own mark says when the scan is over.
    for (int i = 0; i < 50 && static_cast<sim_private*>(priv)->scan_running; i++) {
      eloop_add_timeout(0, 100000, giveUp, nullptr, nullptr);
      eloop_run();
    }
    EXPECT_EQ(static_cast<sim_private*>(priv)->scan_running, 0);
  } else {
    EXPECT_TRUE(waitFor("3"));
  }
  wpa_scan_result_list* list = ops.fetch_scan_results(priv);
  std::vector<std::string> out;
  for (size_t i = 0; list && i < list->num; i++) out.push_back(carried(list->res[i]));
  wpa_scan_result_list_free(list);
  return out;
}

// Both back-ends read the same fixture file. The wildcard scan must give 5 equal lines, and each
// directed scan, one for the hidden AP and one for a visible AP, exactly one.
TEST_F(WextOnVeth, AScanOverTheFakeKernelReadsWhatSimReports) {
  const std::string fixture =
      "caps max_ssids=1 scan_ms=20\n"
      "ap lab bssid=02:00:00:00:0a:01 ssid=\"lab\" freq=2412 level=-45 capab=0x11 "
      "ie=010882848b960c12182430140100000fac040100000fac040100000fac020000\n"
      "ap cafe bssid=02:00:00:00:0a:02 ssid=\"cafe\" freq=2437 level=-60 rate=108 tsf=123456789\n"
      "ap old bssid=02:00:00:00:0a:03 ssid=\"old\" freq=2462 level=-70 capab=0x11\n"
      "ap secret bssid=02:00:00:00:0a:04 ssid=\"secret\" freq=2484 level=-50 hidden\n"
      "ap five bssid=02:00:00:00:0a:05 ssid=\"five\" freq=5180 level=-80 noise=-95 qual=30\n";
  useFake(fixture);
  void* wext = wpa_driver_wext_ops.open(nullptr, "wlan0");
  ASSERT_NE(wext, nullptr);
  void* sim = wpa_driver_sim_ops.open(nullptr, "wlan0");
  ASSERT_NE(sim, nullptr);
  ASSERT_EQ(wpa_driver_sim_ops.apply_param(sim, ("fixture=" + dir + "/fixture").c_str()), 0);
  for (const char* ssid : {static_cast<const char*>(nullptr), "secret", "cafe"}) {
    SCOPED_TRACE(ssid ? ssid : "wildcard");
    const std::vector<std::string> bySim = scanned(wpa_driver_sim_ops, sim, ssid);
    EXPECT_EQ(bySim.size(), ssid ? 1u : 5u);
    EXPECT_EQ(scanned(wpa_driver_wext_ops, wext, ssid), bySim);
  }
  wpa_driver_sim_ops.close(sim);
  wpa_driver_wext_ops.close(wext);
}

// A seam over the fake kernel that fails chosen requests with chosen errors.
struct Refusing {
  // Copies the fake's operations and puts itself in as context, so the forwarding lambdas must
  // pass inner->ctx rather than their own context. wext_kernel points into this object while it
  // lives, and TearDown puts the real seam back.
  const wext_kernel_ops* inner;
  std::vector<std::pair<unsigned long, int>> fail;  // request, errno
  wext_kernel_ops ops;

  explicit Refusing(const wext_kernel_ops* fake) : inner(fake), ops(*fake) {
    ops.ctx = this;
    // A refused request returns -1 with its errno and never reaches the fake, so it is absent from
    // the fake's log.
    ops.ioctl = [](void* ctx, int sock, unsigned long request, void* arg) {
      auto* self = static_cast<Refusing*>(ctx);
      for (const auto& [failing, err] : self->fail) {
        if (failing != request) continue;
        errno = err;
        return -1;
      }
      return self->inner->ioctl(self->inner->ctx, sock, request, arg);
    };
    ops.link_open = [](void* ctx, const nl_link_handlers* cfg) {
      auto* self = static_cast<Refusing*>(ctx);
      return self->inner->link_open(self->inner->ctx, cfg);
    };
    ops.link_close = [](void* ctx, nl_link_handle* link) {
      auto* self = static_cast<Refusing*>(ctx);
      self->inner->link_close(self->inner->ctx, link);
    };
  }
};

TEST_F(WextOnVeth, OldKernelsGetTheOldRequestsAndAFailedStepStopsNoOther) {
  useFake(kFixture);
  Refusing refusing(wext_fake_kernel(fake));
  wext_kernel = &refusing.ops;
  void* priv = wpa_driver_wext_ops.open(nullptr, "wlan0");
  ASSERT_NE(priv, nullptr);
  static const uint8_t wep[5] = {1, 2, 3, 4, 5};
  static const uint8_t labBssid[6] = {2, 0, 0, 0, 0xa, 1};

  // Without the extended request: WEP and no key through SIOCSIWENCODE (WEP's transmit key
  // selected by a second one without key), other algorithms fail with -2.
  struct KeyCase {
    int err;
    int alg;
    int set_tx;
    int result;
    std::vector<std::string> log;
  } keyCases[] = {
      {EOPNOTSUPP, WPA_ALG_WEP, 1, 0, {"SIOCSIWENCODE flags=0x401 key=0102030405", "SIOCSIWENCODE flags=0x401 key="}},
      {ENODEV, WPA_ALG_WEP, 0, 0, {"SIOCSIWENCODE flags=0x401 key=0102030405"}},
      {EOPNOTSUPP, WPA_ALG_NONE, 0, 0, {"SIOCSIWENCODE flags=0x8401 key=0102030405"}},
      {EOPNOTSUPP, WPA_ALG_CCMP, 1, -2, {}},
      {EINVAL, WPA_ALG_WEP, 1, -1, {}},
  };
  // Of the errors tried, EOPNOTSUPP and ENODEV lead to the old request, while EINVAL returns -1
  // and sends nothing. WPA_ALG_NONE adds 0x8000 to the flags, giving 0x8401.
  for (const KeyCase& c : keyCases) {
    SCOPED_TRACE(std::to_string(c.alg) + " " + std::to_string(c.err));
    command("LOG clear");
    refusing.fail = {{SIOCSIWENCODEEXT, c.err}};
    EXPECT_EQ(wpa_driver_wext_ops.install_key("wlan0", priv, c.alg, nullptr, 0, c.set_tx, nullptr, 0, wep, 5), c.result);
    EXPECT_EQ(log(), c.log);
  }

  // No authentication-algorithm parameter: the mode is set through SIOCSIWENCODE's flags. A busy
  // mode change that already holds is fine; a failed element request fails the association
  // after every other step ran.
  command("LOG clear");
  // Refused requests are missing from the log. With SIOCSIWAUTH refused, only the mode (through
  // SIOCSIWENCODE), the SSID and the BSSID reach the fake, and the refused SIOCSIWGENIE makes the
  // result -1.
  refusing.fail = {{SIOCSIWENCODEEXT, EOPNOTSUPP}, {SIOCSIWMODE, EBUSY}, {SIOCSIWGENIE, EINVAL}};
  recorded.clear();
  wpa_assoc_params params{};
  params.bssid = labBssid;
  params.ssid = reinterpret_cast<const uint8_t*>("lab");
  params.ssid_len = 3;
  params.auth_alg = WPA_DRIVER_AUTH_SHARED;
  params.key_mgmt_suite = 4;
  params.pairwise_suite = params.group_suite = 0x1;
  params.drop_unencrypted = 1;
  refusing.fail.push_back({SIOCSIWAUTH, EOPNOTSUPP});
  EXPECT_EQ(wpa_driver_wext_ops.start_association(priv, &params), -1);
  EXPECT_EQ(log(), (std::vector<std::string>{"SIOCSIWENCODE flags=0x4000 key=", "SIOCSIWESSID flags=1 ssid=6c6162",
                                             "SIOCSIWAP addr=02:00:00:00:0a:01"}));
  // With every parameter: privacy off only for no key management, no ciphers and no WPA/RSN.
  command("LOG clear");
  // Nothing is refused now; the searches check single requests because their order is not under
  // test.
  refusing.fail.clear();
  params.drop_unencrypted = 0;
  EXPECT_EQ(wpa_driver_wext_ops.start_association(priv, &params), 0);
  std::vector<std::string> lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SIOCSIWAUTH index=10 value=0"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SIOCSIWAUTH index=6 value=2"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SIOCSIWAUTH index=8 value=1"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "SIOCSIWAUTH index=0 value=1"), lines.end());
  wpa_driver_wext_ops.close(priv);
}

TEST_F(WextOnVeth, TheRealKernelAnswersAVethWithoutWirelessRequests) {
  // A veth answers no wireless request, so capabilities, scan and results all fail, yet open
  // succeeds and sets DORMANT mode.
  void* priv = wpa_driver_wext_ops.open(nullptr, "wlan0");
  ASSERT_NE(priv, nullptr);
  const std::string link = pmxtest::shOut("ip link show wlan0");
  EXPECT_NE(link.find("state DORMANT mode DORMANT"), std::string::npos) << link;
  wpa_driver_capabilities capa{};
  EXPECT_EQ(wpa_driver_wext_ops.query_capabilities(priv, &capa), -1);
  wpa_scan_params scan{};
  EXPECT_EQ(wpa_driver_wext_ops.start_scan(priv, &scan), -1);
  EXPECT_EQ(wpa_driver_wext_ops.fetch_scan_results(priv), nullptr);
  char text[128];
  // status_text gives three lines: the index, the name and the address that ip shows. A 10-byte
  // buffer is too small and gives 0.
  const int n = wpa_driver_wext_ops.status_text(priv, text, sizeof text);
  const std::string mac = pmxtest::shOut("ip -o link show wlan0 | sed 's|.*link/ether \\([^ ]*\\).*|\\1|'");
  EXPECT_EQ(std::string(text, n > 0 ? n : 0), "ifindex=" + std::to_string(if_nametoindex("wlan0")) +
                                                  "\nifname=wlan0\naddr=" + mac);
  EXPECT_EQ(wpa_driver_wext_ops.status_text(priv, text, 10), 0);
  EXPECT_STREQ(wpa_driver_wext_ops.query_radio_name(priv), "");

  // Removed and made again under another index: reported both ways, and set up again.
  recorded.clear();
  // Removal reports interface status 1 and the new port reports status 0, and the back-end takes
  // on the new index.
  ASSERT_EQ(pmxtest::sh("ip link del wlan0"), 0);
  ASSERT_TRUE(waitFor("5 wlan0 1"));
  ASSERT_EQ(pmxtest::sh("ip link add wlan0 type veth peer name wlan0p && ip link set wlan0p up"), 0);
  ASSERT_TRUE(waitFor("5 wlan0 0"));
  EXPECT_EQ(static_cast<wext_private*>(priv)->ifindex, static_cast<int>(if_nametoindex("wlan0")));
  EXPECT_TRUE(waitFor("26"));  // the set-up made it up again
  EXPECT_NE(pmxtest::shOut("ip link show wlan0").find("mode DORMANT"), std::string::npos);
  // Close takes the port out of DORMANT mode; open on a name with no port fails.
  wpa_driver_wext_ops.close(priv);
  EXPECT_EQ(pmxtest::shOut("ip link show wlan0").find("mode DORMANT"), std::string::npos);
  EXPECT_EQ(wpa_driver_wext_ops.open(nullptr, "nosuch0"), nullptr);
}

// PMKSA entries and countermeasures as set requests; a scan whose stream outgrows the first
// 4096-byte buffer; the control socket's raw stream, association answer and AP removal.
TEST_F(WextOnVeth, PmksaCountermeasuresLargeScansAndControlCommands) {
  std::string fixture = kFixture;
  // Each big AP's vendor element is dd, then length 0xc6 = 198, then the 4 bytes 0050f204 and 194
  // bytes of 0xaa: 200 bytes in all. So 30 of them plus the two fixture APs pass 4096 bytes.
  const std::string ie = "dd" + std::string("c6") + "0050f204" + std::string(2 * 194, 'a');
  for (int i = 0; i < 30; i++) {
    char line[64];
    snprintf(line, sizeof line, "ap big%02d bssid=02:00:00:00:0b:%02x ssid=\"big%02d\" freq=2437 ie=", i, i, i);
    fixture += line + ie + "\n";
  }
  useFake(fixture);
  void* priv = wpa_driver_wext_ops.open(nullptr, "wlan0");
  ASSERT_NE(priv, nullptr);
  static const uint8_t labBssid[6] = {2, 0, 0, 0, 0xa, 1};
  static const uint8_t pmkid[16] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17,
                                    0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f};
  command("LOG clear");
  // The log shows add as cmd 1 and remove as cmd 2. Countermeasures on and off are SIOCSIWAUTH
  // index 4.
  EXPECT_EQ(wpa_driver_wext_ops.pmkid_add(priv, labBssid, pmkid), 0);
  EXPECT_EQ(wpa_driver_wext_ops.pmkid_remove(priv, labBssid, pmkid), 0);
  EXPECT_EQ(wpa_driver_wext_ops.set_tkip_countermeasures(priv, 1), 0);
  EXPECT_EQ(wpa_driver_wext_ops.set_tkip_countermeasures(priv, 0), 0);
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "SIOCSIWPMKSA cmd=1 bssid=02:00:00:00:0a:01 pmkid=101112131415161718191a1b1c1d1e1f",
                       "SIOCSIWPMKSA cmd=2 bssid=02:00:00:00:0a:01 pmkid=101112131415161718191a1b1c1d1e1f",
                       "SIOCSIWAUTH index=4 value=1", "SIOCSIWAUTH index=4 value=0"}));

  // 32 access points, each over 200 bytes of elements: the stream needs a larger buffer.
  std::vector<std::string> all = scanned(wpa_driver_wext_ops, priv, nullptr);
  ASSERT_EQ(all.size(), 32u);
  size_t bytes = 0;
  // r.size() / 2 turns the hex text into a rough byte count, and its sum passing 4096 confirms the
  // results together exceed 4096 bytes.
  for (const std::string& r : all) bytes += r.size() / 2;
  EXPECT_GT(bytes, 4096u);
  // AP-DEL removes an AP once; the second time there is none to remove, so it fails.
  EXPECT_EQ(command("AP-DEL big07"), "OK");
  EXPECT_EQ(command("AP-DEL big07"), "FAIL");
  all = scanned(wpa_driver_wext_ops, priv, nullptr);
  EXPECT_EQ(all.size(), 31u);
  for (const std::string& r : all) EXPECT_NE(r.substr(0, 5), "0b:07");

  // A raw stream as it stands: a MIC failure text, then a zero access point address.
  uint8_t stream[256];
  size_t used = 0;
  const char text[] = "MLME-MICHAELMICFAILURE.indication unicast ";
  ASSERT_EQ(wext_event_put_point(stream, sizeof stream, &used, IWEVCUSTOM, 0, text, strlen(text), 22), 0);
  sockaddr zero{};
  zero.sa_family = ARPHRD_ETHER;
  ASSERT_EQ(wext_event_put(stream, sizeof stream, &used, SIOCGIWAP, &zero, sizeof zero), 0);
  recorded.clear();
  // RAW feeds the hex stream to the back-end as a kernel event would. The text gives a unicast MIC
  // failure and the zero address a disassociation.
  EXPECT_EQ(command("RAW " + hexOf(stream, used)), "OK");
  ASSERT_TRUE(waitFor("1"));
  EXPECT_EQ(recorded, (std::vector<std::string>{"2 unicast", "1"}));

  // A changed association answer is what the next association reports.
  EXPECT_EQ(command("ASSOC lab ok req_ie=00036c6162 resp_ie=010182"), "OK");
  recorded.clear();
  wpa_assoc_params params{};
  params.bssid = labBssid;
  params.ssid = reinterpret_cast<const uint8_t*>("lab");
  params.ssid_len = 3;
  EXPECT_EQ(wpa_driver_wext_ops.start_association(priv, &params), 0);
  ASSERT_TRUE(waitFor("0"));
  EXPECT_EQ(recorded, (std::vector<std::string>{"4 req=00036c6162 resp=010182", "0"}));
  wpa_driver_wext_ops.close(priv);
}

}  // namespace
