#pragma once
// The layer the TLS-based EAP methods share: the network block as TLS connection settings, TLS
// records in EAP packets (flags octet, optional 4-byte message length, fragments and their
// acknowledgements, reassembly), handshake steps, tunnelled data, keys and session ids.
#include <cstddef>
#include <cstdint>

#include "eap/eap_config.h"

struct eap_method_desc;
struct eap_peer_machine;
struct eap_method_result;
struct tls_conn;
struct tls_ctx_handle;
struct wpa_bytebuf;

// The flags octet of every TLS-based method's packet; the low three bits carry the version.
enum {
  EAP_TLS_FLAGS_LENGTH_INCLUDED = 0x80,
  EAP_TLS_FLAGS_MORE_FRAGMENTS = 0x40,
  EAP_TLS_FLAGS_START = 0x20,
  EAP_TLS_VERSION_MASK = 0x07,
};

// The TLS payload of one EAP packet by default, and the most a reassembled message may hold.
enum { EAP_TLS_DEFAULT_FRAGMENT = 1398, EAP_TLS_MAX_MESSAGE = 65536 };

// Embedded at the start of each TLS-based method's private record.
struct eap_tls_common_data {
  tls_conn* conn;
  wpa_bytebuf* tls_out;
  size_t tls_out_pos;
  size_t tls_out_limit;
  wpa_bytebuf* tls_in;
  size_t tls_in_left;
  int phase2;
  int include_tls_length;
  eap_peer_machine* eap;
  tls_ctx_handle* ssl_ctx;
  uint8_t eap_type;
};

int eap_tls_common_init(eap_peer_machine* sm, eap_tls_common_data* data, const eap_peer_config* config,
                        uint8_t eap_type);
void eap_tls_common_free(eap_peer_machine* sm, eap_tls_common_data* data);
int eap_tls_common_reauth(eap_peer_machine* sm, eap_tls_common_data* data);

// Validates the request for the method type and reads the flags and the announced length; the
// TLS data with *len, or null when the request is to be ignored.
const uint8_t* eap_tls_common_parse_header(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type,
                                           eap_method_result* ret, const wpa_bytebuf* req, size_t* len,
                                           uint8_t* flags);
// What the prologue of a request leaves beside the TLS data: the identifier, the flags octet, and
// a start request's own payload (the data after its flags, which carries no TLS).
struct eap_tls_request {
  uint8_t id;
  uint8_t flags;
  const uint8_t* start_data;
  size_t start_len;
};
// The prologue every TLS-based method runs on a request: the header checked as
// eap_tls_common_parse_header does, then the request's TLS data as a new buffer (empty for a start
// request). Null when the request is to be ignored (ret says so).
wpa_bytebuf* eap_tls_common_take_request(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type,
                                         eap_method_result* ret, const wpa_bytebuf* req, eap_tls_request* r);
// The message held back for the operator (in *held), taken to be answered now; the request that
// delivers it again was taken the first time, so the reassembly it began is dropped
// (eap_tls_common_drop_input). Null when none is held.
wpa_bytebuf* eap_tls_common_take_held(eap_tls_common_data* data, wpa_bytebuf** held);
// Forgets the message being reassembled and its announced length. A tunnel method calls it when
// it answers a held message instead of the request: that request, delivered again, was taken the
// first time, and the length its header announced is no message to wait for.
void eap_tls_common_drop_input(eap_tls_common_data* data);
// The whole message (a new buffer), or null with *need_more set while fragments are missing (or
// without it on a refused fragment).
wpa_bytebuf* eap_tls_common_reassemble(eap_tls_common_data* data, const wpa_bytebuf* in_data, int* need_more);
// -1 failure, 0 a fragment is in *out, 1 answer with an acknowledgement, 2 application data in
// *out instead (the handshake finished and the server's first tunnelled data came with it).
int eap_tls_common_process(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                           uint8_t id, const wpa_bytebuf* in_data, wpa_bytebuf** out);
// The next fragment of the pending output into *out; ret, or -1 when no response can be built.
int eap_tls_common_fragment(eap_tls_common_data* data, uint8_t eap_type, int peap_version, uint8_t id, int ret,
                            wpa_bytebuf** out);
// 0 plain text in *out, 1 more fragments expected, -1 failure.
int eap_tls_common_decrypt(eap_peer_machine* sm, eap_tls_common_data* data, const wpa_bytebuf* in_data,
                           wpa_bytebuf** out);
// Encrypts the plain text and builds its first fragment; without plain text the next fragment of
// what is pending.
int eap_tls_common_encrypt(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                           uint8_t id, const wpa_bytebuf* plain, wpa_bytebuf** out);
// While an external check of the server certificate is pending and a response is held back:
// the operator's "good" releases it into *resp, "bad" ends the method, anything else ignores the
// request; 1 then. 0 when no held response waits for a check.
int eap_tls_common_ext_cert_check(eap_peer_machine* sm, wpa_bytebuf** held, eap_method_result* ret,
                                  wpa_bytebuf** resp);
wpa_bytebuf* eap_tls_common_build_ack(uint8_t id, uint8_t eap_type, int peap_version);
// A method step's answer: resp, or an acknowledgement in its place (resp dropped) when the step
// returned 1.
wpa_bytebuf* eap_tls_common_answer(int res, wpa_bytebuf* resp, uint8_t id, uint8_t eap_type, int peap_version);
// Encrypts the plain-text answer of a tunnelled message and builds its first fragment into *out,
// then clears and frees the plain text.
void eap_tls_common_send_plain(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type, int peap_version,
                               uint8_t id, wpa_bytebuf* plain, wpa_bytebuf** out);

