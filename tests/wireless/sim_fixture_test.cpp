// The `sim` back-end's fixture reader: the directives with their defaults, the lines it refuses,
// replacing and removing APs, and the elements an AP answers with.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "drivers/sim_fixture.h"
#include "hex_bytes.h"

namespace {

using supptest::hexOf;

// Tests the sim back-end's fixture reader by feeding it fixture text and checking the
// capabilities, APs and association replies it stores, and the information elements an AP answers
// with. Each test builds a fresh Fixture, which owns a heap sim_fixture initialised once in its
// constructor, so no state is shared between cases. Text goes in through sim_fixture_parse, or one
// line at a time through sim_fixture_apply_line. The results are read back straight from the
// struct or through sim_fixture_find_ap, and sim_ap_elements is called with or without reveal.
struct Fixture {
  Fixture() { sim_fixture_init(get()); }
  sim_fixture* get() { return f.get(); }
  // Passes the text as raw bytes with its exact length, so an embedded NUL reaches the reader.
  // When bad is given, it receives the number of the refused line (1-based, as the bad-line test
  // shows).
  int parse(const std::string& text, int* bad = nullptr) {
    return sim_fixture_parse(get(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), bad);
  }
  std::unique_ptr<sim_fixture> f = std::make_unique<sim_fixture>();
};

// Hex of the elements the AP writes into a 1600-byte buffer; hexOf gets only the count returned,
// so an empty or failed build gives "".
std::string elements(const sim_ap* ap, int reveal) {
  uint8_t out[1600];
  return hexOf(out, sim_ap_elements(ap, reveal, out, sizeof out));
}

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
  // The SSID element comes first, then the RSN element as the lab file defines it.
  EXPECT_EQ(elements(&psk, 0), "00036c6162" "30140100000fac040100000fac040100000fac020000");
  const sim_ap* hidden = sim_fixture_find_ap(fx.get(), "hidden");
  ASSERT_NE(hidden, nullptr);
  // With reveal 0 the hidden AP sends an empty SSID element; with reveal 1 it sends its real SSID.
  EXPECT_EQ(elements(hidden, 0), "0000");
  EXPECT_EQ(elements(hidden, 1), "0006736563726574");
  const sim_ap* rej = sim_fixture_find_ap(fx.get(), "rej");
  EXPECT_EQ(rej->assoc.kind, SIM_ASSOC_REJECT);
  EXPECT_EQ(rej->assoc.status, 17);
  // An AP with no assoc line answers OK by default.
  EXPECT_EQ(f.aps[0].assoc.kind, SIM_ASSOC_OK);
}

