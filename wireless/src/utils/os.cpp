/*
 * Wraps the system library for clocks, randomness, files, process control and memory. Each clock
 * is a host reading in microseconds plus an atomic offset, converted to a seconds/microseconds
 * pair whose seconds must fit in 32 bits. The relative clock can be frozen at a recorded monotonic
 * reading, and then only advances move it. The array allocators cap sizes at 32 bits and never ask
 * for zero bytes, and the clear-free helpers wipe with explicit_bzero before freeing.
 */
#include "utils/os.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace {

// Offsets of the clock seam in microseconds. Atomic: a test may step them from its own thread
// while the supplicant's thread reads the clocks.
std::atomic<int64_t> wallOffset{0};
std::atomic<int64_t> relOffset{0};
// The host's monotonic reading the relative clock is held at, in microseconds; -1 when it runs.
std::atomic<int64_t> relHeldAt{-1};

// Splits with floor semantics, because C++ division truncates toward zero: -1500000 first gives
// sec -1 and usec -500000, which is corrected to sec -2 and usec 500000. Seconds outside the int32
// range give -1 and leave out untouched.
int fromMicroseconds(int64_t us, wpa_os_time* out) {
  int64_t sec = us / 1000000;
  int64_t usec = us % 1000000;
  if (usec < 0) {
    usec += 1000000;
    sec -= 1;
  }
  if (sec > INT32_MAX || sec < INT32_MIN) return -1;
  out->sec = static_cast<int32_t>(sec);
  out->usec = static_cast<int32_t>(usec);
  return 0;
}

// Nanoseconds are truncated to whole microseconds. -1 marks a failed read, so readClock treats any
// negative reading as a failure.
int64_t hostMicroseconds(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int readClock(clockid_t clock, int64_t offset, wpa_os_time* out) {
  const int64_t us = hostMicroseconds(clock);
  return us < 0 ? -1 : fromMicroseconds(us + offset, out);
}

}  // namespace

void wpa_os_sleep(int seconds, int microseconds) {
  if (seconds) sleep(static_cast<unsigned>(seconds));
  if (microseconds) usleep(static_cast<useconds_t>(microseconds));
}

int wpa_os_wall_time(wpa_os_time* out) { return readClock(CLOCK_REALTIME, wallOffset.load(), out); }

// While held, the reading is the stored host value plus the offset, so only
// wpa_os_advance_rel_time moves it; otherwise it is the live monotonic clock plus the offset.
int wpa_os_rel_time(wpa_os_time* out) {
  const int64_t held = relHeldAt.load();
  return held >= 0 ? fromMicroseconds(held + relOffset.load(), out) : readClock(CLOCK_MONOTONIC, relOffset.load(), out);
}

// One borrow is enough only when both usec fields are in 0..999999: 5.200000 - 3.700000 gives 2
// and -500000, which becomes 1.500000.
void wpa_os_time_sub(const wpa_os_time* a, const wpa_os_time* b, wpa_os_time* out) {
  out->sec = a->sec - b->sec;
  out->usec = a->usec - b->usec;
  if (out->usec < 0) {
    out->sec--;
    out->usec += 1000000;
  }
}

int wpa_os_time_before(const wpa_os_time* a, const wpa_os_time* b) {
  return a->sec < b->sec || (a->sec == b->sec && a->usec < b->usec);
}

void wpa_os_step_wall_time(int64_t microseconds) { wallOffset += microseconds; }
void wpa_os_advance_rel_time(int64_t microseconds) { relOffset += microseconds; }
// Each hold re-records the current host reading. If clock_gettime fails, the stored value is -1,
// which leaves the clock running.
void wpa_os_hold_rel_time(int hold) { relHeldAt = hold ? hostMicroseconds(CLOCK_MONOTONIC) : -1; }
void wpa_os_reset_clock_offsets() {
  wallOffset = 0;
  relOffset = 0;
  relHeldAt = -1;
}

// Opens the device on every call. A short read gives -1 even though part of the buffer may already
// be written.
int wpa_os_random_bytes(void* buffer, size_t length) {
  FILE* f = fopen("/dev/urandom", "rb");
  if (!f) {
    printf("Could not open /dev/urandom.\n");
    return -1;
  }
  const size_t got = fread(buffer, 1, length, f);
  fclose(f);
  return got == length ? 0 : -1;
}

unsigned long wpa_os_random() { return static_cast<unsigned long>(random()); }

