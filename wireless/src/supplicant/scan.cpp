// The scan request's timer, the scan request with its SSID rotation and frequencies, the "scan"
// radio work, and the collection and ranking of results. With `ap_scan` 0 (the wired port) the
// network that matches the back-end's SSID and BSSID is taken at once and the association is
// reported as if the back-end had made it.
#include "supplicant/scan.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/connect.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/events.h"
#include "supplicant/observer.h"
#include "supplicant/rrm.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/elems.h"
#include "utils/message.h"
#include "utils/text.h"
#include "wps/wps_run.h"

namespace {

// Builds, runs and ranks the interface's scans. The scanTimer eloop timer calls wpa_iface_scan,
// which takes one of three paths. With ap_scan 0 it associates without scanning; with ap_scan 2 it
// hands the driver the next network; otherwise it fills a ScanCopy with SSIDs, channels, filters
// and extra elements and queues it as the single "scan" radio work. scanWork starts the back-end
// scan, and on failure restores the state and re-arms the timer. Fetched results are filtered by
// BSSID, given SNR and throughput estimates, merge-sorted and fed to the BSS table. The
// per-interface wpa_scan_state, created on demand, carries the rotation position, manual
// leftovers, MAC-randomisation addresses and own-scan flags between calls.
constexpr size_t kMaxScanSsids = 16;

// A scan request copied into its radio work: the parameters first (the radio queue reads them),
// then the bytes they point to.
struct ScanCopy {
  // params.ssids entries, params.bssid and params.extra_ies point into this same allocation, so
  // the copy must stay alive until start_scan has returned.
  wpa_scan_params params;
  // Backing store for params.ssids, indexed by params.num_ssids; each slot holds at most 32 bytes.
  uint8_t ssids[kMaxScanSsids][32];
  uint8_t bssid[6];
  // Owned by the copy and released in freeCopy; params.extra_ies points at its bytes.
  wpa_bytebuf* ies;
};

// Accepts null. params.freqs may be an array taken over from manual_scan_freqs or next_scan_freqs;
// those owners are nulled when it is taken, so it is freed only here.
void freeCopy(ScanCopy* copy) {
  if (!copy) return;
  free(copy->params.freqs);
  free(copy->params.filter_ssids);
  wpa_bytebuf_release(copy->ies);
  free(copy);
}

// Runs a pending scan request. Nothing happens while PNO is active or restarting, or while the
// interface is disabled. When disconnected with no request pending, the state becomes DISCONNECTED
// instead of scanning. While a scan is still in progress, the request is pushed back by one second
// rather than stacking a second scan.
void scanTimer(void* eloop_ctx, void*) {
  auto* iface = static_cast<wpa_iface*>(eloop_ctx);
  if (iface->pno || (iface->scan && iface->scan->pno_restart) || iface->wpa_state == WPA_INTERFACE_DISABLED) return;
  if (iface->disconnected && !iface->scan_req) {
    wpa_iface_set_state(iface, WPA_DISCONNECTED);
    return;
  }
  if (iface->scanning) {
    wpa_iface_request_scan(iface, 1, 0);
    return;
  }
  wpa_iface_scan(iface);
}

// Creates the scan state on first use; returns null only if that allocation failed.
wpa_scan_state* scanState(wpa_iface* iface) {
  if (!iface->scan) wpa_iface_scan_init(iface);
  return iface->scan;
}

// The list is zero-terminated; a null list counts as empty and gives false.
bool inList(const int* list, int freq) {
  for (const int* f = list; f && *f; f++)
    if (*f == freq) return true;
  return false;
}

// The union of the usable networks' scan_freq lists, sorted; null as soon as one has none.
int* networkFrequencies(wpa_iface* iface) {
  int* out = nullptr;
  size_t count = 0;
  for (wpa_network* n = iface->conf->networks; n; n = n->next) {
    if (wpa_network_disabled(iface, n)) continue;
    if (!n->scan_freq || !n->scan_freq[0]) {
      free(out);
      return nullptr;
    }
    for (const int* f = n->scan_freq; *f; f++) {
      if (inList(out, *f)) continue;
      // Room for the new entry plus the terminating zero.
      auto* grown = static_cast<int*>(realloc(out, (count + 2) * sizeof(int)));
      if (!grown) {
        free(out);
        return nullptr;
      }
      out = grown;
      size_t i = count++;
      while (i > 0 && out[i - 1] > *f) {
        out[i] = out[i - 1];
        i--;
      }
      out[i] = *f;
      out[count] = 0;
    }
  }
  return out;
}

// Entries past the 16th are dropped silently and SSIDs longer than 32 bytes are truncated. A null
// or zero-length SSID yields a wildcard entry {nullptr, 0}.
void addSsid(ScanCopy* copy, const uint8_t* ssid, size_t len) {
  wpa_scan_params& p = copy->params;
  if (p.num_ssids >= kMaxScanSsids) return;
  if (len > 32) len = 32;
  if (len) memcpy(copy->ssids[p.num_ssids], ssid, len);
  p.ssids[p.num_ssids].ssid = len ? copy->ssids[p.num_ssids] : nullptr;
  p.ssids[p.num_ssids].ssid_len = len;
  p.num_ssids++;
}

// Only enabled networks with scan_ssid set are probed by name.
bool takesPart(wpa_iface* iface, wpa_network* n) { return !wpa_network_disabled(iface, n) && n->scan_ssid; }

// A zero-length SSID never matches, so wildcard entries are not taken for a listed network.
bool listed(const ScanCopy* copy, const wpa_network* n) {
  for (size_t i = 0; i < copy->params.num_ssids; i++)
    if (copy->params.ssids[i].ssid_len == n->ssid_len && n->ssid_len &&
        memcmp(copy->params.ssids[i].ssid, n->ssid, n->ssid_len) == 0)
      return true;
  return false;
}

// The `scan_ssid` networks a manual request names, while the list holds fewer than `room`.
void addNamedNetworks(wpa_iface* iface, ScanCopy* copy, int room) {
  const wpa_scan_state* scan = iface->scan;
  for (size_t i = 0; i < scan->num_manual_ids && static_cast<int>(copy->params.num_ssids) < room; i++) {
    for (wpa_network* n = iface->conf->networks; n; n = n->next) {
      if (n->id != scan->manual_ids[i]) continue;
      if (n->scan_ssid && !listed(copy, n)) addSsid(copy, n->ssid, n->ssid_len);
      break;
    }
  }
}

// Steps 9 and 10 of building a request: the SSIDs of the `scan_ssid` networks after the rotation
// position, and the wildcard.
void buildSsidList(wpa_iface* iface, ScanCopy* copy, int max, bool manual) {
  wpa_scan_state* scan = iface->scan;
  wpa_network* first = iface->conf->networks;
  if (max <= 0) {
    // A back-end that does not know its maximum scans for the wildcard only.
    addSsid(copy, nullptr, 0);
    return;
  }
  // One-off request for the current SSID only, limited to its associated channel. The calloc'd
  // pair is zero-terminated, and scanFrequencies keeps it because it is non-null.
  if (scan->scan_current_network && iface->current_ssid) {
    scan->scan_current_network = 0;
    addSsid(copy, iface->current_ssid->ssid, iface->current_ssid->ssid_len);
    if (iface->assoc_freq) {
      copy->params.freqs = static_cast<int*>(calloc(2, sizeof(int)));
      if (copy->params.freqs) copy->params.freqs[0] = static_cast<int>(iface->assoc_freq);
    }
    return;
  }
  wpa_network* start = scan->rotation;
  wpa_network* n;
  // With max 1 the first pass from a null rotation lists nothing. Trace: n is null, no network
  // stops the walk, and the wildcard is added with rotation set to the marker. The next scan then
  // starts from the head.
  if (start == WPA_SCAN_WILDCARD_SSID || (!start && max > 1))
    n = first;
  else if (!start)
    n = nullptr;
  else
    n = start->next;
  if (start == WPA_SCAN_WILDCARD_SSID) start = nullptr;
  wpa_network* stopped = nullptr;
  while (n) {
    if (takesPart(iface, n)) {
      addSsid(copy, n->ssid, n->ssid_len);
      if (static_cast<int>(copy->params.num_ssids) + 1 >= max) {
        stopped = n;
        break;
      }
    }
    n = n->next;
    // Checked both before and after wrapping so the network listed last time, even the head, is
    // not listed again.
    if (n == start) break;
    if (!n && max > 1 && start) n = first;
    if (n == start) break;
  }
  // Manual names may fill up to max-1 slots, leaving one for the wildcard, or the only slot when
  // max is 1.
  if (manual) addNamedNetworks(iface, copy, max > 1 ? max - 1 : max);
  // With one SSID per scan, scans alternate. The first turn replaces the chosen SSID with the
  // wildcard and leaves rotation unchanged. The next turn lists the same network and moves
  // rotation onto it.
  if (max == 1 && stopped) {
    if (!scan->single_ssid_alternate) {
      copy->params.ssids[0] = {nullptr, 0};
      scan->single_ssid_alternate = 1;
    } else {
      scan->rotation = stopped;
      scan->single_ssid_alternate = 0;
    }
    return;
  }
  if (stopped) {
    scan->rotation = stopped;
    addSsid(copy, nullptr, 0);
    return;
  }
  // With passive_scan no wildcard is added and the rotation is not reset.
  if (iface->conf->passive_scan) return;
  // A manual request limited to listed networks adds no wildcard when nothing was listed.
  if (manual && (scan->own_scan & WPA_OWN_SCAN_MANUAL_LISTED_ONLY) && copy->params.num_ssids == 0) return;
  // A full round finished: the next scan starts again from the head of the list.
  scan->rotation = WPA_SCAN_WILDCARD_SSID;
  addSsid(copy, nullptr, 0);
}

// Returns the state to its value from before the request if it is still SCANNING, and restores the
// request type so the retry one second later is of the same kind.
void scanFailed(wpa_iface* iface, wpa_scan_state* scan, int saved) {
  wpa_message(iface, WPA_MSG_WARNING, "Failed to initiate AP scan");
  if (iface->wpa_state == WPA_SCANNING) wpa_iface_set_state(iface, saved);
  iface->scan_req = scan->last_scan_req;
  wpa_iface_request_scan(iface, 1, 0);
}

// Radio-work callback. On deinit it frees any remaining copy and clears scanning and scan_work
// only if the work had started. On run it applies slot-0 MAC randomisation, with address then
// mask, when mac_addr is 1, setting bit 0x8. It then calls start_scan; bit 0x2 is the same bit
// startScan sets for MANUAL_ONLY_NEW.
void scanWork(wpa_radio_work* work, int deinit) {
  wpa_iface* iface = work->iface;
  auto* copy = static_cast<ScanCopy*>(work->ctx);
  if (deinit) {
    if (work->flags & WPA_RADIO_WORK_STARTED) {
      wpa_iface_set_scanning(iface, 0);
      if (iface->scan_work == work) iface->scan_work = nullptr;
    }
    freeCopy(copy);
    work->ctx = nullptr;
    return;
  }
  wpa_scan_state* scan = scanState(iface);
  if ((iface->scan->mac_rand & WPA_MAC_RAND_SCAN) && iface->conf && iface->conf->mac_addr == 1) {
    memcpy(copy->params.mac_addr, scan->mac_rand_addr[0], 6);
    memcpy(copy->params.mac_addr_mask, scan->mac_rand_addr[0] + 6, 6);
    copy->params.flags |= 0x8;
  }
  wpa_iface_set_scanning(iface, 1);
  if (scan->own_scan & WPA_OWN_SCAN_ONLY_NEW) copy->params.flags |= 0x2;
  // A missing driver or start_scan hook counts as a failure with -1.
  const int ret = iface->driver && iface->driver->start_scan ? iface->driver->start_scan(iface->drv_priv, &copy->params)
                                                              : -1;
  // The copy is freed once start_scan returns, whatever the outcome, and ctx is nulled so deinit
  // does not free it again.
  freeCopy(copy);
  work->ctx = nullptr;
  // On success the work stays unfinished as iface->scan_work, and scan_id counts each triggered
  // scan. ONLY_NEW is cleared so it applies to one scan only.
  if (ret == 0) {
    wpa_os_rel_time(&scan->scan_trigger_time);
    scan->scan_id++;
    iface->scan_work = work;
    iface->normal_scans++;
    iface->wps_scan_count++;
    scan->own_scan &= ~static_cast<unsigned>(WPA_OWN_SCAN_ONLY_NEW);
    scan->own_scan |= WPA_OWN_SCAN_TRIGGERED;
    return;
  }
  wpa_iface_set_scanning(iface, 0);
  wpa_notify_scan_done(iface, 0);
  if (iface->wpa_state == WPA_SCANNING) wpa_iface_set_state(iface, scan->prev_state);
  // Manual requests and disconnected interfaces are reported as failed but not retried; other
  // failures re-arm the timer for one second with the same request type, after the work is marked
  // done.
  const bool retry = !iface->disconnected && scan->last_scan_req != WPA_SCAN_REQ_MANUAL;
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-FAILED ret=%d%s", ret, retry ? " retry=1" : "");
  wpa_radio_work_done(work);
  if (retry) {
    iface->scan_req = scan->last_scan_req;
    wpa_iface_request_scan(iface, 1, 0);
  }
}

// Queues the request as a "scan" radio work; 0 or -1 (the copy is freed either way on failure).
int queueScan(wpa_iface* iface, ScanCopy* copy) {
  if (iface->scan_work || wpa_radio_work_find(iface, "scan")) {
    freeCopy(copy);
    return -1;
  }
  if (wpa_radio_add_work(iface, 0, "scan", 0, scanWork, copy) < 0) {
    freeCopy(copy);
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-FAILED ret=-1");
    return -1;
  }
  return 0;
}

// Highest rate value across both rate elements. The top bit of each byte is masked off, so only
// the rate value counts; 0 when neither element is present.
int highestRate(const uint8_t* ies, size_t len) {
  int best = 0;
  for (uint8_t id : {static_cast<uint8_t>(WLAN_EID_SUPP_RATES), static_cast<uint8_t>(WLAN_EID_EXT_SUPP_RATES)}) {
    const uint8_t* e = wpa_ie_find(ies, len, id);
    if (!e) continue;
    for (int i = 0; i < e[1]; i++) best = std::max(best, e[2 + i] & 0x7f);
  }
  return best;
}

// Caps the advertised rate r by the SNR s. Example: r 108, s 8. The tests for 2, 4, 12, 18 and 24
// fail, and r > 36 && s < 10 holds, so the result is 36, which the caller turns into 18000. With
// no rate elements, r 0 comes back unchanged.
int legacyRate(int r, int s) {
  if (s <= 0 && r > 2) return 2;
  if (r > 4 && s < 4) return 4;
  if (r > 12 && s < 5) return 12;
  if (r > 18 && s < 6) return 18;
  if (r > 24 && s < 7) return 24;
  if (r > 36 && s < 10) return 36;
  if (r > 48 && s <= 10) return 48;
  if (r > 72 && s < 15) return 72;
  if (r > 96 && s < 19) return 96;
  if (r > 108 && s <= 20) return 108;
  return r;
}

// Step table by SNR; it never returns less than 6500, even for negative SNR.
int ht20Rate(int s) {
  if (s < 6) return 6500;
  if (s < 8) return 13000;
  if (s < 13) return 19500;
  if (s <= 16) return 26000;
  if (s < 20) return 39000;
  if (s < 23) return 52000;
  if (s == 23) return 58500;
  return 65000;
}

// Step table by SNR with a floor of 13500.
int ht40Rate(int s) {
  if (s < 3) return 13500;
  if (s < 6) return 27000;
  if (s < 10) return 40500;
  if (s < 15) return 54000;
  if (s < 17) return 81000;
  if (s <= 21) return 108000;
  if (s <= 23) return 121500;
  return 135000;
}

// Step table by SNR; 0 for an SNR of zero or below.
int vht80Rate(int s) {
  if (s <= 0) return 0;
  if (s == 1) return 29300;
  if (s < 5) return 58500;
  if (s < 9) return 87800;
  if (s <= 10) return 117000;
  if (s < 15) return 175500;
  if (s == 15) return 234000;
  if (s < 18) return 263300;
  if (s < 20) return 292500;
  if (s < 22) return 351000;
  return 390000;
}

// True when the result carries an RSN element or the vendor WPA element.
bool hasWpa(const wpa_scan_result* r) {
  return wpa_scan_result_find_ie(r, WLAN_EID_RSN) || wpa_scan_result_find_vendor_ie(r, WPA_IE_VENDOR_TYPE);
}

// WPS order: results with a WPS element first, among them those with a selected registrar; then
// the stronger signal.
int wpsCompare(const wpa_scan_result* a, const wpa_scan_result* b) {
  const bool wa = wpa_scan_result_find_vendor_ie(a, WPS_IE_VENDOR_TYPE) != nullptr;
  const bool wb = wpa_scan_result_find_vendor_ie(b, WPS_IE_VENDOR_TYPE) != nullptr;
  if (wa != wb) return wa ? -1 : 1;
  if (wa) {
    wpa_bytebuf* ea = wpa_ie_collect_vendor(wpa_scan_result_ies(a), a->ie_len, WPS_IE_VENDOR_TYPE);
    wpa_bytebuf* eb = wpa_ie_collect_vendor(wpa_scan_result_ies(b), b->ie_len, WPS_IE_VENDOR_TYPE);
    const int selected = wps_ie_compare_selected_registrar(ea, eb);
    wpa_bytebuf_release(ea);
    wpa_bytebuf_release(eb);
    if (selected) return selected;
  }
  if (a->level != b->level) return b->level > a->level ? 1 : -1;
  return b->qual > a->qual ? 1 : b->qual < a->qual ? -1 : 0;
}

}  // namespace

