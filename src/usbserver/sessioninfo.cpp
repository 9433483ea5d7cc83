/*
 * Keeps the process-wide session counters and reads a session's connection to report its VLAN id,
 * TLS state and peer address; each query treats a missing session or connection as "none".
 */
#include <netinet/in.h>

#include <cstring>

#include "core/tlsconn.h"
#include "usbserver/session.h"

std::atomic<int> sessionCount{0};
std::atomic<int> runningSessions{0};

int sessionVlanId(const ZemSession* session) {
  if (!session || !session->connection || session->connection->vlanIndex < 0) return -1;
  return session->connection->vlanIndex;
}

bool sessionIsTls(const ZemSession* session) {
  // A connection whose TLS is still pending counts as TLS already.
  return session && session->connection &&
         (session->connection->tls || session->connection->tlsPending);
}

int sessionPeerAddress(const ZemSession* session, sockaddr* address, int size) {
  if (!session || !session->connection || session->connection->fd < 0 || !address) return 0;
  sockaddr_storage peer{};
  socklen_t length = sizeof(peer);
  // A failed getpeername, like an unknown family below, yields 0.
  if (getpeername(session->connection->fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
    return 0;
  if (peer.ss_family == AF_INET6) {
    const auto* six = reinterpret_cast<const sockaddr_in6*>(&peer);
    // A mapped address keeps its IPv4 part in bytes 12 to 15, so the peer is reported as a 16-byte
    // sockaddr_in with the same port.
    if (IN6_IS_ADDR_V4MAPPED(&six->sin6_addr)) {
      if (size < static_cast<int>(sizeof(sockaddr_in))) return 0;
      sockaddr_in four{};
      four.sin_family = AF_INET;
      four.sin_port = six->sin6_port;
      std::memcpy(&four.sin_addr, &six->sin6_addr.s6_addr[12], 4);
      std::memcpy(address, &four, sizeof(four));
      return sizeof(four);
    }
    // A buffer too small is refused with 0, never filled partly.
    if (size < static_cast<int>(sizeof(sockaddr_in6))) return 0;
    std::memcpy(address, six, sizeof(sockaddr_in6));
    return sizeof(sockaddr_in6);
  }
  if (peer.ss_family == AF_INET) {
    if (size < static_cast<int>(sizeof(sockaddr_in))) return 0;
    std::memcpy(address, &peer, sizeof(sockaddr_in));
    return sizeof(sockaddr_in);
  }
  return 0;
}
