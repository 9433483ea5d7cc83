#pragma once
// The task "Notify": turns device events into traps at once and into event
// mails every 30 seconds, sends the weekly status mail, polls the command
// mailbox and commits what mail commands changed.
//
// Producers (the USB ports, main's link watch, the power monitor, the memory
// card) do exactly this, from any thread:
//   NotifyTask* t = notifyTask.load();
//   if (t && NotifyTask::postEvent(t, bits, port, ...)) notifyWake(bits);
#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

#include "core/buffer.h"
#include "core/task.h"
#include "maint/cardevents.h"
#include "notify/mailclient.h"
#include "notify/traps.h"

class Buffer;

// Event classes (one per queued event).
constexpr uint32_t NOTIFY_USB_CONNECT = 0x100;     // a client took a port's device
constexpr uint32_t NOTIFY_USB_DISCONNECT = 0x200;  // the client released it
constexpr uint32_t NOTIFY_USB_ATTACH = 0x400;      // a device was plugged in
constexpr uint32_t NOTIFY_USB_DETACH = 0x800;      // the device was plugged out
constexpr uint32_t NOTIFY_STATUS = 0x1000;         // periodic status mail (never queued)
constexpr uint32_t NOTIFY_RESTART = 0x2000;        // the task's start (never queued)
constexpr uint32_t NOTIFY_POWER = 0x200000;        // port: the power input word
// NOTIFY_CARD_IN, _OUT, _MISSING, _UNUSABLE, _READONLY: 0x400000 to 0x4000000 (cardevents.h).
constexpr uint32_t NOTIFY_LINK = 0x8000000;        // port: the link word
// The wake-up word of the web mail page: check the mailbox now.
constexpr uint32_t NOTIFY_CHECK_MAIL = 0x8000;
// The wake-up word that ends the task's current wait of seconds (or else its next one) at once,
// its clock stepped over what was left of it; a clock that cannot step ignores it.
constexpr uint32_t NOTIFY_SKIP_WAIT = 0x40000000;
// Wake-up bits that send traps at once.
constexpr uint32_t NOTIFY_TRAP_EVENTS = 0xff20f00;

// One queued event. Power and link events carry no texts (the fields keep
// what the slot held before).
struct NotifyEvent {
  uint32_t bits = 0;
  int32_t port = -1;
  char manufacturer[129] = {};
  char product[129] = {};
  char serial[33] = {};
  char owner[65] = {};
};

constexpr int NOTIFY_QUEUE_SIZE = 16;

// The 16 most recent events: the 17th overwrites the oldest. Bit i of a
// pending mask: entry i not yet reported in a mail / sent as a trap.
struct NotifyEventQueue {
  NotifyEvent entries[NOTIFY_QUEUE_SIZE];
  int writeIndex = 0;
  uint32_t mailPending = 0;
  uint32_t trapPending = 0;
  std::mutex mutex;
};

class NotifyTask : public MailClient, public Task {
public:
  // trapSink: whether the SNMP agent's configuration has a trap target.
  // clock: null for the real one; must outlive the task.
  // traps: the sender traps go through (the SNMP agent's); null drops them. Must outlive
  // the task.
  explicit NotifyTask(bool trapSink, NotifyClock* clock = nullptr, TrapSender* traps = nullptr);
  ~NotifyTask() override;

  // Queues an event when task (the published handle) is not null: 1 queued,
  // 0 dropped. Texts are cut to 128, 128, 32 and 64 bytes; null is "-?-".
  static int postEvent(NotifyTask* task, uint32_t bits, int32_t port, const char* manufacturer,
                       const char* product, const char* serial, const char* owner);

  // The queue lock, taken only while a task is published: 1 taken (release it
  // with unlockQueue), 0 not taken (nothing may be touched).
  static int lockQueue();
  static void unlockQueue();
  // The queue; touch it only between lockQueue and unlockQueue.
  static NotifyEventQueue& queue();

