#pragma once
// Remote syslog: one UDP client, process-wide in sysLog (null when there is none), that
// announces the appliance to syslog_ipa:syslog_upo when it connects and when it stops. The
// three parameters are hidden on every model: they count only when /etc/params.dat carried
// them at the start, and the save that follows leaves them out again.
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <ctime>

#include "core/connection.h"

class SysLog {
public:
  static constexpr int kLineSize = 1024;

  SysLog();
  ~SysLog();
  SysLog(const SysLog&) = delete;
  SysLog& operator=(const SysLog&) = delete;

  // Creates, registers and connects the client when syslog is on and syslog_ipa has a value;
  // a client that cannot connect is freed again. Always 0.
  static int start();
  // Opens the socket, fixes the server as its destination, frees the line lock and sends the
  // announcement: true when connected.
  bool connect(const IpAddr& server, int port);
  // One line of kind (1: local0, else local1) naming file and line as its source: the bytes
  // sent, 0 when skipped (not alive, or a write of this thread is under way).
  int write(int kind, const char* file, int line, const char* text);
  // A printf-style line without the task id.
  int tprintf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Sends the stopping line and ends the client: true when the line went out.
  bool stop();
  // Takes the line lock, waiting while another thread holds it; false (with a message) when
  // the calling thread holds it already.
  bool lock();
  void unlock();

  // The line as write sends it: "<pri>Mmm dd hh:mm:ss addr file[line]:task:seconds.hh| text",
  // cut at size - 1 characters. Its length.
  static int formatLine(char* out, int size, int kind, time_t when, int64_t ticks, const char* address,
                        const char* file, int line, int taskId, const char* text);

  Socket socket;
  pthread_mutex_t lineLock;
  char lineArea[kLineSize] = {};
  int32_t linesSent = 0;
  std::atomic<uint8_t> alive{0};
  std::atomic<pid_t> holder{0};  // kernel thread id of the lock's holder; 0 when free
};

extern SysLog* sysLog;

// Stops and frees the client when there is one.
void stopSysLog();
