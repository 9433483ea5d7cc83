// One connection's byte stream through the web server (http_stream.h): pipelined requests with
// their form and multipart bodies; a form feed in the input splits it into chunks that arrive
// one by one. A test handler on /f reads the request as page handlers do (form fields,
// parameters from the form, the upload) and answers as its field "r" says.
//
// The client's close must end every wait for request bytes at once. After the connection:
// no connection task counted, no task or descriptor left over, kept-alive replies carry their length,
// the form data as it arrived; parameters the form changed go back to their defaults.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http_stream.h"
#include "web/httpd.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "http_request: %s\n", what);
  abort();
}

// A descriptor holding text, read from its start; its kind as a handler returns it.
int textFd(const std::string& text, bool pipe) {
  int fds[2];
  if (pipe) {
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("no pipe");
  } else {
    fds[0] = fds[1] = memfd_create("reply", MFD_CLOEXEC);
    if (fds[0] < 0) fail("no memfd");
  }
  if (::write(fds[1], text.data(), text.size()) != ssize_t(text.size())) fail("cannot fill the reply");
  if (pipe) ::close(fds[1]);
  else lseek(fds[0], 0, SEEK_SET);
  return fds[0];
}

int handle(HttpConnection& r) {
  const bool form = r.formStart && r.formEnd > r.formStart;
  const std::string arrived = form ? std::string(r.formStart, r.formEnd) : std::string();
  const char* first = r.formArg("a");
  r.formArg("ip");
  r.formArg("sys_name");
  if (r.cookie) r.formArg("id", r.cookie);
  const char* answer = r.formArg("r");
  uint32_t mask = 0;
  r.setParamsFromForm(nullptr, nullptr);
  r.setParamsFromForm("Port_on", &mask);
  if (form && arrived != std::string(r.formStart, r.formEnd)) fail("the form data changed");
  // The first value stays valid while later ones are decoded.
  if (first && strlen(first) > arrived.size()) fail("a form value longer than the form");

  if (r.uploadFd >= 0) {
    struct stat st {};
    if (fstat(r.uploadFd, &st) != 0 || st.st_size > kMaxUpload) fail("an upload beyond its limit");
    char chunk[4096];
    off_t total = 0;
    for (ssize_t n; (n = ::read(r.uploadFd, chunk, sizeof chunk)) > 0;) total += n;
    if (total != st.st_size) fail("the upload is not handed over from its start");
    // A lone CR stays inside a line; an LF always ends it.
    if (r.uploadName.find('\n') != std::string::npos) fail("a file name beyond its line");
  }

  // The first byte of field "r" picks the answer, '0' to '5' (modulo 6) as below.
  switch (answer && *answer ? uint8_t(*answer) % 6 : 5) {
    case 0: return 0;  // a failure: 500
    case 1: return 1;  // the page's own file
    case 2: return textFd("", false) << 8 | FILE_READ;
    case 3: return textFd(std::string(9000, 'g'), true) << 8 | PIPE_READ;  // two output windows
    case 4: return textFd("<p>page</p>\n", false) << 8 | BUFFER_READ;
    default: return textFd("handled\n", false) << 8 | FILE_READ;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::setUpServer(handle), true);
  (void)ready;
  fuzz::serveChecked(data, size);
  return 0;
}
