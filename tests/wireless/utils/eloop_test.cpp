// The supplicant's event loop: timers, sockets and signals.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "utils/eloop.h"
#include "utils/os.h"

namespace {

// Filled by the callbacks and compared at the end of each test; SetUp clears it.
std::string trace;

// note appends its context string; other does nothing and only identifies timers in the pending,
// cancel and remove calls.
void note(void* ctx, void*) { trace += static_cast<const char*>(ctx); }
void other(void*, void*) {}

class Eloop : public ::testing::Test {
 protected:
  void SetUp() override {
    trace.clear();
    eloop_init();
  }
  void TearDown() override {
    // Resets the clock offsets that the seam calls in these tests shift.
    eloop_destroy();
    wpa_os_reset_clock_offsets();
  }
};

TEST_F(Eloop, TimersFireByExpiryThenInRegistrationOrder) {
  char a[] = "a", b[] = "b", c[] = "c";
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, b, nullptr));
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, c, nullptr));
  // Registered last, but five seconds earlier on the relative clock.
  wpa_os_advance_rel_time(-5LL * 1000000);
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, a, nullptr));
  wpa_os_advance_rel_time(5LL * 1000000);
  eloop_run();
  // a expires earliest, while b and c share one expiry and run in the order they were added.
  EXPECT_EQ("abc", trace);
}

TEST_F(Eloop, EmptyLoopReturnsAtOnceAlsoWithSignalsRegistered) {
  // A registered signal alone does not keep eloop_run waiting.
  ASSERT_EQ(0, eloop_register_signal(SIGUSR2, [](int, void*) {}, nullptr));
  eloop_run();  // no timer, no socket: nothing to wait for
  SUCCEED();
}

TEST_F(Eloop, OverflowingOrNegativeTimesRegisterNothingAndReturnZero) {
  struct Case {
    int secs, usecs;
  } cases[] = {{INT_MAX, 0}, {INT_MAX - 1, 999999}, {-1, 0}, {0, -1}, {INT_MAX, INT_MAX}};
  for (const Case& c : cases) {
    EXPECT_EQ(0, eloop_add_timeout(c.secs, c.usecs, other, nullptr, nullptr)) << c.secs;
    EXPECT_EQ(0, eloop_timeout_pending(other, nullptr, nullptr)) << c.secs;
  }
}

TEST_F(Eloop, MicrosecondsBeyondASecondAddSeconds) {
  // 2,500,000 µs carry into 2 s plus 500,000 µs, so the deadline is 3.5 s and the time left lies
  // in (3.0, 3.5].
  ASSERT_EQ(0, eloop_add_timeout(1, 2500000, other, nullptr, nullptr));
  wpa_os_time left{};
  EXPECT_EQ(1, eloop_cancel_timer_remaining(other, nullptr, nullptr, &left));
  const double seconds = left.sec + left.usec / 1e6;
  EXPECT_GT(seconds, 3.0);
  EXPECT_LE(seconds, 3.5);
  // A second cancel finds nothing, returns 0 and zeroes left.
  EXPECT_EQ(0, eloop_cancel_timer_remaining(other, nullptr, nullptr, &left));
  EXPECT_EQ(0, left.sec);
  EXPECT_EQ(0, left.usec);
}

TEST_F(Eloop, ShortenOnlyShortens) {
  // -1 means that no such timer exists.
  EXPECT_EQ(-1, eloop_shorten_timeout(1, 0, other, nullptr, nullptr));
  ASSERT_EQ(0, eloop_add_timeout(10, 0, other, nullptr, nullptr));
  // A longer time leaves the timer as it is and returns 0, whereas the shorter time below returns
  // 1.
  EXPECT_EQ(0, eloop_shorten_timeout(20, 0, other, nullptr, nullptr));
  wpa_os_time left{};
  ASSERT_EQ(0, eloop_add_timeout(10, 0, other, nullptr, nullptr));
  EXPECT_EQ(1, eloop_shorten_timeout(2, 0, other, nullptr, nullptr));
  EXPECT_EQ(1, eloop_cancel_timer_remaining(other, nullptr, nullptr, &left));
  EXPECT_LE(left.sec, 2);
  EXPECT_EQ(0, eloop_timeout_pending(other, nullptr, nullptr));  // both were replaced by one
}

