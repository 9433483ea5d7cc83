#include "core/connection.h"

#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/buffer.h"
#include "core/hooks.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "platform/paths.h"

namespace {

constexpr const char* kNoInterface = "NoIFace";
constexpr int kPacketSize = 2048;
// Longest path a Unix socket address holds (with its terminator: 108 bytes).
constexpr size_t kUnixPathMax = sizeof(sockaddr_un::sun_path) - 1;

// Numbers of the automatic Unix socket paths; two threads never get the same one.
std::atomic<int> unixSocketCount{0};

// The device name of an interface, or of its VLAN device for vlan >= 0; at most 15
// characters. An object not named yet counts as none: binding to an empty name would
// silently remove the binding instead of failing.
void deviceName(const NetIf* netIf, int vlan, char out[IFNAMSIZ]) {
  const char* name = *hooks::interfaceName(netIf) ? hooks::interfaceName(netIf) : kNoInterface;
  std::string device = vlan < 0 ? name : std::string(name) + "." + std::to_string(vlan);
  snprintf(out, IFNAMSIZ, "%s", device.c_str());
}

bool bindDescriptorToDevice(int fd, const char* device) {
  char option[32] = {};  // the option is given as a zero-padded 32-byte field
  snprintf(option, IFNAMSIZ, "%s", device);
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, option, sizeof option) == 0;
}

// The address of VLAN entry n; 0.0.0.0 when the model has no such entry.
IpAddr vlanEntryAddress(int entry) {
  IpAddr address;
  const auto read = coreHooks().vlanEntryAddress;
  if (!read || !read(entry, address)) return ipAnyV4;
  return address;
}

// An appliance path as this process reaches it.
std::string appliancePath(const char* path) {
  return path[0] == '/' ? platform::path(path) : std::string(path);
}

