#pragma once
// /var/snmpd.conf, the agent library's one configuration file, made from the parameters: the
// agent's addresses, the SNMPv3 users, the communities, the trap sinks and the system texts.
#include <cstdint>
#include <string>

// The agent's UDP port: -1 until main sets it to 161.
extern int snmpPort;

// main's trap-sink flag: 1 when the file written at start names a trap target. Decided once,
// at start; the notification task gets it.
extern uint8_t trapSinkConfigured;

// The file's text for the parameters as they are now, with what the file implies for the trap
// targets: counters[i] is 0 when target i + 1 has a trapsink line, else -1; *trapSink becomes
// 1 when any has one (it is never cleared). A trap community with a blank writes no line for
// its target and one line on standard error.
std::string snmpdConfText(int counters[2], uint8_t* trapSink);

// Writes /var/snmpd.conf (under the path root) whole: a temporary file beside it, mode 0600
// from its creation, renamed over it. Then sets trapsOut and, when a trapsink line was
// written, trapSink. 1 on success; 0 when the file could not be written, leaving the old file,
// the counters and the flag as they were.
int writeSnmpdConf(uint8_t& trapSink);

// A text as one word of the library's configuration reader, which takes back what a word
// between quote characters holds with each backslash escape undone: the text as it is when
// it needs no quotes (no blank, tab, quote or backslash) and quoted is false, else between
// two `quote` characters with a backslash before each `quote` and each backslash.
std::string snmpdConfWord(const std::string& text, char quote, bool quoted);
