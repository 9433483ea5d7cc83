/*
 * Runs the process's single-threaded event loop over select(), with three socket tables feeding
 * the read, write and exception sets, a list of timers kept in expiry order, and process signals
 * deferred to the loop. An async handler only raises counters and writes one byte to a self-pipe;
 * eloop_run drains the pipe and calls the registered signal handlers from the loop. Call
 * eloop_init before registering anything, then eloop_run until eloop_terminate or until nothing is
 * registered, then eloop_destroy to free everything and restore earlier dispositions. Each
 * iteration handles signals, then at most one due timer, then ready sockets.
 */
#include "utils/eloop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "utils/os.h"

namespace {

struct eloop_sock_entry {
  int sock;
  void* eloop_ctx;
  void* user_ctx;
  eloop_sock_fn handler;
};

struct eloop_sock_table {
  int count;
  eloop_sock_entry* table;
  // Set whenever the array is modified, so a pass over the table stops before it uses shifted or
  // reallocated entries.
  int changed;
};

struct eloop_timer {
  eloop_timer* next;
  eloop_timer* prev;
  wpa_os_time expiry;
  void* eloop_ctx;
  void* user_ctx;
  eloop_timeout_fn handler;
};

struct eloop_signal_entry {
  int sig;
  void* user_ctx;
  eloop_signal_fn handler;
  // The disposition the registration replaced; put back by eloop_destroy. Only the first entry
  // of a signal number holds one.
  int restore;
  struct sigaction previous;
};

struct eloop_state {
  // The highest descriptor ever registered; removals never lower it, so select() may scan a little
  // further than needed.
  int max_sock;
  int count;
  eloop_sock_table tables[3];
  // Head of a doubly linked list sorted by expiry, earliest first; the loop only checks the head.
  eloop_timer* timeout;
  int signal_count;
  eloop_signal_entry* signals;
  int terminate;
};

eloop_state eloop;

// What the process signal handler touches, whatever thread it runs in: plain counters and the
// write end of the wake-up pipe, never the heap-allocated signal table.
volatile sig_atomic_t signalled;
volatile sig_atomic_t pendingTerminate;
// Counts per signal number since the last processing; zero means nothing is left to deliver.
volatile sig_atomic_t pendingBySignal[NSIG];
// The self-pipe: the handler writes a byte, which wakes select(). Made once and kept for the
// process, so a late signal never writes into a reused descriptor; its read end is no
// registered socket.
int wakePipe[2] = {-1, -1};

void eloop_signal_handler(int sig) {
  // errno is saved and restored because the write() below could change it under the interrupted
  // code.
  const int savedErrno = errno;
  // Marks a termination request, so eloop_run can act on it before it waits in select().
  if ((sig == SIGINT || sig == SIGTERM) && !pendingTerminate) pendingTerminate = 1;
  signalled = signalled + 1;
  if (sig > 0 && sig < NSIG) pendingBySignal[sig] = pendingBySignal[sig] + 1;
  if (wakePipe[1] >= 0) {
    const char byte = 0;
    ssize_t ignored = write(wakePipe[1], &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

void drainWakePipe() {
  char bytes[64];
  while (wakePipe[0] >= 0 && read(wakePipe[0], bytes, sizeof bytes) > 0) {
  }
}

void eloop_process_signals() {
  signalled = 0;
  pendingTerminate = 0;
  for (int i = 0; i < eloop.signal_count; i++) {
    // Copied because the handler may register signals and so reallocate the table.
    const eloop_signal_entry entry = eloop.signals[i];
    // One handler per signal number: the first registered for it.
    bool first = true;
    for (int j = 0; j < i; j++) first = first && eloop.signals[j].sig != entry.sig;
    if (!first || !pendingBySignal[entry.sig]) continue;
    pendingBySignal[entry.sig] = 0;
    entry.handler(entry.sig, entry.user_ctx);
    // Stops when the handler left fewer entries than the index, for example after eloop_destroy
    // set the count to 0.
    if (i >= eloop.signal_count) break;
  }
}

void dispatchTable(eloop_sock_table* table, fd_set* fds) {
  table->changed = 0;
  for (int i = 0; i < table->count; i++) {
    // Copied before the call, since the handler may unregister itself and shift the array.
    const eloop_sock_entry entry = table->table[i];
    if (!FD_ISSET(entry.sock, fds)) continue;
    entry.handler(entry.sock, entry.eloop_ctx, entry.user_ctx);
    // After a change the indices may point at other entries, so the rest wait for the next
    // select().
    if (table->changed) break;
  }
}

void fillSet(const eloop_sock_table* table, fd_set* fds) {
  FD_ZERO(fds);
  for (int i = 0; i < table->count; i++) FD_SET(table->table[i].sock, fds);
}

void unlinkTimer(eloop_timer* timer) {
  if (timer->prev) {
    timer->prev->next = timer->next;
  } else {
    eloop.timeout = timer->next;
  }
  if (timer->next) timer->next->prev = timer->prev;
}

bool matches(const eloop_timer* t, eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx) {
  return t->handler == handler && t->eloop_ctx == eloop_ctx && t->user_ctx == user_ctx;
}

// now + (secs, usecs) into out; false for a negative time or one past the 32-bit seconds.
bool expiryAfter(const wpa_os_time& now, int secs, int usecs, wpa_os_time* out) {
  if (secs < 0 || usecs < 0) return false;
  // Example: now 10.900000 s plus 1 s and 200000 us gives usec 1100000, which carries to 12.100000
  // s; usecs of a million or more first add whole seconds.
  int64_t usec = static_cast<int64_t>(now.usec) + usecs % 1000000;
  int64_t sec = static_cast<int64_t>(now.sec) + secs + usecs / 1000000;
  if (usec > 999999) {
    usec -= 1000000;
    sec++;
  }
  // Seconds past INT32_MAX cannot be stored, so such an expiry is refused.
  if (sec > INT32_MAX) return false;
  out->sec = static_cast<int32_t>(sec);
  out->usec = static_cast<int32_t>(usec);
  return true;
}

}  // namespace

int eloop_init() {
  memset(&eloop, 0, sizeof eloop);
  signalled = 0;
  pendingTerminate = 0;
  for (int sig = 0; sig < NSIG; sig++) pendingBySignal[sig] = 0;
  // The pipe is made only while none exists, and kept only when both ends fit in an fd_set. If
  // pipe2 fails or an end is too high, the loop runs without it and notices signals only when
  // select() returns.
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_NONBLOCK | O_CLOEXEC) == 0 &&
      (wakePipe[0] >= FD_SETSIZE || wakePipe[1] >= FD_SETSIZE)) {
    close(wakePipe[0]);
    close(wakePipe[1]);
    wakePipe[0] = wakePipe[1] = -1;
  }
  // Throws away wake-up bytes left over from before this initialisation.
  drainWakePipe();
  return 0;
}

int eloop_register_sock(int sock, int table, eloop_sock_fn handler, void* eloop_ctx, void* sock_ctx) {
  // Descriptors at or above FD_SETSIZE cannot go into an fd_set, so they are refused.
  if (table < 0 || table > 2 || sock < 0 || sock >= FD_SETSIZE) return -1;
  eloop_sock_table& t = eloop.tables[table];
  if (t.count == INT_MAX) return -1;
  auto* grown = static_cast<eloop_sock_entry*>(wpa_realloc_array(t.table, static_cast<size_t>(t.count) + 1, sizeof(eloop_sock_entry)));
  if (!grown) return -1;
  grown[t.count] = eloop_sock_entry{sock, eloop_ctx, sock_ctx, handler};
  t.table = grown;
  t.count++;
  // Tells a dispatch pass in progress to stop, since the table may have moved.
  t.changed = 1;
  if (sock > eloop.max_sock) eloop.max_sock = sock;
  eloop.count++;
  return 0;
}

int eloop_register_reader(int sock, eloop_sock_fn handler, void* eloop_ctx, void* sock_ctx) {
  return eloop_register_sock(sock, ELOOP_EVENT_READ, handler, eloop_ctx, sock_ctx);
}

void eloop_unregister_sock(int sock, int table) {
  if (table < 0 || table > 2) return;
  eloop_sock_table& t = eloop.tables[table];
  for (int i = 0; i < t.count; i++) {
    if (t.table[i].sock != sock) continue;
    // Only the first entry with that descriptor is removed; a descriptor registered twice needs
    // two calls.
    memmove(&t.table[i], &t.table[i + 1], static_cast<size_t>(t.count - i - 1) * sizeof *t.table);
    t.count--;
    if (t.count == 0) {
      free(t.table);
      t.table = nullptr;
    } else if (auto* shrunk = static_cast<eloop_sock_entry*>(
                   wpa_realloc_array(t.table, static_cast<size_t>(t.count), sizeof(eloop_sock_entry)))) {
      t.table = shrunk;
    }
    t.changed = 1;
    eloop.count--;
    return;
  }
}

void eloop_unregister_reader(int sock) { eloop_unregister_sock(sock, ELOOP_EVENT_READ); }

int eloop_add_timeout(int secs, int usecs, eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx) {
  wpa_os_time now{};
  if (wpa_os_rel_time(&now)) return -1;
  wpa_os_time expiry{};
  // A negative or overflowing time is dropped without a timer; the result stays 0.
  if (!expiryAfter(now, secs, usecs, &expiry)) return 0;
  auto* timer = static_cast<eloop_timer*>(calloc(1, sizeof(eloop_timer)));
  if (!timer) return -1;
  timer->expiry = expiry;
  timer->eloop_ctx = eloop_ctx;
  timer->user_ctx = user_ctx;
  timer->handler = handler;
  // After every timer with the same expiry: equal ones fire in the order they were added.
  eloop_timer* prev = nullptr;
  eloop_timer* next = eloop.timeout;
  // Walks past every timer that is not later than the new one, so two timers due at the same
  // moment fire in the order they were added.
  while (next && !wpa_os_time_before(&expiry, &next->expiry)) {
    prev = next;
    next = next->next;
  }
  timer->prev = prev;
  timer->next = next;
  if (prev) {
    prev->next = timer;
  } else {
    eloop.timeout = timer;
  }
  if (next) next->prev = timer;
  return 0;
}

int eloop_remove_timeouts(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx) {
  int removed = 0;
  eloop_timer* timer = eloop.timeout;
  while (timer) {
    eloop_timer* next = timer->next;
    // ELOOP_ALL_CTX in either context position matches anything; the handler always has to match.
    if (timer->handler == handler && (timer->eloop_ctx == eloop_ctx || eloop_ctx == ELOOP_ALL_CTX) &&
        (timer->user_ctx == user_ctx || user_ctx == ELOOP_ALL_CTX)) {
      unlinkTimer(timer);
      free(timer);
      removed++;
    }
    timer = next;
  }
  return removed;
}

int eloop_cancel_timer_remaining(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx,
                                 wpa_os_time* remaining) {
  remaining->sec = remaining->usec = 0;
  // Only the first matching timer is cancelled; remaining stays zero when that timer was already
  // due.
  for (eloop_timer* timer = eloop.timeout; timer; timer = timer->next) {
    if (!matches(timer, handler, eloop_ctx, user_ctx)) continue;
    wpa_os_time now{};
    wpa_os_rel_time(&now);
    if (wpa_os_time_before(&now, &timer->expiry)) wpa_os_time_sub(&timer->expiry, &now, remaining);
    unlinkTimer(timer);
    free(timer);
    return 1;
  }
  return 0;
}

int eloop_timeout_pending(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx) {
  for (eloop_timer* timer = eloop.timeout; timer; timer = timer->next) {
    if (matches(timer, handler, eloop_ctx, user_ctx)) return 1;
  }
  return 0;
}

int eloop_shorten_timeout(int secs, int usecs, eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx) {
  for (eloop_timer* timer = eloop.timeout; timer; timer = timer->next) {
    if (!matches(timer, handler, eloop_ctx, user_ctx)) continue;
    wpa_os_time now{};
    wpa_os_time requested{};
    // Returns 0 when the clock read fails, the time is invalid, or the new expiry would not be
    // earlier than the current one.
    if (wpa_os_rel_time(&now) || !expiryAfter(now, secs, usecs, &requested)) return 0;
    if (!wpa_os_time_before(&requested, &timer->expiry)) return 0;
    // Replaces every timer with the same handler and contexts by a single one at the shorter time.
    eloop_remove_timeouts(handler, eloop_ctx, user_ctx);
    eloop_add_timeout(secs, usecs, handler, eloop_ctx, user_ctx);
    return 1;
  }
  // -1 means no such timer exists.
  return -1;
}

int eloop_register_signal(int sig, eloop_signal_fn handler, void* user_ctx) {
  if (sig <= 0 || sig >= NSIG || eloop.signal_count == INT_MAX) return -1;
  auto* grown = static_cast<eloop_signal_entry*>(
      wpa_realloc_array(eloop.signals, static_cast<size_t>(eloop.signal_count) + 1, sizeof(eloop_signal_entry)));
  if (!grown) return -1;
  eloop.signals = grown;
  eloop_signal_entry& entry = grown[eloop.signal_count];
  memset(&entry, 0, sizeof entry);
  entry.sig = sig;
  entry.user_ctx = user_ctx;
  entry.handler = handler;
  bool first = true;
  // Only the first registration of a signal number saves the earlier disposition, so eloop_destroy
  // restores the one from before the loop rather than one of the loop's own.
  for (int i = 0; i < eloop.signal_count; i++) first = first && grown[i].sig != sig;
  struct sigaction action{};
  action.sa_handler = eloop_signal_handler;
  // Other threads of the process may take the signal: their interrupted calls restart. The
  // loop's own select() is woken by the pipe.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  // On failure signal_count is unchanged, so the slot written above is never used.
  if (sigaction(sig, &action, first ? &entry.previous : nullptr) != 0) return -1;
  entry.restore = first;
  eloop.signal_count++;
  return 0;
}

int eloop_register_terminate_signals(eloop_signal_fn handler, void* user_ctx) {
  const int ret = eloop_register_signal(SIGINT, handler, user_ctx);
  // SIGTERM is tried only when SIGINT succeeded.
  return ret ? ret : eloop_register_signal(SIGTERM, handler, user_ctx);
}

int eloop_register_reconfig_signal(eloop_signal_fn handler, void* user_ctx) {
  return eloop_register_signal(SIGHUP, handler, user_ctx);
}

void eloop_run() {
  auto* rfds = static_cast<fd_set*>(malloc(sizeof(fd_set)));
  auto* wfds = static_cast<fd_set*>(malloc(sizeof(fd_set)));
  auto* efds = static_cast<fd_set*>(malloc(sizeof(fd_set)));
  if (!rfds || !wfds || !efds) {
    free(rfds);
    free(wfds);
    free(efds);
    return;
  }
  eloop_sock_table* tables = eloop.tables;
  // Runs while anything is registered; signals and the wake pipe alone do not keep it going.
  while (!eloop.terminate && (eloop.timeout || tables[0].count || tables[1].count || tables[2].count)) {
    // A pending SIGINT or SIGTERM is handled before waiting, so a handler that calls
    // eloop_terminate stops the loop without another select().
    if (pendingTerminate) {
      if (signalled) eloop_process_signals();
      if (eloop.terminate) break;
    }
    timeval tv{};
    timeval* wait = nullptr;
    if (eloop.timeout) {
      wpa_os_time now{};
      wpa_os_rel_time(&now);
      // An overdue first timer leaves tv at zero, so select() returns at once; with no timers wait
      // stays null and select() blocks.
      if (wpa_os_time_before(&now, &eloop.timeout->expiry)) {
        wpa_os_time left{};
        wpa_os_time_sub(&eloop.timeout->expiry, &now, &left);
        tv.tv_sec = left.sec;
        tv.tv_usec = left.usec;
      }
      wait = &tv;
    }
    fillSet(&tables[0], rfds);
    fillSet(&tables[1], wfds);
    fillSet(&tables[2], efds);
    int highest = eloop.max_sock;
    if (wakePipe[0] >= 0) {
      FD_SET(wakePipe[0], rfds);
      if (wakePipe[0] > highest) highest = wakePipe[0];
    }
    int ready = select(highest + 1, rfds, wfds, efds, wait);
    // EINTR means a signal arrived during the wait and is treated as no ready descriptors; any
    // other error ends the run.
    if (ready < 0 && errno != EINTR) {
      free(rfds);
      free(wfds);
      free(efds);
      return;
    }
    if (ready < 0) ready = 0;
    // Cleared here so that a registration made by the signal or timer handlers below marks the
    // descriptor sets as stale.
    tables[0].changed = tables[1].changed = tables[2].changed = 0;
    if (ready > 0 && wakePipe[0] >= 0 && FD_ISSET(wakePipe[0], rfds)) {
      drainWakePipe();
      // A wake-up on its own leaves ready at 0, so socket dispatch is skipped.
      FD_CLR(wakePipe[0], rfds);
      ready--;
    }
    if (signalled) eloop_process_signals();

    if (eloop.timeout) {
      wpa_os_time now{};
      wpa_os_rel_time(&now);
      eloop_timer* timer = eloop.timeout;
      // At most one timer fires per iteration. It is unlinked and freed before its handler runs,
      // so the handler may add or remove timers, including scheduling the same one again.
      if (!wpa_os_time_before(&now, &timer->expiry)) {
        const eloop_timer due = *timer;
        unlinkTimer(timer);
        free(timer);
        due.handler(due.eloop_ctx, due.user_ctx);
      }
    }
    // Socket dispatch is skipped when a handler above changed a table, since the sets from
    // select() may no longer match its entries.
    if (ready <= 0 || tables[0].changed || tables[1].changed || tables[2].changed) continue;
    dispatchTable(&tables[0], rfds);
    dispatchTable(&tables[1], wfds);
    dispatchTable(&tables[2], efds);
  }
  // Reset so that a later eloop_run starts without a stale termination request.
  eloop.terminate = 0;
  free(rfds);
  free(wfds);
  free(efds);
}

void eloop_terminate() { eloop.terminate = 1; }

int eloop_registration_count() {
  int count = eloop.tables[0].count + eloop.tables[1].count + eloop.tables[2].count;
  // Counts sockets and timers, not signals.
  for (const eloop_timer* t = eloop.timeout; t; t = t->next) count++;
  return count;
}

void eloop_destroy() {
  while (eloop.timeout) {
    eloop_timer* timer = eloop.timeout;
    unlinkTimer(timer);
    free(timer);
  }
  for (eloop_sock_table& t : eloop.tables) {
    free(t.table);
    t.table = nullptr;
    t.count = 0;
  }
  // Put back what the registrations replaced, last first, so a later signal finds the earlier
  // handler and never this freed table.
  for (int i = eloop.signal_count - 1; i >= 0; i--) {
    if (eloop.signals[i].restore) sigaction(eloop.signals[i].sig, &eloop.signals[i].previous, nullptr);
  }
  free(eloop.signals);
  eloop.signals = nullptr;
  eloop.signal_count = 0;
  eloop.count = 0;
}

int eloop_wait_for_read(int sock) {
  // A negative descriptor is returned unchanged as the error value.
  if (sock < 0) return sock;
  if (sock >= FD_SETSIZE) return -1;
  fd_set rfds;
  FD_ZERO(&rfds);
  FD_SET(sock, &rfds);
  // Blocks with no timeout and returns select()'s result: 1 when readable, -1 on error.
  return select(sock + 1, &rfds, nullptr, nullptr, nullptr);
}
