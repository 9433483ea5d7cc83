#pragma once
// The USB server's tasks: the listener "UsbSrvd", which opens the plain and TLS
// listeners on every interface slot, accepts clients and rescans the devices,
// and one "UsbSrvdPrcs" per client, which serves its session (session.h).
// Also the 20 port power-off timers that main's supervision loop ends.
#include <atomic>
#include <cstdint>

#include "core/listeners.h"
#include "core/task.h"
#include "usbserver/portpower.h"

class Connection;
struct ZemSession;

class UsbSrvd : public Task {
public:
  // Chooses the port table of the model, prepares sysfs and the device folder,
  // hides the per-record status parameters beyond the table.
  UsbSrvd();
  ~UsbSrvd() override;

protected:
  // Waits for the GPIO start, opens the listeners, then accepts and rescans.
  void run() override;
  // 0x4000 (network configuration changed): the listeners are rebuilt.
  int onMessage(TaskMessage& msg) override;

private:
  void openListeners();
  void acceptClient(int fd);
  static int acceptCallback(EpollEntry* entry, uint32_t events);

  ListenerSlots listeners_{this, acceptCallback};
  bool restart_ = false;
};

class UsbSrvdPrcs : public Task {
public:
  // Takes the connection over; counts the session.
  explicit UsbSrvdPrcs(Connection* connection);
  ~UsbSrvdPrcs() override;

protected:
  // The TLS handshake, then the session loop until the client goes, fails or
  // stays silent for zem_heartbeat seconds; then its ports are given back.
  void run() override;
  // Jobs handed to the session while it waits in a served wait run here.
  int onMessage(TaskMessage& msg) override;

private:
  void finish();

  Connection* connection_;
  ZemSession* session_ = nullptr;
  bool released_ = false;
  bool running_ = false;  // counted in runningSessions
};

// Port power-off periods, ports 1 to 20 as index 0 to 19: the deadline in
// ticks, 0 when idle.
constexpr int kPowerTimers = 20;
extern std::atomic<int64_t> powerOffDeadlines[kPowerTimers];
// main's supervision loop: switches on the ports whose deadline has passed.
void portPowerTick();

// The simulated host's control channel, for tests: "release PORT" (the web
// release), "post TASK CODE" (a task message), "param NAME..." (values),
// "usage" (the port usage counters), "events [clear]" (the "Notify" queue),
// "relay clear" (the relay page's clear) and "counts" (sessions, those
// running, request records, OUT bytes in flight).
void addServerCommands();
