#pragma once
// The supplicant's thin layer over the system library: clocks, randomness, files, memory and the
// small string helpers every module uses.
#include <cstddef>
#include <cstdint>

// A time value: seconds and microseconds (0..999999).
struct wpa_os_time {
  int32_t sec;
  int32_t usec;
};

void wpa_os_sleep(int seconds, int microseconds);

// The calendar clock (time stamps shown to the operator) and the relative clock (CLOCK_MONOTONIC:
// every timer, age and expiry). 0, or -1 when the clock cannot be read.
int wpa_os_wall_time(wpa_os_time* out);
int wpa_os_rel_time(wpa_os_time* out);
// a - b, borrowing one second when the microseconds go negative.
void wpa_os_time_sub(const wpa_os_time* a, const wpa_os_time* b, wpa_os_time* out);
// 1 when a is before b.
int wpa_os_time_before(const wpa_os_time* a, const wpa_os_time* b);

// The clock seam: offsets added to what the two clocks read, so tests step the calendar clock or
// advance the relative one without touching the host's clock or sleeping. Both start at zero.
void wpa_os_step_wall_time(int64_t microseconds);
void wpa_os_advance_rel_time(int64_t microseconds);
// Holds the relative clock where it stands (advances still move it), so a test can check an
// exact boundary; 0 lets it run again. The reset lets it run and clears both offsets.
void wpa_os_hold_rel_time(int hold);
void wpa_os_reset_clock_offsets();

// length bytes from the host's /dev/urandom; 0, or -1 on a short read or when it cannot be opened.
int wpa_os_random_bytes(void* buffer, size_t length);
unsigned long wpa_os_random();

char* wpa_os_absolute_path(const char* path);
// The whole file in a new heap block (free()); null on any failure.
char* wpa_os_read_file(const char* path, size_t* length);
int wpa_os_daemonize(const char* pid_file);
void wpa_os_remove_pid_file(const char* pid_file);
int wpa_os_startup();
void wpa_os_shutdown();

void* wpa_alloc_zeroed(size_t n);
// Null when count * size overflows 32 bits.
void* wpa_alloc_array(size_t count, size_t size);
void* wpa_realloc_array(void* block, size_t count, size_t size);
// Copies at most size - 1 characters and terminates when size > 0; returns the source's length.
size_t wpa_str_copy_bounded(char* destination, const char* source, size_t size);
// 0 when the two areas are equal; the time taken does not depend on where they differ.
int wpa_const_time_compare(const void* a, const void* b, size_t length);
// Wipes (in a way the compiler keeps) and frees; null is accepted.
void wpa_clear_free(void* block, size_t length);
void wpa_clear_free_string(char* text);
// An interface name of 1 to 15 characters into a 16-byte field (zero-filled after it); 0, or -1
// for an empty or longer name, which is never cut to another interface's name.
int wpa_os_ifname_copy(char* field, const char* ifname);
// Wipes an area in a way the compiler keeps.
void wpa_wipe(void* block, size_t length);