// Keying material exported with the label into a new block (clear and free it), or null.
uint8_t* eap_tls_common_derive_key(eap_peer_machine* sm, eap_tls_common_data* data, const char* label, size_t len);
// The method type octet, the client random and the server random (65 bytes), or null.
uint8_t* eap_tls_common_session_id(eap_peer_machine* sm, eap_tls_common_data* data, uint8_t eap_type, size_t* len);
// "eap_tls_version=...\nEAP TLS cipher=...\ntls_session_reused=...\n"; 0 when it does not fit.
int eap_tls_common_status_text(eap_peer_machine* sm, eap_tls_common_data* data, char* buf, size_t size);

// The allowed phase-2 methods named after the prefix in phase2 (a new array with *count); with
// none named, every method allowed in phase 2. -1 for a vendor method, a tunnel method or an
// unknown name.
int eap_tls_common_parse_methods(const eap_peer_config* config, const char* prefix, eap_method_type** types,
                                 size_t* count);
int eap_tls_common_build_nak(const eap_method_type* types, size_t count, uint8_t id, wpa_bytebuf** out);
// A new copy of n bytes (a key or a session id for the peer) with *len, or null.
uint8_t* eap_tls_common_copy(const uint8_t* bytes, size_t n, size_t* len);
// A "blob://" name becomes the blob's data and length (the name is dropped); 0, or -1 when no
// such blob exists.
int eap_tls_common_resolve_blob(eap_peer_machine* sm, const char** name, const uint8_t** data, size_t* len);

// What the tunnel methods (PEAP, TTLS) keep beside the TLS layer: the inner method and the types
// it may be, the keys exported from the tunnel (key_len bytes), the session id, and a phase-2
// request and a response held back. Embedded in the method's private record.
struct eap_tls_tunnel {
  eap_tls_common_data ssl;
  const eap_method_desc* phase2_method;
  void* phase2_priv;
  eap_method_type phase2_type;  // the inner type chosen, EAP_TYPE_NONE before the first request
  eap_method_type* phase2_types;
  size_t num_phase2_types;
  int phase2_success;
  int resuming;
  int reauth;
  uint8_t* key_data;
  size_t key_len;
  uint8_t* session_id;
  size_t id_len;
  wpa_bytebuf* pending_phase2_req;
  wpa_bytebuf* pending_resp;
};

// Everything the record holds freed (the inner method ended), the record itself left.
void eap_tls_tunnel_free(eap_peer_machine* sm, eap_tls_tunnel* t);
void eap_tls_tunnel_free_keys(eap_tls_tunnel* t);
// The held request and response dropped before a re-authentication.
void eap_tls_tunnel_deinit_for_reauth(eap_tls_tunnel* t);
// The start of a re-authentication: keys freed, the TLS connection shut down for resumption, the
// inner method's own step, phase 2 not yet successful; 0, or -1 when the connection cannot be
// reset (the caller frees the method).
int eap_tls_tunnel_reauth(eap_peer_machine* sm, eap_tls_tunnel* t);
int eap_tls_tunnel_has_reauth_data(const eap_tls_tunnel* t);
// The key and the session id count only once phase 2 has succeeded.
int eap_tls_tunnel_key_available(const eap_tls_tunnel* t);
uint8_t* eap_tls_tunnel_session_id(const eap_tls_tunnel* t, size_t* len);
// An inner EAP request other than Identity: the first request's type is chosen from the allowed
// types into phase2_type; another or a zero type gets a Nak of the list in *resp (0); the chosen
// method is created once through the registry (the peer's phase-2 flag set during its init) and
// run with a zeroed result in *iret, its answer in *resp (1). -1 when it cannot run: the outer
// result (ret) then says the method failed.
int eap_tls_tunnel_run_phase2(eap_peer_machine* sm, eap_tls_tunnel* t, const wpa_bytebuf* inner,
                              eap_method_result* ret, eap_method_result* iret, wpa_bytebuf** resp);
// A result that lets a method end with success: it may continue or is done, and the decision is a
// conditional or an unconditional success.
bool eap_tls_result_success(const eap_method_result* r);

// The handshake's answer to a request while the tunnel is not (again) up.
enum { EAP_TLS_TUNNEL_RELEASED = 3 };
// A response held for the external check of the server certificate is released into *out
// (EAP_TLS_TUNNEL_RELEASED; *out null when the operator ended the method or the request is
// ignored). Otherwise the TLS layer's step (eap_tls_common_process) on the request's data:
// -1 failed (ret says so; *out may carry an alert), 0 a fragment in *out, 1 an acknowledgement is
// due, 2 the server's first tunnelled data came with the handshake's end and is now the pending
// phase-2 request. Once the tunnel stands the keys are exported with the label and the session id
// is taken, and resuming ends.
int eap_tls_tunnel_handshake(eap_peer_machine* sm, eap_tls_tunnel* t, uint8_t eap_type, int version, uint8_t id,
                             const wpa_bytebuf* in, const char* label, eap_method_result* ret, wpa_bytebuf** out);
