// The test back-ends' control socket.
#include "sim/sim_ctrl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "utils/eloop.h"

namespace {

// Reads one datagram into an 8192-byte buffer, drops its trailing line ends and hands it, with the
// back-end's context from eloop_ctx, to the command function carried in sock_ctx by bindServed.
void receive(int sock, void* eloop_ctx, void* sock_ctx) {
  char buf[8192];
  sockaddr_un from{};
  socklen_t fromLen = sizeof from;
  const ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  if (n < 0) return;
  std::string cmd(buf, static_cast<size_t>(n));
  while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == '\r')) cmd.pop_back();
  const std::string reply = reinterpret_cast<sim_ctrl_fn>(sock_ctx)(eloop_ctx, cmd);
  // A sender whose address holds no more than its family has no path of its own, so no reply can
  // reach it; only a sender with a path gets the reply.
  if (fromLen > sizeof(sa_family_t))
    sendto(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
}

int bindServed(const char* path, sim_ctrl_fn command, void* ctx) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  // A socket file left at the path would make bind fail, so it is removed first.
  unlink(path);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      eloop_register_reader(sock, receive, ctx, reinterpret_cast<void*>(command)) != 0) {
    close(sock);
    return -1;
  }
  return sock;
}

}  // namespace

void sim_ctrl_open(const char* path, int* sock, sim_ctrl_fn command, void* ctx) {
  // An empty path means no socket is wanted, and a socket already open is kept rather than bound
  // twice.
  if (!path[0] || *sock > 0) return;
  const int opened = bindServed(path, command, ctx);
  if (opened > 0) *sock = opened;
}

void sim_ctrl_close(const char* path, int* sock) {
  if (*sock <= 0) return;
  eloop_unregister_reader(*sock);
  close(*sock);
  unlink(path);
  *sock = 0;
}
