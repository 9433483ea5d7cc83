// The configuration pages: the shared form handler and the pages of the network settings, the
// device, notification and maintenance.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/gpio.h"
#include "core/process.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "maint/sdcard.h"
#include "net/bootp.h"
#include "net/mdns.h"
#include "net/netif.h"
#include "notify/mailclient.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "pages/http.h"
#include "pages/pages.h"
#include "pages/pagetext.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "web/access.h"

namespace {

// Bits of the sw_features parameter, tested through hasFeature: VLANs are configured only with the
// first, the email and notification pages answer -1 without the second, and the relay page answers
// -1 without the third.
constexpr uint32_t kFeatureVlan = 0x2000;
constexpr uint32_t kFeatureMail = 0x1000;
constexpr uint32_t kFeatureRelay = 0x400000;

// What a restart does; the tests put their own in.
void startRestart(int delaySeconds) { startShutDown(delaySeconds); }
// The function restartAction calls, with a delay of 4. setRestartStarter puts startRestart back
// for a null pointer, so the pointer is never null when it is called.
std::atomic<void (*)(int)> restartStarter{startRestart};

// Answers 0 when no web manager is registered. Otherwise the message is passed through getmuText
// before it is shown.
int showMessage(HttpConnection& request, const char* message) {
  WebAccessManager* manager = webManager.load();
  return manager ? manager->showMessage(request, getmuText(message)) : 0;
}

// Does nothing when no web manager is registered.
void setRefreshToCurrentPage(HttpConnection& request) {
  if (WebAccessManager* manager = webManager.load()) manager->setRefreshToCurrentPage(request);
}

// Sent for CHG_RECONF changes, both after a form and after a parameter upload.
void broadcastNetworkChanged() {
  TaskMessage msg;
  msg.code = MSG_NETWORK_CHANGED;
  Task::broadcast(msg);
}

// Steps 3 to 7 of the form handler, once parameters were set: the change classes acted on.
int actOnChanges(HttpConnection& request, int classes) {
  // A restart outranks the other change classes, which are not looked at. The refresh is set
  // first, so the message page that restartAction shows points back at the current page.
  if (classes & CHG_RESTART) {
    setRefreshToCurrentPage(request);
    return restartAction(request);
  }
  // Any change is announced in the page head. The template is still expanded, because 1 is
  // returned below.
  if (classes & CHG_ANY) request.setVar("HeadInfo", getmuText("Parameters have been changed."), 0);
  // A reconfiguration refreshes the page and tells the tasks, while the page itself is still
  // answered with 1.
  if (classes & CHG_RECONF) {
    setRefreshToCurrentPage(request);
    broadcastNetworkChanged();
  }
  return 1;
}

// Only action=set counts as a submission; any other request shows the page with its current
// values.
bool formSubmitted(HttpConnection& request) {
  const char* action = request.formArg("action");
  return action && strcmp(action, "set") == 0;
}

}  // namespace

// The parameter is read as an integer and compared unsigned, so bit 31 can be tested too. For
// example, sw_features 0x1000 passes the mail test and fails the VLAN and relay tests.
bool hasFeature(uint32_t bit) { return (uint32_t(params::intValue("sw_features")) & bit) != 0; }

// False when no manager is registered or the request's page index lies outside the page table.
bool isPage(const HttpConnection& request, const char* path) {
  WebAccessManager* manager = webManager.load();
  if (!manager || request.pageIndex < 0 || request.pageIndex >= manager->rows()) return false;
  return strcmp(manager->row(request.pageIndex).path, path) == 0;
}

void setEscapedAt(HttpConnection& request, const char* name, int n, const std::string& value) {
  request.setVarAtEscaped(name, n, value.c_str());
}

void setRestartStarter(void (*starter)(int)) {
  restartStarter = starter ? starter : startRestart;
}

// Answers 1 when there is no submission or nothing was set, so the caller goes on to fill its page
// variables. Otherwise the change classes of the commit decide, and a restart's answer is passed
// straight back.
int submitForm(HttpConnection& request) {
  if (!formSubmitted(request)) return 1;
  if (request.setParamsFromForm(nullptr, nullptr) == 0) return 1;
  return actOnChanges(request, ptable::commit());
}

