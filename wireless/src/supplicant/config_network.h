#pragma once
// A network block: one SSID the supplicant may connect to, with its security and EAP settings.
// Every setting is addressed by key name through one table, which also renders values back.
#include <cstddef>
#include <cstdint>

#include "eap/eap_config.h"
#include "utils/os.h"

struct wpa_credential;

// An address and its mask (all ones: the address alone).
struct wpa_bssid_entry {
  uint8_t addr[6];
  uint8_t mask[6];
};

// An entry of the keyless per-network list; wiped when released.
struct wpa_network_keyless_entry {
  wpa_network_keyless_entry* next;
  uint8_t data[40];
};

enum {
  WPA_NETWORK_KEY_MGMT_DEFAULT = 0x3,  // WPA-EAP | WPA-PSK
  WPA_NETWORK_PROTO_DEFAULT = 0x3,     // WPA | RSN
  WPA_NETWORK_CIPHER_DEFAULT = 0x18,   // CCMP | TKIP
  WPA_AUTH_ALG_OPEN = 0x1,
  WPA_AUTH_ALG_SHARED = 0x2,
  WPA_AUTH_ALG_LEAP = 0x4,
  WPA_NETWORK_MAX_SSID_LEN = 32,
  WPA_NETWORK_WEP_KEY_LEN = 16,
  WPA_NETWORK_PSK_LEN = 32,
};

// Values of mode.
enum { WPA_MODE_INFRA = 0, WPA_MODE_IBSS = 1, WPA_MODE_AP = 2, WPA_MODE_P2P_GO = 3, WPA_MODE_P2P_GROUP_FORMATION = 4, WPA_MODE_MESH = 5 };

struct wpa_network {
  wpa_network* next;
  wpa_network* group_next;
  int id;
  int priority;
  uint8_t* ssid;
  size_t ssid_len;
  uint8_t bssid[6];
  wpa_bssid_entry* bssid_blacklist;
  size_t num_bssid_blacklist;
  wpa_bssid_entry* bssid_whitelist;
  size_t num_bssid_whitelist;
  int bssid_set;
  uint8_t keyless_addr[6];
  uint8_t psk[WPA_NETWORK_PSK_LEN];
  int psk_set;
  char* passphrase;
  char* keyless_text;
  int mem_only_psk;
  int pairwise;
  int group;
  int key_mgmt;
  int bg_scan_period;
  int proto;
  int auth_alg;
  int scan_ssid;
  int eapol_flags;
  eap_peer_config eap;
  uint8_t wep_key[4][WPA_NETWORK_WEP_KEY_LEN];
  size_t wep_key_len[4];
  int wep_tx_keyidx;
  int proactive_key_caching;
  int mixed_cell;
  int leap_count;
  int non_leap_count;
  int eap_workaround;
  int mode;
  int pbss;
  int disabled;
  int peerkey;
  char* id_str;
  int frequency;
  int fixed_freq;
  int max_oper_chwidth;
  int wpa_ptk_rekey;
  int group_rekey;
  int* scan_freq;  // ended by 0
  char* bgscan;
  int ignore_broadcast_ssid;
  int* freq_list;  // ended by 0
  char* keyless_text2;
  wpa_network_keyless_entry* keyless_entries;
  int ap_max_inactivity;
  int dtim_period;
  int beacon_int;
  int auth_failures;
  wpa_os_time disabled_until;  // relative clock; 0 when not disabled
  wpa_credential* parent_cred;
  int mac_addr;
  int wps_disabled;
  int disabled_by_wps;  // WPS disabled the network; re-enabled when the run ends
  unsigned wps_run_id;  // the run that made the network from a credential
};

enum { WPA_NETWORK_FIELD_COUNT = 87 };

void wpa_network_set_defaults(wpa_network* network);
// -1 missing argument, unknown key or rejected value; 1 the value equals the stored one; 0 changed.
int wpa_network_set_field(wpa_network* network, const char* key, const char* value, int line);
// A new text (free()), or null for an unknown key, an unset value or a value with a line break.
char* wpa_network_get_field(wpa_network* network, const char* key);
// As above, but the key-data keys give "*" when set and non-empty.
char* wpa_network_get_field_hidden(wpa_network* network, const char* key);
// The PSK from the passphrase and the SSID (PBKDF2-HMAC-SHA1, 4096 rounds, 32 bytes).
int wpa_network_update_psk(wpa_network* network);
// Wipes and frees the record and what it owns; null is accepted.
void wpa_network_free(wpa_network* network);

// The key names in table order (for tests and the fuzz target).
const char* wpa_network_field_name(size_t index);
int wpa_network_field_is_key_data(const char* key);

// Blank-separated decimal numbers: blanks skipped, each read up to its first non-digit; a 0
// (also a word that is no number) ends the list. A new zero-ended array (free()), or null when
// it holds nothing.
int* wpa_int_list_parse(const char* value);
// A byte value as a value text: in double quotes when every byte is printable, else lower-case
// hex; null for no value.
char* wpa_value_encode(const uint8_t* bytes, size_t len);
// Strict 32-bit integer with base detection and nothing left over; 0 or -1.
int wpa_parse_int32(const char* text, int* out);
