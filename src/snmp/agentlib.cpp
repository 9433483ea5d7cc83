// The agent library's settings and the binding of its sockets.
#include "snmp/agentlib.h"

#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "platform/paths.h"
#include "snmp/netsnmp.h"

void prepareAgentLibrary(const char* configFile) {
  static char stdoutBuffer[8192];
  std::setvbuf(stdout, stdoutBuffer, _IOLBF, sizeof stdoutBuffer);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 0);
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_MASTER, 0);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_TIMEOUT, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_AGENTX_RETRIES, -1);
  netsnmp_ds_set_int(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_CACHE_TIMEOUT, 5);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "snmpd");
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_OPTIONALCONFIG, configFile);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_PERSISTENT_DIR,
                        platform::path("/var/lib/snmp").c_str());
  // The library's SMUX sub-agent listener (TCP 199 on every address) is no part of the agent:
  // init_master_agent would open it unless the module filter leaves "smux" out. The filter
  // admits every other module.
  if (should_init("smux")) {
    static char noSmux[] = "-smux";  // the library cuts the list it is given
    add_to_init_list(noSmux);
  }
}

int bindAgentSockets() {
  int count = 0;
  fd_set readable;
  FD_ZERO(&readable);
  timeval timeout{0, 0};
  int block = 0;
  snmp_select_info(&count, &readable, &timeout, &block);
  int bound = 0;
  for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd) {
    if (!FD_ISSET(fd, &readable)) continue;
    // The library's own callback transport is a pipe: only network sockets are bound.
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) continue;
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6) continue;
    if (force2face(fd) != 0) {
      std::fprintf(stderr, "bindAgentSockets: fd %d: %s\n", fd, std::strerror(errno));
      return -1;
    }
    ++bound;
  }
  return bound;
}