// Only the caller's SSIDs, at most 16, and frequencies are copied, so the caller's buffers need
// not outlive the call. An empty frequency list leaves freqs null.
int wpa_iface_queue_scan(wpa_iface* iface, const wpa_scan_params* params) {
  auto* copy = static_cast<ScanCopy*>(wpa_alloc_zeroed(sizeof(ScanCopy)));
  if (!copy) return -1;
  for (size_t i = 0; i < params->num_ssids && i < kMaxScanSsids; i++)
    addSsid(copy, params->ssids[i].ssid, params->ssids[i].ssid_len);
  if (params->freqs && params->freqs[0] && !(copy->params.freqs = wpa_int_array_copy(params->freqs))) {
    freeCopy(copy);
    return -1;
  }
  return queueScan(iface, copy);
}

// Idempotent: an existing state is kept.
int wpa_iface_scan_init(wpa_iface* iface) {
  if (iface->scan) return 0;
  iface->scan = static_cast<wpa_scan_state*>(wpa_alloc_zeroed(sizeof(wpa_scan_state)));
  return iface->scan ? 0 : -1;
}

// The timer is removed first so scanTimer cannot run against the freed state. Works when the state
// was never created.
void wpa_iface_scan_deinit(wpa_iface* iface) {
  eloop_remove_timeouts(scanTimer, iface, nullptr);
  if (iface->scan) free(iface->scan->manual_ssids);
  free(iface->scan);
  iface->scan = nullptr;
}

