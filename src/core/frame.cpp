#include "core/frame.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ticks.h"

// The AddressSanitizer build checks for leaks at a stop that leaves tasks running.
#if defined(__SANITIZE_ADDRESS__)
#define PMX_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PMX_LEAK_CHECK 1
#endif
#endif
#ifdef PMX_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr int64_t STOP_GRACE_TICKS = 500;  // after the last SIGINT or SIGTERM

void sleepMillis(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, nullptr);
}

}  // namespace

int runMain(const MainStretches& stretches) {
  // A thread per client session: with an allocation arena per thread (the library
  // makes up to eight per core) each keeps what its sessions once used, and the
  // process grows with every new peak. Two arenas keep it at what is in use.
  mallopt(M_ARENA_MAX, 2);
  // Blocks above 64 KiB (transfer data) are mapped on their own and go back to the
  // system when freed, instead of raising the heap's high-water mark for good; the
  // library would otherwise raise this threshold as they are freed. Blocks of exactly
  // 64 KiB stay on the heap: the SNMP library takes one for each datagram it reads and
  // every thread one for its signal stack, and a mapping of its own for each would cost
  // a map, page faults and an unmap that stops every core running the process (URB part
  // buffers of 64 KiB are mapped by their pool itself).
  mallopt(M_MMAP_THRESHOLD, 64 * 1024 + 64);
  // Each line of the standard streams goes out whole as it is written, also into a file.
  setvbuf(stdin, nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* kickOff = getenv("KickOff");
  umask(077);
  installSignalStack();
  installCrashHandlers();
  startCount = kickOff ? atoi(kickOff) : -1;

  if (stretches.startUp) stretches.startUp();

  bool shutDownStarted = false;
  int64_t shutdownTick = -1;
  int64_t trimTick = nowTicks();
  for (;;) {
    if (Task::count() == 0) break;
    if (shutdownSignalled.exchange(false)) shutdownTick = nowTicks();
    if (shutdownTick >= 0 && nowTicks() - shutdownTick >= STOP_GRACE_TICKS) break;
    if (stretches.supervise) stretches.supervise();
    if (shutdownCount > 0 && !shutDownStarted) {
      startShutDown();
      shutDownStarted = true;
    }
    // Sessions come and go with buffers of every size; the pages the allocator holds
    // free between those in use would otherwise stay with the process for good.
    if (nowTicks() - trimTick >= 100) {
      trimTick = nowTicks();
      malloc_trim(0);
    }
    sleepMillis(100);
  }

  if (stretches.cleanUp) stretches.cleanUp();
  const int mode = restartMode;
  if (Task::count() > 0) {
    // Threads still run: free nothing they may use and run no static destructor.
#ifdef PMX_LEAK_CHECK
    // What neither a global nor a running thread reaches any more has leaked (the
    // sanitizer's exit-time check never runs after _exit). Off with detect_leaks=0.
    __lsan_do_recoverable_leak_check();
#endif
    fflush(nullptr);
    _exit(mode);
  }
  destroyTaskTable();
  clearenv();
  return mode;
}
