#pragma once
// The vocabulary the key handshakes share: cipher and key-management bits with their names,
// suite selectors and lengths; the WPA and RSN element parsers and the station's own element;
// the splitter of EAPOL-Key key data; the PTK, PMKID and EAPOL-Key MIC derivations; cipher
// choice and cipher lists. Everything is a function of its arguments; nothing keeps state.
#include <cstddef>
#include <cstdint>

enum {
  WPA_CIPHER_NONE = 0x1,
  WPA_CIPHER_WEP40 = 0x2,
  WPA_CIPHER_WEP104 = 0x4,
  WPA_CIPHER_TKIP = 0x8,
  WPA_CIPHER_CCMP = 0x10,
  WPA_CIPHER_AES_128_CMAC = 0x20,
  WPA_CIPHER_GCMP = 0x40,
  WPA_CIPHER_GCMP_256 = 0x100,
  WPA_CIPHER_CCMP_256 = 0x200,
  WPA_CIPHER_BIP_GMAC_128 = 0x800,
  WPA_CIPHER_BIP_GMAC_256 = 0x1000,
  WPA_CIPHER_BIP_CMAC_256 = 0x2000,
  WPA_CIPHER_GTK_NOT_USED = 0x4000,
};

enum {
  WPA_KEY_MGMT_IEEE8021X = 0x1,
  WPA_KEY_MGMT_PSK = 0x2,
  WPA_KEY_MGMT_NONE = 0x4,
  WPA_KEY_MGMT_IEEE8021X_NO_WPA = 0x8,
  WPA_KEY_MGMT_WPA_NONE = 0x10,
  WPA_KEY_MGMT_FT_IEEE8021X = 0x20,
  WPA_KEY_MGMT_FT_PSK = 0x40,
  WPA_KEY_MGMT_IEEE8021X_SHA256 = 0x80,
  WPA_KEY_MGMT_PSK_SHA256 = 0x100,
  WPA_KEY_MGMT_WPS = 0x200,
  WPA_KEY_MGMT_SAE = 0x400,
  WPA_KEY_MGMT_FT_SAE = 0x800,
  WPA_KEY_MGMT_CCKM = 0x4000,
  WPA_KEY_MGMT_OSEN = 0x8000,
  WPA_KEY_MGMT_IEEE8021X_SUITE_B = 0x10000,
  WPA_KEY_MGMT_IEEE8021X_SUITE_B_192 = 0x20000,
};

// Groups of key-management bits other modules test.
enum {
  WPA_KEY_MGMT_8021X_FAMILY = 0x3c0a1,
  WPA_KEY_MGMT_SUITE_B_PAIR = 0x30000,
  WPA_KEY_MGMT_FT_GROUP = 0x860,
  WPA_KEY_MGMT_PSK_LIKE = 0xd42,
  WPA_KEY_MGMT_WPA_FAMILY = 0x3cde3,
};

enum { WPA_PROTO_WPA = 0x1, WPA_PROTO_RSN = 0x2, WPA_PROTO_OSEN = 0x8 };

enum { WPA_PMKID_LEN = 16, WPA_NONCE_LEN = 32 };

// Suite selectors: OUI in the upper 24 bits, type in the low 8.
constexpr uint32_t wpa_selector(uint32_t oui, uint32_t type) { return (oui << 8) | type; }
enum : uint32_t {
  WPA_OUI_RSN = 0x000fac,
  WPA_OUI_WPA = 0x0050f2,
  WPA_OUI_CCKM = 0x004096,
  WPA_OUI_WFA = 0x506f9a,
};

inline uint32_t wpa_read_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void wpa_write_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The result of parsing a WPA, RSN or OSEN element.
struct wpa_element_info {
  int proto;
  int pairwise_cipher;
  int group_cipher;
  int key_mgmt;
  int capabilities;
  size_t num_pmkid;
  const uint8_t* pmkid;  // inside the parsed element, 16 bytes each
  int mgmt_group_cipher;  // left 0
};

