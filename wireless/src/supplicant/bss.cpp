// The BSS table.
#include "supplicant/bss.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "drivers/driver.h"
#include "eap_peer/eap_peer.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/elems.h"
#include "wps/wps_run.h"

namespace {

// Capacity of last_scan_res at its first growth; each later growth doubles it: 32, 64, 128.
constexpr size_t kFirstLastScanRoom = 32;

// Casts an age-list link straight to its entry, which is correct only while that link is the
// entry's first member; the id list uses wpa_bss_of_id_link instead.
wpa_bss_entry* byAge(wpa_list_link* link) { return reinterpret_cast<wpa_bss_entry*>(link); }

bool isZeroAddr(const uint8_t* a) {
  static const uint8_t zero[6] = {};
  return memcmp(a, zero, 6) == 0;
}

// The BSSID filter: an empty one lets every address through.
bool filterAllows(const wpa_iface* iface, const uint8_t* bssid) {
  if (!iface->bssid_filter || iface->bssid_filter_count == 0) return true;
  for (size_t i = 0; i < iface->bssid_filter_count; i++)
    if (memcmp(iface->bssid_filter + 6 * i, bssid, 6) == 0) return true;
  return false;
}

// Two empty SSIDs compare equal; the length test keeps memcmp inside both.
bool sameSsid(const wpa_bss_entry* bss, const uint8_t* ssid, size_t ssid_len) {
  return bss->ssid_len == ssid_len && (ssid_len == 0 || memcmp(bss->ssid, ssid, ssid_len) == 0);
}

// The entry of that BSSID and SSID, whatever the filter says: an update must find the entry it
// made, or every scan would add the same BSS again.
wpa_bss_entry* lookup(wpa_iface* iface, const uint8_t* bssid, const uint8_t* ssid, size_t ssid_len) {
  // bss.next stays null until wpa_bss_init has set up the list head.
  if (!iface->bss.next) return nullptr;
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss; l = l->next) {
    wpa_bss_entry* bss = byAge(l);
    if (memcmp(bss->bssid, bssid, 6) == 0 && sameSsid(bss, ssid, ssid_len)) return bss;
  }
  return nullptr;
}

// Big-endian read of OUI and type: bytes AA BB CC DD give 0xAABBCCDD.
uint32_t vendorValue(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The first vendor element of that OUI and type; the walk stops at an element that runs past the end.
const uint8_t* findVendor(const uint8_t* pos, size_t len, uint32_t vendor_type) {
  const uint8_t* end = pos + len;
  // Continues while two header bytes remain and the element's length fits in what is left. With 5
  // bytes left and a length byte of 4, 3 < 4 stops the walk.
  while (end - pos >= 2 && static_cast<size_t>(end - pos - 2) >= pos[1]) {
    // A length of at least 4 keeps the OUI and type bytes inside the element.
    if (pos[0] == WPA_ELEM_VENDOR && pos[1] >= 4 && vendorValue(pos + 2) == vendor_type) return pos;
    pos += 2 + pos[1];
  }
  return nullptr;
}

// Equal for one kind when both lack it or both have it with the same bytes.
bool sameElement(const uint8_t* a, const uint8_t* b) {
  if (!a || !b) return a == b;
  // Comparing lengths first keeps memcmp inside both elements; the id byte is part of the compared
  // range.
  return a[1] == b[1] && memcmp(a, b, 2u + a[1]) == 0;
}

bool sameBytes(const wpa_bytebuf* a, const wpa_bytebuf* b) {
  if (!a || !b) return a == b;
  return a->used == b->used && (a->used == 0 || memcmp(a->data, b->data, a->used) == 0);
}

// Fetch time minus the result's age, in microseconds, with a negative age counted as 0. Division
// truncates toward zero, so a fetch at 0.100000 s with age 500 ms gives -400000 µs, that is sec 0
// and usec -400000, and the borrow turns it into sec -1, usec 600000.
void updateTime(wpa_os_time* out, const wpa_os_time* fetch_time, int age_ms) {
  const int64_t micros = static_cast<int64_t>(fetch_time->sec) * 1000000 + fetch_time->usec -
                         static_cast<int64_t>(age_ms < 0 ? 0 : age_ms) * 1000;
  int64_t sec = micros / 1000000;
  int64_t usec = micros % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec--;
  }
  out->sec = static_cast<int32_t>(sec);
  out->usec = static_cast<int32_t>(usec);
}

