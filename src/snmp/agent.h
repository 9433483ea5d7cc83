#pragma once
// The SNMP agent task "NET-SNMPD": the agent library as master agent on UDP and UDP over IPv6,
// configured by /var/snmpd.conf alone, run by the task's own select loop, which also reads the
// task's message pipe: 2 (terminate) stops the agent, 0x4000 rewrites the file, binds the
// agent's sockets again and makes the library read the file again.
//
// One thread at a time is in the library: the agent loop holds its lock for everything but its
// select, and the trap sender (agentTrapSender) for building, sending and freeing a trap.
// Traps go out only between the end of the agent's set-up and its shutdown.
#include <cstdint>

#include "core/task.h"
#include "notify/traps.h"

class NetSnmpdTask : public Task {
 public:
  NetSnmpdTask() : Task("NET-SNMPD") {}

 private:
  friend void snmpd_task_notify(uint32_t code);

 protected:
  // Runs the agent loop on /var/snmpd.conf; the thread ends when it ends.
  void run() override;
  // 0x4000: writes /var/snmpd.conf again (its trap-sink flag is not kept). Returns the code.
  int onMessage(TaskMessage& msg) override;
};

// What must happen before the process's first thread: the library is kept from looking for
// MIB files (MIBS empty), which the appliance does not have, and given its settings
// (prepareAgentLibrary with /var/snmpd.conf, its persistent files in /var/net-snmp under the
// path root, alarms without signals).
void prepareSnmpEnvironment();

// Sets the library up (settings, modules, configuration, transports bound to the LAN or
// management VLAN device) and serves until the terminate message; ends the calling task's
// thread through snmpd_exit (1 when the transports could not be opened or bound).
[[noreturn]] void snmp_agent_loop(const char* configFile);

// The MIB modules in their order: the enterprise MIB, the system objects, then the library's
// standard modules; each only when the library's module filter admits it.
void init_agent_modules();

// Ends the calling task's thread (the process goes on); outside a task it prints a line every
// 5 seconds and never returns.
[[noreturn]] void snmpd_exit(int code);

// The read end of the calling task's message pipe; -1 outside a task.
int snmpd_task_fd();

// Hands {0, code, 0, 0} to the calling task's onMessage directly; nothing outside a task.
void snmpd_task_notify(uint32_t code);

// Reads and drops up to `count` bytes that followed a message in the pipe fd, in pieces of at
// most 256 bytes, printing "read extra bytes:<piece>/<still expected>" for each; stops when
// the pipe holds no more, so bytes that never come do not block. Returns the bytes dropped.
int drainExtraBytes(int fd, int count);

// The trap sender over the agent library.
TrapSender& agentTrapSender();
