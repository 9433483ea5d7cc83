#pragma once
// The table through which the key machine acts on its interface and the key machine's operations
// the interface calls; the 802.1X machine with its context is eapol_supp/eapol_supp_sm.h.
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

// Key machine operations; a null machine makes each do nothing. The machine owns the callback
// table from a successful creation on (freed with it); a failed creation leaves it with the caller.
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
void wpa_notify_disassociated(wpa_key_machine* machine);
int wpa_receive_eapol_key(wpa_key_machine* machine, const uint8_t* src, const uint8_t* buf, size_t len);
// The current PMKSA entry, or null.
pmksa_entry* wpa_get_current_pmksa(wpa_key_machine* machine);
void wpa_abort_cached_pmksa(wpa_key_machine* machine);
void wpa_notify_associated(wpa_key_machine* machine, const uint8_t* bssid);
// With a BSSID the PMK also goes into the PMKSA cache for it.
void wpa_set_pmk(wpa_key_machine* machine, const uint8_t* pmk, size_t pmk_len, const uint8_t* bssid);
// The current entry's PMK, or 32 zero bytes without one.
void wpa_set_pmk_from_current_pmksa(wpa_key_machine* machine);
// Builds the own element into buffer (*len: capacity in, length out); the first one built is kept.
int wpa_generate_own_ie(wpa_key_machine* machine, uint8_t* buffer, size_t* len);
// A null element or a length of 0 clears the stored copy.
int wpa_set_own_ie(wpa_key_machine* machine, const uint8_t* ie, size_t len);
// 0, -1 without a stored own element, -2 when it does not parse.
int wpa_parse_own_ie(wpa_key_machine* machine, wpa_element_info* info);
int wpa_get_status_text(wpa_key_machine* machine, char* buf, size_t size);
int wpa_get_mib_text(wpa_key_machine* machine, char* buf, size_t size);
int wpa_get_pmksa_list_text(wpa_key_machine* machine, char* buf, size_t size);
void wpa_set_replay_counter(wpa_key_machine* machine, const uint8_t* counter);
void wpa_update_replay_counter(wpa_key_machine* machine, const uint8_t* counter);
void wpa_set_kck_kek(wpa_key_machine* machine, const uint8_t* kck, size_t kck_len, const uint8_t* kek, size_t kek_len);
void wpa_send_key_request(wpa_key_machine* machine, int error, int pairwise);
void wpa_clear_current_pmksa(wpa_key_machine* machine);
// 0 when an entry became current, -1 otherwise.
int wpa_select_current_pmksa(wpa_key_machine* machine, const uint8_t* pmkid, const uint8_t* bssid,
                             wpa_network* network, int try_opportunistic);

// ---- PMKSA cache (one per key machine) and RSN pre-authentication.
// Release reasons given to the free notice.
enum { PMKSA_FREE = 0, PMKSA_REPLACE = 1, PMKSA_EXPIRE = 2 };
enum { PMKSA_CACHE_MAX_ENTRIES = 32 };
pmksa_cache* pmksa_create(wpa_key_machine* owner, void (*free_notice)(pmksa_entry* entry, void* ctx, int reason),
                          void* ctx);
void pmksa_destroy(pmksa_cache* cache);
pmksa_entry* pmksa_insert_entry(pmksa_cache* cache, const uint8_t* pmk, size_t pmk_len, const uint8_t* pmkid,
                                const uint8_t* kck, size_t kck_len, const uint8_t* aa, const uint8_t* spa,
                                wpa_network* network, int key_mgmt);
pmksa_entry* pmksa_find(pmksa_cache* cache, const uint8_t* aa, const uint8_t* pmkid, wpa_network* network);
pmksa_entry* pmksa_clone_opportunistic(pmksa_cache* cache, wpa_network* network, const uint8_t* aa);
void pmksa_remove_for_network(pmksa_cache* cache, wpa_network* network, const uint8_t* pmk, size_t pmk_len);
int pmksa_write_list(pmksa_cache* cache, char* buf, size_t size);
int pmksa_count(pmksa_cache* cache);
// The key machine's free notice.
void wpa_pmksa_free_notice(pmksa_entry* entry, void* ctx, int reason);

// 0; -1 when one runs; -2 when a packet socket cannot be opened; -3 without an 802.1X machine;
// -4 without memory.
int rsn_preauth_start(wpa_key_machine* machine, const uint8_t* bssid, eap_peer_config* config);
void rsn_add_preauth_candidate(wpa_key_machine* machine, const uint8_t* bssid, int prio, int preauth);
void rsn_preauth_check_bss(wpa_key_machine* machine, const uint8_t* bssid, const uint8_t* ssid_ie,
                           const uint8_t* rsn_ie);
int rsn_reset_preauth_candidates(wpa_key_machine* machine);
int rsn_preauth_get_status_text(wpa_key_machine* machine, char* buf, size_t size, int verbose);
void rsn_process_preauth_candidates(wpa_key_machine* machine);
