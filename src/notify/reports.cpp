/*
 * Builds the report texts of the mails in Buffers and sends event mails. The event sections drain
 * queue entries through takeEntries, which clears each taken entry's mail-pending bit under the
 * queue lock, so an entry appears in one mail only. writePortList instead reads the ports' current
 * state through the reportedPort hook. Each report function allocates its buffer, then writes
 * writeReportHeader followed by its sections. sendEventMail picks the recipients and subject from
 * kMailClasses, sizes one body for all classes present, and counts sent and failed mails per
 * recipient.
 */
#include "notify/reports.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/process.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "notify/hooks.h"
#include "notify/notify.h"
#include "params/lookup.h"
#include "params/product.h"

namespace {

constexpr const char* kBoxBlank = "##                                                               ##\r\n";
constexpr const char* kBoxEnd = "###################################################################\r\n";
constexpr const char* kUsbSection =
    "\r\n=== USB Devices ===================================================\r\n";

NotifyClock& clockOr(NotifyClock* clock) { return clock ? *clock : systemNotifyClock(); }

// A parameter's text form, control characters made safe; "" when it does not exist.
std::string paramText(Param* p) {
  if (!p) return {};
  char text[2048] = "";
  // A negative result from getText gives "" rather than whatever the buffer holds.
  if (p->getText(text, sizeof text) < 0) return {};
  return mailSafeText(text);
}
std::string paramText(const char* name) { return paramText(ptable::find(name)); }

std::string safe(const char* text) { return mailSafeText(text); }

// "<base> Server" of the product name.
std::string serverName() {
  const char* name = productParams().product_name;
  // Example: the product name "XY-12" has base length 2, giving "XY Server".
  return safe((std::string(name, size_t(productBaseLength(name))) + " Server").c_str());
}

// The entries of the given classes that wait for a mail, oldest first; their mail bits are
// cleared. The queue lock is held only for this.
std::vector<NotifyEvent> takeEntries(uint32_t classes) {
  std::vector<NotifyEvent> taken;
  taken.reserve(NOTIFY_QUEUE_SIZE);
  // When the lock cannot be taken, nothing is taken and no pending bit is cleared, so the entries
  // stay for a later mail.
  if (!NotifyTask::lockQueue()) return taken;
  NotifyEventQueue& q = NotifyTask::queue();
  for (int k = 0; k < NOTIFY_QUEUE_SIZE; ++k) {
    // The loop starts at writeIndex and wraps once through every slot of the ring.
    const int i = (q.writeIndex + k) % NOTIFY_QUEUE_SIZE;
    // An entry is taken only when it still waits for a mail and shares a bit with classes. Taking
    // it clears just its own pending bit, so the same entry cannot go into two mails.
    if ((q.mailPending & (1u << i)) && (q.entries[i].bits & classes)) {
      taken.push_back(q.entries[i]);
      q.mailPending &= ~(1u << i);
    }
  }
  NotifyTask::unlockQueue();
  return taken;
}

// "\r\n Port %2d", the port's tag in quotes when it has one, and the underline.
void writePortTitle(Buffer& b, int port) {
  b.appendf("\r\n Port %2d", port);
  Param* tag = params::member("zem_tag_", port);
  // A tag parameter without a value adds nothing, so the title is just the port number.
  if (tag && tag->hasValue()) b.appendf(" \"%s\"", paramText(tag).c_str());
  b.appendf(":\r\n ---------\r\n");
}

void appendUsbEvents(Buffer& b) {
  b.appendf("%s", kUsbSection);
  // 0xf00 covers the two USB rows of kMailClasses, 0xc00 and 0x300.
  for (const NotifyEvent& e : takeEntries(0xf00)) {
    writePortTitle(b, e.port);
    b.appendf(" Manufacturer : %s\r\n", safe(e.manufacturer).c_str());
    b.appendf(" Product      : %s\r\n", safe(e.product).c_str());
    b.appendf(" Serial       : %s\r\n", safe(e.serial).c_str());
    // Connect and disconnect share one line that carries the owner text. Attach and detach each
    // add a line of their own, so an entry with several bits gets several status lines.
    if (e.bits & (NOTIFY_USB_CONNECT | NOTIFY_USB_DISCONNECT))
      b.appendf(" Device status: recently %s %s\r\n",
                e.bits & NOTIFY_USB_CONNECT ? "connected by" : "disconnected from",
                safe(e.owner).c_str());
    if (e.bits & NOTIFY_USB_ATTACH) b.appendf(" Device status: recently attached\r\n");
    if (e.bits & NOTIFY_USB_DETACH) b.appendf(" Device status: recently detached\r\n");
  }
}

void appendPowerEvents(Buffer& b) {
  b.appendf("\r\n=== Power supplies ===================================================\r\n");
  for (const NotifyEvent& e : takeEntries(NOTIFY_POWER)) {
    // Port bit 2 is the left supply and bit 1 the right one. Port 2, for example, prints left on
    // and right off.
    b.appendf("\r\n Left  power supply is switched %s", e.port & 2 ? "on" : "off");
    b.appendf("\r\n Right power supply is switched %s\r\n ", e.port & 1 ? "on" : "off");
  }
}

void appendLinkEvents(Buffer& b) {
  b.appendf("\r\n=== Network links ===================================================\r\n");
  auto state = [](int word, int bit) { return word & bit ? "link established" : "no link"; };
  // The product with two network connectors reports both.
  const bool two = productParams().product_id == 353;
  for (const NotifyEvent& e : takeEntries(NOTIFY_LINK)) {
    if (two) {
      b.appendf("\r\n Left  RJ-45 network connector: %s", state(e.port, 0x10));
      b.appendf("\r\n Right RJ-45 network connector: %s\r\n ", state(e.port, 0x01));
    } else {
      b.appendf("\r\n RJ-45 network connector: %s\r\n ", state(e.port, 0x10));
    }
  }
}

void appendCardEvents(Buffer& b) {
  const char* name = productParams().product_name;
  const int base = productBaseLength(name);
  // 0x7c00000 covers both memory-card rows of kMailClasses. One entry can carry several card bits,
  // and each adds its paragraph before the device lines.
  for (const NotifyEvent& e : takeEntries(0x7c00000)) {
    if (e.bits & NOTIFY_CARD_IN)
      b.appendf("\r\n\tAn SD card has been connected to the %.*s server.\r\n\tThe SD card will be "
                "used to back up parameters.\r\n",
                base, name);
    if (e.bits & NOTIFY_CARD_READONLY)
      b.appendf("\r\n\tThe SD card cannot be used because it is write protected.\r\n\tDeclare the "
                "SD card read/write by moving the write-protection notch.\r\n");
    if (e.bits & NOTIFY_CARD_OUT) {
      b.appendf("\r\n\tAn SD card has been removed.");
      b.appendf("\r\n\tThe SD card has been removed from the %.*s server. Reconnect the SD "
                "card.\r\n",
                base, name);
    }
    if (e.bits & NOTIFY_CARD_UNUSABLE)
      b.appendf("\r\n\tThe SD card cannot be used because it has the wrong file format and/or is "
                "write protected.\r\n\tFormat to FAT32 and/or declare the SD card read/write by "
                "moving the write-protection notch.\r\n");
    b.appendf("\r\n ---------\r\n");
    b.appendf(" Manufacturer : %s\r\n", safe(e.manufacturer).c_str());
    b.appendf(" Product      : %s\r\n", safe(e.product).c_str());
    b.appendf(" Device label : %s\r\n", safe(e.serial).c_str());
  }
}

// The mail classes in the order they are examined: the subject is the last one present.
struct MailClass {
  uint32_t bits;
  const char* switch1;
  const char* switch2;
  const char* subject;
};
// Example: bits in classes 0x400 and NOTIFY_RESTART give the subject "Restart", and the recipient
// switches of both rows can add a recipient. Rows with a null subject get theirs from subjectOf.
constexpr MailClass kMailClasses[] = {
    {0xc00, "noti_dev_1", "noti_dev_2", "USB devices changed"},
    {0x300, "noti_act_1", "noti_act_2", "USB devices status changed"},
    {NOTIFY_POWER, "noti_pwr_1", "noti_pwr_2", "Power supply"},
    {NOTIFY_LINK, "noti_lnk_1", "noti_lnk_2", "Network link"},
    {0xc00000, "noti_sdinout_1", "noti_sdinout_2", nullptr},
    {0x7000000, "noti_sdunusable_1", "noti_sdunusable_2", nullptr},
    {NOTIFY_STATUS, "noti_stat_1", "noti_stat_2", "status information"},
    {NOTIFY_RESTART, "noti_pup_1", "noti_pup_2", "Restart"},
};

const char* subjectOf(const MailClass& c, uint32_t bits) {
  if (c.subject) return c.subject;
  // For the plug row, the subject follows NOTIFY_CARD_OUT. The only other null-subject row,
  // 0x7000000, follows NOTIFY_CARD_MISSING.
  if (c.bits == 0xc00000)
    return bits & NOTIFY_CARD_OUT ? "SDCard is plugged out" : "SDCard is plugged in";
  return bits & NOTIFY_CARD_MISSING ? "SDCard is missing" : "SDCard is unusable";
}

}  // namespace

