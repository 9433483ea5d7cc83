// The Notify task on a clock the test drives: activation, the event queue,
// the mailbox poll, the status schedule and trap rounds. Finished mails are
// taken by a sink; the mailbox poll and trap rounds are recorded in mailCalls().
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "core/gpio.h"
#include "core/process.h"
#include "core/task.h"
#include "fake_gpio.h"
#include "notify/hooks.h"
#include "notify/notify.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"
#include "trap_recorder.h"

namespace {

using namespace std::chrono_literals;

// Time moves only when the test says so. The task's waits block until then,
// handling the task's messages meanwhile.
class TestClock : public NotifyClock {
public:
  explicit TestClock(time_t start) : start_(start) { pipe2(pipe_, O_NONBLOCK | O_CLOEXEC); }
  ~TestClock() override {
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }

  int64_t ticks() override { return now_.load(); }
  bool localTime(tm* out) override {
    time_t t = at(now_.load());
    return gmtime_r(&t, out) != nullptr;
  }
  // The calendar time of a tick count.
  time_t at(int64_t ticks) const { return start_ + time_t((ticks - kFirstTick) / 100); }
  static constexpr int64_t kFirstTick = 100000;
  int wait(Task& task, int64_t ticks) override {
    const int64_t deadline = now_.load() + ticks;
    {
      std::lock_guard lock(mutex_);
      ++waits_;
      changed_.notify_all();
    }
    // Messages that came before the deadline are handled before it counts,
    // as in a real wait.
    for (;;) {
      const bool due = now_.load() >= deadline;
      int r = task.wait(due ? 0 : -1, pipe_[0]);
      if (r != 3) return r;
      char buf[64];
      while (::read(pipe_[0], buf, sizeof buf) > 0) {
      }
    }
  }

  // Blocks until the task has entered its n-th wait.
  bool awaitWait(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waits_ >= n; });
  }
  int waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  void advance(int64_t ticks) {
    now_ += ticks;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], "x", 1);
  }
  // The task's own steps (a skipped wait), once allowed.
  bool step(int64_t ticks) override {
    if (!steps) return false;
    now_ += ticks;
    return true;
  }
  std::atomic<bool> steps{false};

private:
  time_t start_;
  std::atomic<int64_t> now_{kFirstTick};
  int pipe_[2];
  std::mutex mutex_;
  std::condition_variable changed_;
  int waits_ = 0;
};

template <typename Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

constexpr time_t kSunday0750 = 1704613800;  // 2024-01-07 07:50 UTC, a Sunday

// A mail as the task finished it, with the clock's ticks when it went out.
struct SentMail {
  std::vector<std::string> to;
  std::string subject;
  std::string body;
  int64_t tick;
};

struct Notify : testing::Test {
  TestClock clock{kSunday0750};
  NotifyTask* task = nullptr;
  int waits = 0;
  TrapRecorder traps;
  std::mutex mailMutex;
  std::vector<SentMail> sent;

