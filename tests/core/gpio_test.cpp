// The GPIO device over a recording driver: LED and output requests by
// hardware variant, the start sequence, the beeper and the segment display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "gpio_fixture.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "support/files.h"

namespace {

namespace r = platform::gpioreq;
using namespace std::chrono_literals;

// Each case gives the variant, the port's `controller` flag and the expected ledController(). With
// variant 0 the expectation equals the flag; with the display variant it is true even though the
// flag is false.
TEST_F(Gpio, LedHardwareIsDecidedWhenTheDeviceOpens) {
  struct {
    uint32_t variant;
    bool probeFails;
    bool controller;
  } cases[] = {{0, true, true}, {0, false, false}, {GPIO_VARIANT_DISPLAY, false, true}};
  for (auto& c : cases) {
    FakeGpioPort p;
    p.controller = c.probeFails;
    GpioDevice d{&p, nullptr};
    // The variant is set after the device is built but before open(), so open() is where the LED
    // hardware is chosen.
    model(c.variant);
    ASSERT_TRUE(d.open());
    EXPECT_EQ(d.ledController(), c.controller) << c.variant;
    EXPECT_EQ(d.blinkActivity(), c.controller ? 1 : 0);
    EXPECT_EQ(d.setOutput(4, true), c.controller ? 1 : 0);
    // When the controller is used, the activity flash and output 4 give exactly one LED_REQUEST
    // and one LINES_ON. Otherwise both calls return 0 and nothing reaches the port.
    EXPECT_EQ(p.requests(r::LED_REQUEST).size() + p.requests(r::LINES_ON).size(),
              c.controller ? 2u : 0u);
  }
}

// Each LED operation must return 1 and send exactly one LED_REQUEST with these words.
// setWlanLed(7) still succeeds but sends zeros after the first word.
TEST_F(Gpio, StatusAndWirelessLedRequests) {
  ASSERT_TRUE(dev.open());
  struct {
    int (*op)(GpioDevice&);
    Words words;
  } cases[] = {
      {[](GpioDevice& d) { return d.blinkActivity(); }, {1, 1, 3, 0, 100}},
      {[](GpioDevice& d) { return d.showAddressOk(); }, {2, 5, 1023, 1, 250}},
      {[](GpioDevice& d) { return d.showAddressMissing(); }, {2, 21, 1023, 1, 250}},
      {[](GpioDevice& d) { return d.setWlanLed(2); }, {8, 8, 0, 0, 0}},
      {[](GpioDevice& d) { return d.setWlanLed(1); }, {8, 204, 255, 1, 0}},
      {[](GpioDevice& d) { return d.setWlanLed(3); }, {8, 170, 255, 1, 0}},
      {[](GpioDevice& d) { return d.setWlanLed(7); }, {8, 0, 0, 0, 0}},
  };
  for (auto& c : cases) {
    // Clearing the log before each case leaves only that operation's request in words().
    port.clear();
    EXPECT_EQ(c.op(dev), 1);
    EXPECT_EQ(port.words(r::LED_REQUEST), std::vector<Words>{c.words});
  }
  // After close() the same call returns 0 instead of sending a request.
  dev.close();
  EXPECT_EQ(dev.blinkActivity(), 0);
}

// USB traffic flashes the activity LED for 200 ms; while it is lit no request goes to the
// driver, and the flash reads no clock of its own.
TEST_F(Gpio, ActivityFlashIsNotRepeatedWhileLit) {
  // The flash lasts while fewer than 20 clock units have passed: +19 keeps it lit and the 20th
  // unit ends it. So the 200 ms of the comment above spans 20 units here.
  port.clock = 1000;
  ASSERT_TRUE(dev.open());
  dev.ticks();  // the origin
  auto flashes = [&] { return port.requests(r::LED_REQUEST).size(); };
  auto clockReads = [&] { return port.requests(r::TICKS).size(); };
  // The baseline is taken after open() and the first ticks(). The final check then shows that only
  // the two explicit ticks() calls read the clock, never blinkActivity().
  const size_t reads = clockReads();
  EXPECT_EQ(dev.blinkActivity(), 1);
  // Fifty calls while lit still return 1 but add no request.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(dev.blinkActivity(), 1);
  EXPECT_EQ(flashes(), 1u);
  port.clock += 19;
  dev.ticks();
  dev.blinkActivity();
  EXPECT_EQ(flashes(), 1u);
  port.clock += 1;  // the flash is over
  dev.ticks();
  dev.blinkActivity();
  dev.blinkActivity();
  EXPECT_EQ(flashes(), 2u);
  EXPECT_EQ(clockReads(), reads + 2);
}

TEST_F(Gpio, PortLedsByVariant) {
  struct {
    uint32_t variant;
    uint32_t ledLines;
    // With frequency 0 the first word holds both of the port's lines and the second the lit ones:
    // variant 0, port 0, colour 2 gives {0x10100, 0x10000}. With a frequency the first word holds
    // only the lit lines and the last is 1000 / frequency, so 6 gives 166 and 2 gives 500.
    int port, colour, frequency;
    Words sent;  // empty: refused (result 0)
  } cases[] = {
      // Every other variant: line 8 + port and 16 + port.
      {0, 0xffffffff, 0, 1, 0, {0x10100, 0x100, 0, 0, 0}},
      {0, 0xffffffff, 0, 2, 0, {0x10100, 0x10000, 0, 0, 0}},
      {0, 0xffffffff, 0, 3, 0, {0x10100, 0x10100, 0, 0, 0}},
      {0, 0xffffffff, 0, 0, 0, {0x10100, 0, 0, 0, 0}},
      {0, 0xffffffff, 1, 2, 6, {0x20000, 1, 3, 1, 166}},
      {0, 0xffffffff, 1, 3, 2, {0x20200, 1, 3, 1, 500}},
      {0, 0xffffffff, 0, 4, 0, {}},
      {0, 0xffffffff, 20, 3, 0, {0x10000000, 0x10000000, 0, 0, 0}},  // no second line
      {0, 0xffffffff, 24, 1, 0, {}},                                 // no lines at all
      {0, 0x000000ff, 0, 1, 0, {}},                                  // not in the LED lines
      {0, 0xffffffff, -1, 1, 0, {}},
      // One status LED on line 1.
      {209, 0xffffffff, 0, 1, 0, {0x2, 0x2, 0, 0, 0}},
      {209, 0xffffffff, 1, 1, 0, {}},
      // Two lines per port from line 0, masked with the LED lines.
      {248, 0xff, 1, 2, 0, {0xc, 0x8, 0, 0, 0}},
      {248, 0xff, 4, 1, 0, {}},
      {267, 0xff, 1, 1, 0, {0xa, 0x2, 0, 0, 0}},
      {253, 0xff, 0, 3, 0, {0xc, 0xc, 0, 0, 0}},
  };
  // ~0u matches no case, so the first case always opens the device. After that it is reopened only
  // when the variant or the LED-line mask changes, and cases in a row share one open device.
  uint32_t variant = ~0u, lines = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variant << " port " << c.port << " colour " << c.colour);
    // close() comes first so openWithLeds starts from a closed device with the new variant and
    // mask.
    if (c.variant != variant || c.ledLines != lines) {
      dev.close();
      openWithLeds(variant = c.variant, lines = c.ledLines);
    }
    port.clear();
    // The result is 1 exactly when a request was sent, and 0 for each refused case.
    EXPECT_EQ(dev.setPortLed(c.port, c.colour, c.frequency), c.sent.empty() ? 0 : 1);
    auto sent = port.words(r::LED_REQUEST);
    EXPECT_EQ(sent, c.sent.empty() ? std::vector<Words>{} : std::vector<Words>{c.sent});
  }
}