// Observers are notified only when the value actually changes.
void wpa_iface_set_scanning(wpa_iface* iface, int scanning) {
  const int old = iface->scanning;
  iface->scanning = scanning;
  if (old != scanning) wpa_notify_scanning(iface, scanning);
}

void wpa_iface_request_scan(wpa_iface* iface, int sec, int usec) {
  // The observer hears of every request, including those dropped for a p2pdev_parent interface.
  if (wpa_observer) wpa_observer->scan_request(sec, usec);
  if (iface->p2pdev_parent) return;
  // A pending timer that is due sooner stays; a later one is brought forward.
  if (eloop_timeout_pending(scanTimer, iface, nullptr)) {
    eloop_shorten_timeout(sec, usec, scanTimer, iface, nullptr);
    return;
  }
  eloop_add_timeout(sec, usec, scanTimer, iface, nullptr);
}

void wpa_iface_cancel_scan_request(wpa_iface* iface) {
  if (wpa_observer) wpa_observer->scan_cancel();
  eloop_remove_timeouts(scanTimer, iface, nullptr);
}

// Only a pending timer is rescheduled, whichever of the new interval and its remaining time is
// shorter. Example: 20 s left with an interval of 10 gives 10 s; 5 s left stays 5 s. Without a
// pending timer none is added; the interval is just stored.
void wpa_iface_apply_scan_interval(wpa_iface* iface, int seconds) {
  wpa_os_time left{};
  if (eloop_cancel_timer_remaining(scanTimer, iface, nullptr, &left) > 0) {
    if (left.sec >= seconds)
      eloop_add_timeout(seconds, 0, scanTimer, iface, nullptr);
    else
      eloop_add_timeout(left.sec, left.usec, scanTimer, iface, nullptr);
  }
  iface->scan_interval = seconds;
}

