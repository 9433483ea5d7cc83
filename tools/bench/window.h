#pragma once
// What every benchmark client shares: the clock, a common start of its threads, the
// first error of any thread, and the watchdog that ends a run the peer keeps from
// ending.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <string>
#include <thread>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double microsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}
inline double secondsBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}
inline Clock::time_point secondsAfter(Clock::time_point t, double seconds) {
  return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Threads that get ready, then start together for a set time: each calls arrive()
// once prepared; the caller waits for ready, then opens the window.
struct CommonStart {
  explicit CommonStart(int threads) : ready(threads) {}
  std::latch ready;
  std::atomic<bool> go{false};
  Clock::time_point start, end;

  void arrive() {
    ready.count_down();
    go.wait(false);
  }
  void open(double seconds) {
    start = Clock::now();
    end = secondsAfter(start, seconds);
    go = true;
    go.notify_all();
  }
};

// The first error of any thread, for the run's result.
inline std::mutex errorMutex;
inline std::string firstError;
inline void noteError(const std::string& e) {
  std::lock_guard lock(errorMutex);
  if (firstError.empty()) firstError = e;
}

// Ends the process with a failed result for `workload` when it still runs `seconds`
// from now: the I/O limits cut off a peer that stalls, this whatever is left.
inline void startWatchdog(double seconds, const std::string& workload) {
  std::thread([seconds, workload] {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    printf("{\"workload\": \"%s\", \"ok\": false, \"error\": \"did not end within %.0f s\"}\n",
           workload.c_str(), seconds);
    fflush(stdout);
    _exit(3);
  }).detach();
}

// Ends a client whose command line is wrong, naming the source file that describes it.
[[noreturn]] inline void usageExit(const char* program, const std::string& why) {
  fprintf(stderr, "%s: %s (see the head of tools/bench/%s.cpp)\n", program, why.c_str(), program);
  exit(2);
}

// A client's options from argv[first] on: next() gives each option's name, text() and
// number() its value; a missing value ends the process.
class Arguments {
 public:
  Arguments(const char* program, int argc, char** argv, int first)
      : program_(program), argc_(argc), argv_(argv), at_(first) {}
  bool next(std::string* option) {
    if (at_ >= argc_) return false;
    option_ = *option = argv_[at_++];
    return true;
  }
  std::string text() {
    if (at_ >= argc_) usageExit(program_, "no value for " + option_);
    return argv_[at_++];
  }
  double number() { return strtod(text().c_str(), nullptr); }

 private:
  const char* program_;
  int argc_;
  char** argv_;
  int at_;
  std::string option_;
};

}  // namespace bench
