#include "core/task.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "core/signals.h"
#include "core/ticks.h"

namespace {

// The task table. The recursive mutex exists before any constructor runs.
pthread_mutex_t tableMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
Task* slots[TASK_TABLE_SIZE];
int idCounter = 0;  // guarded by tableMutex

pthread_once_t keyOnce = PTHREAD_ONCE_INIT;
pthread_key_t taskKey;
// The calling thread's task, readable from signal handlers.
thread_local Task* currentTask = nullptr;

// ---- parked threads ----
// A thread started by Task::startOnParkedThread runs one task after another: when a task has
// ended, the thread deletes it and waits for the next under the program's name (parked).
struct ParkedThread {
  pthread_t handle{};
  size_t stack = 0;
  Task* task = nullptr;  // the task to run next; guarded by parkMutex
  std::condition_variable wake;
  ParkedThread* next = nullptr;  // in the list of waiting threads
};

// Task::exit on a parked thread's task unwinds to the thread's loop, which deletes the task
// and parks the thread, instead of ending the thread.
struct TaskEnded {};
// The calling thread's record while it runs a task's body on a parked thread.
thread_local ParkedThread* parkedSelf = nullptr;
// The task the calling parked thread runs next, without parking (Task::startAsSuccessor).
thread_local Task* successorTask = nullptr;
// The calling thread's ids, read once (a parked thread runs task after task), and the name
// the thread was last given here (a successor of the same name needs no new one).
thread_local pid_t threadPid = 0;
thread_local pid_t threadTid = 0;
thread_local char threadName[16] = "";

void nameThread(const char* name) {
  // The kernel keeps the first 15 characters.
  if (strncmp(threadName, name, sizeof threadName - 1) == 0) return;
  prctl(PR_SET_NAME, name);
  snprintf(threadName, sizeof threadName, "%s", name);
}

std::mutex parkMutex;
ParkedThread* parkedThreads = nullptr;  // guarded by parkMutex
int parkedCount = 0;                    // guarded by parkMutex

// A waiting thread with this stack, given the task and taken off the list; null when none.
// The last to park is taken first: its stack is the likeliest to be in the caches still.
ParkedThread* takeParked(size_t stack, Task* task) {
  std::lock_guard lock(parkMutex);
  for (ParkedThread** at = &parkedThreads; *at; at = &(*at)->next) {
    ParkedThread* t = *at;
    if (t->stack != stack) continue;
    *at = t->next;
    --parkedCount;
    t->task = task;
    t->wake.notify_one();
    return t;
  }
  return nullptr;
}

// Parks the calling thread: the next task given to it, or null when it is to end (none came
// in time, or enough threads wait already).
Task* park(ParkedThread* self) {
  std::unique_lock lock(parkMutex);
  if (parkedCount >= TASK_PARKED_MAX) return nullptr;
  self->task = nullptr;
  self->next = parkedThreads;
  parkedThreads = self;
  ++parkedCount;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(TASK_PARK_MS);
  while (!self->task) {
    if (self->wake.wait_until(lock, until) != std::cv_status::timeout || self->task) continue;
    for (ParkedThread** at = &parkedThreads; *at; at = &(*at)->next) {
      if (*at == self) {
        *at = self->next;
        break;
      }
    }
    --parkedCount;
    return nullptr;
  }
  return self->task;
}

// Runs when a task's thread ends: the task object goes with its thread.
void taskThreadEnded(void* task) {
  currentTask = nullptr;
  delete static_cast<Task*>(task);
}

void createTaskKey() {
  int rc = pthread_key_create(&taskKey, taskThreadEnded);
  if (rc != 0) {
    fprintf(stderr, "could not create task context key !! %s\n", strerror(rc));
    ::exit(-1);
  }
  pthread_setspecific(taskKey, nullptr);
}

// Calls fn(task) for every registered task under the table lock; false when
// the lock could not be taken.
template <typename Fn>
bool forEachTask(Fn fn) {
  if (!lockTaskTable()) return false;
  for (Task* t : slots)
    if (t) fn(t);
  unlockTaskTable();
  return true;
}

}  // namespace

