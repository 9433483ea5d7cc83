#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/process.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ticks.h"

namespace {

using namespace std::chrono_literals;

// A task whose body and message handler are given by the test.
class FnTask : public Task {
public:
  using Body = std::function<void(FnTask&)>;
  FnTask(const char* name, Body body) : Task(name), body_(std::move(body)) {}
  FnTask(const char* name, Task& predecessor, Body body)
      : Task(name, predecessor), body_(std::move(body)) {}

  std::vector<uint32_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  using Task::epollAdd;
  using Task::epollWait;
  using Task::pollMessage;
  using Task::wait;

protected:
  void run() override { body_(*this); }
  int onMessage(TaskMessage& msg) override {
    std::lock_guard lock(mutex_);
    received_.push_back(msg.code);
    return Task::onMessage(msg);
  }

private:
  Body body_;
  std::mutex mutex_;
  std::vector<uint32_t> received_;
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TaskMessage message(uint32_t code) {
  TaskMessage m;
  m.code = code;
  return m;
}

void idle(FnTask& t) {
  for (;;) t.wait(-1, 0);
}

// Every test leaves the table as it found it: empty.
struct TaskTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(Task::count(), 0); }
  void TearDown() override {
    EXPECT_TRUE(eventually([] { return Task::count() == 0; })) << "tasks left behind";
  }
  static void terminate(int id) { EXPECT_EQ(Task::sendById(id, message(MSG_TERMINATE)), 0); }
};

TEST_F(TaskTest, WaitResults) {
  int extra[2];
  ASSERT_EQ(pipe(extra), 0);
  // A read end numbered above 1023, where select could not watch it.
  ASSERT_EQ(dup2(extra[0], 1500), 1500);
  close(extra[0]);
  extra[0] = 1500;
  const int closedFd = 999999;  // no such descriptor
  std::vector<int> results;
  std::atomic<bool> done{false};
  auto* t = new FnTask("Waiter", [&](FnTask& self) {
    auto post = [&](uint32_t code) {
      TaskMessage m = message(code);
      self.postMessage(m);
    };
    results.push_back(self.wait(0, 0));  // empty pipe: time-out
    post(MSG_NETWORK_CHANGED);
    results.push_back(self.wait(0, 0));  // a waking message
    post(MSG_ADDRESS_CHANGED);
    results.push_back(self.wait(0, 0));  // consumed, then time-out
    ASSERT_EQ(write(extra[1], "x", 1), 1);
    results.push_back(self.wait(100, extra[0]));  // the extra descriptor
    post(MSG_RENEW_LEASE);
    results.push_back(self.wait(100, extra[0]));  // both ready: the message first
    results.push_back(self.wait(100, extra[0]));  // then the descriptor
    results.push_back(self.wait(0, closedFd));    // a bad descriptor fails
    done = true;
  });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(results, (std::vector<int>{1, 2, 1, 3, 2, 3, 0}));
  close(extra[0]);
  close(extra[1]);
}

TEST_F(TaskTest, SignalInterruptsWait) {
  struct sigaction sa {};
  sa.sa_handler = [](int) {};
  sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
  std::atomic<int> result{-1};
  auto* t = new FnTask("Interrupted", [&](FnTask& self) { result = self.wait(-1, 0); });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] {
    Task::killTasks("Interrupted", SIGUSR1);
    return result.load() != -1;
  }));
  EXPECT_EQ(result.load(), 0);
}

