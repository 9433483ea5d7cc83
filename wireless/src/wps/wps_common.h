#pragma once
// What both roles of a WPS protocol run share: the Diffie-Hellman exchange and the key
// derivation, the device-password halves, the Authenticator and Key Wrap Authenticator, the
// Encrypted Settings in both directions, the acknowledgement messages, credentials from
// attributes, the device PIN and the config-method words, and the event notices.
#include <cstddef>
#include <cstdint>

#include "wps/wps.h"

// The label of the key derivation (36 characters, no terminator).
extern const char wps_kdf_label[];

// HMAC-SHA256(key, i || label || bits) for i = 1, 2, ..., cut to res_len; 0 or -1.
int wps_kdf(const uint8_t* key, const uint8_t* label, size_t label_len, uint8_t* res, size_t res_len);

// A fresh group-5 key pair from the random source; the own value, padded to 192 octets, goes
// out as Public Key and is kept as PK_E or PK_R. 0 or -1.
int wps_dh_generate(wps_run* run, wpa_bytebuf* msg);
// The shared secret (a peer value outside 2..p-2 fails), DHKey, KDK and AuthKey, KeyWrapKey and
// EMSK. The own private key and DH state are freed either way. 0 or -1.
int wps_derive_keys(wps_run* run);
int wps_derive_psk(wps_run* run, const uint8_t* dev_passwd, size_t dev_passwd_len);

// HMAC-SHA256(AuthKey, secret nonce || PSK || PK_E || PK_R): the E-Hash and R-Hash values.
// -1 when a DH value is missing.
int wps_secret_hash(const wps_run* run, const uint8_t* secret_nonce, const uint8_t* psk, uint8_t* hash);

int wps_build_authenticator(wps_run* run, wpa_bytebuf* msg);
// msg is the whole received message; its Authenticator is the last 12 octets.
int wps_check_authenticator(wps_run* run, const uint8_t* authenticator, const uint8_t* msg, size_t msg_len);
int wps_build_key_wrap_auth(wps_run* run, wpa_bytebuf* plain);
int wps_check_key_wrap_auth(wps_run* run, const wpa_bytebuf* decrypted, const uint8_t* key_wrap_auth);
// Pads plain (which needs 16 octets of room) and appends it encrypted as Encrypted Settings.
int wps_build_encr_settings(wps_run* run, wpa_bytebuf* msg, wpa_bytebuf* plain);
// The padded-off plain settings, or null for a bad length, a failed decryption or bad padding.
wpa_bytebuf* wps_decrypt_encr_settings(wps_run* run, const uint8_t* encr, size_t encr_len);

// The message's Authenticator, then its Encrypted Settings decrypted, parsed into settings and
// checked by their Key Wrap Authenticator: the plain settings (settings refers into them), or
// null on any failure.
wpa_bytebuf* wps_open_settings(wps_run* run, const uint8_t* msg, size_t len, const wps_parse_result* attr,
                               wps_parse_result* settings);

// A WSC_NACK of this run (Message Type 14, both nonces, a Configuration Error, handed out); 0 or -1.
int wps_parse_nack(const wps_run* run, const uint8_t* msg, size_t len, uint16_t* config_error);
// A received message becomes the run's last message (its successor's Authenticator covers it);
// 0 or -1.
int wps_keep_last_msg(wps_run* run, const uint8_t* msg, size_t len);

// A message built to be sent becomes the run's last message (a copy); msg, or null (msg freed)
// when the copy cannot be made.
wpa_bytebuf* wps_keep_sent_msg(wps_run* run, wpa_bytebuf* msg);

// What a role does with a received message of one op-code.
struct wps_op_handler {
  int op_code;
  int (*process)(wps_run* run, const uint8_t* msg, size_t len);
};
// The message handed to the role's handler for its op-code; WPS_FAILURE for an op-code the
// role's table does not name.
int wps_process_op(const wps_op_handler* handlers, size_t count, wps_run* run, int op_code, const uint8_t* msg,
                   size_t len);

// The message of ours that a WSC_NACK received in a state answers.
struct wps_nack_answer {
  int state;
  int msg;
};
// A received WSC_NACK checked (wps_parse_nack) and, when it came in a state (`before`) that the
// table names, reported as the failure of the message it answers, with its configuration error.
// 0, or -1 when the NACK does not check out.
int wps_nack_received(wps_run* run, const uint8_t* msg, size_t len, int before, const wps_nack_answer* answers,
                      size_t count, const uint8_t* peer_addr);

int wps_check_enrollee_nonce(const wps_run* run, const uint8_t* nonce);
int wps_check_registrar_nonce(const wps_run* run, const uint8_t* nonce);

// WSC_ACK and WSC_NACK (with the run's configuration error) in 1000-octet buffers, or null.
wpa_bytebuf* wps_build_ack(wps_run* run);
wpa_bytebuf* wps_build_nack(wps_run* run);

// One parsed Credential into a record the caller zero-filled; 0 or -1.
int wps_cred_from_credential(const wps_parse_result* attr, wps_cred_record* cred);
// The access point's settings of M7 (no Network Index needed); zero-fills the record. 0 or -1.
int wps_cred_from_ap_settings(const wps_parse_result* attr, wps_cred_record* cred);

unsigned wps_pin_checksum(unsigned pin);
int wps_pin_checksum_valid(unsigned pin);
// Seven random digits and their checksum, or -1 when the random source fails.
int wps_make_random_pin();

uint16_t wps_config_methods_from_text(const char* text);

void wps_fail_event(wps_device_context* wps, int msg, uint16_t config_error, uint16_t error_indication,
                    const uint8_t* peer_macaddr);
void wps_success_event(wps_device_context* wps, const uint8_t* peer_macaddr);
void wps_pwd_auth_fail_event(wps_device_context* wps, int enrollee, int part, const uint8_t* peer_macaddr);
void wps_pbc_overlap_event(wps_device_context* wps);
void wps_pbc_timeout_event(wps_device_context* wps);
void wps_pbc_disable_event(wps_device_context* wps);
