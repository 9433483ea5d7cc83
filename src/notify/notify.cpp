#include "notify/notify.h"

#include <sched.h>

#include <cstring>

#include "core/process.h"
#include "core/signals.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "notify/hooks.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"

std::atomic<NotifyTask*> notifyTask{nullptr};
std::atomic<int> notifyTaskId{-1};
std::atomic<uint32_t> nextPop3Poll{0};
std::atomic<unsigned> eventMailsOk[2] = {0, 0};
std::atomic<unsigned> eventMailsFailed[2] = {0, 0};
std::atomic<int> trapsOut[2] = {-1, -1};

namespace {

// Written once by wireProgram before the first thread; read by every thread afterwards.
NotifyHooks g_hooks;

// The queue lives as long as the process: producers that read the handle
// just before the task ended still post into valid memory.
NotifyEventQueue g_queue;

void copyText(char* to, size_t size, const char* text) {
  if (text == nullptr) text = "-?-";
  size_t n = strnlen(text, size - 1);
  std::memcpy(to, text, n);
  to[n] = 0;
}

}  // namespace

void setNotifyHooks(const NotifyHooks& hooks) { g_hooks = hooks; }

const NotifyHooks& notifyHooks() { return g_hooks; }

// ------------------------------------------------------------------ queue

NotifyEventQueue& NotifyTask::queue() { return g_queue; }

int NotifyTask::lockQueue() {
  for (;;) {
    if (notifyTask.load(std::memory_order_acquire) == nullptr) return 0;
    if (g_queue.mutex.try_lock()) {
      // Withdrawn while we were trying: nothing may be touched any more.
      if (notifyTask.load(std::memory_order_acquire) != nullptr) return 1;
      g_queue.mutex.unlock();
      return 0;
    }
    // A task keeps handling its messages while it waits for the lock.
    if (Task* self = Task::current())
      self->wait(1, 0);
    else
      sched_yield();
  }
}

// Releases what lockQueue took, whatever the handle became meanwhile.
void NotifyTask::unlockQueue() { g_queue.mutex.unlock(); }

int NotifyTask::postEvent(NotifyTask* task, uint32_t bits, int32_t port, const char* manufacturer,
                          const char* product, const char* serial, const char* owner) {
  if (task == nullptr || !lockQueue()) return 0;
  const int i = g_queue.writeIndex;
  NotifyEvent& e = g_queue.entries[i];
  e.bits = bits;
  e.port = port;
  if (bits != NOTIFY_POWER && bits != NOTIFY_LINK) {
    copyText(e.manufacturer, sizeof e.manufacturer, manufacturer);
    copyText(e.product, sizeof e.product, product);
    copyText(e.serial, sizeof e.serial, serial);
    copyText(e.owner, sizeof e.owner, owner);
  }
  g_queue.mailPending |= 1u << i;
  g_queue.trapPending |= 1u << i;
  g_queue.writeIndex = (i + 1) % NOTIFY_QUEUE_SIZE;
  unlockQueue();
  return 1;
}

int notifyWake(uint32_t word) {
  const int id = notifyTaskId.load(std::memory_order_acquire);
  if (id == -1) return 0;
  TaskMessage msg;
  msg.code = MSG_EVENT;
  msg.arg1 = int32_t(word);
  Task::sendById(id, msg);
  return 1;
}

// ------------------------------------------------------------------- task

NotifyTask::NotifyTask(bool trapSink, NotifyClock* clock, TrapSender* traps)
    : MailClient(clock),
      Task("Notify"),
      clock_(clock ? clock : &systemNotifyClock()),
      trapSink_(trapSink),
      traps_(traps) {}

NotifyTask::~NotifyTask() {
  NotifyTask* self = this;
  notifyTask.compare_exchange_strong(self, nullptr);
  int id = this->id();
  notifyTaskId.compare_exchange_strong(id, -1);
}