// Counts enabled networks, plus one when credentials, interworking and auto_interworking are all
// set; 0 without a configuration or for a p2pdev_parent interface.
int wpa_iface_usable_networks(wpa_iface* iface) {
  if (!iface->conf || iface->p2pdev_parent) return 0;
  int count = 0;
  for (wpa_network* n = iface->conf->networks; n; n = n->next)
    if (!wpa_network_disabled(iface, n)) count++;
  if (iface->conf->credentials && iface->conf->interworking && iface->conf->auto_interworking) count++;
  return count;
}

namespace {

// Without scanning (ap_scan 0, a wired link): the current network is taken as associated.
void associateWithoutScan(wpa_iface* iface) {
  wpa_network* network = wpa_iface_current_network(iface);
  if (!network) return;
  if (!iface->current_ssid) iface->current_ssid = network;
  wpa_iface_configure_eapol(iface);
  wpa_iface_driver_event(iface, WPA_EVENT_ASSOC, nullptr);
}

// The network named for a connection without a scan, once; true when the connection starts.
bool connectWithoutScan(wpa_iface* iface, wpa_scan_state* scan) {
  wpa_network* target = scan->connect_without_scan;
  if (!target) return false;
  scan->connect_without_scan = nullptr;
  for (wpa_network* n = iface->conf->networks; n; n = n->next) {
    if (n != target) continue;
    wpa_iface_connect(iface, nullptr, n);
    return true;
  }
  return false;
}

// ap_scan 2: the driver scans; each turn asks it for the next enabled network of the list, the
// round ending with a wildcard turn.
void connectNextNetwork(wpa_iface* iface, wpa_scan_state* scan) {
  wpa_network* start = scan->rotation == WPA_SCAN_WILDCARD_SSID ? nullptr : scan->rotation;
  wpa_network* n = start ? start->next : iface->conf->networks;
  while (n && wpa_network_disabled(iface, n)) n = n->next;
  if (!n) {
    scan->rotation = WPA_SCAN_WILDCARD_SSID;
    wpa_iface_request_scan(iface, 0, 0);
    return;
  }
  scan->rotation = n->next ? n : WPA_SCAN_WILDCARD_SSID;
  wpa_iface_connect(iface, nullptr, n);
}

// The SSIDs to probe: a manual scan's own (none when passive), else those of the networks.
void scanSsids(wpa_iface* iface, wpa_scan_state* scan, ScanCopy* copy, int max, bool manual) {
  // The manual SSID list and passive flag are used once and cleared either way. At most max SSIDs
  // are taken, and at least one even when the back-end reports 0.
  if (manual && (scan->manual_passive || scan->num_manual_ssids)) {
    // A passive scan asks for no SSID: the back-end only listens.
    for (size_t i = 0; !scan->manual_passive && i < scan->num_manual_ssids && static_cast<int>(i) < std::max(max, 1); i++)
      addSsid(copy, scan->manual_ssids[i].ssid, scan->manual_ssids[i].ssid_len);
    free(scan->manual_ssids);
    scan->manual_ssids = nullptr;
    scan->num_manual_ssids = 0;
    scan->manual_passive = 0;
  } else {
    buildSsidList(iface, copy, max, manual);
  }
}

// The channels to scan, the first found of: the channel the SSID list chose, the usable networks'
// scan_freq lists (not for a manual scan), the WPS channel while it is to be tried, a manual
// scan's list, the list left for the next scan, the configured list; none means all.
void scanFrequencies(wpa_iface* iface, wpa_scan_state* scan, ScanCopy* copy, bool manual) {
  // Frequencies the SSID step set, the current-network channel, are kept as they are.
  // networkFrequencies returns null when any usable network lacks scan_freq, so the later sources
  // are tried.
  int* freqs = copy->params.freqs;
  if (!freqs && !manual) freqs = networkFrequencies(iface);
  if (!freqs) {
    // The once flag is used before the counter. Example: wps_freq_count 2 limits the next two
    // scans to wps_freq.
    if ((scan->wps_freq_count > 0 || scan->wps_freq_once) && scan->wps_freq) {
      if (scan->wps_freq_once)
        scan->wps_freq_once = 0;
      else
        scan->wps_freq_count--;
      freqs = static_cast<int*>(calloc(2, sizeof(int)));
      if (freqs) freqs[0] = scan->wps_freq;
    } else if (manual && iface->manual_scan_freqs) {
      // Arrays from manual_scan_freqs and next_scan_freqs are moved into the copy and their owners
      // nulled; the configured list is copied instead.
      freqs = iface->manual_scan_freqs;
      iface->manual_scan_freqs = nullptr;
    } else if (iface->next_scan_freqs) {
      freqs = iface->next_scan_freqs;
      iface->next_scan_freqs = nullptr;
    } else if (iface->conf->freq_list && iface->conf->freq_list[0]) {
      freqs = wpa_int_array_copy(iface->conf->freq_list);
    }
  }
  // Any next-scan list not used above is dropped after every request.
  free(iface->next_scan_freqs);
  iface->next_scan_freqs = nullptr;
  copy->params.freqs = freqs;
}

// filter_ssids: the results kept are those of the networks' SSIDs.
void filterSsids(wpa_iface* iface, ScanCopy* copy) {
  // One entry per network with a non-empty SSID, disabled ones included, truncated to 32 bytes and
  // not de-duplicated. If calloc fails, no filter is sent.
  size_t count = 0;
  for (wpa_network* n = iface->conf->networks; n; n = n->next) count += n->ssid_len ? 1 : 0;
  if (count) copy->params.filter_ssids = static_cast<wpa_scan_filter*>(calloc(count, sizeof(wpa_scan_filter)));
  for (wpa_network* n = iface->conf->networks; n && copy->params.filter_ssids; n = n->next) {
    if (!n->ssid_len) continue;
    wpa_scan_filter& f = copy->params.filter_ssids[copy->params.num_filter_ssids++];
    f.ssid_len = std::min<size_t>(n->ssid_len, 32);
    memcpy(f.ssid, n->ssid, f.ssid_len);
  }
}

// A scan of one BSSID; a wildcard probe becomes one for the SSID last seen there.
void aimAtBssid(wpa_iface* iface, const uint8_t* bssid, ScanCopy* copy) {
  memcpy(copy->bssid, bssid, 6);
  copy->params.bssid = copy->bssid;
  // Applies only when the request is exactly one wildcard probe and the latest BSS entry for that
  // BSSID has an SSID.
  if (copy->params.num_ssids == 1 && copy->params.ssids[0].ssid_len == 0) {
    const wpa_bss_entry* bss = wpa_bss_find_latest_by_bssid(iface, copy->bssid);
    if (bss && bss->ssid_len) {
      memcpy(copy->ssids[0], bss->ssid, bss->ssid_len);
      copy->params.ssids[0] = {copy->ssids[0], bss->ssid_len};
    }
  }
}

// A scan of the back-end: its parameters built and the scan queued as a radio work.
void startScan(wpa_iface* iface, wpa_scan_state* scan, int max, bool manual, int saved) {
  auto* copy = static_cast<ScanCopy*>(wpa_alloc_zeroed(sizeof(ScanCopy)));
  if (!copy) {
    wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-SCAN-FAILED ret=-1");
    scanFailed(iface, scan, saved);
    return;
  }
  // SSIDs come before frequencies because buildSsidList may set freqs. The manual ids are cleared
  // only after that step has read them.
  scanSsids(iface, scan, copy, max, manual);
  if (manual) scan->num_manual_ids = 0;
  scanFrequencies(iface, scan, copy, manual);
  if (iface->conf->filter_ssids) filterSsids(iface, copy);
  copy->ies = wpa_iface_build_scan_ies(iface);
  if (copy->ies) {
    copy->params.extra_ies = wpa_bytebuf_head(copy->ies);
    copy->params.extra_ies_len = wpa_bytebuf_len(copy->ies);
  }
  if (manual && (scan->own_scan & WPA_OWN_SCAN_MANUAL_ONLY_NEW)) copy->params.flags |= 0x2;
  static const uint8_t zero[6] = {0};
  // An all-zero next_scan_bssid means no single-BSSID scan. It is cleared only after a successful
  // queue, so a failed request retries the same BSSID.
  if (memcmp(scan->next_scan_bssid, zero, 6) != 0) aimAtBssid(iface, scan->next_scan_bssid, copy);
  if (queueScan(iface, copy) < 0) {
    scanFailed(iface, scan, saved);
    return;
  }
  memset(scan->next_scan_bssid, 0, 6);
}

}  // namespace

