#pragma once
// The byte container passed between the I/O layers: it owns a heap block it
// allocated itself, or lies over storage that belongs to somebody else.
// It never grows behind the caller's back: writes are clipped to the capacity.
#include <cstdint>

class Buffer {
public:
  char* storage;     // start of the block; null when there is none
  int32_t capacity;  // size of the block in bytes
  uint32_t owned;    // 1: allocated here and freed by release/alloc; 0: foreign
  char* cursor;      // start of the content
  int32_t length;    // content bytes from cursor

  Buffer() { init(); }
  ~Buffer() { release(); }
  Buffer(const Buffer&) = delete;             // use assign: a copy would free twice
  Buffer& operator=(const Buffer&) = delete;

  // All fields zero: no block, not owned, empty.
  Buffer& init();
  // Content empty again, cursor at the start of the block; the block stays.
  Buffer& rewind();
  // Frees an owned block, forgets a foreign one, zeroes every field.
  // Returns the former block pointer.
  char* release();
  // Empties the buffer and makes it own at least size bytes; a large enough
  // owned block is kept. 1 on success, 0 when the heap is exhausted (the
  // buffer is then left without a block).
  int alloc(int size);
  // printf into the room behind the content; the content grows by what fits
  // (a truncated print keeps its terminating zero as the last content byte).
  // Returns the count the print needed, negative on a format error.
  int appendf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Replaces this buffer's content by an owned copy of the other's content.
  // The other may be this buffer or lie over this buffer's block.
  int assign(const Buffer& other);

  // Bytes left between the end of the content and the end of the block.
  int32_t room() const;
};