  void SetUp() override {
    ptable::destroyAll();
    mailCalls().clear();
    nextPop3Poll = 0;
    setMailSink([this](const std::vector<std::string>& to, const std::string& subject,
                       const std::string& body) {
      std::lock_guard lock(mailMutex);
      sent.push_back({to, subject, body, clock.ticks()});
      return 1;
    });
  }
  std::vector<SentMail> mails() {
    std::lock_guard lock(mailMutex);
    return sent;
  }
  // The subjects of the mails sent, each up to its first blank.
  std::vector<std::string> subjects() {
    std::vector<std::string> out;
    for (const auto& m : mails()) out.push_back(m.subject.substr(0, m.subject.find(' ')));
    return out;
  }
  void TearDown() override {
    if (task) {
      TaskMessage end;
      end.code = MSG_TERMINATE;
      Task::sendById(task->id(), end);
    }
    for (int i = 0; i < 500 && (Task::count() > 0 || notifyTaskId != -1); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(notifyTask.load(), nullptr);
    setMailSink(nullptr);
    ptable::destroyAll();
  }

  static void set(const char* name, const char* value) {
    Param* p = ptable::find(name);
    ASSERT_NE(p, nullptr) << name;
    p->set(value, -1);
  }
  void configureMail() {
    set("mailto_1", "ops@example.com");
    set("noti_dev_1", "on");
  }

  // Starts the task and lets it through its first 15 seconds and its first
  // pass, up to the 30-second wait of the second pass.
  void start(bool trapSink = false) {
    task = new NotifyTask(trapSink, &clock, &traps);
    ASSERT_GT(task->start(TASK_STACK), 0);
    ASSERT_TRUE(clock.awaitWait(++waits));  // the first 15 seconds
    clock.advance(1500);
    ASSERT_TRUE(clock.awaitWait(++waits));  // the first pass's wait
    pass();
  }
  // One pass of the loop: its 30 seconds go by, and it comes back to wait.
  void pass() {
    clock.advance(3000);
    ASSERT_TRUE(clock.awaitWait(++waits));
  }
  void message(uint32_t code, uint32_t arg = 0) {
    TaskMessage msg;
    msg.code = code;
    msg.arg1 = int32_t(arg);
    ASSERT_EQ(Task::sendById(task->id(), msg), 0);
  }
  // The recorded calls of one kind.
  static std::vector<MailCall> calls(const char* what) {
    std::vector<MailCall> out;
    for (auto& c : mailCalls().snapshot())
      if (std::string(c.what) == what) out.push_back(c);
    return out;
  }
  static std::vector<uint32_t> bits(const char* what) {
    std::vector<uint32_t> out;
    for (auto& c : calls(what)) out.push_back(c.bits);
    return out;
  }
};

TEST_F(Notify, InactiveDropsEventsAndAnnouncesNothing) {
  start();
  EXPECT_EQ(notifyTask.load(), nullptr);
  EXPECT_EQ(notifyTaskId.load(), task->id());
  EXPECT_EQ(NotifyTask::postEvent(notifyTask.load(), NOTIFY_USB_ATTACH, 1, "m", "p", "s", nullptr), 0);
  EXPECT_TRUE(bits("sendTraps").empty());
  EXPECT_TRUE(mails().empty());
}

TEST_F(Notify, BecomesActiveAtTheNextPassAfterAChange) {
  start();
  configureMail();
  set("noti_pup_1", "on");
  message(MSG_NETWORK_CHANGED);  // ends the wait at once
  ASSERT_TRUE(clock.awaitWait(++waits));
  EXPECT_EQ(notifyTask.load(), task);
  EXPECT_EQ(bits("sendTraps"), std::vector<uint32_t>{NOTIFY_RESTART});
  EXPECT_EQ(subjects(), std::vector<std::string>{"Restart"});
  pass();  // announced once per task life
  message(MSG_NETWORK_CHANGED);
  ASSERT_TRUE(clock.awaitWait(++waits));
  EXPECT_EQ(mails().size(), 1u);
}

TEST_F(Notify, PowerMailsAloneDoNotActivate) {
  set("mailto_1", "ops@example.com");
  set("noti_pwr_1", "on");
  set("noti_lnk_1", "on");
  start();
  message(MSG_NETWORK_CHANGED);
  ASSERT_TRUE(clock.awaitWait(++waits));
  EXPECT_EQ(notifyTask.load(), nullptr);
  EXPECT_TRUE(mails().empty());
}

TEST_F(Notify, OneMailCoversTheSixteenNewestEvents) {
  configureMail();
  start();
  ASSERT_EQ(notifyTask.load(), task);
  NotifyTask* t = notifyTask.load();
  for (int port = 1; port <= 17; ++port)
    ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_ATTACH, port, "Maker", nullptr, "1234", nullptr), 1);
  pass();
  // No restart mail (noti_pup_1 is off): one mail, the sixteen entries oldest first.
  const auto sentMails = mails();
  ASSERT_EQ(sentMails.size(), 1u);
  EXPECT_EQ(subjects()[0], "USB");
  EXPECT_EQ(sentMails[0].subject.compare(0, 20, "USB devices changed "), 0);
  std::vector<int> listed;
  const std::string& body = sentMails[0].body;
  for (size_t at = body.find("\r\n Port "); at != std::string::npos;
       at = body.find("\r\n Port ", at + 1))
    listed.push_back(atoi(body.c_str() + at + 7));
  std::vector<int> kept;
  for (int port = 2; port <= 17; ++port) kept.push_back(port);
  EXPECT_EQ(listed, kept);
  ASSERT_TRUE(NotifyTask::lockQueue());
  EXPECT_EQ(NotifyTask::queue().mailPending, 0u);
  const NotifyEvent& e = NotifyTask::queue().entries[0];  // the 17th took the first slot
  EXPECT_EQ(e.port, 17);
  EXPECT_STREQ(e.manufacturer, "Maker");
  EXPECT_STREQ(e.product, "-?-");
  NotifyTask::unlockQueue();
  pass();
  EXPECT_EQ(mails().size(), 1u);  // nothing new to report
}

