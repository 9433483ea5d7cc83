#include <gtest/gtest.h>

#include <cerrno>

#include "core/gpio.h"
#include "core/ticks.h"
#include "platform/gpio_port.h"

namespace {

// A driver whose tick count the test sets; it can be made to fail. It counts
// the tick requests (opening the device also probes its LED hardware).
struct FakeGpio : platform::GpioPort {
  uint64_t driverTicks = 0;
  bool failing = false;
  int requests = 0;

  int open(const char*, int) override { return 7; }
  int close(int) override { return 0; }
  int ioctl(int, unsigned long request, void* arg) override {
    if (request == 0x80080acb) ++requests;
    if (failing || request != 0x80080acb) {
      errno = ENOTTY;
      return -1;
    }
    *static_cast<uint64_t*>(arg) = driverTicks;
    return 0;
  }
};

uint64_t kernelTicks = 0;
uint64_t kernelClock() { return kernelTicks; }

struct TickTest : ::testing::Test {
  FakeGpio driver;
  GpioDevice gpio{&driver, kernelClock};
  void SetUp() override { kernelTicks = 5000; }
};

TEST_F(TickTest, CountsFromTheFirstReading) {
  ASSERT_TRUE(gpio.open());
  driver.driverTicks = 123456;
  EXPECT_EQ(gpio.ticks(), 0);
  driver.driverTicks += 100;
  EXPECT_EQ(gpio.ticks(), 100);
}

TEST_F(TickTest, RawZeroLeavesTheOriginOpen) {
  ASSERT_TRUE(gpio.open());
  driver.driverTicks = 0;
  EXPECT_EQ(gpio.ticks(), 0);
  driver.driverTicks = 40;
  EXPECT_EQ(gpio.ticks(), 0);  // the first non-zero reading is the origin
  driver.driverTicks = 55;
  EXPECT_EQ(gpio.ticks(), 15);
}

TEST_F(TickTest, ClosedDeviceFallsBackForGood) {
  EXPECT_EQ(gpio.ticks(), 0);
  EXPECT_EQ(driver.requests, 0);  // not open: the driver is not asked
  ASSERT_TRUE(gpio.open());
  kernelTicks += 250;
  EXPECT_EQ(gpio.ticks(), 250);
  EXPECT_EQ(driver.requests, 0);
}

TEST_F(TickTest, SwitchToTheKernelClockKeepsCounting) {
  ASSERT_TRUE(gpio.open());
  driver.driverTicks = 900000;  // far from the kernel clock
  EXPECT_EQ(gpio.ticks(), 0);
  driver.driverTicks += 300;
  EXPECT_EQ(gpio.ticks(), 300);
  gpio.close();
  EXPECT_EQ(gpio.ticks(), 300);  // continues, no jump by the clocks' difference
  kernelTicks += 20;
  EXPECT_EQ(gpio.ticks(), 320);
  ASSERT_TRUE(gpio.open());
  kernelTicks += 5;
  EXPECT_EQ(gpio.ticks(), 325);  // the driver is never asked again
}

TEST_F(TickTest, FailingDriverFallsBack) {
  ASSERT_TRUE(gpio.open());
  driver.failing = true;
  EXPECT_EQ(gpio.ticks(), 0);
  driver.failing = false;
  kernelTicks += 7;
  EXPECT_EQ(gpio.ticks(), 7);
  EXPECT_EQ(driver.requests, 1);
}

TEST(AppendBcdMillis, AppendsFourDigits) {
  struct {
    uint64_t value;
    unsigned n;
    uint64_t expected;
  } cases[] = {
      {0x1234, 567, 0x12340567},
      {0, 0, 0},
      {0, 9999, 0x9999},
      {0x12340567, 89, 0x123405670089},
  };
  for (const auto& c : cases) {
    uint64_t v = c.value;
    appendBcdMillis(v, c.n);
    EXPECT_EQ(v, c.expected) << std::hex << c.value << " + " << std::dec << c.n;
  }
}

TEST(NowTicks, ProcessClockAdvances) {
  int64_t first = nowTicks();
  EXPECT_GE(first, 0);
  EXPECT_GE(nowTicks(), first);
  EXPECT_EQ(uptimeTicks() >= first, true);
}

}  // namespace