TEST_F(Gpio, PortLedsOfTheMatrix) {
  openWithLeds(GPIO_VARIANT_DISPLAY);
  ASSERT_EQ(dev.setPortLed(2, 1, 0), 1);
  ASSERT_EQ(dev.setPortLed(2, 2, 0), 1);
  ASSERT_EQ(dev.setPortLed(2, 3, 6), 1);  // colour 3 lights what colour 2 does; no blinking
  ASSERT_EQ(dev.setPortLed(7, 1, 0), 1);
  ASSERT_EQ(dev.setPortLed(20, 0, 0), 1);
  // Each port owns two bits of one mask word, 10 and 18 for port 2. The word three places later
  // carries the lit bit: colour 1 the lower, colour 2 the upper. Port 7 uses mask word 1 and lit
  // word 4. Port 20 with colour 0 sends its mask with no lit bit.
  const uint32_t p2 = 1u << 18 | 1u << 10, p7 = 1u << 18 | 1u << 2, p20 = 1u << 31 | 1u << 15;
  EXPECT_EQ(port.words(r::MATRIX), (std::vector<Words>{
                                       {p2, 0, 0, 1u << 10, 0, 0, 0, 0, 0},
                                       {p2, 0, 0, 1u << 18, 0, 0, 0, 0, 0},
                                       {p2, 0, 0, 1u << 18, 0, 0, 0, 0, 0},
                                       {0, p7, 0, 0, 1u << 2, 0, 0, 0, 0},
                                       {0, p20, 0, 0, 0, 0, 0, 0, 0},
                                   }));
  port.clear();
  // Refused requests return 0 and leave the log empty.
  EXPECT_EQ(dev.setPortLed(21, 2, 0), 0);  // beyond the matrix
  EXPECT_EQ(dev.setPortLed(3, 4, 0), 0);
  EXPECT_TRUE(port.log.empty());
}

