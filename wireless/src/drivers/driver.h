#pragma once
// The driver back-end interface: the one way the supplicant reaches the radio or the wired port.
// A back-end is a constant record with its name, a one-line description and a table of optional
// operations (a null entry is an absent operation; every caller tests before calling and, unless
// the operation's comment says otherwise, takes an absent one as a failure). Back-ends report what
// happens on the medium through the driver-event dispatcher with an event number and a payload
// record the sender zero-fills. Everything runs in the supplicant's thread.
#include <cstddef>
#include <cstdint>

#include "utils/elems.h"
#include "utils/text.h"

// Records of the callers that only pass through this interface.
// The seven wake-on-WLAN triggers, one flag each, in this order; also the back-end's record of
// the triggers it supports.
struct wpa_wowlan_triggers {
  uint8_t any;
  uint8_t disconnect;
  uint8_t magic_pkt;
  uint8_t gtk_rekey_failure;
  uint8_t eap_identity_req;
  uint8_t four_way_handshake;
  uint8_t rfkill_release;
};

// What poll_packet_counters fills.
struct wpa_pkt_counters {
  unsigned long tx_packets;
  unsigned long tx_retry_failed;
  unsigned long rx_packets;
};

// One scan request, copied into its radio work and freed after the trigger.
struct wpa_scan_ssid {
  const uint8_t* ssid;
  size_t ssid_len;
};
struct wpa_scan_filter {
  uint8_t ssid[32];
  size_t ssid_len;
};
struct wpa_scan_plan {
  unsigned interval;
  unsigned iterations;  // 0: forever
};
struct wpa_scan_params {
  wpa_scan_ssid ssids[16];
  size_t num_ssids;
  const uint8_t* extra_ies;
  size_t extra_ies_len;
  int* freqs;  // zero-terminated, or null for all
  wpa_scan_filter* filter_ssids;
  size_t num_filter_ssids;
  int filter_rssi;
  unsigned flags;
  uint8_t mac_addr[6];
  uint8_t mac_addr_mask[6];
  wpa_scan_plan* sched_scan_plans;
  size_t sched_scan_plans_num;
  const uint8_t* bssid;
};

// An association request, zero-filled by the caller before it is built. Protocol bits: WPA 0x1,
// RSN 0x2, OSEN 0x8; the suites are cipher bits (NONE 0x1, WEP-40 0x2, WEP-104 0x4, TKIP 0x8,
// CCMP 0x10, ...) and the key-management suite number (1 802.1X, 2 PSK, 4 none, 8 802.1X
// without WPA, ...); auth_alg holds the authentication-algorithm bits; mode 0 infrastructure.
struct wpa_assoc_params {
  const uint8_t* bssid;  // null: the driver chooses
  const uint8_t* bssid_hint;
  const uint8_t* ssid;
  size_t ssid_len;
  wpa_freq_params freq;
  int freq_hint;
  int bg_scan_period;
  int beacon_int;
  const uint8_t* wpa_ie;
  size_t wpa_ie_len;
  unsigned wpa_proto;
  unsigned pairwise_suite;
  unsigned group_suite;
  unsigned key_mgmt_suite;
  int auth_alg;
  int mode;
  const uint8_t* wep_key[4];
  size_t wep_key_len[4];
  int wep_tx_keyidx;
  const char* passphrase;
  const uint8_t* psk;  // 32 bytes, or null
  int drop_unencrypted;
  const uint8_t* prev_bssid;
  int wps;  // 0 none, 1 open, 2 with privacy
  int net_flag;
  int dev_value;  // -1 when none
  int fixed_bssid;
  int fixed_freq;
  int proactive_key_caching;
  int pbss;
};

// What poll_signal fills; a value the back-end cannot read keeps what the caller set.
struct wpa_signal_info {
  unsigned frequency;
  int above_threshold;
  int current_signal;
  int avg_signal;
  int avg_beacon_signal;
  int current_noise;
  int current_txrate;
  int chanwidth;  // 6: unknown
  int center_frq1;
  int center_frq2;
};

// Key algorithms of install_key.
enum { WPA_ALG_NONE = 0, WPA_ALG_WEP = 1, WPA_ALG_TKIP = 2, WPA_ALG_CCMP = 3, WPA_ALG_PMK = 5 };

