// Radio measurement, vendor-element removal and WMM admission control on an associated interface
// record whose back-end (a copy of `sim`) records the action frames and traffic-stream calls.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctrl_iface/ctrl_iface.h"
#include "iface_fixture.h"
#include "supplicant/rrm.h"
#include "supplicant/wmm_ac.h"
#include "support/supp_recorder.h"
#include "utils/bytebuf.h"
#include "wireless/hex_bytes.h"

namespace {

using ifacetest::lines;

// The associated AP's BSSID and the interface's own address; sent frames and WMM answers are
// checked against these.
const uint8_t kBssid[6] = {0x02, 0, 0, 0, 0, 0x0a};
const uint8_t kOwn[6] = {0x02, 0, 0, 0, 0, 0x01};

// One action frame as the back-end received it: the body octets and the destination as text.
struct Sent {
  std::vector<uint8_t> frame;
  std::string dst;
};
// Shared by the recording callbacks and the tests. SetUp resets them, and sendResult and
// addStreamResult set what the callbacks return, so a test can make a send or an install fail.
std::vector<Sent> sent;
std::vector<std::string> streamCalls;
int sendResult;
int addStreamResult;

// Takes the place of send_action_frame: keeps body and destination, then returns sendResult.
int recordAction(void*, unsigned, unsigned, const uint8_t* dst, const uint8_t*, const uint8_t*, const uint8_t* data,
                 size_t len, int) {
  sent.push_back({std::vector<uint8_t>(data, data + len), ifacetest::mac(dst)});
  return sendResult;
}
// Records each install as "add tsid addr up time" and returns addStreamResult.
int recordAddStream(void*, uint8_t tsid, const uint8_t* addr, uint8_t up, uint16_t time) {
  streamCalls.push_back("add " + std::to_string(tsid) + " " + ifacetest::mac(addr) + " " + std::to_string(up) + " " +
                        std::to_string(time));
  return addStreamResult;
}
// Removals are recorded and always succeed.
int recordDelStream(void*, uint8_t tsid, const uint8_t* addr) {
  streamCalls.push_back("del " + std::to_string(tsid) + " " + ifacetest::mac(addr));
  return 0;
}

// Each test starts COMPLETED on 2412 MHz, with a current network and BSS that advertise neighbour
// reports and radio measurement, and with RRM reset and then marked in use.
class Measure : public ifacetest::Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    sent.clear();
    streamCalls.clear();
    sendResult = 0;
    addStreamResult = 0;
    driver.send_action_frame = recordAction;
    driver.add_traffic_stream = recordAddStream;
    driver.del_traffic_stream = recordDelStream;
    memcpy(iface.bssid, kBssid, 6);
    memcpy(iface.own_addr, kOwn, 6);
    iface.assoc_freq = 2412;
    iface.current_ssid = addNetwork("lab");
    // RM enabled capabilities with neighbour reports; the radio-measurement capability bit.
    iface.current_bss = addBss(kBssid, "lab", 2412, {70, 5, 0x02, 0, 0, 0, 0});
    iface.current_bss->caps = 0x1000 | 0x1;
    iface.wpa_state = WPA_COMPLETED;
    wpa_rrm_reset(&iface);
    wpa_rrm_set_in_use(&iface, 1);
  }
};

// Collects neighbour-report callbacks. A buffer is a response and is released by the test; a null
// call counts as a time-out or failure.
std::vector<wpa_bytebuf*> reports;
int nullReports;
void keepReport(void*, wpa_bytebuf* report) {
  if (report)
    reports.push_back(report);
  else
    nullReports++;
}