TEST_F(Gpio, ReadsBackThePortColour) {
  openWithLeds(0);
  const struct {
    uint32_t lit;
    int colour;
  } cases[] = {{0, 0}, {0x100, 1}, {0x10000, 2}, {0x10100, 3}, {0x200, 0}};
  for (auto& c : cases) {
    port.lit = c.lit;
    EXPECT_EQ(dev.getPortLed(0), c.colour) << std::hex << c.lit;
  }
  EXPECT_EQ(port.words(r::PORT_LED).back(), Words{0x10100});
}

TEST_F(Gpio, OutputLinesAndTheActiveLowRelay) {
  ASSERT_TRUE(dev.open());
  EXPECT_EQ(dev.setOutput(3, true), 1);
  EXPECT_EQ(dev.setOutput(3, false), 1);
  EXPECT_EQ(dev.setOutput(32, true), 0);
  EXPECT_EQ(dev.setOutput(-1, true), 0);
  EXPECT_EQ(dev.setRelay(true), 0);  // no relay on this model
  static_cast<IntParam*>(ptable::find("sw_features"))->setValue(0x400000);
  EXPECT_EQ(dev.setRelay(true), 1);
  EXPECT_EQ(dev.setRelay(false), 1);
  EXPECT_EQ(port.words(r::LINES_ON), (std::vector<Words>{{0x8}, {0x20000000}}));
  EXPECT_EQ(port.words(r::LINES_OFF), (std::vector<Words>{{0x8}, {0x20000000}}));
}

// A first close() sends the stop pattern over the LED lines and returns 1. A second close()
// returns 0, and ioctl on the closed device gives -1.
TEST_F(Gpio, CloseLeavesTheLedsInTheStopPattern) {
  openWithLeds(0, 0x3ff00);
  EXPECT_EQ(dev.close(), 1);
  EXPECT_EQ(port.words(r::LED_REQUEST), (std::vector<Words>{{0x3ff00, 1, 3, 0, 300}}));
  EXPECT_EQ(dev.close(), 0);
  EXPECT_EQ(dev.ioctl(r::INPUTS, &port.inputs), -1);
}

// Without the controller, start() still returns 1 but only sends two STATUS_LED words. It reads no
// capabilities, switches no lines and leaves the button mask at 0.
TEST_F(Gpio, StartOnTheOldInterfaceSetsOnlyTheStatusLed) {
  port.controller = false;
  model(0, 4);
  ASSERT_TRUE(dev.open());
  EXPECT_EQ(dev.start(nullptr), 1);
  EXPECT_EQ(port.words(r::STATUS_LED), (std::vector<Words>{{0x228}, {0x3000000}}));
  EXPECT_TRUE(port.requests(r::LED_CAPS).empty());
  EXPECT_TRUE(port.requests(r::LINES_ON).empty());
  EXPECT_EQ(dev.buttonMask(), 0u);
}