// Key-management capability bits.
enum : uint32_t {
  WPA_DRIVER_CAPA_KEY_MGMT_WPA = 0x1,
  WPA_DRIVER_CAPA_KEY_MGMT_WPA2 = 0x2,
  WPA_DRIVER_CAPA_KEY_MGMT_WPA_PSK = 0x4,
  WPA_DRIVER_CAPA_KEY_MGMT_WPA2_PSK = 0x8,
};
// Cipher capability bits: a back-end that knows its ciphers reports WEP40, WEP104 and none
// (0x13) and adds TKIP and CCMP as it supports them.
enum : uint32_t {
  WPA_DRIVER_CAPA_ENC_WEP40 = 0x1,
  WPA_DRIVER_CAPA_ENC_WEP104 = 0x2,
  WPA_DRIVER_CAPA_ENC_TKIP = 0x4,
  WPA_DRIVER_CAPA_ENC_CCMP = 0x8,
  WPA_DRIVER_CAPA_ENC_NONE = 0x10,
};
// Authentication-algorithm bits: open, shared key, LEAP.
enum : uint32_t { WPA_DRIVER_AUTH_OPEN = 0x1, WPA_DRIVER_AUTH_SHARED = 0x2, WPA_DRIVER_AUTH_LEAP = 0x4 };
// Driver flag bits the supplicant itself tests (the full name table is the flag-name list's).
enum : uint64_t {
  WPA_DRIVER_FLAGS_4WAY_HANDSHAKE = 0x8,
  WPA_DRIVER_FLAGS_WIRED = 0x10,
  WPA_DRIVER_FLAGS_SME = 0x20,
  WPA_DRIVER_FLAGS_OFFCHANNEL_SIMULTANEOUS = 0x800000000ULL,
};

// What query_capabilities fills; copied into the interface at its add. A limit the back-end does
// not know stays 0.
struct wpa_driver_capabilities {
  uint32_t key_mgmt;
  uint32_t enc;
  uint32_t auth;
  uint64_t flags;
  int max_scan_ssids;
  int sched_scan_supported;
  int max_sched_scan_ssids;
  int max_match_sets;
  unsigned max_sched_scan_plans;
  unsigned max_sched_scan_plan_interval;
  unsigned max_sched_scan_plan_iterations;
  unsigned max_remain_on_chan;
  unsigned max_stations;
  unsigned probe_resp_offloads;
  unsigned num_multichan_concurrent;
  unsigned max_acl_mac_addrs;
  uint32_t extended_capa_len;
  uint32_t rrm_flags;
  uint32_t wmm_ac_supported;
  uint32_t mac_addr_rand_scan_supported;
  wpa_wowlan_triggers wowlan_triggers;  // the triggers the back-end supports
};

// Driver events: the numbers back-ends pass to the dispatcher. Numbers not listed are defined for
// back-ends but have no handling.
enum wpa_event_type {
  WPA_EVENT_ASSOC = 0,
  WPA_EVENT_DISASSOC = 1,
  WPA_EVENT_MICHAEL_MIC_FAILURE = 2,
  WPA_EVENT_SCAN_RESULTS = 3,
  WPA_EVENT_ASSOCINFO = 4,
  WPA_EVENT_INTERFACE_STATUS = 5,
  WPA_EVENT_PMKID_CANDIDATE = 6,
  WPA_EVENT_DEAUTH = 12,
  WPA_EVENT_ASSOC_REJECT = 13,
  WPA_EVENT_WPS_BUTTON_PUSHED = 16,
  WPA_EVENT_RX_MGMT = 19,
  WPA_EVENT_EAPOL_RX = 24,
  WPA_EVENT_SIGNAL_CHANGE = 25,
  WPA_EVENT_INTERFACE_ENABLED = 26,
  WPA_EVENT_INTERFACE_DISABLED = 27,
  WPA_EVENT_CHANNEL_LIST_CHANGED = 28,
  WPA_EVENT_BEST_CHANNEL = 30,
  WPA_EVENT_DRIVER_GTK_REKEY = 35,
  WPA_EVENT_SCHED_SCAN_STOPPED = 36,
  WPA_EVENT_SCAN_STARTED = 47,
  WPA_EVENT_AVOID_FREQUENCIES = 48,
  WPA_EVENT_LAST = 53,
};

struct wpa_wmm_ac_param {
  uint8_t acm;
  uint8_t aifsn;
  uint8_t cw_min;
  uint8_t cw_max;
  uint16_t txop_limit;
};

