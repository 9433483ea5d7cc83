#pragma once
// The connection core on the interface record: states and their names, keys, the authentication
// time-out, deauthentication and disconnect, own and random addresses, the driver initialisation
// of a new interface, the usable-network test, the current network read from the back-end and
// the settings that change at run time.
#include <cstddef>
#include <cstdint>

#include "rsn/wpa_common.h"
#include "supplicant/wpa_iface.h"

struct wpa_network;

inline int wpa_key_mgmt_8021x(unsigned km) { return (km & WPA_KEY_MGMT_8021X_FAMILY) != 0; }
inline int wpa_key_mgmt_psk(unsigned km) { return (km & WPA_KEY_MGMT_PSK_LIKE) != 0; }
inline int wpa_key_mgmt_ft(unsigned km) { return (km & WPA_KEY_MGMT_FT_GROUP) != 0; }

// Driver flags the core tests besides those of driver.h.
enum : uint64_t {
  WPA_DRIVER_FLAGS_DEDICATED_P2P_DEVICE = 0x20000000ULL,
  WPA_DRIVER_FLAGS_P2P_DEDICATED_INTERFACE = 0x400ULL,
  WPA_DRIVER_FLAGS_BSS_SELECTION = 0x40000ULL,
  WPA_DRIVER_FLAGS_KEY_MGMT_OFFLOAD = 0x400000000ULL,
};

// Values of set_link_state and of set_addr_protection.
enum { WPA_LINK_DORMANT = 0, WPA_LINK_UP = 1 };
enum { WPA_PROTECT_NONE = 0, WPA_PROTECT_RX = 1, WPA_PROTECT_TX = 2, WPA_PROTECT_RX_TX = 3 };
enum { WPA_REASON_DEAUTH_LEAVING = 3 };

// Bits of wpa_iface::eapol_flags.
enum { WPA_EAPOL_FROM_BSSID = 0x1, WPA_EAPOL_EXPECTED_FAILURE = 0x2, WPA_EAPOL_RECONNECT_PENDING = 0x4,
       WPA_EAPOL_RANDOM_ADDR = 0x8 };

const char* wpa_state_name(int state);
void wpa_iface_set_state(wpa_iface* iface, int state);
int wpa_iface_set_key(wpa_iface* iface, int alg, const uint8_t* addr, int key_idx, int set_tx, const uint8_t* seq,
                      size_t seq_len, const uint8_t* key, size_t key_len);
void wpa_iface_clear_keys(wpa_iface* iface, const uint8_t* addr);
void wpa_iface_arm_auth_timeout(wpa_iface* iface, int sec, int usec);
void wpa_iface_cancel_auth_timeout(wpa_iface* iface);
void wpa_iface_deauth(wpa_iface* iface, int reason_code);
void wpa_iface_disconnect(wpa_iface* iface);
void wpa_iface_reconnect(wpa_iface* iface);
void wpa_iface_clear_cipher_state(wpa_iface* iface);
// Forgets the current association (also the driver events' path).
void wpa_iface_clear_connection(wpa_iface* iface);
int wpa_network_disabled(wpa_iface* iface, wpa_network* network);
wpa_network* wpa_iface_current_network(wpa_iface* iface);
int wpa_iface_driver_selects_bss(wpa_iface* iface);
int wpa_iface_update_own_addr(wpa_iface* iface);
int wpa_iface_set_random_addr(wpa_iface* iface, int kind);
void wpa_iface_preassoc_random_addr(wpa_iface* iface);
int wpa_iface_driver_init(wpa_iface* iface);
void wpa_iface_update_config(wpa_iface* iface);
int wpa_iface_set_ext_password(wpa_iface* iface);
int wpa_iface_set_ap_scan(wpa_iface* iface, int ap_scan);
int wpa_iface_set_bss_expiration_age(wpa_iface* iface, unsigned age);
int wpa_iface_set_bss_expiration_count(wpa_iface* iface, unsigned count);
int wpa_iface_set_scan_interval(wpa_iface* iface, int seconds);
void wpa_global_suspend(wpa_global_state* global);
void wpa_global_resume(wpa_global_state* global);
int wpa_iface_bssid_disallowed(wpa_iface* iface, const uint8_t* bssid);
int wpa_iface_ssid_disallowed(wpa_iface* iface, const uint8_t* ssid, size_t ssid_len);
wpa_hw_mode* wpa_hw_mode_find(wpa_hw_mode* modes, uint16_t num_modes, int mode);
int wpa_iface_pmf_available(wpa_iface* iface);

// The process-wide counter that spreads the first scans of new interfaces (0, 1, 2 s).
extern int wpa_iface_init_counter;
