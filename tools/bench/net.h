#pragma once
// Blocking TCP connections, plain or TLS, for the benchmark client and the floor
// servers. Every read and write gives up after the connection's time limit, so a
// peer that hangs ends a run instead of stalling it.
#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bench {

// TLS contexts. A client accepts any certificate (the appliance's is self-signed).
SSL_CTX* clientTlsContext();
// A server context with the certificate and key files; version "TLSv1.3",
// "TLSv1.2", ... and the cipher the appliance negotiated, so a floor speaks
// exactly what the server under test speaks. Null with a reason in error.
SSL_CTX* serverTlsContext(const std::string& certificate, const std::string& key,
                          const std::string& version, const std::string& cipher, std::string* error);

class Conn {
public:
  Conn() = default;
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to host:port (an IPv4 or IPv6 literal), TCP_NODELAY, TLS when tls
  // is given; each later read or write waits at most timeoutMs.
  bool connect(const std::string& host, int port, SSL_CTX* tls, int timeoutMs, std::string* error);
  // Takes an accepted socket (floor servers), with the TLS handshake when tls is given.
  bool accept(int fd, SSL_CTX* tls, int timeoutMs);

  bool writeAll(const void* data, size_t n);
  // Reads exactly n bytes (through a small input buffer): false on the end of
  // the stream, an error or the time limit.
  bool readAll(void* data, size_t n);
  // What the connection has, at least one byte: the count, or 0 on the end of
  // the stream, an error or the time limit.
  size_t readSome(void* data, size_t n);
  void close();

  int fd() const { return fd_; }
  // The negotiated TLS version and cipher ("" for a plain connection).
  std::string tlsVersion() const;
  std::string tlsCipher() const;

private:
  long rawRead(void* data, size_t n);
  void setLimits(int timeoutMs);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  static constexpr size_t kInput = 64 * 1024;
  static constexpr size_t kDirect = 4096;  // reads from this size on bypass the buffer
  std::unique_ptr<uint8_t[]> in_;
  size_t inAt_ = 0, inEnd_ = 0;
};

}  // namespace bench
