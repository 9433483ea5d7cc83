// Client sessions: the session task, its I/O, the hand-over of record work to
// the holder's thread, device watches, and the release of a session's ports.
#include "usbserver/session.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "core/gpio.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/runtime.h"
#include "platform/usb_host.h"
#include "usbserver/handlers.h"
#include "usbserver/porthooks.h"
#include "usbserver/protocol.h"
#include "usbserver/server.h"
#include "usbserver/usbport.h"

namespace {

thread_local ZemSession* threadSession = nullptr;

std::mutex tlsTextMutex;
char tlsText[140];

void signalFd(int fd) {
  const uint64_t one = 1;
  ssize_t n;
  do n = ::write(fd, &one, sizeof one);
  while (n < 0 && errno == EINTR);
}

void drainFd(int fd) {
  uint64_t value;
  while (::read(fd, &value, sizeof value) > 0) {
  }
}

int wakeCallback(EpollEntry* entry, uint32_t) {
  if (entry && entry->owner) runHandedJobs(static_cast<ZemSession*>(entry->owner));
  return 0;
}

}  // namespace

// A job handed to a record's holder: shared by the caller and the queue, so a
// caller that gives up leaves it whole.
struct HandedJob {
  int index;
  RecordJob fn;
  std::atomic<int> result{kJobTimedOut};
  int doneFd;

  HandedJob(int i, const RecordJob& job)
      : index(i), fn(job), doneFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HandedJob() {
    if (doneFd >= 0) ::close(doneFd);
  }
};

struct HolderQueue {
  std::mutex mutex;
  std::deque<std::shared_ptr<HandedJob>> jobs;
  std::vector<ZemSession*> retired;  // device watches to free before the next wait
  bool closed = false;
  int wakeFd = -1;
  // Whether jobs or retired watches are there, set under the mutex: the session's wait looks
  // at them without taking it. A job queued after that look wakes the wait through wakeFd; a
  // watch retired by another thread meanwhile is freed at the wait after.
  std::atomic<bool> anyJobs{false};
  std::atomic<bool> anyRetired{false};

