#pragma once
// The brake on guessed passwords. The login answers the failures of a client address after a
// pause that grows with them: the first two at once, the third after 1 s, each further one
// after twice the pause before, at most 30 s. A login that succeeds, or 15 minutes without a
// failure, start the address afresh. Once an address's next failure would be paused, at most
// two of its attempts are under way (being checked or paused) at a time; a further one is
// refused before its password is looked at. The pause holds no lock and hears the task's
// messages, so other addresses' logins go on and a stop is not held up. At most 64 addresses
// are tracked; when a new one fails, the one idle longest makes room. Times are ticks (10 ms)
// that the caller reads from its clock.
#include <array>
#include <cstdint>
#include <mutex>

#include "core/ipaddr.h"
#include "core/ticks.h"

class LoginGuard {
public:
  static constexpr int kAddresses = 64;
  static constexpr int kUnderWay = 2;          // attempts of one address at a time
  static constexpr int kFreeFailures = 2;      // answered without a pause
  static constexpr int64_t kFirstPause = 1 * TICKS_PER_SECOND;
  static constexpr int64_t kLongestPause = 30 * TICKS_PER_SECOND;
  static constexpr int64_t kForgetAfter = 15 * 60 * TICKS_PER_SECOND;

  // The pause that answers an address's failure number failures (1 the first).
  static int64_t pauseAfter(int failures);

  // One login attempt at now, from its admission to its answer; the destructor ends it.
  class Attempt {
  public:
    Attempt(LoginGuard& guard, const IpAddr& client, int64_t now);
    ~Attempt();
    Attempt(const Attempt&) = delete;
    Attempt& operator=(const Attempt&) = delete;

    // False when the address had kUnderWay attempts under way: this one is not to be checked.
    bool admitted() const { return admitted_; }
    // The name or password was wrong: counts the failure, then pauses as long as the
    // address's failures ask (through the login pause, without the guard's lock).
    void failed();
    // They were right: the address starts afresh.
    void succeeded();

  private:
    LoginGuard& guard_;
    std::array<uint8_t, 16> key_;
    int64_t now_;
    int slot_ = -1;  // the entry whose count of attempts under way holds this one
    bool admitted_;  // after slot_: the admission sets it
  };

  // Forgets every address; only while no attempt is under way.
  void clear();

private:
  using Key = std::array<uint8_t, 16>;
  struct Entry {
    Key key{};
    bool used = false;
    int failures = 0;
    int underWay = 0;
    int64_t lastFailure = 0;
  };

  static Key keyOf(const IpAddr& client);
  // With the lock held: the entry of key, -1 when none. Failures 15 minutes old are forgotten
  // first, and an entry left holding nothing is freed.
  int find(const Key& key, int64_t now);
  // Admits an attempt: false when refused. *slot is the entry that counts it under way, or -1
  // while the address's next failure is answered at once.
  bool enter(const Key& key, int64_t now, int* slot);
  // Counts a failure, and the attempt as under way when it is paused: the pause.
  int64_t fail(const Key& key, int64_t now, int* slot);
  void succeed(const Key& key, int64_t now);
  void leave(int slot);

  std::mutex mutex_;
  Entry entries_[kAddresses];
};

// The process's one guard.
LoginGuard& loginGuard();

// How a failed login is paused: the connection task's own wait (its messages handled, a
// terminate ends it there), or the pause a test installed (null restores the wait).
void setLoginPause(void (*pause)(int64_t ticks));