TEST_F(Notify, TextsAreCutAndPowerEventsKeepNone) {
  configureMail();
  start();
  NotifyTask* t = notifyTask.load();
  std::string longText(300, 'x');
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_CONNECT, 3, longText.c_str(), longText.c_str(),
                                  longText.c_str(), longText.c_str()), 1);
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_POWER, 2, "ignored", "ignored", "ignored", "ignored"), 1);
  ASSERT_TRUE(NotifyTask::lockQueue());
  const NotifyEvent* e = NotifyTask::queue().entries;
  EXPECT_EQ(strlen(e[0].manufacturer), 128u);
  EXPECT_EQ(strlen(e[0].product), 128u);
  EXPECT_EQ(strlen(e[0].serial), 32u);
  EXPECT_EQ(strlen(e[0].owner), 64u);
  EXPECT_EQ(e[1].bits, NOTIFY_POWER);
  EXPECT_STREQ(e[1].manufacturer, "");
  NotifyTask::unlockQueue();
}

TEST_F(Notify, ASecondTaskEndsAtOnce) {
  start();
  const int first = task->id();
  auto* second = new NotifyTask(false, &clock, &traps);
  ASSERT_GT(second->start(TASK_STACK), 0);
  for (int i = 0; i < 500 && Task::count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Task::count(), 1);
  EXPECT_EQ(notifyTaskId.load(), first);
}

