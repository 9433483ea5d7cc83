// The listener task "UsbSrvd", the port power-off timers and the test triggers.
#include "usbserver/server.h"

#include <sys/epoll.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/gpio.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "net/netif.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/usb_sim.h"
#include "usbserver/handlers.h"
#include "usbserver/portevents.h"
#include "usbserver/session.h"
#include "usbserver/urb.h"
#include "usbserver/usbport.h"

namespace {

// The number at the end of a parameter name ("usb_owner_12": 12), -1 when none.
int trailingNumber(const char* name) {
  const char* end = name + strlen(name);
  const char* digits = end;
  while (digits > name && isdigit(static_cast<unsigned char>(digits[-1]))) --digits;
  return digits == end ? -1 : atoi(digits);
}

// Rescans of the listener are always more than this many ticks apart.
constexpr int64_t kRescanTicks = 100;

}  // namespace

UsbSrvd::UsbSrvd() : Task("UsbSrvd") {
  preparePortTable();
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    if (!all[i] || !(all[i]->flags() & PF_USBSTATUS)) continue;
    if (trailingNumber(all[i]->name()) > portRecordCount) all[i]->addFlags(PF_HIDDEN);
  }
  clearPortUsage();
}

UsbSrvd::~UsbSrvd() {
  listeners_.closeAll();
  clearPortTable();
}

int UsbSrvd::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_NETWORK_CHANGED) restart_ = true;
  return int(msg.code & ~MSG_NETWORK_CHANGED);
}

void UsbSrvd::run() {
  // The ports have power once the GPIO start sequence is through.
  while (!gpioDevice.started()) wait(25, 0);
  openListeners();
  restart_ = false;
  bool scanned = false;
  int64_t lastRescan = 0;
  for (;;) {
    epollWait(5000);
    const int64_t now = nowTicks();
    if (!scanned || now - lastRescan > kRescanTicks) {
      scanned = true;
      lastRescan = now;
      rescanUsb();
      // Kept part buffers that no transfer took this round go back.
      trimPartBuffers();
    }
    if (restart_) {
      listeners_.closeAll();
      openListeners();
      restart_ = false;
    }
  }
}

void UsbSrvd::openListeners() {
  // Every slot of the model: the LAN, its VLANs and the management VLAN.
  const int slots = std::min(int(productParams().usb_ports_phy) + 2, ListenerSlots::kSlots);
  const int plain = params::intValue("zem_port"), tls = params::intValue("zem_sslport");
  for (int s = 0; s < slots; ++s) listeners_.open(s, &lanNetIf, plain, tls);
}

int UsbSrvd::acceptCallback(EpollEntry* entry, uint32_t) {
  if (!entry || !entry->owner) return -1;
  static_cast<UsbSrvd*>(entry->owner)->acceptClient(entry->fd);
  return 0;
}

void UsbSrvd::acceptClient(int fd) {
  bool tls = false;
  Connection* l = listeners_.find(fd, &tls);
  // Only the handshake is left for the session task.
  Connection* c = l ? l->accept(tls) : nullptr;
  if (!c) return;
  if (sessionCount.load() > kMaxSessions) {
    c->close();
    delete c;
    return;
  }
  set_nagleon(c->fd);
  const int segment = params::intValue("tcp_maxseg");
  if (segment > 0) set_maxseg(c->fd, segment);
  auto* session = new (std::nothrow) UsbSrvdPrcs(c);
  if (!session) {
    c->close();
    delete c;
    return;
  }
  if (session->start(TASK_STACK) < 0) delete session;
}

// ---- port power ------------------------------------------------------------------------------------

std::atomic<int64_t> powerOffDeadlines[kPowerTimers];

namespace {
// Keeps each timer's deadline and its power line in step.
std::mutex powerMutex;
}  // namespace

void armPowerTimer(int index, int64_t ticks) {
  if (index < 0 || index >= kPowerTimers) return;
  std::lock_guard lock(powerMutex);
  powerOffDeadlines[index] = nowTicks() + ticks;
  gpioDevice.setOutput(index, false);
}

void portPowerTick() {
  const int64_t now = nowTicks();
  for (int i = 0; i < kPowerTimers; ++i) {
    if (powerOffDeadlines[i].load() == 0) continue;
    std::lock_guard lock(powerMutex);
    const int64_t deadline = powerOffDeadlines[i].load();
    if (deadline == 0 || deadline >= now) continue;
    powerOffDeadlines[i] = 0;
    gpioDevice.setOutput(i, true);
  }
}

