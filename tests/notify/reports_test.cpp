// The report texts with a fixed clock, TAN and identity (product 353): the header box, the
// port list, the parameter list, the full status, and the event mails the Notify task builds
// from its queue, taken by a sink in place of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "fixed_clock.h"
#include "core/task.h"
#include "core/utils.h"
#include "notify/notify.h"
#include "notify/reports.h"
#include "params/ptable.h"
#include "support/param_set.h"
#include "support/product_root.h"
#include "usbserver/usbport.h"

namespace {

using pmxtest::setParam;

// Registers the product root for "353" once for the whole test binary; gtest owns the environment.
// The header, serial and MAC texts expected below depend on it.
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));


// Splits the bytes from cursor over length at each CR LF. Text after the last CR LF is dropped, so
// "a\r\nb" gives only {"a"}.
std::vector<std::string> lines(const Buffer& b) {
  std::vector<std::string> out;
  const std::string text(b.cursor, size_t(b.length));
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    out.push_back(text.substr(at, end - at));
  return out;
}

std::string content(const Buffer& b) { return std::string(b.cursor, size_t(b.length)); }

// The fixture empties the identity and recipient parameters, sets a known IPv4 address and writes
// a known TAN into tanBuffer, so with FixedClock every header text is predictable.
struct Reports : testing::Test {
  FixedClock clock;

  void SetUp() override {
    for (const char* name : {"sys_name", "sys_descr", "sys_contact", "mailto_1", "mailto_2"})
      ptable::find(name)->set("", -1);
    ptable::find("ip_addr")->set("192.0.2.10", -1);
    snprintf(tanBuffer, sizeof tanBuffer, "%s", "Tan0123456789xyZ");
  }
};