TEST(SimFixture, EveryKeyAndTheElementRules) {
  Fixture fx;
  // sched takes five colon-separated fields, in the order checked below. A trailing "# note",
  // blank lines and comment lines are skipped. ssid accepts plain hex (616263) or quoted text ("x
  // y"), and "resp_ie=" with nothing after it gives an empty element.
  ASSERT_EQ(fx.parse("caps max_ssids=0 sched=2:4:2:3600:100 ext_capab=0400000000000040 # note\n"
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
  const sim_ap& a = f.aps[0];
  EXPECT_TRUE(a.has_noise && a.has_qual);
  EXPECT_EQ(a.noise, -92);
  EXPECT_EQ(a.qual, 40);
  EXPECT_EQ(a.beacon_int, 200);
  EXPECT_EQ(a.tsf, 0x1234u);
  EXPECT_EQ(a.age, 300);
  EXPECT_EQ(a.tput, 65000);
  EXPECT_EQ(hexOf(a.beacon_ie, a.beacon_ie_len), "dd040050f201");
  // rate=12 is stored as one byte, 0x0c, in a one-byte rates element; that is why 256 is refused.
  EXPECT_EQ(elements(&a, 0), "0003616263" "01010c");  // SSID, then the single rate
  EXPECT_EQ(a.assoc.authorized, 1);
  EXPECT_EQ(hexOf(a.assoc.req_ie, a.assoc.req_ie_len), "dd050050f20101");
  EXPECT_EQ(a.assoc.resp_ie_len, 0u);
  // An SSID and a rates element in `ie` take the place of the built ones.
  EXPECT_EQ(elements(&f.aps[1], 0), "000178010182");
  EXPECT_EQ(f.aps[1].assoc.timeout, 1);
}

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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fixture fx;
    int bad = 0;
    // The bad line always follows a good "ap lab" line, so the reported number must be 2 in every
    // case.
    const std::string text = std::string("ap lab bssid=02:00:00:00:01:01 ssid=\"lab\" freq=2412\n") + c.line + "\n";
    EXPECT_EQ(fx.parse(text, &bad), -1);
    EXPECT_EQ(bad, 2);
    // After the failure the fixture still holds the one lab AP, the default max_ssids of 4 and
    // lab's OK reply, so the refused line left no trace.
    EXPECT_EQ(fx.get()->num_aps, 1u);
    EXPECT_EQ(fx.get()->caps.max_ssids, 4);
    EXPECT_EQ(fx.get()->aps[0].assoc.kind, SIM_ASSOC_OK);
  }
  Fixture fx;
  int bad = 0;
  // The explicit length 16 keeps the NUL and the newline in the string; a std::string built from
  // the literal alone would stop at the NUL.
  EXPECT_EQ(fx.parse(std::string("caps scan_ms=5\0\n", 16), &bad), -1);  // a NUL inside a line
  EXPECT_EQ(bad, 1);
}

TEST(SimFixture, ApLinesReplaceByNameKeepingTheReplyAndRemovalCloses) {
  Fixture fx;
  std::string text;
  for (int i = 0; i < SIM_MAX_APS; i++)
    text += "ap n" + std::to_string(i) + " bssid=02:00:00:00:04:0" + std::to_string(i % 10) + " ssid=\"s\" freq=2412\n";
  ASSERT_EQ(fx.parse(text + "assoc n1 silent\n"), 0);
  // Once SIM_MAX_APS APs exist, a new name is refused; the existing APs stay, as the lookups below
  // rely on.
  EXPECT_EQ(fx.parse("ap more bssid=02:00:00:00:05:01 ssid=\"s\" freq=2412"), -1);  // full
  const char replace[] = "ap n1 bssid=02:00:00:00:05:01 ssid=\"t\" freq=2437 level=-30";
  ASSERT_EQ(sim_fixture_apply_line(fx.get(), replace, strlen(replace)), 0);
  sim_ap* n1 = sim_fixture_find_ap(fx.get(), "n1");
  EXPECT_EQ(n1->freq, 2437);
  // Replacing n1 with a new ap line changes its fields but keeps the silent reply set for it
  // earlier.
  EXPECT_EQ(n1->assoc.kind, SIM_ASSOC_SILENT);
  EXPECT_EQ(sim_fixture_remove_ap(fx.get(), "n0"), 0);
  // A second removal of the same name fails because it is already gone.
  EXPECT_EQ(sim_fixture_remove_ap(fx.get(), "n0"), -1);
  EXPECT_EQ(fx.get()->num_aps, size_t(SIM_MAX_APS - 1));
  EXPECT_STREQ(fx.get()->aps[0].name, "n1");
  // Removal shifts the later APs down in order: n1 moves to slot 0 and the last AP to slot
  // SIM_MAX_APS - 2.
  EXPECT_STREQ(fx.get()->aps[SIM_MAX_APS - 2].name, ("n" + std::to_string(SIM_MAX_APS - 1)).c_str());
  uint8_t small[3];
  // n1 now has the one-byte SSID "t" and no rates, so its elements need exactly 2 + 1 = 3 bytes.
  EXPECT_EQ(sim_ap_elements(n1, 1, small, 3), 3u);
  // With one byte too little, nothing is written and 0 is returned; the output is never cut short.
  EXPECT_EQ(sim_ap_elements(n1, 1, small, 2), 0u);  // the room is short
}

}  // namespace