// Main step of the timer. Without usable networks or a request, the state becomes INACTIVE. A
// wired back-end permanently switches ap_scan to 0. The request type is saved in last_scan_req and
// then cleared so failures can restore it. max is 1 for ap_scan 2, otherwise the back-end's
// maximum capped at 16.
void wpa_iface_scan(wpa_iface* iface) {
  if (!wpa_iface_usable_networks(iface) && !iface->scan_req) {
    wpa_iface_set_state(iface, WPA_INACTIVE);
    return;
  }
  if (!iface->conf) return;
  if (iface->conf->ap_scan != 0 && (iface->drv_flags & WPA_DRIVER_FLAGS_WIRED)) {
    iface->conf->ap_scan = 0;
    wpa_notify_ap_scan_changed(iface);
  }
  if (iface->conf->ap_scan == 0) {
    associateWithoutScan(iface);
    return;
  }
  wpa_scan_state* scan = scanState(iface);
  if (!scan) return;
  const bool manual = iface->scan_req == WPA_SCAN_REQ_MANUAL;
  // Manual requests skip the pending connect-without-scan.
  if (!manual && connectWithoutScan(iface, scan)) return;
  scan->last_scan_req = iface->scan_req;
  iface->scan_req = WPA_SCAN_REQ_NONE;
  const int max = iface->conf->ap_scan == 2 ? 1 : std::min(iface->max_scan_ssids, static_cast<int>(kMaxScanSsids));
  const int saved = iface->wpa_state;
  scan->prev_state = saved;
  // Only DISCONNECTED and INACTIVE move to SCANNING; saved and prev_state let failures return to
  // the state before.
  if (iface->wpa_state == WPA_DISCONNECTED || iface->wpa_state == WPA_INACTIVE)
    wpa_iface_set_state(iface, WPA_SCANNING);
  if (iface->conf->ap_scan == 2 && !manual) {
    connectNextNetwork(iface, scan);
    return;
  }
  startScan(iface, scan, max, manual, saved);
}