  // A mail command (mailcmd.cpp): a report for the reading commands, the parameter lines or
  // the update file behind the TAN for set and update, the help text for anything else.
  int onMail(const MailEntry& entry) override;

  // Traps of the pending events (or the restart trap for NOTIFY_RESTART)
  // through the task's trap sender; 1 when there is a trap target, else 0. Each due
  // entry is copied and its pending bit cleared under the queue lock; the
  // trap is built and sent after the lock is released.
  int sendTraps(uint32_t bits);
  // The bindings of one entry's event trap (traps.h).
  static std::vector<TrapBinding> trapVarbinds(const NotifyEvent& entry);
  // One mail to the enabled recipients of the classes in bits: the event mail of the pending
  // events, the restart mail (NOTIFY_RESTART) or the status mail (NOTIFY_STATUS). One header,
  // then the report of every class present; the subject is the last class's. Counts the mail
  // per recipient as delivered or failed. 0 when no class is present or no recipient enabled.
  int sendEventMail(uint32_t bits);
  // The event reports: each allocates its buffer and writes the header with message, then the
  // pending entries of its classes, whose mail bits it clears under the queue lock (the card
  // report appends when 4096 bytes are free).
  void reportUsbEvents(Buffer& buffer, const char* message);
  void reportPowerEvents(Buffer& buffer, const char* message);
  void reportLinkEvents(Buffer& buffer, const char* message);
  void reportCardEvents(Buffer& buffer, const char* message);

  // Waits n seconds, or until a reconfiguration, a due mailbox check or a skip.
  void waitSeconds(int n);
  // Whether notification or the mailbox is configured; publishes or withdraws
  // the handle, and announces the first activation (restart trap and mail).
  int checkActive(bool* pop3Active, bool* notifyActive, bool* restartDone);
  // The weekly status mail: weekday, hour and ten-minute window.
  void checkStatusSchedule();

protected:
  void run() override;
  int onMessage(TaskMessage& msg) override;

private:
  void trapRound(uint32_t bits);
  void replyWith(const char* message, bool help);
  int64_t now() { return clock_->ticks(); }

  NotifyClock* clock_;
  bool reloadSchedule_ = true;
  std::atomic<bool> reconfigure_{true};
  bool skipWait_ = false;  // NOTIFY_SKIP_WAIT came; the task's own thread only
  int startMinute_ = 0;
  int hour_ = 0;
  int weekday_ = 0;  // 0 Sunday .. 6 Saturday, 7 every day
  bool trapSink_;
  TrapSender* traps_;
  bool inTrapRound_ = false;
  uint32_t moreTrapBits_ = 0;  // wake-ups that came during a trap round
};

// The published handle: the running task while it notifies or polls the
// mailbox, else null.
extern std::atomic<NotifyTask*> notifyTask;
// The running task's id, -1 when none.
extern std::atomic<int> notifyTaskId;
// The second of the tick clock (ticks / 100) at which the mailbox is checked
// next; 0 until the first check.
extern std::atomic<uint32_t> nextPop3Poll;
// Event mails per recipient 1 and 2 that reached the server, and that failed.
extern std::atomic<unsigned> eventMailsOk[2];
extern std::atomic<unsigned> eventMailsFailed[2];
// Traps sent per trap target since the agent configuration was written; -1
// while the target is not configured.
extern std::atomic<int> trapsOut[2];

// Wakes the task with an event word (MSG_EVENT): 1 sent, 0 no task.
int notifyWake(uint32_t word);

// The control channel's "mail": the mail status and the event-mail counters.
void addMailCommands();
// Appends the help text of the mail commands.
void appendHelpText(Buffer& body);
// Takes the file of an update mail in place of the check and the update task (tests and the
// fuzz target): 0 taken (the descriptor is the sink's), else refused (the sink closed it).
// Null: validateUpdateFile, then startFirmwareUpdate.
using UpdateMailSink = std::function<int(int fd)>;
void setUpdateMailSink(UpdateMailSink sink);
