#include "web/loginguard.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/task.h"
#include "web/httpd.h"

// Every attempt under way belongs to a connection task, so an address always makes room.
static_assert(LoginGuard::kAddresses > kMaxHttpTasks);

namespace {

// The connection task's wait: messages are handled meanwhile, a terminate ends the task here.
// Outside a task, or when the task's message pipe fails, the rest is slept.
void taskPause(int64_t ticks) {
  Task* task = Task::current();
  const int64_t end = nowTicks() + ticks;
  for (int64_t left = ticks; left > 0; left = end - nowTicks()) {
    if (task) {
      errno = 0;
      if (task->wait(left, 0) != 0 || errno == EINTR) continue;
      task = nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(left * 10));
  }
}

std::atomic<void (*)(int64_t)> loginPause{nullptr};

}  // namespace

int64_t LoginGuard::pauseAfter(int failures) {
  if (failures <= kFreeFailures) return 0;
  // Doubling from the first pause reaches the longest within 5 steps.
  const int doublings = std::min(failures - kFreeFailures - 1, 5);
  return std::min(kFirstPause << doublings, kLongestPause);
}

LoginGuard::Attempt::Attempt(LoginGuard& guard, const IpAddr& client, int64_t now)
    : guard_(guard), key_(keyOf(client)), now_(now), admitted_(guard.enter(key_, now, &slot_)) {}

LoginGuard::Attempt::~Attempt() {
  if (slot_ >= 0) guard_.leave(slot_);
}

void LoginGuard::Attempt::failed() {
  if (!admitted_) return;
  const int64_t ticks = guard_.fail(key_, now_, &slot_);
  if (ticks <= 0) return;
  void (*pause)(int64_t) = loginPause.load(std::memory_order_acquire);
  (pause ? pause : taskPause)(ticks);
}

void LoginGuard::Attempt::succeeded() {
  if (admitted_) guard_.succeed(key_, now_);
}

LoginGuard::Key LoginGuard::keyOf(const IpAddr& client) {
  // An IPv4 client has the same key whether a dual-stack listener saw it mapped or not.
  Key key{};
  if (const uint32_t v4 = client.ipv4(); v4 != 0 || !client.isIpv6()) {
    key[10] = key[11] = 0xff;
    memcpy(key.data() + 12, &v4, 4);
  } else {
    memcpy(key.data(), client.ipv6Bytes(), key.size());
  }
  return key;
}

int LoginGuard::find(const Key& key, int64_t now) {
  for (int i = 0; i < kAddresses; ++i) {
    Entry& e = entries_[i];
    if (!e.used || e.key != key) continue;
    if (e.failures > 0 && now - e.lastFailure >= kForgetAfter) e.failures = 0;
    if (e.failures == 0 && e.underWay == 0) {
      e.used = false;
      return -1;
    }
    return i;
  }
  return -1;
}

bool LoginGuard::enter(const Key& key, int64_t now, int* slot) {
  std::lock_guard lock(mutex_);
  *slot = find(key, now);
  if (*slot < 0) return true;
  Entry& e = entries_[*slot];
  // While its failures are answered at once an address is not held back: its attempts are
  // counted from the first that a failure would pause.
  if (e.failures < kFreeFailures) {
    *slot = -1;
    return true;
  }
  if (e.underWay >= kUnderWay) {
    *slot = -1;
    return false;
  }
  ++e.underWay;
  return true;
}

int64_t LoginGuard::fail(const Key& key, int64_t now, int* slot) {
  std::lock_guard lock(mutex_);
  int i = *slot >= 0 ? *slot : find(key, now);
  if (i < 0) {
    // A free entry, else the one idle longest among those without an attempt under way.
    for (int j = 0; j < kAddresses && (i < 0 || entries_[i].used); ++j) {
      const Entry& e = entries_[j];
      if (!e.used || (e.underWay == 0 && (i < 0 || e.lastFailure < entries_[i].lastFailure)))
        i = j;
    }
    // Only with more attempts under way than there are connection tasks.
    if (i < 0) return 0;
    entries_[i] = Entry{key, true};
  }
  Entry& e = entries_[i];
  // Past the longest pause the count no longer matters; the cap keeps it in range.
  e.failures = std::min(e.failures + 1, 1000);
  e.lastFailure = now;
  const int64_t pause = pauseAfter(e.failures);
  // A paused attempt is under way until its answer, also one that came in while its address
  // was answered at once.
  if (pause > 0 && *slot < 0) {
    ++e.underWay;
    *slot = i;
  }
  return pause;
}

void LoginGuard::succeed(const Key& key, int64_t now) {
  std::lock_guard lock(mutex_);
  const int i = find(key, now);
  if (i < 0) return;
  entries_[i].failures = 0;
  if (entries_[i].underWay == 0) entries_[i].used = false;
}

void LoginGuard::leave(int slot) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[slot];
  if (e.underWay > 0) --e.underWay;
  if (e.underWay == 0 && e.failures == 0) e.used = false;
}

void LoginGuard::clear() {
  std::lock_guard lock(mutex_);
  for (Entry& e : entries_) e = Entry{};
}

LoginGuard& loginGuard() {
  static LoginGuard guard;
  return guard;
}

void setLoginPause(void (*pause)(int64_t ticks)) {
  loginPause.store(pause, std::memory_order_release);
}