TEST_F(TaskTest, MessagesDoNotRestartTheTimeLimit) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Outcome {
    Clock::time_point begin, message, end;
    std::atomic<int> result{-1};
  } out;
  // Handles the message in its own thread and notes when.
  class Patient : public Task {
  public:
    explicit Patient(Outcome& o) : Task("Patient"), o_(o) {}

  protected:
    void run() override {
      o_.begin = Clock::now();
      int r = wait(100, 0);
      o_.end = Clock::now();
      o_.result = r;
    }
    int onMessage(TaskMessage& msg) override {
      o_.message = Clock::now();
      return Task::onMessage(msg);
    }

  private:
    Outcome& o_;
  };
  int id = (new Patient(out))->start(TASK_STACK);
  ASSERT_GT(id, 0);
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(Task::sendById(id, message(MSG_ADDRESS_CHANGED)), 0);
  ASSERT_TRUE(eventually([&] { return out.result.load() != -1; }));
  EXPECT_EQ(out.result.load(), 1);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(out.end - out.begin).count(), 990);
  // A restarted limit would end a full second after the message; the carried
  // limit ends about 0.4 s after it, leaving half a second for a late wake-up.
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(out.end - out.message).count(), 900);
}

TEST_F(TaskTest, TerminateEndsBothWaitsAndFreesTheSlot) {
  auto* sleeper = new FnTask("Sleeper", idle);
  auto* poller = new FnTask("Poller", [](FnTask& self) {
    for (;;) self.epollWait(-1);
  });
  int a = sleeper->start(TASK_STACK);
  int b = poller->start(TASK_STACK);
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_EQ(Task::count(), 2);
  terminate(a);
  terminate(b);
  ASSERT_TRUE(eventually([] { return Task::count() == 0; }));
  EXPECT_EQ(Task::sendById(a, message(MSG_EVENT)), -1);
  auto* next = new FnTask("Next", idle);
  int c = next->start(TASK_STACK);
  EXPECT_GT(c, b);
  EXPECT_EQ(Task::count(), 1);
  terminate(c);
}

TEST_F(TaskTest, SendByNameAndBroadcast) {
  std::vector<FnTask*> tasks = {new FnTask("Bootp", idle), new FnTask("Bootp", idle),
                                new FnTask("Other", idle)};
  for (auto* t : tasks) ASSERT_GT(t->start(TASK_STACK), 0);
  EXPECT_EQ(Task::sendByName("Bootp", message(MSG_RENEW_LEASE)), 2);
  EXPECT_EQ(Task::sendByName("Absent", message(MSG_RENEW_LEASE)), 0);
  EXPECT_EQ(Task::broadcast(message(MSG_EVENT)), 0);
  ASSERT_TRUE(eventually([&] {
    return tasks[0]->received().size() == 2 && tasks[1]->received().size() == 2 &&
           tasks[2]->received().size() == 1;
  }));
  EXPECT_EQ(tasks[0]->received(), (std::vector<uint32_t>{MSG_RENEW_LEASE, MSG_EVENT}));
  EXPECT_EQ(tasks[1]->received(), tasks[0]->received());
  EXPECT_EQ(tasks[2]->received(), (std::vector<uint32_t>{MSG_EVENT}));
  for (auto* t : tasks) terminate(t->id());
}

TEST_F(TaskTest, BroadcastReachesTheSender) {
  std::atomic<int> result{-1};
  auto* t = new FnTask("Sender", [&](FnTask& self) {
    Task::broadcast(message(MSG_NETWORK_CHANGED));
    result = self.wait(0, 0);
  });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return result.load() != -1; }));
  EXPECT_EQ(result.load(), 2);
}

TEST_F(TaskTest, CurrentTaskAndThreadName) {
  EXPECT_STREQ(Task::currentName(), "NoTask");
  EXPECT_EQ(Task::currentId(), -1);
  EXPECT_EQ(Task::current(), nullptr);
  std::string name, threadName;
  int id = -2;
  std::atomic<bool> done{false};
  auto* t = new FnTask("AVeryLongTaskNameIndeed", [&](FnTask&) {
    name = Task::currentName();
    id = Task::currentId();
    char buf[17] = {};
    prctl(PR_GET_NAME, buf);
    threadName = buf;
    done = true;
  });
  int started = t->start(TASK_STACK);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(name, "AVeryLongTaskNameIndeed");
  EXPECT_EQ(id, started);
  EXPECT_EQ(threadName, "AVeryLongTaskNa");  // 15 characters
}

