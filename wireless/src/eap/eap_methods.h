#pragma once
// The EAP method registry: one process-wide list of method descriptors in registration order,
// written only at the supplicant's start and stop, in its thread.
#include <cstddef>
#include <cstdint>

#include "eap/eap_config.h"

struct eap_peer_machine;
struct eap_method_result;
struct wpa_bytebuf;

enum { EAP_METHOD_VERSION = 1 };
enum { EAP_VENDOR_IETF = 0, EAP_VENDOR_WFA = 0x372A };
enum {
  EAP_TYPE_NONE = 0,
  EAP_TYPE_MD5 = 4,
  EAP_TYPE_OTP = 5,
  EAP_TYPE_GTC = 6,
  EAP_TYPE_TLS = 13,
  EAP_TYPE_LEAP = 17,
  EAP_TYPE_TTLS = 21,
  EAP_TYPE_PEAP = 25,
  EAP_TYPE_MSCHAPV2 = 26,
  EAP_TYPE_FAST = 43,
  EAP_TYPE_EXPANDED = 254,
  EAP_WFA_TYPE_WSC = 1,
};

// A method: its identity and operations; an empty operation is one the method does not offer.
// The built-in methods name theirs in a constant descriptor each (eap_methods/methods.h).
struct eap_method_desc {
  int vendor = 0;
  int method = 0;
  const char* name = nullptr;  // borrowed
  void* (*init)(eap_peer_machine* sm) = nullptr;
  void (*deinit)(eap_peer_machine* sm, void* priv) = nullptr;
  wpa_bytebuf* (*process)(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* request) = nullptr;
  int (*is_key_available)(eap_peer_machine* sm, void* priv) = nullptr;
  uint8_t* (*get_key)(eap_peer_machine* sm, void* priv, size_t* len) = nullptr;
  int (*get_status)(eap_peer_machine* sm, void* priv, char* buffer, size_t size, int verbose) = nullptr;
  int (*has_reauth_data)(eap_peer_machine* sm, void* priv) = nullptr;
  void (*deinit_for_reauth)(eap_peer_machine* sm, void* priv) = nullptr;
  void* (*init_for_reauth)(eap_peer_machine* sm, void* priv) = nullptr;
  const uint8_t* (*get_identity)(eap_peer_machine* sm, void* priv, size_t* len) = nullptr;
  void (*free)(eap_method_desc* method) = nullptr;
  int version = 0;
  eap_method_desc* next = nullptr;
  uint8_t* (*get_emsk)(eap_peer_machine* sm, void* priv, size_t* len) = nullptr;
  uint8_t* (*get_session_id)(eap_peer_machine* sm, void* priv, size_t* len) = nullptr;
};

eap_method_desc* eap_method_alloc(int version, int vendor, int method, const char* name);
// 0 appended; -1 no descriptor or name, or a version other than 1; -2 the vendor and type or
// the name are registered already. On -1 and -2 the descriptor is freed.
int eap_method_register(eap_method_desc* method);
void eap_methods_unregister_all();

// Registers a copy of a constant descriptor (eap_methods/methods.h) as eap_method_register does;
// -1 also when memory is short.
int eap_method_add(const eap_method_desc* method);

const eap_method_desc* eap_find_method(int vendor, int method);
// The type, with *vendor set; unknown: vendor 0 and type 0.
int eap_method_type_by_name(const char* name, int* vendor);
// "expanded" for (0, 254); null for unknown methods.
const char* eap_method_name_by_type(int vendor, int method);
// The registered names, one blank apart, stopping at the first that does not fit; always
// terminated when size > 0. The bytes written.
size_t eap_method_names_list(char* buffer, size_t size);
const eap_method_desc* eap_method_list(size_t* count);
int eap_phase2_type_by_name(const char* name, int* vendor);
// A new array (free()) of the methods that may run inside a tunnel, with *count; null when the
// registry is empty.
eap_method_type* eap_phase2_allowed_types(const eap_peer_config* config, size_t* count);