TEST_F(Measure, NeighborRequestFrameTimeoutBusyAndStaleResponses) {
  reports.clear();
  nullReports = 0;
  const uint8_t ssid[] = {'l', 'a', 'b'};
  // The first request gets token 1 and is sent to the BSSID; its bytes are checked in full.
  ASSERT_EQ(wpa_rrm_send_neighbor_request(&iface, ssid, 3, 1, 1, keepReport, nullptr), 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dst, "02:00:00:00:00:0a");
  EXPECT_EQ(sent[0].frame, supptest::hex("050401" "00036c6162" "2608010008010402ffff" "260802000b0100000000"));
  // A second request while the first is pending is refused with -16 and sends nothing.
  EXPECT_EQ(wpa_rrm_send_neighbor_request(&iface, nullptr, 0, 0, 0, keepReport, nullptr), -16);
  // A stale token is ignored and the request stays pending.
  const std::vector<uint8_t> stale = supptest::hex("0505" "0700");
  wpa_rrm_rx_action(&iface, kBssid, stale.data(), stale.size(), -50);
  EXPECT_TRUE(reports.empty());
  // After 1.1 s the pending request has timed out and the callback got exactly one null report.
  runTimers(1100000);
  EXPECT_EQ(nullReports, 1);
  // A new request is accepted with the next token, and its response reaches the callback.
  ASSERT_EQ(wpa_rrm_send_neighbor_request(&iface, nullptr, 0, 0, 0, keepReport, nullptr), 0);
  // The next token is 2, and without SSID or flags the frame is just its three header octets.
  EXPECT_EQ(sent.back().frame, supptest::hex("050402"));
  const std::vector<uint8_t> response = supptest::hex("0505" "02" "3401aa");
  // The response carries token 2, so its elements are handed to the callback as one buffer.
  wpa_rrm_rx_action(&iface, kBssid, response.data(), response.size(), -50);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(wpa_bytebuf_head(reports[0]), wpa_bytebuf_head(reports[0]) + wpa_bytebuf_len(reports[0])),
            supptest::hex("3401aa"));
  wpa_bytebuf_release(reports[0]);
  runTimers(1100000);
  EXPECT_EQ(nullReports, 1);  // the timer went with the response
}

TEST_F(Measure, NeighborRequestRefusals) {
  struct Case {
    const char* what;
    void (*change)(wpa_iface*);
    wpa_rrm_neighbor_cb cb;
    // The expected codes group by cause. -107 means not completed or without a network, and -95
    // means RRM is not in use or the AP lacks a capability. -22 is returned for no callback, and
    // -125 when the frame is not sent.
    int result;
  } cases[] = {
      {"not completed", [](wpa_iface* i) { i->wpa_state = WPA_ASSOCIATED; }, keepReport, -107},
      {"no network", [](wpa_iface* i) { i->current_ssid = nullptr; }, keepReport, -107},
      {"not in use", [](wpa_iface* i) { wpa_rrm_set_in_use(i, 0); }, keepReport, -95},
      {"no neighbour reports", [](wpa_iface* i) { i->current_bss->ies[2] = 0; }, keepReport, -95},
      {"no measurement capability", [](wpa_iface* i) { i->current_bss->caps = 1; }, keepReport, -95},
      {"no callback", [](wpa_iface*) {}, nullptr, -22},
      {"frame not sent", [](wpa_iface*) { sendResult = -1; }, keepReport, -125},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the fields a case changes are restored afterwards; saved keeps the state and network to
    // put back.
    const wpa_iface saved = iface;
    const uint8_t ie = iface.current_bss->ies[2];
    const uint16_t caps = iface.current_bss->caps;
    c.change(&iface);
    EXPECT_EQ(wpa_rrm_send_neighbor_request(&iface, nullptr, 0, 0, 0, c.cb, nullptr), c.result);
    iface.wpa_state = saved.wpa_state;
    iface.current_ssid = saved.current_ssid;
    // ies[2] is the capability octet of the element added in SetUp; zeroing it removes the
    // neighbour-report capability, so it must be put back for the next case.
    iface.current_bss->ies[2] = ie;
    iface.current_bss->caps = caps;
    wpa_rrm_set_in_use(&iface, 1);
    sendResult = 0;
  }
}

