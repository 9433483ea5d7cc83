// The web server's tasks: the listener "HTTPD" and the connection tasks with their request
// state machine, form access, reply writers and the dispatch of a request to a file.
#include "web/httpd.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <memory>
#include <new>
#include <utility>

#include "core/files.h"
#include "core/process.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "web/access.h"
#include "web/httputil.h"
#include "web/template.h"

namespace {

// Result of a scan step that goes on scanning.
constexpr int kGoOn = -1;
// Stacks of the tasks.
constexpr int kConnectionStack = 65536;
constexpr int kSuccessorStack = 0xC000;
// A close reads what the client still sends, for at most this long and this much: closing
// with input unread would reset the connection and could take the reply with it.
constexpr int kLingerMs = 1000;
constexpr int kLingerBytes = 65536;

constexpr const char* kTemplateDir = "/romfs/templates";
// The most of a template that comes through a pipe.
constexpr int64_t kMaxPipedTemplate = int64_t(1) << 20;
constexpr const char* kExtensions[] = {"html", "htm", "mlc", "php", "cgi"};
constexpr const char* kTypeHtml = "Content-Type: text/html; charset=UTF-8\r\n";

std::atomic<int> connectionTasks{0};

// The page buffer of the last connection the calling thread served: a connection task runs on
// a parked thread, and the next connection on that thread takes the buffer over instead of
// mapping one of its own (and unmapping it at its end, which stops every core the process
// runs on). It goes with the thread.
thread_local std::unique_ptr<char[]> sparePage;
thread_local size_t sparePageRoom = 0;
std::atomic<int> listenerPorts[2] = {-1, -1};

// The manager goes with the listener, but only once no connection task can still use it.
std::mutex managerMutex;
bool managerOrphaned = false;

// With managerMutex held.
void releaseIdleManager() {
  if (!managerOrphaned || connectionTasks.load() != 0) return;
  delete webManager.exchange(nullptr);
  managerOrphaned = false;
}

// Written when a connection ends at the limit of connection tasks, so that the listener, which
// stopped accepting there, looks again. The listener decides after it has seen the count at the
// limit, and every end from the limit writes: no end it waits for goes unheard, and the ends
// below the limit do not wake it.
int taskEndedFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void connectionEnded() {
  int before;
  {
    std::lock_guard lock(managerMutex);
    before = connectionTasks.fetch_sub(1, std::memory_order_acq_rel);
    releaseIdleManager();
  }
  const uint64_t one = 1;
  if (before >= kMaxHttpTasks && taskEndedFd() >= 0) {
    [[maybe_unused]] ssize_t n = ::write(taskEndedFd(), &one, sizeof one);
  }
}

struct TestHandler {
  std::mutex mutex;
  std::string path;
  std::atomic<HttpHandler> handler{nullptr};  // read without the lock: requests of the program
};

TestHandler& testHandler() {
  static TestHandler h;
  return h;
}

HttpHandler handlerFor(const char* path) {
  TestHandler& h = testHandler();
  if (!h.handler.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(h.mutex);
  return h.path == path ? h.handler.load() : nullptr;
}

bool isRegular(const std::string& appliancePath) {
  struct stat st;
  return stat(platform::path(appliancePath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A Content-Length value: decimal digits only (blanks around them aside), at most 2^31 - 1;
// -1 otherwise.
int64_t parseLength(const char* text) {
  if (!text) return -1;
  while (*text == ' ' || *text == '\t') ++text;
  int64_t n = 0;
  const char* p = text;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT_MAX) return -1;
  }
  if (p == text) return -1;
  while (*p == ' ' || *p == '\t') ++p;
  return *p ? -1 : n;
}

// "HTTP/<major>.<minor>" with nothing but blanks behind; false otherwise.
bool parseVersion(const char* text, unsigned& major, unsigned& minor) {
  if (strncmp(text, "HTTP/", 5) != 0) return false;
  const char* p = text + 5;
  auto number = [&p](unsigned& out) {
    const char* first = p;
    uint64_t n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) n = std::min<uint64_t>(n * 10 + unsigned(*p - '0'), UINT_MAX);
    out = unsigned(n);
    return p != first;
  };
  if (!number(major) || *p++ != '.' || !number(minor)) return false;
  while (*p == ' ' || *p == '\t') ++p;
  return *p == 0;
}

}  // namespace

void setTestHandler(const char* path, HttpHandler handler) {
  TestHandler& h = testHandler();
  std::lock_guard lock(h.mutex);
  h.path = path ? path : "";
  h.handler = handler;
}

int httpTaskCount() { return connectionTasks.load(std::memory_order_acquire); }
int httpPort() { return listenerPorts[0].load(); }
int httpsPort() { return listenerPorts[1].load(); }

// ---- listener -----------------------------------------------------------------------------------

HttpListener::HttpListener(int httpPort, int httpsPort, NetIf* netIf)
    : Task("HTTPD"), httpPort_(httpPort), httpsPort_(httpsPort), netIf_(netIf) {
  listenerPorts[0] = httpPort;
  listenerPorts[1] = httpsPort;
  if (httpPort < 0 && httpsPort < 0) {
    perror("HTTPD stopps, no ports are specified?!");
    return;
  }
  std::lock_guard lock(managerMutex);
  if (!webManager.load()) webManager = new PersistentAccessManager;
  managerOrphaned = false;
}

HttpListener::~HttpListener() {
  listeners_.closeAll();
  if (taskEnded_.fd >= 0) epollRemove(taskEnded_.fd);
  std::lock_guard lock(managerMutex);
  managerOrphaned = true;
  releaseIdleManager();
}

int HttpListener::onMessage(TaskMessage& msg) {
  if (msg.code & MSG_NETWORK_CHANGED) rebuild_ = true;
  return int(msg.code & ~MSG_NETWORK_CHANGED);
}

void HttpListener::run() {
  taskEnded_ = {this, taskEndedCallback, taskEndedFd()};
  if (taskEnded_.fd >= 0) epollAdd(&taskEnded_, EPOLLIN);
  openListeners();
  rebuild_ = false;
  for (;;) {
    // At the limit of connection tasks new clients wait in the listen queue.
    listeners_.watch(httpTaskCount() < kMaxHttpTasks);
    if (epollWait(-1) < 0 && errno != EINTR) {
      perror("HTTPD");
      return;
    }
    if (rebuild_) {
      listeners_.closeAll();
      openListeners();
      rebuild_ = false;
    }
  }
}

void HttpListener::openListeners() {
  const int vlans = std::min(int(productParams().usb_ports_phy), ListenerSlots::kSlots - 2);
  const bool any = params::isOn("ip4vlan_mgmt_any");
  const bool management = params::isOn("ip4vlan_mgmt");
  // With the management VLAN on, the untagged LAN serves only when asked to.
  if (!management || params::isOn("ip4vlan_mgmt_untag")) listeners_.open(0, netIf_, httpPort_, httpsPort_);
  if (any)
    for (int slot = 1; slot <= vlans; ++slot) listeners_.open(slot, netIf_, httpPort_, httpsPort_);
  // The slot behind the VLANs is the management VLAN.
  if (management) listeners_.open(vlans + 1, netIf_, httpPort_, httpsPort_);
}

int HttpListener::acceptCallback(EpollEntry* entry, uint32_t) {
  if (!entry || !entry->owner) return -1;
  auto* self = static_cast<HttpListener*>(entry->owner);
  if (httpTaskCount() >= kMaxHttpTasks) return 0;
  bool tls = false;
  if (Connection* l = self->listeners_.find(entry->fd, &tls)) self->acceptOne(l, tls);
  return 0;
}

int HttpListener::taskEndedCallback(EpollEntry* entry, uint32_t) {
  uint64_t count;  // an event counter: one read takes every write
  [[maybe_unused]] ssize_t n = ::read(entry->fd, &count, sizeof count);
  return 0;
}

void HttpListener::acceptOne(Connection* listener, bool tls) {
  // The handshake is left to the connection's own task.
  Connection* c = listener->accept(tls);
  if (!c) return;
  set_nagleon(c->fd);
  // Every wait for the client has its limit and hears the task's messages: a send that
  // blocked in the kernel would hold the task for as long as the client reads nothing.
  c->setNonBlocking();
  auto* task = new (std::nothrow) HttpConnection(c);
  if (!task) {
    fprintf(stderr, "%s:%d memerr\n", "httpd", 179);
    c->close();
    delete c;
    return;
  }
  if (task->startOnParkedThread(kConnectionStack) < 0) delete task;
}

// ---- connection life ----------------------------------------------------------------------------

HttpConnection::HttpConnection(Connection* connection) : Task("HTTP_1") {
  reset(connection);
  connectionTasks.fetch_add(1, std::memory_order_acq_rel);
}

HttpConnection::HttpConnection(HttpConnection& predecessor) : Task("HTTP_2", predecessor) {
  reset(predecessor.conn);
  predecessor.conn = nullptr;
  // The input behind the request is the start of the next one.
  const int k = predecessor.inLength - predecessor.inCursor;
  if (k > 0) {
    memcpy(in_, predecessor.in_ + predecessor.inCursor, size_t(k));
    inLength = k;
  }
  keepAliveLeft = predecessor.keepAliveLeft - 1;
  page_ = std::move(predecessor.page_);
  pageRoom_ = predecessor.pageRoom_;
  predecessor.pageRoom_ = 0;
  predecessor.clearVars();
  vars_ = std::move(predecessor.vars_);
  varSlots_ = std::move(predecessor.varSlots_);
  if (inLength > 0) headerDeadline_ = nowTicks() + kHeaderTicks;
  else firstByteDeadline_ = nowTicks() + kKeepAliveTicks;
}

HttpConnection::~HttpConnection() {
  if (uploadFd >= 0) ::close(uploadFd);
  if (fileFd >= 0) ::close(fileFd);
  closeConnection();
}

void HttpConnection::reset(Connection* connection) {
  conn = connection;
  if (conn) conn->owner = this;
  state = READ_HEADER;
  partPhase = NO_MP;
  method = HTTP_GET;
  status = 500;
  keepAlive = 0;
  keepAliveLeft = kKeepAliveBudget;
  inLength = inCursor = lineStart = lineEnd = bodyStart = 0;
  outSent = outLength = pageSent = pageLength = 0;
  memset(url, 0, sizeof url);
  pageIndex = -1;
  sessionLevel = -1;
  refreshDelay = 6;
  fileFd = uploadFd = -1;
}

void HttpConnection::startHeaderClock() {
  if (!headerDeadline_ && !firstByteDeadline_) headerDeadline_ = nowTicks() + kHeaderTicks;
}

void HttpConnection::run() {
  if (conn && conn->tlsPending && !tlsAccept(conn)) return;  // the destructor closes
  startHeaderClock();
  while (step()) pollMessage();
  if (HttpConnection* next = successor()) {
    if (next->startAsSuccessor(kSuccessorStack) < 0) delete next;
  }
  // The connection ends here (else its successor has taken the buffer): the thread keeps it.
  if (page_ && pageRoom_ > sparePageRoom) {
    sparePage = std::move(page_);
    sparePageRoom = std::exchange(pageRoom_, 0);
  }
}

HttpConnection* HttpConnection::successor() {
  finished_ = true;
  if (keepAlive != 2 || status >= 500 || keepAliveLeft <= 0 || !conn || conn->fd < 0) return nullptr;
  // The process is stopping: no new task.
  if (shutdownCount.load() > 0) return nullptr;
  return new (std::nothrow) HttpConnection(*this);
}

void HttpConnection::drainInput() {
  // Our side is done; the client sees the end and closes its own.
  ::shutdown(conn->fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
  char sink[4096];
  for (int total = 0; total < kLingerBytes;) {
    const ssize_t n = recv(conn->fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n > 0) {
      total += int(n);
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd in = {conn->fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&in, 1, int(left.count())) <= 0) return;
  }
}

void HttpConnection::closeConnection() {
  if (!conn) return;
  if (conn->fd >= 0) {
    // A TLS client learns that the reply is complete.
    if (conn->tls && conn->closedFlag != 2) SSL_shutdown(conn->tls);
    // Only a connection that served its request lingers; a stopping task just closes.
    if (finished_ && conn->closedFlag != 2) drainInput();
  }
  conn->close();
  delete conn;
  conn = nullptr;
  connectionEnded();
}

int HttpConnection::fail() {
  state = DEAD;
  keepAlive = 1;
  outLength = outSent = 0;
  return 0;
}

int HttpConnection::receive(char* at, int size, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - nowTicks();
    if (left <= 0) return SOCK_TIMEOUT;
    const int n = conn->read(at, size, left);
    // 0: a network change ended the wait, not the client.
    if (n != 0) return n;
  }
}

// ---- the state machine --------------------------------------------------------------------------

int HttpConnection::step() {
  if (outLength > 0 && state != DONE && state != DEAD) {
    if (flushOutput() < 0) return fail();
    return 1;
  }
  switch (state) {
    case READ_HEADER:
    case ONE_CR:
    case ONE_LF:
    case TWO_CR:
      return readHeader();
    case BODY_READ:
      return readBody();
    case BODY_WRITE:
      return writeBody();
    case FILE_READ:
      return sendFileStep();
    case PIPE_READ:
      return readPipe();
    case FILE_WRITE:
    case FILE_DONE:
      return writeOutput();
    case BUFFER_READ:
      return expandTemplate();
    case BUFFER_WRITE:
      return sendPage();
    case DONE:
      if (flushOutput() < 0) return fail();
      state = DEAD;
      return 0;
    default:
      return fail();
  }
}

int HttpConnection::readHeader() {
  while (inCursor < inLength) {
    const char c = in_[inCursor];
    const int before = state;
    switch (state) {
      case READ_HEADER:
        if (c == '\r' || c == '\n') {
          state = c == '\r' ? ONE_CR : ONE_LF;
          lineEnd = inCursor;
        }
        break;
      case ONE_CR:
        if (c == '\n') state = ONE_LF;
        else if (c != '\r') state = READ_HEADER;
        break;
      case ONE_LF:
        if (c == '\r') state = TWO_CR;
        else if (c == '\n') state = BODY_READ;
        else state = READ_HEADER;
        break;
      case TWO_CR:
        if (c == '\n') state = BODY_READ;
        else if (c != '\r') state = READ_HEADER;
        break;
    }
    ++inCursor;
    if (state == ONE_LF && before != ONE_LF) {
      const int r = lineEnded();
      if (r != kGoOn) return r;
    } else if (state == BODY_READ) {
      const int r = headerEnded();
      if (r != kGoOn) return r;
    }
  }
  // More input is needed. The header (and an upload's part header) must fit the area.
  if (inLength >= kHttpAreaSize) return fail();
  if (partPhase != NO_MP && inLength - bodyStart >= contentLength_) {
    // The body ended before its part header did.
    replyBadRequest();
    return 0;
  }
  const int64_t deadline = headerDeadline_ ? headerDeadline_ : firstByteDeadline_;
  const int n = receive(in_ + inLength, kHttpAreaSize - inLength, deadline);
  if (n < 1) {
    keepAlive = 1;
    return 0;
  }
  // A kept-alive connection's request has begun: the whole header has its time from now.
  if (!headerDeadline_) headerDeadline_ = nowTicks() + kHeaderTicks;
  inLength += n;
  return 1;
}

int HttpConnection::lineEnded() {
  in_[lineEnd] = 0;
  const char* line = in_ + lineStart;
  switch (partPhase) {
    case NO_MP:
      if (!requestLine) {
        if (!parseRequestLine()) return 0;
        // HTTP/0.9 has no header lines.
        if (http09) return prepareRequest();
      } else if (!parseHeaderLine()) {
        return fail();
      }
      break;
    case SKIP_MP:
      if (boundary_ == line) partPhase = READ_HEADER;
      break;
    default:
      if (const char* name = strstr(line, "filename=")) uploadName = name + 9;
      break;
  }
  lineStart = inCursor;
  // Scanning past the end of a multipart body means it is malformed.
  if (partPhase != NO_MP && inCursor - bodyStart > contentLength_) {
    replyBadRequest();
    return 0;
  }
  return kGoOn;
}

int HttpConnection::headerEnded() {
  if (partPhase == NO_MP) {
    // Two lengths, or one that is no single number, leave the end of the body in doubt: what
    // one reader takes for the body another takes for the next request.
    if (lengthTwice_ || (reqContentLength && parseLength(reqContentLength) < 0)) {
      replyBadRequest();
      return 0;
    }
    // A body nobody reads would be taken for the next request: no keep-alive after it.
    if (method != HTTP_POST && reqContentLength && parseLength(reqContentLength) != 0) keepAlive = 1;
    if (method == HTTP_POST) {
      contentLength_ = parseLength(reqContentLength);
      if (contentLength_ < 0) {
        replyBadRequest();
        return 0;
      }
    }
    if (multipart()) {
      // The part header of the upload follows the boundary line.
      partPhase = SKIP_MP;
      state = READ_HEADER;
      lineStart = bodyStart = inCursor;
      return kGoOn;
    }
  } else if (partPhase == SKIP_MP) {
    // A blank line before the boundary.
    state = READ_HEADER;
    lineStart = inCursor;
    if (inCursor - bodyStart > contentLength_) {
      replyBadRequest();
      return 0;
    }
    return kGoOn;
  }
  const int r = prepareRequest();
  if (r == 0 || method != HTTP_POST) return r;
  return startBody();
}

int HttpConnection::parseRequestLine() {
  char* line = in_ + lineStart;
  requestLine = line;
  // The line's three fields: method, target and version.
  char* target = strchr(line, ' ');
  const size_t methodLength = target ? size_t(target - line) + 1 : strlen(line);
  while (target && *target == ' ') ++target;
  char* targetEnd = target ? target + strcspn(target, " ") : nullptr;
  char* versionText = targetEnd;
  while (versionText && *versionText == ' ') ++versionText;
  http09 = !versionText || !*versionText;

  if (methodLength == 4 && strncmp(line, "GET ", 4) == 0) method = HTTP_GET;
  else if (methodLength == 5 && strncmp(line, "HEAD ", 5) == 0) method = HTTP_HEAD;
  else if (methodLength == 5 && strncmp(line, "POST ", 5) == 0) method = HTTP_POST;
  else {
    replyNotImplemented();
    return 0;
  }
  version = "HTTP/0.9";
  if (!http09) {
    unsigned major = 0, minor = 0;
    if (!parseVersion(versionText, major, minor) || major > 1 || (major == 1 && minor > 1)) {
      replyBadRequest();
      return 0;
    }
    if (major == 0) {
      http09 = 1;
    } else {
      version = versionText;
      *targetEnd = 0;
    }
  }
  const size_t length = size_t(targetEnd - target);
  if (length > kHttpUrlSize - 1) {
    replyBadRequest();
    return 0;
  }
  memcpy(url, target, length);
  url[length] = 0;
  formEnd = url + length;
  // Neither a header-only request nor a body goes without the header lines.
  if (method != HTTP_GET && http09) {
    replyBadRequest();
    return 0;
  }
  return 1;
}

int HttpConnection::parseHeaderLine() {
  char* line = in_ + lineStart;
  char* colon = strchr(line, ':');
  if (!colon) return 0;
  *colon = 0;
  headerNameUpper(line);
  char* value = colon + 1;
  while (*value == ' ' || *value == '\t') ++value;
  auto store = [&](const char*& field) {
    if (!field) field = value;
  };
  if (strcmp(line, "IF_MODIFIED_SINCE") == 0) {
    store(ifModifiedSince);
  } else if (strcmp(line, "CONTENT_TYPE") == 0) {
    store(reqContentType);
    // Only a POST's own Content-Type names the multipart boundary.
    const char* b = strstr(value, "boundary=");
    if (method == HTTP_POST && !multipart() && b) {
      std::string text = b + 9;
      if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
      if (!text.empty()) boundary_ = "--" + text;
    }
  } else if (strcmp(line, "CONTENT_LENGTH") == 0) {
    if (reqContentLength) lengthTwice_ = true;
    store(reqContentLength);
  } else if (strncmp(line, "AUTHORIZATION", 13) == 0) {
    // The credentials behind "Basic ".
    if (!authorization) authorization = strlen(value) >= 6 ? value + 6 : value + strlen(value);
  } else if (strncmp(line, "COOKIE", 6) == 0) {
    store(cookie);
  } else if (strncmp(line, "HOST", 4) == 0) {
    if (hostValue_.empty()) hostValue_ = value;
    if (!host) {
      // An IPv6 address keeps its brackets; only a port is cut.
      char* port = value[0] == '[' ? strchr(value, ']') : value;
      if (port) port = strchr(port, ':');
      if (port) *port = 0;
      // Only a host name, an IPv4 address or a bracketed IPv6 address is used.
      const bool bracketed = value[0] == '[';
      const size_t length = strlen(value);
      bool valid = length > 0 && (!bracketed || (length > 2 && value[length - 1] == ']'));
      for (size_t i = bracketed ? 1 : 0; valid && i < length - (bracketed ? 1 : 0); ++i) {
        const char c = value[i];
        valid = isalnum(uint8_t(c)) || c == '-' || c == '.' || (bracketed && c == ':');
      }
      if (valid) host = value;
    }
  } else if (strcmp(line, "CONNECTION") == 0) {
    if (kKeepAliveBudget != 0 && keepAlive != 1)
      keepAlive = strncmp(headerNameUpper(value), "KEEP_ALIVE", 10) == 0 ? 2 : 1;
  } else if (strcmp(line, "REFERER") == 0) {
    store(referer);
  } else if (strcmp(line, "ORIGIN") == 0) {
    store(origin);
  } else if (strcmp(line, "SEC_FETCH_SITE") == 0) {
    store(fetchSite);
  } else if (strcmp(line, "USER_AGENT") == 0) {
    store(userAgent);
  }
  return 1;
}

int HttpConnection::decodeAuthorization() {
  if (!authorization || !*authorization) return 0;
  std::string buffer(strlen(authorization) * 2 + 1, '\0');
  if (base64Decode(authorization, buffer.data(), buffer.size()) == 0) return 0;
  authDecoded = buffer.c_str();
  return 1;
}

// ---- bodies ---------------------------------------------------------------------------------------

int HttpConnection::startBody() {
  const int64_t have = inLength - inCursor;
  if (!multipart()) {
    // A form: the whole body in the input area, behind the header.
    if (inCursor + contentLength_ > kHttpAreaSize) {
      replyBadRequest();
      return 0;
    }
    if (have < contentLength_ && !readBodyRest(int(contentLength_ - have))) {
      keepAlive = 1;
      replyBadRequest();
      return 0;
    }
    formStart = in_ + inCursor;
    formEnd = formStart + contentLength_;
    inCursor += int(contentLength_);
    bodyLength = bodyDone = contentLength_;
    return dispatch();
  }
  // An upload: what is left of the body after the part header, which ends with the closing
  // boundary line.
  const int64_t rest = contentLength_ - (inCursor - bodyStart);
  if (rest < 0) {
    replyBadRequest();
    return 0;
  }
  if (rest - int64_t(boundary_.size()) - 6 <= kMaxUpload) {
    uploadFd = openTempFile();
    if (uploadFd < 0) return fail();
  }
  bodyLength = rest;
  bodyDone = 0;
  const int64_t take = std::min(have, rest);
  window = in_ + inCursor;
  windowEnd = window + take;
  inCursor += int(take);
  state = BODY_WRITE;
  return 1;
}

int HttpConnection::readBodyRest(int count) {
  while (count > 0) {
    const int n = receive(in_ + inLength, count, nowTicks() + kBodyTicks);
    if (n < 1) return 0;
    inLength += n;
    count -= n;
  }
  return 1;
}

void HttpConnection::writeUpload(const char* data, int count) {
  while (count > 0 && uploadFd >= 0) {
    const ssize_t n = ::write(uploadFd, data, size_t(count));
    if (n >= 0) {
      data += n;
      count -= int(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    // The rest of the body is read and dropped; the handler gets no upload.
    perror("write body");
    ::close(uploadFd);
    uploadFd = -1;
  }
}

int HttpConnection::writeBody() {
  const int64_t k = std::min<int64_t>(windowEnd - window, bodyLength - bodyDone);
  if (k > 0) {
    if (uploadFd >= 0) writeUpload(window, int(k));
    bodyDone += k;
  }
  window = windowEnd = out_;
  if (bodyDone < bodyLength) {
    state = BODY_READ;
    return 1;
  }
  return finishUpload();
}

int HttpConnection::readBody() {
  const int64_t m = std::min<int64_t>(bodyLength - bodyDone, out_ + kHttpAreaSize - windowEnd);
  if (m < 1) {
    state = BODY_WRITE;
    return 1;
  }
  const int n = receive(windowEnd, int(m), nowTicks() + kBodyTicks);
  if (n < 1) {
    keepAlive = 1;
    replyBadRequest();
    return 0;
  }
  windowEnd += n;
  state = BODY_WRITE;
  return 1;
}

int HttpConnection::finishUpload() {
  if (uploadFd >= 0) {
    // The upload is what precedes CR LF, the boundary and "--" (and CR LF) at the body's end.
    const std::string closing = "\r\n" + boundary_ + "--\r\n";
    std::string tail(closing.size(), '\0');
    const int64_t size = bodyLength;
    auto endsWith = [&](size_t n) {
      return int64_t(n) <= size &&
             pread(uploadFd, tail.data(), n, size - int64_t(n)) == ssize_t(n) &&
             memcmp(tail.data(), closing.data(), n) == 0;
    };
    int64_t upload = -1;
    if (endsWith(closing.size())) upload = size - int64_t(closing.size());
    else if (endsWith(closing.size() - 2)) upload = size - int64_t(closing.size() - 2);
    if (upload < 0 || upload > kMaxUpload || ftruncate(uploadFd, upload) != 0 ||
        lseek(uploadFd, 0, SEEK_SET) != 0) {
      ::close(uploadFd);
      uploadFd = -1;
    }
  }
  return dispatch();
}

// ---- form data ------------------------------------------------------------------------------------

const char* HttpConnection::formArg(const char* name, const char* start) {
  if (!name || !*name) return nullptr;
  const char* data = start;
  const char* end = start ? start + strlen(start) : formEnd;
  if (!start) {
    if (!formStart || multipart()) return nullptr;
    data = formStart;
  }
  const size_t length = strlen(name);
  for (const char* p = data; p < end;) {
    if (size_t(end - p) > length && memcmp(p, name, length) == 0 && p[length] == '=') {
      const char* value = p + length + 1;
      const char* valueEnd = value;
      while (valueEnd < end && *valueEnd && *valueEnd != '&') ++valueEnd;
      std::string& text = decoded_.emplace_back(value, valueEnd);
      formDecode(text.data());
      text.resize(strlen(text.c_str()));
      return text.c_str();
    }
    // On to the next field.
    while (p < end && *p && *p != '&') ++p;
    if (p < end) ++p;
  }
  return nullptr;
}

void HttpConnection::forEachFormField(
    const std::function<void(const std::string& field, Param* param, const std::string& value)>&
        visit) {
  if (!formStart || multipart()) return;
  for (const char* p = formStart; p < formEnd;) {
    const char* pairEnd = p;
    while (pairEnd < formEnd && *pairEnd && *pairEnd != '&') ++pairEnd;
    const char* equals = static_cast<const char*>(memchr(p, '=', size_t(pairEnd - p)));
    if (!equals) break;
    const std::string field(p, equals);
    std::string value(equals + 1, pairEnd);
    while (!value.empty() && strchr(" \t\r\n", value.back())) value.pop_back();
    p = pairEnd < formEnd ? pairEnd + 1 : pairEnd;

    std::string name = field.compare(0, 2, "__") == 0 ? field.substr(2) : field;
    Param* param = nullptr;
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') param = ptable::find(name.c_str());
    if (param) {
      formDecode(value.data());
      value.resize(strlen(value.c_str()));
      if ((param->flags() & PF_HASHED) && !value.empty() &&
          (value == "****" ||
           std::any_of(value.begin(), value.end(), [](char c) { return uint8_t(c) > 0x7f; })))
        param = nullptr;
    }
    visit(field, param, value);
  }
}

std::vector<std::string> HttpConnection::formParamValues(const char* name) {
  std::vector<std::string> values;
  Param* wanted = ptable::find(name);
  if (!wanted) return values;
  forEachFormField([&](const std::string&, Param* param, const std::string& value) {
    if (param == wanted) values.push_back(value);
  });
  return values;
}

int HttpConnection::setParamsFromForm(const char* prefix, uint32_t* mask) {
  std::string part;
  if (prefix) {
    const char* underscore = strchr(prefix, '_');
    part = underscore ? std::string(prefix, underscore + 1) : std::string(prefix);
    if (mask) *mask = 0;
  }
  int count = 0;
  forEachFormField([&](const std::string& name, Param* param, const std::string& value) {
    if (prefix && mask && !name.empty() && name[0] >= 'A' && name[0] <= 'Z' &&
        name.size() > part.size() && name.compare(0, part.size(), part) == 0) {
      const char* digits = name.c_str() + part.size();
      if (*digits >= '0' && *digits <= '9') {
        const long n = strtol(digits, nullptr, 10);
        if (n >= 0 && n < 32) *mask |= 1u << n;
      }
    }
    if (!param) return;
    // A value equal to the stored one changes nothing and is not counted, so that a form sent
    // again saves nothing; a parameter already marked by an uncommitted change counts as set.
    const bool marked = param->modified();
    if (param->set(value.c_str(), -1) != 0 && (marked || param->modified())) ++count;
  });
  return count;
}

// ---- dispatch -------------------------------------------------------------------------------------

int HttpConnection::prepareRequest() {
  if (!requestLine) {
    replyServerError();
    return 0;
  }
  char* query = nullptr;
  if (!splitUrl(url, &query) || url[0] != '/') {
    replyBadRequest();
    return 0;
  }
  formStart = query;
  char found[3] = {};
  normalizePath(url, found);
  findPage(url);
  // Refused before anything of it takes effect, the language of its path included.
  WebAccessManager* manager = webManager.load();
  if (manager && crossSite() && manager->changesState(pageIndex, *this)) {
    replyForbidden();
    return 0;
  }
  applyLanguage(found);
  decodeAuthorization();
  if (method == HTTP_POST) return 1;
  return dispatch();
}

bool HttpConnection::crossSite() const {
  const int defaultPort = conn && conn->tls ? 443 : 80;
  for (const char* url : {origin, referer}) {
    if (url && *url &&
        !sameOrigin(url, strlen(url), hostValue_.data(), hostValue_.size(), defaultPort))
      return true;
  }
  return fetchSite && (strcmp(fetchSite, "cross-site") == 0 || strcmp(fetchSite, "same-site") == 0);
}

void HttpConnection::applyLanguage(const char* found) {
  auto* language = static_cast<P3List*>(ptable::find("language"));
  langCode[0] = 0;
  if (!language) return;
  if (!found[0]) {
    // The stored language, and its catalogue for pages.
    snprintf(langCode, sizeof langCode, "%.2s", language->value());
    if (!strstr(url, ".htm")) return;
  } else {
    memcpy(langCode, found, sizeof langCode);
    if (!language->is(found) && language->set(found, -1) != 0) ptable::commit();
  }
  const int32_t option = language->indexOf(langCode);
  if (option == P3List::kNone) return;
  const char* locale = language->options()[option].alternative;
  if (locale && *locale) setLanguage(locale);
}

int HttpConnection::findPage(const char* path) {
  filePath.clear();
  WebAccessManager* manager = webManager.load();
  pageIndex = manager ? manager->lookup(path) : -1;
  if (pageIndex < 1) {
    // A file of the template tree: the path, another extension of it, a folder's index page.
    std::string candidate = kTemplateDir + std::string(path);
    if (candidate.size() > kHttpUrlSize - 1) return pageIndex;
    struct stat st;
    if (stat(platform::path(candidate).c_str(), &st) != 0) {
      const size_t dot = candidate.rfind('.');
      const size_t slash = candidate.rfind('/');
      if (dot == std::string::npos || dot < slash) return pageIndex;
      const std::string base = candidate.substr(0, dot + 1);
      const char* const* found = std::find_if(std::begin(kExtensions), std::end(kExtensions),
                                              [&](const char* e) { return isRegular(base + e); });
      if (found == std::end(kExtensions)) return pageIndex;
      candidate = base + *found;
    } else if (S_ISDIR(st.st_mode)) {
      if (candidate.back() != '/') candidate += '/';
      const char* const* found =
          std::find_if(std::begin(kExtensions), std::end(kExtensions),
                       [&](const char* e) { return isRegular(candidate + "index." + e); });
      if (found == std::end(kExtensions)) return pageIndex;
      candidate += std::string("index.") + *found;
    } else if (!S_ISREG(st.st_mode)) {
      return pageIndex;
    }
    // A candidate that does not fit the path area is no page.
    if (candidate.size() > kHttpUrlSize - 1) return pageIndex;
    pageIndex = manager ? manager->lookup(candidate.c_str() + strlen(kTemplateDir)) : -1;
    filePath = candidate;
  } else {
    filePath = kTemplateDir + std::string(manager->row(pageIndex).path);
  }
  // The model's own template goes first.
  if (manager && manager->modelDir && pageIndex >= 0) {
    const std::string name = filePath.empty() ? std::string(manager->row(pageIndex).path)
                                              : filePath.substr(strlen(kTemplateDir));
    const std::string own = std::string("/romfs/") + manager->modelDir + name;
    if (isRegular(own)) filePath = own;
  }
  return pageIndex;
}

int HttpConnection::dispatch() {
  WebAccessManager* manager = webManager.load();
  if (!manager || pageIndex < 0) {
    replyNotFound();
    state = DONE;
    return 1;
  }
  int result;
  const bool tls = conn && conn->tls;
  if (!tls && !params::isOn("http_allowed") &&
      (fileSize(platform::path("/flash/cert_pkey.pem").c_str()) >= 0 ||
       fileSize(platform::path("/flash/cert_fsrv.pem").c_str()) >= 0)) {
    // Plain HTTP is not allowed: the page that moves the browser to HTTPS.
    result = manager->showRedirector(*this, true);
  } else {
    if (!manager->isRawPage(pageIndex)) setPageInfo();
    if (!manager->checkAccess(pageIndex, *this)) {
      redirect("/index.html", false, nullptr);
      state = DONE;
      return 1;
    }
    HttpHandler handler = handlerFor(url);
    result = handler ? handler(*this) : manager->callHandler(pageIndex, *this);
  }
  if (result < 1) {
    replyServerError();
    state = DONE;
    return 1;
  }
  if (fileFd >= 0) ::close(fileFd);
  fileFd = -1;
  int next;
  if (result > 1) {
    // A descriptor the handler hands over, and what to do with it.
    next = result & 0xff;
    if (result >> 8) fileFd = result >> 8;
  } else {
    next = manager->isRawPage(pageIndex) ? FILE_READ : BUFFER_READ;
    if (!filePath.empty()) {
      const std::string path = platform::path(filePath);
      // A template whose text is kept is not opened: its status shows it unchanged.
      if (next == BUFFER_READ) keptPage_ = TemplateReader::keptFile(path.c_str(), fileStat_);
      if (!keptPage_) fileFd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fileFd < 0 && !keptPage_) {
      replyNotFound();
      state = DONE;
      return 1;
    }
  }
  if (keptPage_ || (fileFd >= 0 && fstat(fileFd, &fileStat_) == 0)) {
    bodyLength = S_ISREG(fileStat_.st_mode) ? fileStat_.st_size : 0;
    lastModified = fileStat_.st_mtime;
  } else {
    fileStat_ = {};
    bodyLength = 0;
  }
  state = next;
  if (next == BUFFER_READ) return 1;
  // The handler has answered the request itself (a redirect): nothing may follow its reply.
  if (next == DONE || next == DEAD) {
    if (fileFd >= 0) ::close(fileFd);
    fileFd = -1;
    return 1;
  }
  // A pipe's length is unknown: its end is the close.
  if (bodyLength == 0) keepAlive = 1;
  sendOkHeader();
  if (method == HTTP_HEAD || fileFd < 0 || (result == 1 && bodyLength == 0)) {
    if (fileFd >= 0) ::close(fileFd);
    fileFd = -1;
    state = DONE;
    return 1;
  }
  if (next != FILE_READ && next != PIPE_READ) return 1;
  // The header leaves with the start of the body.
  window = out_ + outSent;
  windowEnd = out_ + outLength;
  outSent = outLength = 0;
  return 1;
}

int HttpConnection::expandTemplate() {
  if ((fileFd < 0 && !keptPage_) || pageExpanded_) {
    state = DONE;
    return 1;
  }
  // Room for the page: the template's size and an allowance that grows with the ports.
  const int ports = int(productParams().usb_ports_phy);
  const int64_t size =
      bodyLength + (ports > 6 ? int64_t(10240) * ports - 4096 : int64_t(57344));
  // Loops read their body again: a pipe's text is read whole into memory first.
  FILE* stream = nullptr;
  std::string piped;
  const bool file = keptPage_ || S_ISREG(fileStat_.st_mode);
  if (!file) {
    char chunk[4096];
    for (ssize_t n; (n = ::read(fileFd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || piped.size() > size_t(kMaxPipedTemplate)) break;
      piped.append(chunk, size_t(n));
    }
    ::close(fileFd);
    fileFd = -1;
    if (!piped.empty()) stream = fmemopen(piped.data(), piped.size(), "r");
    else stream = fopen("/dev/null", "re");
    if (!stream) return fail();
  }
  const int fd = fileFd;
  fileFd = -1;
  // A file's kept text serves without reading the file.
  TemplateReader reader = keptPage_ ? TemplateReader(*this, std::move(keptPage_))
                          : file    ? TemplateReader(*this, fd, fileStat_)
                                    : TemplateReader(*this, stream);
  if (!reader.opened()) return fail();
  // The buffer of the connection's last page serves again when it is large enough: made for
  // each page, a buffer this size would be mapped and unmapped each time.
  if (!page_ && sparePageRoom >= size_t(size)) {
    page_ = std::move(sparePage);
    pageRoom_ = std::exchange(sparePageRoom, 0);
  }
  if (!page_ || pageRoom_ < size_t(size)) {
    page_.reset();
    pageRoom_ = 0;
    page_.reset(new (std::nothrow) char[size_t(size)]);
    if (!page_) return fail();
    pageRoom_ = size_t(size);
  }
  pageExpanded_ = true;
  page_[size_t(size) - 1] = '\0';
  pageLength = reader.expand(page_.get(), page_.get() + size - kOverrunReserve, kNoLoop, kTopStop);
  pageSent = 0;
  state = BUFFER_WRITE;
  notePage(pageIndex, pageLength, int(size));
  return 1;
}

// ---- output ---------------------------------------------------------------------------------------

bool HttpConnection::writeWindow() {
  const int64_t length = windowEnd - window;
  if (length > 0) {
    const int n = conn->writeAll(window, int(length), kWriteTicks);
    if (n < 0) return false;
    bodyDone += n;
  }
  window = windowEnd = out_;
  return true;
}

int HttpConnection::sendFileStep() {
  if (fileFd < 0) return fail();
  for (;;) {
    ssize_t n;
    do n = ::read(fileFd, windowEnd, size_t(out_ + kHttpAreaSize - windowEnd));
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail();
    windowEnd += n;
    if ((n == 0 || windowEnd == out_ + kHttpAreaSize) && !writeWindow()) return fail();
    if (n == 0) break;
  }
  ::close(fileFd);
  fileFd = -1;
  state = FILE_DONE;
  return 1;
}

int HttpConnection::readPipe() {
  if (windowEnd >= out_ + kHttpAreaSize) {
    state = FILE_WRITE;
    return 1;
  }
  const ssize_t n = ::read(fileFd, windowEnd, size_t(out_ + kHttpAreaSize - windowEnd));
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) {
      wait(-1, fileFd);
      return 1;
    }
    perror("pipe read");
    return fail();
  }
  if (n == 0) state = FILE_DONE;
  windowEnd += n;
  return 1;
}

int HttpConnection::writeOutput() {
  if (window == windowEnd) {
    if (state == FILE_DONE) return 0;
    window = windowEnd = out_;
    state = PIPE_READ;
    return 1;
  }
  const int n = conn->writeAll(window, int(windowEnd - window), kWriteTicks);
  if (n < 0) {
    fprintf(stderr, "Error, unexpected (%d)!!\n", n);
    return fail();
  }
  window += n;
  bodyDone += n;
  return 1;
}

void HttpConnection::put(const char* text) {
  if (!text || !*text || state == DEAD) return;
  const size_t n = strlen(text);
  if (n > size_t(kHttpAreaSize - outLength)) {
    state = DEAD;
    return;
  }
  memcpy(out_ + outLength, text, n);
  outLength += int(n);
}

int HttpConnection::flushOutput() {
  if (state == DEAD) {
    outLength = outSent = 0;
    return -2;
  }
  if (outSent < outLength) {
    const int n = conn->writeAll(out_ + outSent, outLength - outSent, kWriteTicks);
    if (n < 0) {
      fail();
      return -2;
    }
  }
  outLength = outSent = 0;
  return 0;
}

int HttpConnection::flushPage() {
  if (state == DEAD || !pageExpanded_) return -2;
  if (pageSent < pageLength) {
    const int n = conn->writeAll(page_.get() + pageSent, pageLength - pageSent, kWriteTicks);
    if (n < 0) {
      fail();
      return -2;
    }
    pageSent = pageLength;
  }
  return 0;
}

void HttpConnection::putContentType() {
  put("Content-Type: ");
  put(contentType ? contentType : mimeType(url));
  if (!attachmentName.empty()) {
    put("\r\nContent-disposition: attachment; filename=");
    put(attachmentName.c_str());
    attachmentName.clear();
  }
  put("; charset=UTF-8\r\n");
}

void HttpConnection::putContentLength(int64_t n) {
  char line[48];
  snprintf(line, sizeof line, "Content-Length: %lld\r\n", static_cast<long long>(n));
  put(line);
}

void HttpConnection::putLastModified() {
  char line[64] = "Last-Modified: ";
  httpDate(line + 15, lastModified);
  memcpy(line + 15 + kHttpDateLength, "\r\n", 3);
  put(line);
}

void HttpConnection::putConnection() {
  if (keepAliveLeft <= 0 || keepAlive != 2 || status >= 500) {
    put("Connection: close\r\n");
    return;
  }
  char line[96];
  snprintf(line, sizeof line, "Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n",
           kKeepAliveSeconds, keepAliveLeft);
  put(line);
}

void HttpConnection::putDateServer() {
  char line[64] = "Date: ";
  httpDate(line + 6, 0);
  memcpy(line + 6 + kHttpDateLength, "\r\n", 3);
  put(line);
  put("Server: Kor HTTP Server\r\n");
  putConnection();
  put("Accept-Charset: UTF-8\r\n");
}

void HttpConnection::putCacheControl() { put("Cache-Control: no-cache\r\n"); }
void HttpConnection::putFrameOptions() { put("X-Frame-Options: deny\r\n"); }
void HttpConnection::putPragma() { put("Pragma: No-cache\r\n"); }

void HttpConnection::sendOkHeader() {
  status = 200;
  if (http09) return;
  // Without a length, the end of the body is the close.
  if (bodyLength == 0) keepAlive = 1;
  put("HTTP/1.1 200 OK\r\n");
  putDateServer();
  if (bodyLength != 0) putContentLength(bodyLength);
  putLastModified();
  putContentType();
  put("\r\n");
}

int HttpConnection::sendPage() {
  lastModified = calendarTime();
  bodyLength = pageLength;
  status = 200;
  if (pageLength == 0) keepAlive = 1;
  put("HTTP/1.1 200 OK\r\n");
  putDateServer();
  putCacheControl();
  putFrameOptions();
  if (pageLength != 0) putContentLength(pageLength);
  putLastModified();
  putContentType();
  putPragma();
  put("\r\n");
  if (state == DEAD || method == HTTP_HEAD || pageLength == 0) {
    flushOutput();
    return 0;
  }
  // Header and page in one write.
  const iovec pieces[2] = {{out_, size_t(outLength)}, {page_.get(), size_t(pageLength)}};
  if (conn->writev(pieces, 2, kWriteTicks) < 0) return fail();
  outLength = outSent = 0;
  pageSent = pageLength;
  return 0;
}

void HttpConnection::cutForEcho(char* text) { text[strcspn(text, "<?")] = 0; }

// ---- status replies -------------------------------------------------------------------------------

void HttpConnection::replyStatus(int code, const char* statusLine, const std::string& headerLines,
                                 const std::string& body) {
  keepAlive = 1;
  status = code;
  if (!http09) {
    put(statusLine);
    putDateServer();
    put(kTypeHtml);
    put(headerLines.c_str());
    put("\r\n");
  }
  if (method != HTTP_HEAD) put(body.c_str());
  flushOutput();
}

void HttpConnection::replyRedirect(const char* location, const char* extra) {
  std::string lines = std::string("Location: ") + location + "\r\n";
  if (extra) lines += std::string(extra) + "\r\n";
  replyStatus(302, "HTTP/1.1 302 Moved Temporarily\r\n", lines,
              std::string("<HTML><HEAD><TITLE>302 Moved Temporarily</TITLE></HEAD>\n<BODY>\n<H1>302 "
                          "Moved</H1>The document has moved\n<A HREF=\"") +
                  location + "\">here</A>.\n</BODY></HTML>\n");
}

void HttpConnection::replyBadRequest() {
  replyStatus(400, "HTTP/1.1 400 Bad Request\r\n", "",
              "<HTML><HEAD><TITLE>400 Bad Request</TITLE></HEAD>\n<BODY><H1>400 Bad Request</H1>\n"
              "Your client has issued a malformed or illegal request.\n</BODY></HTML>\n");
}

void HttpConnection::replyNotFound() {
  cutForEcho(url);
  replyStatus(404, "HTTP/1.1 404 Not Found\r\n", "",
              std::string("<HTML><HEAD><TITLE>404 Not Found</TITLE></HEAD>\n<BODY><H1>404 Not "
                          "Found</H1>\nThe requested URL ") +
                  url + " was not found on this server.\n</BODY></HTML>\n");
}

void HttpConnection::replyForbidden() {
  replyStatus(403, "HTTP/1.1 403 Forbidden\r\n", "",
              "<HTML><HEAD><TITLE>403 Forbidden</TITLE></HEAD>\n<BODY><H1>403 Forbidden</H1>\n"
              "Settings are changed only from the device's own pages.\n</BODY></HTML>\n");
}

void HttpConnection::replyServerError() {
  replyStatus(500, "HTTP/1.1 500 Server Error\r\n", "",
              "<HTML><HEAD><TITLE>500 Server Error</TITLE></HEAD>\n<BODY><H1>500 Server Error</H1>\n"
              "The server encountered an internal error and could not complete your request.\n"
              "</BODY></HTML>\n");
}

void HttpConnection::replyNotImplemented() {
  replyStatus(501, "HTTP/1.1 501 Not Implemented\r\n", "",
              "<HTML><HEAD><TITLE>501 Not Implemented</TITLE></HEAD>\n<BODY><H1>501 Not "
              "Implemented</H1>\nPOST to non-script is not supported.\n</BODY></HTML>\n");
}
