// The USB server benchmark client: one workload per run, bounded in time and in
// requests, printing one JSON object with its figures. It speaks the protocol
// from its own records (wire.h); with --raw it sends the same bytes to a floor
// server and reads back the same number of bytes, unchecked.
//
//   usbbench WORKLOAD [--host A] [--port N] [--tls] [--raw] [--seconds S]
//            [--max-requests N] [--timeout-ms T] [--sessions K] [--pid PID] ...
//
// Workloads (--usb-port P names the device by its physical port number):
//   caps          the server answers; its port record count and listed devices
//   tlsinfo       the TLS version and cipher the server negotiates
//   ping          closed-loop PING (20 bytes out, 28 back) in each of K sessions
//   getdesc       a holder's GET_DESCRIPTOR(device), wLength 64 (36 out, 42 back)
//   vendor        a holder's vendor control IN 0xc0/1, wLength 64 (36 out, 88 back)
//   list          closed-loop LIST in each of K sessions
//   cycle         CONNECT and DISCONNECT of one port, as one cycle
//   bulk-in, bulk-out   --size BYTES, --outstanding K, --endpoint EP on one held port
//   stream-in, stream-out   a floor's one-way stream (64 KiB writes)
//   mixed         --holders H bulk-in holders (ports 1..H) and --pingers P sessions
//                 pinging every --interval-ms (0: closed loop); with --ping-port N the
//                 pingers send raw pings to a floor on port N beside the server's holders
//   idle          --sessions K sessions that each answered one PING, held for
//                 --settle-ms; the memory of --pid before and with them
//
// --pid PID adds that process's CPU time over the measured window. A run stops by
// itself: a read or write waits at most --timeout-ms, and a watchdog ends the
// process when the run overstays its time by far.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net.h"
#include "stats.h"
#include "window.h"
#include "wire.h"

namespace {

using bench::Clock;
using bench::microsBetween;
using bench::noteError;
using bench::secondsAfter;
using bench::secondsBetween;

struct Options {
  std::string workload;
  std::string host = "192.0.2.10";
  int port = 9200;
  bool tls = false;
  bool raw = false;
  double seconds = 5;
  long maxRequests = 5000000;
  int timeoutMs = 10000;
  int sessions = 1;
  pid_t pid = 0;
  int usbPort = 1;
  uint8_t endpoint = 0;
  size_t size = 1 << 20;
  int outstanding = 1;
  int holders = 20;
  int pingers = 41;
  double intervalMs = 10;
  int pingPort = 0;
  int settleMs = 1000;
  int expect = -1;
};

constexpr size_t kBlock = 64 * 1024;
// No reply of these workloads carries more; a larger length is a broken stream.
constexpr uint32_t kMaxPayload = 16u << 20;

// One connection to the server (or a floor) and its request ids.
struct Session {
  bench::Conn conn;
  uint32_t nextId = 1;
  std::string error;

  bool open(const Options& o) {
    return conn.connect(o.host, o.port, o.tls ? bench::clientTlsContext() : nullptr, o.timeoutMs,
                        &error);
  }
  bool failed(const std::string& e) {
    if (error.empty()) error = e;
    return false;
  }
  bool send(const void* data, size_t n) { return conn.writeAll(data, n) || failed("send failed"); }

  // The next reply header; a notice of the server is an error here.
  bool reply(wire::Reply& r) {
    uint8_t h[wire::kReplyHeader];
    if (!conn.readAll(h, wire::kRequestHeader)) return failed("no reply (connection ended or timed out)");
    if (wire::isNotice(h)) return failed("notice " + std::to_string(wire::get32(h + 4)) + " from the server");
    if (!conn.readAll(h + wire::kRequestHeader, wire::kReplyHeader - wire::kRequestHeader))
      return failed("short reply header");
    r = wire::parseReply(h);
    if (r.length > kMaxPayload) return failed("reply length " + std::to_string(r.length));
    return true;
  }
  // A payload of n bytes, into out when given, else dropped.
  bool payload(uint32_t n, uint8_t* out = nullptr) {
    if (out) return conn.readAll(out, n) || failed("short payload");
    uint8_t sink[kBlock];
    while (n > 0) {
      const uint32_t k = std::min<uint32_t>(n, sizeof sink);
      if (!conn.readAll(sink, k)) return failed("short payload");
      n -= k;
    }
    return true;
  }
  // A request whose reply must be command, status 0; the payload into out.
  bool call(const uint8_t* request, size_t n, uint32_t command, std::vector<uint8_t>* out = nullptr) {
    wire::Reply r;
    if (!send(request, n) || !reply(r)) return false;
    if (r.command != command || r.status != 0)
      return failed("reply " + std::to_string(r.command) + " status " + std::to_string(r.status) +
                    " code " + std::to_string(int32_t(r.code)));
    if (out) out->resize(r.length);
    return payload(r.length, out ? out->data() : nullptr);
  }

