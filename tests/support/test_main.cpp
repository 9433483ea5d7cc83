// The main of every GoogleTest program: the calendar clock is the stand-in before any test
// runs, since the tests run as root on the host, where a set would reach the host's clock.
// The core is wired to the layers above it as start-up wires it.
#include <gtest/gtest.h>

#include "app/wiring.h"
#include "platform/clock_port.h"

int main(int argc, char** argv) {
  platform::selectSimClock();
  wireProgram();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