const uint8_t* wpa_scan_result_find_ie(const wpa_scan_result* res, uint8_t id) {
  return wpa_ie_find(wpa_scan_result_ies(res), res->ie_len, id);
}

// Walks the elements until one would run past the end, so a truncated tail is ignored. A match has
// id 221, at least four data bytes, and those first four bytes big-endian equal to vendor_type.
// Returns the element's id byte.
const uint8_t* wpa_scan_result_find_vendor_ie(const wpa_scan_result* res, uint32_t vendor_type) {
  const uint8_t* pos = wpa_scan_result_ies(res);
  const uint8_t* end = pos + res->ie_len;
  while (end - pos >= 2 && pos[1] <= end - pos - 2) {
    if (pos[0] == 221 && pos[1] >= 4 && wpa_read_be32(pos + 2) == vendor_type) return pos;
    pos += 2 + pos[1];
  }
  return nullptr;
}

// Negative puts a first. WPA/RSN first, then results with caps bit 0x10. When both are in dBm,
// closeness uses SNR capped at 30; otherwise raw levels. Close pairs go by estimated throughput,
// then frequency above 4000. Otherwise the uncapped value decides, then qual. Example: SNR 35 and
// 40 both cap to 30, so they are close. With equal estimates and bands, 40 > 35 returns 1 and b
// goes first.
int wpa_scan_result_compare(const wpa_scan_result* a, const wpa_scan_result* b) {
  const bool wa = hasWpa(a), wb = hasWpa(b);
  if (wa != wb) return wa ? -1 : 1;
  const bool pa = a->caps & 0x10, pb = b->caps & 0x10;
  if (pa != pb) return pa ? -1 : 1;
  int va, vb, fa, fb;
  if ((a->flags & b->flags & WPA_SCAN_LEVEL_DBM) != 0) {
    fa = a->snr;
    fb = b->snr;
    va = std::min(a->snr, 30);
    vb = std::min(b->snr, 30);
  } else {
    fa = va = a->level;
    fb = vb = b->level;
  }
  const bool close = (va && vb && std::abs(vb - va) <= 4) || (a->qual && b->qual && std::abs(b->qual - a->qual) <= 9);
  if (close) {
    if (a->est_throughput != b->est_throughput) return b->est_throughput > a->est_throughput ? 1 : -1;
    const bool ha = a->freq > 4000, hb = b->freq > 4000;
    if (ha != hb) return ha ? -1 : 1;
  }
  if (fa != fb) return fb > fa ? 1 : -1;
  return b->qual > a->qual ? 1 : b->qual < a->qual ? -1 : 0;
}

// Stable: on ties the left run's element is taken first. When the temporary array cannot be
// allocated, the results stay unsorted.
void wpa_scan_results_sort(wpa_scan_result** res, size_t num,
                           int (*compare)(const wpa_scan_result*, const wpa_scan_result*)) {
  if (num < 2) return;
  auto** tmp = static_cast<wpa_scan_result**>(malloc(num * sizeof(wpa_scan_result*)));
  if (!tmp) return;
  // Bottom-up merge sort: every read stays inside the runs being merged.
  for (size_t width = 1; width < num; width *= 2) {
    for (size_t lo = 0; lo < num; lo += 2 * width) {
      const size_t mid = std::min(lo + width, num), hi = std::min(lo + 2 * width, num);
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) tmp[k++] = compare(res[j], res[i]) < 0 ? res[j++] : res[i++];
      while (i < mid) tmp[k++] = res[i++];
      while (j < hi) tmp[k++] = res[j++];
    }
    // Each pass covers every run, so tmp holds all num entries before the copy back. Example for 5
    // entries: widths 1, 2 and 4.
    memcpy(res, tmp, num * sizeof(wpa_scan_result*));
  }
  free(tmp);
}

