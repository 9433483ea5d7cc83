// A multipart upload through the web server (http_stream.h): the input's first line is the
// request's Content-Type (with its boundary), the rest the body, sent as one POST to /f with its
// exact Content-Length; a form feed in the body splits it into chunks that arrive one by one
// (and is not sent). The handler on /f reads the upload as the certificate upload page does:
// the file from its start, and its last line as the PKCS#12 pass phrase.
//
// The upload, when one arrives, is bytes of the body in their order and within the upload
// limit, its file name one line; the pass phrase at most 64 bytes. After the connection the
// checks of http_stream.h.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/files.h"
#include "http_stream.h"
#include "web/httpd.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "multipart: %s\n", what);
  abort();
}

std::string body;  // the body as sent, for the handler's check

int handle(HttpConnection& r) {
  if (r.uploadFd < 0) return 0;
  if (r.uploadName.find('\n') != std::string::npos) fail("a file name beyond its line");
  struct stat st {};
  if (fstat(r.uploadFd, &st) != 0 || st.st_size > kMaxUpload) fail("an upload beyond its limit");
  if (lseek(r.uploadFd, 0, SEEK_SET) != 0) fail("the upload cannot be read from its start");
  std::string upload;
  char chunk[4096];
  for (ssize_t n; (n = ::read(r.uploadFd, chunk, sizeof chunk)) > 0;) upload.append(chunk, size_t(n));
  if (off_t(upload.size()) != st.st_size) fail("the upload is not handed over whole");
  if (body.find(upload) == std::string::npos) fail("an upload that is no part of the body");
  char phrase[65];
  memset(phrase, 'x', sizeof phrase);
  if (readLastLine(r.uploadFd, phrase, sizeof phrase) == 1) {
    phrase[strcspn(phrase, "\r\n")] = 0;
    if (strlen(phrase) > 64) fail("a pass phrase longer than its line");
  }
  return 0;  // a 500 reply: the upload was read
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (fuzz::setUpServer(handle), true);
  (void)ready;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string type = input.substr(0, eol == std::string::npos ? size : eol);
  const std::string chunks = eol == std::string::npos ? std::string() : input.substr(eol + 1);
  body.clear();
  for (char c : chunks)
    if (c != '\f') body += c;
  if (type.find_first_of("\r\f") != std::string::npos) return 0;  // one header line, sent whole
  const std::string request = "POST /f HTTP/1.1\r\nConnection: keep-alive\r\nContent-Type: " + type +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + chunks;
  fuzz::serveChecked(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  return 0;
}
