#pragma once
// The supplicant's one message output: every operator message and control event goes to the
// registered callback (the control interface's monitors) and nowhere else.
#include <cstddef>

enum {
  WPA_MSG_EXCESSIVE = 0,
  WPA_MSG_MSGDUMP = 1,
  WPA_MSG_DEBUG = 2,
  WPA_MSG_INFO = 3,
  WPA_MSG_WARNING = 4,
  WPA_MSG_ERROR = 5,
};

// Called with (context, level, type, text, length): the context is the interface the message
// belongs to (or null), the type is always 0, the text is terminated and the length excludes
// the terminator.
typedef void (*wpa_message_fn)(void* context, int level, int type, const char* text, size_t length);

const char* wpa_level_name(int level);
int wpa_level_by_name(const char* name);

void wpa_set_message_callback(wpa_message_fn callback);
// A second receiver of every message beside the callback (a harness printing what the monitors
// get); the control interface never replaces it.
void wpa_set_message_tap(wpa_message_fn tap);
void wpa_message(void* context, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void wpa_message_ctrl_only(void* context, int level, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