int ipv4Page(HttpConnection& request) {
  if (formSubmitted(request)) {
    const int count = request.setParamsFromForm(nullptr, nullptr);
    // The address source: a changed address, or the service that gave it switched off,
    // makes the address a manual one.
    Param* address = ptable::find("ip_addr");
    Param* setBy = ptable::find("ip_setby");
    if (setBy) {
      // For example, ip_setby "dhcp" with ip_dhcp now off, or ip_setby "bootp" with ip_bootp now
      // off, makes the address manual; so does a modified ip_addr.
      const bool manual = (address && address->modified()) ||
                          (params::listIs("ip_setby", "dhcp") && !params::isOn("ip_dhcp")) ||
                          (params::listIs("ip_setby", "bootp") && !params::isOn("ip_bootp"));
      if (manual) setBy->set("http", -1);
    }
    // The commit happens only when the form set something. An answer other than 1 (a restart
    // message) is returned at once, so the lease variables are not filled.
    if (count != 0) {
      const int r = actOnChanges(request, ptable::commit());
      if (r != 1) return r;
    }
  }
  // The lease variables appear only while DHCP is on and a lease has been taken. The lease length
  // in seconds is multiplied by 100 to match the tick difference used for the age, the same scale
  // that emailPage divides by.
  const int64_t leaseTick = dhcpLeaseTick.load();
  if (params::isOn("ip_dhcp") && leaseTick > 0) {
    char text[32];
    request.setVar("DhcpHaveLease", "1", 0);
    formatUptime(int64_t(dhcpLeaseSeconds.load()) * 100, text, sizeof text);
    request.setVar("DhcpLease", text, 0);
    formatUptime(gpioDevice.ticks() - leaseTick, text, sizeof text);
    request.setVar("DhcpGotLease", text, 0);
    // The server that gave the lease and renews it.
    if (const uint32_t server = BootpTask::serverAddress()) {
      // A server address of 0 means there is none to show.
      IpAddr address;
      address.setIpv4(server);
      request.setVar("DhcpServer", address.text(), 0);
    }
  }
  return 1;
}

int ip4vlanPage(HttpConnection& request) {
  // configureVlans also runs on a plain view of the page, because submitForm answers 1 when there
  // is no submission.
  const int r = submitForm(request);
  if (r != 1) return r;
  if (hasFeature(kFeatureVlan)) lanNetIf.configureVlans();
  return 1;
}

namespace {

// The page's side of the route list.
class PageSink : public PageVarSink {
public:
  // Holds only a reference, so the sink must not outlive the request it writes to.
  explicit PageSink(HttpConnection& request) : request_(request) {}
  void setVar(const char* name, const char* value) override { request_.setVar(name, value, 0); }

private:
  HttpConnection& request_;
};

}  // namespace

int ipv6Page(HttpConnection& request) {
  const int r = submitForm(request);
  if (r != 1) return r;
  // The proc file is read whole, in 4096-byte chunks, before it is parsed. If the file cannot be
  // opened, the page shows its template as it stands.
  const int fd = open("/proc/net/if_inet6", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, size_t(n));
  close(fd);
  // Only the addresses of the LAN interface are listed, from index 0, with their count in
  // ipv6_addrlist_#. The gateway list is filled only when at least one address exists.
  const std::vector<std::string> addresses =
      listInet6Addresses(text.data(), text.size(), lanNetIf.name());
  for (size_t i = 0; i < addresses.size(); ++i)
    request.setVarAt("ipv6_addrlist_", int(i), addresses[i].c_str());
  request.setVarf("ipv6_addrlist_#", "%zu", addresses.size());
  if (!addresses.empty()) {
    PageSink sink(request);
    fillIpv6GateList(lanNetIf, sink);
  }
  return 1;
}

int bonjourPage(HttpConnection& request) {
  const int r = submitForm(request);
  // The name is read after the form was handled, so a change just made is shown.
  if (r == 1) request.setVarEscaped("bonjour_current", getBonjourName().c_str());
  return r;
}

