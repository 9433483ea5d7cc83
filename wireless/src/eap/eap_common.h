#pragma once
// What the EAP peer and its methods share: the peer's record with the 802.1X machine's callback
// table, the EAP codes and states, the network's settings and credentials as the methods read
// them, the credential requests to the operator, the TLS contexts and their events, and the
// packet helpers. The peer's state machine itself is eap_peer/eap_peer.h. Supplicant thread only.
#include <cstddef>
#include <cstdint>

#include "eap/eap_config.h"
#include "eap/eap_methods.h"

struct wpa_bytebuf;
struct wpa_config_blob;
struct tls_ctx_handle;
union tls_event_data;

// EAP codes (RFC 3748); code 5 is taken as a trigger to start.
enum { EAP_CODE_REQUEST = 1, EAP_CODE_RESPONSE = 2, EAP_CODE_SUCCESS = 3, EAP_CODE_FAILURE = 4, EAP_CODE_INITIATE = 5 };
enum { EAP_TYPE_IDENTITY = 1, EAP_TYPE_NOTIFICATION = 2, EAP_TYPE_NAK = 3 };

// Boolean variables of the 802.1X machine, by number (others read 0 and are not written).
enum eapol_bool_var {
  EAPOL_eapSuccess = 0,
  EAPOL_eapRestart = 1,
  EAPOL_eapFail = 2,
  EAPOL_eapResp = 3,
  EAPOL_eapNoResp = 4,
  EAPOL_eapReq = 5,
  EAPOL_portEnabled = 6,
  EAPOL_altAccept = 7,
  EAPOL_altReject = 8,
  EAPOL_eapTriggerStart = 9,
};
// Integer variables: only idleWhile; setting it non-zero starts the 802.1X machine's tick.
enum eapol_int_var { EAPOL_idleWhile = 0 };

// Credential request types: the field named in the parameter-needed callback.
enum eap_cred_type {
  EAP_CRED_IDENTITY = 1,
  EAP_CRED_PASSWORD = 2,
  EAP_CRED_NEW_PASSWORD = 3,
  EAP_CRED_PIN = 4,
  EAP_CRED_OTP = 5,
  EAP_CRED_PASSPHRASE = 6,
  EAP_CRED_SIM = 7,
  EAP_CRED_PSK_PASSPHRASE = 8,
  EAP_CRED_EXT_CERT_CHECK = 9,
};

// The 802.1X machine's table for its EAP peer; every slot takes the 802.1X machine as context.
struct eapol_eap_callbacks {
  eap_peer_config* (*get_network)(void* ctx);  // the network's EAP settings, or null
  int (*get_bool)(void* ctx, int variable);
  void (*set_bool)(void* ctx, int variable, int value);
  unsigned (*get_int)(void* ctx, int variable);
  void (*set_int)(void* ctx, int variable, unsigned value);
  wpa_bytebuf* (*get_request)(void* ctx);  // eapReqData, still the 802.1X machine's
  void (*set_blob)(void* ctx, wpa_config_blob* blob);
  const wpa_config_blob* (*get_blob)(void* ctx, const char* name);
  void (*notify_pending)(void* ctx);
  void (*param_needed)(void* ctx, int field, const char* text);
  void (*peer_cert)(void* ctx, int depth, const char* subject, const char* const* altsubject, int num_altsubject,
                    const char* cert_hash, const wpa_bytebuf* cert);
  void (*status)(void* ctx, const char* status, const char* parameter);
  void (*set_anon_identity)(void* ctx, const uint8_t* id, size_t len);
};