  HolderQueue() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~HolderQueue() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

ZemSession::ZemSession() = default;

ZemSession::~ZemSession() {
  if (queue) {
    for (ZemSession* w : queue->retired) delete w;
    queue->retired.clear();
  }
}

// ---- process-wide values -----------------------------------------------------------------------

std::string tlsSessionText() {
  std::lock_guard lock(tlsTextMutex);
  return tlsText;
}

void noteTlsSession(const Connection* connection) {
  char text[sizeof tlsText] = {};
  if (!Connection::tlsCipherInfo(connection, text, sizeof text)) return;
  std::lock_guard lock(tlsTextMutex);
  memcpy(tlsText, text, sizeof tlsText);
  tlsText[sizeof tlsText - 1] = 0;
}

// ---- session I/O ----------------------------------------------------------------------------------

namespace {

void noteTlsOnce(ZemSession* s) {
  if (s->tlsNoted || !s->connection) return;
  s->tlsNoted = 1;
  noteTlsSession(s->connection);
}

}  // namespace

int recvAll(ZemSession* s, void* buffer, int n, int ms) {
  if (!s || !s->connection || n < 0 || (n > 0 && !buffer)) return -1;
  auto* out = static_cast<uint8_t*>(buffer);
  int got = 0;
  // Bytes already in the input buffer come first.
  if (s->input && s->inEnd > s->inStart) {
    got = std::min(n, s->inEnd - s->inStart);
    memcpy(out, s->input.get() + s->inStart, size_t(got));
    s->inStart += got;
  }
  const int64_t limit = ms > 0 ? std::max(ms / 10, 1) : 0;
  // A read the buffer answers whole reads no clock.
  const int64_t end = got < n && limit ? nowTicks() + limit : 0;
  while (got < n) {
    const int64_t left = limit ? end - nowTicks() : 0;
    if (limit && left <= 0) return SOCK_TIMEOUT;
    const int r = s->connection->read(out + got, n - got, left);
    if (r > 0) {
      got += r;
      noteTlsOnce(s);
      continue;
    }
    // A network-change message ended the wait: read on within the limit.
    if (r == 0 && limit) continue;
    return r;
  }
  return n;
}

int sendAll(ZemSession* s, const void* buffer, int n, int ms) {
  if (!s || !s->connection) return -1;
  return s->connection->writeAll(buffer, n, std::max(ms / 10, 1));
}

int sendVec(ZemSession* s, const struct iovec* vectors, int count, int ms) {
  if (count < 1) return count;
  if (!s || !s->connection || !vectors) return -1;
  // A reply goes out as one write, header and payload together: one vectored
  // write, over TLS gathered into whole records.
  return s->connection->writev(vectors, count, std::max(ms / 10, 1));
}

int drainBytes(ZemSession* s, int64_t n) {
  uint8_t sink[512];
  while (n > 0) {
    const int chunk = int(std::min<int64_t>(n, sizeof sink));
    if (recvAll(s, sink, chunk, 10000) != chunk) return 0;
    n -= chunk;
  }
  return 1;
}

int fillInput(ZemSession* s, int64_t ticks) {
  if (!s->connection || !s->input) return -1;
  if (s->inStart > 0) {
    memmove(s->input.get(), s->input.get() + s->inStart, size_t(s->inEnd - s->inStart));
    s->inEnd -= s->inStart;
    s->inStart = 0;
  }
  int total = 0;
  // What is there already is read first; the wait, when one is allowed, only when nothing was.
  int64_t wait = 0;
  while (s->inEnd < kInputBufferSize) {
    const int room = kInputBufferSize - s->inEnd;
    const int r = s->connection->read(s->input.get() + s->inEnd, room, wait);
    if (r > 0) {
      s->inEnd += r;
      total += r;
      noteTlsOnce(s);
      wait = 0;
      // A read that gave less than the room: what more comes shows as the socket's
      // readiness, unless a TLS session holds it already.
      if (r < room && !s->connection->tlsHoldsInput()) break;
      continue;
    }
    if ((r == 0 || r == SOCK_TIMEOUT) && total == 0 && wait == 0 && ticks != 0) {
      wait = ticks;
      continue;
    }
    if (r == 0 || r == SOCK_TIMEOUT) break;
    return r;
  }
  return total;
}

// ---- the session task's wait and events ----------------------------------------------------------

namespace {

void freeRetired(ZemSession* s) {
  if (!s->queue || !s->queue->anyRetired.load(std::memory_order_acquire)) return;
  std::vector<ZemSession*> gone;
  {
    std::lock_guard lock(s->queue->mutex);
    gone.swap(s->queue->retired);
    s->queue->anyRetired = false;
  }
  for (ZemSession* w : gone) delete w;
}

// Whether jobs wait in the session's queue (the wake-up event runs them too).
bool hasHandedJobs(ZemSession* s) {
  return s->queue && s->queue->anyJobs.load(std::memory_order_acquire);
}

bool blinksActivity() {
  const uint32_t id = productParams().product_id;
  return id == 353 || id == 365;
}

}  // namespace

int sessionWait(ZemSession* s, int ms) {
  if (!s || !s->task) return -1;
  // The watches removed in the last round are no longer named by any event.
  freeRetired(s);
  if (hasHandedJobs(s)) runHandedJobs(s);
  const int n = s->task->epollWait(ms);
  if (n < 0) return errno == EINTR ? 0 : -1;
  if (s->error < 0) return s->error;
  return n;
}

int sessionEventCallback(EpollEntry* entry, uint32_t events) {
  auto* record = static_cast<ZemSession*>(entry ? entry->owner : nullptr);
  if (!record || !record->readHandler) return 0;
  record->events = events;
  if (record->readHandler(record) < 0) record->error = -1;
  if (blinksActivity()) gpioDevice.blinkActivity();
  return 0;
}

// ---- device watches ----------------------------------------------------------------------------------

ZemSession* newDeviceWatch(int fd, int recordIndex) {
  auto* w = new (std::nothrow) ZemSession;
  if (!w) return nullptr;
  w->entry = {w, sessionEventCallback, fd};
  w->recordIndex = recordIndex;
  return w;
}

int addToSessionSet(ZemSession* session, ZemSession* record) {
  if (!session || !session->task || !record) return -1;
  record->holder = session;
  record->epollFd = session->epollFd;
  record->watched = 0;
  return session->task->epollAdd(&record->entry, 0);
}

namespace {

int addWatchEvents(ZemSession* record, uint32_t events) {
  if (!record || !record->holder || !record->holder->task) return -1;
  record->watched |= events;
  return record->holder->task->epollModify(&record->entry, record->watched);
}

}  // namespace

int watchReadable(ZemSession* record) { return addWatchEvents(record, EPOLLIN | EPOLLHUP); }

int watchWritable(ZemSession* record) {
  return addWatchEvents(record, platform::usbHost().watchEvents());
}

void setReadHandler(ZemSession* record, ZemReadHandler handler) {
  if (record) record->readHandler = handler;
}

void removeWatch(ZemSession** record) {
  if (!record || !*record) return;
  ZemSession* w = *record;
  *record = nullptr;
  ZemSession* holder = w->holder;
  if (holder && holder->task) holder->task->epollRemove(w->entry.fd);
  // An event of this round that still names it is skipped.
  w->entry.owner = nullptr;
  if (holder && holder->queue) {
    std::lock_guard lock(holder->queue->mutex);
    holder->queue->retired.push_back(w);
    holder->queue->anyRetired = true;
    return;
  }
  delete w;
}

void removeDeviceWatch(UsbPort& port) {
  port.lock();
  ZemSession* w = port.watch;
  port.watch = nullptr;
  port.unlock();
  removeWatch(&w);
}

void sendPortNotice(ZemSession* holder, uint32_t command, int index, int port) {
  if (!holder) return;
  uint8_t notice[kPortNoticeSize];
  encodePortNotice(notice, command, index, port);
  // A notice that does not go out whole leaves the stream out of step.
  if (sendAll(holder, notice, kPortNoticeSize, 10000) != kPortNoticeSize) holder->error = -1;
}

void sendPortGone(ZemSession* owner, int index, int port) {
  sendPortNotice(owner, CMD_PORT_GONE, index, port);
}

// ---- the holder-thread rule --------------------------------------------------------------------------

ZemSession* currentSession() { return threadSession; }

namespace {

// Queues a job to the record's owner; under the record's muxIn. Null when the
// owner takes no more jobs.
std::shared_ptr<HandedJob> handOver(ZemSession* owner, int index, const RecordJob& fn) {
  HolderQueue* q = owner->queue.get();
  if (!q || q->wakeFd < 0) return nullptr;
  auto job = std::make_shared<HandedJob>(index, fn);
  if (job->doneFd < 0) return nullptr;
  {
    std::lock_guard lock(q->mutex);
    if (q->closed) return nullptr;
    q->jobs.push_back(job);
    q->anyJobs = true;
  }
  signalFd(q->wakeFd);
  // A holder in a served wait handles task messages, not its wake-up descriptor.
  // (The holder lives on: the caller holds the record's muxIn with it as owner.)
  if (owner->servesInWaits && owner->task) {
    TaskMessage m;
    m.code = kJobsHandedMessage;
    owner->task->postMessage(m);
  }
  return job;
}

// Waits for a handed job until end; a session that borrows nothing runs its own
// queue meanwhile.
int awaitJob(const std::shared_ptr<HandedJob>& job, std::chrono::steady_clock::time_point end,
             ZemSession* self) {
  const bool serve = self && self->borrowed < 0 && self->queue && self->queue->wakeFd >= 0;
  pollfd fds[2] = {{job->doneFd, POLLIN, 0}, {serve ? self->queue->wakeFd : -1, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kJobTimedOut;
    const int ready = poll(fds, serve ? 2 : 1, int(left.count()));
    if (ready < 0 && errno != EINTR) return kJobTimedOut;
    if (ready <= 0) continue;
    if (fds[0].revents) return job->result.load();
    if (serve && fds[1].revents) runHandedJobs(self);
  }
}

}  // namespace

void runHandedJobs(ZemSession* s) {
  if (!s || !s->queue) return;
  HolderQueue& q = *s->queue;
  drainFd(q.wakeFd);
  for (;;) {
    std::shared_ptr<HandedJob> job;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) return;
      job = q.jobs.front();
      q.jobs.pop_front();
      q.anyJobs = !q.jobs.empty();
    }
    UsbPort& port = usbPortTable[job->index];
    port.lock();
    const bool mine = port.owner == s;
    port.unlock();
    job->result = mine ? job->fn() : kJobMoved;
    signalFd(job->doneFd);
  }
}

