// The scheduled scan with its SSID rotation, time-out and plan interval, the preferred-network
// offload, and their timers.
#include "supplicant/sched_scan.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/iface_core.h"
#include "supplicant/observer.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/text.h"

namespace {

// Upper bound on the SSIDs of one request: it sizes the `ssids` storage and caps `ssidLimit`, and
// `addSsid` and `addWildcard` silently ignore entries past it.
constexpr int kMaxSsids = 16;
// Plan interval used when the configuration gives none, and the value the rotation falls back to
// when the doubled interval outgrows the time-out or the back-end's maximum.
constexpr unsigned kFallbackInterval = 10;

// A request under construction with the bytes it points to.
struct SchedRequest {
  // `params` ends up pointing into `ssids`, `plan` and `ies`, so the request must live until the
  // back-end call returns; copying is deleted because a copy's pointers would still refer to the
  // source's arrays.
  wpa_scan_params params{};
  uint8_t ssids[kMaxSsids][32]{};
  wpa_scan_plan plan{};  // the one plan when the interface's plans are not used
  wpa_bytebuf* ies = nullptr;

  SchedRequest() = default;
  SchedRequest(const SchedRequest&) = delete;
  SchedRequest& operator=(const SchedRequest&) = delete;
  // Frees only what the request allocated; `sched_scan_plans` is not freed because it points
  // either at `plan` or at the interface's own plans.
  ~SchedRequest() {
    free(params.filter_ssids);
    free(params.freqs);
    wpa_bytebuf_release(ies);
  }
  // Copies the SSID into the request's own storage, cutting it at 32 bytes; a 40-byte SSID keeps
  // its first 32.
  void addSsid(const uint8_t* ssid, size_t len) {
    if (params.num_ssids >= kMaxSsids) return;
    len = std::min<size_t>(len, 32);
    memcpy(ssids[params.num_ssids], ssid, len);
    params.ssids[params.num_ssids] = {ssids[params.num_ssids], len};
    params.num_ssids++;
  }
  void addWildcard() {
    if (params.num_ssids >= kMaxSsids) return;
    // A wildcard entry is a null pointer with length 0.
    params.ssids[params.num_ssids++] = {nullptr, 0};
  }
  // Room for `limit` filter entries; false when memory is short (no filtering then).
  bool reserveFilters(int limit) {
    // A limit of 0 or below means the back-end takes no match sets, so no filtering is done.
    if (limit <= 0) return false;
    params.filter_ssids = static_cast<wpa_scan_filter*>(calloc(static_cast<size_t>(limit), sizeof(wpa_scan_filter)));
    return params.filter_ssids != nullptr;
  }
  void addFilter(const uint8_t* ssid, size_t len) {
    // There is no bounds check here: callers keep `num_filter_ssids` below `max_match_sets`, which
    // is the size `reserveFilters` allocated.
    wpa_scan_filter& f = params.filter_ssids[params.num_filter_ssids++];
    f.ssid_len = std::min<size_t>(len, 32);
    memcpy(f.ssid, ssid, f.ssid_len);
  }
  void dropFilters() {
    free(params.filter_ssids);
    params.filter_ssids = nullptr;
    params.num_filter_ssids = 0;
  }
  void extraIes(wpa_iface* iface) {
    // The buffer is kept in `ies` so `extra_ies` stays valid until the destructor releases it.
    ies = wpa_iface_build_scan_ies(iface);
    if (!ies) return;
    params.extra_ies = wpa_bytebuf_head(ies);
    params.extra_ies_len = wpa_bytebuf_len(ies);
  }
};

// The smaller of the back-end's limit and `kMaxSsids`: a back-end taking 20 SSIDs gets 16, and one
// reporting 0 makes both starts fail.
int ssidLimit(const wpa_iface* iface) { return std::min(iface->max_sched_scan_ssids, kMaxSsids); }

wpa_scan_state* scanState(wpa_iface* iface) {
  // Allocates the scan record on first use; the result can still be null when that allocation
  // fails, and every caller checks it.
  if (!iface->scan) wpa_iface_scan_init(iface);
  return iface->scan;
}

bool usable(wpa_iface* iface, wpa_network* n) { return !wpa_network_disabled(iface, n); }

// The saved rotation position may refer to a network removed since it was stored, so it is looked
// up before its `next` is followed.
bool inList(const wpa_configuration* conf, const wpa_network* network) {
  for (const wpa_network* n = conf->networks; n; n = n->next)
    if (n == network) return true;
  return false;
}

// The enabled channels of the band chosen with SET setband (5 GHz: mode A; 2.4 GHz: mode G, else
// B); null for no restriction.
int* bandFreqs(const wpa_iface* iface) {
  if (iface->setband != WPA_SETBAND_5G && iface->setband != WPA_SETBAND_2G) return nullptr;
  const wpa_hw_mode* chosen = nullptr;
  for (uint16_t i = 0; i < iface->num_hw_modes; i++) {
    const wpa_hw_mode& m = iface->hw_modes[i];
    // For 5 GHz the last A mode wins. For 2.4 GHz a G mode always replaces the choice and a B mode
    // is taken only while nothing is chosen, so G beats B in either order.
    if (iface->setband == WPA_SETBAND_5G ? m.mode == WPA_MODE_IEEE80211A
                                         : (m.mode == WPA_MODE_IEEE80211G ||
                                            (m.mode == WPA_MODE_IEEE80211B && !chosen)))
      chosen = &m;
  }
  if (!chosen || chosen->num_channels <= 0) return nullptr;
  // One extra zeroed slot ends the list. Channels with flag bit 0x1 set are skipped.
  auto* out = static_cast<int*>(calloc(static_cast<size_t>(chosen->num_channels) + 1, sizeof(int)));
  if (!out) return nullptr;
  size_t n = 0;
  for (int i = 0; i < chosen->num_channels; i++)
    if (!(chosen->channels[i].flag & 0x1)) out[n++] = chosen->channels[i].freq;
  // With no channel left, null is returned, which means no restriction rather than an empty list.
  if (n == 0) {
    free(out);
    return nullptr;
  }
  return out;
}

// Random address of that kind (WPA_MAC_RAND_*) when one is configured.
void macRand(wpa_iface* iface, unsigned kind, wpa_scan_params* params) {
  const wpa_scan_state* scan = iface->scan;
  if (!scan || !(scan->mac_rand & kind)) return;
  // The record keeps 12 bytes per kind: the address, then the mask. The scheduled scan uses slot 1
  // and any other kind uses slot 2. Flag bit 0x8 is set along with them.
  const int slot = kind == WPA_MAC_RAND_SCHED_SCAN ? 1 : 2;
  memcpy(params->mac_addr, scan->mac_rand_addr[slot], 6);
  memcpy(params->mac_addr_mask, scan->mac_rand_addr[slot] + 6, 6);
  params->flags |= 0x8;
}

// The time-out of one start in a rotation: start again from where the rotation stands.
void schedScanTimeout(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (!iface->scan) return;
  // Unlike `wpa_iface_restart_sched_scan`, this keeps `sched_rotation`, so the next start
  // continues after the last SSID placed.
  iface->scan->sched_scan_restart = 1;
  wpa_iface_stop_sched_scan(iface);
}

void delayedStart(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (wpa_iface_req_sched_scan(iface) != 0) wpa_iface_request_scan(iface, 0, 0);
}

}  // namespace