// The result of splitting EAPOL-Key key data; pointers point into the parsed buffer, lengths
// are those of whole elements unless said otherwise.
struct wpa_key_data_info {
  const uint8_t* wpa_ie;
  size_t wpa_ie_len;
  const uint8_t* rsn_ie;
  size_t rsn_ie_len;
  const uint8_t* pmkid;  // 16 data bytes
  const uint8_t* gtk;
  size_t gtk_len;  // data length
  const uint8_t* mac_addr;
  size_t mac_addr_len;  // data length
  const uint8_t* mdie;
  size_t mdie_len;
  const uint8_t* ftie;
  size_t ftie_len;
  const uint8_t* reassoc_deadline;
  const uint8_t* key_lifetime;
  const uint8_t* lnkid;
  size_t lnkid_len;
  const uint8_t* ext_capab;
  size_t ext_capab_len;
  const uint8_t* supp_rates;
  size_t supp_rates_len;
  const uint8_t* ext_supp_rates;
  size_t ext_supp_rates_len;
  const uint8_t* ht_capabilities;
  const uint8_t* vht_capabilities;
  const uint8_t* supp_channels;
  size_t supp_channels_len;
  const uint8_t* supp_oper_classes;
  size_t supp_oper_classes_len;
  uint8_t qosinfo;
  uint16_t aid;
  const uint8_t* wmm;
  size_t wmm_len;
};

// The keys of one handshake: slots at their largest sizes, then the lengths in use.
struct wpa_pairwise_keys {
  uint8_t kck[24];
  uint8_t kek[32];
  uint8_t tk[32];
  size_t kck_len;
  size_t kek_len;
  size_t tk_len;
};

// A PMKSA cache entry (one per PMK), kept by the cache in ascending expiration order.
struct wpa_network;
struct pmksa_entry {
  pmksa_entry* next;
  uint8_t pmkid[WPA_PMKID_LEN];
  uint8_t pmk[48];
  size_t pmk_len;
  int64_t expiration;  // seconds of the supplicant clock
  int key_mgmt;
  uint8_t aa[6];
  int64_t reauth_time;
  wpa_network* network;
  int opportunistic;
};

struct pmksa_cache;
struct wpa_key_machine_callbacks;
struct eapol_machine;
struct eap_peer_config;
struct l2_packet_data;

// The per-network settings the key machine copies (wpa_set_network_config).
struct wpa_km_network_settings {
  wpa_network* network;
  int peerkey;
  int pairwise;
  int proactive_key_caching;
  int eap_workaround;
  eap_peer_config* eap;
  const uint8_t* ssid;
  size_t ssid_len;
  int wpa_ptk_rekey;
  int reserved;
  int wpa_rsc_relaxation;
};

// A neighbour offered for pre-authentication (lower priorities are tried first).
struct pmksa_candidate {
  pmksa_candidate* next;
  pmksa_candidate* prev;
  uint8_t bssid[6];
  int priority;
};

// Bits of the key machine's handshake flags.
enum { WPA_HS_4WAY_DONE = 0x1, WPA_HS_INSTALL_PENDING = 0x2 };

