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
// An inner EAP request other than Identity: the first request's type is chosen from the allowed
// list into *selected; another or a zero type gets a Nak of the list in *resp (0); the chosen
// method is created once through the registry (the peer's phase-2 flag set during its init) and
// run with a zeroed result in *iret, its answer in *resp (1). -1 when it cannot run.
int eap_tls_common_run_phase2(eap_peer_machine* sm, const eap_method_type* types, size_t count,
                              eap_method_type* selected, const eap_method_desc** method, void** priv,
                              const wpa_bytebuf* inner, eap_method_result* iret, wpa_bytebuf** resp);
// A new copy of n bytes (a key or a session id for the peer) with *len, or null.
uint8_t* eap_tls_common_copy(const uint8_t* bytes, size_t n, size_t* len);
// A "blob://" name becomes the blob's data and length (the name is dropped); 0, or -1 when no
// such blob exists.
int eap_tls_common_resolve_blob(eap_peer_machine* sm, const char** name, const uint8_t** data, size_t* len);
