/*
 * Formats each message once into a heap buffer and hands the text to the tap first and then to the
 * callback. Both receivers are file-level pointers that the two setters replace. The buffer is
 * wiped before it is freed. With neither receiver set, wpa_message still formats and discards the
 * text, while wpa_message_ctrl_only returns before formatting.
 */
#include "utils/message.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include "utils/os.h"

namespace {

wpa_message_fn messageCallback;
wpa_message_fn messageTap;

const char* const kLevelNames[] = {"EXCESSIVE", "MSGDUMP", "DEBUG", "INFO", "WARNING", "ERROR"};

// vsnprintf consumes the argument list, so the measuring call gets a copy and the original formats
// into a buffer one byte longer than the measured length. A format error or a failed allocation
// drops the message without notice.
void deliver(void* context, int level, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  const size_t size = static_cast<size_t>(length) + 1;
  char* text = static_cast<char*>(malloc(size));
  if (!text) return;
  vsnprintf(text, size, format, args);
  if (messageTap) messageTap(context, level, 0, text, static_cast<size_t>(length));
  if (messageCallback) messageCallback(context, level, 0, text, static_cast<size_t>(length));
  wpa_clear_free(text, size);
}

}  // namespace

const char* wpa_level_name(int level) {
  // Any level outside 0..5 is named "?".
  return level >= 0 && level <= WPA_MSG_ERROR ? kLevelNames[level] : "?";
}

// Names match without regard to case, so "debug" gives 2; an unknown name gives -1.
int wpa_level_by_name(const char* name) {
  for (int level = 0; level <= WPA_MSG_ERROR; level++) {
    if (strcasecmp(name, kLevelNames[level]) == 0) return level;
  }
  return -1;
}

void wpa_set_message_callback(wpa_message_fn callback) { messageCallback = callback; }

void wpa_set_message_tap(wpa_message_fn tap) { messageTap = tap; }

void wpa_message(void* context, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  deliver(context, level, format, args);
  va_end(args);
}

void wpa_message_ctrl_only(void* context, int level, const char* format, ...) {
  if (!messageCallback && !messageTap) return;
  va_list args;
  va_start(args, format);
  deliver(context, level, format, args);
  va_end(args);
}
