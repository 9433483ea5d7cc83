#pragma once
// Setting up the agent library the way the agent runs it, and binding its sockets.

// The library's settings before its initialisation (init_agent): a master agent without AgentX
// (AgentX time-out and retries -1), a cache time-out of 5 seconds, "snmpd" as the application
// type, configFile as the one configuration file it reads (no default ones), its persistent
// files under the path root (/var/lib/snmp there) instead of the host's, no SMUX listener, and
// standard output line-buffered with an 8192-byte buffer. The caller empties the environment's MIBS before
// its first thread, so that the library loads no MIB files.
void prepareAgentLibrary(const char* configFile);

// Binds every network socket the library waits on (the agent's transports once init_master_agent
// has opened them) to the LAN device, or to the management VLAN device, with force2face.
// Returns the number bound, -1 when one could not be bound.
int bindAgentSockets();
