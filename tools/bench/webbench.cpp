// The web server benchmark client: K connections each fetching one path back to back
// for a set time, bounded in requests too, printing one JSON object with its figures.
//
//   webbench --path P [--host A] [--port N] [--tls] [--connections K] [--close]
//            [--seconds S] [--max-requests N] [--timeout-ms T] [--expect-length N]
//            [--any-length] [--pid PID]...
//
// Each request is "GET P HTTP/1.1" with "Connection: close" (--close: a connection per
// request) or "Connection: keep-alive" (the connection is used until the server's reply
// says close). A reply must be 2xx with the whole body: its Content-Length (or, on a
// closing connection without one, up to the close), the same length in every reply
// (--expect-length fixes it; --any-length: a generated page's may change), and nothing
// after it. Any failed connection, other status,
// short or long body or time-out fails the run. Latency runs from the request (with the
// connect when one is needed) to the reply's last byte. --pid (repeatable) sums those
// processes' CPU time over the window.
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "stats.h"
#include "window.h"

namespace {

using bench::Clock;

struct Options {
  std::string host = "192.0.2.10";
  int port = 80;
  bool tls = false;
  std::string path;
  int connections = 1;
  bool close = false;
  double seconds = 5;
  long maxRequests = 5000000;
  int timeoutMs = 10000;
  long expectLength = -1;
  bool anyLength = false;
  std::vector<pid_t> pids;
};

// No page of these runs is larger; a longer reply is a broken one.
constexpr size_t kMaxReply = 4u << 20;

// One reply read from the connection: false with the reason in *error.
struct Reply {
  int status = 0;
  long bodyLength = 0;
  bool closes = false;
};

// The value of header `name` in the header block, "" when absent.
std::string header(const std::string& head, const char* name) {
  const size_t n = strlen(name);
  for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
    const size_t line = at + 2;
    if (head.size() >= line + n + 1 && strncasecmp(head.c_str() + line, name, n) == 0 &&
        head[line + n] == ':') {
      size_t v = line + n + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return "";
}

bool readReply(bench::Conn& conn, bool closing, Reply* r, std::string* error) {
  std::string in;
  char chunk[16384];
  size_t headEnd;
  while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
    const size_t k = conn.readSome(chunk, sizeof chunk);
    if (k == 0) return *error = in.empty() ? "no reply" : "reply header cut short", false;
    in.append(chunk, k);
    if (in.size() > kMaxReply) return *error = "reply header too long", false;
  }
  const std::string head = in.substr(0, headEnd + 2);
  if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12)
    return *error = "no status line: " + head.substr(0, 40), false;
  r->status = atoi(head.c_str() + 9);
  const std::string connection = header(head, "Connection");
  r->closes = closing || strncasecmp(connection.c_str(), "close", 5) == 0;
  const std::string length = header(head, "Content-Length");
  const size_t bodyAt = headEnd + 4;
  if (!length.empty()) {
    const long want = strtol(length.c_str(), nullptr, 10);
    if (want < 0 || size_t(want) > kMaxReply) return *error = "Content-Length " + length, false;
    while (in.size() < bodyAt + size_t(want)) {
      const size_t k = conn.readSome(chunk, sizeof chunk);
      if (k == 0) return *error = "short body", false;
      in.append(chunk, k);
    }
    if (in.size() > bodyAt + size_t(want)) return *error = "bytes after the body", false;
    r->bodyLength = want;
  } else {
    if (!r->closes) return *error = "no Content-Length on a kept connection", false;
    for (size_t k; (k = conn.readSome(chunk, sizeof chunk)) > 0;) {
      in.append(chunk, k);
      if (in.size() > kMaxReply) return *error = "reply too long", false;
    }
    r->bodyLength = long(in.size() - bodyAt);
  }
  if (r->status < 200 || r->status > 299)
    return *error = "status " + std::to_string(r->status), false;
  return true;
}

struct Worker {
  bench::Samples samples;
  long opened = 0;
  Clock::time_point finished;
};

double cpuOf(const std::vector<pid_t>& pids) {
  double sum = 0;
  for (pid_t p : pids) {
    const double s = bench::processCpuSeconds(p);
    if (s < 0) return -1;
    sum += s;
  }
  return sum;
}

