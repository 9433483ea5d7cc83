#pragma once
// `sim`: a back-end without hardware for tests and the harness. It never enters the program's
// table; wpa_test_drivers holds the program's back-ends followed by it. It reads the words of the
// interface's driver_param, open included:
//   radio=NAME   the radio name it reports
//   ifname=NAME  the interface name it reports
//   flags=N      the driver flags of its capabilities (C notation: 0x.. for hexadecimal)
//   fail=A,B     these operations fail: open, apply_param, query_capabilities, apply_country,
//                set_wowlan_triggers
// Each call is recorded among the stand-ins' calls as "sim." and the operation's name.
#include "drivers/driver.h"

extern const wpa_driver_interface wpa_driver_sim_ops;
extern const wpa_driver_interface* const wpa_test_drivers[];

struct sim_private {
  void* ctx;
  char radio[32];
  char ifname[100];
  uint64_t flags;
  char fail[128];
};
