// The agent task: the library's set-up, its select loop with the task's pipe, and the trap
// sender over the library.
#include "snmp/agent.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/connection.h"
#include "core/ticks.h"
#include "platform/paths.h"
#include "snmp/agentlib.h"
#include "snmp/mib.h"
#include "snmp/netsnmp.h"
#include "snmp/snmpdconf.h"
#include "snmp/sysmib.h"

// The library's own modules (libnetsnmpmibs), whose headers are not installed.
extern "C" {
void init_ifTable(void);
void init_ifXTable(void);
void init_ip(void);
void init_udp(void);
void init_tcp(void);
void init_icmp(void);
void init_interface(void);
void init_var_route(void);
void init_at(void);
void init_udpTable(void);
void init_tcpTable(void);
void init_snmp_mib(void);
void init_sysORTable(void);
void init_vacm_vars(void);
void init_snmpEngine(void);
void init_snmpMPDStats(void);
void init_usmStats(void);
void init_usmUser(void);
void init_vacm_context(void);
// Debian's library checks each request against the host's access files and logs it at this
// priority.
extern int allow_severity;
}

#if defined(__SANITIZE_ADDRESS__)
// The library keeps some of what it allocates until the process ends: no leak reports from
// inside it, and only from there.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libnetsnmp.so\nleak:libnetsnmpagent.so\nleak:libnetsnmpmibs.so\n";
}
#endif

namespace {

// One thread at a time in the library; ready while traps may go out.
std::mutex libraryMutex;
bool agentReady = false;  // under libraryMutex

// The agent task of this thread, for snmpd_task_notify.
thread_local NetSnmpdTask* runningAgent = nullptr;

// Set when the modules were initialised; cleared by the library's shutdown.
bool modulesUp = false;

int modulesShutDown(int, int, void*, void*) {
  modulesUp = false;
  return 0;
}

class LibraryTrapSender final : public TrapSender {
 public:
  void sendEventTrap(const std::vector<TrapBinding>& bindings) override {
    std::lock_guard lock(libraryMutex);
    if (!agentReady) return;
    netsnmp_variable_list* list = nullptr;
    for (const TrapBinding& b : bindings) {
      const oid name[10] = {1, 3, 6, 1, 4, 1, kEnterpriseNumber, b.arcs[0], b.arcs[1], b.arcs[2]};
      if (b.type == TrapBinding::kInteger) {
        const long value = b.integer;
        snmp_varlist_add_variable(&list, name, 10, ASN_INTEGER, &value, sizeof value);
      } else {
        snmp_varlist_add_variable(&list, name, 10, ASN_OCTET_STR, b.text.data(), b.text.size());
      }
    }
    send_trap_vars(SNMP_TRAP_ENTERPRISESPECIFIC, 51, list);
    snmp_free_varbind(list);
  }

  void sendGenericTrap(int generic, int specific) override {
    std::lock_guard lock(libraryMutex);
    if (agentReady) send_easy_trap(generic, specific);
  }
};

LibraryTrapSender trapSenderInstance;

// The settings of the agent's own thread, before init_agent.
void configureLibrary(const char* configFile) {
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, configFile);
  // "Connection from ..." of every request goes below what is logged; refusals stay warnings.
  allow_severity = LOG_DEBUG;
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_STDERR, LOG_INFO);
}

void runExternalSignalHandlers() {
  for (int i = 0; i < NUM_EXTERNAL_SIGS; ++i) {
    if (external_signal_scheduled[i] && external_signal_handler[i]) {
      --external_signal_scheduled[i];
      external_signal_handler[i](i);
    }
  }
}

void blockSighup(bool block) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void NetSnmpdTask::run() {
  runningAgent = this;
  snmp_agent_loop(platform::path("/var/snmpd.conf").c_str());
}

int NetSnmpdTask::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_NETWORK_CHANGED) {
    uint8_t dropped = 0;
    writeSnmpdConf(dropped);
  }
  return int(msg.code);
}

void prepareSnmpEnvironment() {
  setenv("MIBS", "", 1);
  // Standard output's buffer is set here too, before anything else uses it.
  prepareAgentLibrary(platform::path("/var/snmpd.conf").c_str());
  // The library's persistent files belong to the appliance, never to the host.
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                        platform::path("/var/net-snmp").c_str());
  // Alarms run from the agent's loop, never from a SIGALRM in whatever thread it hits.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_ALARM_DONT_USE_SIG, 1);
}

TrapSender& agentTrapSender() { return trapSenderInstance; }

int snmpd_task_fd() {
  Task* task = Task::current();
  return task ? task->pipeFd() : -1;
}

void snmpd_task_notify(uint32_t code) {
  if (Task::current() == nullptr || runningAgent == nullptr) return;
  TaskMessage msg;
  msg.code = code;
  runningAgent->onMessage(msg);
}

void snmpd_exit(int) {
  if (Task::current()) Task::exit();
  for (;;) {
    std::fprintf(stderr, "Fatal ERROR: no task context for calling finish in ftpd?!\n");
    sleep(5);
  }
}

