// The floors of the USB server benchmarks: small blocking servers, one thread per
// connection, that do the least a server of that traffic can do. The server
// under test is measured against them with the same client on the same path.
//
//   benchfloor --bind ADDR --port N --lifetime SEC MODE [--tls CERT KEY VERSION CIPHER]
//     echo REQ REPLY   reads REQ bytes, answers REPLY bytes, again and again
//     source           writes 64 KiB blocks until the client goes
//     sink             reads until the client goes
//
// It ends by itself after --lifetime seconds, whatever its clients do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net.h"

namespace {

struct Options {
  std::string bind = "192.0.2.10";
  int port = 0;
  int lifetime = 0;
  std::string mode;
  size_t request = 0, reply = 0;
  SSL_CTX* tls = nullptr;
};

constexpr size_t kBlock = 64 * 1024;
constexpr int kIoLimitMs = 30000;

void serve(const Options& o, int fd) {
  bench::Conn c;
  if (!c.accept(fd, o.tls, kIoLimitMs)) return;
  if (o.mode == "echo") {
    std::vector<uint8_t> in(o.request), out(o.reply);
    while (c.readAll(in.data(), in.size())) {
      memcpy(out.data(), in.data(), std::min(in.size(), out.size()));
      if (!c.writeAll(out.data(), out.size())) break;
    }
  } else if (o.mode == "source") {
    std::vector<uint8_t> block(kBlock, 0x5a);
    while (c.writeAll(block.data(), block.size())) {
    }
  } else {
    std::vector<uint8_t> block(kBlock);
    while (c.readSome(block.data(), block.size()) > 0) {
    }
  }
}

int listenOn(const Options& o) {
  sockaddr_storage address{};
  socklen_t length;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (inet_pton(AF_INET, o.bind.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(o.port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, o.bind.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(o.port));
    length = sizeof *v6;
  } else {
    fprintf(stderr, "benchfloor: not an address: %s\n", o.bind.c_str());
    return -1;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd, 128) != 0) {
    fprintf(stderr, "benchfloor: %s port %d: %s\n", o.bind.c_str(), o.port, strerror(errno));
    return -1;
  }
  return fd;
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: benchfloor --bind ADDR --port N --lifetime SEC "
          "(echo REQ REPLY | source | sink) [--tls CERT KEY VERSION CIPHER]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&] {
      if (i + 1 >= argc) usage();
      return std::string(argv[++i]);
    };
    if (a == "--bind") o.bind = next();
    else if (a == "--port") o.port = atoi(next().c_str());
    else if (a == "--lifetime") o.lifetime = atoi(next().c_str());
    else if (a == "--tls") {
      const std::string cert = next(), key = next(), version = next(), cipher = next();
      std::string error;
      o.tls = bench::serverTlsContext(cert, key, version, cipher, &error);
      if (!o.tls) {
        fprintf(stderr, "benchfloor: TLS: %s\n", error.c_str());
        return 1;
      }
    } else if (a == "echo") {
      o.mode = a;
      o.request = size_t(atol(next().c_str()));
      o.reply = size_t(atol(next().c_str()));
    } else if (a == "source" || a == "sink") {
      o.mode = a;
    } else {
      usage();
    }
  }
  if (o.port <= 0 || o.lifetime <= 0 || o.mode.empty() || (o.mode == "echo" && !o.request)) usage();
  signal(SIGPIPE, SIG_IGN);
  // The bound on the floor's life: the default action of the alarm ends the process.
  alarm(unsigned(o.lifetime));
  const int listener = listenOn(o);
  if (listener < 0) return 1;
  printf("ready %d\n", int(getpid()));
  fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    std::thread(serve, std::cref(o), fd).detach();
  }
}
