// The GPIO device used from several threads at once, as the supervision loop,
// the parameter commits, the stop and the beeper use it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "fake_gpio.h"
#include "params/product.h"
#include "params/ptable.h"

namespace {

TEST(GpioThreads, DisplayAndBeeperUnderLoad) {
  ptable::destroyAll();
  productParams() = ProductParams{};
  productParams().gpio_hw_project = GPIO_VARIANT_DISPLAY;
  FakeGpioPort port;
  {
    GpioDevice dev{&port, nullptr};
    ASSERT_TRUE(dev.open());
    SegmentDisplay* display = dev.display();
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; !stop; ++i) {
          char code = char('0' + (i + t) % 6);
          display->show('E', code, (i & 1) ? 0x08 : 0x24);
        }
      });
    }
    threads.emplace_back([&] {
      while (!stop) display->refresh();
    });
    threads.emplace_back([&] {
      while (!stop) {
        dev.beep(0);
        dev.setOutput(5, true);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    for (auto& t : threads) t.join();

    // The list is still a list: every code at most once, and the text says so.
    for (char c = '0'; c < '6'; ++c) display->show('E', c, 0x08);
    EXPECT_EQ(display->show('E', '9', 0x24), 1);
    EXPECT_EQ(static_cast<StringParam*>(ptable::find("disp_erVals"))->text(), "E9");
  }
  ptable::destroyAll();
  productParams() = ProductParams{};
}

}  // namespace
