#pragma once
// The Net-SNMP agent library (Debian's libsnmp-dev, pkg-config netsnmp-agent), as the SNMP
// subsystem uses it. Its headers define many short macros: include this only in src/snmp and
// its tests.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/util_funcs/header_generic.h>

// Module initialisers of the library's own MIB modules (libnetsnmpmibs), whose headers are not
// installed.
extern "C" {
void init_system_mib(void);
}
