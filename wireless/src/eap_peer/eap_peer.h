#pragma once
// The EAP peer: the EAP state machine of RFC 4137 as the supplicant runs it under its IEEE 802.1X
// machine. It takes the EAP packets the 802.1X machine stores, answers Identity requests,
// selects methods from the registry or refuses them with a NAK, runs the selected method, keeps
// the key material the method produces and asks the operator for missing credentials. It shares
// the 802.1X machine's variables only through the callback table of eap/eap_common.h. Supplicant
// thread only. It owns the table of built-in methods it registers.
#include "eap/eap_common.h"

// What the 802.1X machine hands on from its context when it creates the peer.
struct eap_peer_settings {
  const char* opensc_engine_path;
  const char* pkcs11_engine_path;
  const char* pkcs11_module_path;
  const char* openssl_ciphers;
  void* wps;  // the interface's WPS device context
  int cert_in_cb;
};

// Creation and teardown. Null on failure (no memory).
eap_peer_machine* eap_peer_create(void* eapol_ctx, const eapol_eap_callbacks* eapol_cb, void* msg_ctx,
                                  const eap_peer_settings* settings);
void eap_peer_free(eap_peer_machine* sm);
// Drops the responses, key material and session id, and clears eapSuccess.
void eap_abort(eap_peer_machine* sm);

// Runs the machine until nothing changes; 1 when anything changed.
int eap_step(eap_peer_machine* sm);
// "EAP state=..." and the selected method; bytes written.
int eap_get_status_text(eap_peer_machine* sm, char* buf, size_t size, int verbose);

// Notices from the 802.1X side.
void eap_notify_success(eap_peer_machine* sm);
void eap_notify_lower_layer_success(eap_peer_machine* sm);
void eap_invalidate_session(eap_peer_machine* sm);
void eap_set_fast_reauth(eap_peer_machine* sm, int enabled);
void eap_set_workaround(eap_peer_machine* sm, unsigned workaround);
void eap_set_force_disabled(eap_peer_machine* sm, int disabled);
void eap_set_external_sim(eap_peer_machine* sm, int external_sim);
void eap_set_scard_context(eap_peer_machine* sm, void* ctx);
void eap_set_external_password_flag(eap_peer_machine* sm, int flag);

// Getters for the 802.1X side.
int eap_key_available(eap_peer_machine* sm);
const uint8_t* eap_get_key_data(eap_peer_machine* sm, size_t* len);
const uint8_t* eap_get_session_id(eap_peer_machine* sm, size_t* len);
// The pending response; the caller owns it afterwards. Null when there is none.
wpa_bytebuf* eap_take_response(eap_peer_machine* sm);
int eap_expected_failure(eap_peer_machine* sm);

// Registers the built-in methods in the table's order (eap_methods/methods.h); the first
// failure ends it and is returned.
int eap_register_all_methods();
