/*
 * Tests a simulated GPIO driver that lives under a temporary root. The driver answers ioctl
 * requests from /sim/gpio.conf, or from defaults when that file is absent. Output, display and LED
 * changes are appended to /sim/gpio.log, each line beginning with a tick count, and button presses
 * arrive through the /dev/button0 FIFO. A "ticks skip" command, sent through the USB simulation's
 * command interface, moves that tick count ahead.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/gpio_sim.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "support/files.h"

namespace {

using namespace platform;

// Each test gets its own root, so the settings file and the journal start out absent. The device
// is opened in SetUp and closed in TearDown.
struct SimGpioTest : ::testing::Test {
  const pmxtest::TempDir temp{"pmx-gpio-"};
  const std::string root = temp.path();
  SimGpioPort sim;
  int gpio = -1;

  void SetUp() override {
    setRoot(root);
    gpio = sim.open(path("/dev/gpio").c_str(), O_RDWR);
    ASSERT_GE(gpio, 0);
  }
  void TearDown() override {
    sim.close(gpio);
  }
  // Rewriting this file changes the answers of an already open descriptor without reopening it.
  void settings(const std::string& text) {
    mkdir(path("/sim").c_str(), 0755);
    std::ofstream(path("/sim/gpio.conf")) << text;
  }
  // The whole journal text; empty when nothing has been written yet.
  std::string journal() {
    std::ifstream f(path("/sim/gpio.log"));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Passes a zeroed five-word buffer and returns its first word. A refused request gives 0xdead,
  // so it can be told apart from an answer of 0.
  uint32_t read(unsigned long request) {
    uint32_t w[5] = {};
    return sim.ioctl(gpio, request, w) == 0 ? w[0] : 0xdead;
  }
};

// "ticks skip": the count moves ahead for every reader, the driver's answer and the journal's
// alike; a request it cannot take is refused with its usage.
TEST_F(SimGpioTest, TicksSkipMovesTheCountAhead) {
  addTickCommand();
  uint64_t before = 0, after = 0;
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::TICKS, &before), 0);
  // Missing seconds, a negative or malformed number, an oversized value, another verb and an extra
  // argument all get the usage reply. rfind at position 0 tests for a prefix.
  for (const char* bad : {"ticks", "ticks skip", "ticks skip -5", "ticks skip 1x", "ticks skip 99999999",
                          "ticks jump 5", "ticks skip 5 6"})
    EXPECT_EQ(simUsb().command(bad).rfind("error: usage: ticks skip SECONDS", 0), 0u) << bad;
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::TICKS, &after), 0);
  // A 60-second skip must move the count by at least 6000, so less than that may have passed
  // before it.
  ASSERT_LT(after - before, 6000u) << "nothing skipped yet";
  EXPECT_EQ(simUsb().command("ticks skip 60"), "ok\n");
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::TICKS, &after), 0);
  EXPECT_GE(after - before, 6000u);
  uint32_t mask = 0x1;
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::LINES_ON, &mask), 0);
  // stoull reads the tick count at the head of the single journal line. That stamp is no earlier
  // than the skipped count.
  EXPECT_GE(std::stoull(journal()), after) << journal();
}

TEST_F(SimGpioTest, AnswersFromSettings) {
  // These are the defaults with no settings file.
  EXPECT_EQ(read(gpioreq::PROBE), 0xdeadu);  // controller present: the probe fails
  EXPECT_EQ(read(gpioreq::LED_CAPS), 0xffffffffu);
  EXPECT_EQ(read(gpioreq::INPUTS), 3u);
  EXPECT_EQ(read(gpioreq::CARD), 0xdeadu);  // no answer
  settings("controller = 0\nled_lines = 0x300\ninputs = 2\ncard = 1\n");
  EXPECT_EQ(read(gpioreq::PROBE), 0u);
  EXPECT_EQ(read(gpioreq::LED_CAPS), 0x300u);
  EXPECT_EQ(read(gpioreq::INPUTS), 2u);
  EXPECT_EQ(read(gpioreq::CARD), 1u);
  uint64_t ticks = 0;
  EXPECT_EQ(sim.ioctl(gpio, gpioreq::TICKS, &ticks), 0);
  EXPECT_GT(ticks, 0u);
}

TEST_F(SimGpioTest, DriverCanBeAbsent) {
  settings("present = 0\n");
  // With present = 0, new opens of either device fail.
  EXPECT_EQ(sim.open(path("/dev/gpio").c_str(), O_RDWR), -1);
  EXPECT_EQ(sim.open(path("/dev/button").c_str(), O_RDWR), -1);
  uint32_t inputs = 0;
  EXPECT_EQ(sim.ioctl(gpio, gpioreq::INPUTS, &inputs), 0);  // what is open stays usable
}

TEST_F(SimGpioTest, JournalsOnlyChanges) {
  uint32_t record[5] = {0x44005300, 0, 0, 0, 0};
  // Three identical display records and two identical LED requests leave one line each, so three
  // lines in all. A display line gives the record's text and then its words in hex.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sim.ioctl(gpio, gpioreq::DISPLAY, record), 0);
  uint32_t e1[5] = {0x4500312e, 11, 15, 1, 200};
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::DISPLAY, e1), 0);
  uint32_t led[5] = {0x100, 0x100, 0, 0, 0};
  for (int i = 0; i < 2; ++i) ASSERT_EQ(sim.ioctl(gpio, gpioreq::LED_REQUEST, led), 0);
  std::string j = journal();
  EXPECT_NE(j.find(" display DS 0x44005300 "), std::string::npos) << j;
  EXPECT_NE(j.find(" display E1. 0x4500312e 0x0000000b 0x0000000f 0x00000001 0x000000c8\n"),
            std::string::npos);
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 3) << j;
}

TEST_F(SimGpioTest, JournalsOutputsAndTracksLeds) {
  std::vector<std::pair<uint32_t, bool>> seen;
  // The watcher gets the mask and the direction only when a request changes the outputs. 0x5 on,
  // then 0x1 off, leaves 0x4.
  sim.watchOutputs([&](uint32_t lines, bool on) { seen.emplace_back(lines, on); });
  uint32_t mask = 0x5;
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::LINES_ON, &mask), 0);
  mask = 0x1;
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::LINES_OFF, &mask), 0);
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::LINES_OFF, &mask), 0);  // no change: no watcher call
  EXPECT_EQ(sim.outputs(), 0x4u);
  EXPECT_EQ(seen, (std::vector<std::pair<uint32_t, bool>>{{0x5, true}, {0x1, false}}));

  uint32_t steady[5] = {0x300, 0x100, 0, 0, 0};
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::LED_REQUEST, steady), 0);
  uint32_t port[1] = {0x300};
  // PORT_LED replaces the mask in place with the state of those lines from the last steady
  // request: 0x300 asked, 0x100 lit.
  ASSERT_EQ(sim.ioctl(gpio, gpioreq::PORT_LED, port), 0);
  EXPECT_EQ(port[0], 0x100u);
  // The fifth word, 100, is 0x64 in hex; its absence from the journal shows that flash requests
  // are only counted.
  uint32_t flash[5] = {1, 1, 3, 0, 100};
  for (int i = 0; i < 3; ++i) sim.ioctl(gpio, gpioreq::LED_REQUEST, flash);
  EXPECT_EQ(sim.activityFlashes(), 3u);

  std::string j = journal();
  EXPECT_NE(j.find(" out on 0x00000005\n"), std::string::npos) << j;
  EXPECT_NE(j.find(" led 0x00000300 0x00000100 0x00000000 0x00000000 0x00000000\n"),
            std::string::npos);
  EXPECT_EQ(j.find("0x00000064"), std::string::npos);  // flashes are only counted
}

TEST_F(SimGpioTest, ButtonsArriveThroughFifos) {
  int button = sim.open(path("/dev/button").c_str(), O_RDWR);
  ASSERT_GE(button, 0);
  uint32_t record[5] = {};
  // The button device answers a read request with 1 in the record's first word.
  ASSERT_EQ(sim.ioctl(button, gpioreq::BUTTON_READ, record), 0);
  EXPECT_EQ(record[0], 1u);
  sim.close(button);

  // The reader's open does not block, and a press is one character.
  int reader = ::open(path("/dev/button0").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  int writer = ::open(path("/dev/button0").c_str(), O_WRONLY);
  // Two characters are two presses, and the reader gets both in one read.
  ASSERT_EQ(write(writer, "11", 2), 2);
  char buf[32];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 2);
  EXPECT_EQ(::read(reader, buf, sizeof buf), -1);  // nothing more, and no end-of-file
  close(writer);
  close(reader);
}

}  // namespace