  // The device list: (record, port) of each entry.
  bool list(std::vector<wire::ListedDevice>* devices) {
    uint8_t h[wire::kRequestHeader];
    wire::requestHeader(h, wire::CMD_LIST, nextId++);
    std::vector<uint8_t> p;
    if (!call(h, sizeof h, wire::kReplyOffset + wire::CMD_LIST, &p)) return false;
    if (p.size() < 3 || p.size() != 3 + size_t(p[0]) * wire::kDeviceEntry ||
        wire::get16(p.data() + 1) != p[0] * wire::kDeviceEntry)
      return failed("malformed device list");
    if (devices) {
      devices->clear();
      for (int i = 0; i < p[0]; ++i) {
        const uint8_t* e = p.data() + 3 + i * wire::kDeviceEntry;
        devices->push_back({e[0], e[1]});
      }
    }
    return true;
  }
  // The record index of the device on a physical port, -1 when it is not listed.
  int recordOf(int port) {
    std::vector<wire::ListedDevice> devices;
    if (!list(&devices)) return -1;
    for (const auto& d : devices)
      if (d.port == port) return d.record;
    failed("no device listed on port " + std::to_string(port));
    return -1;
  }
  bool connectPort(int record, int port) {
    uint8_t req[wire::kConnectRequest];
    wire::connect(req, nextId++, record, port, "bench");
    return call(req, sizeof req, wire::kReplyOffset + wire::CMD_CONNECT);
  }
  bool disconnectPort(int record, int port) {
    uint8_t req[wire::kDisconnectRequest];
    wire::disconnect(req, nextId++, record, port);
    return call(req, sizeof req, wire::kReplyOffset + wire::CMD_DISCONNECT);
  }
};

// ---- closed loops ---------------------------------------------------------------------------

// One request and its reply; false ends the session with the session's error.
using Transaction = std::function<bool(Session&)>;
// Prepares a session before the measured window (connect a port, ...).
using Setup = std::function<bool(Session&)>;

struct LoopResult {
  bench::Samples all;
  std::vector<double> sessionMedians;
  long requests = 0;
  double seconds = 0;
  double cpu = -1;
};

using bench::CommonStart;

// K sessions, each running its transaction back to back from a common start
// until the time or the request budget is spent.
LoopResult closedLoop(const Options& o, int sessions, const Setup& setup, const Transaction& step) {
  LoopResult result;
  CommonStart gate(sessions);
  std::atomic<long> budget{o.maxRequests};
  std::vector<bench::Samples> samples(static_cast<size_t>(sessions));
  std::vector<Clock::time_point> finished(static_cast<size_t>(sessions));
  std::vector<std::thread> threads;
  for (int k = 0; k < sessions; ++k) {
    threads.emplace_back([&, k] {
      Session s;
      const bool ok = s.open(o) && (!setup || setup(s));
      if (!ok) noteError(s.error);
      gate.arrive();
      auto& mine = samples[size_t(k)];
      while (ok && Clock::now() < gate.end && budget.fetch_sub(1) > 0) {
        const auto t0 = Clock::now();
        if (!step(s)) {
          noteError(s.error);
          break;
        }
        mine.add(microsBetween(t0, Clock::now()));
      }
      finished[size_t(k)] = Clock::now();
    });
  }
  gate.ready.wait();
  const double cpu0 = o.pid ? bench::processCpuSeconds(o.pid) : -1;
  gate.open(o.seconds);
  for (auto& t : threads) t.join();
  if (o.pid) result.cpu = bench::processCpuSeconds(o.pid) - cpu0;
  Clock::time_point last = gate.start;
  for (int k = 0; k < sessions; ++k) {
    last = std::max(last, finished[size_t(k)]);
    result.all.merge(samples[size_t(k)]);
    result.sessionMedians.push_back(samples[size_t(k)].quantile(0.5));
  }
  result.requests = long(result.all.count());
  result.seconds = secondsBetween(gate.start, last);
  return result;
}

void reportLoop(bench::Json& j, const LoopResult& r) {
  j.add("requests", r.requests);
  j.add("seconds", r.seconds);
  j.add("rate", r.seconds > 0 ? double(r.requests) / r.seconds : 0.0);
  j.add("p50_us", r.all.quantile(0.5));
  j.add("p99_us", r.all.quantile(0.99));
  if (r.sessionMedians.size() > 1) {
    bench::Samples medians;
    double sum = 0, slowest = 0;
    for (double m : r.sessionMedians) {
      medians.add(m);
      sum += m;
      slowest = std::max(slowest, m);
    }
    j.add("session_median_slowest_us", slowest);
    j.add("session_median_mean_us", sum / double(r.sessionMedians.size()));
  }
  if (r.cpu >= 0) {
    j.add("cpu_s", r.cpu);
    j.add("cpu_per_request_us", r.requests ? r.cpu * 1e6 / double(r.requests) : 0.0);
  }
}

// A request of fixed bytes whose reply is fixed too: the floor's form of any
// request/reply workload (--raw).
Transaction rawExchange(std::vector<uint8_t> request, size_t replyBytes) {
  return [request, replyBytes](Session& s) {
    uint8_t in[512];
    return s.send(request.data(), request.size()) &&
           (s.conn.readAll(in, replyBytes) || s.failed("short reply"));
  };
}

Transaction pingStep(const Options& o) {
  uint8_t req[wire::kPingRequest];
  wire::ping(req, 1, 0x5a5a5a5a);
  if (o.raw) return rawExchange({req, req + sizeof req}, wire::kPingReply);
  return [](Session& s) {
    uint8_t req[wire::kPingRequest];
    const uint32_t id = s.nextId++;
    wire::ping(req, id, id * 2654435761u);
    wire::Reply r;
    uint8_t value[4];
    if (!s.send(req, sizeof req) || !s.reply(r)) return false;
    if (r.command != wire::kReplyOffset + wire::CMD_PING || r.id != id || r.status || r.length != 4)
      return s.failed("bad PING reply");
    if (!s.payload(4, value)) return false;
    return wire::get32(value) == id * 2654435761u || s.failed("PING value differs");
  };
}

// A holder's control IN transfer answered with exactly `answer` bytes.
Transaction controlStep(const Options& o, const int* record, uint8_t requestType, uint8_t request,
                        uint16_t value, size_t answer) {
  uint8_t req[wire::kControlRequest];
  wire::control(req, 1, 0, o.usbPort, requestType, request, value, 0, 64, 64);
  if (o.raw) return rawExchange({req, req + sizeof req}, wire::kReplyHeader + answer);
  const int port = o.usbPort;
  return [=](Session& s) {
    uint8_t req[wire::kControlRequest];
    wire::control(req, s.nextId++, *record, port, requestType, request, value, 0, 64, 64);
    std::vector<uint8_t> data;
    if (!s.call(req, sizeof req, wire::kCompletionFinal, &data)) return false;
    return data.size() == answer || s.failed("control answer of " + std::to_string(data.size()) + " bytes");
  };
}

// ---- bulk transfers and streams ----------------------------------------------------------

struct BulkResult {
  long bytes = 0;
  long requests = 0;
  double seconds = 0;
  bench::Samples latency;
};

// Bulk transfers of o.size bytes on a held port with o.outstanding requests in
// flight, until the time or the budget is spent; the requests still in flight
// are completed before the clock stops.
bool bulkLoop(Session& s, const Options& o, int record, bool in, uint8_t endpoint,
              Clock::time_point start, Clock::time_point end, BulkResult& out) {
  std::vector<uint8_t> request(wire::kSubmitHead + (in ? 0 : o.size));
  for (size_t i = wire::kSubmitHead; i < request.size(); ++i) request[i] = uint8_t(i);
  std::vector<Clock::time_point> sentAt;
  size_t oldest = 0;
  long sent = 0;
  auto sendOne = [&] {
    wire::submit(request.data(), s.nextId++, uint8_t(sent), record, o.usbPort, endpoint, wire::kBulk,
                 in ? uint32_t(o.size) : 0, in ? 0 : uint32_t(o.size));
    sentAt.push_back(Clock::now());
    ++sent;
    return s.send(request.data(), request.size());
  };
  long inflight = 0, received = 0;
  for (;;) {
    while (inflight < o.outstanding && Clock::now() < end && sent < o.maxRequests) {
      if (!sendOne()) return false;
      ++inflight;
    }
    if (inflight == 0) break;
    wire::Reply r;
    if (!s.reply(r)) return false;
    if ((r.command != wire::kCompletionFinal && r.command != wire::kCompletionPart) || r.status)
      return s.failed("completion " + std::to_string(r.command) + " status " + std::to_string(r.status) +
                      " code " + std::to_string(int32_t(r.code)));
    if (!s.payload(r.length)) return false;
    if (in) {
      received += r.length;
    }
    if (r.command == wire::kCompletionFinal) {
      if (!in) received += long(o.size);
      out.latency.add(microsBetween(sentAt[oldest++], Clock::now()));
      --inflight;
      ++out.requests;
    }
  }
  out.bytes = received;
  out.seconds = secondsBetween(start, Clock::now());
  return true;
}

// Reads or writes a floor's one-way stream for the run's time.
bool streamLoop(Session& s, const Options& o, bool in, BulkResult& out) {
  std::vector<uint8_t> block(kBlock, 0xa5);
  const auto start = Clock::now();
  const auto end = secondsAfter(start, o.seconds);
  while (Clock::now() < end) {
    if (in) {
      const size_t n = s.conn.readSome(block.data(), block.size());
      if (!n) return s.failed("stream ended");
      out.bytes += long(n);
    } else {
      if (!s.send(block.data(), block.size())) return false;
      out.bytes += long(block.size());
    }
  }
  out.seconds = secondsBetween(start, Clock::now());
  return true;
}

void reportBulk(bench::Json& j, const BulkResult& r) {
  j.add("bytes", r.bytes);
  j.add("seconds", r.seconds);
  j.add("mb_per_s", r.seconds > 0 ? double(r.bytes) / r.seconds / 1e6 : 0.0);
  if (r.requests) {
    j.add("requests", r.requests);
    j.add("p50_us", r.latency.quantile(0.5));
    j.add("p99_us", r.latency.quantile(0.99));
  }
}

// ---- workloads ------------------------------------------------------------------------------

bool runCaps(const Options& o, bench::Json& j) {
  Session s;
  if (!s.open(o)) {
    noteError(s.error);
    return false;
  }
  uint8_t h[wire::kRequestHeader];
  wire::requestHeader(h, wire::CMD_CAPABILITIES, s.nextId++);
  std::vector<uint8_t> caps;
  std::vector<wire::ListedDevice> devices;
  if (!s.call(h, sizeof h, wire::kReplyOffset + wire::CMD_CAPABILITIES, &caps) || caps.size() != 8 ||
      !s.list(&devices)) {
    noteError(s.error.empty() ? "bad capabilities" : s.error);
    return false;
  }
  j.add("records", int(wire::get16(caps.data() + 6)));
  j.add("devices", devices.size());
  if (o.expect >= 0 && int(devices.size()) != o.expect) {
    noteError(std::to_string(devices.size()) + " devices listed, " + std::to_string(o.expect) + " expected");
    return false;
  }
  return true;
}

bool runTlsInfo(const Options& o, bench::Json& j) {
  Session s;
  if (!s.open(o) || !pingStep(o)(s)) {
    noteError(s.error);
    return false;
  }
  j.add("version", s.conn.tlsVersion());
  j.add("cipher", s.conn.tlsCipher());
  return true;
}

bool runLoop(const Options& o, bench::Json& j, const Setup& setup, const Transaction& step) {
  const LoopResult r = closedLoop(o, o.sessions, setup, step);
  reportLoop(j, r);
  return bench::firstError.empty();
}

// A session that holds the device on o.usbPort; its record index into *record.
Setup holdPort(const Options& o, std::shared_ptr<int> record) {
  if (o.raw) return nullptr;
  return [o, record](Session& s) {
    *record = s.recordOf(o.usbPort);
    return *record >= 0 && s.connectPort(*record, o.usbPort);
  };
}

bool runVendor(const Options& o, bench::Json& j) {
  auto record = std::make_shared<int>(-1);
  Setup setup = holdPort(o, record);
  if (setup) {
    // The device's control loopback keeps a 64-byte data stage for the IN requests to read.
    setup = [o, record, hold = setup](Session& s) {
      if (!hold(s)) return false;
      std::vector<uint8_t> req(wire::kControlRequest + 64, 0x3c);
      wire::control(req.data(), s.nextId++, *record, o.usbPort, 0x40, 1, 0, 0, 64, 0, 64);
      return s.call(req.data(), req.size(), wire::kCompletionFinal);
    };
  }
  return runLoop(o, j, setup, controlStep(o, record.get(), 0xc0, 1, 0, 64));
}

bool runCycle(const Options& o, bench::Json& j) {
  auto record = std::make_shared<int>(-1);
  const int port = o.usbPort;
  return runLoop(
      o, j, [record, port](Session& s) { return (*record = s.recordOf(port)) >= 0; },
      [record, port](Session& s) { return s.connectPort(*record, port) && s.disconnectPort(*record, port); });
}

bool runList(const Options& o, bench::Json& j) {
  const int expect = o.expect;
  return runLoop(o, j, nullptr, [expect](Session& s) {
    std::vector<wire::ListedDevice> devices;
    if (!s.list(&devices)) return false;
    return expect < 0 || int(devices.size()) == expect || s.failed("device count changed");
  });
}

bool runBulk(const Options& o, bench::Json& j, bool in) {
  Session s;
  BulkResult r;
  bool ok = s.open(o);
  if (ok && (o.workload == "stream-in" || o.workload == "stream-out")) {
    const double cpu0 = o.pid ? bench::processCpuSeconds(o.pid) : -1;
    ok = streamLoop(s, o, in, r);
    if (o.pid) j.add("cpu_s", bench::processCpuSeconds(o.pid) - cpu0);
  } else if (ok) {
    const int record = s.recordOf(o.usbPort);
    ok = record >= 0 && s.connectPort(record, o.usbPort);
    const double cpu0 = o.pid ? bench::processCpuSeconds(o.pid) : -1;
    const auto start = Clock::now();
    const auto end = secondsAfter(start, o.seconds);
    ok = ok && bulkLoop(s, o, record, in, o.endpoint ? o.endpoint : (in ? 0x82 : 0x02), start, end, r);
    if (o.pid) j.add("cpu_s", bench::processCpuSeconds(o.pid) - cpu0);
  }
  if (!ok) noteError(s.error);
  reportBulk(j, r);
  return ok;
}

// 20 holders streaming bulk IN beside pinging sessions, from one common start.
bool runMixed(const Options& o, bench::Json& j) {
  const int total = o.holders + o.pingers;
  CommonStart gate(total);
  std::vector<BulkResult> bulk(static_cast<size_t>(o.holders));
  std::vector<bench::Samples> pings(static_cast<size_t>(o.pingers));
  std::vector<std::thread> threads;
  for (int h = 0; h < o.holders; ++h) {
    threads.emplace_back([&, h] {
      Session s;
      Options mine = o;
      mine.usbPort = h + 1;
      mine.maxRequests = o.maxRequests;
      int record = -1;
      const bool ok = s.open(o) && (record = s.recordOf(mine.usbPort)) >= 0 &&
                      s.connectPort(record, mine.usbPort);
      if (!ok) noteError(s.error);
      gate.arrive();
      if (ok && !bulkLoop(s, mine, record, true, o.endpoint ? o.endpoint : 0x82, gate.start, gate.end, bulk[size_t(h)]))
        noteError("holder of port " + std::to_string(h + 1) + ": " + s.error);
    });
  }
  // The pingers' peer: the server, or a raw echo floor under the same bulk load.
  Options pingOptions = o;
  if (o.pingPort) {
    pingOptions.port = o.pingPort;
    pingOptions.raw = true;
    pingOptions.tls = false;
  }
  for (int p = 0; p < o.pingers; ++p) {
    threads.emplace_back([&, p] {
      Session s;
      const bool ok = s.open(pingOptions);
      if (!ok) noteError(s.error);
      auto step = pingStep(pingOptions);
      gate.arrive();
      auto& mine = pings[size_t(p)];
      const auto interval = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double, std::milli>(o.intervalMs));
      // The sessions' schedules are spread over one interval.
      auto due = gate.start + interval * p / std::max(o.pingers, 1);
      for (long n = 0; ok && n < o.maxRequests; ++n) {
        if (o.intervalMs > 0) {
          std::this_thread::sleep_until(due);
          due += interval;
        }
        const auto t0 = Clock::now();
        if (t0 >= gate.end) break;
        if (!step(s)) {
          noteError("pinger: " + s.error);
          break;
        }
        mine.add(microsBetween(t0, Clock::now()));
      }
    });
  }
  gate.ready.wait();
  const double cpu0 = o.pid ? bench::processCpuSeconds(o.pid) : -1;
  gate.open(o.seconds);
  for (auto& t : threads) t.join();
  const double seconds = secondsBetween(gate.start, Clock::now());
  if (o.pid) j.add("cpu_s", bench::processCpuSeconds(o.pid) - cpu0);

