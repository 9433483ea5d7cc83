#pragma once
// Helpers shared by the parameter sources; not for use outside src/params.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "params/param.h"

namespace params_internal {

// The value of a grouped list's heading row, which is never a value of its own.
constexpr std::string_view kHeadingValue = "optgroup";

// The translation of a display text (the message itself when there is none).
const char* translate(const char* text);

// The password hash of a hashed text (the caller frees it with free()), and
// whether text matches a stored hash.
char* hashText(const char* text, int length);
bool checkHash(const char* text, int length, const char* stored);

// The decimal number at the start of text as atoi reads it (blanks, a sign,
// digits; no digits gives 0). False when it does not fit in 32 bits.
bool leadingInt(const char* text, int32_t* out);

// Reads up to max numbers separated by sep, as sscanf("%d.%d...") or
// ("%x:%x...") would (blanks and a sign before each number, "0x" in base 16),
// without its overflow: a number beyond 32 bits reads as +-2^32. Returns the
// count read.
int readNumbers(const char* text, char sep, int base, int max, int64_t* out);

// Copies text (length bytes) into buffer, cut to size - 1 bytes and
// terminated; size 0 writes nothing. Returns the bytes copied.
int copyOut(char* buffer, int size, const char* text, size_t length);

// Holds a parameter's lock for one scope.
class Locked {
 public:
  explicit Locked(Param& p) : p_(p) { p_.lock(); }
  ~Locked() { p_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Param& p_;
};

}  // namespace params_internal