// Joins a relative path to the working directory. getcwd is retried with a buffer of 128, 256, 512
// and then 1024 bytes, and the loop stops on any error other than ERANGE. The result is a new heap
// string, or null on failure.
char* wpa_os_absolute_path(const char* path) {
  if (!path) return nullptr;
  if (path[0] == '/') return strdup(path);
  size_t size = 128;
  char* cwd = nullptr;
  for (int attempt = 0; attempt < 4; attempt++, size *= 2) {
    char* grown = static_cast<char*>(realloc(cwd, size));
    if (!grown) break;
    cwd = grown;
    if (getcwd(cwd, size)) {
      const size_t total = strlen(cwd) + 1 + strlen(path) + 1;
      char* result = static_cast<char*>(malloc(total));
      if (result) snprintf(result, total, "%s/%s", cwd, path);
      free(cwd);
      return result;
    }
    if (errno != ERANGE) break;
  }
  free(cwd);
  return nullptr;
}

// The size comes from seeking to the end. One extra byte holds a terminator so the data can be
// used as a C string, and the optional length excludes it.
char* wpa_os_read_file(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (!f) return nullptr;
  char* data = nullptr;
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size >= 0 && fseek(f, 0, SEEK_SET) == 0) {
    data = static_cast<char*>(malloc(static_cast<size_t>(size) + 1));
    if (data && fread(data, 1, static_cast<size_t>(size), f) != static_cast<size_t>(size)) {
      free(data);
      data = nullptr;
    }
  }
  fclose(f);
  if (data) {
    data[size] = '\0';
    if (length) *length = static_cast<size_t>(size);
  }
  return data;
}

// The pid file is written by the process that daemon() leaves running. A failure to open that file
// is not reported.
int wpa_os_daemonize(const char* pid_file) {
  if (daemon(0, 0)) {
    perror("daemon");
    return -1;
  }
  if (pid_file) {
    FILE* f = fopen(pid_file, "w");
    if (f) {
      fprintf(f, "%u\n", static_cast<unsigned>(getpid()));
      fclose(f);
    }
  }
  return 0;
}

void wpa_os_remove_pid_file(const char* pid_file) {
  if (pid_file) unlink(pid_file);
}

int wpa_os_startup() { return 0; }
void wpa_os_shutdown() {}

// A zero size asks for one byte, so a successful call always returns a usable non-null block.
void* wpa_alloc_zeroed(size_t n) { return calloc(1, n ? n : 1); }

// The cap is 32 bits regardless of size_t: UINT32_MAX / 65536 is 65535, so count 65536 with size
// 65536 gives null. A zero count or size is raised to 1.
void* wpa_alloc_array(size_t count, size_t size) {
  if (size && count > UINT32_MAX / size) return nullptr;
  return calloc(count ? count : 1, size ? size : 1);
}

// Uses the same 32-bit cap. A zero total asks for one byte, so realloc is never called with size
// 0.
void* wpa_realloc_array(void* block, size_t count, size_t size) {
  if (size && count > UINT32_MAX / size) return nullptr;
  const size_t total = count * size;
  return realloc(block, total ? total : 1);
}

// Returns the full source length, so a result of size or more means the copy was cut. With size 0
// nothing is written.
size_t wpa_str_copy_bounded(char* destination, const char* source, size_t size) {
  const size_t length = strlen(source);
  if (size > 0) {
    const size_t n = length < size - 1 ? length : size - 1;
    memcpy(destination, source, n);
    destination[n] = '\0';
  }
  return length;
}

// Every byte difference is ORed in, so the loop always runs length times, and the volatile reads
// keep the loop from being cut short. A nonzero result means only "different" and gives no
// ordering.
int wpa_const_time_compare(const void* a, const void* b, size_t length) {
  const volatile uint8_t* x = static_cast<const volatile uint8_t*>(a);
  const volatile uint8_t* y = static_cast<const volatile uint8_t*>(b);
  uint8_t result = 0;
  for (size_t i = 0; i < length; i++) result |= x[i] ^ y[i];
  return result;
}

void wpa_wipe(void* block, size_t length) {
  if (block && length) explicit_bzero(block, length);
}

void wpa_clear_free(void* block, size_t length) {
  if (!block) return;
  wpa_wipe(block, length);
  free(block);
}

void wpa_clear_free_string(char* text) {
  if (!text) return;
  // Wipes only up to the terminator.
  wpa_wipe(text, strlen(text));
  free(text);
}

// strnlen stops scanning at 16 bytes, so an unterminated name of 16 or more bytes is not read
// further. "wlan0" gives 5 name bytes followed by 11 zeros.
int wpa_os_ifname_copy(char* field, const char* ifname) {
  size_t len = ifname ? strnlen(ifname, 16) : 0;
  if (len == 0 || len >= 16) return -1;
  memset(field, 0, 16);
  memcpy(field, ifname, len);
  return 0;
}