// When the capability read fails, start() returns 0 before any port power is switched, and the
// device is not marked started.
TEST_F(Gpio, FailedCapabilityReadStopsTheStart) {
  port.capsFail = true;
  model(0, 4);
  ASSERT_TRUE(dev.open());
  EXPECT_EQ(dev.start(nullptr), 0);
  EXPECT_TRUE(port.requests(r::LINES_ON).empty());
  EXPECT_EQ(dev.buttonMask(), 0u);
  EXPECT_FALSE(dev.started());
}

// With a button device the mask comes from the port (0x5). Without one it is all ones and no
// BUTTON_WRITE is sent.
TEST_F(Gpio, ButtonRecordIsWrittenBack) {
  port.buttonDevice = true;
  port.buttonMask = 0x5;
  openWithLeds(0);
  EXPECT_EQ(dev.buttonMask(), 0x5u);
  // Without a button device every button is tried.
  FakeGpioPort p;
  GpioDevice d{&p, nullptr};
  ASSERT_TRUE(d.open());
  ASSERT_EQ(d.start(nullptr), 1);
  EXPECT_EQ(d.buttonMask(), 0xffffffffu);
  EXPECT_TRUE(p.requests(r::BUTTON_WRITE).empty());
}

// start() writes the button device's record with the mask read from the port as its first word.
TEST_F(Gpio, ButtonTimesAreSetOnTheButtonDevice) {
  port.buttonDevice = true;
  port.buttonMask = 0x3;
  model(0, 0);
  ASSERT_TRUE(dev.open());
  ASSERT_EQ(dev.start(nullptr), 1);
  EXPECT_EQ(port.words(r::BUTTON_WRITE), (std::vector<Words>{{0x3, 0, 5000, 5050, 0}}));
}

TEST_F(Gpio, PortPowerComesUpInGroupsOfAboutFour) {
  model(0, 20, 326);
  set("zem_poff_3", "on");  // port 3 (line 2) stays off
  ASSERT_TRUE(dev.open());
  ASSERT_EQ(dev.start(nullptr), 1);
  std::vector<int> on;
  std::vector<std::chrono::steady_clock::time_point> at;
  for (auto& req : port.requests(r::LINES_ON)) {
    // Each LINES_ON request here carries a single bit, so counting trailing zeros gives its line.
    on.push_back(__builtin_ctz(req.words[0]));
    at.push_back(req.at);
  }
  EXPECT_EQ(on, (std::vector<int>{0, 5, 10, 15, 1, 6, 11, 16, 7, 12, 17, 3, 8, 13, 18, 4, 9, 14, 19}));
  EXPECT_EQ(port.words(r::LINES_OFF), std::vector<Words>{{0x4}});
  // Half a second between the groups, none within one.
  ASSERT_EQ(at.size(), 19u);
  // 450 ms leaves room for timing jitter around the half second between groups. The first group
  // must come up within less than that.
  for (size_t i : {4u, 8u, 11u, 15u}) EXPECT_GE(at[i] - at[i - 1], 450ms) << i;
  EXPECT_LT(at[3] - at[0], 450ms);
}

TEST_F(Gpio, RelayFollowsRelayOnAtStart) {
  model(0, 0);
  static_cast<IntParam*>(ptable::find("sw_features"))->setValue(0x400000);
  set("relay_on", "on");
  ASSERT_TRUE(dev.open());
  ASSERT_EQ(dev.start(nullptr), 1);
  EXPECT_EQ(port.words(r::LINES_OFF), std::vector<Words>{{1u << 29}});
}

// Seconds a line was switched on, one entry per tone.
std::vector<double> tones(FakeGpioPort& port, uint32_t line) {
  // Pairs each LINES_ON with the next LINES_OFF for exactly this line mask. An OFF without an open
  // ON is ignored, and a second ON before an OFF fails the test.
  std::vector<double> out;
  std::chrono::steady_clock::time_point on{};
  bool sounding = false;
  for (auto& req : port.log) {
    if (req.words.empty() || req.words[0] != line) continue;
    if (req.request == r::LINES_ON) {
      EXPECT_FALSE(sounding) << "two tones at once";
      sounding = true;
      on = req.at;
    } else if (req.request == r::LINES_OFF && sounding) {
      sounding = false;
      out.push_back(std::chrono::duration<double>(req.at - on).count());
    }
  }
  return out;
}

