#pragma once
// The texts the configuration pages make of what they read: lines of /proc/net/if_inet6, the
// relay page's event times, and the wireless page's scan entries. Plain functions over bytes,
// so that the pages, their tests and the fuzz target share them.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// One line of /proc/net/if_inet6: address, interface index, prefix length, scope, flags and
// interface name, separated by blanks. The index is hexadecimal of any width (it grows with
// every namespace), so the line is read by fields, not by columns.
struct Inet6Line {
  uint8_t address[16];
  uint32_t index;
  uint32_t prefix;
  uint32_t scope;
  uint32_t flags;
  char name[16];  // the interface name, NUL-terminated
};

// Takes one line (length bytes, a trailing newline allowed) apart: false when it is not such
// a line (32 hex digits, four hex numbers and a name of 1 to 15 characters).
bool parseInet6Line(const char* line, size_t length, Inet6Line* out);

// The addresses of the interface name in a whole if_inet6 text, in file order, as inet_ntop
// writes them. Lines that do not parse are skipped.
std::vector<std::string> listInet6Addresses(const char* text, size_t length, const char* name);

// The relay page's time of an event: "%04d-%02d-%02d %02d:%02d:%02d\n" in local time when it
// is a calendar time (a year after 2015), else the seconds since start as a duration (years,
// months, days, hours, minutes, seconds), the same in every time zone.
std::string relayEventTime(uint32_t time);

// The wireless page: the picture level (0, 20, ..., 100) of a signal level in dBm.
int wifiPictureLevel(int dbm);
// The security code of a scan entry's flags text: 0 open or unknown, 3 WPA-PSK TKIP, 4 WPA-PSK
// CCMP, 5 WPA2-PSK TKIP, 6 WPA2-PSK CCMP, 7 WPA-PSK TKIP+CCMP, 8 WPA2-PSK TKIP+CCMP.
int wifiSecurityCode(const char* flags);
// text as a JavaScript string literal in single quotes: quotes, backslash, '<', '>', '&' and
// control characters escaped, so that it can neither end the string nor the script block.
std::string jsString(const char* text);
// The scan entry's setting for the page's script: "'ssid',security,adhoc,channel-1".
std::string wifiSetting(const char* ssid, const char* flags, int channel);
