#pragma once
// Page generators: a page produced by code runs in a task of its own and writes into a pipe,
// whose read end the page's handler gives the connection to copy to the client meanwhile.
//
//   auto* s = new PageStreamer("InfoGen");
//   s->generator = [](PageStreamer& out) { out.printf("%d\n", 42); };
//   const int fd = s->readEnd();
//   if (s->start(TASK_STACK) < 0) { delete s; ... }
//   return (fd << 8) | PIPE_READ;
#include <cstdarg>
#include <functional>
#include <string>

#include "core/task.h"

class PageStreamer : public Task {
public:
  // Makes the pipe; both ends -1 when it cannot be made.
  explicit PageStreamer(const char* name);
  ~PageStreamer() override;

  // The read end, the connection's from now on.
  int readEnd() const { return readFd_; }
  // Writes all bytes, waiting at most 60 s for room each time: 0, or -1 when the reader is
  // gone or slower than that.
  int write(const void* data, int length);
  // A formatted text of any length, written whole.
  int printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  int bytesWritten() const { return written_; }

  std::function<void(PageStreamer&)> generator;

protected:
  // Runs the generator, then closes the write end: the page is complete.
  void run() override;

private:
  int written_ = 0;
  int readFd_ = -1;
  int writeFd_ = -1;
  char line_[4096];
};

// A generator that works on one file or folder.
class FileStreamer : public PageStreamer {
public:
  FileStreamer(const char* name, const char* path);
  const std::string& path() const { return path_; }

private:
  std::string path_;
};