int timePage(HttpConnection& request) {
  const int r = submitForm(request);
  if (r == 1) request.setCurrentTime();
  return r;
}

int emailPage(HttpConnection& request) {
  if (!hasFeature(kFeatureMail)) return -1;
  // A mail check replaces the form handling: no parameters are set, the mail task is woken, and
  // the message page refreshes to this page after 5 seconds.
  if (request.formArg("checknow")) {
    notifyWake(NOTIFY_CHECK_MAIL);
    setRefreshToCurrentPage(request);
    request.refreshDelay = 5;
    return showMessage(request, "Check email now...");
  }
  const int r = submitForm(request);
  if (r != 1) return r;
  request.setVarf("emails_in", "%u", mailStatus.received.load());
  request.setVarf("emails_spam", "%u", mailStatus.rejected.load());
  request.setVar("emails_instat", mailStatusText(mailStatus.pop3State.load()), 0);
  request.setVar("emails_inerr", mailStatusText(mailStatus.pop3Error.load()), 0);
  request.setVarf("emails_out", "%u", mailStatus.sent.load());
  request.setVar("emails_outstat", mailStatusText(mailStatus.smtpState.load()), 0);
  request.setVar("emails_outerr", mailStatusText(mailStatus.smtpError.load()), 0);
  // Ticks are rounded to the nearest second before the subtraction, and an overdue poll shows 0.
  // For example, a poll time of 1000 at tick 99960 gives 1000 - (100010 / 100) = 0.
  const int64_t next = int64_t(nextPop3Poll.load()) - (gpioDevice.ticks() + 50) / 100;
  request.setVarf("emails_next", "%lld", static_cast<long long>(next < 0 ? 0 : next));
  return 1;
}

int notifyPage(HttpConnection& request) {
  if (!hasFeature(kFeatureMail)) return -1;
  const int r = submitForm(request);
  if (r != 1) return r;
  // The two event targets are numbered 1 and 2 in the page and 0 and 1 in the counters. A negative
  // trap count shows as "---".
  for (int t = 1; t <= 2; ++t) {
    request.setVarAtf("NotieSOk_", t, "%u", eventMailsOk[t - 1].load());
    request.setVarAtf("NotieSKo_", t, "%u", eventMailsFailed[t - 1].load());
    const int traps = trapsOut[t - 1].load();
    if (traps < 0) request.setVarAt("TrapsOut_", t, "---");
    else request.setVarAtf("TrapsOut_", t, "%d", traps);
  }
  return 1;
}

// The event bits are walked from low to high, and each set bit takes the first table row with that
// code; the table ends at code 0. A bit without a row is skipped. For example, eves 0x5 looks up
// codes 1 and 4. The stable sort orders the rows by time and keeps bit order when times are equal.
std::vector<RelayPageRow> relayPageRows(uint32_t eves) {
  std::vector<RelayPageRow> rows;
  for (int bit = 0; bit < 32; ++bit) {
    const uint32_t code = uint32_t(1) << bit;
    if (!(eves & code)) continue;
    for (const RelayEventRow* row = relayEventTable; row->code; ++row) {
      if (row->code != code) continue;
      // The time is one word, read whole while the relay service may renew it.
      rows.push_back({row->text, row->time.load()});
      break;
    }
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RelayPageRow& a, const RelayPageRow& b) { return a.time < b.time; });
  return rows;
}

int relayPage(HttpConnection& request) {
  if (!hasFeature(kFeatureRelay)) return -1;
  // Clearing replaces the form handling, so a form that carries clear sets no parameters.
  if (request.formArg("clear")) {
    relayClear();
  } else {
    const int r = submitForm(request);
    if (r != 1) return r;
  }
  const std::vector<RelayPageRow> rows = relayPageRows(uint32_t(params::intValue("relay_eves")));
  for (size_t j = 0; j < rows.size(); ++j) {
    request.setVarAt("Eves_", int(j), getmuText(rows[j].text));
    request.setVarAt("EveT_", int(j), relayEventTime(rows[j].time).c_str());
  }
  request.setVarf("Eves#", "%zu", rows.size());
  const char* state;
  // Fixed control takes its state from relay_on. Otherwise the relay shows closed as soon as any
  // event row is listed.
  if (params::listIs("relay_ctrl", "fix"))
    state = params::isOn("relay_on") ? "Closed (fixed)" : "Open (fixed)";
  else
    state = rows.empty() ? "open" : "Closed";
  request.setVar("RelayState", getmuText(state), 0);
  request.setVar("RelayStatOrEve",
                 getmuText(params::listIs("relay_ctrl", "stat") ? "Status" : "Event"), 0);
  return 1;
}