void servedWait(ZemSession* s, const std::function<void()>& work) {
  const bool serve = s && s->borrowed < 0 && s->queue;
  if (serve) {
    s->servesInWaits = true;
    // What came before the flag was seen is run here; what comes later is announced.
    runHandedJobs(s);
  }
  work();
  if (serve) s->servesInWaits = false;
}

int onRecordThread(int index, const RecordJob& job, int ms) {
  if (!isRecordIndex(index)) return job();
  UsbPort& port = usbPortTable[index];
  ZemSession* self = currentSession();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    port.lock();
    ZemSession* owner = port.owner;
    if (!owner || owner == self) {
      // A session takes a record nobody owns for the length of the job; another thread marks
      // it, so that a rescan does not clear it under the job.
      const bool borrow = !owner && self;
      const bool outside = !owner && !self;
      if (borrow) port.owner = self;
      if (outside) ++port.outsideJobs;
      port.unlock();
      const int before = borrow ? self->borrowed : -1;
      if (borrow) self->borrowed = index;
      const int result = job();
      if (borrow || outside) {
        if (borrow) self->borrowed = before;
        port.lock();
        if (borrow && port.owner == self && port.state.load() != PORT_CONNECTED) port.owner = nullptr;
        if (outside) --port.outsideJobs;
        port.unlock();
      }
      return result;
    }
    auto handed = handOver(owner, index, job);
    port.unlock();
    if (!handed) return kJobTimedOut;
    const int result = awaitJob(handed, end, self);
    if (result != kJobMoved) return result;
    // The owner changed meanwhile: route the job again.
  }
}