TEST_F(Measure, NeighborReportEventsOnePerNeighbor) {
  lines.clear();
  // Two neighbours, the first with an LCI and a civic report subelement; then one whose
  // subelement overruns it, which ends the processing.
  const std::string first = "34" "1a" "020000000001" "33000000" "51" "06" "07" "2705" "0100080102" "2704" "02000b09";
  const std::string second = "34" "0d" "020000000002" "01000000" "73" "24" "09";
  const std::string broken = "34" "0f" "020000000003" "00000000" "00" "01" "02" "2705";
  // Four elements in one buffer. The first two give one event each; the third overruns its length
  // and stops the walk, so the repeated second element gives nothing.
  wpa_ctrl_neighbor_report_cb(&iface, wpa_bytebuf_from_hex((first + second + broken + second).c_str()));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>RRM-NEIGHBOR-REP-RECEIVED bssid=02:00:00:00:00:01 info=0x33 op_class=81 chan=6 phy_type=7"
                       " lci=0100080102 civic=02000b09",
                       "<3>RRM-NEIGHBOR-REP-RECEIVED bssid=02:00:00:00:00:02 info=0x1 op_class=115 chan=36 phy_type=9",
                   }));
  lines.clear();
  // A null report gives the FAILED line, which ends in a space.
  wpa_ctrl_neighbor_report_cb(&iface, nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>RRM-NEIGHBOR-REP-REQUEST-FAILED "});
}

TEST_F(Measure, LciAndLinkMeasurementAnswers) {
  // A stored LCI timestamped now; an answer carries its bytes.
  iface.lci = wpa_bytebuf_from_hex("00aabbcc");
  wpa_os_rel_time(&iface.lci_time);
  const uint8_t src[6] = {0x02, 0, 0, 0, 0, 0x0b};
  // advanceMs moves the clock after lci_time is taken, so it sets the LCI's age. Without an age
  // subelement a 50 ms old LCI is answered and a 200 ms old one is not.
  struct Case {
    const char* what;
    std::string request;  // after category and action
    int advanceMs;
    std::string answer;   // empty: nothing sent
  } cases[] = {
      // token 9, repetitions, an LCI request (measurement token 5, subject 1) with any age
      {"any age", "09" "0000" "2609" "050008" "01" "0402ffff" "00", 0, "050109" "2704" "05aabbcc"},
      {"no age subelement: fresh", "09" "0000" "2607" "060008" "01" "000000", 50, "050109" "2704" "06aabbcc"},
      {"no age subelement: stale", "09" "0000" "2607" "060008" "01" "000000", 200, ""},
      {"age 2 (200 ms)", "09" "0000" "2609" "070008" "01" "04020200" "00", 0, "050109" "2704" "07aabbcc"},
      {"subject not 1", "09" "0000" "2609" "050008" "02" "0402ffff" "00", 0, ""},
      {"element running past the frame", "09" "0000" "2640" "050008" "01" "0402ffff", 0, ""},
      {"short element ends the walk", "09" "0000" "2602" "0500" "2609" "050008" "01" "0402ffff" "00", 0, ""},
      {"subelement past its element", "09" "0000" "2608" "050008" "01" "0409ffff", 200, ""},
      {"body too short", "09" "00", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent.clear();
    // lci_time is renewed in each case so that only advanceMs sets the age.
    wpa_os_rel_time(&iface.lci_time);
    wpa_os_advance_rel_time(c.advanceMs * 1000LL);
    // The category and action octets are put in front of each request.
    const std::vector<uint8_t> frame = supptest::hex("0500" + c.request);
    wpa_rrm_rx_action(&iface, src, frame.data(), frame.size(), -60);
    if (c.answer.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].frame, supptest::hex(c.answer));
      EXPECT_EQ(sent[0].dst, "02:00:00:00:00:0b");
    }
  }

  // Link measurement: needs the capability bit; RCPI from the signal.
  sent.clear();
  const std::vector<uint8_t> request = supptest::hex("0502" "0c0000");
  // Without WPA_RRM_CAPA_LINK_MEASUREMENT the request gets no answer.
  wpa_rrm_rx_action(&iface, src, request.data(), request.size(), -60);
  EXPECT_TRUE(sent.empty());
  iface.rrm_flags = WPA_RRM_CAPA_LINK_MEASUREMENT;
  // With the capability each request is answered. The octet after the zeros is the RCPI: 0x64
  // (100) at -60 and 0xff (255) at 0, matching the table below.
  for (int signal : {-60, 0}) {
    wpa_rrm_rx_action(&iface, src, request.data(), request.size(), signal);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().frame, supptest::hex(std::string("0503") + "0c" + "23020000" + "0000" + (signal ? "64" : "ff") + "ff"));
  }
  const struct {
    int signal;
    uint8_t rcpi;
  } rcpi[] = {{0, 255}, {5, 220}, {-1, 218}, {-60, 100}, {-110, 0}, {-111, 0}};
  for (const auto& r : rcpi) EXPECT_EQ(wpa_rrm_rcpi(r.signal), r.rcpi) << r.signal;
}