enum eap_peer_state {
  EAP_STATE_INITIALIZE = 0,
  EAP_STATE_DISABLED = 1,
  EAP_STATE_IDLE = 2,
  EAP_STATE_RECEIVED = 3,
  EAP_STATE_GET_METHOD = 4,
  EAP_STATE_METHOD = 5,
  EAP_STATE_SEND_RESPONSE = 6,
  EAP_STATE_DISCARD = 7,
  EAP_STATE_IDENTITY = 8,
  EAP_STATE_NOTIFICATION = 9,
  EAP_STATE_RETRANSMIT = 10,
  EAP_STATE_SUCCESS = 11,
  EAP_STATE_FAILURE = 12,
};
enum eap_method_state {
  EAP_METHOD_NONE = 0,
  EAP_METHOD_INIT = 1,
  EAP_METHOD_CONT = 2,
  EAP_METHOD_MAY_CONT = 3,
  EAP_METHOD_DONE = 4,
};
enum eap_decision { EAP_DECISION_FAIL = 0, EAP_DECISION_COND_SUCC = 1, EAP_DECISION_UNCOND_SUCC = 2 };

// Flags byte of the peer.
enum {
  EAP_FLAG_EXPECTED_FAILURE = 0x1,    // the failure that follows is expected (EAP-FAST provisioning)
  EAP_FLAG_EXT_CERT_CHECK = 0x2,      // an external server-certificate check is wanted
  EAP_FLAG_EXT_CERT_PENDING = 0x4,    // that check is pending
};

enum { EAP_MAX_AUTH_ROUNDS = 50, EAP_CLIENT_TIMEOUT = 60 };

// Handed to a method's process operation and read back from it.
struct eap_method_result {
  int ignore;
  int methodState;
  int decision;
  int allowNotifications;
};

struct eap_peer_machine {
  int state;
  int selectedMethod;
  int methodState;
  int lastId;  // -1 while no response was sent
  wpa_bytebuf* lastRespData;
  int decision;

  int rxReq;
  int rxSuccess;
  int rxFailure;
  int reqId;
  int reqMethod;
  int reqVendor;
  uint32_t reqVendorMethod;
  int ignore;
  int ClientTimeout;
  int allowNotifications;

  wpa_bytebuf* eapRespData;  // the pending response
  int eapKeyAvailable;
  uint8_t* eapKeyData;
  size_t eapKeyDataLen;
  uint8_t* eapSessionId;
  size_t eapSessionIdLen;

  const eap_method_desc* m;  // the current method
  int changed;

  void* eapol_ctx;
  const eapol_eap_callbacks* eapol_cb;
  void* eap_method_priv;

  int fast_reauth;
  int rxResp;  // a Response was received (seen only while LEAP is selected)
  int leap_done;
  int peap_done;

  uint8_t req_sha1[20];   // of the current request, with the workaround
  uint8_t last_sha1[20];  // of the request last answered, with the workaround

  void* msg_ctx;
  void* scard_ctx;
  // The TLS contexts of the outer method and of phase 2, made when a TLS method first starts
  // (eap_peer_tls_context), with the cipher list and certificate events of the settings.
  tls_ctx_handle* ssl_ctx;
  tls_ctx_handle* ssl_ctx2;
  char* tls_ciphers;  // null: the library's default list
  int tls_cert_in_cb;

  unsigned workaround;
  int num_rounds;
  int force_disabled;
  void* wps;

  int prev_failure;
  const eap_peer_config* last_config;  // the network settings of the last initialisation

  int external_password;
  wpa_bytebuf* external_password_value;
  int external_sim;

  unsigned flags;  // EAP_FLAG_*

  // Fixed MS-CHAPv2 challenges (16 bytes each) an outer method sets around its inner method's
  // init; null when not set.
  const uint8_t* peer_challenge;
  const uint8_t* auth_challenge;
  int init_phase2;  // set while a tunnelled (phase-2) method initialises

  // The method ended with a failure it may retry once the operator gives the password it asked
  // for (MS-CHAPv2's error 691): it is kept across the restart that follows, for the request of
  // identifier retry_id delivered again.
  int retry_wait;
  int retry_id;
};

// The TLS context for the outer method, or for phase 2 (the outer one when a second cannot be
// made), made at its first use; null when none can be made.
tls_ctx_handle* eap_peer_tls_context(eap_peer_machine* sm, int phase2);

