#pragma once
// The supplicant side of IEEE 802.1X-2004: the Supplicant PAE, Supplicant Backend and Key
// Receive machines around one EAP peer, driven by a one-second tick on the event loop's
// relative clock. One machine per interface (and one per running pre-authentication); only the
// supplicant's thread calls these operations.
#include <cstddef>
#include <cstdint>

#include "eap_peer/eap_peer.h"

struct wpa_bytebuf;
struct wpa_config_blob;
struct eapol_machine;

enum { EAPOL_PORT_AUTO = 0, EAPOL_PORT_FORCE_UNAUTHORIZED = 1, EAPOL_PORT_FORCE_AUTHORIZED = 2 };
enum { EAPOL_TYPE_EAP_PACKET = 0, EAPOL_TYPE_START = 1, EAPOL_TYPE_LOGOFF = 2, EAPOL_TYPE_KEY = 3 };
// The result callback's codes.
enum { EAPOL_RESULT_FAILURE = 0, EAPOL_RESULT_SUCCESS = 1, EAPOL_RESULT_EXPECTED_FAILURE = 2 };
// Bits of required_keys.
enum { EAPOL_REQUIRE_KEY_UNICAST = 0x1, EAPOL_REQUIRE_KEY_BROADCAST = 0x2 };
// Bits of the WPS flags.
enum { EAPOL_WPS_NETWORK = 0x1, EAPOL_WPS_AP_VERSION2 = 0x2 };

// Supplicant PAE states (9 and 10 are the forced modes, printed "UNKNOWN").
enum {
  SUPP_PAE_UNKNOWN = 0,
  SUPP_PAE_DISCONNECTED = 1,
  SUPP_PAE_LOGOFF = 2,
  SUPP_PAE_CONNECTING = 3,
  SUPP_PAE_AUTHENTICATING = 4,
  SUPP_PAE_AUTHENTICATED = 5,
  SUPP_PAE_HELD = 7,
  SUPP_PAE_RESTART = 8,
  SUPP_PAE_S_FORCE_AUTH = 9,
  SUPP_PAE_S_FORCE_UNAUTH = 10,
};
// Supplicant Backend states.
enum {
  SUPP_BE_UNKNOWN = 0,
  SUPP_BE_INITIALIZE = 1,
  SUPP_BE_IDLE = 2,
  SUPP_BE_REQUEST = 3,
  SUPP_BE_RECEIVE = 4,
  SUPP_BE_RESPONSE = 5,
  SUPP_BE_FAIL = 6,
  SUPP_BE_TIMEOUT = 7,
  SUPP_BE_SUCCESS = 8,
};
// Key Receive states.
enum { KEY_RX_UNKNOWN = 0, KEY_RX_NO_KEY_RECEIVE = 1, KEY_RX_KEY_RECEIVE = 2 };

// The machine's environment, given at creation and owned by the machine afterwards.
struct eapol_context {
  void* ctx;  // the interface
  int preauth;
  void (*cb)(eapol_machine* sm, int result, void* ctx);  // EAPOL_RESULT_*
  void* cb_ctx;
  void* msg_ctx;
  void* scard_ctx;
  void* eapol_send_ctx;
  // The port became valid through 802.1X keys (or accepted keys without any required).
  void (*eapol_done_cb)(void* ctx);
  // EAPOL_TYPE_* with its body; a failure is not reported further.
  int (*eapol_send)(void* ctx, int type, const uint8_t* buf, size_t len);
  // Negative on failure.
  int (*set_wep_key)(void* ctx, int unicast, int keyidx, const uint8_t* key, size_t keylen);
  void (*set_config_blob)(void* ctx, wpa_config_blob* blob);
  const wpa_config_blob* (*get_config_blob)(void* ctx, const char* name);
  void (*aborted_cached)(void* ctx);
  const char* opensc_engine_path;
  const char* pkcs11_engine_path;
  const char* pkcs11_module_path;
  const char* openssl_ciphers;
  void* wps;
  // field: the credential type number of the EAP peer; txt: the prompt or null.
  void (*eap_param_needed)(void* ctx, int field, const char* txt);
  void (*port_cb)(void* ctx, int authorized);
  void (*cert_cb)(void* ctx, int depth, const char* subject, const char* const* altsubject, int num_altsubject,
                  const char* cert_hash, const wpa_bytebuf* cert);
  int cert_in_cb;
  void (*status_cb)(void* ctx, const char* status, const char* parameter);
  void (*set_anon_id)(void* ctx, const uint8_t* id, size_t len);
};

// The network's 802.1X settings (eapol_set_config).
struct eapol_settings {
  int accept_802_1x_keys;
  int required_keys;  // EAPOL_REQUIRE_KEY_*
  int fast_reauth;
  int workaround;
  int eap_disabled;
  int external_sim;
  int wps;  // EAPOL_WPS_*
};

struct eapol_machine {
  // Timers in seconds, counted down by the tick (idleWhile is the EAP peer's).
  unsigned authWhile;
  unsigned heldWhile;
  unsigned startWhen;
  unsigned idleWhile;
  int timer_tick_enabled;