int wpa_scan_estimate_throughput(const wpa_scan_result* res, int snr, int ht_level) {
  const uint8_t* ies = wpa_scan_result_ies(res);
  // The legacy rate times 500 is on the scale of the HT and VHT tables. Example: rates up to 108
  // with SNR 25 pass every threshold, so 108 gives 54000. With element 45 and ht_level 1 or more,
  // ht20Rate(25) = 65000 wins.
  int est = legacyRate(highestRate(ies, res->ie_len), snr) * 500;
  if (ht_level >= 1 && wpa_ie_find(ies, res->ie_len, 45)) est = std::max(est, ht20Rate(snr));
  const uint8_t* htop = wpa_ie_find(ies, res->ie_len, 61);
  // Requires ht_level 2 or more, element 61 longer than one byte, and either of the low two bits
  // of its second data byte set.
  const bool ht40 = ht_level >= 2 && htop && htop[1] > 1 && (htop[3] & 0x3);
  if (ht40) est = std::max(est, ht40Rate(snr));
  if (ht_level >= 3 && wpa_ie_find(ies, res->ie_len, 191)) {
    // The +1 ranks a result with element 191 one unit above an otherwise equal one when
    // est_throughput decides in wpa_scan_result_compare.
    est = std::max(est, ht20Rate(snr) + 1);
    if (ht40) est = std::max(est, ht40Rate(snr) + 1);
    const uint8_t* vhtop = wpa_ie_find(ies, res->ie_len, 192);
    if (vhtop && vhtop[1] > 0 && (vhtop[2] & 0x3)) est = std::max(est, vht80Rate(snr) + 1);
  }
  return est;
}

void wpa_scan_result_complete(wpa_scan_result* res, int ht_level) {
  // Example: level -60 dBm at 2437 with invalid noise gives noise -89 and SNR 29. Without dBm the
  // level itself is used as SNR. An estimate from the back-end, meaning any nonzero value, is
  // kept.
  if (res->flags & WPA_SCAN_NOISE_INVALID) res->noise = res->freq > 4000 ? -92 : -89;
  res->snr = (res->flags & WPA_SCAN_LEVEL_DBM) ? res->level - res->noise : res->level;
  if (!res->est_throughput) res->est_throughput = wpa_scan_estimate_throughput(res, res->snr, ht_level);
}

// scan_info is unused. A zero fetch time is replaced with the current time. Results not in the
// BSSID filter are freed and the kept ones compacted in place. The BSS table is updated in sorted
// order, using WPS order while a WPS network is pending. The caller owns the returned list.
wpa_scan_result_list* wpa_iface_collect_scan_results(wpa_iface* iface, const wpa_event_data* scan_info, int new_scan) {
  (void)scan_info;
  if (!iface->driver || !iface->driver->fetch_scan_results) return nullptr;
  wpa_scan_result_list* list = iface->driver->fetch_scan_results(iface->drv_priv);
  if (!list) return nullptr;
  if (list->fetch_time.sec == 0 && list->fetch_time.usec == 0) wpa_os_rel_time(&list->fetch_time);
  if (iface->bssid_filter && iface->bssid_filter_count) {
    size_t kept = 0;
    for (size_t i = 0; i < list->num; i++) {
      bool listed = false;
      for (size_t j = 0; j < iface->bssid_filter_count && !listed; j++)
        listed = memcmp(iface->bssid_filter + 6 * j, list->res[i]->bssid, 6) == 0;
      if (listed)
        list->res[kept++] = list->res[i];
      else
        free(list->res[i]);
    }
    list->num = kept;
  }
  for (size_t i = 0; i < list->num; i++) wpa_scan_result_complete(list->res[i], iface->mode_level);
  wpa_scan_results_sort(list->res, list->num, wps_network_pending(iface) ? wpsCompare : wpa_scan_result_compare);
  wpa_bss_update_start(iface);
  for (size_t i = 0; i < list->num; i++) wpa_bss_update_from_scan(iface, list->res[i], &list->fetch_time);
  wpa_bss_update_end(iface, nullptr, new_scan);
  return list;
}

// Updates the BSS table from the back-end's current results without marking a new scan; the list
// is discarded.
int wpa_iface_refresh_scan_results(wpa_iface* iface) {
  wpa_scan_result_list* list = wpa_iface_collect_scan_results(iface, nullptr, 0);
  if (!list) return -1;
  wpa_scan_result_list_free(list);
  return 0;
}

// 0 when no scan of ours is running or triggered, -1 when the back-end cannot abort, otherwise the
// back-end's result.
int wpa_iface_abort_scan(wpa_iface* iface) {
  if (!iface->scan_work || !iface->scan) return 0;
  if (!(iface->scan->own_scan & (WPA_OWN_SCAN_RUNNING | WPA_OWN_SCAN_TRIGGERED))) return 0;
  if (!iface->driver || !iface->driver->abort_scan) return -1;
  return iface->driver->abort_scan(iface->drv_priv);
}

int wpa_iface_set_mac_rand(wpa_iface* iface, unsigned kind, const uint8_t* addr, const uint8_t* mask) {
  // Only these three exact kinds map to slots 0, 1 and 2; any other value, including a
  // combination, returns -1.
  const int slot = kind == WPA_MAC_RAND_SCAN ? 0 : kind == WPA_MAC_RAND_SCHED_SCAN ? 1 : kind == WPA_MAC_RAND_PNO ? 2 : -1;
  wpa_scan_state* scan = scanState(iface);
  if (slot < 0 || !scan) return -1;
  // Each slot holds 12 bytes, address then mask; a null address or mask leaves its half zero.
  memset(scan->mac_rand_addr[slot], 0, 12);
  if (addr) memcpy(scan->mac_rand_addr[slot], addr, 6);
  if (mask) memcpy(scan->mac_rand_addr[slot] + 6, mask, 6);
  scan->mac_rand |= kind;
  return 0;
}

void wpa_iface_clear_mac_rand(wpa_iface* iface, unsigned kinds) {
  if (!iface->scan) return;
  // Bit n of kinds clears slot n, the reverse of the mapping in wpa_iface_set_mac_rand.
  for (int slot = 0; slot < 3; slot++)
    if (kinds & (1u << slot)) memset(iface->scan->mac_rand_addr[slot], 0, 12);
  iface->scan->mac_rand &= ~kinds;
}

