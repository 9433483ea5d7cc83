#pragma once
// The supplicant's spine: the start parameters, the global record that owns every interface,
// the creation of one interface with its back-end, the run of the event loop, the orderly
// teardown and what SIGINT, SIGTERM and SIGHUP do. Everything runs in the supplicant's thread.
#include "ctrl_iface/ctrl_iface.h"
#include "supplicant/global.h"
#include "supplicant/wpa_iface.h"

// Read once by wpa_global_init; what the caller does not name stays 0.
struct wpa_start_params {
  int daemonize;
  int wait_for_monitor;
  const char* pid_file;
  int debug_level;
  int debug_flag;
  int debug_timestamp;
  const char* ctrl_interface;  // the global control path
  const char* ctrl_interface_group;
  int run_without_iface;  // with no interface the loop still runs with the global control interface
  const char* debug_file_path;  // nothing reads it
  const char* override_driver;
  const char* override_ctrl_interface;
  const char* entropy_file;
  // wpa_global_run registers SIGINT and SIGTERM for the supplicant only when this is set. A
  // process that keeps these signals for itself leaves it 0 and ends the loop through
  // wpa_global_terminate.
  int register_terminate_signals;
};

// One interface to add.
struct wpa_iface_params {
  const char* confname;
  const char* confanother;
  const char* ctrl_interface;
  const char* driver;         // back-end names separated by commas
  const char* driver_param;   // handed to the back-end
  const char* ifname;         // fewer than 100 characters
  const char* bridge_ifname;  // at most 15 characters
  wpa_iface* p2p_mgmt_parent;
};

// The debug level and timestamp flag of the last global init, process-wide.
extern int wpa_debug_level;
extern int wpa_debug_timestamp;

// The back-end table the lifecycle selects from: the program's by default, a test's own table
// (the program's entries followed by test back-ends) when a test or the harness sets it.
extern const wpa_driver_interface* const* wpa_driver_table;

// Called by wpa_global_run when set, after its own signals and just before the loop runs: a
// process that hosts the supplicant (the harness) registers its own loop handlers there.
extern void (*wpa_global_run_hook)(wpa_global_state* global);

wpa_global_state* wpa_global_init(const wpa_start_params* params);
wpa_iface* wpa_global_add_iface(wpa_global_state* global, const wpa_iface_params* params, wpa_iface* parent);
// 0 when the event loop ended, -1 when daemonizing failed.
int wpa_global_run(wpa_global_state* global);
void wpa_global_deinit(wpa_global_state* global);
// 0, or -1 when the interface is not in the list.
int wpa_global_remove_iface(wpa_global_state* global, wpa_iface* iface, int terminate);
wpa_iface* wpa_global_find_iface(wpa_global_state* global, const char* ifname);
void wpa_iface_deinit(wpa_iface* iface, int notify, int terminate);
void wpa_global_terminate(wpa_global_state* global);
// Re-reads the configuration files; -1 without a file or when it does not parse.
int wpa_iface_reconfigure(wpa_iface* iface);
void wpa_global_periodic(void* eloop_ctx, void* timeout_ctx);

// The start of the supplicant's thread: start-up, global init, the interface (or the global
// control interface alone), the event loop and the teardown. 0 when the loop ran and ended, -1
// when anything before it failed. Prints the usage text (one line per back-end) to standard
// output when the interface parameters name nothing to run.
int supp_start(const wpa_start_params* params, const wpa_iface_params* iface_params);
