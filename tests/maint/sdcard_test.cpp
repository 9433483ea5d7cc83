/*
 * Tests for the card slot: how each state change fans out to the event, display and relay outputs,
 * how detection reads simulated sysfs files, how certificate files come back from a card folder
 * and are mirrored to it, and how the status log is written. CardState's SetUp installs the
 * Recorder as the output hook, and every slot test compares its recorded calls. TearDown removes
 * the hook and sets the two parameters the tests switch off back to "on", so no case leaks into
 * the next. Tests that use the global sdCardSlot put it back to CARD_NONE at their end.
 */
#include "maint/sdcard.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/process.h"
#include "core/ticks.h"
#include "maint/hooks.h"
#include "files.h"
#include "param_set.h"
#include "params/lookup.h"
#include "params/product.h"
#include "platform/paths.h"
#include "product_root.h"

namespace fs = std::filesystem;

namespace {

// Product 353: a card slot and the two-character display.
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

using pmxtest::slurp;
using pmxtest::spill;

// Maps an appliance path under the test's product root through platform::path, so every file a
// test makes or removes lands under that root and not on the host's own /sys or /flash.
std::string at(const std::string& absolute) { return platform::path(absolute); }

// Records what the slot's states reach.
struct Recorder : CardOutputs {
  // Every output as one string in call order, so a whole sequence is checked with a single
  // EXPECT_EQ.
  std::vector<std::string> calls;
  // What hasDisplay reports; true by default, so display lines appear unless a test turns this
  // off.
  bool display = true;
  void postEvent(uint32_t bits, const char* driver, const char* identity, const char* label) override {
    char text[128];
    // The three strings are joined by bars, so empty ones show as "||" in the expectations.
    std::snprintf(text, sizeof text, "event %#x %s|%s|%s", bits, driver, identity, label);
    calls.push_back(text);
  }
  bool hasDisplay() override { return display; }
  void showDisplay(char first, char second, uint32_t flags) override {
    // For example, 'E', '2' and flags 8 record "display E2 8".
    calls.push_back(std::string("display ") + first + second + " " + std::to_string(flags));
  }
  void relay(uint32_t code) override { calls.push_back("relay " + std::to_string(code)); }
};

class CardState : public testing::Test {
protected:
  // Only cardOutputs is given; the designated initializer leaves every other hook at its default.
  // This must run before a slot is made so its outputs reach rec.
  void SetUp() override { setMaintHooks({.cardOutputs = &rec}); }
  void TearDown() override {
    // The recorder dies with the fixture, so the hook must be cleared before the next test.
    setMaintHooks({});
    pmxtest::setParam("autoSync", "on");
    pmxtest::setParam("disp_sdc", "on");
  }
  // The slot at a given stored state (announced once, records dropped).
  void from(SdCardSlot& slot, int state) {
    slot.setState(state);
    // setState announces the starting state too; dropping those calls leaves only what the change
    // under test produces.
    rec.calls.clear();
  }
  Recorder rec;
};

// Each case makes a fresh slot at before, sets autoSync, moves to after and compares the whole
// output sequence. For "plugged out", 3 to 0 with autoSync on gives the E4 line with flags 36;
// with autoSync off that line has flags 8. "still unusable" moves 1 to 1 and expects no output at
// all.
TEST_F(CardState, EachStateIsAnnouncedOnEveryOutput) {
  struct Case {
    const char* name;
    int before, after;
    const char* autoSync;
    std::vector<std::string> calls;
  } cases[] = {
      {"no card at all", 0, 0, "on",
       {"event 0x1000000 ||", "display E2 8", "display E3 8", "display E4 36", "relay 512"}},
      {"plugged in", 0, 3, "on",
       {"event 0x400000 ||", "display E2 8", "display E3 8", "display E4 8", "relay 256"}},
      {"write-protected", 0, 2, "on",
       {"event 0x4000000 ||", "display E2 8", "display E3 36", "display E4 8", "relay 1024"}},
      {"unusable", 0, 1, "on",
       {"event 0x2000000 ||", "display E2 36", "display E3 8", "display E4 8", "relay 1024"}},
      {"plugged out", 3, 0, "on",
       {"event 0x800000 ||", "display E2 8", "display E3 8", "display E4 36", "relay 512"}},
      {"plugged out without backup", 3, 0, "off",
       {"event 0x800000 ||", "display E2 8", "display E3 8", "display E4 8", "relay 512"}},
      {"still unusable", 1, 1, "on", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pmxtest::setParam("autoSync", c.autoSync);
    SdCardSlot slot;
    from(slot, c.before);
    // setState returns the state the slot ends in.
    EXPECT_EQ(slot.setState(c.after), c.after);
    EXPECT_EQ(rec.calls, c.calls);
    EXPECT_EQ(slot.state(), c.after);
  }
}

// With disp_sdc off, or with hasDisplay false while it is on, only the event and relay are
// produced.
TEST_F(CardState, DisplayOnlyWhenPresentAndWanted) {
  SdCardSlot slot;
  pmxtest::setParam("disp_sdc", "off");
  slot.setState(3);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"event 0x400000 ||", "relay 256"}));
  pmxtest::setParam("disp_sdc", "on");
  rec.display = false;
  rec.calls.clear();
  slot.setState(0);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"event 0x800000 ||", "relay 512"}));
  rec.calls.clear();
  // 4 is not taken as a state: the call returns 0, the state the slot already had, and produces no
  // output.
  EXPECT_EQ(slot.setState(4), 0);
  EXPECT_TRUE(rec.calls.empty());
}