bool isSocketFile(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool fillUnixAddress(sockaddr_un& addr, const std::string& path) {
  if (path.size() > kUnixPathMax) return false;
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

void warnDescriptor(const char* operation, int line, int fd) {
  if (fd < 0 || fd > 256) fprintf(stderr, "%s %s %d fd:%d!!\n", __FILE_NAME__, operation, line, fd);
}

enum class WaitEnd { Ready, TimedOut, NetworkChanged, Failed };

// One wait over the socket (for events) and its owner's message pipe, up to ticks in total
// (< 0: no limit). Messages are dispatched by the owner on the way; a network-changed one
// ends the wait, any other goes on waiting unless the socket is ready too and
// readyWithMessage holds. socketReady tells whether the socket was ready at the end;
// sysError is set on Failed. A hang-up or error on the pipe while the socket is not ready
// is a failure (EPIPE): nothing will come through it again.
WaitEnd waitSocket(Socket& s, short events, int64_t ticks, bool retryOnInterrupt,
                   bool readyWithMessage, bool& socketReady, int& sysError) {
  const WaitDeadline deadline(ticks);
  const int pipe = s.owner ? s.owner->pipeFd() : -1;
  pollfd fds[2] = {{s.fd, events, 0}, {pipe, POLLIN, 0}};
  const nfds_t count = pipe >= 0 ? 2 : 1;
  socketReady = false;
  for (;;) {
    const int timeout = deadline.pollTimeout();
    int n = poll(fds, count, timeout);
    if (n < 0) {
      sysError = errno;
      if (sysError == EINTR && retryOnInterrupt) continue;
      return WaitEnd::Failed;
    }
    if (n == 0) return WaitEnd::TimedOut;
    const short pipeEvents = count > 1 ? fds[1].revents : 0;
    if ((fds[0].revents | pipeEvents) & POLLNVAL) {
      sysError = EBADF;
      return WaitEnd::Failed;
    }
    socketReady = fds[0].revents != 0;
    if (pipeEvents & POLLIN) {
      // A terminate message ends the thread inside readMessage.
      if (uint32_t(s.owner->readMessage()) & MSG_NETWORK_CHANGED) return WaitEnd::NetworkChanged;
      if (socketReady && readyWithMessage) return WaitEnd::Ready;
      continue;
    }
    if (socketReady) return WaitEnd::Ready;
    sysError = EPIPE;
    return WaitEnd::Failed;
  }
}

}  // namespace

Socket::Socket(Task* owner_, NetIf* netIf_, int vlanIndex_)
    : vlanIndex(vlanIndex_), netIf(netIf_), owner(owner_) {}

Socket::~Socket() { release(); }

bool Socket::open(int family_, int type_, int protocol) {
  if (fd >= 0) close();
  int s = ::socket(family_, type_ | SOCK_CLOEXEC, protocol);
  if (s < 0 && family_ == AF_INET6) {
    family_ = AF_INET;
    s = ::socket(family_, type_ | SOCK_CLOEXEC, protocol);
  }
  if (s < 0) return false;
  fd = s;
  family = family_;
  type = type_;
  optionFlags = 0;
  return true;
}

bool Socket::close() {
  state = SOCK_STATE_CLOSED;
  if (fd < 0) return false;
  int rc = ::close(fd);
  fd = -1;
  return rc == 0;
}

void Socket::release() {
  if (fd >= 0) ::close(fd);
  fd = -1;
  state = SOCK_STATE_CLOSED;
}

bool Socket::setNonBlocking() { return setFdNonBlocking(fd, true); }

bool Socket::setBlocking() { return setFdNonBlocking(fd, false); }

bool Socket::setReuseAddr() {
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool Socket::bindToDevice() {
  char device[IFNAMSIZ];
  deviceName(netIf, vlanIndex, device);
  if (fd < 0) return false;
  return bindDescriptorToDevice(fd, device);
}

int force2face(int fd) {
  if (fd < 0) return -1;
  char device[IFNAMSIZ];
  deviceName(hooks::lanInterface(), hooks::managementVlan(), device);
  return bindDescriptorToDevice(fd, device) ? 0 : -1;
}

bool Socket::bindLocal(int port_, bool any, int vlanEntry) {
  port = port_;
  if (family == AF_INET6) {
    localAddr.clear(true);
  } else {
    localAddr.clear();
    if (vlanEntry > 0) localAddr.assign(vlanEntryAddress(vlanEntry));
    else if (!any) hooks::interfaceAddress(netIf, localAddr, vlanIndex);
  }
  localAddr.setPort(uint16_t(port));
  setReuseAddr();
  if (::bind(fd, localAddr.sockAddr(), localAddr.sockLen()) != 0) return false;
  socklen_t length = localAddr.sockLen();
  getsockname(fd, localAddr.sockAddr(), &length);
  return true;
}

bool Socket::listen(int backlog) {
  if (type != SOCK_STREAM || (family != AF_INET && family != AF_INET6)) return false;
  if (::listen(fd, backlog) != 0) return false;
  state = SOCK_STATE_LISTENING;
  return true;
}

bool Socket::acceptFrom(int listenFd) {
  if (fd >= 0) close();
  const bool v6 = family == AF_INET6;
  const socklen_t size = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  peerAddr.clear(v6);
  socklen_t length = size;
  // The peer's address comes with the connection.
  int s = accept4(listenFd, peerAddr.sockAddr(), &length, SOCK_CLOEXEC);
  if (s < 0) return false;
  fd = s;
  localAddr.clear(v6);
  length = size;
  getsockname(fd, localAddr.sockAddr(), &length);
  family = peerAddr.family();
  optionFlags = 0;
  return true;
}

bool Socket::connect(uint32_t ticks) {
  const bool inet = family == AF_INET || family == AF_INET6;
  if (!inet || type != SOCK_STREAM || (ticks & CONNECT_ONCE)) {
    if (::connect(fd, peerAddr.sockAddr(), peerAddr.sockLen()) != 0) return false;
    state = SOCK_STATE_CONNECTED;
    return true;
  }

  const int64_t start = nowTicks();
  if (::connect(fd, peerAddr.sockAddr(), peerAddr.sockLen()) == 0 || errno == EISCONN) {
    state = SOCK_STATE_CONNECTED;
    return true;
  }
  // An interrupted connect goes on in the background like a non-blocking one.
  if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) return false;

  // The outcome shows as writability; the owner's messages keep being handled meanwhile,
  // and a network change does not end the attempt.
  for (;;) {
    int64_t left = -1;
    if (ticks != 0) {
      left = int64_t(ticks) - (nowTicks() - start);
      if (left <= 0) {
        errno = ETIMEDOUT;
        return false;
      }
    }
    bool ready = false;
    int sysError = 0;
    WaitEnd end = waitSocket(*this, POLLOUT, left, true, true, ready, sysError);
    if (end == WaitEnd::Failed) {
      errno = sysError;
      return false;
    }
    if (end == WaitEnd::TimedOut) {
      errno = ETIMEDOUT;
      return false;
    }
    if (!ready) continue;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return false;
    if (error != 0) {
      errno = error;
      return false;
    }
    state = SOCK_STATE_CONNECTED;
    return true;
  }
}

bool Socket::localAddress(IpAddr& out) {
  if (localAddr.isSet()) {
    out.assign(localAddr);
    return true;
  }
  return hooks::interfaceAddress(netIf, out, vlanIndex);
}

int wait4read(Socket* socket, int64_t ticks, int* error, bool retryOnInterrupt) {
  if (!socket || socket->fd < 0) {
    if (error) *error = SOCK_NO_FD;
    return 0;
  }
  bool ready = false;
  int sysError = 0;
  switch (waitSocket(*socket, POLLIN, ticks, retryOnInterrupt, true, ready, sysError)) {
    case WaitEnd::Ready:
      return 1;
    case WaitEnd::NetworkChanged:
      return ready ? 1 : 0;
    case WaitEnd::TimedOut:
      if (error) *error = SOCK_TIMEOUT;
      socket->closedFlag = 1;
      return 0;
    case WaitEnd::Failed:
      break;
  }
  errno = sysError;
  perror("wait4read:");
  if (error) *error = -sysError;
  return 0;
}

int Socket::wait4write(int64_t ticks, int* error, bool retryOnInterrupt) {
  if (fd < 0) {
    if (error) *error = SOCK_NO_FD;
    return 0;
  }
  bool ready = false;
  int sysError = 0;
  switch (waitSocket(*this, POLLOUT, ticks, retryOnInterrupt, false, ready, sysError)) {
    case WaitEnd::Ready:
      return 1;
    case WaitEnd::NetworkChanged:
      return ready ? 1 : 0;
    case WaitEnd::TimedOut:
      if (error) *error = SOCK_TIMEOUT;
      closedFlag = 1;
      return ticks == 0 ? 1 : 0;
    case WaitEnd::Failed:
      break;
  }
  if (error) *error = -sysError;
  return 0;
}

bool Socket::connectUnix(const char* path) {
  if (!path) return false;
  const std::string file = appliancePath(path);
  sockaddr_un addr;
  if (file.size() + 2 > kUnixPathMax || !fillUnixAddress(addr, file)) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    state = SOCK_STATE_CONNECTED;
    return true;
  }
  // Refused at a socket file: its server is gone and the file is stale. Anything else (a
  // regular file, a missing path, no permission) is not ours to remove.
  int error = errno;
  if (error == ECONNREFUSED && isSocketFile(file)) unlink(file.c_str());
  errno = error;
  return false;
}