int lockTaskTable() {
  if (pthread_mutex_lock(&tableMutex) != 0) {
    fprintf(stderr, "TLOCK[%d] failed!\n", Task::currentId());
    return 0;
  }
  return 1;
}

void unlockTaskTable() { pthread_mutex_unlock(&tableMutex); }

Task* taskInSlot(int slot) { return slot >= 0 && slot < TASK_TABLE_SIZE ? slots[slot] : nullptr; }

void destroyTaskTable() { pthread_mutex_destroy(&tableMutex); }

Task::Task(const char* name) : startTicks_(nowTicks()), name_(name) {
  pthread_once(&keyOnce, createTaskKey);
  openPipe();
  enterTable();
}

Task::Task(const char* name, Task& predecessor) : startTicks_(nowTicks()), name_(name) {
  pthread_once(&keyOnce, createTaskKey);
  {
    // Senders write under the predecessor's pipe lock: from here on they find no pipe there.
    std::lock_guard lock(predecessor.pipeMutex_);
    pipe_[0] = std::exchange(predecessor.pipe_[0], -1);
    pipe_[1] = std::exchange(predecessor.pipe_[1], -1);
    messagesPosted_.store(predecessor.messagesPosted_.exchange(0));
  }
  if (pipe_[0] < 0 || pipe_[1] < 0) {
    for (int& fd : pipe_)
      if (fd >= 0) ::close(std::exchange(fd, -1));
    openPipe();
  }
  enterTable();
}

void Task::openPipe() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s:%d: could not create message pipe:\n", __FILE_NAME__, __LINE__);
    ::exit(-1);
  }
  // Senders never block (they may hold the table lock); the reader does. A new pipe's write
  // end has no other status flag to keep.
  fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
}

void Task::enterTable() {
  if (lockTaskTable()) {
    auto free = std::find(std::begin(slots), std::end(slots), nullptr);
    if (free != std::end(slots)) *free = this;
    unlockTaskTable();
  }
}

Task::~Task() {
  if (epollFd_ >= 0 && pipeEntry_.fd >= 0) epollRemove(pipeEntry_.fd);
  pipeEntry_ = {};
  unregister();
  if (epollFd_ >= 0) ::close(epollFd_);
  for (int& fd : pipe_)
    if (fd >= 0) ::close(fd);
  epollFd_ = pipe_[0] = pipe_[1] = -1;
}

void Task::unregister() {
  if (!lockTaskTable()) return;
  std::replace(std::begin(slots), std::end(slots), static_cast<Task*>(this),
               static_cast<Task*>(nullptr));
  unlockTaskTable();
}

namespace {

// A task's stack is sized for what it asks, not the library's default of 8 MiB: stacks that
// small stay in the C library's cache of freed stacks, so most task starts map no memory and
// no task end unmaps one (which stops every core the process runs on). The sizes the tasks ask
// for are the smallest they were once written for; this program's paths need more (a task of
// 20 KiB overran its stack in a reply's write), and every task ran with 256 KiB, so that is the
// least a task gets. Sanitizer builds put red zones around every local and need about twice that.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t TASK_STACK_FLOOR = 512 * 1024;
#else
constexpr size_t TASK_STACK_FLOOR = 256 * 1024;
#endif

}  // namespace

size_t taskStackSize(int requested) {
  const long least = sysconf(_SC_THREAD_STACK_MIN);
  const long page = sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? size_t(page) : 4096;
  size_t size = std::max({size_t(std::max(requested, 0)), size_t(least > 0 ? least : 16384),
                          TASK_STACK_FLOOR});
  return std::min((size + unit - 1) / unit * unit, size_t(INT_MAX) / unit * unit);
}

int Task::takeId() {
  int id = ++idCounter;
  if (id <= 0) id = idCounter = 1;
  id_.store(id, std::memory_order_release);
  return id;
}

