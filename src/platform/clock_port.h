#pragma once
// The calendar clock (CLOCK_REALTIME) behind one narrow interface: the system's, set with
// settimeofday, or the stand-in (PMX_SIM=1, and every unit test) that keeps an offset to
// the host's clock inside this process, so that the appliance shows the time it was given
// while the host's clock stays untouched. A time namespace cannot do this: it offsets the
// monotonic and boot clocks only.
//
// The stand-in appends each set to /sim/clock.log under the path root (made unless the root
// is the host's "/"), one line
// "<ticks> settime <seconds> <microseconds>" (ticks: platform::monotonicTicks).
#include <sys/time.h>

namespace platform {

class ClockPort {
public:
  virtual ~ClockPort() = default;
  // The calendar time now.
  virtual timeval now() = 0;
  // Sets the calendar clock: 0, or -1 with errno set (EPERM without the right to).
  virtual int set(const timeval& time) = 0;
};

// The clock of this process: the system's, or the stand-in when simulated() or selected.
ClockPort& clockPort();
ClockPort& systemClockPort();
ClockPort& simClockPort();

// Makes clockPort() the stand-in whatever PMX_SIM says; unit tests' main does this before
// any test, since they run as root on the host.
void selectSimClock();

}  // namespace platform
