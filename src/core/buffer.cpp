#include "core/buffer.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/task.h"

namespace {

// The heap block for size bytes; a zero-sized request still gets a block of
// its own so that an empty owned buffer is distinguishable from none.
char* newBlock(int size) {
  if (size < 0) return nullptr;
  return static_cast<char*>(std::malloc(size > 0 ? static_cast<size_t>(size) : 1));
}

void memFault(int size) {
  std::fprintf(stderr, "FATAL ERROR MEM FAULT size:%d %s !!\n", size, Task::currentName());
}

}  // namespace

Buffer& Buffer::init() {
  storage = nullptr;
  capacity = 0;
  owned = 0;
  cursor = nullptr;
  length = 0;
  return *this;
}

Buffer& Buffer::rewind() {
  cursor = storage;
  length = 0;
  return *this;
}

char* Buffer::release() {
  char* former = storage;
  if (owned == 1) std::free(storage);
  init();
  return former;
}

int Buffer::alloc(int size) {
  if (storage && owned == 1) {
    if (size >= 0 && capacity >= size) {
      rewind();
      return 1;
    }
    std::free(storage);
  }
  // A foreign block is only forgotten.
  init();
  char* block = newBlock(size);
  if (!block) {
    memFault(size);
    return 0;
  }
  storage = cursor = block;
  capacity = size;
  owned = 1;
  return 1;
}

int32_t Buffer::room() const {
  if (!storage || !cursor) return 0;
  // Measured from the block's end: a parser may have moved the cursor forward.
  long left = (storage + capacity) - (cursor + length);
  return left > 0 ? static_cast<int32_t>(left) : 0;
}

int Buffer::appendf(const char* format, ...) {
  int32_t space = room();
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(space > 0 ? cursor + length : nullptr, static_cast<size_t>(space), format, args);
  va_end(args);
  if (n > 0) length += n <= space ? n : space;
  return n;
}

int Buffer::assign(const Buffer& other) {
  int size = other.length > 0 ? other.length : 0;
  // Copy into a fresh block before letting go of the old one: the source may
  // be this buffer or lie inside its block.
  char* block = newBlock(size);
  if (!block) {
    release();
    memFault(size);
    return 0;
  }
  if (size > 0) std::memcpy(block, other.cursor, static_cast<size_t>(size));
  release();
  storage = cursor = block;
  capacity = size;
  owned = 1;
  length = size;
  return 1;
}