int restartAction(HttpConnection& request) {
  // The cold mode is set before the starter runs, so it is already in place when the shutdown
  // begins.
  if (request.formArg("cold")) restartMode = 2;
  restartStarter.load()(4);
  return showMessage(request, "The device is restarting.");
}

int resetAction(HttpConnection& request) {
  // The factory reset and the restart share one request, so a cold field also applies here.
  ptable::factoryReset();
  return restartAction(request);
}

int setParamsUpload(HttpConnection& request) {
  // Nothing read, nothing changed: no restart is started, so none is announced.
  const char* unchanged = "Invalid parameter file. No parameters have been changed.";
  if (request.uploadFd < 0) return showMessage(request, unchanged);
  // The upload was written before this handler ran; it is rewound so the loader reads it from its
  // start.
  lseek(request.uploadFd, 0, SEEK_SET);
  ptable::loadUpload(&request.uploadFd);
  // The change classes of what was loaded. The file is saved only for CHG_SAVE, and a restart
  // takes precedence over a reconfiguration. Classes of 0 give the same message as a missing
  // upload.
  const int classes = resetModified();
  if (classes & CHG_SAVE) ptable::save(platform::path("/etc/params.dat").c_str());
  if (classes & CHG_RESTART) return restartAction(request);
  if (classes & CHG_RECONF) broadcastNetworkChanged();
  return showMessage(request, classes ? "Parameters are changed. Please wait." : unchanged);
}

int showParamsPage(HttpConnection& request) {
  request.setVarNumber("params#", ptable::countVisible(PF_STATUS | PF_NOSNMP));
  return 1;
}

// A snapshot of the slot's state, label and mount flag, taken once so the page uses a single view
// of the card.
CardView cardView() {
  CardView card;
  card.state = sdCardSlot.state();
  card.name = sdCardSlot.label();
  card.mounted = sdCardSlot.mounted();
  return card;
}

int sdcardPage(HttpConnection& request) {
  const int r = submitForm(request);
  if (r != 1) return r;
  const char* status = nullptr;
  const char* requirement = nullptr;
  CardView card = cardView();
  // With backup off, the card state is not examined and no requirement is shown. A state outside 0
  // to 3 leaves both texts unset.
  if (!params::isOn("autoSync")) {
    status = "Parameter backup off.";
  } else {
    switch (card.state) {
      case 0: status = "SD card not found, please insert SD card."; break;
      case 1:
        status = "SD card found, but formatting required.";
        requirement = "Required (FAT32)";
        break;
      case 2:
        status = "SD card found, but write protected.";
        requirement = "not required";
        break;
      case 3:
        status = "SD card found.";
        requirement = "not required";
        break;
      default: break;
    }
  }
  if (!card.name.empty()) request.setVarEscaped("SDNam", card.name.c_str());
  int64_t total = 0, free = 0;
  // The sizes are read only from a mounted card; a free size of 0 shows "no". For example, 1536000
  // free gives (1536000 + 521) / 1024 = 1500 MB.
  if (card.mounted) getDiskSpace("/var/slot1", &total, &free);
  if (free != 0) {
    char text[128];
    snprintf(text, sizeof text, getmuText("yes (%d/%d MB free)"), int((free + 521) / 1024),
             int((total + 521) / 1024));
    request.setVar("SDMou", text, 0);
  } else {
    request.setVar("SDMou", getmuText("no"), 0);
  }
  if (requirement) request.setVar("SDreq", getmuText(requirement), 0);
  if (status) request.setVar("SDstat", getmuText(status), 0);
  return 1;
}
