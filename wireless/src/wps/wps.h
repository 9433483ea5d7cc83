#pragma once
// The WPS records a protocol run works on: the interface's device context with its callbacks,
// one protocol run, and the event notices a run sends to the context.
#include <cstddef>
#include <cstdint>

#include "wps/wps_attr.h"
#include "wps/wps_cred.h"

struct crypto_dh5;
struct wps_registrar_state;

enum {
  WPS_AUTHKEY_LEN = 32,
  WPS_KEYWRAPKEY_LEN = 16,
  WPS_EMSK_LEN = 32,
  WPS_PSK_LEN = 16,
  WPS_SECRET_NONCE_LEN = 16,
  WPS_HASH_LEN = 32,
  WPS_AUTHENTICATOR_LEN = 8,
  WPS_KWA_LEN = 8,
  WPS_DH_VALUE_LEN = 192,
  WPS_PEER_PUBKEY_HASH_LEN = 20,
  WPS_MSG_BUF_LEN = 1000,
  WPS_PROBE_IE_BUF_LEN = 500,
  WPS_SETTINGS_BUF_LEN = 200,
};

// EAP-WSC op codes.
enum wps_op_code {
  WSC_START = 1,
  WSC_ACK = 2,
  WSC_NACK = 3,
  WSC_MSG = 4,
  WSC_DONE = 5,
  WSC_FRAG_ACK = 6,
};

// Results of processing a message.
enum wps_process_result {
  WPS_DONE = 0,
  WPS_CONTINUE = 1,
  WPS_FAILURE = 2,
  WPS_PENDING = 3,
};

// Device password ids.
enum {
  DEV_PW_DEFAULT = 0x0000,
  DEV_PW_USER_SPECIFIED = 0x0001,
  DEV_PW_MACHINE_SPECIFIED = 0x0002,
  DEV_PW_REKEY = 0x0003,
  DEV_PW_PUSHBUTTON = 0x0004,
  DEV_PW_REGISTRAR_SPECIFIED = 0x0005,
  DEV_PW_NFC_CONNECTION_HANDOVER = 0x0007,
};

// Config-method bits. The virtual and physical display and push-button words carry the plain
// display or push-button bit with them.
enum : uint16_t {
  WPS_CONFIG_ETHERNET = 0x0002,
  WPS_CONFIG_LABEL = 0x0004,
  WPS_CONFIG_DISPLAY = 0x0008,
  WPS_CONFIG_EXT_NFC_TOKEN = 0x0010,
  WPS_CONFIG_INT_NFC_TOKEN = 0x0020,
  WPS_CONFIG_NFC_INTERFACE = 0x0040,
  WPS_CONFIG_PUSHBUTTON = 0x0080,
  WPS_CONFIG_KEYPAD = 0x0100,
  WPS_CONFIG_VIRT_PUSHBUTTON = 0x0280,
  WPS_CONFIG_PHY_PUSHBUTTON = 0x0480,
  WPS_CONFIG_P2PS = 0x1000,
  WPS_CONFIG_VIRT_DISPLAY = 0x2008,
  WPS_CONFIG_PHY_DISPLAY = 0x4008,
};

// Configuration errors and error indications used by the runs.
enum {
  WPS_CFG_NO_ERROR = 0,
  WPS_CFG_DEV_PASSWORD_AUTH_FAILURE = 18,
  WPS_CFG_PUBLIC_KEY_HASH_MISMATCH = 20,
  WPS_EI_NO_ERROR = 0,
  WPS_EI_SECURITY_TKIP_ONLY_PROHIBITED = 1,
  WPS_EI_SECURITY_WEP_PROHIBITED = 2,
  WPS_EI_AUTH_FAILURE = 3,
};