void copyFields(wpa_bss_entry* bss, const wpa_scan_result* res, const wpa_os_time* fetch_time) {
  bss->flags = res->flags;
  memcpy(bss->bssid, res->bssid, 6);
  bss->freq = res->freq;
  bss->beacon_int = res->beacon_int;
  bss->caps = res->caps;
  bss->qual = res->qual;
  bss->noise = res->noise;
  bss->level = res->level;
  bss->tsf = res->tsf;
  bss->est_throughput = res->est_throughput;
  bss->snr = res->snr;
  updateTime(&bss->last_update, fetch_time, res->age);
}

// Copies both element sets; a buffer too small is replaced, and when that fails the entry keeps
// its old elements.
void storeElements(wpa_bss_entry* bss, const wpa_scan_result* res) {
  // Probe elements come first and beacon elements right after them in one buffer that only grows;
  // ie_room is its capacity. On a failed allocation the lengths stay as they were, so they still
  // describe the old bytes.
  const size_t total = size_t(res->ie_len) + res->beacon_ie_len;
  if (total > bss->ie_room) {
    auto* room = static_cast<uint8_t*>(malloc(total));
    if (!room) return;
    free(bss->ies);
    bss->ies = room;
    bss->ie_room = total;
  }
  if (total) memcpy(bss->ies, wpa_scan_result_ies(res), total);
  bss->ie_len = res->ie_len;
  bss->beacon_ie_len = res->beacon_ie_len;
}

void appendLastScan(wpa_iface* iface, wpa_bss_entry* bss) {
  // On a failed realloc the old array stays valid, and this entry is left out of the scan list.
  if (iface->last_scan_res_used == iface->last_scan_res_size) {
    const size_t size = iface->last_scan_res_size ? iface->last_scan_res_size * 2 : kFirstLastScanRoom;
    auto* grown = static_cast<wpa_bss_entry**>(realloc(iface->last_scan_res, size * sizeof(wpa_bss_entry*)));
    if (!grown) return;  // the entry stays out of the array
    iface->last_scan_res = grown;
    iface->last_scan_res_size = size;
  }
  iface->last_scan_res[iface->last_scan_res_used++] = bss;
}

bool inLastScan(const wpa_iface* iface, const wpa_bss_entry* bss) {
  for (size_t i = 0; i < iface->last_scan_res_used; i++)
    if (iface->last_scan_res[i] == bss) return true;
  return false;
}

// An AP a WPS run may use: its WPS element shows push button or authorizes this station, and a
// WPS enrollee network of that kind (without SSID, or with the entry's) exists.
bool isWpsCandidate(const wpa_iface* iface, const wpa_bss_entry* bss) {
  // Null means no WPS element. The buffer is released before the network walk because only the two
  // flags are needed.
  wpa_bytebuf* ie = wpa_bss_collect_vendor_ie(bss, WPS_IE_VENDOR_TYPE);
  if (!ie) return false;
  const bool pbc = wps_ie_pbc_active(ie);
  const bool authorized = wps_ie_mac_authorized(ie, iface->own_addr, 1) > 0;
  wpa_bytebuf_release(ie);
  if (!pbc && !authorized) return false;
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next) {
    // Only networks with WPS key management count, and a network with an SSID must match the
    // entry's.
    if (!(n->key_mgmt & WPA_KEY_MGMT_WPS) || (n->ssid_len && !sameSsid(bss, n->ssid, n->ssid_len))) continue;
    if ((pbc && eap_identity_is_wps_pbc(&n->eap)) || (authorized && eap_identity_is_wps_pin(&n->eap))) return true;
  }
  return false;
}

