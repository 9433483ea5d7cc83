// Background scan ("simple") and the wake-on-WLAN trigger list.
#include "supplicant/bgscan.h"

#include <cstdlib>
#include <cstring>

#include "supplicant/config_network.h"
#include "supplicant/scan.h"
#include "utils/eloop.h"
#include "utils/os.h"

// Every scan that simpleTimeout asks for goes through this pointer, so swapping it changes only
// how the scan is queued, not the interval bookkeeping around it.
int (*bgscan_queue_scan)(wpa_iface* iface, const wpa_scan_params* params) = wpa_iface_queue_scan;

namespace {

// Declared ahead because rearm, defined next, names it as its timeout handler.
void simpleTimeout(void* eloop_ctx, void*);

// Drops any pending timer of this instance before arming the new one, so at most one simpleTimeout
// stays queued; without the removal a signal change and a finished scan could each leave a timer
// and the scans would double up.
void rearm(bgscan_simple* s, int seconds) {
  eloop_remove_timeouts(simpleTimeout, s, nullptr);
  eloop_add_timeout(seconds, 0, simpleTimeout, s, nullptr);
}

// One scan of the network's SSID on its scan_freq frequencies.
void simpleTimeout(void* eloop_ctx, void*) {
  auto* s = static_cast<bgscan_simple*>(eloop_ctx);
  wpa_scan_params params{};
  params.ssids[0].ssid = s->network->ssid;
  params.ssids[0].ssid_len = s->network->ssid_len;
  params.num_ssids = 1;
  params.freqs = s->network->scan_freq;
  // When queueing fails, the same interval is tried again, and neither the short-scan count nor
  // last_bgscan moves. On success no timer is armed here: the next one comes from simpleNotifyScan
  // when the results arrive.
  if (bgscan_queue_scan(s->iface, &params) < 0) {
    eloop_add_timeout(s->scan_interval, 0, simpleTimeout, s, nullptr);
    return;
  }
  // Each scan queued at the short interval counts against max_short_scans. With short 30 and long
  // 300 the limit is 11, so on the twelfth the count reaches 12 and the interval turns long. At
  // the long interval the count drains by one per scan, which earns short scans back.
  if (s->scan_interval == s->short_interval) {
    if (++s->short_scan_count > s->max_short_scans) s->scan_interval = s->long_interval;
  } else if (s->short_scan_count > 0) {
    s->short_scan_count--;
  }
  // The time of the last queued scan, which simpleSignalChange uses to decide whether to scan at
  // once.
  wpa_os_rel_time(&s->last_bgscan);
}

// Parameters are "short" or "short:threshold:long": "30:-70:300" gives 30 s, -70 dBm and 300 s. A
// first colon without a second refuses the parameters and returns null.
void* simpleInit(wpa_iface* iface, const char* params, wpa_network* network) {
  auto* s = static_cast<bgscan_simple*>(wpa_alloc_zeroed(sizeof(bgscan_simple)));
  if (!s) return nullptr;
  s->iface = iface;
  s->network = network;
  s->short_interval = atoi(params);
  if (const char* colon = strchr(params, ':')) {
    s->signal_threshold = atoi(colon + 1);
    const char* second = strchr(colon + 1, ':');
    if (!second) {
      free(s);
      return nullptr;
    }
    s->long_interval = atoi(second + 1);
  }
  // Zero, negative or unparsable intervals fall back to 30 s, so "30" alone gives short and long
  // both 30, and no switching happens.
  if (s->short_interval < 1) s->short_interval = 30;
  if (s->long_interval < 1) s->long_interval = 30;
  const wpa_driver_interface* drv = iface->driver;
  // The threshold reaches the driver's signal monitor only when it is nonzero and the driver
  // offers that hook.
  if (s->signal_threshold && drv && drv->configure_signal_monitor)
    drv->configure_signal_monitor(iface->drv_priv, s->signal_threshold, 4);
  s->scan_interval = s->short_interval;
  // Integer division: long 300 over short 30 gives 10, plus one is 11; a short interval longer
  // than the long one still gives 1.
  s->max_short_scans = s->long_interval / s->short_interval + 1;
  // A signal already at or above the threshold starts at the long interval; a failed poll leaves
  // the short one.
  if (s->signal_threshold && drv && drv->poll_signal) {
    wpa_signal_info info{};
    if (drv->poll_signal(iface->drv_priv, &info) == 0 && info.current_signal >= s->signal_threshold)
      s->scan_interval = s->long_interval;
  }
  // The first scan waits a whole interval, and last_bgscan set to now makes signal changes right
  // after init count as recent.
  eloop_add_timeout(s->scan_interval, 0, simpleTimeout, s, nullptr);
  wpa_os_rel_time(&s->last_bgscan);
  return s;
}

// The timer is removed before the free so that no simpleTimeout runs on freed data; the monitor is
// reset with zeros only when init configured one.
void simpleDeinit(void* priv) {
  auto* s = static_cast<bgscan_simple*>(priv);
  eloop_remove_timeouts(simpleTimeout, s, nullptr);
  const wpa_driver_interface* drv = s->iface->driver;
  if (s->signal_threshold && drv && drv->configure_signal_monitor)
    drv->configure_signal_monitor(s->iface->drv_priv, 0, 0);
  free(s);
}

// Each scan result rearms the next scan one current interval away; returning 0 leaves the results
// to normal network selection.
int simpleNotifyScan(void* priv, wpa_scan_result_list*) {
  auto* s = static_cast<bgscan_simple*>(priv);
  rearm(s, s->scan_interval);
  return 0;
}

void simpleBeaconLoss(void*) {}

// Nothing to switch without a threshold or with equal intervals. With short 30 and long 300, a
// drop at 101 s after a scan at 100 s is too recent for an immediate scan, and 101 + 30 < 400, so
// the timer moves to 30 s from now.
void simpleSignalChange(void* priv, int above, int, int, int) {
  auto* s = static_cast<bgscan_simple*>(priv);
  if (!s->signal_threshold || s->short_interval == s->long_interval) return;
  wpa_os_time now;
  wpa_os_rel_time(&now);
  if (!above && s->scan_interval == s->long_interval) {
    s->scan_interval = s->short_interval;
    // Scans at once only if the last scan is over a second old and the short-scan budget still
    // allows it.
    if (s->last_bgscan.sec + 1 < now.sec && s->short_scan_count <= s->max_short_scans) {
      rearm(s, 0);
    } else if (now.sec + s->short_interval < s->last_bgscan.sec + s->long_interval) {
      // The pending timer would fire later than a short interval from now.
      rearm(s, s->short_interval);
    }
  } else if (above && s->scan_interval == s->short_interval) {
    // A strong signal again pushes the next scan a full long interval out.
    s->scan_interval = s->long_interval;
    rearm(s, s->scan_interval);
  } else if (!above && s->last_bgscan.sec + 10 < now.sec) {
    // Still weak while already on the short interval: scans again if the last scan is over 10
    // seconds old.
    rearm(s, 0);
  }
}

// The modules bgscan_init can pick; kModules ends in a null pointer that stops its search.
const bgscan_module kSimple = {"simple", simpleInit, simpleDeinit, simpleNotifyScan, simpleBeaconLoss,
                               simpleSignalChange};
const bgscan_module* const kModules[] = {&kSimple, nullptr};

bgscan_active* active(const wpa_iface* iface) { return static_cast<bgscan_active*>(iface->bgscan_priv); }

}  // namespace