// For methods: the network's settings and credentials.
eap_peer_config* eap_get_network_settings(eap_peer_machine* sm);
const uint8_t* eap_get_identity(eap_peer_machine* sm, size_t* len);
const uint8_t* eap_get_password(eap_peer_machine* sm, size_t* len);
// Also tells whether the password is stored as an NT hash.
const uint8_t* eap_get_password_hashflag(eap_peer_machine* sm, size_t* len, int* hash);
const uint8_t* eap_get_new_password(eap_peer_machine* sm, size_t* len);
const uint8_t* eap_get_otp(eap_peer_machine* sm, size_t* len);
// Wipes and frees the one-time password once it is used.
void eap_clear_otp(eap_peer_machine* sm);
const char* eap_get_phase1(eap_peer_machine* sm);
int eap_get_fragment_size(eap_peer_machine* sm);  // -1 without settings
int eap_allow_canned_success(eap_peer_machine* sm);
int eap_method_allowed(eap_peer_machine* sm, int vendor, uint32_t method);
void eap_set_blob(eap_peer_machine* sm, wpa_config_blob* blob);
const wpa_config_blob* eap_get_blob(eap_peer_machine* sm, const char* name);
wpa_bytebuf* eap_build_identity_response(eap_peer_machine* sm, int id, int encrypted);

// True while the operator is asked for an identity, a password, a one-time password or a new
// password.
int eap_credential_pending(const eap_peer_config* config);
// Credential requests to the operator.
void eap_request_credential(eap_peer_machine* sm, int type, const char* text, size_t len);
void eap_request_identity(eap_peer_machine* sm);
void eap_request_password(eap_peer_machine* sm);
void eap_request_new_password(eap_peer_machine* sm);
void eap_request_pin(eap_peer_machine* sm);
void eap_request_otp(eap_peer_machine* sm, const char* challenge, size_t len);
void eap_request_passphrase(eap_peer_machine* sm);
// Repeats the pending credential requests of the current network (a control monitor attached).
void eap_resend_pending_requests(eap_peer_machine* sm);

// A status notice to the 802.1X side ("started", "completion", ...).
void eap_status_notice(eap_peer_machine* sm, const char* status, const char* parameter);
// The TLS contexts' event callback (context: the peer).
void eap_tls_event(void* ctx, int type, const tls_event_data* data);

// Packet helpers. eap_build_packet: a buffer holding the header, its length field already
// counting the payload still to be appended (room for it reserved), or null.
wpa_bytebuf* eap_build_packet(int vendor, uint32_t type, size_t payload_len, uint8_t code, uint8_t identifier);
// 0 when the buffer holds a header whose length field is at least 4 + min_payload and not
// above the buffer's length, else -1.
int eap_check_length(const wpa_bytebuf* buf, size_t min_payload);
// The type data of a packet of that vendor and type, with *len; null otherwise.
const uint8_t* eap_get_payload(int vendor, uint32_t type, const wpa_bytebuf* buf, size_t* len);
// Server text for the operator: bytes below 0x20 and 0x7F become '_'.
void eap_underscore_controls(char* text, size_t len);
// The header's length field (the buffer holds at least 4 bytes).
size_t eap_length_field(const wpa_bytebuf* buf);
// Sets the length field to the buffer's length.
void eap_fix_length(wpa_bytebuf* buf);
uint8_t eap_get_identifier(const wpa_bytebuf* buf);
uint8_t eap_get_type(const wpa_bytebuf* buf);
void eap_put_u8(wpa_bytebuf* buf, uint8_t value);
void eap_put_be24(wpa_bytebuf* buf, uint32_t value);
void eap_put_be32(wpa_bytebuf* buf, uint32_t value);

// True when the identity is the WPS enrollee's and phase1 asks for push-button or PIN mode.
int eap_identity_is_wps_pbc(const eap_peer_config* config);
int eap_identity_is_wps_pin(const eap_peer_config* config);