// Only runs that are whole elements are removed. A part of one or an absent element gives -1.
// Removing the rest frees the buffer, after which, as for index 15, removal gives -1.
TEST_F(Measure, VendorElementRemovalCutsWholeElementsOnly) {
  iface.vendor_elem[3] = wpa_bytebuf_from_hex("dd0111dd0122dd0133");
  const std::vector<uint8_t> middle = supptest::hex("dd0122"), inside = supptest::hex("0122"), absent = supptest::hex("dd0144");
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 3, inside.data(), inside.size()), -1);
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 3, absent.data(), absent.size()), -1);
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 3, middle.data(), middle.size()), 0);
  EXPECT_EQ(std::vector<uint8_t>(iface.vendor_elem[3]->data, iface.vendor_elem[3]->data + iface.vendor_elem[3]->used),
            supptest::hex("dd0111dd0133"));
  const std::vector<uint8_t> rest = supptest::hex("dd0111dd0133");
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 3, rest.data(), rest.size()), 0);
  EXPECT_EQ(iface.vendor_elem[3], nullptr);
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 3, rest.data(), rest.size()), -1);
  EXPECT_EQ(wpa_vendor_elem_remove(&iface, 15, rest.data(), rest.size()), -1);
}

// ---- WMM admission control.

// A WMM Parameter element with ACM on VI and VO, and U-APSD for VO in the WMM information.
const char kWmmParam[] = "dd18" "0050f2020101" "0000" "03a40000" "27a40000" "52435e00" "72323c00";
// The first octet has bit 0x1, without which association leaves WMM AC off, as the first test
// shows.
const uint8_t kWmmInfo[2] = {0x01, 0x08};

// Extends Measure by associating with the WMM AP in SetUp, so each test starts with ACM on VI and
// VO and no streams.
class Wmm : public Measure {
 protected:
  void SetUp() override {
    Measure::SetUp();
    lines.clear();
    associate();
  }
  void associate() {
    const std::vector<uint8_t> ies = supptest::hex(kWmmParam);
    wmm_ac_notify_assoc(&iface, ies.data(), ies.size(), kWmmInfo, sizeof kWmmInfo);
  }
  // A parse failure returns -1 before anything is sent; otherwise the result of the ADDTS request
  // is returned.
  int addts(const char* words) {
    wmm_ac_ts_params p;
    if (wmm_ac_parse_addts(words, &p) < 0) return -1;
    return wmm_ac_addts(&iface, &p);
  }
  // The AP's answer to the last request sent: its TSPEC with a medium time, the given status.
  // A tsid of 0..15 puts that TSID into the answer's TS Info.
  void answer(uint8_t status, unsigned medium, const uint8_t* from = kBssid, int tokenDelta = 0, int tsid = -1) {
    ASSERT_FALSE(sent.empty());
    // Dropping the category octet leaves action, token and status, then the TSPEC element from
    // offset 3, which the offsets below rely on.
    std::vector<uint8_t> body(sent.back().frame.begin() + 1, sent.back().frame.end());
    body[0] = WMM_ACTION_ADDTS_RESP;
    body[1] = static_cast<uint8_t>(body[1] + tokenDelta);
    // Bits 1 to 4 of the first TS Info octet hold the TSID; the other bits are kept.
    if (tsid >= 0) body[3 + 8] = static_cast<uint8_t>((body[3 + 8] & ~0x1e) | tsid << 1);
    body[2] = status;
    // The medium time goes little-endian into element offsets 61 and 62, e.g. 0x1234 as 0x34 then
    // 0x12.
    body[3 + 61] = static_cast<uint8_t>(medium);
    body[3 + 62] = static_cast<uint8_t>(medium >> 8);
    wmm_ac_rx_action(&iface, kOwn, from, body.data(), body.size());
  }
  // A DELTS body with zero token and status from kBssid; the first TS Info octet is 0x80 with the
  // TSID in bits 1 to 4.
  void delts(uint8_t tsid) {
    std::vector<uint8_t> body = supptest::hex("020000" "dd3d0050f2020201" "000000" + std::string(104, '0'));
    body[3 + 8] = static_cast<uint8_t>(0x80 | tsid << 1);
    wmm_ac_rx_action(&iface, kOwn, kBssid, body.data(), body.size());
  }
};