void awaitQuiet(FakeGpioPort& port, size_t offs) {
  // Beeps sound on another thread, so this polls for up to 300 × 10 ms = 3 s until `offs` OFF
  // requests exist. It then waits 300 ms more so any late request is logged.
  for (int i = 0; i < 300 && port.requests(r::LINES_OFF).size() < offs; ++i)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
}

TEST_F(Gpio, BeepKinds) {
  model(0);
  ASSERT_TRUE(dev.open());
  EXPECT_EQ(dev.beep(2), 1);
  awaitQuiet(port, 2);
  auto two = tones(port, 1u << GPIO_LINE_BEEPER);
  ASSERT_EQ(two.size(), 2u);
  // Only the first of the two tones has its length checked.
  EXPECT_GE(two[0], 0.09);

  port.clear();
  // The variant is changed without reopening, and the beep then uses the display variant's beeper
  // line. So the line is chosen per beep.
  model(GPIO_VARIANT_DISPLAY);
  EXPECT_EQ(dev.beep(1), 1);
  awaitQuiet(port, 1);
  auto one = tones(port, 1u << GPIO_LINE_BEEPER_278);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_GE(one[0], 0.39);
}

TEST_F(Gpio, ABeepWhileSoundingChangesTheRunningOne) {
  model(0);
  ASSERT_TRUE(dev.open());
  ASSERT_EQ(dev.beep(0), 1);
  std::this_thread::sleep_for(30ms);
  // The second beep returns 1 at once. Its tones follow the running one on the same thread, giving
  // two tones in total.
  ASSERT_EQ(dev.beep(2), 1);  // taken over by the sounding thread
  awaitQuiet(port, 2);
  EXPECT_EQ(tones(port, 1).size(), 2u);  // never two at once (checked in tones)
}

// ---------------------------------------------------------------- display

struct Display : Gpio {
  SegmentDisplay* display = nullptr;
  void SetUp() override {
    Gpio::SetUp();
    model(GPIO_VARIANT_DISPLAY);
    ASSERT_TRUE(dev.open());
    // Every Display test starts from an open device of the display variant.
    display = dev.display();
  }
};

// Flags 0x24 and 0x04 add a code and 0x08 removes it. Adding a present code still returns 1 but
// keeps it once; removing an absent one returns 0. E7, E2 and six X codes fill the eight entries,
// so X g is refused.
TEST_F(Display, CodeListAndItsText) {
  EXPECT_EQ(display->show('E', '5', 0x24), 1);
  EXPECT_EQ(display->show('E', '5', 0x24), 1);  // kept once
  EXPECT_EQ(text("disp_erVals"), "E5");
  EXPECT_EQ(display->show('E', '2', 0x24), 1);
  EXPECT_EQ(text("disp_erVals"), "E5, E2");
  port.clear();
  EXPECT_EQ(display->show('E', '5', 0x08), 1);
  EXPECT_TRUE(port.log.empty());                  // a removal writes nothing
  EXPECT_EQ(text("disp_erVals"), "E5, E2");       // and leaves the text until the next add
  EXPECT_EQ(display->show('E', '5', 0x08), 0);    // no longer there
  EXPECT_EQ(display->show('E', '7', 0x04), 1);
  EXPECT_EQ(text("disp_erVals"), "E7, E2");       // the freed entry is reused
  for (char c : {'a', 'b', 'c', 'd', 'e', 'f'}) EXPECT_EQ(display->show('X', c, 0x04), 1);
  EXPECT_EQ(display->show('X', 'g', 0x04), 0);    // eight entries
}