int reportBufferSize() {
  const uint32_t ports = productParams().usb_ports_phy;
  // Example: 8 physical ports give 2048 * 8 + 4096 = 20480 bytes. Six or fewer ports always give
  // 16384.
  return ports <= 6 ? 16384 : int(2048 * ports + 4096);
}

int productBaseLength(const char* name) {
  int n = name ? int(strlen(name)) : 0;
  while (n > 0 && ((name[n - 1] >= '0' && name[n - 1] <= '9') || name[n - 1] == '-')) --n;
  return n;
}

std::string timeZoneLabel() {
  auto* zone = static_cast<P3List*>(ptable::find("ntp_tzone"));
  if (!zone) return {};
  const int32_t selection = zone->selection();
  // A negative or out-of-range selection gives "", so getTextAt is only ever asked for one of the
  // zone's options.
  if (selection < 0 || selection >= zone->count()) return {};
  char label[128] = "";
  zone->getTextAt(0x20000 | uint32_t(selection), label, sizeof label);
  return safe(label);
}

void writeReportHeader(Buffer& b, const char* message, NotifyClock* clock) {
  NotifyClock& c = clockOr(clock);
  tm local{};
  // Without a local time nothing at all is written. A caller that goes on appending therefore
  // produces a report with no header.
  if (!c.localTime(&local)) return;
  const ProductParams& product = productParams();
  b.appendf("#######################   %-17s########################\r\n", serverName().c_str());
  b.appendf("%s", kBoxBlank);
  // %-42s pads short values but does not cut long ones; a long value pushes the closing "##" to
  // the right.
  b.appendf("##   Device        : %-42s  ##\r\n", safe(product.product_name).c_str());
  b.appendf("##   Default name  : %-42s  ##\r\n", safe(product.default_name).c_str());
  const struct {
    const char* label;
    const char* name;
  } optional[] = {{"Host name     ", "sys_name"},
                  {"Description   ", "sys_descr"},
                  {"Contact person", "sys_contact"}};
  // Host name, description and contact lines appear only for parameters that have a value, so the
  // box grows or shrinks by up to three lines.
  for (const auto& line : optional)
    if (params::hasValue(line.name))
      b.appendf("##   %s: %-42s  ##\r\n", line.label, paramText(line.name).c_str());
  // The serial number is the project, year, month and serial number run together, zero-padded to
  // 3, 4, 2 and 5 digits.
  b.appendf("##   Serial number : %03d%04d%02d%05u                              ##\r\n",
            int(product.hw_project), int(product.year), int(product.month), product.serial_no);
  const uint8_t* mac = product.ethaddr0;
  char macText[18];
  snprintf(macText, sizeof macText, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
           mac[3], mac[4], mac[5]);
  b.appendf("##   MAC address   : %-42s  ##\r\n", macText);
  b.appendf("##   IPv4 address  : %-42s  ##\r\n", paramText("ip_addr").c_str());
  b.appendf("##   Date/Time     : ");
  b.appendf("%04d-%02d-%02d %02d:%02d:%02d  %-22s ##\r\n", local.tm_year + 1900, local.tm_mon + 1,
            local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, timeZoneLabel().c_str());
  b.appendf("%s", kBoxBlank);
  b.appendf("##   %-58s  ##\r\n", safe(message).c_str());
  b.appendf("%s", kBoxBlank);
  b.appendf("%s", kBoxEnd);

  const SoftwareInfo& software = softwareInfo();
  b.appendf("\r\n\tSoftware version : %d.%d.%d %s\r\n", int(software.version),
            int(software.release), int(software.subrelease), "");
  b.appendf("\tFirmware version : %d.%d\r\n", int(product.product_id),
            int(firmwareParams().firmware_version));
  // Example: 93784 seconds of uptime print as P1DT02:03:04.
  const int64_t seconds = c.ticks() / TICKS_PER_SECOND;
  b.appendf("\r\n\tUptime           : P%dDT%02d:%02d:%02d (PnDaysTimeHH:MM:SS)\r\n",
            int(seconds / 86400), int(seconds / 3600 % 24), int(seconds / 60 % 60),
            int(seconds % 60));
  b.appendf("\tRestarts         : %d\r\n", params::intValue("life"));
  b.appendf("\tWarm starts      : %d\r\n", startCount.load());
  // The TAN is copied into a local array and terminated in its last byte, so printing never reads
  // past tanBuffer even when it holds no terminator.
  char tan[sizeof tanBuffer];
  memcpy(tan, tanBuffer, sizeof tan);
  tan[sizeof tan - 1] = 0;
  b.appendf("\r\n\tTAN              = %s\r\n\r\n", tan);
}

