// The parameter-file line reader: each input line applied as a stored value
// (the file at start-up) and as an upload, through the whole table.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "params/pfile.h"
#include "params/ptable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    fuzz::root();
    ptable::build();
    atexit(ptable::destroyAll);  // the table lives for the process; freed for the leak check
    return true;
  }();
  (void)ready;
  const char* text = reinterpret_cast<const char*>(data);
  ParamLine parsed;
  for (bool upload : {false, true}) {
    size_t start = 0;
    while (start < size) {
      const void* nl = memchr(text + start, '\n', size - start);
      const size_t end = nl ? size_t(static_cast<const char*>(nl) - text) : size;
      const size_t length = end - start;
      // Each line in a buffer of its own length, so a read past it is caught.
      char* line = new char[length ? length : 1];
      memcpy(line, text + start, length);
      if (length <= kMaxParamLine) {
        parseParamLine(line, length, &parsed);
        applyParamLine(line, length, upload);
      }
      delete[] line;
      start = end + 1;
    }
  }
  return 0;
}