TEST_F(TaskTest, ThreadGetsTheStackItsTaskAsksFor) {
  // The thread's own view of its stack, beside what the task reports: what was asked for in
  // whole pages, never below the least every task gets, never the library's default.
  const size_t least = taskStackSize(0);
  EXPECT_GE(least, size_t(sysconf(_SC_THREAD_STACK_MIN)));
  EXPECT_LT(least, size_t(8) << 20);
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  struct Case {
    int requested;
    size_t expected;  // before the least
  } cases[] = {
      {TASK_STACK, TASK_STACK},
      {65536, 65536},
      {int(least) + 100, least + page},  // whole pages
      {-1, 0},
      {20 << 20, 20 << 20},  // beyond the library default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    std::atomic<size_t> seen{0};
    auto* t = new FnTask("Stack", [&](FnTask& self) {
      pthread_attr_t attr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
      seen = size;
      while (self.wait(-1, 0) != 0) {}
    });
    int id = t->start(c.requested);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(eventually([&] { return seen.load() != 0; }));
    const size_t expected = std::max(c.expected, least);
    EXPECT_EQ(taskStackSize(c.requested), expected);
    EXPECT_EQ(size_t(t->stackSize()), expected);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer's runtime reports small stacks by a reckoning of its own: at least the
    // size asked for, never the library's default.
    EXPECT_GE(seen.load(), expected);
    if (expected < (size_t(8) << 20)) {
      EXPECT_LT(seen.load(), size_t(8) << 20);
    }
#else
    EXPECT_EQ(seen.load(), expected);
#endif
    terminate(id);
  }
}

// The name the kernel shows for a thread of this process; "" once it has ended.
std::string threadName(pid_t tid) {
  std::string name;
  std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
  return name;
}

// The name a parked thread shows: the program's.
std::string parkedName() { return std::string(program_invocation_short_name).substr(0, 15); }

// A task whose destructor tells that its object is gone, and the name its thread showed then
// (when asked for: the slot is freed just after).
class Tracked : public FnTask {
public:
  Tracked(const char* name, Body body, std::atomic<bool>* deleted, std::string* nameAtEnd = nullptr)
      : FnTask(name, std::move(body)), deleted_(deleted), nameAtEnd_(nameAtEnd) {}
  ~Tracked() override {
    if (nameAtEnd_) *nameAtEnd_ = threadName(gettid());
    *deleted_ = true;
  }

private:
  std::atomic<bool>* deleted_;
  std::string* nameAtEnd_;
};

