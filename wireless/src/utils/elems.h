#pragma once
// IEEE 802.11 information elements, channels and operating classes: pure routines over element
// buffers and the records of the back-end that they read (scan results, hardware modes, frequency
// parameters). An element is an identifier byte, a length byte and that many bytes of body.
#include <cstddef>
#include <cstdint>

#include "utils/bytebuf.h"
#include "utils/os.h"

// Vendor elements are named by the 32-bit big-endian value of OUI and type.
enum : uint32_t {
  WPA_VENDOR_WPA = 0x0050F201,
  WPA_VENDOR_WPS = 0x0050F204,
  WPA_VENDOR_OSEN = 0x506F9A12,
};

enum { WPA_ELEM_VENDOR = 221, WPA_ELEM_MAX_MULTI_BAND = 5 };

// One element body: where it starts in the parsed buffer and its length.
struct wpa_elem_ref {
  const uint8_t* body;
  uint8_t len;
};

struct wpa_elems {
  wpa_elem_ref ssid;
  wpa_elem_ref supp_rates;
  wpa_elem_ref ds_params;
  wpa_elem_ref challenge;
  wpa_elem_ref supp_channels;
  wpa_elem_ref erp_info;
  wpa_elem_ref ht_capabilities;
  wpa_elem_ref rsn_ie;
  wpa_elem_ref ext_supp_rates;
  wpa_elem_ref mdie;
  wpa_elem_ref ftie;
  wpa_elem_ref timeout_int;
  wpa_elem_ref supp_op_classes;
  wpa_elem_ref ht_operation;
  wpa_elem_ref rrm_enabled;
  wpa_elem_ref ssid_list;
  wpa_elem_ref bss_max_idle_period;
  wpa_elem_ref link_id;
  wpa_elem_ref interworking;
  wpa_elem_ref qos_map_set;
  wpa_elem_ref mesh_config;
  wpa_elem_ref mesh_id;
  wpa_elem_ref peer_mgmt;
  wpa_elem_ref ext_capab;
  wpa_elem_ref ampe;
  wpa_elem_ref mic;
  wpa_elem_ref mb_ies[WPA_ELEM_MAX_MULTI_BAND];
  wpa_elem_ref vht_capabilities;
  wpa_elem_ref vht_operation;
  wpa_elem_ref opmode_notif;
  // Vendor elements: bodies with their OUI and type bytes.
  wpa_elem_ref wpa_ie;
  wpa_elem_ref wmm;
  wpa_elem_ref wmm_tspec;
  wpa_elem_ref wps_ie;
  wpa_elem_ref pref_freq_list;  // 00-13-74 type 0
  wpa_elem_ref vendor_ht_cap;   // 00-90-4C type 51
  wpa_elem_ref vendor_vht;      // 00-90-4C type 4
  wpa_elem_ref p2p;
  wpa_elem_ref wfd;
  wpa_elem_ref hs20;
  wpa_elem_ref osen;
  wpa_elem_ref mbo;
  size_t mb_count;  // multi-band elements kept in mb_ies
};

// -1 for an element longer than the bytes left or one stray byte at the end; else 1 when unknown
// elements were seen, 0 when none.
int wpa_parse_elems(const uint8_t* buf, size_t len, wpa_elems* elems);
// The first element with that identifier (its identifier byte), or null.
const uint8_t* wpa_ie_find(const uint8_t* buf, size_t len, uint8_t id);
// The bodies after OUI and type of every vendor element of that value, from the first on; null
// when there is none.
wpa_bytebuf* wpa_ie_collect_vendor(const uint8_t* buf, size_t len, uint32_t vendor_type);

// One back-end scan result: the fixed part, followed by ie_len bytes of elements (probe response
// or beacon) and beacon_ie_len bytes of beacon elements.
enum {
  WPA_SCAN_QUAL_INVALID = 0x1,
  WPA_SCAN_NOISE_INVALID = 0x2,
  WPA_SCAN_LEVEL_INVALID = 0x4,
  WPA_SCAN_LEVEL_DBM = 0x8,
};
struct wpa_scan_result {
  uint32_t flags;
  uint8_t bssid[6];
  int32_t freq;
  uint16_t beacon_int;
  uint16_t caps;  // 0x1 ESS, 0x2 IBSS, 0x10 privacy
  int32_t qual;
  int32_t noise;
  int32_t level;
  uint64_t tsf;
  int32_t age;             // milliseconds
  int32_t est_throughput;  // kb/s
  int32_t snr;
  uint32_t ie_len;
  uint32_t beacon_ie_len;
};
inline const uint8_t* wpa_scan_result_ies(const wpa_scan_result* r) { return reinterpret_cast<const uint8_t*>(r + 1); }

struct wpa_scan_result_list {
  wpa_scan_result** res;
  size_t num;
  wpa_os_time fetch_time;
};
// Frees the list, its array and every result (each a heap block of its own); null is fine.
void wpa_scan_result_list_free(wpa_scan_result_list* list);

// Hardware modes of the back-end's query_hw_modes.
enum {
  WPA_MODE_IEEE80211B = 0,
  WPA_MODE_IEEE80211G = 1,
  WPA_MODE_IEEE80211A = 2,
  WPA_MODE_IEEE80211AD = 3,
  WPA_MODE_IEEE80211ANY = 4,
  WPA_MODE_NONE = 5,
};
enum { WPA_MODE_FLAG_HT_INFO_KNOWN = 0x1, WPA_MODE_FLAG_VHT_INFO_KNOWN = 0x2 };
struct wpa_channel_data {
  short chan;
  int freq;
  int flag;
  uint8_t max_tx_power;
};
struct wpa_hw_mode {
  int mode;
  int num_channels;
  wpa_channel_data* channels;
  int num_rates;
  int* rates;  // 100 kb/s units
  uint16_t ht_capab;
  uint8_t mcs_set[16];
  uint8_t a_mpdu_params;
  uint32_t vht_capab;
  uint8_t vht_mcs_set[8];
  unsigned flags;
};

struct wpa_freq_params {
  int mode;
  int freq;
  int channel;
  int ht_enabled;
  int sec_channel_offset;
  int vht_enabled;
  int center_freq1;
  int center_freq2;
  int bandwidth;
};

// The mode type (WPA_MODE_*) with operating class and channel, or WPA_MODE_NONE (5).
int wpa_freq_to_class(int freq, int sec_channel, int vht_width, uint8_t* op_class, uint8_t* channel);
int wpa_freq_to_channel(int freq, uint8_t* channel);
const wpa_channel_data* wpa_mode_find_channel(const wpa_hw_mode* mode, int chan, int* freq);
int wpa_mode_channel_freq(const wpa_hw_mode* mode, int chan);
int wpa_ht40_channels_of(const wpa_scan_result* res, int* pri_chan, int* sec_chan);
int wpa_check_ht40_pair(const wpa_hw_mode* mode, const wpa_scan_result_list* results, int pri_chan, int sec_chan);
int wpa_fill_freq_params(wpa_freq_params* params, int mode, int freq, int channel, int ht_enabled, int vht_enabled,
                         int sec_channel_offset, int vht_oper_chwidth, int center_segment0, int center_segment1,
                         uint32_t vht_caps);
int wpa_mode_ht_ok(const wpa_hw_mode* mode);
int wpa_mode_vht_ok(const wpa_hw_mode* mode);
const char* wpa_channel_width_name(int width);