bool Socket::openUnixDatagram(const char* path) {
  if (fd >= 0) close();
  int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  fd = s;
  family = AF_UNIX;
  type = SOCK_DGRAM;
  optionFlags = 0;
  const int number = unixSocketCount.fetch_add(1, std::memory_order_relaxed) + 1;

  const std::string file =
      path ? appliancePath(path)
           : platform::path("/var/unixsock_" + std::to_string(getpid()) + "-" +
                            std::to_string(number));
  sockaddr_un addr;
  bool bound = fillUnixAddress(addr, file) &&
               ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // A socket file left behind by an earlier process: replace it. Any other file stays.
  if (!bound && errno == EADDRINUSE && isSocketFile(file)) {
    unlink(file.c_str());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (!bound) {
    int error = errno;
    close();
    errno = error;
  }
  return bound;
}

int Socket::interfaceIndex() {
  ifreq req{};
  deviceName(netIf, -1, req.ifr_name);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  int index = ioctl(s, SIOCGIFINDEX, &req) == 0 ? req.ifr_ifindex : 0;
  ::close(s);
  return index;
}

bool Socket::bindPacket(int ifIndex, const uint8_t hwAddr[6]) {
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_IP);
  ll.sll_ifindex = ifIndex;
  ll.sll_halen = 6;
  memcpy(ll.sll_addr, hwAddr, 6);
  static_assert(sizeof ll <= sizeof(IpAddr));
  memcpy(localAddr.sockAddr(), &ll, sizeof ll);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) == 0;
}

int Socket::readPacket(Buffer& buffer, int64_t ticks) {
  if (!buffer.storage || buffer.capacity < kPacketSize) {
    if (!buffer.alloc(kPacketSize)) return 0;
  }
  buffer.rewind();
  if (ticks != 0 && wait4read(this, ticks, nullptr, true) != 1) return 0;
  ssize_t n;
  do n = ::read(fd, buffer.storage, kPacketSize);
  while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  buffer.length = int32_t(n);
  return int(n);
}

int Socket::sendPacket(const void* data, int length, bool once) {
  if (!data || length < 0) {
    errno = EINVAL;
    return SOCK_IO_ERROR;
  }
  sockaddr_ll destination;
  memcpy(&destination, localAddr.sockAddr(), sizeof destination);
  const char* bytes = static_cast<const char*>(data);
  int sent = 0;
  while (sent < length) {
    ssize_t n = sendto(fd, bytes + sent, size_t(length - sent), 0,
                       reinterpret_cast<sockaddr*>(&destination), sizeof destination);
    if (n < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return SOCK_IO_ERROR;
      if (once) return sent;
      if (errno != EINTR) {
        // A full send queue: wait until it takes more instead of spinning.
        bool ready = false;
        int sysError = 0;
        if (waitSocket(*this, POLLOUT, -1, true, true, ready, sysError) == WaitEnd::Failed)
          return SOCK_IO_ERROR;
      }
      continue;
    }
    sent += int(n);
    if (once) break;
  }
  return sent;
}

bool set_maxseg(int fd, int size) {
  warnDescriptor(__func__, __LINE__, fd);
  return setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &size, sizeof size) == 0;
}

bool set_nagleon(int fd) {
  warnDescriptor(__func__, __LINE__, fd);
  int on = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

int get_maxseg(int fd) {
  warnDescriptor(__func__, __LINE__, fd);
  int size = 0;
  socklen_t length = sizeof size;
  return getsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &size, &length) == 0 ? size : -1;
}
