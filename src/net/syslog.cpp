// Remote syslog: the client that announces the appliance to a syslog server.
#include "net/syslog.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/process.h"
#include "core/task.h"
#include "core/ticks.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "params/addrparam.h"
#include "params/lookup.h"
#include "params/param.h"
#include "params/product.h"
#include "params/ptable.h"

// The process's only client. start sets it before connecting, and it is cleared again when
// connecting fails or when stopSysLog frees the client.
SysLog* sysLog = nullptr;

namespace {

// This module's lines name it as their source.
constexpr const char* kSysLogSource = "udp.cpp";

// The kernel's id for the calling thread, which differs between threads of one process, so lock
// can tell whether the asking thread already holds lineLock.
pid_t threadId() { return pid_t(syscall(SYS_gettid)); }

// The parameter of a name, hidden or not.
std::string ownAddress() { return netparams::address("ip_addr").text(); }

// A negative current task id is shown as 0 in the line.
int taskIdOrZero() {
  const int id = Task::currentId();
  return id < 0 ? 0 : id;
}

// "<pri>Mmm dd hh:mm:ss " into out: its length.
int lineHead(char* out, int size, int kind, time_t when) {
  tm local{};
  localtime_r(&when, &local);
  // Kind 1 gives priority 133 and any other kind gives 141, the two priorities the header calls
  // local0 and local1.
  int n = std::snprintf(out, size_t(size), "<%d>", kind == 1 ? 133 : 141);
  // A cut-off priority leaves no room for the date, so the length is held at the last usable byte.
  if (n >= size) return size - 1;
  // strftime returns 0 when the stamp does not fit, so a cut date adds nothing to the length.
  n += int(strftime(out + n, size_t(size - n), "%h %e %T ", &local));
  return n;
}

}  // namespace

SysLog::SysLog() : socket(nullptr, &lanNetIf, -1) { pthread_mutex_init(&lineLock, nullptr); }

SysLog::~SysLog() {
  socket.release();
  pthread_mutex_destroy(&lineLock);
}

// snprintf returns the length it wanted rather than what it wrote, so n can pass size and is then
// held at size - 1, the characters actually kept. With ticks 12345, the part after the dot is
// 12345 % 100, printed as 45.
int SysLog::formatLine(char* out, int size, int kind, time_t when, int64_t ticks, const char* address,
                       const char* file, int line, int taskId, const char* text) {
  // A buffer with no size gets nothing written, not even a terminator.
  if (size <= 0) return 0;
  out[0] = 0;
  int n = lineHead(out, size, kind, when);
  const int more = std::snprintf(out + n, size_t(size - n), "%s %18s[%4d]:%3d:%7u.%02u| %s", address, file,
                                 line, taskId, unsigned(uint32_t(ticks / TICKS_PER_SECOND)),
                                 unsigned(uint32_t(ticks) % 100), text);
  n += more;
  return n < size ? n : size - 1;
}

int SysLog::start() {
  // A second start leaves the running client in place.
  if (sysLog != nullptr) {
    fprintf(stderr, "%s is %p alreday running?!\n", "start", static_cast<void*>(sysLog));
    return 0;
  }
  Param* on = ptable::findAny("syslog");
  auto* server = static_cast<Ip4Address*>(ptable::findAny("syslog_ipa"));
  auto* port = static_cast<IntParam*>(ptable::findAny("syslog_upo"));
  // A missing parameter, syslog being off, or a server with no address all mean no client is made.
  if (on == nullptr || !on->isOn() || server == nullptr || !server->hasValue() || port == nullptr) return 0;

  auto* client = new SysLog;
  pthread_mutex_lock(&client->lineLock);
  fprintf(stderr, "SysLog initial lock task:%s...\n", Task::currentName());
  sysLog = client;
  fprintf(stderr, "SysLog::%s %p is running...\n", "start", static_cast<void*>(client));
  IpAddr address;
  address.fromText(server->address().text());
  const int serverPort = port->value();
  if (!client->connect(address, serverPort)) {
    fprintf(stderr, "Connecting SysLog %s:%d failed?!\n", address.text(), serverPort);
    // The lock taken at creation is released before the client is deleted, because a locked mutex
    // must not be destroyed.
    pthread_mutex_unlock(&client->lineLock);
    delete client;
    sysLog = nullptr;
  }
  return 0;
}