TEST_F(TaskTest, ParkedThreadRunsTheNextTaskAndEndsUnused) {
  struct Seen {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> unwound{false};
    std::atomic<bool> deleted{false};
    std::atomic<bool> named{false};
    std::string nameAtEnd;
  };
  const int stack = 49152;
  const int otherStack = int(taskStackSize(stack) * 2);

  // Ended by the terminate message in a wait: its body unwound, its object deleted, its slot
  // freed; the thread waits under the program's name, taken before the slot was freed (a task
  // started into that slot must not show beside a thread still under this one's name).
  Seen first;
  auto* a = new Tracked("First", [&](FnTask& self) {
    struct Local {
      std::atomic<bool>* unwound;
      ~Local() { *unwound = true; }
    } local{&first.unwound};
    first.tid = gettid();
    for (;;) self.wait(-1, 0);
  }, &first.deleted, &first.nameAtEnd);
  const int idA = a->startOnParkedThread(stack);
  ASSERT_GT(idA, 0);
  ASSERT_TRUE(eventually([&] { return first.tid.load() != 0; }));
  EXPECT_EQ(threadName(first.tid), "First");
  Task::ThreadView view{};
  ASSERT_TRUE(Task::findByThreadId(first.tid, &view));
  EXPECT_EQ(view.id, idA);
  EXPECT_EQ(size_t(view.stackSize), taskStackSize(stack));
  terminate(idA);
  ASSERT_TRUE(eventually([&] { return first.deleted.load(); }));
  EXPECT_TRUE(first.unwound);
  EXPECT_EQ(first.nameAtEnd, parkedName());
  // The slot is freed just after the object's own part is gone.
  EXPECT_TRUE(eventually([] { return Task::count() == 0; }));
  ASSERT_TRUE(eventually([&] { return threadName(first.tid) == parkedName(); })) << threadName(first.tid);
  EXPECT_FALSE(Task::findByThreadId(first.tid, &view));

  // The next task of that stack size runs on that thread, with its own id and name; one that
  // ends by Task::exit or by returning parks the thread as well.
  for (const bool byExit : {true, false}) {
    Seen next;
    auto* b = new Tracked("Second", [&](FnTask&) {
      next.named = threadName(gettid()) == "Second";
      next.tid = gettid();
      if (byExit) Task::exit();
    }, &next.deleted);
    const int idB = b->startOnParkedThread(stack);
    EXPECT_GT(idB, idA);
    ASSERT_TRUE(eventually([&] { return next.deleted.load(); }));
    EXPECT_EQ(next.tid.load(), first.tid.load());
    EXPECT_TRUE(next.named);
    ASSERT_TRUE(eventually([&] { return threadName(first.tid) == parkedName(); }));
  }

  // Another stack size: another thread.
  Seen other;
  auto* c = new Tracked("Other", [&](FnTask&) { other.tid = gettid(); }, &other.deleted);
  ASSERT_GT(c->startOnParkedThread(otherStack), 0);
  ASSERT_TRUE(eventually([&] { return other.deleted.load(); }));
  EXPECT_NE(other.tid.load(), first.tid.load());

  // Unused, the threads end.
  EXPECT_TRUE(eventually([&] { return threadName(first.tid).empty() && threadName(other.tid).empty(); },
                         std::chrono::milliseconds(TASK_PARK_MS) + 5s));
}