void writePortList(Buffer& b) {
  b.appendf("%s", kUsbSection);
  ReportedPort record;
  const auto reportedPort = notifyHooks().reportedPort;
  // Without a reportedPort hook, only the section title is written. With one, the loop ends at the
  // first index the hook refuses.
  for (int i = 0; reportedPort && reportedPort(i, record); ++i) {
    if (!record.present) continue;
    // The parameters are numbered from 1 by list index, while the title uses the port number the
    // record reports.
    const int n = i + 1;
    writePortTitle(b, record.port);
    const struct {
      const char* label;
      const char* prefix;
    } texts[] = {{" Manufacturer :", "usb_manu_"},
                 {" Product      :", "usb_prod_"},
                 {" Serial       :", "usb_sern_"}};
    for (const auto& t : texts) {
      Param* p = params::member(t.prefix, n);
      b.appendf("%s %s\r\n", t.label, p ? paramText(p).c_str() : "-");
    }
    b.appendf(" Device status: ");
    if (Param* owner = params::member("usb_owner_", n)) {
      // A connected device prints "Occupied by" and the owner text; otherwise the owner text is
      // printed alone. Without an owner parameter, the status stays empty.
      if (record.connected)
        b.appendf("Occupied by %s", paramText(owner).c_str());
      else
        b.appendf("%s", paramText(owner).c_str());
    }
    b.appendf("\r\n");
    bool status = false;
    // The first status line carries the " Port status  :" label and later ones an aligned blank
    // label. A port with none of the settings prints no status line.
    auto statusLine = [&](const char* text) {
      b.appendf("%s%s\r\n", status ? "              :" : " Port status  :", text);
      status = true;
    };
    if (auto* access = static_cast<P3List*>(params::member("zem_accctrl_", n))) {
      if (access->is("key") || access->is("keyids")) statusLine(" port key control set");
      if (access->is("ids") || access->is("keyids")) statusLine(" device allocation set");
    }
    Param* secure = params::member("zem_sec_", n);
    if (secure && secure->isOn()) statusLine(" data encryption set");
  }
}

