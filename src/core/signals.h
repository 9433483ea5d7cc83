#pragma once
// Signal handling: the crash dump, the stop signals, and the "ShutDown" task
// through which every stop and restart goes.
#include <atomic>
#include <csignal>
#include <cstdint>

#include "core/task.h"

// Gives the calling thread its own signal stack, so that a crash dump also
// works after a stack overflow. Every task thread and main call it.
void installSignalStack();

// The crash handler for SIGSEGV, SIGILL, SIGABRT, SIGFPE, SIGBUS, SIGSYS,
// SIGXCPU, SIGIOT and SIGXFSZ, and sigXXX for SIGTERM.
void installCrashHandlers();

// sigXXX for SIGFPE, SIGTERM, SIGBUS, SIGINT, SIGUSR1, SIGUSR2 and SIGPIPE. A
// SIGFPE or SIGBUS raised by a faulting instruction still takes the crash path.
void installStopHandlers();

// Prints the signal, the registers, 128 stack words and the memory map on
// standard output and ends the process with exit code 0.
[[noreturn]] void crashHandler(int signal, siginfo_t* info, void* context);

// Counts SIGINT and SIGTERM as a shutdown request and prints one line for every signal.
void sigXXX(int signal);

// The test pattern of the status LED: steps of the fast blink still to show. Set by
// testSigHandler, counted down by the "Blinker".
extern std::atomic<int32_t> testPatternCount;
constexpr int TEST_SIGNAL = 57;
// Asks the "Blinker" for four steps of the test pattern and prints one line naming the task
// that got the signal, the shutdown and the SIGINT counts. Safe in a signal handler.
void testSigHandler(int signal);
// Installs testSigHandler for TEST_SIGNAL; once per process (later calls do nothing).
void installTestSignal();

// Starts a "ShutDown" task that stops the process after delaySeconds.
void startShutDown(int delaySeconds = 1);

class ShutDownTask : public Task {
public:
  // Waits delaySeconds, tells every task to end, and a second later signals
  // the threads that are still there; it ends as soon as no other task is left.
  explicit ShutDownTask(int delaySeconds) : Task("ShutDown"), delay_(delaySeconds) {}

protected:
  void run() override;

private:
  int delay_;
};
