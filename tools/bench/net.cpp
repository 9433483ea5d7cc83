/*
 * Implements the bench::Conn connections and the TLS contexts declared in net.h. connect() or
 * accept() sets up a socket with its time limits and an optional TLS handshake, and allocates the
 * input buffer only when that setup succeeds. readAll() and readSome() first hand out bytes
 * already held in in_ between inAt_ and inEnd_, and only then call rawRead(), so data read ahead
 * is never lost or reordered. close() runs at the start of connect() and accept(), on their
 * failures and in the destructor, so a Conn can be reused.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// ERR_get_error pops the oldest queued OpenSSL error, so each call reports and drops one entry.
std::string sslError() {
  char text[256];
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return text;
}

// Returns 0 for any other name, which serverTlsContext turns into its "unknown TLS version" error.
int protocolVersion(const std::string& name) {
  if (name == "TLSv1.3") return TLS1_3_VERSION;
  if (name == "TLSv1.2") return TLS1_2_VERSION;
  if (name == "TLSv1.1") return TLS1_1_VERSION;
  if (name == "TLSv1") return TLS1_VERSION;
  return 0;
}

}  // namespace

SSL_CTX* clientTlsContext() {
  // A function-local static is built once, on the first call, and then shared by every client
  // connection; if SSL_CTX_new fails it stays null for the whole process.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c) {
      SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
      // An appliance configured for TLS 1.0 runs at security level 0.
      SSL_CTX_set_security_level(c, 0);
      SSL_CTX_set_min_proto_version(c, TLS1_VERSION);
    }
    return c;
  }();
  return ctx;
}

SSL_CTX* serverTlsContext(const std::string& certificate, const std::string& key,
                          const std::string& version, const std::string& cipher, std::string* error) {
  const int v = protocolVersion(version);
  if (!v) {
    *error = "unknown TLS version " + version;
    return nullptr;
  }
  SSL_CTX* c = SSL_CTX_new(TLS_server_method());
  if (!c) {
    *error = sslError();
    return nullptr;
  }
  // Min and max are pinned to the one version; below TLS 1.2 the security level drops to 0 so the
  // library's checks do not refuse the older protocol.
  SSL_CTX_set_security_level(c, v < TLS1_2_VERSION ? 0 : 1);
  SSL_CTX_set_min_proto_version(c, v);
  SSL_CTX_set_max_proto_version(c, v);
  // TLS 1.3 suites and earlier cipher lists are configured through different OpenSSL calls; each
  // returns 1 on success.
  const bool suites = v == TLS1_3_VERSION ? SSL_CTX_set_ciphersuites(c, cipher.c_str()) == 1
                                          : SSL_CTX_set_cipher_list(c, cipher.c_str()) == 1;
  // check_private_key confirms the key matches the certificate; on any failure the half-built
  // context is freed and null is returned.
  if (!suites || SSL_CTX_use_certificate_file(c, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(c, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(c) != 1) {
    *error = sslError();
    SSL_CTX_free(c);
    return nullptr;
  }
  // With partial writes SSL_write may report fewer bytes than asked, which writeAll handles by
  // looping on the count.
  SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return c;
}

void Conn::setLimits(int timeoutMs) {
  // For example, 30000 ms gives 30 s and 0 us, and 1500 ms gives 1 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool Conn::connect(const std::string& host, int port, SSL_CTX* tls, int timeoutMs,
                   std::string* error) {
  // Releases any previous socket, TLS state and buffered bytes before reuse.
  close();
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    length = sizeof *v6;
  } else {
    *error = "not an address: " + host;
    return false;
  }
  fd_ = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    *error = strerror(errno);
    return false;
  }
  setLimits(timeoutMs);  // the send limit bounds the connect too
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    *error = "connect " + host + ":" + std::to_string(port) + ": " + strerror(errno);
    close();
    return false;
  }
  if (tls) {
    ssl_ = SSL_new(tls);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_connect(ssl_) != 1) {
      *error = "TLS handshake: " + sslError();
      close();
      return false;
    }
  }
  in_.reset(new uint8_t[kInput]);
  return true;
}

bool Conn::accept(int fd, SSL_CTX* tls, int timeoutMs) {
  close();
  // From here the Conn owns fd and closes it on a failed handshake, on close() or in the
  // destructor.
  fd_ = fd;
  setLimits(timeoutMs);
  if (tls) {
    ssl_ = SSL_new(tls);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1 || SSL_accept(ssl_) != 1) {
      close();
      return false;
    }
  }
  in_.reset(new uint8_t[kInput]);
  return true;
}

bool Conn::writeAll(const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    long w;
    if (ssl_) {
      // SSL_write takes an int length, so each call is capped at 1 GiB; a result of 0 or less, a
      // time-out included, ends the write.
      w = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (w <= 0) return false;
    } else {
      w = ::send(fd_, p, n, MSG_NOSIGNAL);
      // Only plain send is retried on EINTR; MSG_NOSIGNAL keeps a closed peer from raising
      // SIGPIPE, and a send time-out fails with -1.
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

long Conn::rawRead(void* data, size_t n) {
  for (;;) {
    // Returns the byte count, 0 at the end of the stream, or a negative value on an error or
    // time-out.
    long r = ssl_ ? SSL_read(ssl_, data, int(std::min<size_t>(n, 1 << 30))) : ::recv(fd_, data, n, 0);
    if (r < 0 && !ssl_ && errno == EINTR) continue;
    return r;
  }
}

size_t Conn::readSome(void* data, size_t n) {
  if (fd_ < 0 || n == 0) return 0;
  if (inEnd_ > inAt_) {
    const size_t k = std::min(n, inEnd_ - inAt_);
    memcpy(data, in_.get() + inAt_, k);
    inAt_ += k;
    return k;
  }
  const long r = rawRead(data, n);
  // Errors and time-outs become 0, the same as the end of the stream.
  return r > 0 ? size_t(r) : 0;
}

bool Conn::readAll(void* data, size_t n) {
  if (fd_ < 0) return false;
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    // For example, a read of 8 bytes refills the buffer with up to 64 KiB from one rawRead, copies
    // 8 and leaves the rest for later calls.
    if (inEnd_ > inAt_) {
      const size_t k = std::min(n, inEnd_ - inAt_);
      memcpy(p, in_.get() + inAt_, k);
      inAt_ += k;
      p += k;
      n -= k;
      continue;
    }
    // If a direct read returns less than asked and the remainder falls below kDirect, the rest
    // goes through the buffer.
    if (n >= kDirect) {
      // Payloads go straight to their place; only small records pass the buffer.
      const long r = rawRead(p, n);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
      continue;
    }
    const long r = rawRead(in_.get(), kInput);
    if (r <= 0) return false;
    inAt_ = 0;
    inEnd_ = size_t(r);
  }
  return true;
}

void Conn::close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Resetting the positions keeps stale buffered bytes from being returned; the storage in in_
  // itself is kept.
  inAt_ = inEnd_ = 0;
}

std::string Conn::tlsVersion() const { return ssl_ ? SSL_get_version(ssl_) : ""; }

std::string Conn::tlsCipher() const {
  const char* name = ssl_ ? SSL_get_cipher_name(ssl_) : nullptr;
  return name ? name : "";
}

}  // namespace bench
