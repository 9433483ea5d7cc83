#pragma once
// The fixture of the tests of the GPIO device and of what drives it: a device over the
// recording driver (fake_gpio.h), with the model's product parameters and the parameter table
// cleared around each test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpio.h"
#include "fake_gpio.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/gpio_port.h"

struct Gpio : testing::Test {
  using Words = std::vector<uint32_t>;

  FakeGpioPort port;
  GpioDevice dev{&port, nullptr};

  void SetUp() override {
    ptable::destroyAll();
    productParams() = ProductParams{};
  }
  void TearDown() override {
    dev.close();
    ptable::destroyAll();
    productParams() = ProductParams{};
  }
  void model(uint32_t variant, uint32_t ports = 2, uint32_t product = 326) {
    productParams().gpio_hw_project = variant;
    productParams().usb_ports_phy = ports;
    productParams().product_id = product;
  }
  // Opens the device and reads the LED capability as the start sequence does.
  void openWithLeds(uint32_t variant, uint32_t ledLines = 0xffffffff) {
    model(variant, 0);
    port.ledCaps = ledLines;
    ASSERT_TRUE(dev.open());
    ASSERT_EQ(dev.start(nullptr), 1);
    port.clear();
  }
  static void set(const char* name, const char* value) {
    Param* p = ptable::find(name);
    ASSERT_NE(p, nullptr) << name;
    p->set(value, -1);
  }
  static std::string text(const char* name) {
    return static_cast<StringParam*>(ptable::find(name))->text();
  }
  // First words of the display records sent so far.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    for (auto& w : port.words(platform::gpioreq::DISPLAY)) {
      std::string s;
      for (int shift = 24; shift >= 0; shift -= 8)
        if (char c = char(w[0] >> shift)) s += c;
      out.push_back(s);
    }
    return out;
  }
};
