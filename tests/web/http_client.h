#pragma once
// The client's side of the web server's unit tests: a connection's other end that sends
// requests and reads replies, each with a time limit, so a fault cannot hang a test.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace webtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The "name=value" lines of a text.
inline std::map<std::string, std::string> fieldsOf(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at < body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    const std::string line = body.substr(at, end - at);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  return out;
}

// A reply as it arrived.
struct Reply {
  int status = -1;   // -1: not a byte came; 0: a body without status line (HTTP/0.9)
  std::string head;  // status line and header lines, the blank line included
  std::string body;

  bool has(std::string_view text) const { return head.find(text) != std::string::npos; }
  std::map<std::string, std::string> fields() const { return fieldsOf(body); }
};

// A whole stream as a reply.
inline Reply parse(const std::string& raw) {
  Reply r;
  if (raw.empty()) return r;
  const size_t blank = raw.find("\r\n\r\n");
  if (raw.compare(0, 9, "HTTP/1.1 ") != 0 || blank == std::string::npos) {
    r.status = 0;
    r.body = raw;
    return r;
  }
  r.status = atoi(raw.c_str() + 9);
  r.head = raw.substr(0, blank + 4);
  r.body = raw.substr(blank + 4);
  return r;
}

// The client's end of a connection.
class Client {
public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // All bytes, as long as the server keeps taking them.
  bool send(std::string_view bytes, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(size_t(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT, 0};
      const int left = msLeft(end);
      if (left <= 0 || poll(&p, 1, left) < 0) return false;
    }
    return true;
  }

  // One reply: its header, then Content-Length bytes or everything up to the close.
  Reply reply(std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    size_t blank;
    while ((blank = buffer_.find("\r\n\r\n")) == std::string::npos && more(end)) {
    }
    if (blank == std::string::npos) return parse(take(buffer_.size()));
    Reply r = parse(take(blank + 4));
    const size_t length = r.head.find("\r\nContent-Length: ");
    if (length == std::string::npos) {
      while (more(end)) {
      }
      r.body = take(buffer_.size());
    } else {
      const size_t n = size_t(atoll(r.head.c_str() + length + 18));
      while (buffer_.size() < n && more(end)) {
      }
      r.body = take(std::min(n, buffer_.size()));
    }
    return r;
  }

  // At least n bytes (or what came before the close).
  std::string atLeast(size_t n, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (buffer_.size() < n && more(end)) {
    }
    return take(buffer_.size());
  }

  // Everything up to the close; false when the stream did not end in time.
  bool readToClose(std::string& out, std::chrono::milliseconds limit = 30s) {
    const auto end = Clock::now() + limit;
    while (more(end)) {
    }
    out = take(buffer_.size());
    return closed_;
  }

  // Whether the server ends the stream within limit without a byte.
  bool closesSilently(std::chrono::milliseconds limit = 30s) {
    std::string rest;
    return readToClose(rest, limit) && rest.empty();
  }

private:
  static int msLeft(Clock::time_point end) {
    return int(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  }
  // One read into the buffer: false at the close or when the time is up.
  bool more(Clock::time_point end) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    const int left = msLeft(end);
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buffer_.append(chunk, size_t(n));
    // A server that ends with input unread resets the stream: closed as well.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
  }
  std::string take(size_t n) {
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  int fd_;
  std::string buffer_;
  bool closed_ = false;
};

template <typename Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The process's open descriptors, each with what it names.
inline std::set<std::string> openDescriptors() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    out.insert(entry.path().filename().string() + " " +
               std::filesystem::read_symlink(entry.path(), error).string());
  }
  return out;
}

}  // namespace webtest
