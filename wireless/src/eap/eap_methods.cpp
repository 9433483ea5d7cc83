// The EAP method registry.
#include "eap/eap_methods.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/os.h"

namespace {

// Head of the registry list; eap_method_register appends at the tail, so lookups and the names
// list follow registration order.
eap_method_desc* gMethods = nullptr;

// The tunnel methods (TTLS, PEAP and FAST under the IETF vendor), which are kept out of every
// phase-2 choice.
bool isTunnel(int vendor, int method) {
  return vendor == EAP_VENDOR_IETF && (method == EAP_TYPE_TTLS || method == EAP_TYPE_PEAP || method == EAP_TYPE_FAST);
}

}  // namespace

// The descriptor comes back zeroed apart from the four fields given, so each operation is empty
// until the caller fills it in; the name is borrowed and must outlive the registry.
eap_method_desc* eap_method_alloc(int version, int vendor, int method, const char* name) {
  auto* desc = static_cast<eap_method_desc*>(wpa_alloc_zeroed(sizeof(eap_method_desc)));
  if (!desc) return nullptr;
  desc->version = version;
  desc->vendor = vendor;
  desc->method = method;
  desc->name = name;
  return desc;
}

// One pass both finds the tail and rejects clashes: a method clashes when it has the same vendor
// and type as a registered one, or the same name under any vendor.
int eap_method_register(eap_method_desc* method) {
  if (!method || !method->name || method->version != EAP_METHOD_VERSION) {
    free(method);
    return -1;
  }
  eap_method_desc** tail = &gMethods;
  for (eap_method_desc* m = gMethods; m; m = m->next) {
    if ((m->vendor == method->vendor && m->method == method->method) || strcmp(m->name, method->name) == 0) {
      free(method);
      return -2;
    }
    tail = &m->next;
  }
  method->next = nullptr;
  *tail = method;
  return 0;
}

// Each descriptor is released through its own free operation when it has one, else with free();
// the head moves on before the release.
void eap_methods_unregister_all() {
  while (eap_method_desc* m = gMethods) {
    gMethods = m->next;
    if (m->free)
      m->free(m);
    else
      free(m);
  }
}

int eap_method_add(const eap_method_desc* method) {
  auto* copy = static_cast<eap_method_desc*>(wpa_alloc_zeroed(sizeof(eap_method_desc)));
  if (!copy) return -1;
  *copy = *method;
  copy->next = nullptr;
  return eap_method_register(copy);
}

const eap_method_desc* eap_find_method(int vendor, int method) {
  for (const eap_method_desc* m = gMethods; m; m = m->next) {
    if (m->vendor == vendor && m->method == method) return m;
  }
  return nullptr;
}

// Vendor is set to IETF before the search, so on a miss the caller sees vendor 0 and
// EAP_TYPE_NONE.
int eap_method_type_by_name(const char* name, int* vendor) {
  if (vendor) *vendor = EAP_VENDOR_IETF;
  if (!name) return EAP_TYPE_NONE;
  for (const eap_method_desc* m = gMethods; m; m = m->next) {
    if (strcmp(m->name, name) == 0) {
      if (vendor) *vendor = m->vendor;
      return m->method;
    }
  }
  return EAP_TYPE_NONE;
}

const char* eap_method_name_by_type(int vendor, int method) {
  if (vendor == EAP_VENDOR_IETF && method == EAP_TYPE_EXPANDED) return "expanded";
  const eap_method_desc* m = eap_find_method(vendor, method);
  return m ? m->name : nullptr;
}

// snprintf's return shows whether a name fit. With size 8 and names "MD5" and "GTC": "MD5" takes 3
// bytes, then " GTC" needs 4 of the 5 left, so the result is "MD5 GTC" and 7 is returned. A third
// name would find 1 byte left, be cut back at used, and end the walk.
size_t eap_method_names_list(char* buffer, size_t size) {
  if (!buffer || size == 0) return 0;
  buffer[0] = 0;
  size_t used = 0;
  for (const eap_method_desc* m = gMethods; m; m = m->next) {
    const int n = snprintf(buffer + used, size - used, "%s%s", used == 0 ? "" : " ", m->name);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      buffer[used] = 0;  // the name that did not fit is not kept in part
      break;
    }
    used += static_cast<size_t>(n);
  }
  buffer[size - 1] = 0;
  return used;
}

const eap_method_desc* eap_method_list(size_t* count) {
  size_t n = 0;
  for (const eap_method_desc* m = gMethods; m; m = m->next) n++;
  if (count) *count = n;
  return gMethods;
}

int eap_phase2_type_by_name(const char* name, int* vendor) {
  if (vendor) *vendor = EAP_VENDOR_IETF;
  int v = 0;
  const int type = eap_method_type_by_name(name, &v);
  if (v != EAP_VENDOR_IETF || type == EAP_TYPE_NONE || isTunnel(v, type)) return EAP_TYPE_NONE;
  return type;
}

// The array is sized for every registered method but holds only the eligible ones, so the count
// may be 0 with a non-null array. TLS is left out when settings are given without a phase-2
// private key; with no settings it stays in.
eap_method_type* eap_phase2_allowed_types(const eap_peer_config* config, size_t* count) {
  size_t registered = 0;
  eap_method_list(&registered);
  if (count) *count = 0;
  if (registered == 0) return nullptr;
  auto* out = static_cast<eap_method_type*>(wpa_alloc_array(registered, sizeof(eap_method_type)));
  if (!out) return nullptr;
  size_t n = 0;
  for (const eap_method_desc* m = gMethods; m; m = m->next) {
    if (m->vendor != EAP_VENDOR_IETF || isTunnel(m->vendor, m->method)) continue;
    if (m->method == EAP_TYPE_TLS && config && !config->private_key2) continue;
    out[n].vendor = EAP_VENDOR_IETF;
    out[n].method = static_cast<uint32_t>(m->method);
    n++;
  }
  if (count) *count = n;
  return out;
}
