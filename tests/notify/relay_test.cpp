// The relay output on events, over the simulated GPIO driver: modes,
// selections, the active-low relay line and the recorded events.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "core/ticks.h"
#include "notify/relay.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "support/files.h"

namespace {

// Each test starts from a fresh temporary root on the simulated platform, with an emptied
// parameter table, default product parameters, the simulated GPIO device open and the relay driven
// off. The root and simulation are set before the device is opened, so the open runs against the
// simulated driver.
struct Relay : testing::Test {
  const pmxtest::TempDir temp{"pmx-relay-"};
  const std::string root = temp.path();

  void SetUp() override {
    platform::setRoot(root);
    platform::setSimulated(true);
    ptable::destroyAll();
    productParams() = ProductParams{};
    ASSERT_TRUE(gpioDevice.open());
    // Sets the feature word these tests need for the relay to react; NothingWithoutTheRelayFeature
    // shows that with 0 relayOnEvent returns 0 and records nothing.
    features(0x400000);
    gpioDevice.setRelay(false);
  }
  void TearDown() override {
    gpioDevice.close();
    ptable::destroyAll();
  }
  static void features(int32_t word) {
    static_cast<IntParam*>(ptable::find("sw_features"))->setValue(word);
  }
  // Because ASSERT_* only returns from this void helper, a failed lookup or set ends the helper,
  // not the test. Param::set must return nonzero for the value to count as accepted.
  static void set(const char* name, const char* value) {
    Param* p = ptable::find(name);
    ASSERT_NE(p, nullptr) << name;
    ASSERT_NE(p->set(value, -1), 0) << name << " " << value;
  }
  // Reads relay_eves, the event bits the relay has recorded. Each step below compares it with the
  // value relayOnEvent returned.
  static uint32_t eves() {
    return uint32_t(static_cast<IntParam*>(ptable::find("relay_eves"))->value());
  }
  // The relay is on while its line is off.
  static bool relayOn() { return !(platform::simGpio().outputs() & (1u << GPIO_LINE_RELAY)); }
};

// Each case lists settings and steps. A step with code 0 calls relayClear; any other code calls
// relayOnEvent. After every step the test checks the relay line and relay_eves. In event mode,
// bits accumulate until a clear: in the USB case, 0x10000 then 0x4000 gives 0x14000, and then
// 0x40000 gives 0x54000. In state mode, relay_eves holds only the latest code, so after 0x2 the
// code 0x4 gives 0x4 with the relay off.
TEST_F(Relay, ModesAndSelections) {
  struct Step {
    uint32_t code;  // 0: the relay page's clear
    bool on;
    uint32_t eves;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> settings;
    std::vector<Step> steps;
  } cases[] = {
      {"event mode: on at the first selected event, until cleared",
       {{"relay_ctrl", "eve"}, {"relay_eve_net", "netoff"}},
       {{0x4, false, 0}, {0x2, true, 0x2}, {0x4, true, 0x2}, {0x2, true, 0x2}, {0, false, 0},
        {0x2, true, 0x2}}},
      {"event mode: USB options by port",
       {{"relay_ctrl", "eve"}, {"relay_eve_ucon", "2"}, {"relay_eve_uact", "any"}},
       {{0x1000, false, 0}, {0x10000, true, 0x10000}, {0x4000, true, 0x14000},
        {0x40000, true, 0x54000}}},
      {"event mode: restart and power inputs",
       {{"relay_ctrl", "eve"}, {"relay_eve_start", "warm"}, {"relay_eve_2pwr", "pwroff"}},
       {{0x20, false, 0}, {0x80, true, 0x80}, {0x1, true, 0x81}}},
      {"state mode: the relay follows the link",
       {{"relay_ctrl", "stat"}, {"relay_stat_net", "netoff"}},
       {{0x2, true, 0x2}, {0x2, true, 0x2}, {0x4, false, 0x4}, {0x4, false, 0x4},
        {0x2, true, 0x2}}},
      {"state mode: other ports use the port-2 codes and options",
       {{"relay_ctrl", "stat"}, {"relay_stat_ucon", "2"}},
       {{0x1000, false, 0}, {0x10000, true, 0x10000}, {0x2000, true, 0x10000},
        {0x20000, false, 0x20000}}},
      {"fixed mode: events do nothing",
       {{"relay_ctrl", "fix"}, {"relay_eve_net", "netoff"}},
       {{0x2, false, 0}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a destroyed table, so settings from earlier cases do not carry over.
    // The feature word therefore has to be set again, and relayClear drops any recorded bits.
    ptable::destroyAll();
    features(0x400000);
    relayClear();
    for (auto& [name, value] : c.settings) set(name, value);
    for (auto& s : c.steps) {
      SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << s.code);
      if (s.code == 0) {
        relayClear();
      } else {
        uint32_t result = relayOnEvent(s.code);
        // This relies on relay_ctrl being the first setting of every case; in fixed mode
        // relayOnEvent must return 0 whatever the step expects.
        EXPECT_EQ(result, std::string(c.settings[0].second) == "fix" ? 0 : s.eves);
      }
      EXPECT_EQ(relayOn(), s.on);
      EXPECT_EQ(eves(), s.eves);
    }
  }
}

// The feature word is zeroed after SetUp. Even with an event selected, relayOnEvent returns 0 and
// relay_eves stays 0.
TEST_F(Relay, NothingWithoutTheRelayFeature) {
  features(0);
  set("relay_ctrl", "eve");
  set("relay_eve_net", "netoff");
  EXPECT_EQ(relayOnEvent(0x2), 0u);
  EXPECT_EQ(eves(), 0u);
}

// The calendar clock the stamps read; a test sets its value.
std::atomic<time_t> calendarNow{0};
// Plain function handed to setCalendarClock; it reads the atomic so each case can change the time
// the stamp sees.
time_t testCalendar() { return calendarNow.load(); }

// The loop finds the 0x200 row by scanning relayEventTable up to its zero-code terminator, and
// also counts the rows before the terminator. For each clock value, the row's stamp must be either
// that calendar time or the uptime in seconds, depending on the case.
TEST_F(Relay, EventsAreStampedWithTheCalendarTimeOnceTheClockIsSet) {
  set("relay_ctrl", "eve");
  set("relay_eve_sd", "sdout");
  const RelayEventRow* row = relayEventTable;
  while (row->code && row->code != 0x200) ++row;
  ASSERT_STREQ(row->text, "SD card disconnected");
  int rows = 0;
  for (const RelayEventRow* r = relayEventTable; r->code; ++r) ++rows;
  EXPECT_EQ(rows, 18);

  setCalendarClock(testCalendar);
  struct {
    time_t now;
    bool calendar;  // else the uptime in seconds
  } cases[] = {
      {1467331200, true},   // 2016-07-01: the clock has been set
      {1435708800, false},  // 2015-07-01: not yet
      {1000000000, false},  // 2001
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.now);
    calendarNow = c.now;
    relayClear();
    // Reading the uptime before and after the call brackets the stamp, so the check still holds if
    // a second boundary passes during relayOnEvent.
    const int64_t before = nowTicks() / TICKS_PER_SECOND;
    ASSERT_EQ(relayOnEvent(0x200), 0x200u);
    const int64_t after = nowTicks() / TICKS_PER_SECOND;
    const int64_t stamp = row->time.load();
    if (c.calendar) {
      EXPECT_EQ(stamp, c.now);
    } else {
      EXPECT_GE(stamp, before);
      EXPECT_LE(stamp, after);
    }
  }
  // Resetting the clock keeps later tests in the binary from reading the test calendar.
  setCalendarClock(nullptr);
}

// Eight threads, released together by the barrier, each fire one code three times. After the
// joins, relay_eves must hold every bit: 0x1|0x2|0x10|0x20|0x100|0x1000|0x2000|0x10000 = 0x13133,
// so an update lost between threads would show as a missing bit. Twenty rounds give more
// interleavings a chance to occur.
TEST_F(Relay, ConcurrentEventsKeepEveryBit) {
  set("relay_ctrl", "eve");
  set("relay_eve_start", "warm");
  set("relay_eve_net", "netoff");
  set("relay_eve_1pwr", "pwron");
  set("relay_eve_2pwr", "pwron");
  set("relay_eve_sd", "sdin");
  set("relay_eve_ucon", "any");
  set("relay_eve_udis", "any");
  const uint32_t codes[8] = {0x1, 0x2, 0x10, 0x20, 0x100, 0x1000, 0x10000, 0x2000};
  uint32_t all = 0;
  for (uint32_t c : codes) all |= c;
  for (int round = 0; round < 20; ++round) {
    relayClear();
    // The barrier count matches the eight codes, so no thread starts firing before all are ready.
    // It is local to the round, and the threads are joined before it goes out of scope.
    std::barrier sync(8);
    std::vector<std::thread> threads;
    for (uint32_t code : codes)
      threads.emplace_back([&sync, code] {
        sync.arrive_and_wait();
        for (int i = 0; i < 3; ++i) relayOnEvent(code);
      });
    for (auto& t : threads) t.join();
    ASSERT_EQ(eves(), all) << "round " << round;
    ASSERT_TRUE(relayOn());
  }
}

}  // namespace
