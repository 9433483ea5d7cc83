#pragma once
// The mail tests' clock: far past the start-up grace periods (1000 seconds, 100000 ticks), and
// 2024-01-07 07:50:00 UTC, a Sunday, as the local time.
#include <ctime>

#include "notify/mailclient.h"

class FixedClock : public NotifyClock {
public:
  int64_t ticks() override { return 100000; }
  bool localTime(tm* out) override {
    time_t t = 1704613800;
    return gmtime_r(&t, out) != nullptr;
  }
};