// Known: a configured network has a non-empty SSID equal to the entry's, or a WPS run may use it.
bool isKnown(const wpa_iface* iface, const wpa_bss_entry* bss) {
  for (wpa_network* n = iface->conf ? iface->conf->networks : nullptr; n; n = n->next)
    if (n->ssid && n->ssid_len > 0 && sameSsid(bss, n->ssid, n->ssid_len)) return true;
  return isWpsCandidate(iface, bss);
}

// Entries in use stay, known or not.
bool removeOldestUnknown(wpa_iface* iface) {
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss; l = l->next) {
    if (!isKnown(iface, byAge(l)) && !wpa_bss_in_use(iface, byAge(l))) {
      wpa_bss_remove(iface, byAge(l), "wpa_bss_remove_oldest_unknown");
      return true;
    }
  }
  return false;
}

bool removeOldest(wpa_iface* iface) {
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss; l = l->next) {
    if (!wpa_bss_in_use(iface, byAge(l))) {
      wpa_bss_remove(iface, byAge(l), "wpa_bss_remove_oldest");
      return true;
    }
  }
  return false;
}

// Without a config there is no limit. Eviction tries unknown entries first, then any entry not in
// use. When every entry is in use the limit itself rises: 200 entries all in use turn
// bss_max_count 200 into 201.
void makeRoom(wpa_iface* iface) {
  if (!iface->conf || iface->num_bss + 1 <= iface->conf->bss_max_count) return;
  if (removeOldestUnknown(iface) || removeOldest(iface)) return;
  iface->conf->bss_max_count = static_cast<unsigned>(iface->num_bss + 1);
}

void addEntry(wpa_iface* iface, const uint8_t* ssid, size_t ssid_len, const wpa_scan_result* res,
              const wpa_os_time* fetch_time) {
  // On any allocation failure the result is dropped, with nothing linked or notified.
  auto* bss = static_cast<wpa_bss_entry*>(calloc(1, sizeof(wpa_bss_entry)));
  if (!bss) return;
  const size_t total = size_t(res->ie_len) + res->beacon_ie_len;
  if (total) {
    bss->ies = static_cast<uint8_t*>(malloc(total));
    if (!bss->ies) {
      free(bss);
      return;
    }
    bss->ie_room = total;
  }
  // Ids come from a counter that only increases, so the id list stays in creation order.
  bss->id = iface->bss_next_id++;
  bss->last_update_idx = iface->bss_update_idx;
  copyFields(bss, res, fetch_time);
  memcpy(bss->ssid, ssid, ssid_len);
  bss->ssid_len = ssid_len;
  // ie_room was sized to the total above, so storeElements copies without reallocating.
  storeElements(bss, res);
  // Room is made before linking, so eviction cannot pick the new entry.
  makeRoom(iface);
  wpa_list_add_tail(&iface->bss, &bss->list);
  wpa_list_add_tail(&iface->bss_id, &bss->list_id);
  iface->num_bss++;
  wpa_notify_bss_added(iface, bss->bssid, bss->id);
  appendLastScan(iface, bss);
}

