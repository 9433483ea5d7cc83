/*
 * Manages wpa_bytebuf, whose header and data normally share one calloc'd block, with data pointing
 * just past the header. Callers make room with wpa_bytebuf_reserve and then write with extend,
 * append_data or put_u8, which never grow the buffer and abort on overflow. join and pad_front
 * consume their inputs and return a new buffer, releasing the old ones even when allocation fails.
 */
#include "utils/bytebuf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/os.h"
#include "utils/text.h"

wpa_bytebuf* wpa_bytebuf_create(size_t n) {
  if (n > SIZE_MAX - sizeof(wpa_bytebuf)) return nullptr;
  // calloc zeroes the data room, so bytes claimed by extend without being written read as zero.
  auto* buf = static_cast<wpa_bytebuf*>(calloc(1, sizeof(wpa_bytebuf) + n));
  if (!buf) return nullptr;
  buf->capacity = n;
  buf->data = reinterpret_cast<uint8_t*>(buf + 1);
  return buf;
}

int wpa_bytebuf_reserve(wpa_bytebuf** bufp, size_t n) {
  wpa_bytebuf* buf = *bufp;
  if (!buf) {
    *bufp = wpa_bytebuf_create(n);
    return *bufp ? 0 : -1;
  }
  if (n <= buf->capacity - buf->used) return 0;
  if (n > SIZE_MAX - sizeof(wpa_bytebuf) - buf->used) return -1;
  const size_t capacity = buf->used + n;
  if (buf->flags & WPA_BYTEBUF_SEPARATE_DATA) {
    auto* data = static_cast<uint8_t*>(realloc(buf->data, capacity));
    if (!data) return -1;
    buf->data = data;
  } else {
    // Growing the shared block can move the header, so data is recomputed from the new address and
    // *bufp is updated; any other pointer to the old buffer is stale afterwards.
    auto* grown = static_cast<wpa_bytebuf*>(realloc(buf, sizeof(wpa_bytebuf) + capacity));
    if (!grown) return -1;
    buf = grown;
    buf->data = reinterpret_cast<uint8_t*>(buf + 1);
  }
  // Only the new tail is zeroed: capacity 8 grown to 20 clears bytes 8 to 19.
  memset(buf->data + buf->capacity, 0, capacity - buf->capacity);
  buf->capacity = capacity;
  *bufp = buf;
  return 0;
}

uint8_t* wpa_bytebuf_extend(wpa_bytebuf* buf, size_t n) {
  if (n > buf->capacity - buf->used) {
    fprintf(stderr, "wpa_bytebuf_extend: capacity %zu used %zu request %zu\n", buf->capacity, buf->used, n);
    abort();
  }
  uint8_t* start = buf->data + buf->used;
  buf->used += n;
  return start;
}

void wpa_bytebuf_append_data(wpa_bytebuf* buf, const void* bytes, size_t n) {
  uint8_t* start = wpa_bytebuf_extend(buf, n);
  // With null bytes the n bytes are still claimed and keep whatever the room held.
  if (bytes && n) memcpy(start, bytes, n);
}

void wpa_bytebuf_put_u8(wpa_bytebuf* buf, uint8_t byte) { *wpa_bytebuf_extend(buf, 1) = byte; }

void wpa_bytebuf_release(wpa_bytebuf* buf) {
  if (!buf) return;
  if (buf->flags & WPA_BYTEBUF_SEPARATE_DATA) free(buf->data);
  free(buf);
}

void wpa_bytebuf_release_clear(wpa_bytebuf* buf) {
  if (!buf) return;
  wpa_wipe(buf->data, buf->used);
  wpa_bytebuf_release(buf);
}

wpa_bytebuf* wpa_bytebuf_from_data(const void* bytes, size_t n) {
  wpa_bytebuf* buf = wpa_bytebuf_create(n);
  if (buf) wpa_bytebuf_append_data(buf, bytes, n);
  return buf;
}

wpa_bytebuf* wpa_bytebuf_clone(const wpa_bytebuf* buf) {
  return buf ? wpa_bytebuf_from_data(buf->data, buf->used) : nullptr;
}

wpa_bytebuf* wpa_bytebuf_join(wpa_bytebuf* a, wpa_bytebuf* b) {
  if (!b) return a;
  const size_t alen = wpa_bytebuf_len(a);
  // If the two lengths together overflow size_t, the result is null, and both inputs are still
  // released below.
  wpa_bytebuf* joined = alen > SIZE_MAX - b->used ? nullptr : wpa_bytebuf_create(alen + b->used);
  if (joined) {
    if (a) wpa_bytebuf_append_data(joined, a->data, a->used);
    wpa_bytebuf_append_data(joined, b->data, b->used);
  }
  wpa_bytebuf_release(a);
  wpa_bytebuf_release(b);
  return joined;
}

wpa_bytebuf* wpa_bytebuf_pad_front(wpa_bytebuf* buf, size_t n) {
  if (!buf || buf->used >= n) return buf;
  wpa_bytebuf* padded = wpa_bytebuf_create(n);
  if (padded) {
    // Example: 3 used bytes padded to 5 give two zero bytes followed by the original three.
    memset(wpa_bytebuf_extend(padded, n - buf->used), 0, n - buf->used);
    wpa_bytebuf_append_data(padded, buf->data, buf->used);
  }
  wpa_bytebuf_release(buf);
  return padded;
}

wpa_bytebuf* wpa_bytebuf_from_hex(const char* text) {
  const size_t digits = strlen(text);
  if (digits % 2) return nullptr;
  wpa_bytebuf* buf = wpa_bytebuf_create(digits / 2);
  if (!buf) return nullptr;
  if (wpa_hex_to_bin(text, wpa_bytebuf_extend(buf, digits / 2), digits / 2) < 0) {
    wpa_bytebuf_release(buf);
    return nullptr;
  }
  return buf;
}