struct wpa_assoc_info {
  int reassoc;
  const uint8_t* req_ies;
  size_t req_ies_len;
  const uint8_t* resp_ies;
  size_t resp_ies_len;
  const uint8_t* beacon_ies;
  size_t beacon_ies_len;
  unsigned freq;
  wpa_wmm_ac_param wmm_params[4];
  uint8_t wmm_info_bitmap;
  // The WMM information octets (QoS info, U-APSD queues) when the association carries WMM.
  const uint8_t* wmm_info;
  size_t wmm_info_len;
  int authorized;
  const uint8_t* key_replay_ctr;
  size_t key_replay_ctr_len;
  const uint8_t* ptk_kck;
  size_t ptk_kck_len;
  const uint8_t* ptk_kek;
  size_t ptk_kek_len;
  uint8_t subnet_status;
};

// The payload of an event: the sender zero-fills it and sets only the member of its event.
union wpa_event_data {
  wpa_assoc_info assoc_info;
  struct {
    uint16_t reason_code;
    int locally_generated;
  } disassoc_info, deauth_info;
  struct {
    int unicast;
  } michael_mic_failure;
  struct {
    int external_scan;
    int radio_wide;
  } scan_info;
  struct {
    char ifname[100];
    int status;  // 0 added, 1 removed
  } interface_status;
  struct {
    uint8_t bssid[6];
    int index;
    int preauth;
  } pmkid_candidate;
  struct {
    const uint8_t* bssid;
    uint16_t status_code;
    int timed_out;
  } assoc_reject;
  struct {
    const uint8_t* frame;
    size_t frame_len;
    int ssi_signal;
  } rx_mgmt;
  struct {
    const uint8_t* src;
    const uint8_t* data;
    size_t data_len;
  } eapol_rx;
  struct {
    int above_threshold;
    int current_signal;
    int current_noise;
    int current_txrate;
  } signal_change;
  struct {
    int initiator;
    int type;
    char alpha2[3];
  } channel_list_changed;
  struct {
    int freq_24;
    int freq_5;
    int freq_overall;
  } best_chan;
  struct {
    const uint8_t* bssid;
    const uint8_t* replay_ctr;
  } driver_gtk_rekey;
  struct {
    unsigned num;
    wpa_freq_range* range;
  } freq_range;
};

// One back-end. The operations keep this order; the private data `priv` is what open (or
// open_with_global) returned.
struct wpa_driver_interface {
  const char* name = nullptr;
  const char* description = nullptr;