TEST_F(Notify, CheckMailNowPollsAfterTheCurrentWait) {
  start();
  const size_t polls = calls("pop3Poll").size();
  ASSERT_GE(polls, 1u);  // the first pass polls
  pass();
  EXPECT_EQ(calls("pop3Poll").size(), polls);  // pop3_poll is 2 minutes
  EXPECT_EQ(notifyWake(NOTIFY_CHECK_MAIL), 1);
  for (int i = 0; i < 200 && nextPop3Poll.load() != uint32_t(clock.ticks() / 100); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(nextPop3Poll.load(), uint32_t(clock.ticks() / 100));
  EXPECT_EQ(calls("pop3Poll").size(), polls);  // the wait goes on
  EXPECT_EQ(clock.waits(), waits);
  pass();
  EXPECT_EQ(calls("pop3Poll").size(), polls + 1);
}

TEST_F(Notify, ASkipEndsTheCurrentWaitAndItsTimeHasPassed) {
  configureMail();
  set("noti_pup_1", "on");
  clock.steps = true;
  task = new NotifyTask(false, &clock, &traps);
  ASSERT_GT(task->start(TASK_STACK), 0);
  ASSERT_TRUE(clock.awaitWait(++waits));  // the first 15 seconds
  const int64_t begin = clock.ticks();
  EXPECT_EQ(notifyWake(NOTIFY_SKIP_WAIT), 1);
  ASSERT_TRUE(clock.awaitWait(++waits));  // the first pass's wait, the clock never advanced
  EXPECT_EQ(clock.ticks(), begin + 1500);
  EXPECT_EQ(subjects(), std::vector<std::string>{"Restart"});
  ASSERT_EQ(NotifyTask::postEvent(notifyTask.load(), NOTIFY_USB_ATTACH, 1, "m", "p", "s", nullptr), 1);
  EXPECT_EQ(notifyWake(NOTIFY_SKIP_WAIT), 1);
  ASSERT_TRUE(clock.awaitWait(++waits));
  EXPECT_EQ(clock.ticks(), begin + 1500 + 3000);
  EXPECT_EQ(mails().size(), 2u);
  EXPECT_EQ(mails().back().tick, begin + 4500);
}

TEST_F(Notify, StatusMailOnceInItsWindow) {
  configureMail();
  set("noti_stat_1", "on");
  set("notistat_d", "su");
  set("notistat_h", "8");
  set("notistat_tm", "3");
  start();
  // Sunday 07:51 to 10:00 in 30-second passes.
  for (int i = 0; i < 258; ++i) pass();
  auto status = mails();
  status.erase(std::remove_if(status.begin(), status.end(),
                              [](const SentMail& m) {
                                return m.subject.rfind("status information ", 0) != 0;
                              }),
               status.end());
  ASSERT_EQ(status.size(), 1u);
  tm when{};
  time_t at = clock.at(status[0].tick);
  gmtime_r(&at, &when);
  EXPECT_EQ(when.tm_wday, 0);
  EXPECT_EQ(when.tm_hour, 8);
  EXPECT_GE(when.tm_min, 30);
  EXPECT_LE(when.tm_min, 39);
}

TEST_F(Notify, WakeUpDuringATrapRoundRunsOneMoreRoundAfterIt) {
  set("trap_lnk", "on");
  set("trapdev", "on");
  start(true);  // a trap target makes the task active
  NotifyTask* t = notifyTask.load();
  ASSERT_EQ(t, task);
  mailCalls().clear();
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_LINK, 0x10, nullptr, nullptr, nullptr, nullptr), 1);
  notifyWake(NOTIFY_LINK);
  ASSERT_TRUE(clock.awaitWait(++waits));  // the round's half second
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_ATTACH, 2, "m", "p", "s", nullptr), 1);
  notifyWake(NOTIFY_USB_ATTACH);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(clock.waits(), waits);  // no nested round
  clock.advance(50);
  ASSERT_TRUE(clock.awaitWait(++waits));  // the second round's half second
  clock.advance(50);  // the loop's wait goes on afterwards
  std::vector<std::string> order;
  for (int i = 0; i < 200 && order.size() < 4; ++i) {
    std::this_thread::sleep_for(10ms);
    order.clear();
    for (auto& c : mailCalls().snapshot()) order.push_back(c.what);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"sendTraps", "eventTrap", "eventTrap", "sendTraps"}));
  EXPECT_EQ(bits("sendTraps"), (std::vector<uint32_t>{NOTIFY_LINK, NOTIFY_USB_ATTACH}));
}

TEST_F(Notify, WithoutATrapTargetTrapsAreDropped) {
  configureMail();
  start();
  NotifyTask* t = notifyTask.load();
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_ATTACH, 1, "m", "p", "s", nullptr), 1);
  notifyWake(NOTIFY_USB_ATTACH);
  for (int i = 0; i < 200 && bits("sendTraps").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bits("sendTraps").back(), NOTIFY_USB_ATTACH);
  pass();
  EXPECT_TRUE(calls("eventTrap").empty());
  ASSERT_TRUE(NotifyTask::lockQueue());
  EXPECT_EQ(NotifyTask::queue().trapPending, 0u);
  NotifyTask::unlockQueue();
}

