#pragma once
// Field-by-field equality of two PAC lists for the PAC file targets.
#include <cstring>

#include "eap_methods/eap_fast_pac.h"

namespace fuzz {

inline bool sameBlock(const uint8_t* a, size_t a_len, const uint8_t* b, size_t b_len) {
  return a_len == b_len && (a_len == 0 || memcmp(a, b, a_len) == 0);
}

// with_info: the PAC-Info counts too (the text form does not read it back).
inline bool samePacs(const eap_fast_pac* a, const eap_fast_pac* b, bool with_info) {
  for (; a && b; a = a->next, b = b->next) {
    if (a->pac_type != b->pac_type || memcmp(a->pac_key, b->pac_key, EAP_FAST_PAC_KEY_LEN) != 0 ||
        !sameBlock(a->pac_opaque, a->pac_opaque_len, b->pac_opaque, b->pac_opaque_len) ||
        !sameBlock(a->a_id, a->a_id_len, b->a_id, b->a_id_len) ||
        !sameBlock(a->i_id, a->i_id_len, b->i_id, b->i_id_len) ||
        !sameBlock(a->a_id_info, a->a_id_info_len, b->a_id_info, b->a_id_info_len) ||
        (with_info && !sameBlock(a->pac_info, a->pac_info_len, b->pac_info, b->pac_info_len))) {
      return false;
    }
  }
  return !a && !b;
}

}  // namespace fuzz