void updateEntry(wpa_iface* iface, wpa_bss_entry* bss, const wpa_scan_result* res, const wpa_os_time* fetch_time) {
  // One bit per kind of change. All are computed before copyFields and storeElements overwrite the
  // old values.
  enum { FREQ = 1, SIGNAL = 2, PRIVACY = 4, MODE = 8, WPA = 16, RSN = 32, WPS = 64, IES = 128, RATES = 256 };
  unsigned changes = 0;
  if (bss->freq != res->freq) changes |= FREQ;
  if (bss->level != res->level) changes |= SIGNAL;
  // The XOR keeps only the caps bits that differ; the enum names 0x10 as privacy and 0x2 as mode.
  if ((bss->caps ^ res->caps) & 0x10) changes |= PRIVACY;
  if ((bss->caps ^ res->caps) & 0x2) changes |= MODE;
  // Read before storeElements, which may free this buffer.
  const uint8_t* oldIes = bss->ies;
  const uint8_t* newIes = wpa_scan_result_ies(res);
  // Only probe elements are compared, and the per-element checks run only when the probe bytes
  // differ.
  if (bss->ie_len != res->ie_len || (bss->ie_len && memcmp(oldIes, newIes, bss->ie_len) != 0)) {
    changes |= IES;
    if (!sameElement(findVendor(oldIes, bss->ie_len, WPA_IE_VENDOR_TYPE),
                     findVendor(newIes, res->ie_len, WPA_IE_VENDOR_TYPE)))
      changes |= WPA;
    if (!sameElement(wpa_ie_find(oldIes, bss->ie_len, WLAN_EID_RSN), wpa_ie_find(newIes, res->ie_len, WLAN_EID_RSN)))
      changes |= RSN;
    // WPS is compared as the collected vendor bytes rather than one element, so a change in any of
    // its elements counts.
    wpa_bytebuf* oldWps = wpa_ie_collect_vendor(oldIes, bss->ie_len, WPS_IE_VENDOR_TYPE);
    wpa_bytebuf* newWps = wpa_ie_collect_vendor(newIes, res->ie_len, WPS_IE_VENDOR_TYPE);
    if (!sameBytes(oldWps, newWps)) changes |= WPS;
    wpa_bytebuf_release(oldWps);
    wpa_bytebuf_release(newWps);
    // Either rate element differing sets the one RATES bit.
    for (uint8_t id : {uint8_t(WLAN_EID_SUPP_RATES), uint8_t(WLAN_EID_EXT_SUPP_RATES)})
      if (!sameElement(wpa_ie_find(oldIes, bss->ie_len, id), wpa_ie_find(newIes, res->ie_len, id))) changes |= RATES;
  }
  // A fresh sighting clears the miss count and stamps the entry with this update round.
  bss->scan_miss_count = 0;
  bss->last_update_idx = iface->bss_update_idx;
  copyFields(bss, res, fetch_time);
  storeElements(bss, res);
  // Moving the entry to the tail keeps the age list ordered by last update, which the eviction and
  // flush walks depend on.
  wpa_list_del(&bss->list);
  wpa_list_add_tail(&iface->bss, &bss->list);
  if (changes & FREQ) wpa_notify_bss_freq_changed(iface, bss->id);
  if (changes & SIGNAL) wpa_notify_bss_signal_changed(iface, bss->id);
  if (changes & PRIVACY) wpa_notify_bss_privacy_changed(iface, bss->id);
  if (changes & MODE) wpa_notify_bss_mode_changed(iface, bss->id);
  if (changes & WPA) wpa_notify_bss_wpa_ie_changed(iface, bss->id);
  if (changes & RSN) wpa_notify_bss_rsn_ie_changed(iface, bss->id);
  if (changes & WPS) wpa_notify_bss_wps_ie_changed(iface, bss->id);
  if (changes & IES) wpa_notify_bss_ies_changed(iface, bss->id);
  if (changes & RATES) wpa_notify_bss_rates_changed(iface, bss->id);
  // Sent on every update, changed or not, after the detailed notifications.
  wpa_notify_bss_updated(iface, bss->id);
  // A BSS reported twice in one round is listed once.
  if (!inLastScan(iface, bss)) appendLastScan(iface, bss);
}

