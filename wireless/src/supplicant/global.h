#pragma once
// The global record: every interface of the process and the settings of the last start. The
// lifecycle (ctrl_iface/supplicant.h) makes and frees it; the interface core walks its interfaces.
#include <cstddef>

#include "supplicant/wpa_iface.h"

struct wpa_ctrl_iface_global;

// Zero-filled; owns its strings, its interfaces and the global control interface.
struct wpa_global_state {
  wpa_iface* ifaces;  // new interfaces at the front
  int daemonize;
  int wait_for_monitor;
  char* pid_file;
  int debug_level;
  int debug_flag;
  int debug_timestamp;
  char* ctrl_interface;
  char* ctrl_interface_group;
  int run_without_iface;
  char* override_driver;
  char* override_ctrl_interface;
  wpa_ctrl_iface_global* ctrl_iface;
  void** drv_priv;  // one slot per entry of the back-end table, all null
  size_t drv_count;
  wpa_os_time suspend_time;
  wpa_iface* held_iface[2];  // cleared when the interface they name is removed
  wpa_list_link spare_lists[2];
  int register_terminate_signals;
};