TEST_F(TaskTest, SuccessorTakesOverItsPredecessorsThreadOnceThatHasEnded) {
  // The predecessor starts its successor, sends it the terminate message at once and ends; the
  // successor waits for messages. On a parked thread of the successor's stack size the
  // successor runs there, after the predecessor's object is gone; elsewhere on another thread.
  const int stack = 49152;
  struct Case {
    const char* what;
    bool parked;    // the predecessor runs on a parked thread
    int stack;      // the successor's
    bool sameThread;
  } cases[] = {
      {"parked, same stack", true, stack, true},
      {"parked, other stack", true, int(taskStackSize(stack) * 2), false},
      {"own thread", false, stack, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<pid_t> firstTid{0}, nextTid{0};
    std::atomic<bool> firstDeleted{false}, nextDeleted{false}, firstGoneAtStart{false};
    std::atomic<int> nextId{0};
    std::atomic<bool> ended{false};
    auto* first = new Tracked("First", [&](FnTask&) {
      firstTid = gettid();
      auto* next = new Tracked("Next", [&](FnTask& self) {
        firstGoneAtStart = firstDeleted.load();
        nextTid = gettid();
        struct End {
          std::atomic<bool>* ended;
          ~End() { *ended = true; }
        } end{&ended};
        for (;;) self.wait(-1, 0);
      }, &nextDeleted);
      nextId = next->startAsSuccessor(c.stack);
      if (nextId > 0) terminate(nextId);
    }, &firstDeleted);
    ASSERT_GT(c.parked ? first->startOnParkedThread(stack) : first->start(stack), 0);
    ASSERT_TRUE(eventually([&] { return nextDeleted.load(); }));
    EXPECT_GT(nextId.load(), 0);
    EXPECT_TRUE(ended);
    EXPECT_EQ(nextTid == firstTid, c.sameThread);
    if (c.sameThread) {
      EXPECT_TRUE(firstGoneAtStart);
    }
    EXPECT_TRUE(eventually([] { return Task::count() == 0; }));
  }
}

TEST_F(TaskTest, TasksComeAndGoOnParkedThreadsFromSeveralStarters) {
  // Four starters, each starting tasks that end in every way a task ends: by returning, by
  // Task::exit, by the terminate message in a wait (sent by the starter, which may reach it
  // before or after its body runs), and by handing over to a successor.
  constexpr int kStarters = 4;
  constexpr int kTasksEach = 150;
  std::atomic<int> started{0}, deleted{0};
  class Counted : public FnTask {
  public:
    Counted(Body body, std::atomic<int>* started, std::atomic<int>* deleted)
        : FnTask("Load", std::move(body)), deleted_(deleted) {
      ++*started;
    }
    ~Counted() override { ++*deleted_; }

  private:
    std::atomic<int>* deleted_;
  };
  std::function<void(FnTask&, int)> body = [&](FnTask& self, int kind) {
    switch (kind % 4) {
      case 0: return;
      case 1: Task::exit();
      case 2: for (;;) self.wait(-1, 0);
      default:
        if (kind < 16) {
          auto* next = new Counted([&, kind](FnTask& t) { body(t, kind + 4); }, &started, &deleted);
          if (next->startAsSuccessor(49152) < 0) delete next;
        }
    }
  };
  std::vector<std::thread> starters;
  for (int s = 0; s < kStarters; ++s) {
    starters.emplace_back([&, s] {
      for (int i = 0; i < kTasksEach; ++i) {
        // Within the table: a task beyond it would run unregistered, out of reach of messages.
        ASSERT_TRUE(eventually([&] { return started - deleted < TASK_TABLE_SIZE / 2; }));
        const int kind = (s + i) % 4;
        auto* t = new Counted([&, kind](FnTask& self) { body(self, kind); }, &started, &deleted);
        const int id = t->startOnParkedThread(49152);
        if (id < 0) delete t;
        if (kind == 2 && id > 0) terminate(id);
      }
    });
  }
  for (std::thread& t : starters) t.join();
  EXPECT_TRUE(eventually([&] { return deleted.load() == started.load(); }, 20s))
      << deleted << " of " << started << " tasks deleted";
  EXPECT_GE(started.load(), kStarters * kTasksEach);
}

TEST_F(TaskTest, TableHoldsSixtyFourTasks) {
  std::vector<FnTask*> registered;
  for (int i = 0; i < TASK_TABLE_SIZE; ++i) registered.push_back(new FnTask("Parked", idle));
  EXPECT_EQ(Task::count(), TASK_TABLE_SIZE);
  // Tasks without a thread are skipped by the signal sender.
  Task::killTasks(nullptr, SIGKILL);

  std::atomic<bool> ran{false}, stop{false}, ended{false};
  auto* extra = new FnTask("Extra", [&](FnTask& self) {
    ran = true;
    while (!stop) self.wait(1, 0);
    ended = true;
  });
  int id = extra->start(TASK_STACK);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_EQ(Task::count(), TASK_TABLE_SIZE);
  EXPECT_EQ(Task::sendById(id, message(MSG_TERMINATE)), -1);  // unreachable

  for (auto* t : registered) delete t;
  EXPECT_EQ(Task::count(), 0);
  stop = true;
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST_F(TaskTest, FullPipeDropsWithoutBlocking) {
  auto* parked = new FnTask("Parked", idle);  // never started: nobody reads its pipe
  int posted = 0;
  for (TaskMessage m = message(MSG_EVENT); posted < 100000 && parked->postMessage(m) == 0;)
    ++posted;
  EXPECT_EQ(posted, 65536 / int(sizeof(TaskMessage)));  // the pipe's capacity
  TaskMessage m = message(MSG_EVENT);
  EXPECT_EQ(parked->postMessage(m), -1);
  EXPECT_EQ(Task::broadcast(message(MSG_EVENT)), -1);
  delete parked;
}

TEST_F(TaskTest, PollMessage) {
  std::vector<int> results;
  std::atomic<bool> done{false};
  auto* t = new FnTask("Poll", [&](FnTask& self) {
    results.push_back(self.pollMessage());
    TaskMessage m = message(MSG_EVENT);
    self.postMessage(m);
    results.push_back(self.pollMessage());
    results.push_back(self.pollMessage());
    done = true;
  });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0}));
}