void writeStatusReport(Buffer& b, const char* message, NotifyClock* clock) {
  // When allocation fails, nothing is written.
  if (!b.alloc(reportBufferSize())) return;
  writeReportHeader(b, message, clock);
  writePortList(b);
}

void writeFullStatus(Buffer& b, bool parametersOnly, NotifyClock* clock) {
  if (!b.alloc(reportBufferSize())) return;
  writeReportHeader(b, parametersOnly ? "Parmeter list" : "FullStatus", clock);
  if (!parametersOnly) {
    b.appendf("\r\n=== Memory info ===================================================\r\n\r\n");
    if (FILE* f = fopen("/proc/meminfo", "r")) {
      char line[129];
      // Lines longer than 128 characters are read in pieces, and each piece prints as its own
      // tab-indented line. strcspn drops the line end so that every line ends in "\r\n" instead.
      while (fgets(line, sizeof line, f)) {
        size_t n = strcspn(line, "\r\n");
        b.appendf("\t%.*s\r\n", int(n), line);
      }
      fclose(f);
    }
    b.appendf("\r\n=== Thread info ===================================================\r\n\r\n");
    writeTaskTable(b);
  }
  b.appendf("\r\n=== Params info ===================================================\r\n\r\n");
  int count = 0;
  Param** all = ptable::getAll(&count);
  constexpr uint32_t kLeftOut = 0x1 | 0x2 | 0x20 | 0x1000000;
  int width = 0;
  // This first pass finds the longest listed name so that every "=" lines up. Both passes skip
  // null entries and parameters with any kLeftOut flag.
  for (int i = 0; i < count; ++i)
    if (all[i] && !(all[i]->flags() & kLeftOut)) width = std::max(width, int(strlen(all[i]->name())));
  for (int i = 0; i < count; ++i) {
    Param* p = all[i];
    if (!p || (p->flags() & kLeftOut)) continue;
    b.appendf("\t%-*s = %s \r\n", width, p->name(), paramText(p).c_str());
  }
}