// Notify's start announces the present state again: a missing card as missing.
TEST_F(CardState, AnnounceRepeatsThePresentState) {
  SdCardSlot slot;
  rec.display = false;
  from(slot, 2);
  // announce repeats the event and relay of state 2 without a state change.
  slot.announce();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"event 0x4000000 ||", "relay 1024"}));
  SdCardSlot empty;
  rec.calls.clear();
  // A slot that was never set announces state 0.
  empty.announce();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"event 0x1000000 ||", "relay 512"}));
}

// With simulation on, detection reads the files under the product root. No files and an empty cid
// both give 0; a cid plus a name gives 1 and fills every field; emptying the name gives 0 again
// and resets kind to 0, so a failed detection leaves no stale kind behind.
TEST(CardDetection, SysfsFiles) {
  const std::string dev = at("/sys/block/mmcblk0/device");
  platform::setSimulated(true);
  CardMedium m;
  fs::remove_all(at("/sys"));
  EXPECT_EQ(detectSdCard(m), 0);
  spill(dev + "/cid", "");
  spill(dev + "/name", "SU02G\n");
  EXPECT_EQ(detectSdCard(m), 0) << "an empty cid";
  spill(dev + "/cid", "035344534430314780\n");
  ASSERT_EQ(detectSdCard(m), 1);
  EXPECT_EQ(m.kind, 2);
  EXPECT_STREQ(m.identity, "SD SU02G");
  EXPECT_STREQ(m.device, "mmcblk0");
  EXPECT_STREQ(m.suffix, "p1");
  EXPECT_STREQ(m.driver, "mvsdio");
  spill(dev + "/name", "");
  EXPECT_EQ(detectSdCard(m), 0);
  EXPECT_EQ(m.kind, 0);
  fs::remove_all(at("/sys"));
  // Switched off so the setting does not reach later tests.
  platform::setSimulated(false);
}

// A card file that cannot be copied leaves the /flash file as it was.
TEST(CardRestore, CompleteCopiesReplaceFlashFiles) {
  fs::create_directories(at("/flash"));
  spill(at("/var/card/cert_fsrv.pem"), "card certificate");
  spill(at("/var/card/0a1b2c3d.0"), "card CA");
  fs::create_directories(at("/var/card/cert_fpkey.pem"));  // a folder: its copy fails
  spill(at("/flash/cert_fpkey.pem"), "flash key");
  spill(at("/flash/cert_srv.pem"), "flash generated certificate");
  // Returns 1 even though the key file could not be copied: one failing file does not fail the
  // rest.
  EXPECT_EQ(restoreCertFiles("/var/card"), 1);
  EXPECT_EQ(slurp(at("/flash/cert_fsrv.pem")), "card certificate");
  EXPECT_EQ(slurp(at("/flash/0a1b2c3d.0")), "card CA");
  EXPECT_EQ(slurp(at("/flash/cert_fpkey.pem")), "flash key");
  // A file the card folder lacks is left alone.
  EXPECT_EQ(slurp(at("/flash/cert_srv.pem")), "flash generated certificate");
  EXPECT_FALSE(fs::exists(at("/flash/cert_fpkey.pem.new")));
  fs::remove_all(at("/var/card"));
}

