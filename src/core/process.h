#pragma once
// Process-wide values of main's frame, written by signal handlers and tasks and
// read by the supervision loop.
#include <atomic>
#include <cstdint>

// The start count the start script passes in KickOff (0 on the first start);
// -1 when the variable is absent.
extern std::atomic<int> startCount;
// main's exit code: 0 normal restart, 1 software installed by an update,
// 2 cold restart. Set by whoever starts a "ShutDown" task, before starting it.
extern std::atomic<int> restartMode;
// Counted by SIGINT, SIGTERM, every "ShutDown" run and a wired/wireless switch;
// the first count makes main start the stop.
extern std::atomic<int> shutdownCount;
extern std::atomic<int> sigIntCount;
// Set by SIGINT and SIGTERM; the supervision loop turns it into the shutdown
// tick (a signal handler takes no lock, so it does not read the clock itself).
extern std::atomic<bool> shutdownSignalled;