// ---- the end of a session and the watchdog --------------------------------------------------------

void releaseSessionPorts(ZemSession* s) {
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    p.lock();
    const bool mine = p.owner == s;
    const bool connected = p.state.load() == PORT_CONNECTED;
    p.unlock();
    if (!mine) continue;
    removeDeviceWatch(p);
    if (connected) {
      if (p.fd >= 0 && platform::usbHost().ioctl(p.fd, platform::usbreq::RESET, nullptr) < 0 &&
          (swFeatures() & FEATURE_PORT_POWER))
        armPowerTimer(p.portNumber - 1, 100);
      // The session's requests go with it, also those a descriptor the watchdog
      // closed left in the list.
      p.lock();
      releaseRequestList(p);
      p.unlock();
      p.closeDevice();
      releasePort(i);
    } else {
      p.closeDevice();
    }
    portTableLock(1);
    p.lock();
    p.owner = nullptr;
    if (connected) p.state.store(PORT_AVAILABLE);
    p.unlock();
    portTableLock(0);
  }
}

void portWatchdog(ZemSession* s) {
  for (int i = 0; i < portRecordCount; ++i) {
    UsbPort& p = usbPortTable[i];
    p.lock();
    if (!p.resetMark || (p.owner && p.owner != s)) {
      // A mark on another session's record is that session's to act on.
      p.unlock();
      continue;
    }
    p.resetMark = 0;
    const bool act = p.owner == s && p.state.load() == PORT_CONNECTED;
    p.unlock();
    if (!act) continue;
    if (p.fd >= 0) platform::usbHost().ioctl(p.fd, platform::usbreq::RESET, nullptr);
    p.dropPending();
    removeDeviceWatch(p);
    p.closeDevice();
  }
}