TEST_F(Notify, PowerInputsAreQueuedFromTheDisplayRefresh) {
  configureMail();
  start();
  FakeGpioPort port;
  port.inputs = 2;
  productParams() = ProductParams{};
  productParams().gpio_hw_project = GPIO_VARIANT_DISPLAY;
  {
    GpioDevice device{&port, nullptr};
    ASSERT_TRUE(device.open());
    device.display()->refresh();
  }
  productParams() = ProductParams{};
  ASSERT_TRUE(NotifyTask::lockQueue());
  EXPECT_EQ(NotifyTask::queue().entries[0].bits, NOTIFY_POWER);
  EXPECT_EQ(NotifyTask::queue().entries[0].port, 2);
  NotifyTask::unlockQueue();
  EXPECT_EQ(static_cast<StringParam*>(ptable::find("disp_erVals"))->text(), "E1");
  // The wake-up reached the task (no trap target: the trap round drops it).
  for (int i = 0; i < 200 && bits("sendTraps").size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(bits("sendTraps").back(), NOTIFY_POWER);
}

TEST_F(Notify, MailCommandChangesAreCommitted) {
  const pmxtest::TempDir temp("pmx-notify-");
  const std::string root = temp.path();
  platform::setRoot(root);
  mkdir((root + "/etc").c_str(), 0700);
  start();
  // What a command mail changed: a parameter that makes the tasks reconfigure.
  ptable::find("dns_domain")->set("example.org", -1);
  task->changeMask = CHG_RECONF;
  pass();  // commits at the top of the next pass, whose wait the broadcast ends at once
  ASSERT_TRUE(clock.awaitWait(++waits));
  EXPECT_EQ(task->changeMask.load(), 0u);
  std::ifstream file(root + "/etc/params.dat");
  std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find(" = example.org\n"), std::string::npos);
}

TEST_F(Notify, ARestartClassChangeEndsTheTaskAndRestarts) {
  const pmxtest::TempDir temp("pmx-notify-");
  const std::string root = temp.path();
  platform::setRoot(root);
  mkdir((root + "/etc").c_str(), 0700);
  configureMail();
  start();
  ASSERT_EQ(notifyTask.load(), task);
  const int shutdowns = shutdownCount.load();
  ptable::find("ip_addr")->set("192.168.7.7", -1);
  task->changeMask = CHG_RESTART;
  clock.advance(3000);
  task = nullptr;  // it ends itself
  ASSERT_TRUE(eventually([] { return notifyTaskId.load() == -1 && notifyTask.load() == nullptr; }));
  EXPECT_FALSE(calls("close").empty());
  // The "ShutDown" task runs its stop and is gone.
  EXPECT_TRUE(eventually([&] { return shutdownCount.load() == shutdowns + 1 && Task::count() == 0; }));
}

// A producer holds the queue while the task withdraws its handle: the release
// must still unlock, or every producer spins once the task is active again.
TEST_F(Notify, UnlockReleasesTheQueueWhenTheHandleWasWithdrawnMeanwhile) {
  NotifyTask published(false, &clock);  // never started: only its handle is used
  notifyTask = &published;
  ASSERT_EQ(NotifyTask::lockQueue(), 1);
  notifyTask = nullptr;
  NotifyTask::unlockQueue();
  notifyTask = &published;

  std::atomic<int> taken{-1};
  std::thread producer([&] {
    taken = NotifyTask::lockQueue();
    if (taken == 1) NotifyTask::unlockQueue();
  });
  const bool returned = eventually([&] { return taken.load() != -1; });
  notifyTask = nullptr;  // lets a spinning producer give up, so the thread can be joined
  producer.join();
  EXPECT_TRUE(returned) << "lockQueue still spins on the queue mutex";
  EXPECT_EQ(taken.load(), 1);
}

TEST_F(Notify, WakeWithoutATaskIsNotSent) {
  EXPECT_EQ(notifyWake(NOTIFY_LINK), 0);
  EXPECT_EQ(NotifyTask::lockQueue(), 0);
}

// ---- traps ---------------------------------------------------------------------------

