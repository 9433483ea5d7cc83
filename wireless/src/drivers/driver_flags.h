#pragma once
// The names of the back-ends' 64-bit driver flags: one table serves every text that prints or
// names a flag.
#include <cstddef>
#include <cstdint>

// The name of a value with one bit set; "UNKNOWN" for a bit without a name (and for any value
// that is not a single bit).
const char* wpa_driver_flag_name(uint64_t flag);

// "%016llX:\n" with the flag word, then the name of each set bit from bit 0 up, one a line. The
// length written; text that does not fit is cut at its last whole line.
int wpa_driver_flags_text(uint64_t flags, char* buf, size_t size);
