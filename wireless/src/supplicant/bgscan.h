#pragma once
// Background scan while a connection is complete: a module chosen by name ("simple", the only
// one) scans at a short interval while the signal is weak and at a long one while it is strong;
// the results go through the normal connect decision. Also the parser of the wake-on-WLAN trigger
// list handed to the back-end when an interface is added. Supplicant thread only.
#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "supplicant/wpa_iface.h"

struct wpa_network;

struct bgscan_module {
  const char* name;
  void* (*init)(wpa_iface* iface, const char* params, wpa_network* network);
  void (*deinit)(void* priv);
  int (*notify_scan)(void* priv, wpa_scan_result_list* results);
  void (*notify_beacon_loss)(void* priv);
  void (*notify_signal_change)(void* priv, int above, int current_signal, int current_noise, int current_txrate);
};

// The module data of "simple".
struct bgscan_simple {
  wpa_iface* iface;
  wpa_network* network;
  int scan_interval;
  int signal_threshold;  // dBm; 0: none
  int short_scan_count;
  int max_short_scans;
  int short_interval;
  int long_interval;
  wpa_os_time last_bgscan;  // relative clock
};

// The active module and its data, kept in wpa_iface::bgscan_priv.
struct bgscan_active {
  const bgscan_module* module;
  void* data;
};

// 0, or -1 for a null text, an unknown module name or a module whose init refuses its
// parameters. An active module is stopped first.
int bgscan_init(wpa_iface* iface, wpa_network* network, const char* text);
void bgscan_deinit(wpa_iface* iface);
// 1 when the module consumed the results (no network selection follows); 0 without a module.
int bgscan_notify_scan(wpa_iface* iface, wpa_scan_result_list* results);
void bgscan_notify_beacon_loss(wpa_iface* iface);
void bgscan_notify_signal_change(wpa_iface* iface, int above, int current_signal, int current_noise,
                                 int current_txrate);
// How the module asks for its scans: wpa_iface_queue_scan; tests put a recorder here.
extern int (*bgscan_queue_scan)(wpa_iface* iface, const wpa_scan_params* params);

// 1 while the active module runs a signal monitor of its own.
int bgscan_has_signal_monitor(const wpa_iface* iface);

// The triggers of a blank-separated text that the capability record supports, a new record
// (free()); null for a null text or for any unknown or unsupported word.
wpa_wowlan_triggers* wpa_parse_wowlan_triggers(const char* text, const wpa_wowlan_triggers* capa);
