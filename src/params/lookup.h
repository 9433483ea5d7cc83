#pragma once
// Reading parameters by name where a missing (unknown or hidden) parameter
// simply counts as off, zero or empty: how the devices and tasks consult their
// settings.
#include <cstdint>
#include <cstring>
#include <string>

#include "params/param.h"
#include "params/ptable.h"

namespace params {

// Member n of a parameter family (member("zem_keyval_", 3) is zem_keyval_3);
// null when it does not exist here.
inline Param* member(const char* prefix, int n) {
  if (n < 1 || n > 0xffff) return nullptr;
  return ptable::find(prefix, int(std::strlen(prefix)), uint32_t(n));
}

// The parameter's on state; 0 when it does not exist here.
inline bool isOn(const char* name) {
  Param* p = ptable::find(name);
  return p != nullptr && p->isOn() != 0;
}

// An integer (or on/off) parameter's value; fallback when it does not exist.
inline int32_t intValue(const char* name, int32_t fallback = 0) {
  Param* p = ptable::find(name);
  return p ? static_cast<IntParam*>(p)->value() : fallback;
}

// Whether an option list selects the option of value text.
inline bool listIs(const char* name, const char* value) {
  Param* p = ptable::find(name);
  return p != nullptr && static_cast<P3List*>(p)->is(value) != 0;
}

// A text parameter's text; "" when it does not exist.
inline std::string text(const char* name) {
  Param* p = ptable::find(name);
  return p ? static_cast<StringParam*>(p)->text() : std::string();
}

inline bool hasValue(const char* name) {
  Param* p = ptable::find(name);
  return p != nullptr && p->hasValue() != 0;
}

}  // namespace params