int drainExtraBytes(int fd, int count) {
  int dropped = 0;
  char piece[256];
  while (count > 0) {
    int available = 0;
    if (ioctl(fd, FIONREAD, &available) != 0 || available <= 0) break;
    const size_t want = size_t(std::min({count, available, int(sizeof piece)}));
    const ssize_t n = read(fd, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::fprintf(stderr, "read extra bytes:%d/%d\n", int(n), count);
    count -= int(n);
    dropped += int(n);
  }
  return dropped;
}

void init_agent_modules() {
  struct Module {
    const char* name;
    void (*init)();
  };
  static const Module modules[] = {
      {"korAutoMib", [] { register_korAutoMib(); }},
      {"kor_mib", [] { register_korSystemMibs(); }},
      {"interfaces", [] { init_ifTable(); init_ifXTable(); }},
      {"ip", init_ip},
      {"udp", init_udp},
      {"tcp", init_tcp},
      {"icmp", init_icmp},
      {"system_mib", init_system_mib},
      {"interface", init_interface},
      {"var_route", init_var_route},
      {"at", init_at},
      {"udpTable", init_udpTable},
      {"tcpTable", init_tcpTable},
      {"snmp_mib", init_snmp_mib},
      {"sysORTable", init_sysORTable},
      {"vacm_vars", init_vacm_vars},
      {"snmpEngine", init_snmpEngine},
      {"snmpMPDStats", init_snmpMPDStats},
      {"usmStats", init_usmStats},
      {"usmUser", init_usmUser},
      {"vacm_context", init_vacm_context},
  };
  for (const Module& m : modules)
    if (should_init(m.name)) m.init();
  static bool callbackRegistered = false;
  if (!callbackRegistered) {
    callbackRegistered = true;
    if (snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_SHUTDOWN, modulesShutDown,
                               nullptr) != SNMPERR_SUCCESS)
      snmp_log(LOG_ERR, "error registering for SHUTDOWN callback for mib modules\n");
  }
  modulesUp = true;
}

void snmp_agent_loop(const char* configFile) {
  std::unique_lock library(libraryMutex);
  configureLibrary(configFile);
  init_agent("snmpd");
  netsnmp_set_agent_uptime(u_long(uptimeTicks()));
  init_agent_modules();
  init_snmp("snmpd");
  if (init_master_agent() != 0 || bindAgentSockets() < 0) {
    snmp_log(LOG_ERR, "NET-SNMPD: the agent's transports cannot be opened on their device\n");
    snmp_shutdown("snmpd");
    library.unlock();
    snmpd_exit(1);
  }
  snmp_log(LOG_INFO, "NET-SNMP version %s\n", netsnmp_get_version());
  agentReady = true;

  const int pipe = snmpd_task_fd();
  bool running = !netsnmp_ds_get_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_QUIT_IMMEDIATELY);
  bool reconfigure = false;
  while (running) {
    if (reconfigure) {
      blockSighup(true);
      reconfigure = false;
      snmp_log(LOG_INFO, "Reconfiguring daemon\n");
      netsnmp_logging_restart();
      snmp_log(LOG_INFO, "NET-SNMP version %s restarted\n", netsnmp_get_version());
      update_config();
      blockSighup(false);
    }
    runExternalSignalHandlers();

    int numfds = 0;
    fd_set readfds, writefds, exceptfds;
    FD_ZERO(&readfds);
    FD_ZERO(&writefds);
    FD_ZERO(&exceptfds);
    timeval timeout{INT_MAX, 0};
    timeval* tvp = &timeout;
    int block = 0;
    snmp_select_info(&numfds, &readfds, tvp, &block);
    if (block == 1) tvp = nullptr;
    netsnmp_external_event_info(&numfds, &readfds, &writefds, &exceptfds);
    const fd_set agentFds = readfds;
    const int agentCount = numfds;
    if (pipe > 0 && pipe < FD_SETSIZE) {
      FD_SET(pipe, &readfds);
      if (numfds <= pipe) numfds = pipe + 1;
    }

    int count;
    library.unlock();
    for (;;) {
      count = select(numfds, &readfds, &writefds, &exceptfds, tvp);
      // Interrupted: the same sets again, unless the loop has something else to do.
      if (count < 0 && errno == EINTR && running && !reconfigure) continue;
      break;
    }
    const int selectErrno = errno;
    library.lock();

    if (count > 0 && pipe > 0 && pipe < FD_SETSIZE && FD_ISSET(pipe, &readfds)) {
      --count;
      FD_CLR(pipe, &readfds);
      TaskMessage msg;
      ssize_t n;
      do n = read(pipe, &msg, sizeof msg);
      while (n < 0 && errno == EINTR);
      if (n == ssize_t(sizeof msg)) {
        if (msg.code & MSG_TERMINATE) {
          running = false;
        } else if (msg.code & MSG_NETWORK_CHANGED) {
          snmpd_task_notify(MSG_NETWORK_CHANGED);
          // The agent's sockets follow a change of the management VLAN.
          for (int fd = 0; fd < agentCount && fd < FD_SETSIZE; ++fd)
            if (fd != pipe && FD_ISSET(fd, &agentFds)) force2face(fd);
          reconfigure = true;
        } else {
          drainExtraBytes(pipe, msg.arg2);
        }
      }
    }
    if (count > 0) {
      netsnmp_dispatch_external_events(&count, &readfds, &writefds, &exceptfds);
      if (count > 0) snmp_read(&readfds);
    } else if (count == 0) {
      snmp_timeout();
    } else if (selectErrno != EINTR) {
      errno = selectErrno;
      snmp_log_perror("select");
      break;
    } else {
      continue;
    }
    run_alarms();
    netsnmp_check_outstanding_agent_requests();
    // A reset or restart is carried out once its whole request has been answered.
    if (const int what = systemControl.takeCommitted()) performControl(what);
  }
  if (!running) snmp_log(LOG_INFO, "Received TERM or STOP signal...  shutting down...\n");
  agentReady = false;
  snmp_shutdown("snmpd");
  library.unlock();
  snmpd_exit(0);
}