// ---- the session task ---------------------------------------------------------------------------------

UsbSrvdPrcs::UsbSrvdPrcs(Connection* connection) : Task("UsbSrvdPrcs"), connection_(connection) {
  ++sessionCount;
  if (connection_) connection_->owner = this;
  auto* s = new (std::nothrow) ZemSession;
  if (!s || !connection_) {
    delete s;
    return;
  }
  s->input.reset(new (std::nothrow) uint8_t[kInputBufferSize]);
  s->queue.reset(new (std::nothrow) HolderQueue);
  s->entry = {s, sessionEventCallback, connection_->fd};
  s->holder = s;
  s->epollFd = epollFd();
  s->task = this;
  s->connection = connection_;
  s->tlsNoted = 1;
  if (!s->input || !s->queue || s->queue->wakeFd < 0 || epollAdd(&s->entry, 0) != 0) {
    delete s;
    return;
  }
  s->wakeEntry = {s, wakeCallback, s->queue->wakeFd};
  if (epollAdd(&s->wakeEntry, EPOLLIN) != 0) {
    epollRemove(s->entry.fd);
    delete s;
    return;
  }
  session_ = s;
}

UsbSrvdPrcs::~UsbSrvdPrcs() {
  // A session stopped from outside (terminate) still gives its ports back.
  if (session_ && !released_) finish();
  if (running_) --runningSessions;
  --sessionCount;
  delete session_;
  if (connection_) {
    connection_->close();
    delete connection_;
  }
}

int UsbSrvdPrcs::onMessage(TaskMessage& msg) {
  if (msg.code & kJobsHandedMessage) {
    if (session_ && session_->servesInWaits) runHandedJobs(session_);
    msg.code &= ~kJobsHandedMessage;
  }
  return int(msg.code);
}

void UsbSrvdPrcs::finish() {
  released_ = true;
  threadSession = session_;
  releaseSessionPorts(session_);
  {
    std::lock_guard lock(session_->queue->mutex);
    session_->queue->closed = true;
  }
  // Jobs still queued find the records no longer this session's.
  runHandedJobs(session_);
  threadSession = nullptr;
}

void UsbSrvdPrcs::run() {
  if (!session_) return;
  ZemSession* s = session_;
  threadSession = s;
  const int64_t heartbeat = params::intValue("zem_heartbeat", 180);
  // The handshake runs here, with its own time limit, never in the listener.
  if (connection_->tlsPending && !tlsAccept(connection_)) {
    finish();
    return;
  }
  if (connection_->tls) s->tlsNoted = 0;
  watchReadable(s);
  setReadHandler(s, dispatchRequest);
  ++runningSessions;
  running_ = true;
  s->lastActivity = nowTicks();
  int64_t watchdogDue = 0;
  for (;;) {
    const int rc = sessionWait(s, 1000);
    // A quiet round reads the clock; a busy one takes the latest reading, which its
    // requests, or main's supervision ten times a second, made: the watchdog is due
    // every second and can lag that much.
    const int64_t now = rc == 0 ? nowTicks() : recentTicks();
    if (now >= watchdogDue) {
      watchdogDue = now + 100;
      portWatchdog(s);
    }
    if (rc < 0) break;
    // A quiet second: a client silent for longer than the heartbeat is gone (any
    // request renews the activity, not only the ping).
    if (rc == 0 && heartbeat > 0 &&
        uint32_t(now) - uint32_t(s->lastActivity.load()) > uint32_t(heartbeat * 100))
      break;
  }
  finish();
  --runningSessions;
  running_ = false;
}
