#pragma once
// Tasks: every long-running service owns one thread, one message pipe through
// which other threads send it 16-byte messages, and one epoll set in which it
// waits. A table of TASK_TABLE_SIZE slots lets any thread find, message and signal tasks.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

// Message code bits.
constexpr uint32_t MSG_TERMINATE = 0x2;          // ends the receiving thread (never reaches onMessage)
constexpr uint32_t MSG_EVENT = 0x10;             // an event was queued for the notification task
constexpr uint32_t MSG_ADDRESS_CHANGED = 0x1000; // an interface address was set
constexpr uint32_t MSG_NETWORK_CHANGED = 0x4000; // the network configuration or parameters changed
constexpr uint32_t MSG_RENEW_LEASE = 0x8000;     // restart the DHCP lease

// Results of onMessage that end a Task::wait with code 2.
constexpr uint32_t MSG_WAKES_WAIT = MSG_EVENT | MSG_NETWORK_CHANGED | MSG_RENEW_LEASE;

struct TaskMessage {
  int32_t receiver = 0;  // overwritten with the receiving task's id when posted
  uint32_t code = 0;
  int32_t arg1 = 0;
  int32_t arg2 = 0;
};
static_assert(sizeof(TaskMessage) == 16);

// An epoll registration. The registration's user data is the entry's address; a
// negative callback result means the owner is gone; an owner of null disables it.
struct EpollEntry {
  void* owner = nullptr;
  int (*callback)(EpollEntry* entry, uint32_t events) = nullptr;
  int fd = -1;
};

// The table holds the appliance's peak with room to spare: 61 USB sessions, 32 web
// connection tasks with one page generator each, and the 20 named services and helpers
// (start-up checks these caps against the table). A task beyond it runs unregistered.
constexpr int TASK_PEAK = 61 + 2 * 32 + 20;
constexpr int TASK_TABLE_SIZE = 192;
static_assert(TASK_TABLE_SIZE >= TASK_PEAK + TASK_PEAK / 4);
constexpr int TASK_STACK = 20480;

// The stack a task that asks for `requested` bytes gets: that size in whole pages, but at least
// the least this program's tasks are known to need (see task.cpp).
size_t taskStackSize(int requested);

// How long a thread whose task ended waits for another (Task::startOnParkedThread), and how
// many threads wait at most.
constexpr int TASK_PARK_MS = 1000;
constexpr int TASK_PARKED_MAX = 48;

// The time limit of a wait given in ticks (< 0: none, 0: poll only), carried
// across the passes of its loop so that messages handled on the way do not
// restart it.
class WaitDeadline {
public:
  explicit WaitDeadline(int64_t ticks);
  // The poll time-out of the next pass in milliseconds; -1 waits without limit.
  int pollTimeout() const;

private:
  int64_t ticks_;
  std::chrono::steady_clock::time_point end_;
};

class Task {
public:
  // Registers the task in the first free slot (unregistered when the table is full).
  explicit Task(const char* name);
  // The same for a task that takes over from predecessor, which reads no message after this
  // (it is about to end): the new task takes its message pipe, with what was posted to the
  // predecessor and not yet read, instead of making one.
  Task(const char* name, Task& predecessor);
  virtual ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts the thread with a stack of stackSize bytes (see taskStackSize); the task id (> 0)
  // or -1.
  // A task whose start failed is no longer registered; its owner deletes it.
  int start(int stackSize, bool joinable = false);
  // The same, detached, on a parked thread with a stack of that size when one waits, else on a
  // new one. When the task has ended (its object deleted), its thread waits up to
  // TASK_PARK_MS for the next task so started, then ends. For tasks that come and go often:
  // the task itself, its id, slot, pipe and epoll set, are its own as with start.
  int startOnParkedThread(int stackSize);
  // The same for a task that takes over from the calling one, which ends right after: it runs
  // on the calling thread once the calling task has ended, when that task runs on a parked
  // thread of the same stack size; otherwise as startOnParkedThread.
  int startAsSuccessor(int stackSize);

