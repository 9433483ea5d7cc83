// Socket work in a fresh process, for tests that watch it from outside:
//   socket_probe connect ADDRESS PORT TICKS
//     one non-blocking TCP connect made by a task with that time-out (0x80000000: a single
//     attempt); prints "connected=0|1 state=N errno=NAME"; exits 0 when connected, else 1.
//   socket_probe unix
//     opens two Unix datagram sockets on automatic paths; prints "pid=P"; exits 0 when both
//     were bound.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/wiring.h"
#include "core/connection.h"
#include "core/task.h"
#include "net/netif.h"

namespace {

std::atomic<int> outcome{-1};

class ConnectTask : public Task {
public:
  ConnectTask(const char* address, int port, uint32_t ticks)
      : Task("Connect"), address_(address), port_(port), ticks_(ticks) {}

protected:
  void run() override {
    Socket s(this, &lanNetIf, -1);
    IpAddr peer;
    peer.fromText(address_);
    if (!s.open(peer.isIpv6() ? AF_INET6 : AF_INET, SOCK_STREAM) || !s.setNonBlocking()) {
      perror("socket_probe: socket");
      outcome = 1;
      return;
    }
    s.peerAddr.assign(peer);
    s.peerAddr.setPort(uint16_t(port_));
    bool connected = s.connect(ticks_);
    int error = connected ? 0 : errno;
    printf("connected=%d state=%d errno=%s\n", connected ? 1 : 0, s.state,
           error ? strerrorname_np(error) : "0");
    fflush(stdout);
    outcome = connected ? 0 : 1;
  }

private:
  const char* address_;
  int port_;
  uint32_t ticks_;
};

int connectProbe(const char* address, const char* port, const char* ticks) {
  lanNetIf.setName("eth0");
  auto* task = new ConnectTask(address, atoi(port), uint32_t(strtoul(ticks, nullptr, 0)));
  if (task->start(TASK_STACK) < 0) return 2;
  while (outcome < 0) usleep(10000);
  return outcome;
}

int unixProbe() {
  Socket first(nullptr, nullptr, -1), second(nullptr, nullptr, -1);
  bool ok = first.openUnixDatagram(nullptr) && second.openUnixDatagram(nullptr);
  printf("pid=%d\n", int(getpid()));
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  wireProgram();
  if (argc == 5 && strcmp(argv[1], "connect") == 0) return connectProbe(argv[2], argv[3], argv[4]);
  if (argc == 2 && strcmp(argv[1], "unix") == 0) return unixProbe();
  fprintf(stderr, "usage: socket_probe connect ADDRESS PORT TICKS | socket_probe unix\n");
  return 2;
}