// After association the text shows ACM on VI and VO and U-APSD on VO only, with no streams.
TEST_F(Wmm, AssociationInformationSetsTheAccessCategories) {
  char text[1024];
  wmm_ac_status_text(&iface, text, sizeof text);
  EXPECT_EQ(std::string(text),
            "WMM AC is Enabled\nBE: acm=0 uapsd=0\n\t(No Traffic Stream)\n\nBK: acm=0 uapsd=0\n\t(No Traffic Stream)\n\n"
            "VI: acm=1 uapsd=0\n\t(No Traffic Stream)\n\nVO: acm=1 uapsd=1\n\t(No Traffic Stream)\n\n");
  // Off again at deinit; information shorter than 2 octets, without bit 0x1, or a parameter
  // element of another length leaves it off.
  wmm_ac_deinit(&iface);
  const std::vector<uint8_t> ies = supptest::hex(kWmmParam), shortParam = supptest::hex("dd170050f20201010000" + std::string(30, '0'));
  const uint8_t off[2] = {0x00, 0x0f};
  wmm_ac_notify_assoc(&iface, ies.data(), ies.size(), kWmmInfo, 1);
  wmm_ac_notify_assoc(&iface, ies.data(), ies.size(), off, 2);
  wmm_ac_notify_assoc(&iface, shortParam.data(), shortParam.size(), kWmmInfo, 2);
  wmm_ac_status_text(&iface, text, sizeof text);
  EXPECT_EQ(std::string(text), "Not associated to a WMM AP, WMM AC is Disabled\n");
  // With WMM AC off an ADDTS is refused before any frame.
  EXPECT_EQ(addts("tsid=1 up=6 downlink nominal_msdu_size=100 mean_data_rate=1000 min_phy_rate=6000000 sba=8192"), -1);
}