  // Messages. postMessage never blocks: a full pipe drops the message (-1).
  int postMessage(TaskMessage& msg);
  static int sendById(int id, TaskMessage msg);
  static int sendByName(const char* name, TaskMessage msg);  // number of tasks matched
  static int broadcast(TaskMessage msg);                      // OR of the post results
  int readMessage();
  int pollMessage();

  // Waits up to ticks (< 0: no limit, 0: poll) for a message or for fd (> 0) to
  // become readable: 0 failed or interrupted, 1 time-out, 2 a waking message,
  // 3 fd readable.
  int wait(int64_t ticks, int fd);

  int epollAdd(EpollEntry* entry, uint32_t events);
  int epollModify(EpollEntry* entry, uint32_t events);
  int epollRemove(int fd);
  int epollWait(int milliseconds);

  // Ends the calling thread.
  [[noreturn]] static void exit();

  static Task* current();
  static int currentId();
  static const char* currentName();
  static void killTasks(const char* name, int signal);
  static void shiftStartTicks(int64_t delta);
  // Number of registered tasks (the supervision loop's count).
  static int count();
  // Whether no task but the calling thread's own is registered (false when the table's lock
  // fails).
  static bool alone();
  // What the thread table of the information pages shows of the task running the thread
  // with kernel thread id tid, read under the table lock; false when no task runs it.
  struct ThreadView {
    int id;
    char name[32];
    int stackSize;
    unsigned long handle;
  };
  static bool findByThreadId(pid_t tid, ThreadView* out);

  int id() const { return id_.load(std::memory_order_acquire); }
  const char* name() const { return name_; }
  int64_t startTicks() const { return startTicks_.load(std::memory_order_relaxed); }
  int stackSize() const { return stackSize_; }
  int epollFd() const { return eventSet(); }
  // The read end of the message pipe: the socket waits watch it beside their socket.
  int pipeFd() const { return pipe_[0]; }
  pid_t pid() const { return pid_; }
  // The process's parent, asked when wanted: a task starts for every request.
  pid_t parentPid() const { return getppid(); }

protected:
  // The task's body; the thread ends when it returns.
  virtual void run() = 0;
  // Handles one message in the task's own thread; the default returns the code.
  virtual int onMessage(TaskMessage& msg);
  // Makes now the task's start tick (a client that counts its seconds from a new start).
  void restartTicks();

private:
  static void* threadMain(void* task);
  static void* parkedThreadMain(void* thread);
  // Gives the task its id, with the table lock held.
  int takeId();
  void openPipe();
  // Registers the task in the first free slot (none when the table is full).
  void enterTable();
  // What the task's thread does before the body runs; false when it must not run.
  bool enterThread();
  static int pipeCallback(EpollEntry* entry, uint32_t events);
  // The task's event set, made on first use with the message pipe in it: a task that waits
  // with poll alone (a web connection) never needs one.
  int eventSet() const;
  void unregister();

  std::atomic<int> id_{0};
  int stackSize_ = 0;
  std::atomic<int64_t> startTicks_;
  const char* name_;
  pthread_t self_{};
  pid_t pid_ = 0;
  std::atomic<pid_t> tid_{0};  // the kernel's id of the task's thread, 0 before it runs
  pthread_t thread_{};
  bool hasThread_ = false;  // thread_ is valid; guarded by the table lock
  mutable int epollFd_ = -1;
  int pipe_[2] = {-1, -1};
  std::mutex pipeMutex_;
  // Messages posted and not yet read through readMessage: at least as many as the pipe holds
  // (others that read the pipe themselves leave it higher, never lower).
  std::atomic<int> messagesPosted_{0};
  mutable EpollEntry pipeEntry_;
};

// The table lock: 1 when taken; prints "TLOCK[%d] failed!" otherwise.
int lockTaskTable();
void unlockTaskTable();
// The task in a slot of the table (0..63), null for an empty one; with the table lock held.
Task* taskInSlot(int slot);
// Releases the table lock's resources; only when no task is left.
void destroyTaskTable();