void NotifyTask::run() {
  for (int i = 0; i < 2; ++i) {
    eventMailsOk[i] = 0;
    eventMailsFailed[i] = 0;
  }
  // One Notify task per process: a second one ends at once.
  int none = -1;
  if (!notifyTaskId.compare_exchange_strong(none, id())) exit();
  {
    // Nothing is published yet, so no producer holds the queue.
    std::lock_guard lock(g_queue.mutex);
    for (NotifyEvent& e : g_queue.entries) e = NotifyEvent{};
    g_queue.writeIndex = 0;
    g_queue.mailPending = g_queue.trapPending = 0;
  }
  newTan(nullptr);
  waitSeconds(15);
  if (lockQueue()) {
    g_queue.mailPending = g_queue.trapPending = 0;
    unlockQueue();
  }

  bool pop3Active = false, notifyActive = false, restartDone = false;
  // Due at once either way: when inactive now, at the first pass that finds it active.
  int64_t nextStatusCheck = checkActive(&pop3Active, &notifyActive, &restartDone) ? now() : 0;
  if (swFeatures() & FEATURE_CARD) {
    // The card's present state is posted again now that the handle is published.
    if (notifyHooks().announceCard) notifyHooks().announceCard();
  }

  for (;;) {
    if (uint64_t(now() / TICKS_PER_SECOND) >= nextPop3Poll.load()) {
      pop3Poll();
      nextPop3Poll = uint32_t((now() + 50) / TICKS_PER_SECOND +
                              60 * int64_t(params::intValue("pop3_poll")));
    }
    if (changeMask.load() != 0) {
      const int r = resetModified();
      if (r & CHG_SAVE) ptable::save(platform::path("/etc/params.dat").c_str());
      changeMask = uint32_t(r);
      if (r & CHG_RESTART) {
        startShutDown();
        notifyTask = nullptr;
        notifyTaskId = -1;
        close();
        exit();
      }
      if (r & CHG_RECONF) {
        TaskMessage msg;
        msg.code = MSG_NETWORK_CHANGED;
        broadcast(msg);
      }
      changeMask = 0;
    }

    waitSeconds(30);

    if (reconfigure_.exchange(false)) {
      if (checkActive(&pop3Active, &notifyActive, &restartDone)) nextStatusCheck = now();
    }
    if (notifyActive) {
      // Collect under the lock, mail without it: a trap round during the
      // mail must be able to take it.
      uint32_t bits = 0, reported = 0;
      if (lockQueue()) {
        reported = g_queue.mailPending;
        for (int i = 0; i < NOTIFY_QUEUE_SIZE; ++i)
          if (reported & (1u << i)) bits |= g_queue.entries[i].bits;
        unlockQueue();
      }
      if (reported != 0) {
        sendEventMail(bits);
        // Events queued while the mail went out stay pending for the next one.
        if (lockQueue()) {
          g_queue.mailPending &= ~reported;
          unlockQueue();
        }
      }
    }
    if (notifyActive && now() >= nextStatusCheck) {
      checkStatusSchedule();
      nextStatusCheck = now() + 36000;
    }
  }
}

int NotifyTask::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_EVENT) {
    const uint32_t word = uint32_t(msg.arg1);
    if (word == NOTIFY_SKIP_WAIT) {
      skipWait_ = true;
      return int(MSG_EVENT);  // ends the wait in progress
    }
    if (word == NOTIFY_CHECK_MAIL)
      nextPop3Poll = uint32_t(now() / TICKS_PER_SECOND);
    else if (word & NOTIFY_TRAP_EVENTS)
      trapRound(word & NOTIFY_TRAP_EVENTS);
    else if (!(word & (NOTIFY_STATUS | NOTIFY_RESTART)) && (word & 0x10000))
      trapRound(0x10000);
  }
  if (msg.code & MSG_NETWORK_CHANGED) reconfigure_ = true;
  return int(msg.code & ~MSG_EVENT);
}

// A trap round waits inside the task's wait, where further wake-ups arrive:
// they start no round of their own but one more after the current one.
void NotifyTask::trapRound(uint32_t bits) {
  if (inTrapRound_) {
    moreTrapBits_ |= bits;
    return;
  }
  inTrapRound_ = true;
  while (bits != 0) {
    sendTraps(bits);
    bits = moreTrapBits_;
    moreTrapBits_ = 0;
  }
  inTrapRound_ = false;
}

void NotifyTask::waitSeconds(int n) {
  const int64_t deadline = now() + int64_t(n) * TICKS_PER_SECOND;
  for (;;) {
    const int64_t left = deadline - now();
    if (left <= 0) return;
    clock_->wait(*this, left);
    if (skipWait_) {
      skipWait_ = false;
      if (clock_->step(deadline - now())) return;
    }
    if (reconfigure_.load()) return;
    const uint32_t poll = nextPop3Poll.load();
    if (poll != 0 && int64_t(poll) < now() / TICKS_PER_SECOND) return;
  }
}

int NotifyTask::checkActive(bool* pop3Active, bool* notifyActive, bool* restartDone) {
  *pop3Active = params::isOn("pop3") && params::hasValue("pop3_srv") &&
                params::hasValue("pop3_usr") && params::hasValue("pop3_pwd");
  bool active = trapSink_;
  // Power, link and card mails alone do not make the task active.
  if (!active && params::hasValue("mailto_1"))
    active = params::isOn("noti_dev_1") || params::isOn("noti_act_1") ||
             params::isOn("noti_stat_1") || params::isOn("noti_pup_1");
  if (!active && params::hasValue("mailto_2"))
    active = params::isOn("noti_dev_2") || params::isOn("noti_act_2") ||
             params::isOn("noti_stat_2") || params::isOn("noti_pup_2");
  *notifyActive = active;
  const bool any = active || *pop3Active;
  notifyTask.store(any ? this : nullptr, std::memory_order_release);
  if (!*restartDone && any) {
    *restartDone = true;
    sendTraps(NOTIFY_RESTART);
    sendEventMail(NOTIFY_RESTART);
  }
  return any ? 1 : 0;
}