// A successor made to take its predecessor's message pipe reads what was posted to the
// predecessor and not yet read; the predecessor takes no message after that, and its end (on
// the same parked thread, before the successor runs) leaves the pipe to the successor.
TEST_F(TaskTest, SuccessorTakesThePredecessorsPipeWithItsMessages) {
  std::atomic<bool> done{false};
  int lateResult = 0;
  std::vector<int> results;
  std::vector<uint32_t> received;
  auto* first = new FnTask("First", [&](FnTask& self) {
    TaskMessage early = message(MSG_EVENT);
    ASSERT_EQ(self.postMessage(early), 0);
    auto* next = new FnTask("Next", self, [&](FnTask& me) {
      results.push_back(me.pollMessage());  // the predecessor's message
      results.push_back(me.pollMessage());
      TaskMessage own = message(MSG_RENEW_LEASE);
      results.push_back(me.postMessage(own));
      results.push_back(me.pollMessage());
      received = me.received();
      done = true;
    });
    TaskMessage late = message(MSG_EVENT);
    lateResult = self.postMessage(late);
    if (next->startAsSuccessor(TASK_STACK) < 0) delete next;
  });
  ASSERT_GT(first->startOnParkedThread(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return done.load(); }));
  EXPECT_EQ(lateResult, -1);
  EXPECT_EQ(results, (std::vector<int>{1, 0, 0, 1}));
  EXPECT_EQ(received, (std::vector<uint32_t>{MSG_EVENT, MSG_RENEW_LEASE}));
}

// Two owners' descriptors ready in one batch: the first callback of owner X
// reports X gone; X's other entry must be skipped, owner Y's still served.
TEST_F(TaskTest, EpollWaitSkipsEntriesOfAGoneOwner) {
  static std::atomic<int> xCalls, yCalls;
  xCalls = yCalls = 0;
  int owners[2];
  std::atomic<int> events{-1};
  auto* t = new FnTask("Epoll", [&](FnTask& self) {
    int fds[3][2];
    EpollEntry entries[3];
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(pipe(fds[i]), 0);
      ASSERT_EQ(write(fds[i][1], "x", 1), 1);
      entries[i].owner = i < 2 ? &owners[0] : &owners[1];
      entries[i].fd = fds[i][0];
      entries[i].callback = i < 2 ? +[](EpollEntry*, uint32_t) { return ++xCalls, -1; }
                                  : +[](EpollEntry*, uint32_t) { return ++yCalls, 0; };
      self.epollAdd(&entries[i], EPOLLIN);
    }
    events = self.epollWait(1000);
    for (auto& p : fds) close(p[0]), close(p[1]);
  });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return events.load() != -1; }));
  EXPECT_EQ(events.load(), 3);
  EXPECT_EQ(xCalls.load(), 1);
  EXPECT_EQ(yCalls.load(), 1);
}

