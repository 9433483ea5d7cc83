// The main of the GoogleTest programs: the calendar clock is the stand-in before any test
// runs, since the tests run as root on the host, where a set would reach the host's clock.
// No layer's hooks are registered: a test registers those it needs (core/hooks.h).
#include <gtest/gtest.h>

#include "platform/clock_port.h"

int main(int argc, char** argv) {
  platform::selectSimClock();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
