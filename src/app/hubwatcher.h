#pragma once
// The task "LazyHubWatcher": rewrites the name-server file after a network change, starts
// the multicast-DNS responder when it was switched on meanwhile, and restarts the device
// once a day at the hour dailyrestart gives.
#include <ctime>

#include "core/task.h"

// Whether the daily restart is due: hour is dailyrestart's value (negative where the
// product lacks it; 24 switches it off), ticks the uptime, local the local time. Due only
// after more than 61 minutes of uptime, on a set clock (a year after 2018), in that hour.
bool dailyRestartDue(int hour, int64_t ticks, const tm& local);

class LazyHubWatcherTask : public Task {
public:
  LazyHubWatcherTask() : Task("LazyHubWatcher") {}

protected:
  void run() override;
  int onMessage(TaskMessage& msg) override;

private:
  int32_t rewrite_ = 0;
};
