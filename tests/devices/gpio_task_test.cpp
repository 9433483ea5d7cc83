// The task "GPio" with its button devices (FIFOs under a test root), and the
// supervision pieces of main that read the GPIO device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "core/process.h"
#include "core/utils.h"
#include "devices/gpio_task.h"
#include "fake_gpio.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"

namespace {

namespace r = platform::gpioreq;
using namespace std::chrono_literals;

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string text(const char* name) { return static_cast<StringParam*>(ptable::find(name))->text(); }
int32_t value(const char* name) { return static_cast<IntParam*>(ptable::find(name))->value(); }

struct Buttons : testing::Test {
  const pmxtest::TempDir temp{"pmx-buttons-"};
  const std::string root = temp.path();
  FakeGpioPort port;
  GpioDevice dev{&port, nullptr};
  int writer = -1;

  void SetUp() override {
    platform::setRoot(root);
    mkdir((root + "/dev").c_str(), 0755);
    mkdir((root + "/etc").c_str(), 0755);
    ASSERT_EQ(mkfifo((root + "/dev/button0").c_str(), 0600), 0);
    // Held like the driver: the reader neither blocks on open nor sees an end.
    writer = ::open((root + "/dev/button0").c_str(), O_RDWR | O_NONBLOCK);
    ptable::destroyAll();
    productParams() = ProductParams{};
    productParams().gpio_hw_project = 209;  // no LED walk
    port.buttonDevice = true;
    port.buttonMask = 0x1;
    ASSERT_TRUE(dev.open());
  }
  void TearDown() override {
    for (int i = 0; i < 500 && Task::count() > 0; ++i) std::this_thread::sleep_for(10ms);
    ::close(writer);
    ptable::destroyAll();
  }
  GpioTask* startTask() {
    auto* task = new GpioTask(dev);
    EXPECT_GT(task->start(TASK_STACK), 0);
    // The button is read once the start sequence has set its times.
    EXPECT_TRUE(eventually([&] { return !port.requests(r::LED_REQUEST).empty(); }));
    std::this_thread::sleep_for(50ms);
    return task;
  }
  void press(const std::string& bytes) {
    ASSERT_EQ(write(writer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  static void end(Task* task) {
    TaskMessage msg;
    msg.code = MSG_TERMINATE;
    Task::sendById(task->id(), msg);
  }
};

TEST_F(Buttons, PressesAreCountedUpToTheFirstZeroByte) {
  GpioTask* task = startTask();
  press(std::string("00\0" "0", 4));
  ASSERT_TRUE(eventually([&] { return value("button_cnt") == 2; }));
  EXPECT_EQ(dev.presses(0, 0), 2u);
  press("0x0");
  ASSERT_TRUE(eventually([&] { return value("button_cnt") == 5; }));  // every byte examined counts
  EXPECT_EQ(dev.presses(0, 0), 4u);
  EXPECT_EQ(dev.presses(0, 1), 0u);
  EXPECT_EQ(Task::count(), 1);  // no reset
  end(task);
}

// Descriptor 0 is a button device like any other: its record is read and
// written back, and its mask decides which buttons are read.
TEST_F(Buttons, ButtonDeviceOnDescriptorZero) {
  port.buttonFd = 0;
  GpioTask* task = startTask();
  EXPECT_EQ(dev.buttonMask(), 0x1u);  // not all ones, as without a device
  auto written = port.words(r::BUTTON_WRITE);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0][2], 5000u);
  press("0");
  ASSERT_TRUE(eventually([&] { return value("button_cnt") == 1; }));
  EXPECT_EQ(dev.presses(0, 0), 1u);
  end(task);
}

TEST_F(Buttons, OtherSlotsAndEmptyReads) {
  GpioTask task(dev);
  struct {
    int slot;
    std::string bytes;
    uint32_t zeros, ones;
    int32_t count;
  } cases[] = {
      {2, "0", 1, 0, 1},
      {2, std::string("\0" "00", 3), 1, 0, 1},  // nothing before the zero byte
      {3, "0000", 5, 0, 5},
  };
  for (auto& c : cases) {
    task.handlePresses(c.slot, c.bytes.data(), int(c.bytes.size()));
    EXPECT_EQ(dev.presses(2, 0) + dev.presses(3, 0), c.zeros);
    EXPECT_EQ(dev.presses(2, 1) + dev.presses(3, 1), c.ones);
    EXPECT_EQ(value("button_cnt"), c.count);
  }
}

TEST_F(Buttons, ResetButtonRestoresTheFactoryDefaultsAndRestarts) {
  std::ofstream(root + "/etc/params.dat") << " life = 4\n";
  restartMode = 0;
  const int shutdowns = shutdownCount.load();
  startTask();
  port.clear();
  press("11");
  // The ShutDown task ends every task after its one second.
  ASSERT_TRUE(eventually([] { return Task::count() == 0; }));
  EXPECT_EQ(dev.presses(0, 1), 2u);
  EXPECT_EQ(value("button_cnt"), 2);
  EXPECT_NE(access((root + "/etc/params.dat").c_str(), F_OK), 0);
  EXPECT_EQ(restartMode.load(), 2);
  EXPECT_EQ(shutdownCount.load(), shutdowns + 1);  // one ShutDown for both presses
  EXPECT_TRUE(eventually([&] { return !port.requests(r::LINES_ON).empty(); }));  // the beep
}

// --------------------------------------------------- main's supervision

struct Supervision : testing::Test {
  FakeGpioPort port;
  GpioDevice dev{&port, nullptr};
  void SetUp() override {
    ptable::destroyAll();
    productParams() = ProductParams{};
    productParams().usb_ports_phy = 2;
    ASSERT_TRUE(dev.open());
    ASSERT_EQ(dev.start(nullptr), 1);
    port.clear();
  }
  void TearDown() override { ptable::destroyAll(); }
  static std::vector<std::string> port1() {
    return {text("usb_manu_1"), text("usb_prod_1"), text("usb_sern_1"), text("usb_owner_1")};
  }
};

TEST_F(Supervision, CardReaderFollowsThePresence) {
  platform::setRoot(PMX_TEST_CATALOGUE_ROOT);
  initTranslations();
  setLanguage("de_DE.UTF-8");
  int last = 0;
  port.card = 1;
  watchCardReader(dev, last);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(port1(), (std::vector<std::string>{"CardReader", "MemoryCard", "?", "Verfügbar"}));
  port.lit = 0x10000;  // the LED shows colour 2: kept
  watchCardReader(dev, last);
  port.card = 0;
  watchCardReader(dev, last);
  EXPECT_EQ(last, 0);
  EXPECT_EQ(port1(), (std::vector<std::string>{"-", "-", "-", "-"}));
  EXPECT_EQ(port.words(r::LED_REQUEST), (std::vector<std::vector<uint32_t>>{
                                            {0x10100, 0x100, 0, 0, 0},
                                            {0x10100, 0x10000, 0, 0, 0},
                                            {0x10100, 0, 0, 0, 0}}));
  port.card = -1;  // no answer: nothing changes
  port.clear();
  watchCardReader(dev, last);
  EXPECT_TRUE(port.requests(r::LED_REQUEST).empty());
  setLanguage("");
}

TEST_F(Supervision, PowerInputsRaiseRelayEvents) {
  static_cast<IntParam*>(ptable::find("sw_features"))->setValue(0x400000);
  ptable::find("relay_ctrl")->set("eve", -1);
  ptable::find("relay_eve_1pwr")->set("pwroff", -1);
  ptable::find("relay_eve_2pwr")->set("pwron", -1);
  uint32_t last = 0;
  port.inputs = 1;  // input 1 has power, input 2 none: 2 stays as it was
  watchPowerInputs(dev, last);
  EXPECT_EQ(last, 1u);
  EXPECT_EQ(value("relay_eves"), 0);  // 0x10 (1 established) is not selected
  port.inputs = 2;
  watchPowerInputs(dev, last);
  EXPECT_EQ(value("relay_eves"), 0x40 | 0x20);  // 1 interrupted, 2 established
}

}  // namespace