// The WPA/RSN state of one interface: the current association's keys and counters, the PMKSA
// cache and pre-authentication, the callbacks into the interface and the negotiated suites.
struct wpa_key_machine {
  uint8_t pmk[48];
  size_t pmk_len;
  wpa_pairwise_keys ptk;
  wpa_pairwise_keys tptk;  // derived from message 1 until message 3 proves it
  int ptk_set;
  int tptk_set;
  uint8_t handshake_flags;  // WPA_HS_*
  uint8_t snonce[WPA_NONCE_LEN];
  uint8_t anonce[WPA_NONCE_LEN];
  int renew_snonce;
  uint8_t rx_replay_counter[8];
  int rx_replay_counter_set;
  uint8_t request_counter[8];
  eapol_machine* eapol;
  pmksa_cache* pmksa;
  pmksa_entry* cur_pmksa;
  pmksa_candidate* candidates;  // list head, lowest priority first
  l2_packet_data* l2_preauth;
  l2_packet_data* l2_preauth_br;
  uint8_t preauth_bssid[6];
  eapol_machine* preauth_eapol;
  wpa_key_machine_callbacks* cb;  // owned
  void* scard_ctx;
  int fast_reauth;
  wpa_km_network_settings network;  // ssid points at ssid_copy
  uint8_t ssid_copy[32];
  uint8_t own_addr[6];
  const char* ifname;  // borrowed
  const char* bridge_ifname;
  uint8_t bssid[6];
  unsigned pmk_lifetime;      // 43200
  unsigned reauth_threshold;  // 70
  unsigned sa_timeout;        // 60
  unsigned handshake_failures;
  int proto;
  int pairwise_cipher;
  int group_cipher;
  int key_mgmt;
  int mgmt_group_cipher;  // nothing sets it
  int rsn_enabled;
  int pmf;
  uint8_t* own_ie;
  size_t own_ie_len;
  uint8_t* ap_wpa_ie;
  size_t ap_wpa_ie_len;
  uint8_t* ap_rsn_ie;
  size_t ap_rsn_ie_len;
  // The group key installed per key index in this association: a repeated message 3 or group
  // message 1 carrying the same bytes does not install them again (which would reset the
  // receive counter the driver keeps for them).
  uint8_t installed_gtk[4][32];
  size_t installed_gtk_len[4];
};

const char* wpa_cipher_name(int cipher);
// proto: 1 WPA, 2 RSN, 3 both, 8 OSEN.
const char* wpa_key_mgmt_name(int key_mgmt, int proto);
int wpa_cipher_key_length(int cipher);
int wpa_cipher_rsc_length(int cipher);
int wpa_cipher_driver_alg(int cipher);
// The selector of the first cipher of the mask in the writing order; 0 when none.
uint32_t wpa_cipher_suite_selector(int proto, int cipher);
int wpa_rsn_suite_to_cipher(const uint8_t* selector);
int wpa_v1_suite_to_cipher(const uint8_t* selector);
int wpa_cipher_valid_pairwise(int cipher);
int wpa_cipher_valid_group(int cipher);
// The AKM selector the own element and the MIB use; 0 when the method has none.
uint32_t wpa_akm_suite_selector(int proto, int key_mgmt);

int wpa_parse_wpa_or_rsn_ie(const uint8_t* element, size_t length, wpa_element_info* info);
int wpa_parse_rsn_element(const uint8_t* element, size_t length, wpa_element_info* info);
int wpa_parse_wpa_v1_element(const uint8_t* element, size_t length, wpa_element_info* info);
int wpa_build_own_ie(const wpa_key_machine* sm, uint8_t* buffer, size_t capacity);
int wpa_parse_key_data_elements(const uint8_t* data, size_t length, wpa_key_data_info* info);

int wpa_derive_ptk(const uint8_t* pmk, size_t pmk_len, const char* label, const uint8_t* addr1, const uint8_t* addr2,
                   const uint8_t* nonce1, const uint8_t* nonce2, wpa_pairwise_keys* ptk, int key_mgmt, int cipher);
int wpa_compute_pmkid(const uint8_t* pmk, size_t pmk_len, const uint8_t* aa, const uint8_t* spa, uint8_t* pmkid);
int wpa_compute_key_mic(const uint8_t* kck, size_t kck_len, int key_mgmt, int version, const uint8_t* frame,
                        size_t frame_len, uint8_t* mic);
int wpa_mic_length_for_akm(int key_mgmt);
int wpa_compare_elements(int ignored, const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len);

int wpa_choose_pairwise_cipher(int mask, int none_allowed);
int wpa_choose_group_cipher(int mask);
int wpa_parse_cipher_list(const char* text);
int wpa_write_cipher_list(char* start, char* end, int mask, const char* separator);