int writeTaskTable(Buffer& b) {
  // Returns 0 without writing anything when the task table lock cannot be taken.
  if (!lockTaskTable()) return 0;
  const int before = b.length;
  b.appendf(" No:   Id|Name                 |  used/free  | alive dd::hh:mm:ss\r\n");
  b.appendf(" --------+---------------------+-------------+-----------\r\n");
  const int64_t now = nowTicks();
  // The loop stops once the buffer has no room left, which ends the table early; the lock is still
  // released below.
  for (int slot = 0; slot < TASK_TABLE_SIZE && b.room() > 0; ++slot) {
    Task* t = taskInSlot(slot);
    if (!t) continue;
    const int64_t seconds = (now - t->startTicks()) / TICKS_PER_SECOND;
    // The used/free column shows the stack size followed by "-". The alive time uses the same day,
    // hour, minute and second split as the header's uptime.
    b.appendf(" %2d:%5d|%-20s | %5d/ -  | %3d::%02d:%02d:%02d\r\n", slot, t->id(), t->name(),
              t->stackSize(), int(seconds / 86400), int(seconds / 3600 % 24),
              int(seconds / 60 % 60), int(seconds % 60));
  }
  unlockTaskTable();
  return b.length - before;
}

// ---------------------------------------------------------------- event mails

void NotifyTask::reportUsbEvents(Buffer& b, const char* message) {
  if (!b.alloc(reportBufferSize())) return;
  writeReportHeader(b, message, clock_);
  appendUsbEvents(b);
}

void NotifyTask::reportPowerEvents(Buffer& b, const char* message) {
  if (!b.alloc(kSmallReportSize)) return;
  writeReportHeader(b, message, clock_);
  appendPowerEvents(b);
}

void NotifyTask::reportLinkEvents(Buffer& b, const char* message) {
  if (!b.alloc(kSmallReportSize)) return;
  writeReportHeader(b, message, clock_);
  appendLinkEvents(b);
}

