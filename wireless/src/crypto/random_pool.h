#pragma once
// The entropy pool: event timings mixed into a 128-byte pool that whitens every random output of
// the operating system. One process-wide pool, used by the supplicant's thread only.
#include <cstddef>
#include <cstdint>

// The entropy file (21 bytes: the own-ready count and 20 pool bytes) or null for none. Opens the
// host's /dev/random and reads the 20-byte pool key from it on the event loop.
void random_pool_init(const char* entropy_file);
void random_pool_deinit();
void random_mix_event(const uint8_t* data, size_t len);
// The operating system's random bytes whitened with the pool: its result, 0 or -1.
int random_fill(uint8_t* buf, size_t len);
// Test seam: while a source is set, random_fill gives its bytes alone (fixed values for
// known-answer tests and fuzz targets). Null returns to the pool.
void random_set_test_source(int (*source)(uint8_t* buf, size_t len));
// 1 when the pool key is complete or enough was collected, 0 when not yet, -1 when /dev/random
// cannot be opened.
int random_pool_is_ready();
void random_save_entropy_file();