TEST_F(Display, RecordWordsDotsAndPatterns) {
  display->show('E', '5', 0x20);
  display->show('A', 'B', 0x43);
  display->show('C', 'D', 0x01);
  // Bytes 3 and 1 of the first word hold the two characters in ASCII. Bytes 2 and 0 hold '.'
  // (0x2e) when that character gets a dot: none for 0x20, both for 0x43, the second only for 0x01.
  EXPECT_EQ(port.words(r::DISPLAY),
            (std::vector<Words>{{0x45003500, 11, 15, 1, 200},
                                {0x412e422e, 28, 31, 1, 50},
                                {0x4300442e, 0, 0, 0, 0}}));
}

TEST_F(Display, StickyCodeLocksTheDisplay) {
  display->show('E', '5', 0x24);
  // A code with 0x30 locks the display. Later non-sticky shows return 1 and refreshes write
  // nothing, but 0x10 shows still get through.
  EXPECT_EQ(display->show('R', 'S', 0x30), 1);
  EXPECT_EQ(port.words(r::DISPLAY).back(), (Words{0x52005300, 11, 15, 1, 200}));
  port.clear();
  EXPECT_EQ(display->show('D', 'S', 0), 1);
  display->refresh();
  EXPECT_TRUE(port.log.empty());
  EXPECT_EQ(display->show('D', 'L', 0x10), 1);  // sticky shows still reach it
  EXPECT_EQ(shown(), std::vector<std::string>{"DL"});
}

TEST_F(Display, RefreshRotatesTheCodesWithTheDefault) {
  display->show('E', '5', 0x24);
  display->show('E', '1', 0x24);
  port.clear();
  for (int i = 0; i < 6; ++i) display->refresh();
  // Refresh cycles through the codes in list order, then the default DS, and starts again.
  EXPECT_EQ(shown(), (std::vector<std::string>{"E5", "E1", "DS", "E5", "E1", "DS"}));
}

TEST_F(Display, PowerInputsShowE1) {
  // A power code appears for each clear input bit: inputs 2 gives state 1, 0 gives 3, 3 gives 0
  // and 1 gives 2. E1 is shown with a dot after its second character.
  port.inputs = 2;  // input 1 has no power
  display->refresh();
  EXPECT_EQ(port.words(r::DISPLAY).front(), (Words{0x4500312e, 11, 15, 1, 200}));
  EXPECT_EQ(text("disp_erVals"), "E1");
  EXPECT_EQ(display->state(), 1u);
  port.inputs = 0;
  display->refresh();
  EXPECT_EQ(display->state(), 3u);
  port.inputs = 3;
  port.clear();
  display->refresh();
  EXPECT_EQ(display->state(), 0u);
  EXPECT_EQ(shown(), std::vector<std::string>{"DS"});  // E1 removed, nothing left to rotate

  // Switched off, the code is not shown, but the state still follows.
  set("disp_pwr", "off");
  port.inputs = 1;
  port.clear();
  display->refresh();
  EXPECT_EQ(display->state(), 2u);
  EXPECT_EQ(shown(), std::vector<std::string>{"D.S"});  // the power dot after the first character
}

TEST_F(Display, UnreadableInputsAreNoPowerFailure) {
  // With the device closed the inputs cannot be read, and the state stays 0 instead of signalling
  // a power failure.
  dev.close();
  display->refresh();
  EXPECT_EQ(display->state(), 0u);
}

TEST_F(Display, OtherVariantsHaveNoDisplay) {
  // The variant changes after opening. show() still returns 1, but neither DISPLAY nor MATRIX
  // requests are sent and the code text stays empty.
  model(0);
  EXPECT_EQ(display->show('E', '5', 0x24), 1);
  display->spin(1);
  EXPECT_TRUE(port.requests(r::DISPLAY).empty());
  EXPECT_TRUE(port.requests(r::MATRIX).empty());
  EXPECT_EQ(text("disp_erVals"), "");
}

TEST_F(Display, SpinnerSteps) {
  for (int step : {0, 1, 2, 3, 4, -1}) display->spin(step);
  std::vector<uint32_t> words;
  for (auto& w : port.words(r::MATRIX)) {
    // Words 2 and 5 of each MATRIX record carry the same pattern. Step 4 repeats step 0, so the
    // spinner has four steps, and -1 sends 0x7fff7fff.
    EXPECT_EQ(w[2], w[5]);
    words.push_back(w[2]);
  }
  EXPECT_EQ(words, (std::vector<uint32_t>{~0x12001200u, ~0x0c000c00u, ~0x00c000c0u, ~0x21002100u,
                                          ~0x12001200u, 0x7fff7fffu}));
}