void NotifyTask::checkStatusSchedule() {
  if (reloadSchedule_) {
    static const char* const kDays[8] = {"su", "mo", "tu", "we", "th", "fr", "sa", "al"};
    startMinute_ = params::intValue("notistat_tm") * 10;
    hour_ = params::intValue("notistat_h");
    weekday_ = 0;
    for (int i = 0; i < 8; ++i)
      if (params::listIs("notistat_d", kDays[i])) weekday_ = i;
    reloadSchedule_ = false;
    return;
  }
  tm local{};
  if (!clock_->localTime(&local)) return;
  if (local.tm_year + 1900 > 2009 && (weekday_ == 7 || weekday_ == local.tm_wday) &&
      hour_ == local.tm_hour && local.tm_min >= startMinute_ && local.tm_min <= startMinute_ + 9) {
    sendEventMail(NOTIFY_STATUS);
    reloadSchedule_ = true;
  }
}

// -------------------------------------------------------- traps and mails

int NotifyTask::sendTraps(uint32_t bits) {
  mailCalls().add({"sendTraps", bits, now(), {}});
  if (!trapSink_) {
    if (lockQueue()) {
      g_queue.trapPending = 0;
      unlockQueue();
    }
    return 0;
  }
  int sent = 0;
  if (bits & NOTIFY_RESTART) {
    if (params::isOn("trappup")) {
      // Warm start after a counted start, else cold start; life as the value.
      if (traps_) traps_->sendGenericTrap(startCount.load() > 0 ? 1 : 0, params::intValue("life"));
      sent = 1;
    }
  } else {
    uint32_t enabled = ~0u;
    if (!params::isOn("trapdev")) enabled &= ~0xc00u;
    if (!params::isOn("trapact")) enabled &= ~0x300u;
    if (!params::isOn("trap_pwr")) enabled &= ~NOTIFY_POWER;
    if (!params::isOn("trap_lnk")) enabled &= ~NOTIFY_LINK;
    if (!params::isOn("trap_sdunusable")) enabled &= ~0x7000000u;
    if (!params::isOn("trap_sdinout")) enabled &= ~0xc00000u;
    if (params::isOn("trap_lnk")) clock_->wait(*this, 50);
    for (int i = 0; i < NOTIFY_QUEUE_SIZE; ++i) {
      if (!lockQueue()) return 1;
      // The sender may wait for the SNMP library: never with the queue held.
      const bool due = (g_queue.trapPending & (1u << i)) && (g_queue.entries[i].bits & enabled);
      NotifyEvent entry;
      if (due) {
        entry = g_queue.entries[i];
        g_queue.trapPending &= ~(1u << i);
      }
      unlockQueue();
      if (!due) continue;
      // A trap the library cannot deliver counts as sent.
      if (traps_) traps_->sendEventTrap(trapVarbinds(entry));
      ++sent;
    }
  }
  for (auto& counter : trapsOut) {
    int v = counter.load();
    while (v != -1 && !counter.compare_exchange_weak(v, v + sent)) {
    }
  }
  return 1;
}

// ------------------------------------------------------------ control channel

void addMailCommands() {
  // The mail status as the web mail, notification and TLS pages show it: one "NAME VALUE" line
  // each, under their template names.
  // "mail check": the web mail page's "check now", a poll when the task's current wait ends.
  // "mail skip": that wait (or else the next) ends now, the time it stood for passed.
  platform::simUsb().addCommand("mail", [](const std::vector<std::string>& args) {
    if (args.size() == 2 && (args[1] == "check" || args[1] == "skip"))
      return std::string(notifyWake(args[1] == "check" ? NOTIFY_CHECK_MAIL : NOTIFY_SKIP_WAIT)
                             ? "ok\n"
                             : "error: Notify is not running\n");
    if (args.size() > 1) return std::string("error: usage: mail [check|skip]\n");
    std::string out;
    auto line = [&](const char* name, const std::string& value) {
      out += std::string(name) + " " + value + "\n";
    };
    line("emails_out", std::to_string(mailStatus.sent.load()));
    line("emails_outstat", mailStatusText(mailStatus.smtpState.load()));
    line("emails_outerr", mailStatusText(mailStatus.smtpError.load()));
    line("emails_in", std::to_string(mailStatus.received.load()));
    line("emails_instat", mailStatusText(mailStatus.pop3State.load()));
    line("emails_inerr", mailStatusText(mailStatus.pop3Error.load()));
    line("emails_spam", std::to_string(mailStatus.rejected.load()));
    line("SmtpSSL", mailStatus.tls(true));
    line("Pop3SSL", mailStatus.tls(false));
    for (int r = 0; r < 2; ++r) {
      const std::string n = std::to_string(r + 1);
      line(("NotieSOk_" + n).c_str(), std::to_string(eventMailsOk[r].load()));
      line(("NotieSKo_" + n).c_str(), std::to_string(eventMailsFailed[r].load()));
    }
    return out;
  });
}