// The scanning flag is raised before the back-end call and dropped again if the call fails. A
// back-end without the hook yields -1.
int wpa_iface_start_sched_scan(wpa_iface* iface, wpa_scan_params* params) {
  wpa_iface_set_scanning(iface, 1);
  const int ret = iface->driver && iface->driver->start_sched_scan
                      ? iface->driver->start_sched_scan(iface->drv_priv, params)
                      : -1;
  if (ret == 0)
    iface->sched_scanning = 1;
  else
    wpa_iface_set_scanning(iface, 0);
  return ret;
}

int wpa_iface_req_sched_scan(wpa_iface* iface) {
  wpa_scan_state* scan = scanState(iface);
  const int limit = ssidLimit(iface);
  if (!scan || !iface->conf || !iface->sched_scan_supported || limit <= 0 || iface->conf->disable_scan_offload)
    return -1;
  // Any pending stop request is forgotten, even when a scheduled scan is already running and the
  // call returns at once.
  scan->sched_scan_stop_req = 0;
  if (iface->sched_scanning) return 0;

  wpa_configuration* conf = iface->conf;
  int needed = 0;
  bool wildcard = false;
  // `needed` counts the SSID slots: one per usable network with an SSID, plus one wildcard if any
  // usable network lacks `scan_ssid`. Any usable WPS network makes the whole start fail.
  for (wpa_network* n = conf->networks; n; n = n->next) {
    if (!usable(iface, n)) continue;
    if (n->key_mgmt == WPA_KEY_MGMT_WPS) return -1;
    if (n->ssid_len) needed++;
    if (!n->scan_ssid) wildcard = true;
  }
  // Example: three usable networks with SSIDs, one of them without `scan_ssid`, give `needed` = 4.
  // With `max_scan_ssids` 4 and `normal_scans` 2, the next line returns -1.
  if (wildcard) needed++;
  // The first normal scans go ahead alone when one of them covers every SSID.
  if (iface->normal_scans <= 2 && (needed <= iface->max_scan_ssids || iface->max_scan_ssids >= limit)) return -1;

  // The state is restored on failure only if it was changed here.
  const int saved = iface->wpa_state;
  if (saved == WPA_DISCONNECTED || saved == WPA_INACTIVE) wpa_iface_set_state(iface, WPA_SCANNING);

  SchedRequest req;
  wpa_network* pos = scan->sched_rotation;
  wpa_network* n;
  // The rotation restarts from the list head when it has no position, its network is gone, or it
  // stood at the last network. The time-out is reset to twice the limit (4 gives 8 seconds), and
  // this is marked as the first pass.
  if (!pos || !inList(conf, pos) || !pos->next) {
    n = conf->networks;
    scan->sched_rotation = n;
    scan->sched_scan_timeout = 2 * limit;
    scan->sched_first_pass = 1;
  } else {
    n = pos->next;
  }
  // The wildcard goes in first, so it always gets a slot and counts against the limit below.
  if (wildcard) req.addWildcard();
  bool filtering = req.reserveFilters(iface->max_match_sets);
  wpa_network* leftover = nullptr;
  for (; n; n = n->next) {
    if (!usable(iface, n) || !n->ssid_len) continue;
    // The first `scan_ssid` network that finds no free slot becomes `leftover`. With limit 4 and a
    // wildcard, three such SSIDs fit and the fourth stops the loop. Networks without `scan_ssid`
    // never stop it; they only add filters.
    if (n->scan_ssid && static_cast<int>(req.params.num_ssids) >= limit) {
      leftover = n;  // the next start begins here
      break;
    }
    if (filtering) {
      if (static_cast<int>(req.params.num_filter_ssids) < iface->max_match_sets) {
        req.addFilter(n->ssid, n->ssid_len);
      } else {
        // Once the filters are dropped, later networks add none.
        req.dropFilters();  // more networks than match sets: no filtering at all
        filtering = false;
      }
    }
    if (n->scan_ssid) {
      req.addSsid(n->ssid, n->ssid_len);
      // The rotation position follows the last SSID placed, so the next start resumes right after
      // it.
      scan->sched_rotation = n;
    }
  }
  // If filters were reserved but none were added, the empty array is freed so the back-end gets no
  // filter list.
  if (req.params.num_filter_ssids == 0) req.dropFilters();
  req.extraIes(iface);
  req.params.filter_rssi = conf->filter_rssi;
  req.params.freqs = wpa_int_array_copy(conf->freq_list);

  const size_t plans = iface->sched_scan_plans_num;
  // All of the interface's plans are used when there is only one, or when the whole list fit and
  // this is the first pass. While rotating, only the last plan, the bare interval, is used.
  // Without plans the request's own plan comes from `sched_scan_interval`, capped at the
  // back-end's maximum.
  if (plans == 1 || (plans > 1 && !leftover && scan->sched_first_pass)) {
    req.params.sched_scan_plans = iface->sched_scan_plans;
    req.params.sched_scan_plans_num = plans;
  } else if (plans > 1) {
    req.params.sched_scan_plans = &iface->sched_scan_plans[plans - 1];
    req.params.sched_scan_plans_num = 1;
  } else {
    req.plan.interval = conf->sched_scan_interval ? conf->sched_scan_interval : kFallbackInterval;
    if (iface->max_sched_scan_plan_interval && req.plan.interval > iface->max_sched_scan_plan_interval)
      req.plan.interval = iface->max_sched_scan_plan_interval;
    req.params.sched_scan_plans = &req.plan;
    req.params.sched_scan_plans_num = 1;
  }
  // The band's channels are used only when the configuration gives no frequency list.
  if (!req.params.freqs) req.params.freqs = bandFreqs(iface);
  macRand(iface, WPA_MAC_RAND_SCHED_SCAN, &req.params);

  const int ret = wpa_iface_start_sched_scan(iface, &req.params);
  if (ret != 0) {
    wpa_message(iface, WPA_MSG_WARNING, "Failed to initiate sched scan");
    if (iface->wpa_state != saved) wpa_iface_set_state(iface, saved);
    return ret;
  }
  // While rotating, each start arms the time-out and then halves it and doubles the plan interval.
  // Example: limit 16 and interval 5 arm 32 seconds; the time-out becomes 16 and the interval 10,
  // since 16 is not below 10. With interval 10 the doubled value 20 exceeds 16, so the interval
  // drops back to 10 and the time-out to 32.
  if (leftover || !scan->sched_first_pass) {
    scan->sched_scan_restart = 0;
    eloop_remove_timeouts(schedScanTimeout, iface, nullptr);
    eloop_add_timeout(scan->sched_scan_timeout, 0, schedScanTimeout, iface, nullptr);
    scan->sched_first_pass = 0;
    scan->sched_scan_timeout /= 2;
    // The interval of the plan used grows; a plan of the interface's keeps the new value.
    wpa_scan_plan* plan = req.params.sched_scan_plans;
    // The doubling is done in 64 bits, so a large interval cannot wrap before it is compared.
    const uint64_t doubled = 2ULL * plan->interval;
    const unsigned max = iface->max_sched_scan_plan_interval;
    if (static_cast<uint64_t>(scan->sched_scan_timeout) < doubled || (max && doubled > max)) {
      plan->interval = kFallbackInterval;
      scan->sched_scan_timeout = 2 * limit;
    } else {
      plan->interval = static_cast<unsigned>(doubled);
    }
  }
  // With nothing left over, the pass is complete; the null position makes the next start reset at
  // the list head.
  if (!leftover) scan->sched_rotation = nullptr;
  return 0;
}