// The text is the module name, optionally followed by ':' and the module's parameters. The old
// module is stopped before any check, so a failed init leaves the interface with none.
int bgscan_init(wpa_iface* iface, wpa_network* network, const char* text) {
  bgscan_deinit(iface);
  if (!text) return -1;
  const char* colon = strchr(text, ':');
  const size_t nameLen = colon ? static_cast<size_t>(colon - text) : strlen(text);
  const char* params = colon ? colon + 1 : "";
  const bgscan_module* module = nullptr;
  for (size_t i = 0; kModules[i] && !module; i++) {
    if (strncmp(kModules[i]->name, text, nameLen) == 0) module = kModules[i];
  }
  if (!module) return -1;
  auto* record = static_cast<bgscan_active*>(wpa_alloc_zeroed(sizeof(bgscan_active)));
  if (!record) return -1;
  record->module = module;
  record->data = module->init(iface, params, network);
  if (!record->data) {
    free(record);
    return -1;
  }
  // Set only after init succeeded, so each notify finds either no record or a complete one.
  iface->bgscan_priv = record;
  return 0;
}

void bgscan_deinit(wpa_iface* iface) {
  bgscan_active* record = active(iface);
  if (!record) return;
  // Cleared before the module's deinit so the record is unreachable while it is torn down.
  iface->bgscan_priv = nullptr;
  record->module->deinit(record->data);
  free(record);
}