// ---- test triggers -----------------------------------------------------------------------------------

void addServerCommands() {
  platform::simUsb().addCommand("release", [](const std::vector<std::string>& args) {
    if (args.size() != 2) return std::string("error: usage: release PORT\n");
    const int port = atoi(args[1].c_str());
    if (port < 1 || port > 20) return std::string("error: no port ") + args[1] + "\n";
    requestPortRelease(port);
    return std::string("ok\n");
  });
  platform::simUsb().addCommand("counts", [](const std::vector<std::string>&) {
    return "sessions " + std::to_string(sessionCount.load()) + " running " +
           std::to_string(runningSessions.load()) + " requests " + std::to_string(purbCount.load()) +
           " budget " + std::to_string(outBudget().used()) + "\n";
  });
  platform::simUsb().addCommand("post", [](const std::vector<std::string>& args) {
    if (args.size() != 3) return std::string("error: usage: post TASK CODE\n");
    TaskMessage msg;
    msg.code = uint32_t(strtoul(args[2].c_str(), nullptr, 0));
    if (Task::sendByName(args[1].c_str(), msg) < 1)
      return std::string("error: no task ") + args[1] + "\n";
    return std::string("ok\n");
  });
  // What the port operations leave behind, read from outside: parameter values
  // (the status parameters are never saved), the port usage counters and the
  // events queued for "Notify"; and the relay page's clear.
  // NAME=VALUE sets the parameter from text and commits it, as a page does.
  platform::simUsb().addCommand("param", [](const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 1; i < args.size(); ++i) {
      const size_t eq = args[i].find('=');
      const std::string name = args[i].substr(0, eq);
      Param* p = ptable::find(name.c_str());
      char text[400];
      if (!p) return "error: no parameter " + name + "\n";
      if (eq != std::string::npos) {
        // A value of the run time (not saved) sets without a change class.
        if (!p->set(args[i].c_str() + eq + 1, -1) && !(p->flags() & PF_NOTSAVED))
          return "error: " + name + " refused the value\n";
        if (ptable::commit() & CHG_RECONF) Task::broadcast(TaskMessage{0, MSG_NETWORK_CHANGED, 0, 0});
      }
      if (p->getText(text, sizeof text) < 0) return "error: no parameter " + name + "\n";
      out += name + " = " + text + "\n";
    }
    return out;
  });
  platform::simUsb().addCommand("usage", [](const std::vector<std::string>&) {
    int counts[20], leds = 0;
    readPortUsage(counts, &leds);
    std::string out;
    for (int port = 1; port <= 20; ++port)
      out += "port " + std::to_string(port) + " " + std::to_string(counts[port - 1]) + "\n";
    return out + "leds " + std::to_string(leds) + "\n";
  });
  platform::simUsb().addCommand("events", [](const std::vector<std::string>& args) {
    const bool clear = args.size() == 2 && args[1] == "clear";
    if (args.size() > 2 || (args.size() == 2 && !clear))
      return std::string("error: usage: events [clear]\n");
    if (!NotifyTask::lockQueue()) return std::string("error: Notify is not active\n");
    NotifyEventQueue& q = NotifyTask::queue();
    std::string out;
    if (clear) {
      for (NotifyEvent& e : q.entries) e = NotifyEvent{};
      q.writeIndex = 0;
      q.mailPending = q.trapPending = 0;
    }
    // Oldest first, one line each: bits, port and the four texts, tab-separated.
    for (int k = 0; k < NOTIFY_QUEUE_SIZE; ++k) {
      const NotifyEvent& e = q.entries[(q.writeIndex + k) % NOTIFY_QUEUE_SIZE];
      if (!e.bits) continue;
      char bits[16];
      snprintf(bits, sizeof bits, "%#x", unsigned(e.bits));
      out += std::string(bits) + "\t" + std::to_string(e.port) + "\t" + e.manufacturer + "\t" +
             e.product + "\t" + e.serial + "\t" + e.owner + "\n";
    }
    NotifyTask::unlockQueue();
    return out;
  });
  platform::simUsb().addCommand("relay", [](const std::vector<std::string>& args) {
    if (args.size() != 2 || args[1] != "clear") return std::string("error: usage: relay clear\n");
    relayClear();
    return std::string("ok\n");
  });
}