  double slowestHolder = -1, sumHolder = 0;
  long bytes = 0;
  for (const auto& b : bulk) {
    const double mbps = b.seconds > 0 ? double(b.bytes) / b.seconds / 1e6 : 0;
    slowestHolder = slowestHolder < 0 ? mbps : std::min(slowestHolder, mbps);
    sumHolder += mbps;
    bytes += b.bytes;
  }
  j.add("seconds", seconds);
  j.add("holders", o.holders);
  j.add("holder_min_mb_per_s", std::max(slowestHolder, 0.0));
  j.add("holder_mean_mb_per_s", o.holders ? sumHolder / o.holders : 0.0);
  j.add("bulk_mb_per_s", seconds > 0 ? double(bytes) / seconds / 1e6 : 0.0);
  bench::Samples all;
  double slowest = 0, sum = 0;
  for (const auto& p : pings) {
    all.merge(p);
    const double m = p.quantile(0.5);
    slowest = std::max(slowest, m);
    sum += m;
  }
  j.add("pingers", o.pingers);
  j.add("pings", all.count());
  j.add("ping_rate", seconds > 0 ? double(all.count()) / seconds : 0.0);
  j.add("ping_p50_us", all.quantile(0.5));
  j.add("ping_p99_us", all.quantile(0.99));
  j.add("ping_session_median_slowest_us", slowest);
  j.add("ping_session_median_mean_us", o.pingers ? sum / o.pingers : 0.0);
  const double classMedian = all.quantile(0.5);
  j.add("ping_slowest_over_class", classMedian > 0 ? slowest / classMedian : 0.0);
  return bench::firstError.empty();
}

