#pragma once
// The per-interface record and the radio group its interfaces share. The lifecycle creates and
// zero-fills the records; the connection core, the radio work queue and the other modules work
// on them. Only the supplicant's thread touches them.
#include <cstddef>
#include <cstdint>

#include "drivers/driver.h"
#include "key_machine/states.h"
#include "utils/os.h"

struct wpa_global_state;
struct wpa_configuration;
struct wpa_network;
struct wpa_bss_entry;
struct wpa_key_machine;
struct eapol_machine;
struct wpa_ctrl_iface;
struct wpa_bytebuf;
struct wpa_radio_work;
struct wps_device_context;
struct wpa_iface;

// A link of an intrusive doubly linked list; an empty head points to itself.
struct wpa_list_link {
  wpa_list_link* next;
  wpa_list_link* prev;
};

// Bit 0 of the radio group's flags: a scan the supplicant did not start runs on the radio.
enum { WPA_RADIO_EXTERNAL_SCAN_RUNNING = 0x1 };

// The interfaces whose back-ends report the same radio name; one without a name is never shared.
struct wpa_radio_group {
  char name[16];
  unsigned flags;
  unsigned num_active_works;
  wpa_list_link ifaces;  // wpa_iface::radio_link
  wpa_list_link work;    // wpa_radio_work::list
};

struct wpa_ssid_entry {
  uint8_t ssid[32];
  size_t ssid_len;
};

// Bits of wpa_iface::flags2.
enum { WPA_IFACE_EXT_WORK_IN_PROGRESS = 0x10, WPA_IFACE_OWN_DISCONNECT_REQ = 0x20 };