bool scanCovered(const wpa_bss_scan_info* info, const wpa_bss_entry* bss) {
  // Without scan info every entry counts as covered. An entry off the scanned frequencies, or
  // whose SSID was not scanned for, could not have been seen and is not aged. A null or empty SSID
  // in the list is a wildcard.
  if (!info) return true;
  if (info->freqs && info->num_freqs) {
    bool listed = false;
    for (size_t i = 0; i < info->num_freqs && !listed; i++) listed = info->freqs[i] == bss->freq;
    if (!listed) return false;
  }
  if (!info->ssids || info->num_ssids == 0) return true;
  for (size_t i = 0; i < info->num_ssids; i++) {
    const wpa_scan_ssid& s = info->ssids[i];
    if (!s.ssid || s.ssid_len == 0 || sameSsid(bss, s.ssid, s.ssid_len)) return true;
  }
  return false;
}

void freeEntry(wpa_bss_entry* bss) {
  // The ext record may be shared; it is freed when its last reference goes.
  if (bss->ext && --bss->ext->refcount == 0) free(bss->ext);
  free(bss->ies);
  free(bss);
}

}  // namespace

int wpa_bss_init(wpa_iface* iface) {
  // Other functions test bss.next for null to tell whether these heads were set up.
  wpa_list_init(&iface->bss);
  wpa_list_init(&iface->bss_id);
  return 0;
}

int wpa_bss_in_use(const wpa_iface* iface, const wpa_bss_entry* bss) {
  // With a current BSS of another SSID, no other entry is in use, even at the same BSSID.
  // Otherwise an entry whose nonzero BSSID equals the associated or pending BSSID is in use.
  if (bss == iface->current_bss) return 1;
  const wpa_bss_entry* current = iface->current_bss;
  if (current && !sameSsid(bss, current->ssid, current->ssid_len)) return 0;
  return !isZeroAddr(bss->bssid) &&
         (memcmp(bss->bssid, iface->bssid, 6) == 0 || memcmp(bss->bssid, iface->pending_bssid, 6) == 0);
}

void wpa_bss_update_start(wpa_iface* iface) {
  // A new round index lets update_end tell seen entries from unseen ones; last_scan_res is emptied
  // without freeing any entry.
  iface->bss_update_idx++;
  iface->last_scan_res_used = 0;
}

void wpa_bss_update_from_scan(wpa_iface* iface, const wpa_scan_result* res, const wpa_os_time* fetch_time) {
  // With ignore_old_scan_res, a result whose update time (fetch time minus age) precedes the scan
  // trigger is dropped as stale.
  if (iface->conf && iface->conf->ignore_old_scan_res && iface->scan) {
    wpa_os_time updated;
    updateTime(&updated, fetch_time, res->age);
    if (wpa_os_time_before(&updated, &iface->scan->scan_trigger_time)) return;
  }
  const uint8_t* ies = wpa_scan_result_ies(res);
  const uint8_t* ssidElem = wpa_ie_find(ies, res->ie_len, WLAN_EID_SSID);
  // No SSID element, or one longer than 32 bytes, drops the result.
  if (!ssidElem || ssidElem[1] > 32) return;
  const uint8_t* ssid = ssidElem + 2;
  size_t ssidLen = ssidElem[1];
  // A P2P result whose SSID is exactly the seven bytes "DIRECT-" is not stored.
  if (findVendor(ies, res->ie_len, P2P_IE_VENDOR_TYPE) && ssidLen == 7 && memcmp(ssid, "DIRECT-", 7) == 0) return;
  const uint8_t* meshId = wpa_ie_find(ies, res->ie_len, WLAN_EID_MESH_ID);
  // A mesh ID of valid length replaces the SSID as the entry's key.
  if (meshId && meshId[1] <= 32) {
    ssid = meshId + 2;
    ssidLen = meshId[1];
  }
  // lookup ignores the BSSID filter, so filtered BSSes are updated rather than added again.
  if (wpa_bss_entry* bss = lookup(iface, res->bssid, ssid, ssidLen))
    updateEntry(iface, bss, res, fetch_time);
  else
    addEntry(iface, ssid, ssidLen, res, fetch_time);
}