namespace {

// The extended-capabilities element from the back-end's answer, or null when it is empty.
wpa_bytebuf* extCapabElement(wpa_iface* iface) {
  // The interface's extended-capability fields are refreshed from the back-end, when it offers the
  // query, before the element is built into at most 18 bytes.
  if (iface->driver && iface->driver->query_ext_capabilities)
    iface->driver->query_ext_capabilities(iface->drv_priv, 0, &iface->extended_capa, &iface->extended_capa_mask,
                                          &iface->extended_capa_len);
  uint8_t ext[18];
  const int len = wpa_build_ext_capab(iface, ext, sizeof ext);
  if (len <= 0) return nullptr;
  return wpa_bytebuf_from_data(ext, static_cast<size_t>(len));
}

// The WPS probe-request element while a WPS network exists: push button (password id 4) when one
// of them runs it, and the request type of the last one.
wpa_bytebuf* wpsProbeElement(wpa_iface* iface) {
  if (!iface->wps || !iface->conf) return nullptr;
  bool wps = false, pbc = false;
  int requestType = WPS_REQ_ENROLLEE;
  // The loop stops at the first push-button network, so requestType comes from that network or
  // else from the last WPS network.
  for (wpa_network* n = iface->conf->networks; n && !pbc; n = n->next) {
    if (!(n->key_mgmt & WPA_KEY_MGMT_WPS)) continue;
    wps = true;
    requestType = wps_request_type(n);
    pbc = n->eap.phase1 && strstr(n->eap.phase1, "pbc=1");
  }
  if (!wps) return nullptr;
  return wps_build_probe_request_ie(pbc ? DEV_PW_PUSHBUTTON : DEV_PW_DEFAULT, &iface->wps->dev, iface->wps->uuid,
                                    static_cast<uint8_t>(requestType), 0, nullptr);
}

}  // namespace

// Extended capabilities come first, then the WPS element; null when neither is built.
wpa_bytebuf* wpa_iface_build_scan_ies(wpa_iface* iface) {
  wpa_bytebuf* ies = extCapabElement(iface);
  wpa_bytebuf* wps = wpsProbeElement(iface);
  return ies ? wpa_bytebuf_join(ies, wps) : wps;
}

// Only the extended-capabilities element goes to the back-end as its default, not the WPS element;
// the buffer is released after the call.
void wpa_iface_set_default_scan_ies(wpa_iface* iface) {
  if (!iface->driver || !iface->driver->set_default_scan_ies) return;
  wpa_bytebuf* ies = extCapabElement(iface);
  if (!ies) return;
  iface->driver->set_default_scan_ies(iface->drv_priv, wpa_bytebuf_head(ies), wpa_bytebuf_len(ies));
  wpa_bytebuf_release(ies);
}

// Space-separated "interval:iterations" plans ending with one bare interval. Example: "10:3 60"
// gives {10,3} and {60,0}. Null or empty text clears the plans. On any error, such as a non-digit
// start, a zero value, a stray character or text after the bare interval, -1 is returned and the
// old plans are kept.
int wpa_parse_sched_scan_plans(wpa_iface* iface, const char* text) {
  if (!text || !*text) {
    free(iface->sched_scan_plans);
    iface->sched_scan_plans = nullptr;
    iface->sched_scan_plans_num = 0;
    return 0;
  }
  wpa_scan_plan* plans = nullptr;
  size_t num = 0;
  bool ended = false;  // a bare interval was read: it has to be the last plan
  const char* p = text;
  for (;;) {
    while (*p == ' ') p++;
    if (!*p) break;
    if (ended || *p < '0' || *p > '9') {
      free(plans);
      return -1;
    }
    char* end = nullptr;
    const unsigned long interval = strtoul(p, &end, 10);
    unsigned long iterations = 0;
    p = end;
    if (*p == ':') {
      if (p[1] < '0' || p[1] > '9') {
        free(plans);
        return -1;
      }
      iterations = strtoul(p + 1, &end, 10);
      p = end;
      if (iterations == 0) {
        free(plans);
        return -1;
      }
    } else {
      ended = true;
    }
    if ((*p && *p != ' ') || interval == 0) {
      free(plans);
      return -1;
    }
    auto* grown = static_cast<wpa_scan_plan*>(realloc(plans, (num + 1) * sizeof *plans));
    if (!grown) {
      free(plans);
      return -1;
    }
    plans = grown;
    // Values beyond 32 bits are clamped to 0xffffffff.
    plans[num].interval = interval > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned>(interval);
    plans[num].iterations = iterations > 0xffffffffUL ? 0xffffffffu : static_cast<unsigned>(iterations);
    num++;
  }
  if (num == 0 || !ended) {
    free(plans);
    return -1;
  }
  // More plans than the back-end takes: the one at the last allowed place runs the final interval
  // for ever.
  if (iface->max_sched_scan_plans && num > iface->max_sched_scan_plans) {
    // Example: a maximum of 2 with "10:3 30:5 60" gives {10,3} and {60,0}.
    plans[iface->max_sched_scan_plans - 1] = plans[num - 1];
    num = iface->max_sched_scan_plans;
  }
  for (size_t i = 0; i < num; i++) {
    // A maximum of 0 means no limit; the final plan's iteration count of 0 is never raised.
    if (iface->max_sched_scan_plan_interval && plans[i].interval > iface->max_sched_scan_plan_interval)
      plans[i].interval = iface->max_sched_scan_plan_interval;
    if (iface->max_sched_scan_plan_iterations && plans[i].iterations > iface->max_sched_scan_plan_iterations)
      plans[i].iterations = iface->max_sched_scan_plan_iterations;
  }
  free(iface->sched_scan_plans);
  iface->sched_scan_plans = plans;
  iface->sched_scan_plans_num = num;
  return 0;
}