bool run(const Options& o, bench::Json& j) {
  const std::string request = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host +
                              "\r\nUser-Agent: webbench\r\nAccept: */*\r\nConnection: " +
                              (o.close ? "close" : "keep-alive") + "\r\n\r\n";
  SSL_CTX* tls = o.tls ? bench::clientTlsContext() : nullptr;
  // The TLS version and cipher, and the server answers at all, before the window.
  std::string error, version, cipher;
  {
    bench::Conn probe;
    if (!probe.connect(o.host, o.port, tls, o.timeoutMs, &error)) return bench::noteError(error), false;
    version = probe.tlsVersion();
    cipher = probe.tlsCipher();
  }
  bench::CommonStart gate(o.connections);
  std::atomic<long> budget{o.maxRequests};
  std::atomic<long> expected{o.expectLength};
  std::vector<Worker> workers(size_t(o.connections));
  std::vector<std::thread> threads;
  for (int k = 0; k < o.connections; ++k) {
    threads.emplace_back([&, k] {
      Worker& w = workers[size_t(k)];
      w.samples.reserve(1 << 16);
      bench::Conn conn;
      std::string why;
      gate.arrive();
      while (Clock::now() < gate.end && budget.fetch_sub(1) > 0) {
        const auto t0 = Clock::now();
        if (conn.fd() < 0) {
          if (!conn.connect(o.host, o.port, tls, o.timeoutMs, &why)) break;
          ++w.opened;
        }
        Reply r;
        if (!conn.writeAll(request.data(), request.size())) {
          why = "send failed";
          break;
        }
        if (!readReply(conn, o.close, &r, &why)) break;
        long want = -1;
        if (!o.anyLength && !expected.compare_exchange_strong(want, r.bodyLength) &&
            want != r.bodyLength) {
          why = "body of " + std::to_string(r.bodyLength) + " bytes, not " + std::to_string(want);
          break;
        }
        w.samples.add(bench::microsBetween(t0, Clock::now()));
        if (r.closes) conn.close();
      }
      if (!why.empty()) bench::noteError(why);
      w.finished = Clock::now();
    });
  }
  gate.ready.wait();
  const double cpu0 = cpuOf(o.pids);
  gate.open(o.seconds);
  for (auto& t : threads) t.join();
  const double cpu = o.pids.empty() || cpu0 < 0 ? -1 : cpuOf(o.pids) - cpu0;
  bench::Samples all;
  long opened = 0;
  Clock::time_point last = gate.start;
  for (const Worker& w : workers) {
    all.merge(w.samples);
    opened += w.opened;
    last = std::max(last, w.finished);
  }
  const double seconds = bench::secondsBetween(gate.start, last);
  const long requests = long(all.count());
  j.add("requests", requests);
  j.add("seconds", seconds);
  j.add("rate", seconds > 0 ? double(requests) / seconds : 0.0);
  j.add("p50_us", all.quantile(0.5));
  j.add("p99_us", all.quantile(0.99));
  j.add("connections_opened", opened);
  j.add("body_bytes", expected.load());
  if (cpu >= 0) {
    j.add("cpu_s", cpu);
    j.add("cpu_per_request_us", requests ? cpu * 1e6 / double(requests) : 0.0);
  }
  if (o.tls) {
    j.add("tls_version", version);
    j.add("tls_cipher", cipher);
  }
  return requests > 0;
}

[[noreturn]] void usage(const std::string& why) { bench::usageExit("webbench", why); }

Options parse(int argc, char** argv) {
  Options o;
  bench::Arguments args("webbench", argc, argv, 1);
  for (std::string a; args.next(&a);) {
    if (a == "--host") o.host = args.text();
    else if (a == "--port") o.port = int(args.number());
    else if (a == "--tls") o.tls = true;
    else if (a == "--path") o.path = args.text();
    else if (a == "--connections") o.connections = int(args.number());
    else if (a == "--close") o.close = true;
    else if (a == "--seconds") o.seconds = args.number();
    else if (a == "--max-requests") o.maxRequests = long(args.number());
    else if (a == "--timeout-ms") o.timeoutMs = int(args.number());
    else if (a == "--expect-length") o.expectLength = long(args.number());
    else if (a == "--any-length") o.anyLength = true;
    else if (a == "--pid") o.pids.push_back(pid_t(args.number()));
    else usage("unknown option " + a);
  }
  if (o.path.empty() || o.path[0] != '/') usage("--path must name a path from /");
  if (o.seconds <= 0 || o.seconds > 600 || o.connections < 1 || o.connections > 256 ||
      o.maxRequests < 1 || o.timeoutMs < 1)
    usage("an option is out of range");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  bench::startWatchdog(o.seconds + 2.0 * o.timeoutMs / 1000 + 30, "get");
  bench::Json j;
  j.add("workload", "get");
  j.add("path", o.path);
  j.add("connections", o.connections);
  j.add("close", o.close);
  const bool ok = run(o, j) && bench::firstError.empty();
  j.add("ok", ok);
  if (!bench::firstError.empty()) j.add("error", bench::firstError);
  printf("%s\n", j.text().c_str());
  fflush(stdout);
  _exit(ok ? 0 : 1);
}