void wpa_bss_update_end(wpa_iface* iface, const wpa_bss_scan_info* info, int new_scan) {
  // last_scan moves even for aborted or old results, and those age no entry.
  wpa_os_rel_time(&iface->last_scan);
  if ((info && info->aborted) || !new_scan) return;
  // Without a config an entry expires after 2 missed scans.
  const unsigned expireAfter = iface->conf ? iface->conf->bss_expiration_scan_count : 2;
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss;) {
    wpa_bss_entry* bss = byAge(l);
    // The next link is taken before a removal can free this one.
    l = l->next;
    if (wpa_bss_in_use(iface, bss) || !scanCovered(info, bss)) continue;
    // Only entries not updated in this round count a miss. Since updateEntry resets the count,
    // with a limit of 2 an entry goes after two covering new scans that did not see it, with no
    // sighting in between.
    if (bss->last_update_idx != iface->bss_update_idx) bss->scan_miss_count++;
    if (bss->scan_miss_count >= expireAfter) wpa_bss_remove(iface, bss, "no match in scan");
  }
}

void wpa_bss_remove(wpa_iface* iface, wpa_bss_entry* bss, const char* /*reason*/) {
  // Compacts the array in order: removing index 1 of 4 moves 2 pointers down.
  for (size_t i = 0; i < iface->last_scan_res_used; i++) {
    if (iface->last_scan_res[i] != bss) continue;
    memmove(&iface->last_scan_res[i], &iface->last_scan_res[i + 1],
            (iface->last_scan_res_used - i - 1) * sizeof(wpa_bss_entry*));
    iface->last_scan_res_used--;
    break;
  }
  // A pending connect work that points at this entry learns it is gone before the free.
  wpa_bss_connect_work_update(iface, bss, nullptr);
  if (iface->current_bss == bss) iface->current_bss = nullptr;  // nothing may keep a freed entry
  wpa_list_del(&bss->list);
  wpa_list_del(&bss->list_id);
  iface->num_bss--;
  // The notification reads bssid and id, so it comes before freeEntry.
  wpa_notify_bss_removed(iface, bss->bssid, bss->id);
  freeEntry(bss);
}

void wpa_bss_flush_by_age(wpa_iface* iface, int age) {
  if (!iface->bss.next) return;
  wpa_os_time now;
  wpa_os_rel_time(&now);
  // Now 1000 s with age 180 gives a cut-off of 820 s; entries last updated before it are removed.
  const wpa_os_time cutOff{now.sec - age, now.usec};
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss;) {
    wpa_bss_entry* bss = byAge(l);
    l = l->next;
    // In-use entries are skipped without ending the walk.
    if (wpa_bss_in_use(iface, bss)) continue;
    // The list runs oldest first, so the first entry not older than the cut-off ends the walk.
    if (!wpa_os_time_before(&bss->last_update, &cutOff)) break;
    wpa_bss_remove(iface, bss, "wpa_bss_flush_by_age");
  }
}

void wpa_bss_flush(wpa_iface* iface) {
  // The flag is set even when the table was never set up.
  if (iface->scan) iface->scan->own_scan |= WPA_OWN_SCAN_ONLY_NEW;
  if (!iface->bss.next) return;
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss;) {
    wpa_bss_entry* bss = byAge(l);
    l = l->next;
    if (!wpa_bss_in_use(iface, bss)) wpa_bss_remove(iface, bss, "wpa_bss_flush");
  }
}

void wpa_bss_deinit(wpa_iface* iface) {
  wpa_bss_flush(iface);
  if (!iface->bss.next) return;
  // What the flush kept (in use) goes too: the interface itself is going away.
  iface->current_bss = nullptr;
  while (iface->bss.next != &iface->bss) wpa_bss_remove(iface, byAge(iface->bss.next), "wpa_bss_deinit");
}

// The filter applies here but not in the scan update path.
wpa_bss_entry* wpa_bss_find(wpa_iface* iface, const uint8_t* bssid, const uint8_t* ssid, size_t ssid_len) {
  if (!filterAllows(iface, bssid)) return nullptr;
  return lookup(iface, bssid, ssid, ssid_len);
}

