// A test agent for the enterprise MIB: the agent library serving this MIB and the library's
// system group, apart from the program's agent task. Started by the sandbox as the appliance
// program (tools/sandbox start NAME --program build/tests/snmp/mib_testagent), under PMX_ROOT:
//
//   - loads /etc/params.dat and applies the product environment, as the program's start does;
//   - writes /var/snmpd.conf: "agentaddress udp:161", "rwcommunity vexrol" and the
//     sysObjectID line, and makes the library read that file alone, with its persistent
//     files under the root and no MIB files;
//   - registers the MIB and system_mib, opens the agent's UDP port and binds it to eth0
//     (force2face); serves until SIGTERM, then ends with status 0.
//
// Standard output carries what the MIB prints ("Register Kor AUTO MIB.", "call wrapper
// NAME"), line-buffered; standard error the library's log and "mib_testagent: serving" once
// requests are answered.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "app/wiring.h"
#include "net/netif.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "snmp/agentlib.h"
#include "snmp/mib.h"

namespace {

volatile sig_atomic_t stopAsked = 0;

void onStop(int) { stopAsked = 1; }

bool writeConfig(const std::string& path) {
  std::ofstream f(path, std::ios::trunc);
  f << "agentaddress udp:161\n"
    << "rwcommunity vexrol\n"
    << "sysObjectID .1.3.6.1.4.1." << kEnterpriseNumber << ".1.1\n";
  return bool(f.flush());
}

}  // namespace

int main() {
  wireProgram();
  // Before the library's first use and before any thread: no MIB files to look for.
  setenv("MIBS", "", 1);

  ptable::build();
  ptable::load(platform::path("/etc/params.dat").c_str());
  setRuntimeEnv();
  lanNetIf.setName("eth0");

  const std::string config = platform::path("/var/snmpd.conf");
  if (!writeConfig(config)) {
    std::fprintf(stderr, "mib_testagent: cannot write %s\n", config.c_str());
    return 1;
  }
  prepareAgentLibrary(config.c_str());
  snmp_enable_stderrlog();

  struct sigaction stop{};
  stop.sa_handler = onStop;  // no SA_RESTART: the agent's select returns
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);

  init_agent("snmpd");
  const int unregistered = register_korAutoMib();
  init_system_mib();
  init_snmp("snmpd");
  if (init_master_agent() != 0) {
    std::fprintf(stderr, "mib_testagent: the agent's transports cannot be opened\n");
    return 1;
  }
  if (bindAgentSockets() <= 0) {
    std::fprintf(stderr, "mib_testagent: the agent's sockets cannot be bound to eth0\n");
    return 1;
  }
  std::fprintf(stderr, "mib_testagent: serving (%d objects not registered)\n", unregistered);
  while (!stopAsked) agent_check_and_process(1);
  snmp_shutdown("snmpd");
  return 0;
}