int Task::start(int stackSize, bool joinable) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return -1;
  const size_t size = taskStackSize(stackSize);
  if (pthread_attr_setstacksize(&attr, size) != 0) {
    pthread_attr_destroy(&attr);
    return -1;
  }
  stackSize_ = int(size);
  if (!joinable) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);

  if (!lockTaskTable()) {
    pthread_attr_destroy(&attr);
    id_ = -1;
    return -1;
  }
  const int id = takeId();
  // The new thread passes through the table lock before its body runs, so it
  // finds its id stored and the handle set.
  int rc = pthread_create(&thread_, &attr, threadMain, this);
  hasThread_ = rc == 0;
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    id_ = -1;
    unregister();  // nothing stays registered that has no thread
  }
  unlockTaskTable();
  return rc == 0 ? id : -1;
}

int Task::startOnParkedThread(int stackSize) {
  const size_t size = taskStackSize(stackSize);
  stackSize_ = int(size);
  if (!lockTaskTable()) {
    id_ = -1;
    return -1;
  }
  const int id = takeId();
  // As with start, the thread passes through the table lock before the body runs. Once the
  // lock is given back the task may have ended and be gone: nothing here touches it after.
  int rc = 0;
  if (ParkedThread* parked = takeParked(size, this)) {
    thread_ = parked->handle;
  } else {
    auto* fresh = new (std::nothrow) ParkedThread;
    pthread_attr_t attr;
    rc = fresh && pthread_attr_init(&attr) == 0 ? 0 : EAGAIN;
    if (rc == 0) {
      fresh->stack = size;
      fresh->task = this;
      rc = pthread_attr_setstacksize(&attr, size);
      pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
      // The thread records its handle itself, for the starters that find it parked.
      if (rc == 0) rc = pthread_create(&thread_, &attr, parkedThreadMain, fresh);
      pthread_attr_destroy(&attr);
    }
    if (rc != 0) delete fresh;
  }
  hasThread_ = rc == 0;
  if (rc != 0) {
    id_ = -1;
    unregister();
  }
  unlockTaskTable();
  return rc == 0 ? id : -1;
}

int Task::startAsSuccessor(int stackSize) {
  ParkedThread* self = parkedSelf;
  if (!self || successorTask || self->stack != taskStackSize(stackSize))
    return startOnParkedThread(stackSize);
  stackSize_ = int(self->stack);
  if (!lockTaskTable()) {
    id_ = -1;
    return -1;
  }
  // Registered and messaged from now on like any started task; a message sent before its
  // body runs waits in its pipe.
  const int id = takeId();
  thread_ = self->handle;
  hasThread_ = true;
  successorTask = this;
  unlockTaskTable();
  return id;
}

bool Task::enterThread() {
  pthread_setspecific(taskKey, this);
  currentTask = this;
  if (threadTid == 0) {
    threadPid = getpid();
    threadTid = gettid();
  }
  pid_ = threadPid;
  tid_.store(threadTid, std::memory_order_relaxed);
  self_ = pthread_self();
  nameThread(name_);

  if (!lockTaskTable()) {
    fprintf(stderr, "**** thread start synchronisation failed %p *****\n", static_cast<void*>(this));
    return false;
  }
  unlockTaskTable();
  return true;
}

void* Task::threadMain(void* arg) {
  Task* task = static_cast<Task*>(arg);
  installSignalStack();
  if (task->enterThread()) task->run();
  return nullptr;
}

void* Task::parkedThreadMain(void* arg) {
  auto* self = static_cast<ParkedThread*>(arg);
  self->handle = pthread_self();
  installSignalStack();
  Task* task = self->task;
  while (task) {
    if (task->enterThread()) {
      parkedSelf = self;
      try {
        task->run();
      } catch (const TaskEnded&) {
      }
      parkedSelf = nullptr;
    }
    // What the end of a task's thread does: the task object goes with its body. Without a
    // successor the thread takes the program's name first, so that a thread under a task's
    // name is always one of the registered tasks: a task started as soon as this one's slot
    // is free must not show beside it.
    pthread_setspecific(taskKey, nullptr);
    currentTask = nullptr;
    Task* next = std::exchange(successorTask, nullptr);
    if (!next) nameThread(program_invocation_short_name);
    delete task;
    task = next ? next : park(self);
  }
  delete self;
  return nullptr;
}