wpa_bss_entry* wpa_bss_find_by_bssid(wpa_iface* iface, const uint8_t* bssid) {
  if (!iface->bss.prev || !filterAllows(iface, bssid)) return nullptr;
  // Walks from the tail, so the most recently updated entry of that BSSID wins, whatever its SSID.
  for (wpa_list_link* l = iface->bss.prev; l != &iface->bss; l = l->prev)
    if (memcmp(byAge(l)->bssid, bssid, 6) == 0) return byAge(l);
  return nullptr;
}

wpa_bss_entry* wpa_bss_find_latest_by_bssid(wpa_iface* iface, const uint8_t* bssid) {
  if (!iface->bss.next || !filterAllows(iface, bssid)) return nullptr;
  wpa_bss_entry* found = nullptr;
  for (wpa_list_link* l = iface->bss.next; l != &iface->bss; l = l->next) {
    wpa_bss_entry* bss = byAge(l);
    if (memcmp(bss->bssid, bssid, 6) != 0) continue;
    // Keeps the greatest last_update; on a tie the entry nearer the head stays.
    if (!found || wpa_os_time_before(&found->last_update, &bss->last_update)) found = bss;
  }
  return found;
}

wpa_bss_entry* wpa_bss_find_by_id(wpa_iface* iface, unsigned id) {
  return wpa_bss_find_by_id_range(iface, id, id);
}

wpa_bss_entry* wpa_bss_find_by_id_range(wpa_iface* iface, unsigned first, unsigned last) {
  if (!iface->bss_id.next) return nullptr;
  // Ids ascend along this list, so the lowest id within [first, last] is returned.
  for (wpa_list_link* l = iface->bss_id.next; l != &iface->bss_id; l = l->next) {
    wpa_bss_entry* bss = wpa_bss_of_id_link(l);
    if (bss->id >= first && bss->id <= last) return bss;
  }
  return nullptr;
}

const uint8_t* wpa_bss_find_ie(const wpa_bss_entry* bss, uint8_t id) {
  // Searches the probe elements only.
  return bss && bss->ies ? wpa_ie_find(bss->ies, bss->ie_len, id) : nullptr;
}

const uint8_t* wpa_bss_find_vendor_ie(const wpa_bss_entry* bss, uint32_t vendor_type) {
  return bss && bss->ies ? findVendor(bss->ies, bss->ie_len, vendor_type) : nullptr;
}

const uint8_t* wpa_bss_find_vendor_ie_beacon(const wpa_bss_entry* bss, uint32_t vendor_type) {
  if (!bss || !bss->ies) return nullptr;
  // The beacon elements start right after the probe elements in the shared buffer.
  return findVendor(bss->ies + bss->ie_len, bss->beacon_ie_len, vendor_type);
}

wpa_bytebuf* wpa_bss_collect_vendor_ie(const wpa_bss_entry* bss, uint32_t vendor_type) {
  if (!bss || !bss->ies) return nullptr;
  wpa_bytebuf* out = wpa_ie_collect_vendor(bss->ies, bss->ie_len, vendor_type);
  // An empty collection reads as absent, so callers test only for null.
  if (out && out->used == 0) {
    wpa_bytebuf_release(out);
    return nullptr;
  }
  return out;
}

void wpa_bss_connect_work_update(wpa_iface* iface, wpa_bss_entry* old_bss, wpa_bss_entry* new_bss) {
  // An SME connect work takes precedence over a plain one.
  wpa_radio_work* work = wpa_radio_work_find(iface, "sme-connect");
  if (!work) work = wpa_radio_work_find(iface, "connect");
  if (!work || !work->ctx) return;
  auto* cwork = static_cast<wpa_connect_work*>(work->ctx);
  // Only a work still pointing at old_bss is redirected; a null new_bss also sets bss_removed.
  if (cwork->bss != old_bss) return;
  cwork->bss = new_bss;
  if (!new_bss) cwork->bss_removed = 1;
}