// After the banner line, the box takes 14 lines, the last one empty. Every line except that empty
// one must be exactly 67 characters wide. The test also expects the firmware, uptime and TAN
// lines, and no Description line because sys_descr was emptied.
TEST_F(Reports, HeaderBoxLinesAreSixtySevenColumns) {
  setParam("sys_name", "bar");
  setParam("sys_contact", "ops");
  Buffer b;
  ASSERT_TRUE(b.alloc(4096));
  writeReportHeader(b, "Restart", &clock);
  const auto all = lines(b);
  ASSERT_GT(all.size(), 16u);
  EXPECT_EQ(all[0], "#######################   USB Device Server  Server########################");
  // The earlier ASSERT_GT on 16 lines guarantees that begin()+15 is in range.
  const std::vector<std::string> box(all.begin() + 1, all.begin() + 15);
  const std::vector<std::string> expected = {
      "##                                                               ##",
      "##   Device        : USB Device Server 353                       ##",
      "##   Default name  : PMX353                                      ##",
      "##   Host name     : bar                                         ##",
      "##   Contact person: ops                                         ##",
      "##   Serial number : 27820200635301                              ##",
      "##   MAC address   : 02:4B:52:00:03:53                           ##",
      "##   IPv4 address  : 192.0.2.10                                  ##",
      "##   Date/Time     : 2024-01-07 07:50:00  UTC+1:00 EU            ##",
      "##                                                               ##",
      "##   Restart                                                     ##",
      "##                                                               ##",
      "###################################################################",
      "",
  };
  EXPECT_EQ(box, expected);
  // The bound i + 1 < size skips the final empty line, which is not part of the box.
  for (size_t i = 0; i + 1 < box.size(); ++i) EXPECT_EQ(box[i].size(), 67u) << box[i];
  const std::string text = content(b);
  EXPECT_NE(text.find("\tFirmware version : 353."), std::string::npos);
  EXPECT_NE(text.find("\r\n\tUptime           : P0DT00:16:40 (PnDaysTimeHH:MM:SS)\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("\r\n\tTAN              = Tan0123456789xyZ\r\n\r\n"), std::string::npos);
  EXPECT_EQ(text.find("Description"), std::string::npos);
}

// The expected lengths show what is stripped: "USB Device Server 353" gives 18, the length of "USB
// Device Server " with its space kept. "PS-12-3" gives 2 because dashes are stripped along with
// digits. An all-digit name or an empty one gives 0.
TEST(ProductBase, TrailingDigitsAndDashes) {
  EXPECT_EQ(productBaseLength("USB Device Server 353"), 18);
  EXPECT_EQ(productBaseLength("PS-12-3"), 2);
  EXPECT_EQ(productBaseLength("353"), 0);
  EXPECT_EQ(productBaseLength(""), 0);
}

// The port table's records for one test: states and port numbers, put back afterwards.
struct PortTable {
  // Saves portRecordCount, then writes each record's state and port number into the first entries
  // of usbPortTable. The records must fit in that table.
  explicit PortTable(std::vector<std::pair<UsbPortState, int>> records)
      : savedCount(portRecordCount) {
    portRecordCount = int(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
      usbPortTable[i].state = records[i].first;
      usbPortTable[i].portNumber = records[i].second;
    }
  }
  // Marks the test's records empty before restoring the saved count. The loop uses the test's
  // count, not the saved one; port numbers are left as they are.
  ~PortTable() {
    for (int i = 0; i < portRecordCount; ++i) usbPortTable[i].state = PORT_EMPTY;
    portRecordCount = savedCount;
  }
  int savedCount;
};

// Only available and connected records are listed, so ports 3 (empty) and 4 (gone) never appear. A
// tag is shown quoted after the port number, and a missing manufacturer shows as "-". When a port
// has two status lines, as with keyids here, the second line has a blank label.
TEST_F(Reports, PortListShowsEachHeldRecordWithItsSettings) {
  PortTable table({{PORT_AVAILABLE, 1}, {PORT_CONNECTED, 2}, {PORT_EMPTY, 3}, {PORT_GONE, 4},
                   {PORT_AVAILABLE, 5}, {PORT_AVAILABLE, 6}});
  setParam("zem_tag_1", "front");
  ptable::find("usb_manu_1")->set("Northwind Printing", -1);
  ptable::find("usb_prod_1")->set("Inkline 200", -1);
  ptable::find("usb_sern_1")->set("NW2000123", -1);
  ptable::find("usb_owner_1")->set("available", -1);
  ptable::find("usb_owner_2")->set("192.0.2.1", -1);
  setParam("zem_accctrl_1", "keyids");
  setParam("zem_sec_2", "on");
  setParam("zem_accctrl_5", "ids");
  setParam("zem_accctrl_6", "key");
  setParam("zem_sec_6", "on");
  Buffer b;
  ASSERT_TRUE(b.alloc(8192));
  writePortList(b);
  const std::string text = content(b);
  // rfind from position 0 can only match at 0, so this checks that the report starts with the
  // given text.
  EXPECT_EQ(text.rfind("\r\n=== USB Devices ===================================================\r\n"
                       "\r\n Port  1 \"front\":\r\n ---------\r\n"
                       " Manufacturer : Northwind Printing\r\n Product      : Inkline 200\r\n"
                       " Serial       : NW2000123\r\n Device status: available\r\n"
                       " Port status  : port key control set\r\n"
                       "              : device allocation set\r\n"
                       "\r\n Port  2:\r\n",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(" Device status: Occupied by 192.0.2.1\r\n Port status  : data encryption "
                      "set\r\n"),
            std::string::npos);
  EXPECT_EQ(text.find("Port  3"), std::string::npos);
  EXPECT_EQ(text.find("Port  4"), std::string::npos);
  EXPECT_NE(text.find("\r\n Port  5:\r\n ---------\r\n Manufacturer : -\r\n"), std::string::npos);
  EXPECT_NE(text.find(" Port status  : device allocation set\r\n\r\n Port  6"), std::string::npos);
  EXPECT_NE(text.find(" Port status  : port key control set\r\n              : data encryption "
                      "set\r\n"),
            std::string::npos);
  // Puts the changed parameters back so later tests in this binary start from their defaults.
  for (const char* name : {"zem_accctrl_1", "zem_accctrl_5", "zem_accctrl_6"}) setParam(name, "---");
  for (const char* name : {"zem_sec_2", "zem_sec_6"}) setParam(name, "off");
  ptable::find("zem_tag_1")->set("", -1);
}

// The parameter list: stored, served parameters only, names padded to the longest, secrets
// hidden.
TEST_F(Reports, ParameterListLeavesOutStatusVolatileHiddenAndUnservedOnes) {
  setParam("pop3_pwd", "hunter2");
  Buffer b;
  // With true, writeFullStatus writes the parameter-list variant: its header says "Parmeter list"
  // and it has no memory section.
  writeFullStatus(b, true, &clock);
  const std::string text = content(b);
  EXPECT_NE(text.find("##   Parmeter list"), std::string::npos);
  EXPECT_EQ(text.find("Memory info"), std::string::npos);
  const size_t start = text.find("=== Params info");
  ASSERT_NE(start, std::string::npos);
  std::vector<std::string> params;
  bool inSection = false;
  for (const auto& l : lines(b)) {
    // The flag latches at the Params info heading. From then on, every line that starts with a tab
    // counts as a parameter line.
    inSection = inSection || l.find("=== Params info") == 0;
    if (inSection && l.size() > 1 && l[0] == '\t') params.push_back(l);
  }
  ASSERT_GT(params.size(), 100u);
  // Each line is a tab, then the name padded to the longest listed name, then " = ". The separator
  // therefore starts at index longest + 1, where longest is measured over the parameters without
  // any of the masked flags.
  const size_t column = params[0].find(" = ");
  int count = 0;
  Param** all = ptable::getAll(&count);
  size_t longest = 0;
  for (int i = 0; i < count; ++i)
    if (!(all[i]->flags() & (0x1 | 0x2 | 0x20 | 0x1000000)))
      longest = std::max(longest, strlen(all[i]->name()));
  EXPECT_EQ(column, longest + 1);
  std::vector<std::string> names;
  for (const auto& l : params) {
    EXPECT_EQ(l.find(" = "), column) << l;
    // The name runs from after the tab up to the first space of the padding.
    names.push_back(l.substr(1, l.find(' ') - 1));
  }
  auto listed = [&](const char* name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  EXPECT_TRUE(listed("pop3_pwd"));
  EXPECT_TRUE(listed("smtp_srv"));
  EXPECT_FALSE(listed("life"));        // status
  EXPECT_FALSE(listed("usb_manu_1"));  // status and volatile
  EXPECT_FALSE(listed("ntp_update"));  // not served by SNMP
  // The password is listed with its value masked as "****", and the stored text never appears
  // anywhere in the report.
  EXPECT_NE(text.find(" = **** \r\n"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  ptable::find("pop3_pwd")->set("", -1);
}

// Blocks in wait(-1, 0), so the task is alive when the thread list is written. The test ends it
// afterwards with MSG_TERMINATE.
class IdleTask : public Task {
public:
  IdleTask() : Task("ReportProbe") {}

protected:
  void run() override { wait(-1, 0); }
};

TEST_F(Reports, FullStatusHasMemoryLinesAndOneLinePerTask) {
  auto* probe = new IdleTask;
  ASSERT_GT(probe->start(TASK_STACK), 0);
  Buffer b;
  writeFullStatus(b, false, &clock);
  TaskMessage end;
  end.code = MSG_TERMINATE;
  Task::sendById(probe->id(), end);
  const std::string text = content(b);
  EXPECT_NE(text.find("##   FullStatus"), std::string::npos);
  EXPECT_NE(text.find("=== Memory info ===================================================\r\n"
                      "\r\n\tMemTotal:"),
            std::string::npos);
  EXPECT_NE(text.find("=== Thread info ===================================================\r\n\r\n"
                      " No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n"
                      " --------+---------------------+-------------+-----------\r\n"),
            std::string::npos);
  int taskLines = 0;
  // " No:   Id" is 9 characters, so a task row has its '|' before the name at index 9. The alive
  // column must read under one minute.
  for (const auto& l : lines(b))
    if (l.find("|ReportProbe          | ") == 9 && l.find("/ -  |   0::00:00:") != std::string::npos)
      ++taskLines;
  EXPECT_EQ(taskLines, 1) << text.substr(text.find("Thread info"), 600);
  // The thread section must come before the parameter section.
  EXPECT_LT(text.find("Thread info"), text.find("Params info"));
}

// ---- event mails ----------------------------------------------------------------------

struct Mail {
  std::vector<std::string> to;
  std::string subject, body;
};

// The task is never started; it serves only for its queue and its mails. It is installed as
// notifyTask, and the sink records each mail and reports success with 1. Both mail counters start
// at zero.
struct EventMails : Reports {
  NotifyTask* task = nullptr;
  std::vector<Mail> sent;

  void SetUp() override {
    Reports::SetUp();
    task = new NotifyTask(false, &clock);  // never started: its queue and its mails
    notifyTask = task;
    setMailSink([this](const std::vector<std::string>& to, const std::string& subject,
                       const std::string& body) {
      sent.push_back({to, subject, body});
      return 1;
    });
    for (auto& n : eventMailsOk) n = 0;
    for (auto& n : eventMailsFailed) n = 0;
  }
  void TearDown() override {
    setMailSink(nullptr);
    // The event queue is shared through static accessors, so entries and pending masks left by one
    // test would otherwise still be pending in the next. It is emptied only if the lock is taken.
    if (NotifyTask::lockQueue()) {
      NotifyEventQueue& q = NotifyTask::queue();
      for (NotifyEvent& e : q.entries) e = NotifyEvent{};
      q.writeIndex = 0;
      q.mailPending = q.trapPending = 0;
      NotifyTask::unlockQueue();
    }
    notifyTask = nullptr;
    delete task;
    for (const char* name : {"noti_dev_1", "noti_dev_2", "noti_act_1", "noti_pwr_1", "noti_lnk_1",
                             "noti_sdinout_1", "noti_pup_1"})
      ptable::find(name)->set("off", -1);
  }
  // Posts with fixed device texts; the ASSERT inside this void helper ends only the helper on
  // failure.
  void post(uint32_t bits, int port, const char* owner = nullptr) {
    ASSERT_EQ(NotifyTask::postEvent(task, bits, port, "Northwind Printing", "Inkline 200",
                                    "NW2000123", owner),
              1);
  }
  // ORs the bits of every queue entry whose index is still set in mailPending, under the queue
  // lock; 0 means no entry is still waiting for a mail.
  uint32_t pendingBits() {
    uint32_t bits = 0;
    NotifyTask::lockQueue();
    for (int i = 0; i < NOTIFY_QUEUE_SIZE; ++i)
      if (NotifyTask::queue().mailPending & (1u << i)) bits |= NotifyTask::queue().entries[i].bits;
    NotifyTask::unlockQueue();
    return bits;
  }
  // Restarts the search one past each match, so overlapping occurrences are counted too.
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// With the power-up switch on, a restart mail goes only to recipient 1. Its subject carries the
// name, the address and the fixed time with trailing padding. The body has one banner, the Restart
// line and the port list, and the success counter for recipient 1 becomes 1.
TEST_F(EventMails, RestartMailSubjectAndStatusReport) {
  setParam("sys_name", "bar");
  setParam("mailto_1", "ops@peer.test");
  setParam("noti_pup_1", "on");
  PortTable table({{PORT_AVAILABLE, 1}});
  EXPECT_EQ(task->sendEventMail(NOTIFY_RESTART), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, std::vector<std::string>{"ops@peer.test"});
  EXPECT_EQ(sent[0].subject,
            "Restart USB Device Server 353: \"bar\" (192.0.2.10) at 07.01.2024 07:50:00 "
            "UTC+1:00 EU             ");
  EXPECT_EQ(count(sent[0].body, "#######################   "), 1u);
  EXPECT_NE(sent[0].body.find("##   Restart     "), std::string::npos);
  EXPECT_NE(sent[0].body.find("=== USB Devices ==="), std::string::npos);
  EXPECT_NE(sent[0].body.find("\r\n Port  1"), std::string::npos);
  EXPECT_EQ(eventMailsOk[0].load(), 1u);
}

// Which classes go to whom, under which subject, with which sections.
TEST_F(EventMails, ClassesRecipientsSubjectsAndSections) {
  struct Row {
    const char* what;
    std::vector<const char*> on;   // switches set
    const char* mailto1;
    const char* mailto2;
    std::vector<std::pair<uint32_t, int>> events;
    std::vector<std::string> to;   // empty: no mail
    const char* subject;
    std::vector<const char*> body;  // in this order
    std::vector<const char*> absent;
  };
  const Row rows[] = {
      {"attach and connect",
       {"noti_dev_1", "noti_act_1"}, "ops@peer.test", "",
       {{NOTIFY_USB_ATTACH, 1}, {NOTIFY_USB_CONNECT, 1}},
       {"ops@peer.test"},
       "USB devices status changed ",
       {"=== USB Devices ===", " Device status: recently attached\r\n",
        " Device status: recently connected by 192.0.2.1\r\n"},
       {"Power supplies"}},
      {"power and detach in one batch",
       {"noti_dev_1", "noti_pwr_1"}, "ops@peer.test", "",
       {{NOTIFY_POWER, 1}, {NOTIFY_USB_DETACH, 1}},
       {"ops@peer.test"},
       "Power supply ",
       {"=== USB Devices ===", "\r\n Port  1:\r\n ---------\r\n Manufacturer : Northwind Printing",
        " Device status: recently detached\r\n", "=== Power supplies ===",
        "\r\n Left  power supply is switched off\r\n Right power supply is switched on\r\n "},
       {}},
      {"recipient 1 without address",
       {"noti_dev_1"}, "", "",
       {{NOTIFY_USB_ATTACH, 2}},
       {},
       nullptr,
       {},
       {}},
      {"recipient 2 only",
       {"noti_dev_1", "noti_dev_2"}, "", "b@peer.test",
       {{NOTIFY_USB_ATTACH, 2}},
       {"b@peer.test"},
       "USB devices changed ",
       {"\r\n Port  2:"},
       {}},
      {"card removed",
       {"noti_sdinout_1"}, "ops@peer.test", "",
       {{NOTIFY_CARD_OUT, 0}},
       {"ops@peer.test"},
       "SDCard is plugged out ",
       {"\r\n\tAn SD card has been removed.\r\n\tThe SD card has been removed from the USB Device "
        "Server  server. Reconnect the SD card.\r\n",
        "\r\n ---------\r\n Manufacturer : Northwind Printing\r\n Product      : Inkline 200\r\n"
        " Device label : NW2000123\r\n"},
       {"=== USB Devices"}},
      {"link of both connectors",
       {"noti_lnk_1"}, "ops@peer.test", "",
       {{NOTIFY_LINK, 0x10}},
       {"ops@peer.test"},
       "Network link ",
       {"=== Network links ===", "\r\n Left  RJ-45 network connector: link established"
                                 "\r\n Right RJ-45 network connector: no link\r\n "},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    sent.clear();
    for (int r = 0; r < 2; ++r) eventMailsOk[r] = 0;
    for (const char* name : row.on) setParam(name, "on");
    ptable::find("mailto_1")->set(row.mailto1, -1);
    ptable::find("mailto_2")->set(row.mailto2, -1);
    uint32_t bits = 0;
    for (const auto& [b, port] : row.events) {
      post(b, port, "192.0.2.1");
      bits |= b;
    }
    const int r = task->sendEventMail(bits);
    // When no recipient has an address, no mail reaches the sink and sendEventMail returns 0.
    if (row.to.empty()) {
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].to, row.to);
      EXPECT_EQ(sent[0].subject.rfind(row.subject, 0), 0u) << sent[0].subject;
      EXPECT_EQ(count(sent[0].body, "#######################   "), 1u);
      size_t at = 0;
      for (const char* part : row.body) {
        const size_t found = sent[0].body.find(part, at);
        EXPECT_NE(found, std::string::npos) << part << "\n" << sent[0].body;
        if (found != std::string::npos) at = found;
      }
      for (const char* part : row.absent) EXPECT_EQ(sent[0].body.find(part), std::string::npos);
      EXPECT_EQ(pendingBits(), 0u);  // every reported entry is cleared
      // Counter index 1 belongs to mailto_2. Only the recipient that got the mail may have its
      // success counter at 1.
      const bool second = row.to[0] == "b@peer.test";
      EXPECT_EQ(eventMailsOk[second ? 1 : 0].load(), 1u);
      EXPECT_EQ(eventMailsOk[second ? 0 : 1].load(), 0u);
    }
    // The fixture's TearDown and SetUp run only once per TEST_F, so they are called here to reset
    // the queue, switches, sink and task between rows.
    TearDown();
    SetUp();
  }
}

TEST_F(EventMails, DeviceTextsCannotBreakAReportLine) {
  setParam("mailto_1", "ops@peer.test");
  setParam("noti_dev_1", "on");
  // The device texts contain CR LF, a lone dot line, a DEL byte and a tab.
  ASSERT_EQ(NotifyTask::postEvent(task, NOTIFY_USB_ATTACH, 1, "Evil\r\n.\r\nRSET", "p\x7f", "s\t1",
                                  nullptr),
            1);
  EXPECT_EQ(task->sendEventMail(NOTIFY_USB_ATTACH), 1);
  ASSERT_EQ(sent.size(), 1u);
  // CR, LF and DEL each become '?' while the tab is kept. "Evil\r\n.\r\nRSET" therefore stays on
  // one report line, and no line holds only a dot.
  EXPECT_NE(sent[0].body.find(" Manufacturer : Evil??.??RSET\r\n Product      : p?\r\n"
                              " Serial       : s\t1\r\n"),
            std::string::npos);
}

TEST_F(EventMails, AFailedMailCountsPerRecipient) {
  // Replaces the fixture's sink with one that reports failure for every mail.
  setMailSink([](const std::vector<std::string>&, const std::string&, const std::string&) {
    return 0;
  });
  setParam("mailto_1", "a@peer.test");
  setParam("mailto_2", "b@peer.test");
  setParam("noti_dev_1", "on");
  setParam("noti_dev_2", "on");
  post(NOTIFY_USB_ATTACH, 1);
  // sendEventMail still returns 1, while each recipient's failure counter rises by one and neither
  // success counter moves.
  EXPECT_EQ(task->sendEventMail(NOTIFY_USB_ATTACH), 1);
  EXPECT_EQ(eventMailsFailed[0].load(), 1u);
  EXPECT_EQ(eventMailsFailed[1].load(), 1u);
  EXPECT_EQ(eventMailsOk[0].load(), 0u);
}

}  // namespace