// The port table's owner address: port 2 is held, port 3 has no record.
int ownerOfPort(int port, char* buffer, int size) {
  if (port != 2) return -1;
  return snprintf(buffer, size_t(size), "192.000.002.001");
}

// ownerOfPort as the port-owner look-up while it lives; the hooks before it come back after.
struct OwnerLookup {
  OwnerLookup() {
    NotifyHooks hooks = before;
    hooks.portOwner = ownerOfPort;
    setNotifyHooks(hooks);
  }
  ~OwnerLookup() { setNotifyHooks(before); }
  const NotifyHooks before = notifyHooks();
};

TEST_F(Notify, EventTrapsCarryKindPortTextAndTheUsbTexts) {
  for (const char* name : {"trapdev", "trapact", "trap_pwr", "trap_lnk", "trap_sdinout",
                           "trap_sdunusable"})
    set(name, "on");
  const OwnerLookup owners;
  start(true);
  trapsOut[0] = 0;
  trapsOut[1] = -1;
  const struct {
    uint32_t bits;
    int32_t port;
    int kind;
    const char* text;
    bool usbTexts;
  } rows[] = {
      {NOTIFY_USB_CONNECT, 2, 5, "device connected: 192.000.002.001", true},
      {NOTIFY_USB_CONNECT, 3, 5, "device connected: ", true},
      {NOTIFY_USB_DISCONNECT, 2, 6, "device disconnected", true},
      {NOTIFY_USB_ATTACH, 4, 3, "device attached", true},
      {NOTIFY_USB_DETACH, 4, 4, "device detached", true},
      {NOTIFY_POWER, 2, 11, "power supply event", false},
      {NOTIFY_CARD_IN, 0, 12, " SDCard is plugged in", false},
      {NOTIFY_CARD_OUT, 0, 13, " SDCard is plugged out", false},
      {NOTIFY_CARD_MISSING, 0, 14, " SDCard is missing", false},
      {NOTIFY_CARD_UNUSABLE, 0, 15, " SDCard is unusable", false},
      {NOTIFY_CARD_READONLY, 0, 16, " SDCard is write protected", false},
      {NOTIFY_LINK, 0x11, 17, "network link event", false},
      {0x40, 7, 1, "device unknown event", true},
  };
  NotifyTask* t = notifyTask.load();
  traps.clear();
  for (const auto& row : rows)
    ASSERT_EQ(NotifyTask::postEvent(t, row.bits, row.port, "Maker", "Model", "SN1", "me"), 1);
  notifyWake(NOTIFY_USB_ATTACH);
  ASSERT_TRUE(clock.awaitWait(++waits));  // trap_lnk: half a second first
  clock.advance(50);
  ASSERT_TRUE(eventually([&] { return traps.traps().size() == std::size(rows); }));
  const auto sent = traps.traps();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.text);
    EXPECT_EQ(sent[i].generic, 6);
    EXPECT_EQ(sent[i].specific, 51);
    const auto& b = sent[i].bindings;
    ASSERT_EQ(b.size(), row.usbTexts ? 6u : 3u);
    const uint32_t arcs[] = {1, 2, 3, 4, 6, 8};
    for (size_t k = 0; k < b.size(); ++k) {
      EXPECT_EQ(std::vector<uint32_t>(b[k].arcs, b[k].arcs + 3),
                (std::vector<uint32_t>{2, 51, arcs[k]}));
      EXPECT_EQ(b[k].type, k < 2 ? TrapBinding::kInteger : TrapBinding::kOctetString);
    }
    EXPECT_EQ(b[0].integer, row.kind);
    EXPECT_EQ(b[1].integer, row.port);
    EXPECT_EQ(b[2].text, row.text);
    if (row.usbTexts) {
      EXPECT_EQ(b[3].text, "Maker");
      EXPECT_EQ(b[4].text, "Model");
      EXPECT_EQ(b[5].text, "SN1");
    }
  }
  // One target configured: it counts every trap, the other stays unconfigured.
  EXPECT_EQ(trapsOut[0].load(), int(std::size(rows)));
  EXPECT_EQ(trapsOut[1].load(), -1);
}