// Sessions that answered one PING each, then wait; the memory of the process before and with them.
bool runIdle(const Options& o, bench::Json& j) {
  long rss0, dirty0, rss1, dirty1;
  if (!o.pid || !bench::processMemory(o.pid, &rss0, &dirty0)) {
    noteError("no memory figures of process " + std::to_string(o.pid));
    return false;
  }
  std::vector<std::unique_ptr<Session>> sessions;
  auto ping = pingStep(o);
  for (int k = 0; k < o.sessions; ++k) {
    auto s = std::make_unique<Session>();
    if (!s->open(o) || !ping(*s)) {
      noteError("session " + std::to_string(k + 1) + ": " + s->error);
      return false;
    }
    sessions.push_back(std::move(s));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(o.settleMs));
  if (!bench::processMemory(o.pid, &rss1, &dirty1)) {
    noteError("no memory figures with the sessions");
    return false;
  }
  j.add("sessions", o.sessions);
  j.add("rss_kb_before", rss0);
  j.add("rss_kb", rss1);
  j.add("private_dirty_kb_before", dirty0);
  j.add("private_dirty_kb", dirty1);
  j.add("private_dirty_kb_per_session", o.sessions ? double(dirty1 - dirty0) / o.sessions : 0.0);
  return true;
}

[[noreturn]] void usage(const std::string& why) { bench::usageExit("usbbench", why); }