TEST_F(Eloop, RemoveWithAnyContext) {
  int x = 0, y = 0;
  for (void* ctx : {static_cast<void*>(&x), static_cast<void*>(&y)}) {
    for (void* user : {static_cast<void*>(&x), static_cast<void*>(&y)}) {
      ASSERT_EQ(0, eloop_add_timeout(5, 0, other, ctx, user));
    }
  }
  ASSERT_EQ(0, eloop_add_timeout(5, 0, note, &x, &x));
  // The exact pair (x, y) removes one timer. With ELOOP_ALL_CTX standing for any context, (x, x)
  // and (y, x) go next, and the last call removes (y, y). The note timer differs in handler and
  // survives.
  EXPECT_EQ(1, eloop_remove_timeouts(other, &x, &y));
  EXPECT_EQ(2, eloop_remove_timeouts(other, ELOOP_ALL_CTX, &x));  // (x,x) and (y,x)
  EXPECT_EQ(1, eloop_remove_timeouts(other, ELOOP_ALL_CTX, ELOOP_ALL_CTX));
  EXPECT_EQ(0, eloop_timeout_pending(other, &y, &y));
  EXPECT_EQ(1, eloop_timeout_pending(note, &x, &x));
  EXPECT_EQ(0, eloop_remove_timeouts(other, ELOOP_ALL_CTX, ELOOP_ALL_CTX));
}

// Two read ends get data and the third write end is always writable, so all three are ready on the
// first pass.
int pipes[3][2];

void readerA(int sock, void*, void*) {
  // Each handler unregisters its own descriptor, so the loop runs out of work and returns.
  trace += "A";
  eloop_unregister_reader(sock);
}
void readerB(int sock, void*, void*) {
  trace += "B";
  eloop_unregister_reader(sock);
}
void writer(int sock, void*, void*) {
  trace += "W";
  eloop_unregister_sock(sock, ELOOP_EVENT_WRITE);
}

TEST_F(Eloop, ChangedTableEndsItsDispatchButNotTheOthers) {
  for (auto& p : pipes) ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(1, write(pipes[0][1], "x", 1));
  ASSERT_EQ(1, write(pipes[1][1], "x", 1));
  ASSERT_EQ(0, eloop_register_reader(pipes[0][0], readerA, nullptr, nullptr));
  ASSERT_EQ(0, eloop_register_reader(pipes[1][0], readerB, nullptr, nullptr));
  ASSERT_EQ(0, eloop_register_sock(pipes[2][1], ELOOP_EVENT_WRITE, writer, nullptr, nullptr));
  eloop_run();
  // First pass: A unregisters itself, B waits for the next pass; the write table still runs.
  EXPECT_EQ("AWB", trace);
  for (auto& p : pipes) {
    close(p[0]);
    close(p[1]);
  }
}

// The third call unregisters the always-ready reader, which lets the loop end.
int readyCalls;

void alwaysReady(int sock, void*, void*) {
  trace += "R";
  if (++readyCalls == 3) eloop_unregister_reader(sock);
}

// Due timers take one pass each: a socket that is always ready runs between them.
TEST_F(Eloop, OneTimerPerPass) {
  char one[] = "1", two[] = "2";
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(1, write(p[1], "x", 1));
  readyCalls = 0;
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, one, nullptr));
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, two, nullptr));
  ASSERT_EQ(0, eloop_register_reader(p[0], alwaysReady, nullptr, nullptr));
  eloop_run();
  // The first timer runs, then a socket pass, then the second timer, then the reader twice more
  // until its third call.
  EXPECT_EQ("1R2RR", trace);
  close(p[0]);
  close(p[1]);
}

TEST_F(Eloop, DescriptorsOutsideTheSetsAreRefused) {
  // Descriptors of 1024 or more, FD_SETSIZE + 5 and -1 are refused, and so is event type 3.
  EXPECT_EQ(-1, eloop_register_reader(1024, readerA, nullptr, nullptr));
  EXPECT_EQ(-1, eloop_register_reader(FD_SETSIZE + 5, readerA, nullptr, nullptr));
  EXPECT_EQ(-1, eloop_register_reader(-1, readerA, nullptr, nullptr));
  EXPECT_EQ(-1, eloop_register_sock(0, 3, readerA, nullptr, nullptr));
  EXPECT_EQ(-1, eloop_wait_for_read(1024));
  // eloop_wait_for_read returns -3 for descriptor -3, and 1 once the pipe has data.
  EXPECT_EQ(-3, eloop_wait_for_read(-3));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  ASSERT_EQ(1, write(p[1], "x", 1));
  EXPECT_EQ(1, eloop_wait_for_read(p[0]));
  close(p[0]);
  close(p[1]);
  // Unregistering unknown descriptors or events must be harmless.
  eloop_unregister_reader(1024);  // unknown: nothing happens
  eloop_unregister_sock(3, 7);
}

void onUsr1(int sig, void* ctx) {
  EXPECT_EQ(SIGUSR1, sig);
  trace += static_cast<const char*>(ctx);
}

TEST_F(Eloop, ZeroTimerFiresAfterThePassSignals) {
  char s[] = "S", t[] = "T";
  ASSERT_EQ(0, eloop_register_signal(SIGUSR1, onUsr1, s));
  ASSERT_EQ(0, eloop_add_timeout(0, 0, note, t, nullptr));
  // The signal is raised before the loop runs; its handler runs ahead of the zero timer, giving
  // "ST".
  raise(SIGUSR1);
  eloop_run();
  EXPECT_EQ("ST", trace);
}

