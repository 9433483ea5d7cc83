#pragma once
// The supplicant's growable byte buffer: a header followed, as a rule, by its data in the same
// heap block. A null buffer pointer is valid wherever a buffer may be absent.
#include <cstddef>
#include <cstdint>

enum { WPA_BYTEBUF_SEPARATE_DATA = 0x1 };

struct wpa_bytebuf {
  size_t capacity;  // bytes of data room
  size_t used;
  uint8_t* data;
  unsigned flags;  // WPA_BYTEBUF_SEPARATE_DATA: the data is a heap block of its own
};

inline const uint8_t* wpa_bytebuf_head(const wpa_bytebuf* buf) { return buf->data; }
inline uint8_t* wpa_bytebuf_mhead(wpa_bytebuf* buf) { return buf->data; }
inline size_t wpa_bytebuf_len(const wpa_bytebuf* buf) { return buf ? buf->used : 0; }
inline size_t wpa_bytebuf_room(const wpa_bytebuf* buf) { return buf->capacity - buf->used; }

wpa_bytebuf* wpa_bytebuf_create(size_t n);
// Makes room for n more bytes, growing to exactly used + n; creates the buffer when *buf is
// null. 0, or -1 with the buffer unchanged.
int wpa_bytebuf_reserve(wpa_bytebuf** buf, size_t n);
// Adds n to the used length and returns where those bytes start. The room must have been made
// first: going past the capacity is a caller's fault and aborts the process.
uint8_t* wpa_bytebuf_extend(wpa_bytebuf* buf, size_t n);
void wpa_bytebuf_append_data(wpa_bytebuf* buf, const void* bytes, size_t n);
void wpa_bytebuf_put_u8(wpa_bytebuf* buf, uint8_t byte);
void wpa_bytebuf_release(wpa_bytebuf* buf);
// Wipes the used bytes before releasing (key material).
void wpa_bytebuf_release_clear(wpa_bytebuf* buf);
wpa_bytebuf* wpa_bytebuf_clone(const wpa_bytebuf* buf);
wpa_bytebuf* wpa_bytebuf_from_data(const void* bytes, size_t n);
// a's bytes then b's in a new buffer; both are released. With b null, a is returned as it is.
wpa_bytebuf* wpa_bytebuf_join(wpa_bytebuf* a, wpa_bytebuf* b);
// At least n bytes, zeros in front; the old buffer is released when a new one is made.
wpa_bytebuf* wpa_bytebuf_pad_front(wpa_bytebuf* buf, size_t n);
wpa_bytebuf* wpa_bytebuf_from_hex(const char* text);
