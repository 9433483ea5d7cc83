/*
 * Lets code produce a page while the connection copies it to the client. Each PageStreamer owns a
 * pipe. The connection takes the read end, and the task's run calls the generator, then closes the
 * write end so the reader sees the page's end. write waits for room itself, at most 60 s each
 * time, because the write end is non-blocking. printf formats into the member line buffer, or into
 * a heap buffer for longer text.
 */
#include "web/htmlstrm.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
constexpr int kWriteWaitMs = 60000;
}

PageStreamer::PageStreamer(const char* name) : Task(name) {
  int ends[2];
  // On failure both ends stay -1.
  if (pipe2(ends, O_CLOEXEC) != 0) {
    fprintf(stderr, "%s:%d pipe failed: %s\n", "htmlstrm", 24, strerror(errno));
    return;
  }
  readFd_ = ends[0];
  writeFd_ = ends[1];
  // The waits for room are ours, with their limit.
  fcntl(writeFd_, F_SETFL, fcntl(writeFd_, F_GETFL) | O_NONBLOCK);
}

PageStreamer::~PageStreamer() {
  // Only when run never closed it; the read end belongs to the connection.
  if (writeFd_ >= 0) ::close(writeFd_);
}

void PageStreamer::run() {
  if (generator) generator(*this);
  int rc;
  do rc = ::close(writeFd_);
  while (rc != 0 && errno == EINTR);
  writeFd_ = -1;
}

int PageStreamer::write(const void* data, int length) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    pollfd out = {writeFd_, POLLOUT, 0};
    int ready;
    do ready = poll(&out, 1, kWriteWaitMs);
    while (ready < 0 && errno == EINTR);
    // A timeout, an error or a gone reader ends the write; bytes already accepted stay counted in
    // written_.
    if (ready <= 0 || (out.revents & (POLLERR | POLLNVAL))) return -1;
    const ssize_t n = ::write(writeFd_, bytes, size_t(length));
    if (n < 0) {
      // Room may still be too little for the whole rest, so it waits again.
      if (errno == EAGAIN || errno == EINTR) continue;
      return -1;
    }
    written_ += int(n);
    bytes += n;
    length -= int(n);
  }
  return 0;
}

int PageStreamer::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf consumes args; the copy allows a second pass.
  va_copy(again, args);
  const int n = vsnprintf(line_, sizeof line_, format, args);
  va_end(args);
  int result = -1;
  if (n >= 0 && size_t(n) < sizeof line_) {
    result = write(line_, n);
  } else if (n >= 0) {
    // Longer than the line buffer: formatted again into room of its size.
    std::vector<char> text(size_t(n) + 1);
    vsnprintf(text.data(), text.size(), format, again);
    result = write(text.data(), n);
  }
  va_end(again);
  return result;
}

FileStreamer::FileStreamer(const char* name, const char* path)
    : PageStreamer(name), path_(path ? path : "") {}
