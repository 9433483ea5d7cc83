#pragma once
// The supplicant's one event loop: socket handlers, timers sorted by expiry and process signals
// turned into ordinary callbacks. One loop per process, its state one static record; only the
// supplicant's thread calls these operations.
#include <cstddef>

typedef void (*eloop_sock_fn)(int sock, void* eloop_ctx, void* sock_ctx);
typedef void (*eloop_timeout_fn)(void* eloop_ctx, void* user_ctx);
typedef void (*eloop_signal_fn)(int sig, void* signal_ctx);

// "Any context" for eloop_remove_timeouts.
#define ELOOP_ALL_CTX (reinterpret_cast<void*>(-1))

enum { ELOOP_EVENT_READ = 0, ELOOP_EVENT_WRITE = 1, ELOOP_EVENT_EXCEPTION = 2 };

int eloop_init();
// Descriptors 0..FD_SETSIZE-1 only; 0 or -1.
int eloop_register_sock(int sock, int table, eloop_sock_fn handler, void* eloop_ctx, void* sock_ctx);
int eloop_register_reader(int sock, eloop_sock_fn handler, void* eloop_ctx, void* sock_ctx);
void eloop_unregister_sock(int sock, int table);
void eloop_unregister_reader(int sock);

// A timer relative to the relative clock. 0 (also for a negative or overflowing time, which
// registers nothing), -1 when the clock cannot be read or memory is short.
int eloop_add_timeout(int secs, int usecs, eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx);
int eloop_remove_timeouts(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx);
int eloop_cancel_timer_remaining(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx,
                                 struct wpa_os_time* remaining);
int eloop_timeout_pending(eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx);
int eloop_shorten_timeout(int secs, int usecs, eloop_timeout_fn handler, void* eloop_ctx, void* user_ctx);

// The previous disposition of the signal is kept and put back by eloop_destroy.
int eloop_register_signal(int sig, eloop_signal_fn handler, void* user_ctx);
int eloop_register_terminate_signals(eloop_signal_fn handler, void* user_ctx);
int eloop_register_reconfig_signal(eloop_signal_fn handler, void* user_ctx);

// The registered sockets of the three tables and the pending timers (what a test compares to see
// that a failed operation left no registration behind).
int eloop_registration_count();

void eloop_run();
void eloop_terminate();
void eloop_destroy();
// Blocks until the descriptor is readable: select()'s result, the descriptor itself when it is
// negative, -1 for one of FD_SETSIZE or more.
int eloop_wait_for_read(int sock);
