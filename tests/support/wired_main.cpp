// The main of the GoogleTest programs that test code together with the layers above it
// (pmx_test ... WIRED): as test_main.cpp, and every layer's hooks registered as start-up
// registers them.
#include <gtest/gtest.h>

#include "app/wiring.h"
#include "platform/clock_port.h"

int main(int argc, char** argv) {
  platform::selectSimClock();
  wireProgram();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