// A message reported ready in a round of events, and read by an earlier callback of
// that round (a wait nested in it): the pipe's own callback must not wait for it.
TEST_F(TaskTest, AMessageReadInANestedWaitLeavesThePipeCallbackNothingToWaitFor) {
  static std::atomic<int> nestedWaits;
  nestedWaits = 0;
  std::atomic<int> events{-1};
  std::vector<uint32_t> received;
  auto* t = new FnTask("Nested", [&](FnTask& self) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);  // ready before the message
    EpollEntry entry;
    entry.owner = &self;
    entry.fd = fds[0];
    entry.callback = +[](EpollEntry* e, uint32_t) {
      static_cast<FnTask*>(e->owner)->wait(0, 0);
      ++nestedWaits;
      return 0;
    };
    self.epollAdd(&entry, EPOLLIN);
    TaskMessage m = message(MSG_EVENT);
    self.postMessage(m);
    const int n = self.epollWait(1000);
    close(fds[0]);
    close(fds[1]);
    received = self.received();
    events = n;
  });
  ASSERT_GT(t->start(TASK_STACK), 0);
  ASSERT_TRUE(eventually([&] { return events.load() != -1; })) << "the round never ended";
  EXPECT_EQ(events.load(), 2);
  EXPECT_EQ(nestedWaits.load(), 1);
  EXPECT_EQ(received, std::vector<uint32_t>{MSG_EVENT});
}

TEST_F(TaskTest, ShiftStartTicks) {
  auto* t = new FnTask("Shifted", idle);
  int64_t before = t->startTicks();
  EXPECT_LE(before, nowTicks());
  Task::shiftStartTicks(-250);
  EXPECT_EQ(t->startTicks(), before - 250);
  delete t;
}

// What the ShutDown task asks before it waits out its second: whether any task but the
// caller's own is left.
TEST_F(TaskTest, AloneOnceNoOtherTaskIsRegistered) {
  EXPECT_TRUE(Task::alone());  // this thread is no task
  std::atomic<int> answer{-1};
  auto* asker = new FnTask("Asker", [&](FnTask& self) {
    for (;;)
      if (self.wait(-1, 0) == 2) answer = Task::alone();
  });
  auto* other = new FnTask("Other", idle);
  ASSERT_GT(asker->start(TASK_STACK), 0);
  const int otherId = other->start(TASK_STACK);
  ASSERT_GT(otherId, 0);
  EXPECT_FALSE(Task::alone());
  EXPECT_EQ(Task::sendByName("Asker", message(MSG_EVENT)), 1);
  ASSERT_TRUE(eventually([&] { return answer.load() != -1; }));
  EXPECT_EQ(answer.load(), 0);
  answer = -1;
  terminate(otherId);
  ASSERT_TRUE(eventually([] { return Task::count() == 1; }));
  EXPECT_FALSE(Task::alone());  // Asker is there
  EXPECT_EQ(Task::sendByName("Asker", message(MSG_EVENT)), 1);
  ASSERT_TRUE(eventually([&] { return answer.load() != -1; }));
  EXPECT_EQ(answer.load(), 1);
  EXPECT_EQ(Task::sendByName("Asker", message(MSG_TERMINATE)), 1);
}

TEST_F(TaskTest, OnlyTheFirstShutDownStops) {
  signal(SIGTERM, SIG_IGN);
  auto* survivor = new FnTask("Survivor", idle);
  ASSERT_GT(survivor->start(TASK_STACK), 0);
  int before = shutdownCount;
  auto* first = new ShutDownTask(1);
  auto* second = new ShutDownTask(0);
  ASSERT_GT(first->start(TASK_STACK), 0);
  std::this_thread::sleep_for(300ms);  // the first is in its delay
  ASSERT_GT(second->start(TASK_STACK), 0);
  // The second only counts and ends; it broadcasts nothing.
  ASSERT_TRUE(eventually([&] { return shutdownCount == before + 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Task::sendByName("Survivor", message(MSG_EVENT)), 1);
  // The first ends every task after its delay and counts too.
  ASSERT_TRUE(eventually([&] { return shutdownCount == before + 2; }, 10s));
  EXPECT_TRUE(eventually([] { return Task::count() == 0; }));
}

}  // namespace
