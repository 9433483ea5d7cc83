// A time server's reply through the exchange's check and time computation, and the clock set
// through the stand-in (never the host's clock), whose log is dropped after each input.
#include <unistd.h>

#include "fuzz_support.h"
#include "net/ntp.h"
#include "platform/clock_port.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    platform::selectSimClock();
    fuzz::root();
    return true;
  }();
  (void)ready;
  timeval time{};
  if (sntp::replyTime(data, size, &time)) {
    sntp::setClock(time);
    unlink(platform::path("/sim/clock.log").c_str());
  }
  return 0;
}
