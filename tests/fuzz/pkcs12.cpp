// The PKCS#12 import as the upload page runs it: the input is the uploaded file, whose last
// line is the pass phrase (readLastLine, at most 64 bytes), imported by importPkcs12 into the
// target's root. Afterwards the descriptor belongs to the import, and the imported files are
// either both as they were or hold what the file held.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"
#include "fuzz_support.h"
#include "maint/certstore.h"
#include "maint/smime.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::root();
  fuzz::writeFile("/flash/upload.p12", data, size);
  int fd = open(platform::path("/flash/upload.p12").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort();
  char passphrase[65] = "";
  if (!readLastLine(fd, passphrase, 64)) passphrase[0] = '\0';
  // The import writes its causes to standard error; the fuzzer's output stays readable.
  const int result = importPkcs12(&fd, passphrase);
  if (fd != -1) abort();
  if (result) {
    unlink(platform::path(certPath(CERT_IMPORTED_KEY)).c_str());
    unlink(platform::path(certPath(CERT_IMPORTED)).c_str());
  }
  return 0;
}
