#pragma once
// `sim`: a back-end without hardware for tests and the harness. It never enters the program's
// table; wpa_test_drivers holds the program's back-ends followed by it. It reads the words of the
// interface's driver_param, open included:
//   radio=NAME   the radio name it reports
//   ifname=NAME  the interface name it reports
//   flags=N      the driver flags of its capabilities (C notation: 0x.. for hexadecimal)
//   bssid=ADDR   what read_bssid answers (zero until set)
//   ssid=TEXT    what read_ssid answers (empty until set)
//   fail=A,B     these operations fail: open, apply_param, query_capabilities, apply_country,
//                set_wowlan_triggers, read_bssid, read_ssid, install_key, send_deauth, set_mac_addr,
//                set_link_state, set_addr_protection, pmkid_add, pmkid_remove, pmkid_flush,
//                set_tkip_countermeasures
// Each call is recorded among the stand-ins' calls as "sim." and the operation's name; the
// operations that change the link also keep a line with their arguments in sim_calls, e.g.
// "install_key 0 02:00:00:00:01:02 0 0" (algorithm, address or "-", index, key length).
#include <cstdint>

#include "drivers/driver.h"

struct sim_call_log {
  char lines[64][96];
  int count;  // lines past the array's end are counted, not kept
};
extern sim_call_log sim_calls;

extern const wpa_driver_interface wpa_driver_sim_ops;
extern const wpa_driver_interface* const wpa_test_drivers[];

struct sim_private {
  void* ctx;
  char radio[32];
  char ifname[100];
  uint64_t flags;
  char fail[256];
  uint8_t bssid[6];
  char ssid[33];
};