// A connect trap names the holder the event recorded, not whoever holds the port when the trap
// goes out: by then the client may have gone ("----") or another one taken the port over.
TEST_F(Notify, ConnectTrapNamesTheHolderOfTheEvent) {
  set("trapact", "on");
  const OwnerLookup owners;
  start(true);
  NotifyTask* t = notifyTask.load();
  traps.clear();
  const struct {
    int32_t port;
    const char* owner;
    const char* text;
  } rows[] = {
      {2, "desk7 (192.000.002.007)", "device connected: 192.000.002.007"},
      {3, "192.000.002.008", "device connected: 192.000.002.008"},
      {2, "ann (v6) (----)", "device connected: ----"},
      {2, "----", "device connected: ----"},
      {2, "me", "device connected: 192.000.002.001"},  // no address recorded: the port's holder
  };
  for (const auto& row : rows)
    ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_CONNECT, row.port, "m", "p", "s", row.owner), 1);
  notifyWake(NOTIFY_USB_CONNECT);
  ASSERT_TRUE(eventually([&] { return traps.traps().size() == std::size(rows); }));
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(traps.traps()[i].bindings[2].text, rows[i].text);
}

TEST_F(Notify, DisabledClassesSendNothingAndStayPending) {
  set("trapdev", "on");
  start(true);
  NotifyTask* t = notifyTask.load();
  traps.clear();
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_CONNECT, 1, "m", "p", "s", "o"), 1);
  ASSERT_EQ(NotifyTask::postEvent(t, NOTIFY_USB_ATTACH, 1, "m", "p", "s", nullptr), 1);
  notifyWake(NOTIFY_USB_ATTACH);
  ASSERT_TRUE(eventually([&] { return traps.traps().size() == 1; }));
  EXPECT_EQ(traps.traps()[0].bindings[0].integer, 3);
  ASSERT_TRUE(NotifyTask::lockQueue());
  EXPECT_EQ(NotifyTask::queue().trapPending, 1u);  // the connect waits for trapact
  NotifyTask::unlockQueue();
  set("trapact", "on");
  notifyWake(NOTIFY_USB_CONNECT);
  ASSERT_TRUE(eventually([&] { return traps.traps().size() == 2; }));
  EXPECT_EQ(traps.traps()[1].bindings[0].integer, 5);
}

// The restart trap at the first activation: warm after a counted start, cold at the first,
// with life as its specific value and no bindings.
struct RestartTrap : Notify, testing::WithParamInterface<std::pair<int, int>> {};

TEST_P(RestartTrap, WarmAfterACountedStartElseCold) {
  const auto [kickOff, generic] = GetParam();
  set("trappup", "on");
  set("life", "7");
  const int saved = startCount.exchange(kickOff);
  start(true);
  startCount = saved;
  ASSERT_EQ(traps.traps().size(), 1u);
  EXPECT_EQ(traps.traps()[0].generic, generic);
  EXPECT_EQ(traps.traps()[0].specific, 7);
  EXPECT_TRUE(traps.traps()[0].bindings.empty());
}

INSTANTIATE_TEST_SUITE_P(KickOff, RestartTrap,
                         testing::Values(std::pair{3, 1}, std::pair{0, 0}, std::pair{-1, 0}));

TEST(MailStatus, Texts) {
  EXPECT_STREQ(mailStatusText(0), "No error");
  EXPECT_STREQ(mailStatusText(7), "TCP connection closed");
  EXPECT_STREQ(mailStatusText(27), "USER command failed");
  EXPECT_STREQ(mailStatusText(28), "unknown");
  EXPECT_STREQ(mailStatusText(-1), "unknown");
  const MailStatus initial;
  EXPECT_EQ(initial.smtpState.load(), 1);
  EXPECT_EQ(initial.pop3Error.load(), 0);
}

}  // namespace
