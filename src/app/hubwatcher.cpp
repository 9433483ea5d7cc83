/*
 * Wakes every six seconds in a loop. After a network-change message sets rewrite_, it rewrites the
 * resolver file, reloads the resolver and starts the multicast-DNS responder if it is switched on
 * but not running. Where dailyrestart exists, each pass checks the restart rule and, when it is
 * due, starts a shutdown task, sets restartMode to 2 and exits.
 */
#include "app/hubwatcher.h"

#include <resolv.h>

#include "core/process.h"
#include "core/signals.h"
#include "core/ticks.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "params/lookup.h"
#include "web/httpd.h"

namespace {

constexpr int kCheckMs = 6000;
constexpr int64_t kUptimeTicks = 366000;  // 61 minutes
constexpr int kClockSetYear = 2018;
constexpr int kOffHour = 24;

}  // namespace

// Example: hour 3, 400000 ticks of uptime and a 2024 clock at 03:xx give true; hour 24, or an
// unset clock in 1970, gives false.
bool dailyRestartDue(int hour, int64_t ticks, const tm& local) {
  return hour >= 0 && hour < kOffHour && ticks > kUptimeTicks && local.tm_year + 1900 > kClockSetYear &&
         local.tm_hour == hour;
}

int LazyHubWatcherTask::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_NETWORK_CHANGED) rewrite_ = 1;
  return int(msg.code);
}

void LazyHubWatcherTask::run() {
  // A product without the daily restart has no such parameter.
  Param* daily = ptable::find("dailyrestart");
  for (;;) {
    epollWait(kCheckMs);
    if (rewrite_) {
      rewrite_ = 0;
      writeResolvConf();
      res_init();
      if (bonjourRunningId() < 0 && params::isOn("bonjour"))
        startBonjour(*activeNetIf.load(), httpPort(), httpsPort());
    }
    if (!daily) continue;
    const time_t now = calendarTime();
    tm local{};
    localtime_r(&now, &local);
    if (dailyRestartDue(static_cast<IntParam*>(daily)->value(), nowTicks(), local)) {
      auto* shutDown = new ShutDownTask(1);
      restartMode = 2;
      if (shutDown->start(TASK_STACK) < 0) delete shutDown;
      exit();
    }
  }
}