int bgscan_notify_scan(wpa_iface* iface, wpa_scan_result_list* results) {
  bgscan_active* record = active(iface);
  return record ? record->module->notify_scan(record->data, results) : 0;
}

void bgscan_notify_beacon_loss(wpa_iface* iface) {
  if (bgscan_active* record = active(iface)) record->module->notify_beacon_loss(record->data);
}

void bgscan_notify_signal_change(wpa_iface* iface, int above, int current_signal, int current_noise,
                                 int current_txrate) {
  if (bgscan_active* record = active(iface))
    record->module->notify_signal_change(record->data, above, current_signal, current_noise, current_txrate);
}

int bgscan_has_signal_monitor(const wpa_iface* iface) {
  const bgscan_active* record = active(iface);
  // Only "simple" has a data layout known here, and it has a monitor just when its threshold is
  // nonzero.
  return record && record->module == &kSimple && static_cast<const bgscan_simple*>(record->data)->signal_threshold;
}

// Words split on blanks and tabs must match a trigger name whole, since the length is compared
// first. A null capa supports nothing, so any word fails; a blank text gives an all-zero record; a
// repeated word sets its flag again. "disconnect magic_pkt" with both in capa sets those two
// flags.
wpa_wowlan_triggers* wpa_parse_wowlan_triggers(const char* text, const wpa_wowlan_triggers* capa) {
  if (!text) return nullptr;
  static const struct {
    const char* name;
    uint8_t wpa_wowlan_triggers::* flag;
  } kTriggers[] = {
      {"any", &wpa_wowlan_triggers::any},
      {"disconnect", &wpa_wowlan_triggers::disconnect},
      {"magic_pkt", &wpa_wowlan_triggers::magic_pkt},
      {"gtk_rekey_failure", &wpa_wowlan_triggers::gtk_rekey_failure},
      {"eap_identity_req", &wpa_wowlan_triggers::eap_identity_req},
      {"four_way_handshake", &wpa_wowlan_triggers::four_way_handshake},
      {"rfkill_release", &wpa_wowlan_triggers::rfkill_release},
  };
  auto* result = static_cast<wpa_wowlan_triggers*>(wpa_alloc_zeroed(sizeof(wpa_wowlan_triggers)));
  if (!result) return nullptr;
  const char* pos = text;
  for (;;) {
    pos += strspn(pos, " \t");
    if (!*pos) break;
    const size_t len = strcspn(pos, " \t");
    bool taken = false;
    for (const auto& t : kTriggers) {
      if (strlen(t.name) != len || strncmp(t.name, pos, len) != 0) continue;
      if (capa && capa->*t.flag) {
        result->*t.flag = 1;
        taken = true;
      }
      break;
    }
    if (!taken) {
      free(result);
      return nullptr;
    }
    pos += len;
  }
  return result;
}
