// The status LED's blinker over a recording GPIO driver, stepped by hand; the pattern kind
// of the device's state; and the daily restart's decision.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "app/hubwatcher.h"
#include "app/wiring.h"
#include "core/blinker.h"
#include "core/gpio.h"
#include "core/signals.h"
#include "fake_gpio.h"
#include "product_root.h"
#include "usbserver/usbport.h"

namespace {

const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

namespace req = platform::gpioreq;

// Each test gets a fresh recording port in gpioDevice with the LED controller off, and the
// test-pattern counter at 0; TearDown detaches the port so gpioDevice keeps no pointer into the
// destroyed fixture.
struct Blinker : ::testing::Test {
  FakeGpioPort gpio;
  void SetUp() override {
    gpio.controller = false;
    gpioDevice.usePort(&gpio);
    ASSERT_TRUE(gpioDevice.open());
    testPatternCount = 0;
  }
  void TearDown() override {
    gpioDevice.close();
    gpioDevice.usePort(nullptr);
    testPatternCount = 0;
  }
  // The LED values of the status words written so far: '1' on, '0' off.
  std::string leds() {
    std::string out;
    for (auto& w : gpio.words(req::STATUS_LED)) {
      // Every status word must carry 0x3000000 in all bits but 0x4000000; only that bit varies,
      // and it is read as the LED.
      EXPECT_EQ(w.at(0) & ~0x4000000u, 0x3000000u);
      out += w.at(0) & 0x4000000u ? '1' : '0';
    }
    return out;
  }
};

// BlinkerTask asks currentState for the device's state at each step, so the loop below steers the
// blinker by setting stateKind before every step.
int stateKind = BLINK_ROUTABLE;
int currentState() { return stateKind; }

TEST_F(Blinker, PatternsAndTheirChoiceStepByStep) {
  struct Case {
    const char* what;
    int first, later;   // the device's state, changing after step 3
    int testAt;         // the step before which the test signal arrives; 0: none
    const char* steps;  // the LED over 16 steps
  } cases[] = {
      {"routable", BLINK_ROUTABLE, BLINK_ROUTABLE, 0, "0001010001010001"},
      {"no address", BLINK_NO_ADDRESS, BLINK_NO_ADDRESS, 0, "0001010100010101"},
      {"connected", BLINK_CONNECTED, BLINK_CONNECTED, 0, "1111111111111111"},
      {"a client connects: the fifth step shows it", BLINK_ROUTABLE, BLINK_CONNECTED, 0, "0001011111111111"},
      {"the client leaves: the pattern starts over", BLINK_CONNECTED, BLINK_ROUTABLE, 0, "1111100010100010"},
      {"the test signal: four chosen steps, then the rest of the pattern", BLINK_ROUTABLE, BLINK_ROUTABLE, 3,
       "0010101010000101"},
  };
  // Each case starts from cleared words and a new blinker, so its pattern begins at step one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gpio.clear();
    BlinkerTask blinker(currentState, gpioDevice);
    for (int step = 1; step <= 16; ++step) {
      // Worked case "the client leaves": steps 1-5 are on, and from step 6 the output
      // "00010100010" equals the routable pattern from its start, so the pattern restarts rather
      // than resuming.
      stateKind = step <= 3 ? c.first : c.later;
      // The handler is called directly, before that step's blinker.step(), so the change shows
      // from that very step.
      if (step == c.testAt) testSigHandler(TEST_SIGNAL);
      blinker.step();
    }
    EXPECT_EQ(leds(), c.steps);
    // In the test-signal case the four chosen steps use the counter up within the 16 steps, so
    // every case ends at 0.
    EXPECT_EQ(testPatternCount.load(), 0);
  }
}

TEST_F(Blinker, TheTestSignalSetsTheCounterAndReportsTheCounts) {
  // A second installation must not stack: one raise still prints exactly one line.
  installTestSignal();
  installTestSignal();
  testing::internal::CaptureStderr();
  raise(TEST_SIGNAL);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testPatternCount.load(), 4);
  EXPECT_EQ(line, "testSigHandler(57) <NoTask> shutdowns:0 sigInts:0\n");
  // Still installed: a second signal does not end the process.
  testing::internal::CaptureStderr();
  // The same line again proves the handler stayed installed after its first delivery instead of
  // falling back to the default action.
  raise(TEST_SIGNAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

TEST(StatusKind, FollowsTheFirstEightRecordsAndTheAddress) {
  // Product 353's table, cleared so that only the record a case sets is connected.
  selectPortTable(353);
  clearPortTable();
  struct Case {
    const char* address;
    int connectedRecord;  // -1: none
    int kind;
  } cases[] = {
      {"", -1, BLINK_NO_ADDRESS},          {"169.254.7.9", -1, BLINK_NO_ADDRESS},
      {"192.0.2.10", -1, BLINK_ROUTABLE},  {"192.0.2.10", 0, BLINK_CONNECTED},
      {"", 7, BLINK_CONNECTED},            {"192.0.2.10", 8, BLINK_ROUTABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " " + std::to_string(c.connectedRecord));
    ptable::find("ip_addr")->set(c.address, -1);
    // Records 0 to 7 count: record 7 with an empty address gives connected, while record 8 leaves
    // the routable result, and an address starting 169.254 counts as none.
    if (c.connectedRecord >= 0) usbPortTable[c.connectedRecord].state.store(PORT_CONNECTED);
    EXPECT_EQ(blinkerStatusKind(), c.kind);
    // Reset, so the next case starts with no connected record.
    if (c.connectedRecord >= 0) usbPortTable[c.connectedRecord].state.store(PORT_EMPTY);
  }
}

TEST(DailyRestart, OnlyAfterAnHourOfUptimeOnASetClockInItsHour) {
  for (int hour : {3, 24, -1})
    for (int64_t ticks : {366000, 366001})
      for (int year : {2018, 2019})
        for (int localHour : {3, 4}) {
          tm local{};
          local.tm_year = year - 1900;
          local.tm_hour = localHour;
          // Due only for hour 3, 366001 ticks (366000 is just short), year 2019 (2018 is treated
          // as an unset clock) and a local hour equal to 3; hours 24 and -1 never match.
          const bool due = hour == 3 && ticks == 366001 && year == 2019 && localHour == 3;
          EXPECT_EQ(dailyRestartDue(hour, ticks, local), due) << hour << " " << ticks << " " << year << " " << localHour;
        }
}

}  // namespace
