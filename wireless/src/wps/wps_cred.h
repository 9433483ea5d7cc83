#pragma once
// One WPS credential and the process-wide credential mailbox through which the appliance's own
// wireless client takes the last credential a protocol run delivered.
#include <cstddef>
#include <cstdint>

enum {
  WPS_CRED_RECORD_SIZE = 128,
  WPS_SSID_MAX_LEN = 32,
  WPS_NETWORK_KEY_MAX_LEN = 64,
};

// WSC authentication and encryption types.
enum {
  WPS_AUTH_OPEN = 0x0001,
  WPS_AUTH_WPAPSK = 0x0002,
  WPS_AUTH_WPA2PSK = 0x0020,
  WPS_ENCR_NONE = 0x0001,
  WPS_ENCR_WEP = 0x0002,
  WPS_ENCR_TKIP = 0x0004,
  WPS_ENCR_AES = 0x0008,
};

// A credential in memory. cred_attr and cred_attr_len point at the raw Credential attribute
// (header included) only while the credential callback runs; they are null and 0 otherwise.
struct wps_cred_record {
  uint8_t ssid[WPS_SSID_MAX_LEN];
  uint32_t ssid_len;
  uint16_t auth_type;
  uint16_t encr_type;
  uint8_t key_idx;
  uint8_t key[WPS_NETWORK_KEY_MAX_LEN];
  uint32_t key_len;
  uint8_t mac_addr[6];
  const uint8_t* cred_attr;
  uint32_t cred_attr_len;
};

// The 128-byte exchange form, numbers in host order: ssid 0-31, ssid_len 32-35, auth_type 36-37,
// encr_type 38-39, key_idx 40, key 41-104, zero 105-107, key_len 108-111, mac_addr 112-117, zero
// 118-119, the 4-byte cred_attr slot 120-123 (always 0: no pointer of this host fits it) and
// cred_attr_len 124-127.
void wps_cred_record_encode(const wps_cred_record* cred, uint8_t* out);
// The fields back from the exchange form (cred_attr stays null); lengths above their fields'
// sizes are cut to them.
void wps_cred_record_decode(const uint8_t* in, wps_cred_record* cred);

// Copies the encoded record into the mailbox under the mailbox lock, held for the copy alone: a
// reader never sees parts of two credentials. 0.
int wps_cred_mailbox_write(const wps_cred_record* cred);
// Copies the 128 bytes out under the same lock; zeros until the first write. 0.
int wps_cred_mailbox_read(uint8_t* out);
