#pragma once
// Scanning: the scan request's timer, what a scan asks for (SSIDs, frequencies, extra elements),
// the "scan" radio work that hands it to the back-end, and the collection of the back-end's
// results into the BSS table (noise defaults, SNR, estimated throughput, ranking). On a wired
// back-end the scan takes the back-end's current network under `ap_scan` 0.
#include <cstddef>
#include <cstdint>

#include "supplicant/wpa_iface.h"

// Rotation positions: a network, the wildcard marker, or null (unknown: not in the list).
#define WPA_SCAN_WILDCARD_SSID (reinterpret_cast<wpa_network*>(1))

// Own-scan marks.
enum {
  WPA_OWN_SCAN_MANUAL_LISTED_ONLY = 0x1,
  WPA_OWN_SCAN_ID_PENDING = 0x2,
  WPA_OWN_SCAN_MANUAL_ONLY_NEW = 0x4,
  WPA_OWN_SCAN_TRIGGERED = 0x8,
  WPA_OWN_SCAN_RUNNING = 0x10,
  WPA_OWN_SCAN_ONLY_NEW = 0x20,
};
// Scan request types.
enum { WPA_SCAN_REQ_NONE = 0, WPA_SCAN_REQ_NORMAL = 1, WPA_SCAN_REQ_MANUAL = 2 };
// Kinds of MAC randomisation.
enum { WPA_MAC_RAND_SCAN = 0x1, WPA_MAC_RAND_SCHED_SCAN = 0x2, WPA_MAC_RAND_PNO = 0x4 };

typedef int (*wpa_scan_results_handler)(wpa_iface* iface, wpa_scan_result_list* results);

// The interface's scan bookkeeping (allocated with the interface, wpa_iface::scan).
struct wpa_scan_state {
  wpa_network* rotation;  // the SSID rotation position
  int single_ssid_alternate;
  wpa_network* connect_without_scan;
  wpa_network* sched_rotation;  // the scheduled scan's rotation position
  int wps_freq_count;           // scans limited to one frequency, and that frequency
  int wps_freq;
  int wps_freq_once;            // the next scan alone covers only wps_freq
  unsigned own_scan;              // WPA_OWN_SCAN_* marks
  wpa_os_time scan_trigger_time;  // when the last scan request went to the back-end
  int last_scan_req;              // the type of the scan that runs or ran last
  int prev_state;                 // the state before the scan
  unsigned scan_id;
  int scan_current_network;       // one-shot: scan only the current network's SSID
  wpa_os_time scan_start_time;   // cleared when the results come
  wpa_os_time last_scan_start;   // kept: older BSS entries are not chosen
  wpa_scan_results_handler results_handler;  // one-shot
  uint8_t next_scan_bssid[6];
  unsigned mac_rand;
  uint8_t mac_rand_addr[3][12];  // address and mask for scan, scheduled scan, offload
  unsigned blacklist_cleared;
  int selection_retry_pending;
  // Scheduled scan and offload.
  int sched_scan_stop_req;
  int sched_scan_restart;
  int pno_restart;
  int scan_while_sched;  // a scan ran with a request pending when the scheduled scan stopped
  int sched_scan_timeout;  // seconds one start of a rotation runs
  int sched_first_pass;    // the rotation's first pass through the networks
  // The next manual scan as SCAN gave it: its SSIDs (a heap array, taken by that scan), whether
  // it is passive, and the id its reply carried for its events (with the id-pending mark).
  wpa_ssid_entry* manual_ssids;
  size_t num_manual_ssids;
  int manual_passive;
  unsigned manual_scan_id;
  int manual_ids[16];  // the networks SCAN named with scan_id=
  size_t num_manual_ids;
};

// Allocates and frees the record (the interface's add and removal).
int wpa_iface_scan_init(wpa_iface* iface);
void wpa_iface_scan_deinit(wpa_iface* iface);

// Runs the scan the timer asked for: INACTIVE without usable networks; on a wired back-end
// `ap_scan` becomes 0; with `ap_scan` 0 the matching network is configured and associated;
// otherwise a scan request is built and queued as a radio work.
void wpa_iface_scan(wpa_iface* iface);
// Queues a copy of a ready request as a "scan" radio work (background scan); 0, or -1 while a
// scan work is queued or running, or when memory is short.
int wpa_iface_queue_scan(wpa_iface* iface, const wpa_scan_params* params);
void wpa_iface_request_scan(wpa_iface* iface, int sec, int usec);
void wpa_iface_cancel_scan_request(wpa_iface* iface);
void wpa_iface_apply_scan_interval(wpa_iface* iface, int seconds);
int wpa_iface_usable_networks(wpa_iface* iface);
// The scanning flag, through the scanning-change hook.
void wpa_iface_set_scanning(wpa_iface* iface, int scanning);

// The results handler of a manual scan that only reports: the scan-results event, the scan-done
// hooks, and the state before the scan again when it is still SCANNING.
int wpa_iface_scan_only_results(wpa_iface* iface, wpa_scan_result_list* results);

// Fetches, filters, ranks and enters the back-end's results into the BSS table; the list or null.
wpa_scan_result_list* wpa_iface_collect_scan_results(wpa_iface* iface, const wpa_event_data* scan_info,
                                                     int new_scan);
int wpa_iface_refresh_scan_results(wpa_iface* iface);
int wpa_iface_abort_scan(wpa_iface* iface);
int wpa_iface_set_mac_rand(wpa_iface* iface, unsigned kind, const uint8_t* addr, const uint8_t* mask);
void wpa_iface_clear_mac_rand(wpa_iface* iface, unsigned kinds);
// The extra elements of a scan request (a new buffer, or null when there are none).
wpa_bytebuf* wpa_iface_build_scan_ies(wpa_iface* iface);
void wpa_iface_set_default_scan_ies(wpa_iface* iface);

const uint8_t* wpa_scan_result_find_ie(const wpa_scan_result* res, uint8_t id);
const uint8_t* wpa_scan_result_find_vendor_ie(const wpa_scan_result* res, uint32_t vendor_type);

// Ranking: negative when a is better than b, positive when b is better, 0 when equal.
int wpa_scan_result_compare(const wpa_scan_result* a, const wpa_scan_result* b);
// Sorts best first with a stable merge sort: the order is not transitive, so a sort that relies
// on a strict weak order could read outside the array.
void wpa_scan_results_sort(wpa_scan_result** res, size_t num, int (*compare)(const wpa_scan_result*,
                                                                              const wpa_scan_result*));
// Estimated throughput in kb/s from the best rate, the SNR and the interface's HT level (0-3).
int wpa_scan_estimate_throughput(const wpa_scan_result* res, int snr, int ht_level);
// Default noise, SNR and the estimated throughput of one result (the collection's step).
void wpa_scan_result_complete(wpa_scan_result* res, int ht_level);

// The scheduled scan's plans from text: blank-separated "interval:iterations" plans ending in one
// bare interval that runs for ever. An empty text clears them. Intervals and iterations are capped
// at the back-end's maxima; more plans than it takes end at its last place with the final interval.
// 0, or -1 (no plan, a zero, a bare interval before the last plan) keeping the old plans.
int wpa_parse_sched_scan_plans(wpa_iface* iface, const char* text);