void Task::exit() {
  if (parkedSelf) throw TaskEnded{};
  pthread_exit(nullptr);
}

Task* Task::current() { return currentTask; }

int Task::currentId() { return currentTask ? currentTask->id() : -1; }

const char* Task::currentName() { return currentTask ? currentTask->name_ : "NoTask"; }

int Task::postMessage(TaskMessage& msg) {
  msg.receiver = id();
  ssize_t n;
  {
    std::lock_guard lock(pipeMutex_);
    if (pipe_[1] < 0) return -1;  // handed to a successor: this task reads no more
    // Counted before it can be read: the count is never below what the pipe holds.
    messagesPosted_.fetch_add(1, std::memory_order_seq_cst);
    do n = ::write(pipe_[1], &msg, sizeof msg);
    while (n < 0 && errno == EINTR);
    if (n != ssize_t(sizeof msg)) messagesPosted_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (n == ssize_t(sizeof msg)) return 0;
  if (n < 0 && errno == EAGAIN)
    fprintf(stderr, "postMessage: pipe of %s[%d] full, message 0x%x dropped\n", name_, id(),
            msg.code);
  return -1;
}

int Task::sendById(int id, TaskMessage msg) {
  if (!lockTaskTable()) return -1;
  int result = -1;
  for (Task* t : slots) {
    if (t && t->id() == id) {
      result = t->postMessage(msg);
      break;
    }
  }
  unlockTaskTable();
  return result;
}

bool Task::findByThreadId(pid_t tid, ThreadView* out) {
  bool found = false;
  forEachTask([&](Task* t) {
    if (found || tid <= 0 || t->tid_.load(std::memory_order_relaxed) != tid) return;
    out->id = t->id();
    snprintf(out->name, sizeof out->name, "%s", t->name_);
    out->stackSize = t->stackSize_;
    out->handle = t->hasThread_ ? static_cast<unsigned long>(t->thread_) : 0;
    found = true;
  });
  return found;
}

int Task::sendByName(const char* name, TaskMessage msg) {
  int matched = 0;
  forEachTask([&](Task* t) {
    if (std::strcmp(t->name_, name) == 0) {
      t->postMessage(msg);
      ++matched;
    }
  });
  return matched;
}

int Task::broadcast(TaskMessage msg) {
  int result = 0;
  forEachTask([&](Task* t) { result |= t->postMessage(msg); });
  return result;
}

int Task::readMessage() {
  TaskMessage msg{};
  ssize_t n;
  do n = ::read(pipe_[0], &msg, sizeof msg);
  while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof msg)) messagesPosted_.fetch_sub(1, std::memory_order_relaxed);
  if (n != ssize_t(sizeof msg) || (msg.code & MSG_TERMINATE)) exit();
  return onMessage(msg);
}

int Task::onMessage(TaskMessage& msg) { return int(msg.code); }

void Task::restartTicks() { startTicks_.store(nowTicks(), std::memory_order_relaxed); }

int Task::pollMessage() {
  // Nothing posted: no need to ask the pipe (a task polls between every two steps).
  if (messagesPosted_.load(std::memory_order_seq_cst) <= 0) return 0;
  int pending = 0;
  if (pipe_[0] < 0 || ioctl(pipe_[0], FIONREAD, &pending) != 0 || pending < 1) return 0;
  readMessage();
  return 1;
}

WaitDeadline::WaitDeadline(int64_t ticks) : ticks_(ticks) {
  // Beyond ten years the limit does not matter; the cap keeps the clock arithmetic in range.
  constexpr int64_t LONGEST = int64_t(10) * 365 * 24 * 3600 * TICKS_PER_SECOND;
  if (ticks > 0)
    end_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(ticks, LONGEST) * 10);
}