bool SysLog::connect(const IpAddr& server, int port) {
  // Each step runs only if the ones before it succeeded. The port is cut to 16 bits, so a port of
  // 70000 becomes 4464.
  bool ok = socket.open(AF_INET, SOCK_DGRAM) && socket.setNonBlocking() && socket.setReuseAddr();
  socket.peerAddr = server;
  ok = ok && (server.family() == AF_INET || server.isIpv6());
  socket.peerAddr.setPort(uint16_t(port));
  ok = ok && socket.connect(0);
  if (!ok) {
    fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d failed?!\n", server.text(), port, socket.fd);
    if (socket.fd >= 0) socket.close();
    return false;
  }
  // Only on success is holder cleared and the lock taken by start released, before alive is set
  // and the announcement written. write needs both: with the lock still held and holder at 0,
  // write's lock would block this thread on itself.
  holder = 0;
  pthread_mutex_unlock(&lineLock);
  alive = 1;
  fprintf(stderr, "Connecting SysLog -> %s:%d fd:%d done\n", server.text(), port, socket.fd);
  char text[256];
  std::snprintf(text, sizeof text, "I'm %s@%s alive:%d,%d...", productParams().default_name,
                ownAddress().c_str(), startCount.load(), params::intValue("life"));
  write(1, kSysLogSource, __LINE__, text);
  return true;
}

bool SysLog::lock() {
  const pid_t self = threadId();
  // A failed trylock with this thread as holder means the thread is already inside a write and
  // blocking would never return. Any other holder is waited for.
  if (pthread_mutex_trylock(&lineLock) != 0) {
    if (holder.load() == self) {
      fprintf(stderr, "ERROR SysLog alive:%d recursive deadlock task:%s pid:%d!?\n", int(alive.load()),
              Task::currentName(), int(holder.load()));
      return false;
    }
    pthread_mutex_lock(&lineLock);
  }
  holder = self;
  return true;
}

void SysLog::unlock() {
  holder = 0;
  pthread_mutex_unlock(&lineLock);
}

int SysLog::write(int kind, const char* file, int line, const char* text) {
  // Time, ticks and task id are read before the lock, so a line that waited for the lock still
  // carries the moment it was asked for.
  const time_t when = calendarTime();
  const int64_t ticks = nowTicks();
  const int taskId = taskIdOrZero();
  // alive is tested first, so lines written before connect or after stop are dropped without
  // touching the lock.
  if (!alive || !lock()) {
    fprintf(stderr, "SysLog::%s not alive:%d or locked by me, skip %s:%d\n", "write", int(alive.load()),
            file, line);
    return 0;
  }
  const int length = formatLine(lineArea, kLineSize, kind, when, ticks, ownAddress().c_str(), file, line,
                                taskId, text);
  const int sent = socket.sendAll(lineArea, length, false);
  // linesSent counts the datagrams that sent at least one byte.
  if (sent > 0) ++linesSent;
  unlock();
  return sent;
}

int SysLog::tprintf(const char* file, int line, const char* format, ...) {
  const time_t when = calendarTime();
  const int64_t ticks = nowTicks();
  if (!alive || !lock()) {
    fprintf(stderr, "SysLog::%s not alive:%d or locked by me, skip %s:%d\n", "tprintf", int(alive.load()),
            file, line);
    return 0;
  }
  // tprintf always uses kind 1 and leaves out the task id field.
  int n = lineHead(lineArea, kLineSize, 1, when);
  n += std::snprintf(lineArea + n, size_t(kLineSize - n), "%s %18s[%4d]:%7u.%02u|", ownAddress().c_str(), file,
                     line, unsigned(uint32_t(ticks / TICKS_PER_SECOND)), unsigned(uint32_t(ticks) % 100));
  // When the head alone fills the area the text is skipped. Either way, n is then held at
  // kLineSize - 1, the characters kept.
  if (n < kLineSize) {
    va_list args;
    va_start(args, format);
    n += std::vsnprintf(lineArea + n, size_t(kLineSize - n), format, args);
    va_end(args);
  }
  if (n >= kLineSize) n = kLineSize - 1;
  const int sent = socket.sendAll(lineArea, n, false);
  if (sent > 0) ++linesSent;
  unlock();
  return sent;
}

bool SysLog::stop() {
  fprintf(stderr, "%s syslog:%p alive:%d\n", "stop", static_cast<void*>(this), int(alive.load()));
  if (!alive) {
    fprintf(stderr, "%s syslog:%p not alive:?!\n", "stop", static_cast<void*>(this));
    return false;
  }
  char text[192];
  std::snprintf(text, sizeof text, "I'm %s stopped", productParams().default_name);
  // The stopping line goes out while alive is still 1, since write drops every line once alive is
  // 0.
  const int sent = write(1, kSysLogSource, __LINE__, text);
  alive = 0;
  return sent > 0;
}

void stopSysLog() {
  SysLog* client = sysLog;
  if (client == nullptr) return;
  client->stop();
  // Nothing writes any more: the client goes whether or not its last line left.
  delete client;
  sysLog = nullptr;
}
