#include "http_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/task.h"
#include "core/tlsconn.h"
#include "fuzz_support.h"
#include "pages/pagetable.h"
#include "params/ptable.h"
#include "web/access.h"
#include "web/loginguard.h"

namespace fuzz {

namespace {

// Far below the server's shortest idle limit (5 s): only a wait for bytes takes this long.
constexpr auto kMostPerInput = std::chrono::seconds(3);

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "http_stream: %s\n", what);
  abort();
}

void writeText(const char* path, const std::string& text) {
  fuzz::writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) fail("no /proc/self/fd");
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

// A parameter's value as the parameter file holds it.
std::string printed(Param* p) {
  char* text = nullptr;
  size_t length = 0;
  FILE* f = open_memstream(&text, &length);
  if (!f) fail("no memory stream");
  p->print(f);
  fclose(f);
  std::string value(text, length);
  free(text);
  return value;
}

// Every parameter's value as built, in table order: what a changed one goes back to.
std::vector<std::string>& defaults() {
  static std::vector<std::string> values;
  return values;
}

}  // namespace

void rememberParamDefaults() {
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    defaults().push_back(printed(all[i]));
    all[i]->setModified(false);
  }
}

// Parameters the form changed go back to their defaults, as the parameter file would load them.
void restoreParamDefaults() {
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    if (!all[i]->modified()) continue;
    const std::string& value = defaults()[size_t(i)];
    all[i]->setStored(value.data(), int(value.size()));
    all[i]->setModified(false);
    if (printed(all[i]) != value) fail("a parameter does not go back to its default");
  }
}

namespace {

// The client: writes the stream and shuts its writing end, reading every reply until the server
// closes the connection. A form feed in the input (not sent) ends a chunk: the server has read
// all of it before the next is sent, so requests arrive split where the input says.
void playClient(int fd, const uint8_t* data, size_t size, std::string* replies) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto chunkEnd = [&](size_t from) {
    const void* feed = from < size ? memchr(data + from, '\f', size - from) : nullptr;
    return feed ? size_t(static_cast<const uint8_t*>(feed) - data) : size;
  };
  size_t sent = 0;
  size_t end = chunkEnd(0);
  bool shut = false;
  char chunk[65536];
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (std::chrono::steady_clock::now() > limit) fail("the server neither reads nor ends for 30 s");
    bool waiting = false;  // for the server to read the chunk sent
    if (!shut && sent == end && end < size) {
      int queued = 0;
      if (ioctl(fd, SIOCOUTQ, &queued) != 0) fail("no SIOCOUTQ");
      if (queued == 0) {
        sent = end + 1;
        end = chunkEnd(sent);
        continue;
      }
      waiting = true;
    }
    if (!shut && sent == size) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    const bool sending = !shut && !waiting && sent < end;
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    const int ready = poll(&p, 1, waiting ? 0 : 1000);
    if (ready < 0 && errno != EINTR) fail("poll");  // EINTR: libFuzzer's timer
    if (ready <= 0) {
      if (waiting) sched_yield();
      continue;
    }
    if (p.revents & POLLOUT) {
      const ssize_t w = send(fd, data + sent, end - sent, MSG_NOSIGNAL);
      if (w > 0) sent += size_t(w);
      else if (w < 0 && errno != EAGAIN) sent = end = size;  // the server has gone
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
      if (r > 0) replies->append(chunk, size_t(r));
      else if (r == 0 || errno != EAGAIN) break;
    }
  }
  // The server ended first: the client stops sending too, as a browser would, so that the
  // server's wait for the client's end is over at once.
  if (!shut) shutdown(fd, SHUT_WR);
}

// The client's thread, one for the process (a thread per input costs more than the input):
// it plays each connection it is handed and says when the server has closed it.
class ClientThread {
public:
  ClientThread() { std::thread([this] { loop(); }).detach(); }

  void start(int fd, const uint8_t* data, size_t size, std::string* replies) {
    std::lock_guard lock(mutex_);
    job_ = {fd, data, size, replies};
    busy_ = true;
    changed_.notify_all();
  }
  void finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
  }