struct wpa_iface {
  // 1
  wpa_global_state* global;
  wpa_radio_group* radio;
  wpa_list_link radio_link;
  // 2
  wpa_iface* parent;
  wpa_iface* p2pdev;
  // 3
  wpa_iface* next;
  // 4
  struct l2_packet_data* l2;
  struct l2_packet_data* l2_br;
  // 5
  uint8_t own_addr[6];
  uint8_t perm_addr[6];
  // 6
  char ifname[100];
  char bridge_ifname[16];
  // 7
  char* confname;
  char* confanother;
  wpa_configuration* conf;
  // 8
  int countermeasures;
  wpa_os_time last_michael_mic_error;
  // 9
  uint8_t bssid[6];
  uint8_t pending_bssid[6];
  // 10
  int reassociate;
  uint8_t reassoc_flags;
  int disconnected;
  // 11
  wpa_network* current_ssid;
  wpa_network* last_ssid;
  wpa_bss_entry* current_bss;
  // 12
  int ap_ies_from_associnfo;
  unsigned assoc_freq;
  // 13
  unsigned pairwise_cipher;
  unsigned group_cipher;
  unsigned key_mgmt;
  unsigned wpa_proto;
  unsigned mgmt_group_cipher;
  // 14
  void* drv_priv;
  void* global_drv_priv;
  // 15
  uint8_t* bssid_filter;
  size_t bssid_filter_count;
  uint8_t* disallow_aps_bssid;
  size_t disallow_aps_bssid_count;
  wpa_ssid_entry* disallow_aps_ssid;
  size_t disallow_aps_ssid_count;
  // 16
  wpa_network* next_ssid;
  // 17
  struct wpa_scan_state* scan;
  wpa_scan_plan* sched_scan_plans;
  size_t sched_scan_plans_num;
  int scan_res_handling;
  // 18
  wpa_list_link bss;
  wpa_list_link bss_id;
  size_t num_bss;
  unsigned bss_update_idx;
  unsigned bss_next_id;
  wpa_bss_entry** last_scan_res;
  size_t last_scan_res_used;
  size_t last_scan_res_size;
  wpa_os_time last_scan;
  // 19
  const wpa_driver_interface* driver;
  wpa_key_machine* wpa;
  eapol_machine* eapol;
  wpa_ctrl_iface* ctrl_iface;
  int wpa_state;
  // 20
  wpa_radio_work* scan_work;
  int scanning;
  int sched_scanning;
  int new_connection_pending;
  // 21
  int new_connection;
  // 22
  int eapol_received;
  void* scard;
  uint8_t last_eapol_src[6];
  // 23
  unsigned keys_cleared;
  // 24
  wpa_list_link blacklist;
  int extra_blacklist_count;
  // 25
  int scan_req;
  int scan_state[4];
  int* next_scan_freqs;
  int* manual_scan_freqs;
  int* manual_sched_scan_freqs;
  int scan_interval;
  int normal_scans;
  // 26
  uint64_t drv_flags;
  unsigned drv_enc;
  unsigned drv_auth;
  unsigned drv_key_mgmt;
  int max_scan_ssids;
  int sched_scan_supported;
  int max_sched_scan_ssids;
  int max_match_sets;
  unsigned max_sched_scan_plans;
  unsigned max_sched_scan_plan_interval;
  unsigned max_sched_scan_plan_iterations;
  unsigned max_stations;
  unsigned probe_resp_offloads;
  const uint8_t* extended_capa;
  const uint8_t* extended_capa_mask;
  unsigned extended_capa_len;
  unsigned max_remain_on_chan;
  // 27
  int pending_mic_error_report;
  wps_device_context* wps;
  int wps_fragment_size;  // when set, the fragment size of the temporary WPS networks
  int wps_success;        // a run reported success; cleared at every start
  unsigned wps_run_id;    // increased at every start, never 0
  int wps_ap_tracking;    // set by the PIN start
  wpa_os_time wps_pin_start_time;
  int wps_scan_count;     // scans triggered since the last start
  struct wps_ap_entry* wps_ap_list;  // WPS access points seen in scans
  size_t wps_ap_count;
  // 28
  wpa_bytebuf* pending_eapol_rx;
  wpa_os_time pending_eapol_rx_time;
  uint8_t pending_eapol_rx_src[6];
  // 29
  uint8_t eapol_flags;
  // 30
  wpa_os_time last_mac_addr_change;
  int last_mac_addr_style;
  // 31
  wpa_iface* p2pdev_parent;
  wpa_network* bgscan_ssid;
  void* bgscan_priv;
  // 32
  int ctrl_iface_ready;
  int drv_capa_known;
  wpa_hw_mode* hw_modes;
  uint16_t num_hw_modes;
  uint16_t hw_flags;
  int mode_level;
  // 33
  int pno;
  int disconnect_reason;
  uint16_t assoc_status_code;
  int ext_pw_enabled;
  wpa_bytebuf* ext_pw_name;
  wpa_bytebuf* ext_pw_value;
  // 34
  uint8_t flags2;
  unsigned ext_flags;
  // 35
  unsigned num_multichan_concurrent;
  // 36
  wpa_radio_work* connect_work;
  // 37
  wpa_bytebuf* vendor_elem[15];
  // 38
  struct wpa_wmm_ac_state* wmm_ac;
  // 39
  struct wpa_rrm_state* rrm;
  wpa_list_link bss_tmp_disallowed;
  wpa_bytebuf* lci;
  wpa_os_time lci_time;
  // 40
  int auto_reconnect_disabled;  // STA_AUTOCONNECT 0
  // 41: settings of the control interface's own SET names and its external radio works
  int setband;          // 0 auto, 1 5 GHz, 2 2.4 GHz
  int set_sta_uapsd;    // U-APSD on, with the access categories of sta_uapsd
  int sta_uapsd;
  int no_keep_alive;
  unsigned ext_work_id;  // the id of the last external work (never 0)
  uint32_t rrm_flags;    // the back-end's radio-measurement capability word
  int wmm_ac_supported;  // the back-end accepts uplink and bidirectional traffic streams
  wpa_wowlan_triggers wowlan_capa;  // the wake-on-WLAN triggers the back-end supports
  unsigned mac_rand_supported;      // the WPA_MAC_RAND_* kinds the back-end can randomise
};