int WaitDeadline::pollTimeout() const {
  if (ticks_ < 0) return -1;
  if (ticks_ == 0) return 0;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
  return int(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

int Task::wait(int64_t ticks, int fd) {
  const WaitDeadline deadline(ticks);
  pollfd fds[2] = {{pipe_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t count = fd > 0 ? 2 : 1;
  for (;;) {
    const int timeout = deadline.pollTimeout();
    int ready = poll(fds, count, timeout);
    if (ready < 0) return 0;
    if (ready == 0) return 1;
    if ((fds[0].revents | (count > 1 ? fds[1].revents : 0)) & POLLNVAL) return 0;
    if (fds[0].revents && (uint32_t(readMessage()) & MSG_WAKES_WAIT)) return 2;
    if (count > 1 && fds[1].revents) return 3;
  }
}

int Task::eventSet() const {
  if (epollFd_ >= 0) return epollFd_;
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) {
    fprintf(stderr, "%s:%d: epoll error: %s !!\n", __FILE_NAME__, __LINE__, strerror(errno));
    ::exit(-1);
  }
  pipeEntry_ = {const_cast<Task*>(this), pipeCallback, pipe_[0]};
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLHUP;
  ev.data.ptr = &pipeEntry_;
  epoll_ctl(epollFd_, EPOLL_CTL_ADD, pipe_[0], &ev);
  return epollFd_;
}

int Task::epollAdd(EpollEntry* entry, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = entry;
  return epoll_ctl(eventSet(), EPOLL_CTL_ADD, entry->fd, &ev);
}

int Task::epollModify(EpollEntry* entry, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = entry;
  return epoll_ctl(eventSet(), EPOLL_CTL_MOD, entry->fd, &ev);
}

int Task::epollRemove(int fd) { return epoll_ctl(eventSet(), EPOLL_CTL_DEL, fd, nullptr); }

int Task::epollWait(int milliseconds) {
  constexpr int MAX_EVENTS = 4;
  epoll_event events[MAX_EVENTS];
  int n = epoll_wait(eventSet(), events, MAX_EVENTS, milliseconds < 0 ? -1 : milliseconds);
  if (n < 0) return -1;
  // The owners are read before any callback runs: a callback that reports its
  // owner gone (negative result) may have freed the other entries of that owner,
  // so those are skipped without being touched.
  void* owners[MAX_EVENTS];
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<EpollEntry*>(events[i].data.ptr);
    owners[i] = e ? e->owner : nullptr;
  }
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<EpollEntry*>(events[i].data.ptr);
    if (!owners[i] || !e->owner) continue;
    if (e->callback(e, events[i].events) < 0) {
      for (int j = i + 1; j < n; ++j)
        if (owners[j] == owners[i]) owners[j] = nullptr;
    }
  }
  return n;
}

int Task::pipeCallback(EpollEntry* entry, uint32_t) {
  // An earlier callback of the same round may have read the message in a wait of
  // its own: only a message still there is read, never waited for.
  static_cast<Task*>(entry->owner)->pollMessage();
  return 0;
}

void Task::killTasks(const char* name, int signal) {
  Task* self = current();
  forEachTask([&](Task* t) {
    if (t != self && t->hasThread_ && t->id() > 0 && (!name || std::strcmp(t->name_, name) == 0))
      pthread_kill(t->thread_, signal);
  });
}

void Task::shiftStartTicks(int64_t delta) {
  forEachTask([&](Task* t) { t->startTicks_.fetch_add(delta, std::memory_order_relaxed); });
}

bool Task::alone() {
  const Task* self = current();
  bool others = false;
  return forEachTask([&](Task* t) { others = others || t != self; }) && !others;
}

int Task::count() {
  // A failed lock is reported; the count goes on without it.
  bool locked = lockTaskTable();
  int n = int(std::count_if(std::begin(slots), std::end(slots), [](Task* t) { return t; }));
  if (locked) unlockTaskTable();
  return n;
}
