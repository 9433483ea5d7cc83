// The datagram side of the sockets: receiving one datagram into a Buffer and sending one
// completely.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/buffer.h"
#include "core/connection.h"

namespace {

constexpr int kDatagramStorage = 4000;
constexpr int kReuseRoom = 1500;  // an owned buffer with this much room is reused

// The peer as an IPv4 socket address (an IPv4-mapped IPv6 value included).
sockaddr_in ipv4Peer(const IpAddr& peer) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(peer.port());
  out.sin_addr.s_addr = peer.ipv4();
  return out;
}

}  // namespace

int Socket::receive(Buffer& buffer, int64_t ticks) {
  if (buffer.owned && buffer.storage && buffer.room() >= kReuseRoom) {
    buffer.rewind();
  } else {
    buffer.release();
    if (!buffer.alloc(kDatagramStorage)) return -1;
  }
  if (wait4read(this, ticks, nullptr, true) != 1) {
    buffer.release();
    return -1;
  }
  const int room = buffer.room();
  ssize_t n;
  if (state == SOCK_STATE_CONNECTED) {
    do n = ::recv(fd, buffer.cursor, size_t(room), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
  } else {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    do n = ::recvfrom(fd, buffer.cursor, size_t(room), MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&from), &length);
    while (n < 0 && errno == EINTR);
    if (n >= 0) {
      peerAddr.clear();
      peerAddr.setIpv4(from.sin_family == AF_INET ? from.sin_addr.s_addr : 0);
      peerAddr.setPort(ntohs(from.sin_port));
    }
  }
  if (n > 0 && n < room) {
    buffer.length = int32_t(n);
    return int(n);
  }
  if (n >= room) {
    // It filled every byte: it may have been cut, so it counts as too large.
    buffer.release();
    return -1;
  }
  return int(n);
}

int Socket::sendAll(const void* data, int length, bool once) {
  if (fd < 0) return -EBADF;
  if (!data || length < 0) return -EINVAL;
  const char* bytes = static_cast<const char*>(data);
  const bool connected = state == SOCK_STATE_CONNECTED;
  const sockaddr_in peer4 = ipv4Peer(peerAddr);
  const bool asIs = family == AF_INET6 && peerAddr.isIpv6();
  int sent = 0;
  do {
    ssize_t n;
    if (connected) {
      n = ::send(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL);
    } else if (asIs) {
      n = ::sendto(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL, peerAddr.sockAddr(),
                   peerAddr.sockLen());
    } else {
      n = ::sendto(fd, bytes + sent, size_t(length - sent), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&peer4), sizeof peer4);
    }
    if (n >= 0) {
      sent += int(n);
      if (once) return sent;
      continue;  // a send of 0 is repeated
    }
    const int error = errno;
    if (once) return -error;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) return -error;
    // A full send queue: wait for room instead of spinning (the owner's messages go on
    // being handled); a network change without room just waits again.
    int waitError = 0;
    if (!wait4write(-1, &waitError, true) && waitError < 0 && waitError != SOCK_TIMEOUT)
      return waitError == SOCK_NO_FD ? -EBADF : waitError;
  } while (sent < length);
  return sent;
}