  int eapFail;
  int eapolEap;
  int eapSuccess;
  int initialize;
  int keyDone;
  int keyRun;
  int portControl;  // EAPOL_PORT_*
  int portEnabled;
  int suppPortStatus;  // 1 Authorized, otherwise Unauthorized
  int portValid;
  int suppAbort;
  int suppFail;
  int suppStart;
  int suppSuccess;
  int suppTimeout;

  int SUPP_PAE_state;
  int userLogoff;
  int logoffSent;
  unsigned startCount;
  int eapRestart;
  int sPortMode;
  unsigned heldPeriod;
  unsigned startPeriod;
  unsigned maxStart;

  int KEY_RX_state;
  int rxKey;

  int SUPP_BE_state;
  int eapNoResp;
  int eapReq;
  int eapResp;
  unsigned authPeriod;

  uint32_t dot1xSuppEapolFramesRx;
  uint32_t dot1xSuppEapolFramesTx;
  uint32_t dot1xSuppEapolStartFramesTx;
  uint32_t dot1xSuppEapolLogoffFramesTx;
  uint32_t dot1xSuppEapolRespFramesTx;
  uint32_t dot1xSuppEapolReqIdFramesRx;
  uint32_t dot1xSuppEapolReqFramesRx;
  uint32_t dot1xSuppInvalidEapolFramesRx;
  uint32_t dot1xSuppEapLengthErrorFramesRx;
  uint8_t dot1xSuppLastEapolFrameVersion;
  uint8_t dot1xSuppLastEapolFrameSource[6];

  int changed;
  eap_peer_machine* eap;
  eap_peer_config* config;
  int initial_req;
  uint8_t* last_rx_key;  // the last IEEE 802.1X EAPOL-Key frame, header included
  size_t last_rx_key_len;
  wpa_bytebuf* eapReqData;
  int altAccept;
  int altReject;
  int eapTriggerStart;
  int replay_counter_valid;
  uint8_t last_replay_counter[8];
  int accept_802_1x_keys;
  int required_keys;
  int fast_reauth;
  int workaround;
  int wps;
  eapol_context* ctx;
  int cb_status;  // 0 none, 1 success, 2 failure
  int cached_pmk;
  int unicast_key_received;
  int broadcast_key_received;
  int force_authorized_update;
};

// Takes the context (freed with the machine); null when the EAP peer cannot be made, and then
// the context stays with the caller.
eapol_machine* eapol_machine_create(eapol_context* ctx);
void eapol_machine_free(eapol_machine* sm);

void eapol_step(eapol_machine* sm);
// 1 when the frame was taken or ignored as handled, 0 otherwise.
int eapol_receive(eapol_machine* sm, const uint8_t* src, const uint8_t* buf, size_t len);

void eapol_set_port_control(eapol_machine* sm, int mode);
void eapol_set_logoff(eapol_machine* sm, int logoff);
void eapol_set_eap_fail(eapol_machine* sm, int fail);
void eapol_set_eap_success(eapol_machine* sm, int success);
void eapol_set_port_valid(eapol_machine* sm, int valid);
void eapol_set_port_enabled(eapol_machine* sm, int enabled);
void eapol_cached_pmk_accepted(eapol_machine* sm);
void eapol_resume_pending_request(eapol_machine* sm);
void eapol_lower_layer_success(eapol_machine* sm, int in_eapol_sm);

// settings may be null (then only the EAP settings change).
void eapol_set_config(eapol_machine* sm, eap_peer_config* config, const eapol_settings* settings);
// Negative values leave a timer unchanged.
void eapol_set_timers(eapol_machine* sm, int held_period, int auth_period, int start_period, int max_start);

// 0 after copying len bytes of EAP key material, -1 when none is available, or the available
// length when it is shorter than asked (nothing copied).
int eapol_get_key(eapol_machine* sm, uint8_t* key, size_t len);
const uint8_t* eapol_get_session_id(eapol_machine* sm, size_t* len);
void eapol_note_cached_pmk(eapol_machine* sm);
void eapol_set_smartcard_context(eapol_machine* sm, void* ctx);
void eapol_resend_pending_requests(eapol_machine* sm);
void eapol_reauthenticate(eapol_machine* sm);
void eapol_invalidate_cached_session(eapol_machine* sm);
void eapol_set_external_password(eapol_machine* sm, int external);
int eapol_eap_failed(eapol_machine* sm);
eap_peer_machine* eapol_get_eap_peer(eapol_machine* sm);
void eapol_count_tx(eapol_machine* sm);

// The bytes written (0 when the first block does not fit).
int eapol_get_status_text(eapol_machine* sm, char* buf, size_t size, int verbose);
int eapol_get_mib_text(eapol_machine* sm, char* buf, size_t size);

const char* eapol_pae_state_name(int state);
const char* eapol_be_state_name(int state);
const char* eapol_port_control_name(int mode);
