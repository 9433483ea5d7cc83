#pragma once
// `sim`: a back-end without hardware for tests and the harness. It never enters the program's
// table; wpa_test_drivers holds the program's back-ends followed by it. It reads the words of the
// interface's driver_param, open included:
//   radio=NAME   the radio name it reports
//   ifname=NAME  the interface name it reports
//   flags=N      the driver flags of its capabilities (C notation: 0x.. for hexadecimal)
//   wowlan=MASK  the wake-on-WLAN triggers its capabilities support, bit 0 "any" to bit 6
//                "rfkill_release" in the trigger record's order
//   bssid=ADDR   what read_bssid answers (zero until set)
//   ssid=TEXT    what read_ssid answers (empty until set)
//   fixture=PATH the fixture file (sim_fixture.h): capabilities, the APs heard and their replies;
//                the words above win over it. With a fixture, start_scan logs the request,
//                raises SCAN_STARTED from a timer of 0 s and SCAN_RESULTS after scan_ms, and
//                fetch_scan_results answers with the APs the request reaches.
//   ctrl=PATH    a Unix datagram socket there, one command a datagram, one reply ("OK", "FAIL"
//                or the data): LOG, LOG clear (the fixture calls since the last clear, a line
//                each), AP <ap line>, AP-DEL NAME, ASSOC <assoc line>, EVENT n [field=value ...]
//                (without fields: no payload), DEAUTH r [local], DISASSOC r [local],
//                MIC unicast|group, SIGNAL dBm [noise], IFDOWN, IFUP, REGDOM init type [alpha2],
//                SCANFAIL n (the next n scans fail), RXMGMT HEX (a received management frame with
//                the signal of the last SIGNAL step), CLOCK s (the supplicant's relative clock
//                s seconds on, 1 to 86400: its timers due by then run), CLOCK hold (that clock
//                stands still but for the steps), CLOCK run (it runs again). With a fixture start_association logs the
//                request and answers from a timer as the AP's assoc line says; read_bssid and
//                read_ssid then give the associated AP, until a deauthentication.
//   With a fixture start_sched_scan and stop_sched_scan keep LOG lines; stop raises
//                SCHED_SCAN_STOPPED from a timer (it fails when none runs); abort_scan ends a
//                running scan at once with its results; query_ext_capabilities answers the
//                fixture's ext_capab (all bits known); pmkid_remove keeps a LOG line. The
//                random-address kinds of scans are reported supported: scans with a fixture, and
//                scheduled scans and offload when the fixture gives sched=.
//   send_action_frame, add_traffic_stream, del_traffic_stream, configure_signal_monitor and
//                set_wowlan_triggers each keep a LOG line; with a fixture poll_signal answers the
//                last SIGNAL step (-50 dBm until one came), without one both signal operations
//                fail; with a signal-monitor threshold set SIGNAL raises the signal-change event
//                with its above-threshold flag.
//   fail=A,B     these operations fail: open, apply_param, query_capabilities, apply_country,
//                set_wowlan_triggers, read_bssid, read_ssid, install_key, send_deauth, set_mac_addr,
//                set_link_state, set_addr_protection, pmkid_add, pmkid_remove, pmkid_flush,
//                set_tkip_countermeasures
// Each call goes to a test's recorder as "sim." and the operation's name; the operations that
// change the link also keep a line with their arguments in sim_calls, e.g.
// "install_key 0 02:00:00:00:01:02 0 0" (algorithm, address or "-", index, key length). Its events
// go to the back-ends' sink and its words come from their driver_param source (drivers/driver.h).
#include <cstdint>

#include "drivers/driver.h"
#include "sim/sim_fixture.h"

struct sim_call_log {
  char lines[64][96];
  int count;  // lines past the array's end are counted, not kept
};
extern sim_call_log sim_calls;

// A test's recorder of the calls ("sim.open", ...); 1 makes the operation fail. Null: none.
extern int (*sim_call_recorder)(const char* name);

extern const wpa_driver_interface wpa_driver_sim_ops;
extern const wpa_driver_interface* const wpa_test_drivers[];

// The last scan request: its SSIDs (length 0: the wildcard) and frequencies (none: all).
struct sim_scan_request {
  uint8_t ssids[16][32];
  size_t ssid_lens[16];
  size_t num_ssids;
  int freqs[64];
  size_t num_freqs;
  unsigned flags;
};

// The calls of a sim with a fixture, a line each (the control socket's LOG).
struct sim_log {
  char lines[128][512];
  int count;  // lines past the array's end are counted, not kept
};

struct sim_private {
  void* ctx;
  char radio[32];
  char ifname[100];
  uint64_t flags;
  int flags_set;  // flags= given: it wins over the fixture's
  sim_fixture* fixture;
  char ctrl_path[108];
  int ctrl_sock;  // 0: none
  sim_scan_request scan;
  int scan_running;
  sim_log* log;
  char fail[256];
  uint8_t bssid[6];
  char ssid[33];
  uint8_t pending_bssid[6];  // the AP an association request went to
  unsigned wowlan;
  int scan_failures;     // SCANFAIL: so many start_scan calls fail
  int signal;            // dBm, the last signal step
  int noise;
  int signal_threshold;  // configure_signal_monitor; 0: no monitor
  int sched_running;     // a scheduled scan was started and not stopped
  uint8_t ext_capab_mask[SIM_MAX_EXT_CAPAB];
};
