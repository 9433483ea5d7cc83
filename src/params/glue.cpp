// Connects the parameter store to the core utilities.
#include "core/utils.h"
#include "params/internal.h"

namespace params_internal {

const char* translate(const char* text) { return getmuText(text); }

char* hashText(const char* text, int length) { return ::hashText(text, length); }

bool checkHash(const char* text, int length, const char* stored) {
  return ::checkHash(text, length, stored);
}

}  // namespace params_internal