private:
  struct Job {
    int fd;
    const uint8_t* data;
    size_t size;
    std::string* replies;
  };
  [[noreturn]] void loop() {
    for (;;) {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return busy_; });
      const Job job = job_;
      lock.unlock();
      playClient(job.fd, job.data, job.size, job.replies);
      lock.lock();
      busy_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Job job_{};
  bool busy_ = false;
};

// A kept-alive reply says its length, else the client cannot tell where its body ends; the
// next reply follows that body (or the header alone, after HEAD).
void checkReplies(const std::string& s) {
  size_t at = 0;
  while (s.compare(at, 9, "HTTP/1.1 ") == 0) {
    const size_t end = s.find("\r\n\r\n", at);
    if (end == std::string::npos) fail("a reply header without its end");
    const std::string head = s.substr(at, end + 2 - at);
    if (head.find("\r\nConnection: Keep-Alive\r\n") == std::string::npos) return;
    const size_t line = head.find("\r\nContent-Length: ");
    if (line == std::string::npos) fail("a kept-alive reply without Content-Length");
    const size_t body = end + 4;
    const size_t next = body + strtoul(head.c_str() + line + 18, nullptr, 10);
    at = next < s.size() && s.compare(next, 9, "HTTP/1.1 ") == 0 ? next : body;
    if (at >= s.size()) return;
  }
}

// Serves the stream as one connection: the task and its successors in turn. The replies.
std::string serve(const uint8_t* data, size_t size) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("no socket pair");
  std::string replies;
  static ClientThread* client = new ClientThread;  // never ends
  client->start(pair[1], data, size, &replies);

  const auto start = std::chrono::steady_clock::now();
  auto* c = new Connection(nullptr, nullptr, -1);
  c->fd = pair[0];
  c->family = AF_UNIX;
  c->type = SOCK_STREAM;
  c->state = SOCK_STATE_CONNECTED;
  c->setNonBlocking();  // as the listener hands it over
  auto* task = new HttpConnection(c);  // owns the connection, then hands it on
  for (int requests = 1; task; ++requests) {
    if (requests > kKeepAliveBudget + 1) fail("more requests than the keep-alive budget");
    task->startHeaderClock();
    while (task->step()) {
    }
    HttpConnection* next = task->successor();
    delete task;
    task = next;
  }
  if (std::chrono::steady_clock::now() - start > kMostPerInput)
    fail("the server waited for bytes after the client's close");
  client->finish();
  close(pair[1]);
  return replies;
}


}  // namespace

void setUpServer(HttpHandler handler) {
  const std::string& root = fuzz::root();
  mkdir((root + "/tmp").c_str(), 0700);  // uploads
  writeText("/romfs/templates/t/small.css", "body { color: black; }\n");
  writeText("/romfs/templates/t/empty.txt", "");
  writeText("/romfs/templates/t/big.bin", std::string(9000, 'b'));
  writeText("/romfs/templates/t/dir/index.htm", "<p>index</p>\n");
  ptable::build();
  atexit(ptable::destroyAll);
  // The program's pages: every file but an ".html" one is an open raw page.
  webManager = new WebAccessManager(PageTable, kPageRows);
  // Failed logins are counted but answered at once: an input's time goes to its bytes.
  setLoginPause([](int64_t) {});
  rememberParamDefaults();
  setTestHandler("/f", handler);
  serve(nullptr, 0);
}

void serveChecked(const uint8_t* data, size_t size) {
  const int descriptors = openDescriptors();
  const int tasks = Task::count();
  const std::string replies = serve(data, size);
  if (httpTaskCount() != 0) fail("a connection task still counted");
  // A page generator ends by itself once its reader is gone, in its own thread.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((Task::count() != tasks || openDescriptors() != descriptors) &&
         std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (Task::count() != tasks) fail("a task left running");
  if (openDescriptors() != descriptors) fail("a descriptor left open");
  checkReplies(replies);
  restoreParamDefaults();
}

}  // namespace fuzz