void wpa_iface_stop_sched_scan(wpa_iface* iface) {
  // The observer step is recorded even when no scheduled scan runs.
  if (wpa_observer) wpa_observer->step("wpa_iface_stop_sched_scan");  // the teardown order's tests read it
  if (!iface->sched_scanning) return;
  // The time-out is removed so it cannot ask for a second stop while this one is pending.
  if (wpa_scan_state* scan = scanState(iface)) scan->sched_scan_stop_req = 1;
  eloop_remove_timeouts(schedScanTimeout, iface, nullptr);
  if (iface->driver && iface->driver->stop_sched_scan) iface->driver->stop_sched_scan(iface->drv_priv);
}

void wpa_iface_delayed_sched_scan(wpa_iface* iface, int sec, int usec) {
  // A new delay replaces any delayed start still pending.
  eloop_remove_timeouts(delayedStart, iface, nullptr);
  eloop_add_timeout(sec, usec, delayedStart, iface, nullptr);
}

void wpa_iface_restart_sched_scan(wpa_iface* iface) {
  if (!iface->sched_scanning) return;
  if (wpa_scan_state* scan = scanState(iface)) {
    scan->sched_scan_restart = 1;
    // Clearing the position makes the restarted scan begin with the first network.
    scan->sched_rotation = nullptr;
  }
  wpa_iface_stop_sched_scan(iface);
}

