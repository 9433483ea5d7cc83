#pragma once
// The table through which the key machine acts on its interface and the key machine's operations
// the interface calls; the 802.1X machine with its context is eapol_supp/eapol_supp_sm.h.
//
// The key machine is not built yet: its record (rsn/wpa_common.h) keeps the table it was created
// with and what the interface and the lifecycle give it (frames, network settings, elements), a
// test sets what it answers (the current PMKSA entry), and its operations record their names in
// the stand-in log (supplicant/stand_ins.h). The key machine replaces them in place.
#include <cstddef>
#include <cstdint>

#include "eapol_supp/eapol_supp_sm.h"
#include "rsn/wpa_common.h"

struct wpa_config_blob;
struct wpa_network;
struct eap_peer_config;

// The key machine's callbacks into the interface: 22 words, every operation gets `ctx` first.
struct wpa_key_machine_callbacks {
  void* ctx;
  void* msg_ctx;
  void (*set_state)(void* ctx, int state);
  int (*get_state)(void* ctx);
  void (*deauthenticate)(void* ctx, int reason_code);
  int (*set_key)(void* ctx, int alg, const uint8_t* addr, int key_idx, int set_tx, const uint8_t* seq,
                 size_t seq_len, const uint8_t* key, size_t key_len);
  wpa_network* (*get_network)(void* ctx);
  int (*get_bssid)(void* ctx, uint8_t* bssid);
  int (*send_l2)(void* ctx, const uint8_t* dest, uint16_t proto, const uint8_t* buf, size_t len);
  int (*get_beacon_ie)(void* ctx);
  void (*cancel_auth_timeout)(void* ctx);
  // A heap block (free()) with the 4-byte EAPOL header and the body; null when memory is short.
  uint8_t* (*alloc_eapol)(void* ctx, uint8_t type, const void* data, uint16_t data_len, size_t* msg_len,
                          void** data_pos);
  int (*add_pmkid)(void* ctx, const uint8_t* bssid, const uint8_t* pmkid);
  int (*remove_pmkid)(void* ctx, const uint8_t* bssid, const uint8_t* pmkid);
  void (*set_config_blob)(void* ctx, wpa_config_blob* blob);
  const wpa_config_blob* (*get_config_blob)(void* ctx, const char* name);
  int (*set_addr_protection)(void* ctx, const uint8_t* addr, int protect_type, int key_type);
  void* unused[3];
  void (*set_rekey_offload)(void* ctx, const uint8_t* kek, size_t kek_len, const uint8_t* kck, size_t kck_len,
                            const uint8_t* replay_ctr);
  int (*key_mgmt_set_pmk)(void* ctx, const uint8_t* pmk, size_t pmk_len);
};

// Key machine operations. Creation fails when a test makes "wpa_key_machine_create" fail.
wpa_key_machine* wpa_key_machine_create(wpa_key_machine_callbacks* callbacks);
void wpa_key_machine_free(wpa_key_machine* machine);
// Parameter ids of wpa_set_parameter.
enum {
  RSNA_PMK_LIFETIME = 0,
  RSNA_PMK_REAUTH_THRESHOLD = 1,
  RSNA_SA_TIMEOUT = 2,
  WPA_PARAM_PROTO = 3,
  WPA_PARAM_PAIRWISE = 4,
  WPA_PARAM_GROUP = 5,
  WPA_PARAM_KEY_MGMT = 6,
  WPA_PARAM_RSN_ENABLED = 8,
  WPA_PARAM_MFP = 9,
};
void wpa_set_interface_names(wpa_key_machine* machine, const char* ifname, const char* bridge_ifname);
void wpa_set_fast_reauth(wpa_key_machine* machine, int fast_reauth);
// 0, or -1 for a lifetime or SA timeout of 0 or a threshold outside 1..100 (the old value stays).
int wpa_set_parameter(wpa_key_machine* machine, int id, unsigned value);
void wpa_set_eapol_machine(wpa_key_machine* machine, eapol_machine* eapol);
void wpa_set_smartcard_context(wpa_key_machine* machine, void* scard_ctx);
void wpa_pmksa_cache_flush(wpa_key_machine* machine);
// Drops the PMKSA cache entries of a network.
void wpa_flush_pmksa_for_network(wpa_key_machine* machine, wpa_network* network);
void rsn_preauth_stop(wpa_key_machine* machine);
void rsn_clear_preauth_candidates(wpa_key_machine* machine);
void wpa_set_own_address(wpa_key_machine* machine, const uint8_t* addr);
// A null record clears the settings.
void wpa_set_network_config(wpa_key_machine* machine, const wpa_km_network_settings* settings);
int wpa_set_ap_wpa_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len);
int wpa_set_ap_rsn_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len);
void wpa_notify_associated(wpa_key_machine* machine, const uint8_t* bssid);
// A null element or a length of 0 clears the stored copy.
int wpa_set_own_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len);
void wpa_clear_current_pmksa(wpa_key_machine* machine);
void wpa_notify_disassociated(wpa_key_machine* machine);
int wpa_receive_eapol_key(wpa_key_machine* machine, const uint8_t* src, const uint8_t* buf, size_t len);
// The current PMKSA entry, or null.
pmksa_entry* wpa_get_current_pmksa(wpa_key_machine* machine);
void wpa_abort_cached_pmksa(wpa_key_machine* machine);
