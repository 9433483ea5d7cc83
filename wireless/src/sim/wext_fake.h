#pragma once
// A fake kernel for the `wext` back-end: it answers the wireless-extension requests from a `sim`
// fixture (sim_fixture.h) and passes every other request to the real kernel, so the interface
// itself is a real one (a veth). Its link channel carries the real kernel's link messages and its
// own IFLA_WIRELESS events:
//   SIOCGIWRANGE  version 22, encoding capabilities from the fixture's caps (WPA, WPA2, TKIP,
//                 CCMP, 4-way handshake)
//   SIOCSIWSCAN   remembers the SSID asked for; SIOCGIWSCAN follows as an event after scan_ms
//   SIOCGIWSCAN   the event stream of the APs the last scan reached; E2BIG while the buffer is short
//   SIOCGIWAP, SIOCGIWESSID, SIOCGIWMODE, SIOCGIWSTATS: the associated AP
//   SIOCSIWESSID / SIOCSIWAP: after the last of them the AP of that SSID (and BSSID) answers as
//                 its `assoc` line says: IWEVASSOCREQIE, IWEVASSOCRESPIE and SIOCGIWAP
//   SIOCSIWMLME   a zero SIOCGIWAP
// Each set request is logged as its name and decoded fields, e.g. "SIOCSIWAUTH index=0 value=4".
// Control socket (ctrl=PATH; a datagram a command, the reply "OK", "FAIL" or the data): LOG,
// LOG clear, DEAUTH r, MIC unicast|group, IFDOWN, IFUP, AP <ap line>, AP-DEL NAME,
// ASSOC <assoc line>, PMKCAND bssid prio [preauth], CUSTOM text, RAW hex (a stream as it stands).
#include <cstddef>
#include <cstdint>

#include "drivers/driver_wext.h"

struct wext_fake;

// From the words "fixture=F ctrl=S"; null when the fixture cannot be read.
wext_fake* wext_fake_create(const char* words);
void wext_fake_free(wext_fake* fake);
// The seam that answers from this fake.
const wext_kernel_ops* wext_fake_kernel(wext_fake* fake);
// The log lines since the last clear, each ending in a newline.
size_t wext_fake_log_text(const wext_fake* fake, char* out, size_t room);
// One control command (as the socket takes it); the reply text into out.
void wext_fake_command(wext_fake* fake, const char* cmd, char* out, size_t room);

// Wireless-event stream writers in this machine's layout: an event with a fixed payload, and a
// point event (data behind its length and flags; before version 19 behind a whole point record).
// Each appends at *used and returns 0, or -1 when room is short.
int wext_event_put(uint8_t* out, size_t room, size_t* used, uint16_t cmd, const void* payload, size_t len);
int wext_event_put_point(uint8_t* out, size_t room, size_t* used, uint16_t cmd, uint16_t flags, const void* data,
                         size_t len, int we_version);