void wpa_iface_reset_normal_scans(wpa_iface* iface) {
  iface->normal_scans = 0;
  if (iface->scan) {
    iface->scan->sched_scan_restart = 0;
    iface->scan->sched_rotation = nullptr;
  }
  // The offload runs on the back-end's scheduled scan, so that scan is not stopped while the
  // offload is active.
  if (!iface->pno) wpa_iface_stop_sched_scan(iface);
}

void wpa_iface_sched_scan_deinit(wpa_iface* iface) {
  eloop_remove_timeouts(schedScanTimeout, iface, nullptr);
  eloop_remove_timeouts(delayedStart, iface, nullptr);
}

int wpa_iface_start_pno(wpa_iface* iface) {
  wpa_scan_state* scan = scanState(iface);
  const int limit = ssidLimit(iface);
  if (!scan || !iface->conf || !iface->sched_scan_supported || limit <= 0) return -1;
  // If the offload already runs or a restart of it is pending, 0 is returned without a new
  // request.
  if (iface->pno || scan->pno_restart) return 0;
  // -11 is returned for every state from AUTHENTICATING through COMPLETED.
  if (iface->wpa_state >= WPA_AUTHENTICATING && iface->wpa_state <= WPA_COMPLETED) return -11;
  // While scanning, a pending normal scan is cancelled. A running scheduled scan is stopped,
  // unless a stop was already asked for, and `pno_restart` makes the offload start once the stop
  // is done.
  if (iface->wpa_state == WPA_SCANNING) {
    wpa_iface_cancel_scan_request(iface);
    if (iface->sched_scanning) {
      if (!scan->sched_scan_stop_req) wpa_iface_stop_sched_scan(iface);
      scan->pno_restart = 1;
      return 0;
    }
  }
  if (scan->sched_scan_stop_req) {
    scan->pno_restart = 1;
    return 0;
  }
  wpa_configuration* conf = iface->conf;
  bool any = false, wildcard = false;
  for (wpa_network* n = conf->networks; n; n = n->next) {
    if (!usable(iface, n)) continue;
    any = true;
    if (!n->scan_ssid) wildcard = true;
  }
  // With no usable network there is nothing to offload.
  if (!any) return -1;

  SchedRequest req;
  if (wildcard) req.addWildcard();
  const bool filtering = req.reserveFilters(iface->max_match_sets);
  // Groups are walked in order with no rotation. Networks past the SSID limit get no SSID slot,
  // and filters stop at `max_match_sets` without being dropped, unlike the scheduled scan.
  for (size_t g = 0; g < conf->num_priority_groups; g++) {
    for (wpa_network* n = conf->priority_groups[g]; n; n = n->group_next) {
      if (!usable(iface, n) || !n->ssid_len) continue;
      if (n->scan_ssid && static_cast<int>(req.params.num_ssids) < limit) req.addSsid(n->ssid, n->ssid_len);
      if (filtering && static_cast<int>(req.params.num_filter_ssids) < iface->max_match_sets)
        req.addFilter(n->ssid, n->ssid_len);
    }
  }
  if (req.params.num_filter_ssids == 0) req.dropFilters();
  req.params.filter_rssi = conf->filter_rssi;
  // Unlike the scheduled scan, the fallback interval here is not capped at the back-end's maximum.
  if (iface->sched_scan_plans_num) {
    req.params.sched_scan_plans = iface->sched_scan_plans;
    req.params.sched_scan_plans_num = iface->sched_scan_plans_num;
  } else {
    req.plan.interval = conf->sched_scan_interval ? conf->sched_scan_interval : kFallbackInterval;
    req.params.sched_scan_plans = &req.plan;
    req.params.sched_scan_plans_num = 1;
  }
  // The manual frequency list is copied; a null list is passed as is, with no band fallback.
  req.params.freqs = wpa_int_array_copy(iface->manual_sched_scan_freqs);
  macRand(iface, WPA_MAC_RAND_PNO, &req.params);
  const int ret = wpa_iface_start_sched_scan(iface, &req.params);
  if (ret != 0) {
    wpa_message(iface, WPA_MSG_ERROR, "Failed to schedule PNO");
    return ret;
  }
  // `pno` is set only after the back-end accepted the request.
  iface->pno = 1;
  return 0;
}

int wpa_iface_stop_pno(wpa_iface* iface) {
  wpa_scan_state* scan = scanState(iface);
  if (!iface->pno && !(scan && scan->pno_restart)) return 0;  // nothing to stop
  int ret = -1;
  // `ret` is the back-end's result when the offload runs, 0 when only a restart was pending, and
  // -1 when it runs but the back-end has no stop hook.
  if (iface->pno && iface->driver && iface->driver->stop_sched_scan)
    ret = iface->driver->stop_sched_scan(iface->drv_priv);
  else if (!iface->pno)
    ret = 0;  // a restart that was only pending
  // The offload marks are cleared whatever the back-end returned, and `sched_scan_stop_req`
  // records the stop.
  iface->pno = 0;
  if (scan) {
    scan->pno_restart = 0;
    scan->sched_scan_stop_req = 1;
  }
  // An interface left in SCANNING gets a normal scan at once.
  if (iface->wpa_state == WPA_SCANNING) wpa_iface_request_scan(iface, 0, 0);
  return ret < 0 ? -1 : 0;
}