// Event notices to the context's event callback.
enum wps_event_type {
  WPS_EV_M2D = 0,
  WPS_EV_FAIL = 1,
  WPS_EV_SUCCESS = 2,
  WPS_EV_PWD_AUTH_FAIL = 3,
  WPS_EV_PBC_OVERLAP = 4,
  WPS_EV_PBC_TIMEOUT = 5,
  WPS_EV_PBC_DISABLE = 7,
};

union wps_event_data {
  struct {
    uint16_t config_methods;
    const uint8_t* manufacturer;
    size_t manufacturer_len;
    const uint8_t* model_name;
    size_t model_name_len;
    const uint8_t* model_number;
    size_t model_number_len;
    const uint8_t* serial_number;
    size_t serial_number_len;
    const uint8_t* dev_name;
    size_t dev_name_len;
    const uint8_t* primary_dev_type;
    uint16_t config_error;
    uint16_t dev_password_id;
  } m2d;
  struct {
    int msg;
    uint16_t config_error;
    uint16_t error_indication;
    uint8_t peer_macaddr[6];
  } fail;
  struct {
    uint8_t peer_macaddr[6];
  } success;
  struct {
    int enrollee;
    int part;
    uint8_t peer_macaddr[6];
  } pwd_auth_fail;
};

// The WPS description of one interface (a station, never an access point).
struct wps_device_context {
  wps_registrar_state* registrar;
  uint8_t uuid[WPS_UUID_BYTES];
  wps_device_data dev;
  uint16_t config_methods;
  uint16_t encr_types;  // TKIP and AES
  uint16_t auth_types;  // WPA-PSK and WPA2-PSK
  // A preconfigured Diffie-Hellman key pair; nothing in the system fills these.
  crypto_dh5* dh_ctx;
  wpa_bytebuf* dh_privkey;
  wpa_bytebuf* dh_pubkey;
  int (*cred_cb)(void* ctx, const wps_cred_record* cred);
  void (*event_cb)(void* ctx, int type, const wps_event_data* data);
  int (*rf_band_cb)(void* ctx);
  void* cb_ctx;
};

// One protocol run, enrollee or registrar side.
struct wps_run {
  wps_device_context* wps;
  int registrar;
  int state;
  uint8_t uuid_e[WPS_UUID_BYTES];
  uint8_t uuid_r[WPS_UUID_BYTES];
  uint8_t mac_addr_e[6];
  uint8_t nonce_e[WPS_NONCE_LEN];
  uint8_t nonce_r[WPS_NONCE_LEN];
  uint8_t psk1[WPS_PSK_LEN];
  uint8_t psk2[WPS_PSK_LEN];
  uint8_t snonce[2 * WPS_SECRET_NONCE_LEN];  // own E-S1 and E-S2, or R-S1 and R-S2
  uint8_t peer_hash1[WPS_HASH_LEN];
  uint8_t peer_hash2[WPS_HASH_LEN];
  wpa_bytebuf* dh_privkey;
  wpa_bytebuf* dh_pubkey_e;
  wpa_bytebuf* dh_pubkey_r;
  uint8_t authkey[WPS_AUTHKEY_LEN];
  uint8_t keywrapkey[WPS_KEYWRAPKEY_LEN];
  uint8_t emsk[WPS_EMSK_LEN];
  wpa_bytebuf* last_msg;
  uint8_t* dev_password;
  size_t dev_password_len;
  uint16_t dev_pw_id;
  int pbc;
  uint8_t* alt_dev_password;
  size_t alt_dev_password_len;
  uint16_t alt_dev_pw_id;
  uint8_t peer_pubkey_hash[WPS_PEER_PUBKEY_HASH_LEN];
  int peer_pubkey_hash_set;
  uint8_t request_type;
  char* new_psk;
  size_t new_psk_len;
  int pin_half_proven;
  wps_cred_record cred;
  wps_device_data peer_dev;
  uint16_t config_error;
  uint16_t error_indication;
  wps_cred_record* new_ap_settings;
  crypto_dh5* dh_ctx;
};
