#pragma once
// The interface's table of the BSSes seen in scans: entries in two lists (by age, oldest update
// first, and by id, in creation order), updated from scan results, bounded by bss_max_count,
// expired by age and by missed scans, and reported to the monitors as they come and go. Every
// entry keeps one address from its creation to its removal: its elements live in a buffer of their
// own, so a pointer held to an entry stays good while the entry is in the table.
#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "supplicant/wpa_iface.h"

// A reference-counted record other modules may hang on an entry; released with the entry.
struct wpa_bss_ext {
  unsigned refcount;
};

struct wpa_bss_entry {
  wpa_list_link list;  // first: the age-list link is the entry
  wpa_list_link list_id;
  unsigned id;
  unsigned scan_miss_count;
  unsigned last_update_idx;
  unsigned flags;
  uint8_t bssid[6];
  uint8_t hessid[6];
  uint8_t ssid[32];
  size_t ssid_len;
  int freq;
  uint16_t beacon_int;
  uint16_t caps;
  int qual;
  int noise;
  int level;
  uint64_t tsf;
  wpa_os_time last_update;
  int est_throughput;
  int snr;
  wpa_bss_ext* ext;
  // The probe-response elements followed by the beacon elements, in a heap block of ie_room bytes
  // owned by the entry.
  uint8_t* ies;
  size_t ie_room;
  size_t ie_len;
  size_t beacon_ie_len;
};

// The entry whose id-list link this is.
inline wpa_bss_entry* wpa_bss_of_id_link(wpa_list_link* link) {
  return reinterpret_cast<wpa_bss_entry*>(reinterpret_cast<char*>(link) - offsetof(wpa_bss_entry, list_id));
}

// The scan a batch of results answers: an aborted scan or one that listed frequencies or SSIDs
// covers only those (a null or empty SSID is the wildcard).
struct wpa_bss_scan_info {
  int aborted;
  const int* freqs;
  size_t num_freqs;
  const wpa_scan_ssid* ssids;
  size_t num_ssids;
};

// The context of a "connect" or "sme-connect" radio work: the BSS and network it connects to and
// whether the BSS left the table meanwhile.
struct wpa_connect_work {
  int sme;
  int bss_removed;
  wpa_bss_entry* bss;
  wpa_network* ssid;
};

int wpa_bss_init(wpa_iface* iface);
void wpa_bss_update_start(wpa_iface* iface);
void wpa_bss_update_from_scan(wpa_iface* iface, const wpa_scan_result* res, const wpa_os_time* fetch_time);
void wpa_bss_update_end(wpa_iface* iface, const wpa_bss_scan_info* info, int new_scan);
void wpa_bss_remove(wpa_iface* iface, wpa_bss_entry* bss, const char* reason);
void wpa_bss_flush_by_age(wpa_iface* iface, int age);
void wpa_bss_flush(wpa_iface* iface);
// Flushes, then frees the entries still in use: the interface is going away.
void wpa_bss_deinit(wpa_iface* iface);
// 1 when the entry is the current BSS or the one the interface is (being) associated with.
int wpa_bss_in_use(const wpa_iface* iface, const wpa_bss_entry* bss);

wpa_bss_entry* wpa_bss_find(wpa_iface* iface, const uint8_t* bssid, const uint8_t* ssid, size_t ssid_len);
wpa_bss_entry* wpa_bss_find_by_bssid(wpa_iface* iface, const uint8_t* bssid);
wpa_bss_entry* wpa_bss_find_latest_by_bssid(wpa_iface* iface, const uint8_t* bssid);
wpa_bss_entry* wpa_bss_find_by_id(wpa_iface* iface, unsigned id);
wpa_bss_entry* wpa_bss_find_by_id_range(wpa_iface* iface, unsigned first, unsigned last);

const uint8_t* wpa_bss_find_ie(const wpa_bss_entry* bss, uint8_t id);
const uint8_t* wpa_bss_find_vendor_ie(const wpa_bss_entry* bss, uint32_t vendor_type);
const uint8_t* wpa_bss_find_vendor_ie_beacon(const wpa_bss_entry* bss, uint32_t vendor_type);
// A new buffer with the bodies (after OUI and type) of all such vendor elements, or null.
wpa_bytebuf* wpa_bss_collect_vendor_ie(const wpa_bss_entry* bss, uint32_t vendor_type);

void wpa_bss_connect_work_update(wpa_iface* iface, wpa_bss_entry* old_bss, wpa_bss_entry* new_bss);

enum : uint32_t { WPA_IE_VENDOR_TYPE = 0x0050f201, WPS_IE_VENDOR_TYPE = 0x0050f204, P2P_IE_VENDOR_TYPE = 0x506f9a09 };
enum { WLAN_EID_SSID = 0, WLAN_EID_SUPP_RATES = 1, WLAN_EID_RSN = 48, WLAN_EID_EXT_SUPP_RATES = 50, WLAN_EID_MESH_ID = 114 };