// A value beyond its field is refused, never truncated: an MSDU size of 0x8000, rates of 2^32, an
// sba of 0x10000 or 8191, an overflowing number and an unknown word.
TEST_F(Wmm, RequestLimitsAreRefusedNeverCut) {
  const std::string good = " nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 sba=0x2000";
  struct Case {
    std::string words;
    int result;
  } cases[] = {
      {"tsid=8 up=6 downlink" + good, -1},
      {"tsid=1 up=8 downlink" + good, -1},
      {"tsid=1 up=0 downlink" + good, -1},  // BE has no ACM
      {"tsid=1 up=6 uplink" + good, -1},    // no WMM-AC capability
      {"tsid=1 up=6" + good, -1},           // no direction
      {"tsid=1 up=6 downlink nominal_msdu_size=0x8000 mean_data_rate=1 min_phy_rate=1 sba=8192", -1},
      {"tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=0x100000000 min_phy_rate=1 sba=8192", -1},
      {"tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=0x100000000 sba=8192", -1},
      {"tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1 sba=0x10000", -1},
      {"tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1 sba=8191", -1},
      {"tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1 sba=99999999999999999999", -1},
      {"tsid=1 up=6 downlink sideways" + good, -1},
      {"tsid=1 up=6 downlink fixed_nominal_msdu" + good, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(addts(c.words.c_str()), c.result) << c.words;
  // Only the last, accepted case sends a frame.
  ASSERT_EQ(sent.size(), 1u);
  // category, ADDTS request, token 1, status 0; TS Info: TSID 1 downlink EDCA, UP 6 with U-APSD
  EXPECT_EQ(sent[0].frame, supptest::hex("11000100" "dd3d0050f2020201" "a2" "34" "00" "dc85" + std::string(52, '0') +
                                    "40420f00" + std::string(24, '0') + "808d5b00" "0020" "0000"));
  EXPECT_EQ(addts(("tsid=2 up=7 downlink" + good).c_str()), -1);  // one request at a time
}

TEST_F(Wmm, ResponsesAdmitStreamsAndTimeoutsFailThem) {
  const char* params = " nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 sba=8192";
  ASSERT_EQ(addts((std::string("tsid=1 up=6 downlink") + params).c_str()), 0);
  answer(0, 0x1234, kOwn);        // from another address: ignored
  answer(0, 0x1234, kBssid, 1);   // another token: ignored
  for (int other : {2, 9, 15}) answer(0, 0x1234, kBssid, 0, other);  // another TSID: ignored
  EXPECT_TRUE(lines.empty());
  // The admitted time 4660 is 0x1234, the medium time in the answer.
  answer(0, 0x1234);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-ADDED tsid=1 addr=02:00:00:00:00:0a admitted_time=4660"});
  EXPECT_TRUE(streamCalls.empty());  // a downlink stream never reaches the back-end

  // Without an answer within a second the request fails; a late answer is ignored.
  lines.clear();
  ASSERT_EQ(addts((std::string("tsid=2 up=4 downlink") + params).c_str()), 0);
  runTimers(1100000);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REQ-FAILED tsid=2"});
  // The late answer reuses the last frame sent, tsid 2's request, and adds no line.
  answer(0, 100);
  EXPECT_EQ(lines.size(), 1u);

  // A refusal; then a DELTS naming TSIDs without a stream (8 to 15 among them) deletes nothing.
  lines.clear();
  ASSERT_EQ(addts((std::string("tsid=3 up=4 downlink") + params).c_str()), 0);
  // A non-zero status refuses the request: no stream, one FAILED line.
  answer(1, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REQ-FAILED tsid=3"});
  lines.clear();
  for (uint8_t tsid : {3, 9, 15}) delts(tsid);
  EXPECT_TRUE(lines.empty());
  delts(1);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REMOVED tsid=1 addr=02:00:00:00:00:0a"});
  // TSID 1 went with the DELTS, so a command DELTS for it fails.
  EXPECT_EQ(wmm_ac_delts(&iface, 1), -1);

  // An admitted uplink stream the back-end cannot install fails, and a DELTS with the received
  // element goes back to the AP.
  iface.wmm_ac_supported = 1;
  addStreamResult = -1;
  lines.clear();
  ASSERT_EQ(addts((std::string("tsid=4 up=6 uplink") + params).c_str()), 0);
  // Offset 4 skips category, action, token and status, leaving the sent element. Its medium time
  // is set to the answer's so it equals the element the AP returns.
  std::vector<uint8_t> element(sent.back().frame.begin() + 4, sent.back().frame.end());
  element[61] = 0x32;  // the medium time the answer grants
  answer(0, 0x32);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REQ-FAILED tsid=4"});
  std::vector<uint8_t> deltsFrame = supptest::hex("11020000");
  deltsFrame.insert(deltsFrame.end(), element.begin(), element.end());
  // The DELTS is the four header octets followed by that element.
  EXPECT_EQ(sent.back().frame, deltsFrame);
  EXPECT_EQ(sent.back().dst, "02:00:00:00:00:0a");
  EXPECT_EQ(wmm_ac_delts(&iface, 4), -1);
}

// WMM_AC_DELTS takes a TSID as it stands: a larger number never names a stream by its low bits.
TEST_F(Wmm, DeltsCommandRefusesWhatIsNoTsid) {
  ASSERT_EQ(addts("tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1 sba=8192"), 0);
  answer(0, 5);
  lines.clear();
  sent.clear();
  // Refused: values above 15 in decimal or hex, a negative, junk before or after the number, an
  // empty or second argument, an overflowing number, and 9 and 3, which name no admitted stream.
  // Nothing is logged or sent.
  for (const char* refused : {"WMM_AC_DELTS 257", "WMM_AC_DELTS 0x101", "WMM_AC_DELTS 9", "WMM_AC_DELTS -1",
                              "WMM_AC_DELTS 1x", "WMM_AC_DELTS x1", "WMM_AC_DELTS ", "WMM_AC_DELTS 1 2",
                              "WMM_AC_DELTS 99999999999999999999", "WMM_AC_DELTS 3"})
    EXPECT_EQ(ctrl(refused), "FAIL\n") << refused;
  EXPECT_TRUE(lines.empty());
  EXPECT_TRUE(sent.empty());
  // Spaces around the argument and hex 0x1 are accepted, removing TSID 1 and sending one DELTS.
  EXPECT_EQ(ctrl("WMM_AC_DELTS  0x1 "), "OK\n");
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REMOVED tsid=1 addr=02:00:00:00:00:0a"});
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(Wmm, BidirectionalStreamReplacesUplinkAndDownlinkAndDeinitRemovesAll) {
  iface.wmm_ac_supported = 1;
  const char* params = " nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 sba=8192";
  ASSERT_EQ(addts((std::string("tsid=1 up=6 uplink") + params).c_str()), 0);
  answer(0, 10);
  ASSERT_EQ(addts((std::string("tsid=2 up=7 downlink") + params).c_str()), 0);
  answer(0, 20);
  // Only the uplink stream reaches the back-end; the downlink one does not.
  EXPECT_EQ(streamCalls, std::vector<std::string>{"add 1 02:00:00:00:00:0a 6 10"});
  // TSID 1 is in VO already: another AC refuses it at once.
  EXPECT_EQ(addts((std::string("tsid=1 up=4 downlink") + params).c_str()), -1);
  lines.clear();
  ASSERT_EQ(addts((std::string("tsid=3 up=6 bidi") + params).c_str()), 0);
  answer(0, 30);
  // The bidirectional stream on VO replaces both earlier streams, each removed with its own line
  // before the ADDED line.
  EXPECT_EQ(lines, (std::vector<std::string>{"<3>TSPEC-REMOVED tsid=1 addr=02:00:00:00:00:0a",
                                             "<3>TSPEC-REMOVED tsid=2 addr=02:00:00:00:00:0a",
                                             "<3>TSPEC-ADDED tsid=3 addr=02:00:00:00:00:0a admitted_time=30"}));
  EXPECT_EQ(streamCalls.back(), "add 3 02:00:00:00:00:0a 6 30");
  char text[1024];
  wmm_ac_status_text(&iface, text, sizeof text);
  EXPECT_NE(std::string(text).find("VO: acm=1 uapsd=1\n\tTSID=3 UP=6\n\tAddress = 02:00:00:00:00:0a\n"
                                   "\tWMM AC dir = Bi-directional\n\tTotal admitted time = 30\n\n"),
            std::string::npos)
      << text;

  // DELTS by command: the stream goes and a DELTS carries its element to the AP.
  lines.clear();
  sent.clear();
  EXPECT_EQ(wmm_ac_delts(&iface, 3), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REMOVED tsid=3 addr=02:00:00:00:00:0a"});
  ASSERT_EQ(sent.size(), 1u);
  // Only the first four octets, the DELTS header, are compared.
  EXPECT_EQ(std::vector<uint8_t>(sent[0].frame.begin(), sent[0].frame.begin() + 4), supptest::hex("11020000"));

  // Saved across a reassociation, restored without asking the AP; deinit removes them and fails
  // a pending request.
  ASSERT_EQ(addts((std::string("tsid=4 up=5 uplink") + params).c_str()), 0);
  answer(0, 40);
  // Only the admitted tsid 4 is saved; the request for tsid 5 is still pending and is failed by
  // deinit.
  wmm_ac_save_streams(&iface);
  ASSERT_EQ(addts((std::string("tsid=5 up=6 downlink") + params).c_str()), 0);
  lines.clear();
  wmm_ac_deinit(&iface);
  EXPECT_EQ(lines, (std::vector<std::string>{"<3>TSPEC-REMOVED tsid=4 addr=02:00:00:00:00:0a",
                                             "<3>TSPEC-REQ-FAILED tsid=5"}));
  lines.clear();
  sent.clear();
  // Restoring comes after a new association; it logs ADDED with the saved admitted time and sends
  // nothing.
  associate();
  wmm_ac_restore_streams(&iface);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-ADDED tsid=4 addr=02:00:00:00:00:0a admitted_time=40"});
  EXPECT_TRUE(sent.empty());
  runTimers(1100000);
}

// Received management frames reach the two modules through the driver-event dispatcher: action
// frames only, by their category.
TEST_F(Wmm, ActionFramesArriveAsReceivedManagementFrames) {
  const char* params = " nominal_msdu_size=1500 mean_data_rate=1000000 min_phy_rate=6000000 sba=8192";
  ASSERT_EQ(addts((std::string("tsid=1 up=6 downlink") + params).c_str()), 0);
  answer(0, 7);
  // Puts the body behind a 24-octet management header to kOwn from kBssid, sets the first
  // frame-control octet, and hands the frame to the dispatcher as RX_MGMT.
  auto receive = [&](uint8_t frameControl, const std::string& body, int signal) {
    std::vector<uint8_t> frame = supptest::hex("00000000" "020000000001" "02000000000a" "02000000000a" "0000");
    frame[0] = frameControl;
    const std::vector<uint8_t> rest = supptest::hex(body);
    frame.insert(frame.end(), rest.begin(), rest.end());
    wpa_event_data data{};
    data.rx_mgmt.frame = frame.data();
    data.rx_mgmt.frame_len = frame.size();
    data.rx_mgmt.ssi_signal = signal;
    wpa_iface_driver_event(&iface, WPA_EVENT_RX_MGMT, &data);
  };
  // A DELTS for TSID 1: 0x82 is 0x80 with TSID 1 in bits 1 to 4, as in delts().
  const std::string delts = "11" "020000" "dd3d0050f2020201" "820000" + std::string(104, '0');
  lines.clear();
  receive(0x80, delts, -50);  // a beacon: not an action frame
  EXPECT_TRUE(lines.empty());
  receive(0xd0, delts, -50);
  EXPECT_EQ(lines, std::vector<std::string>{"<3>TSPEC-REMOVED tsid=1 addr=02:00:00:00:00:0a"});
  iface.rrm_flags = WPA_RRM_CAPA_LINK_MEASUREMENT;
  sent.clear();
  // With the capability set, a link measurement request takes the same path to the RRM module;
  // 0x64 is the RCPI for -60.
  receive(0xd0, "0502" "0c0000", -60);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, supptest::hex("0503" "0c" "23020000" "0000" "64" "ff"));
}

TEST_F(Wmm, DialogTokenSkipsZero) {
  const char* words = "tsid=1 up=6 downlink nominal_msdu_size=1 mean_data_rate=1 min_phy_rate=1 sba=8192";
  // Each request is refused right after it is sent, so the next one is allowed; 256 requests walk
  // the whole token range.
  for (int i = 1; i <= 256; i++) {
    ASSERT_EQ(addts(words), 0) << i;
    // frame[2] is the token after category and action. Tokens run 1 to 255 and then wrap to 1,
    // skipping 0.
    EXPECT_EQ(sent.back().frame[2], i == 256 ? 1 : i);
    answer(1, 0);
  }
}

}  // namespace