// Without a usable card nothing is mirrored.
TEST(CardBackup, NothingWithoutUsableCard) {
  spill(at("/flash/cert_mime.pem"), "mime");
  fs::create_directories(at("/var/slot1"));
  // sdCardSlot is the global slot, shared with every other test.
  sdCardSlot.setState(CARD_READONLY);
  EXPECT_FALSE(cardBackupActive());
  EXPECT_EQ(mirrorToCard("/flash/cert_mime.pem"), 0);
  EXPECT_FALSE(fs::exists(at("/var/slot1/cert_mime.pem")));
  sdCardSlot.setState(CARD_USABLE);
  EXPECT_TRUE(cardBackupActive());
  // A path outside /flash is refused even with a usable card.
  EXPECT_EQ(mirrorToCard("/etc/params.dat"), 0) << "only /flash files";
  EXPECT_EQ(mirrorToCard("/flash/cert_mime.pem"), 1);
  // The mirror keeps the file's name inside the /var/slot1 folder.
  EXPECT_EQ(slurp(at("/var/slot1/cert_mime.pem")), "mime");
  sdCardSlot.setState(CARD_NONE);
}

// The tick values show one write per 6000 ticks: 5999 writes nothing and 6000 writes; after the
// file is removed, 11999 writes nothing and 12000 writes again. The result is 1 even when nothing
// is written, and 0 only when the folder does not exist.
TEST(CardStatusLog, OncePerMinute) {
  setCalendarClock([]() -> time_t { return 1700000000; });  // 2023-11-14 22:13:20 UTC
  setenv("TZ", "UTC", 1);
  tzset();
  pmxtest::setParam("sys_name", "front-desk");
  pmxtest::setParam("ip_addr", "192.0.2.10");
  // Zero starts, so the "Starts: 0" fragment matches.
  startCount = 0;
  fs::create_directories(at("/var/log1"));
  // The log is named after the product's default name.
  const std::string file = at("/var/log1/" + std::string(productParams().default_name) + ".log");
  EXPECT_EQ(writeStatusLog("/var/log1", 5999), 1);
  EXPECT_FALSE(fs::exists(file)) << "nothing in the first minute";
  EXPECT_EQ(writeStatusLog("/var/log1", 6000), 1);
  const std::string text = slurp(file);
  // Fragments of the box, not the whole text, since the total alive-time field depends on the tick
  // value.
  for (const char* line : {
           "###################################################################\r\n"
           "##                                                               ##\r\n",
           "##   Host  : front-desk                                          ##\r\n",
           "##   IPv4  : 192.0.2.10                                          ##\r\n",
           "##   Starts: 0   total:",
           "alive since   0/00/01                 ##\r\n",
           "##   Time  : 14.11.2023 22:13:20  ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Each box line is 67 characters plus CR LF, 69 bytes, so the size is a multiple of 69.
  EXPECT_EQ(text.size() % 69, 0u) << "every line 67 characters and CR LF:\n" << text;
  fs::remove(file);
  EXPECT_EQ(writeStatusLog("/var/log1", 11999), 1);
  EXPECT_FALSE(fs::exists(file)) << "again within the minute";
  EXPECT_EQ(writeStatusLog("/var/log1", 12000), 1);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(writeStatusLog("/var/no-such-folder", 20000), 0);
  // Clears the clock hook so later tests read the real clock.
  setCalendarClock(nullptr);
}

}  // namespace