  int (*read_bssid)(void* priv, uint8_t* bssid) = nullptr;
  int (*read_ssid)(void* priv, uint8_t* ssid) = nullptr;
  int (*install_key)(const char* ifname, void* priv, int alg, const uint8_t* addr, int key_idx, int set_tx,
                     const uint8_t* seq, size_t seq_len, const uint8_t* key, size_t key_len) = nullptr;
  void* (*open)(void* ctx, const char* ifname) = nullptr;
  void (*close)(void* priv) = nullptr;
  // Absent: the text is accepted.
  int (*apply_param)(void* priv, const char* param) = nullptr;
  int (*set_tkip_countermeasures)(void* priv, int enabled) = nullptr;
  int (*send_deauth)(void* priv, const uint8_t* addr, uint16_t reason_code) = nullptr;
  int (*start_association)(void* priv, wpa_assoc_params* params) = nullptr;
  int (*pmkid_add)(void* priv, const uint8_t* bssid, const uint8_t* pmkid) = nullptr;
  int (*pmkid_remove)(void* priv, const uint8_t* bssid, const uint8_t* pmkid) = nullptr;
  int (*pmkid_flush)(void* priv) = nullptr;
  int (*query_capabilities)(void* priv, wpa_driver_capabilities* capa) = nullptr;
  void (*poll_driver)(void* priv) = nullptr;
  const char* (*query_ifname)(void* priv) = nullptr;
  const uint8_t* (*query_own_addr)(void* priv) = nullptr;
  int (*set_link_state)(void* priv, int state) = nullptr;
  int (*set_addr_protection)(void* priv, const uint8_t* addr, int protect_type, int key_type) = nullptr;
  // The supported modes (wpa_hw_mode, utils/elems.h), an array the caller frees.
  wpa_hw_mode* (*query_hw_modes)(void* priv, uint16_t* num_modes, uint16_t* flags) = nullptr;
  wpa_scan_result_list* (*fetch_scan_results)(void* priv) = nullptr;
  int (*apply_country)(void* priv, const char* alpha2) = nullptr;
  void* (*open_with_global)(void* ctx, const char* ifname, void* global_priv) = nullptr;
  int (*start_scan)(void* priv, wpa_scan_params* request) = nullptr;
  int (*poll_packet_counters)(void* priv, wpa_pkt_counters* counters) = nullptr;
  int (*add_virtual_iface)(void* priv, int type, const char* ifname, uint8_t* addr, void* bss_ctx,
                           void** drv_priv, char* force_ifname, uint8_t* if_addr, const char* bridge,
                           int use_existing, int setup_ap) = nullptr;
  int (*remove_virtual_iface)(void* priv, int type, const char* ifname) = nullptr;
  int (*eapol_event)(void* priv, int ev, int value) = nullptr;
  int (*send_action_frame)(void* priv, unsigned freq, unsigned wait, const uint8_t* dst, const uint8_t* src,
                           const uint8_t* bssid, const uint8_t* data, size_t data_len, int no_cck) = nullptr;
  int (*suspend)(void* priv) = nullptr;
  int (*resume)(void* priv) = nullptr;
  int (*configure_signal_monitor)(void* priv, int threshold, int hysteresis) = nullptr;
  int (*set_power_save)(void* priv, int ps_state, int timeout, int flags) = nullptr;
  int (*set_ampdu)(void* priv, int ampdu) = nullptr;
  const char* (*query_radio_name)(void* priv) = nullptr;
  int (*set_wowlan_triggers)(void* priv, wpa_wowlan_triggers* triggers) = nullptr;
  int (*poll_signal)(void* priv, wpa_signal_info* signal) = nullptr;
  int (*vendor_command)(void* priv, unsigned vendor_id, unsigned subcmd, const uint8_t* data, size_t data_len,
                        uint8_t* reply, size_t* reply_len) = nullptr;
  void (*set_rekey_offload)(void* priv, const uint8_t* kek, size_t kek_len, const uint8_t* kck, size_t kck_len,
                            const uint8_t* replay_ctr) = nullptr;
  int (*start_sched_scan)(void* priv, wpa_scan_params* request) = nullptr;
  int (*stop_sched_scan)(void* priv) = nullptr;
  int (*set_radio_disabled)(void* priv, int disabled) = nullptr;
  int (*add_traffic_stream)(void* priv, uint8_t tsid, const uint8_t* addr, uint8_t user_priority,
                            uint16_t admitted_time) = nullptr;
  int (*del_traffic_stream)(void* priv, uint8_t tsid, const uint8_t* addr) = nullptr;
  int (*status_text)(void* priv, char* buf, size_t buflen) = nullptr;
  int (*bssid_change)(void* priv, int any_bssid, const uint8_t* bssid) = nullptr;
  int (*set_mac_addr)(void* priv, const uint8_t* addr) = nullptr;
  int (*set_band)(void* priv, int band) = nullptr;
  int (*query_pref_freqs)(void* priv, int if_type, unsigned* num, unsigned* freq_list) = nullptr;
  int (*abort_scan)(void* priv) = nullptr;
  int (*query_ext_capabilities)(void* priv, int if_type, const uint8_t** ext_capa, const uint8_t** ext_capa_mask,
                                unsigned* ext_capa_len) = nullptr;
  int (*set_default_scan_ies)(void* priv, const uint8_t* ies, size_t ies_len) = nullptr;
};

// Bands of set_band.
enum { WPA_SETBAND_AUTO = 0, WPA_SETBAND_5G = 1, WPA_SETBAND_2G = 2 };

// Where back-ends that run below the supplicant's core send their driver events: the core's
// dispatcher, put by the start routine (a test may put a recorder). Null: events are dropped.
extern void (*wpa_driver_event_sink)(void* ctx, wpa_event_type event, wpa_event_data* data);
// The driver_param text of the interface a back-end opened for (the ctx of open), for back-ends
// that read their words at open: the core's, put by the start routine like the sink. Null, or a
// null answer: no words.
extern const char* (*wpa_driver_param_source)(void* ctx);

extern const wpa_driver_interface wpa_driver_wext_ops;
extern const wpa_driver_interface wpa_driver_wired_ops;

// The back-ends, in order, ending with a null pointer; the first is the default when an interface
// names none.
extern const wpa_driver_interface* const wpa_drivers[];
