// What parameter changes switch and show on the GPIO device, over the recording driver: the
// port power, the relay with its events, and the segment display's power flags.
#include <gtest/gtest.h>

#include <vector>

#include "devices/gpio_effects.h"
#include "gpio_fixture.h"
#include "params/effects.h"
#include "params/hooks.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/gpio_port.h"

namespace {

namespace r = platform::gpioreq;

TEST_F(Gpio, ParameterChangesDriveTheDevice) {
  GpioEffects effects{dev};
  const ParamHooks wired = paramHooks();
  setParamHooks({.changeEffects = &effects});
  model(GPIO_VARIANT_DISPLAY, 4);
  static_cast<IntParam*>(ptable::find("sw_features"))->setValue(0x448000);  // power, display, relay
  ASSERT_TRUE(dev.open());
  resetModified();
  port.clear();

  set("zem_poff_3", "on");
  set("zem_poff_2", "off");
  set("relay_on", "on");
  set("disp_def", "AB");
  resetModified();
  EXPECT_EQ(port.words(r::LINES_OFF), (std::vector<Words>{{1u << 29}, {0x4}}));  // table order
  EXPECT_EQ(port.words(r::DISPLAY), (std::vector<Words>{{0x41004200, 0, 0, 0, 0}}));

  // relay_ctrl switches the relay off and forgets the recorded events at once.
  static_cast<IntParam*>(ptable::find("relay_eves"))->setValue(0x6);
  set("relay_ctrl", "eve");
  port.clear();
  resetModified();
  EXPECT_EQ(port.words(r::LINES_ON), std::vector<Words>{{1u << 29}});
  EXPECT_EQ(static_cast<IntParam*>(ptable::find("relay_eves"))->value(), 0);

  // The display's power flags, not its sticky flag, go with E1.
  port.inputs = 1;
  dev.display()->refresh();
  set("disp_pwr", "off");
  resetModified();
  set("disp_pwr", "on");
  port.clear();
  resetModified();
  EXPECT_EQ(port.words(r::DISPLAY).front(), (Words{0x45003100 | 0x2e0000, 11, 15, 1, 200}));
  setParamHooks(wired);
}

}  // namespace