Options parse(int argc, char** argv) {
  Options o;
  if (argc < 2) usage("no workload");
  o.workload = argv[1];
  bench::Arguments args("usbbench", argc, argv, 2);
  for (std::string a; args.next(&a);) {
    if (a == "--host") o.host = args.text();
    else if (a == "--port") o.port = int(args.number());
    else if (a == "--tls") o.tls = true;
    else if (a == "--raw") o.raw = true;
    else if (a == "--seconds") o.seconds = args.number();
    else if (a == "--max-requests") o.maxRequests = long(args.number());
    else if (a == "--timeout-ms") o.timeoutMs = int(args.number());
    else if (a == "--sessions") o.sessions = int(args.number());
    else if (a == "--pid") o.pid = pid_t(args.number());
    else if (a == "--usb-port") o.usbPort = int(args.number());
    else if (a == "--endpoint") o.endpoint = uint8_t(strtoul(args.text().c_str(), nullptr, 0));
    else if (a == "--size") o.size = size_t(args.number());
    else if (a == "--outstanding") o.outstanding = int(args.number());
    else if (a == "--holders") o.holders = int(args.number());
    else if (a == "--pingers") o.pingers = int(args.number());
    else if (a == "--interval-ms") o.intervalMs = args.number();
    else if (a == "--ping-port") o.pingPort = int(args.number());
    else if (a == "--settle-ms") o.settleMs = int(args.number());
    else if (a == "--expect") o.expect = int(args.number());
    else usage("unknown option " + a);
  }
  if (o.seconds <= 0 || o.seconds > 600 || o.sessions < 0 || o.sessions > 200 || o.outstanding < 1 ||
      o.size > kMaxPayload || o.maxRequests < 1 || o.timeoutMs < 1)
    usage("an option is out of range");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  // The run ends by itself: a peer that stalls is cut off by the I/O limits, and
  // this watchdog ends whatever is left well after the run's time.
  const double limit = o.seconds + 2.0 * o.timeoutMs / 1000 + 30 + o.settleMs / 1000.0;
  bench::startWatchdog(limit, o.workload);

  bench::Json j;
  j.add("workload", o.workload);
  bool ok;
  const std::string& w = o.workload;
  if (w == "caps") ok = runCaps(o, j);
  else if (w == "tlsinfo") ok = runTlsInfo(o, j);
  else if (w == "ping") ok = runLoop(o, j, nullptr, pingStep(o));
  else if (w == "getdesc") {
    auto record = std::make_shared<int>(-1);
    ok = runLoop(o, j, holdPort(o, record), controlStep(o, record.get(), 0x80, 6, 0x0100, 18));
  } else if (w == "vendor") ok = runVendor(o, j);
  else if (w == "list") ok = runList(o, j);
  else if (w == "cycle") ok = runCycle(o, j);
  else if (w == "bulk-in" || w == "stream-in") ok = runBulk(o, j, true);
  else if (w == "bulk-out" || w == "stream-out") ok = runBulk(o, j, false);
  else if (w == "mixed") ok = runMixed(o, j);
  else if (w == "idle") ok = runIdle(o, j);
  else usage("unknown workload " + w);
  j.add("ok", ok && bench::firstError.empty());
  if (!bench::firstError.empty()) j.add("error", bench::firstError);
  printf("%s\n", j.text().c_str());
  fflush(stdout);
  // Sessions still open (idle) close with the process.
  _exit(ok && bench::firstError.empty() ? 0 : 1);
}
