// main's frame with test tasks in place of the appliance's services:
//   frame_probe [--idle N] [--busy] [--fault null|stack|div]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/frame.h"
#include "core/process.h"
#include "core/signals.h"
#include "core/task.h"

namespace {

int idleTasks = 0;
bool busy = false;
std::string fault;

// Says when it is gone (its object goes with its thread).
class IdleTask : public Task {
public:
  IdleTask() : Task("Idle") {}
  ~IdleTask() override { fprintf(stderr, "probe: Idle ended\n"); }
  void run() override {
    for (;;) wait(-1, 0);
  }
};

// Never waits, so no message reaches it.
class BusyTask : public Task {
public:
  BusyTask() : Task("Busy") {}
  void run() override {
    volatile unsigned long spins = 0;
    for (;;) spins = spins + 1;
  }
};

volatile int zero = 0, one = 1;

volatile bool deeper = true;

int recurse(int depth) {
  volatile char frame[1024];
  frame[0] = char(depth);
  return deeper ? recurse(depth + 1) + frame[0] : 0;
}

class FaultTask : public Task {
public:
  FaultTask() : Task("Fault") {}
  void run() override {
    if (fault == "null") *static_cast<volatile int*>(nullptr) = 1;
    if (fault == "stack") recurse(0);
    if (fault == "div") zero = one / zero;
    for (;;) wait(-1, 0);
  }
};

void startTask(Task* t) {
  if (t->start(TASK_STACK) < 0) delete t;
}

void startUp() {
  installStopHandlers();
  fprintf(stderr, "probe: start count %d\n", startCount.load());
  for (int i = 0; i < idleTasks; ++i) startTask(new IdleTask);
  if (busy) startTask(new BusyTask);
  if (!fault.empty()) startTask(new FaultTask);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--idle") && i + 1 < argc) idleTasks = atoi(argv[++i]);
    else if (!strcmp(argv[i], "--busy")) busy = true;
    else if (!strcmp(argv[i], "--fault") && i + 1 < argc) fault = argv[++i];
  }
  const int mode = runMain({startUp, nullptr, nullptr});
  // Only a loop that ended on the empty table comes back here.
  fprintf(stderr, "probe: table empty, mode %d\n", mode);
  return mode;
}