// The same edge cases as the stand-in's journal shows them.
TEST(GpioJournal, EdgeCases) {
  const pmxtest::TempDir temp("pmx-gpio-journal-");
  const std::string root = temp.path();
  // The simulated port writes its journal under this root as sim/gpio.log. The inner block
  // destroys the device before the file is read.
  platform::setRoot(root);
  ptable::destroyAll();
  productParams() = ProductParams{};
  productParams().gpio_hw_project = GPIO_VARIANT_DISPLAY;
  productParams().usb_ports_phy = 20;
  // Port 3 is marked to stay off before start(), so the journal shows 19 lines switched on.
  ptable::find("zem_poff_3")->set("on", -1);
  platform::SimGpioPort sim;
  {
    GpioDevice dev{&sim, nullptr};
    ASSERT_TRUE(dev.open());
    ASSERT_EQ(dev.start(nullptr), 1);
    dev.setPortLed(2, 3, 0);
    // Colour 2 lights the lines colour 3 already lit, so the matrix journal holds one entry.
    dev.setPortLed(2, 2, 0);  // the same lines as colour 3: nothing new
    SegmentDisplay* display = dev.display();
    display->show('E', '5', 0x24);
    display->show('E', '5', 0x24);
    display->show('E', '5', 0x08);
    // The add, duplicate add and removal leave the text at E5, because a removal does not rewrite
    // it.
    EXPECT_EQ(static_cast<StringParam*>(ptable::find("disp_erVals"))->text(), "E5");
    display->show('E', '2', 0x24);
    display->show('E', '3', 0x24);
    for (int i = 0; i < 4; ++i) display->refresh();
    display->show('R', 'S', 0x30);
    display->show('D', 'S', 0);
    display->refresh();
  }
  std::ifstream file(root + "/sim/gpio.log");
  std::vector<std::string> outputs, displays, matrix;
  std::vector<long> groupTicks;
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream words(line);
    long tick;
    std::string kind;
    words >> tick >> kind;
    std::string rest;
    // `rest` keeps its leading space. The display entry is therefore cut from index 1 up to the
    // next space.
    std::getline(words, rest);
    if (kind == "out") {
      outputs.push_back(rest);
      groupTicks.push_back(tick);
    }
    if (kind == "display") displays.push_back(rest.substr(1, rest.find(' ', 1) - 1));
    if (kind == "matrix") matrix.push_back(rest);
  }
  // Ports 0, 5, 10, 15 first, then 1, 6, 11, 16, ...; port 3 (line 2) stays off.
  std::vector<std::string> expected;
  for (int port : {0, 5, 10, 15, 1, 6, 11, 16, 7, 12, 17, 3, 8, 13, 18, 4, 9, 14, 19}) {
    char text[32];
    snprintf(text, sizeof text, " on 0x%08x", 1u << port);
    expected.push_back(text);
  }
  EXPECT_EQ(outputs, expected);
  ASSERT_EQ(groupTicks.size(), 19u);
  EXPECT_GE(groupTicks[4] - groupTicks[3], 45);
  // The first group lies within 5 ticks, and at least 45 ticks separate its last line from the
  // next group's first.
  EXPECT_LE(groupTicks[3] - groupTicks[0], 5);
  EXPECT_EQ(matrix, std::vector<std::string>{
                        " 0x00040400 0x00000000 0x00000000 0x00040000 0x00000000 0x00000000 "
                        "0x00000000 0x00000000 0x00000000"});
  // E5 once; two codes added, then in turn with the default; RS, after which nothing shows.
  EXPECT_EQ(displays, (std::vector<std::string>{"E5", "E2", "E3", "E2", "E3", "DS", "E2", "RS"}));
  // The parameter table and product parameters are reset so the next test does not see this one's
  // display variant or port count.
  ptable::destroyAll();
  productParams() = ProductParams{};
}

}  // namespace