void NotifyTask::reportCardEvents(Buffer& b, const char* message) {
  // An allocated buffer with at least kSmallReportSize bytes of room is appended to as it is, with
  // no second header. Otherwise a fresh buffer gets its own header.
  if (b.storage == nullptr || b.room() < kSmallReportSize) {
    if (!b.alloc(kSmallReportSize)) return;
    writeReportHeader(b, message, clock_);
  }
  appendCardEvents(b);
}

int NotifyTask::sendEventMail(uint32_t bits) {
  bool to[2] = {false, false};
  const char* subjectText = nullptr;
  // The recipient switches of all present classes are ORed together, while each present class
  // overwrites the subject.
  for (const MailClass& c : kMailClasses) {
    if (!(bits & c.bits)) continue;
    to[0] = to[0] || params::isOn(c.switch1);
    to[1] = to[1] || params::isOn(c.switch2);
    subjectText = subjectOf(c, bits);
  }
  // subjectOf always returns a text, so subjectText stays null only when bits match no row of
  // kMailClasses.
  if (!subjectText) return 0;
  std::string address[2];
  const char* recipients[3] = {};
  int count = 0;
  for (int r = 0; r < 2; ++r) {
    const char* name = r == 0 ? "mailto_1" : "mailto_2";
    // A recipient whose switch is on but whose mailto parameter has no value is dropped, and is
    // not counted after delivery.
    to[r] = to[r] && params::hasValue(name);
    if (!to[r]) continue;
    address[r] = params::text(name);
    recipients[count++] = address[r].c_str();
  }
  // With no recipient left, the function returns 0 before any queue entry is taken.
  if (count == 0) return 0;

  // "<subject> <product>: "<name>" (<address>) at <time> <zone>", at most 127 characters.
  const char* product = productParams().product_name;
  std::string line = std::string(subjectText) + " " + safe(product) + ": \"" +
                     (params::hasValue("sys_name") ? paramText("sys_name") : serverName()) +
                     "\" (" + paramText("ip_addr") + ")";
  tm local{};
  if (clock_->localTime(&local)) {
    char when[80];
    snprintf(when, sizeof when, " at %02d.%02d.%04d %02d:%02d:%02d %-24s", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
             timeZoneLabel().c_str());
    line += when;
  }
  // The line is cut to 127 characters so that it and its terminator fit the 128-byte subject
  // buffer.
  if (line.size() > 127) line.resize(127);
  Buffer subject;
  if (subject.alloc(128)) subject.appendf("%s", line.c_str());

  // One header, then the report of every class present in the table's order, in a buffer of
  // their sizes summed.
  const bool usb = bits & 0xf00, power = bits & NOTIFY_POWER, link = bits & NOTIFY_LINK,
             card = bits & 0x7c00000, status = bits & (NOTIFY_STATUS | NOTIFY_RESTART);
  // Example: USB and power classes on a product with 8 ports size the body at 20480 + 4096 = 24576
  // bytes.
  const int size = (usb ? reportBufferSize() : 0) + (power ? kSmallReportSize : 0) +
                   (link ? kSmallReportSize : 0) + (card ? kSmallReportSize : 0) +
                   (status ? reportBufferSize() : 0);
  Buffer body;
  if (body.alloc(size)) writeReportHeader(body, subjectText, clock_);
  // Each section takes its entries from the queue, so entries of the present classes are used up
  // here, before delivery is tried.
  if (usb) appendUsbEvents(body);
  if (power) appendPowerEvents(body);
  if (link) appendLinkEvents(body);
  if (card) appendCardEvents(body);
  // Status and restart classes add the current port list rather than queue entries.
  if (status) writePortList(body);

  const int sent = deliver(recipients, subject, body);
  for (int r = 0; r < 2; ++r)
    if (to[r]) ++(sent ? eventMailsOk : eventMailsFailed)[r];
  // 1 means a mail was tried, whatever deliver returned.
  return 1;
}