// These are atomic because the sender and other threads run while the loop's thread reads and
// writes them.
std::atomic<bool> timerFired;
std::atomic<int> terminations;

// The handler checks that the ten-second timer has not fired yet, counts the call and ends the
// loop.
void onTerminate(int sig, void*) {
  EXPECT_EQ(SIGTERM, sig);
  EXPECT_FALSE(timerFired.load());
  terminations++;
  eloop_terminate();
}

void tenSeconds(void*, void*) { timerFired = true; }

// The inverse of the alarm the loop once had: a SIGTERM that another thread takes while the loop
// waits for a far timer wakes the loop through its pipe, the handler runs at once, and the
// process lives on.
TEST_F(Eloop, SignalTakenByAnotherThreadIsProcessedOnTheNextPass) {
  timerFired = false;
  terminations = 0;
  ASSERT_EQ(0, eloop_register_terminate_signals(onTerminate, nullptr));
  ASSERT_EQ(0, eloop_add_timeout(10, 0, tenSeconds, nullptr, nullptr));
  // The loop's thread blocks SIGTERM, so the kernel cannot pick it.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  std::atomic<bool> stop{false};
  // other is started before SIGTERM is blocked, so it inherits an unblocked mask and can take the
  // signal; sender is started after, so it inherits the block.
  std::thread other([&stop] {
    while (!stop) usleep(1000);
  });
  pthread_sigmask(SIG_BLOCK, &term, &old);
  std::thread sender([&other] {
    usleep(200000);
    pthread_kill(other.native_handle(), SIGTERM);
  });
  eloop_run();
  // Restores the mask once the loop has ended.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sender.join();
  stop = true;
  other.join();
  EXPECT_EQ(1, terminations.load());
  EXPECT_FALSE(timerFired.load());
  // The loop ended through eloop_terminate, so the far timer is still registered.
  EXPECT_EQ(1, eloop_timeout_pending(tenSeconds, nullptr, nullptr));
}

void earlierHandler(int) {}

TEST_F(Eloop, DestroyPutsBackTheEarlierDispositions) {
  struct sigaction mine{};
  mine.sa_handler = earlierHandler;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved{};
  // Installs a handler of its own and saves the previous disposition so it can be put back at the
  // end.
  ASSERT_EQ(0, sigaction(SIGUSR1, &mine, &saved));
  struct sigaction hupBefore{};
  sigaction(SIGHUP, nullptr, &hupBefore);

  ASSERT_EQ(0, eloop_register_signal(SIGUSR1, onUsr1, nullptr));
  // Registers the same signal twice and adds the reconfig signal; destroy must still restore the
  // handler that was there first, and SIGHUP's too.
  ASSERT_EQ(0, eloop_register_signal(SIGUSR1, onUsr1, nullptr));
  ASSERT_EQ(0, eloop_register_reconfig_signal([](int, void*) {}, nullptr));
  struct sigaction now{};
  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_NE(reinterpret_cast<void*>(earlierHandler), reinterpret_cast<void*>(now.sa_handler));
  eloop_destroy();

  sigaction(SIGUSR1, nullptr, &now);
  EXPECT_EQ(reinterpret_cast<void*>(earlierHandler), reinterpret_cast<void*>(now.sa_handler));
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(reinterpret_cast<void*>(hupBefore.sa_handler), reinterpret_cast<void*>(now.sa_handler));
  raise(SIGUSR1);  // reaches the earlier handler, never the freed table
  sigaction(SIGUSR1, &saved, nullptr);
  // Puts back the saved disposition and starts a new loop, so that TearDown's eloop_destroy has
  // one to destroy.
  eloop_init();
}

void fired(void*, void*) { trace += "fired"; }

// Timers run on the relative clock: stepping the calendar clock back an hour does not stall them.
TEST_F(Eloop, WallClockStepBackDoesNotDelayATimer) {
  // A 200 ms timer must still fire after the calendar clock goes back an hour.
  ASSERT_EQ(0, eloop_add_timeout(0, 200000, fired, nullptr, nullptr));
  wpa_os_step_wall_time(-3600LL * 1000000);
  eloop_run();
  EXPECT_EQ("fired", trace);
}

// Advancing the relative clock through the seam makes a far timer due without waiting for it.
TEST_F(Eloop, RelativeClockSeamMakesTimersDue) {
  // Without the 601 s advance, this run would wait 600 s.
  ASSERT_EQ(0, eloop_add_timeout(600, 0, fired, nullptr, nullptr));
  wpa_os_advance_rel_time(601LL * 1000000);
  eloop_run();
  EXPECT_EQ("fired", trace);
}

}  // namespace
