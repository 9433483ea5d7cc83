/*
 * Computes the process time zone from the ntp_tzone option and keeps the calendar clock set by
 * SNTP. timeZoneFor turns the option's two texts into a POSIX TZ value, taking the summer-time
 * part from kRules, and applyTimeZone puts that value into the environment. NtpTask::run drives
 * the work: MSG_NETWORK_CHANGED only raises reconfigure_, which run turns into a time-zone update
 * and an exchange, and a wait that runs out starts another exchange. sync opens a fresh socket for
 * each exchange, registers onReadable with the task's epoll set, sends sntp::request, waits until
 * onReadable sets result_ or the time-out passes, then always closes the socket.
 */
#include "net/ntp.h"

#include <strings.h>
#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/ticks.h"
#include "core/utils.h"
#include "net/bootp.h"
#include "params/lookup.h"
#include "params/param.h"
#include "platform/clock_port.h"

namespace {

// The summer-time rules of the zones' regions: start and end of a POSIX TZ value.
struct RegionRule {
  const char* region;
  const char* rule;
};
constexpr RegionRule kRules[] = {
    {"New South Wales", "M10.5.0,M3.5.0"}, {"South Australia", "M10.5.0,M3.5.0"},
    {"Tasmania", "M10.1.0,M3.5.0"},        {"Victoria", "M10.5.0,M3.5.0"},
    {"Azer", "M3.5.0,M10.5.0"},            {"Bahamas", "M4.1.0,M10.5.0"},
    {"Brazil", "J309,J56"},                {"Canada", "M4.1.0,M10.5.0"},
    {"Chatham", "M10.1.0,M3.3.0"},         {"Chile", "M10.2.0,M3.2.0"},
    {"Cuba", "M4.1.0,M10.5.0"},            {"Egypt", "M4.5.5,M9.5.4"},
    {"EU", "M3.5.0,M10.5.0"},              {"Falklands", "M9.1.0,M4.3.0"},
    {"Guatemala", "J120,J274"},            {"Haiti", "M4.1.0,M10.5.0"},
    {"Honduras", "M5.1.0,M8.1.1"},         {"Iran", "J81,J265"},
    {"Iraq", "J91,J274"},                  {"Jordan", "M3.5.4,M10.5.5"},
    {"Lebanon", "M3.5.0,M10.5.0"},         {"Lord Howe Island", "M10.5.0,M3.5.0"},
    {"Mexico", "M4.1.0,M10.5.0"},          {"Mongolia", "M3.5.6,M9.5.6"},
    {"Namibia", "M9.1.0,M4.1.0"},          {"Nicaragua", "J120,M10.1.0"},
    {"New Zealand", "M10.1.0,M3.3.0"},     {"Palestine", "J91,M10.3.5"},
    {"Paraguay", "M10.3.0,M3.2.0"},        {"StJohns", "M3.2.0,M11.1.0"},
    {"Syria", "J91,J274"},                 {"TC", "M4.1.0,M10.5.0"},
    {"Thule", "M4.1.0,M10.5.0"},           {"Tunisia", "M3.5.0,M10.5.0"},
    {"Uruguay", "M10.1.0,M3.2.0"},         {"US", "M3.2.0,M11.1.0"},
    {"Zion", "M3.4.5,J259"},
};

// Region names compare without regard to case and must match whole; an unknown region gives null,
// and the zone then gets no summer-time part.
const char* regionRule(const char* region) {
  for (const RegionRule& r : kRules)
    if (strcasecmp(r.region, region) == 0) return r.rule;
  return nullptr;
}

}  // namespace

// Worked through: value "CET/CEST (EU)" and third "UTC+1:00 EU" give region EU, hours 1 turned
// into -1, standard CET and summer CEST, so the result is "CET-1CEST,M3.5.0,M10.5.0". An empty or
// null value gives "" before third is looked at.
std::string timeZoneFor(const char* value, const char* third) {
  if (!value || !*value) return "";
  const std::string a = third ? third : "";
  const size_t blank = a.find(' ');
  // The region is everything after the first blank; a third text without a blank has no rule.
  const char* rule = blank == std::string::npos ? nullptr : regionRule(a.c_str() + blank + 1);
  int hours = 0, minutes = 0;
  // Both numbers must parse, so an offset written without its minutes reads as 0 hours and 0
  // minutes.
  if (std::sscanf(a.c_str(), "UTC%d:%d ", &hours, &minutes) != 2) hours = minutes = 0;
  // The sign of a numeric name comes from the text itself, because hours is negated next and
  // printed without sign there; a zone such as UTC-0:30, whose hours read as 0, still gets '-'.
  const bool west = a.compare(0, 4, "UTC-") == 0;
  hours = -hours;  // POSIX counts west of UTC

  // Only the value's first word counts, so a bracketed region note after the blank is dropped.
  std::string word(value, std::strcspn(value, " "));
  std::string standard = word, summer;
  if (const size_t slash = word.find('/'); slash != std::string::npos) {
    standard = word.substr(0, slash);
    summer = word.substr(slash + 1);
  }
  char offset[16];
  if (minutes != 0) std::snprintf(offset, sizeof offset, "%d:%02d", hours, minutes);
  else std::snprintf(offset, sizeof offset, "%d", hours);
  // The library takes a zone name of three characters or more; a shorter one is written as
  // the numeric name of the offset.
  if (standard.size() < 3) {
    char numeric[16];
    // For a value "AB" and third "UTC+8:00", h is 8 and minutes 0, so the name becomes "<+08>" and
    // the result "<+08>-8".
    const int h = hours < 0 ? -hours : hours;
    if (minutes != 0)
      std::snprintf(numeric, sizeof numeric, "<%c%02d%02d>", west ? '-' : '+', h, minutes);
    else std::snprintf(numeric, sizeof numeric, "<%c%02d>", west ? '-' : '+', h);
    standard = numeric;
  }
  // With a rule but no summer name, the standard name is repeated as the summer name, since the TZ
  // syntax needs a summer name before the rule.
  if (rule && !summer.empty()) return standard + offset + summer + "," + rule;
  if (rule) return standard + offset + standard + "," + rule;
  return standard + offset;
}

void applyTimeZone() {
  std::string tz;
  auto* zone = static_cast<P3List*>(ptable::find("ntp_tzone"));
  const int32_t selection = zone ? zone->selection() : P3List::kNone;
  // Without the parameter, or with a selection outside the list (kNone included), tz stays "" and
  // TZ becomes empty.
  if (zone && selection >= 0 && selection < zone->count()) {
    char value[128] = "", third[128] = "";
    zone->getTextAt(uint32_t(selection), value, sizeof value);
    // The second read, with 0x20000 added to the index, fills third, which timeZoneFor takes as
    // the offset and region text.
    zone->getTextAt(0x20000 | uint32_t(selection), third, sizeof third);
    tz = timeZoneFor(value, third);
  }
  // Replaced, never removed: removing a variable moves the environment under other threads.
  if (setenv("TZ", tz.c_str(), 1) != 0) std::fprintf(stderr, "setenv(TZ,%s): %m\n", tz.c_str());
}

namespace sntp {

void request(uint8_t out[kPacketSize]) {
  std::memset(out, 0, kPacketSize);
  out[0] = 0x0B;  // leap 0, version 1, mode 3 (client)
  out[2] = 4;     // poll
}

bool replyTime(const uint8_t* data, size_t length, timeval* out) {
  if (!data || length != kPacketSize) return false;
  // Bytes 40 to 43 hold the whole seconds of the transmit timestamp, big-endian; its fraction is
  // not read.
  const uint32_t transmit = uint32_t(data[40]) << 24 | uint32_t(data[41]) << 16 |
                            uint32_t(data[42]) << 8 | data[43];
  if (transmit == 0) return false;  // no time at all (it would read as February 2036)
  // Adding kUnixFromNtp modulo 2^32 subtracts the 2208988800 seconds from 1900 to 1970: a transmit
  // value of 2208988800 gives 0, and an era-1 value of 100 gives 2085978596.
  const uint32_t unix = transmit + kUnixFromNtp;
  out->tv_sec = time_t(uint64_t(unix));  // unsigned: 2038 and later stay in the future
  out->tv_usec = 0;
  return true;
}

int setClock(const timeval& time) {
  // The tick difference across the set is how far the clock jumped; shifting the task start ticks
  // and dhcpLeaseTick by it keeps the times measured from them at their length.
  const int64_t before = nowTicks();
  // A refused set returns 0 and leaves every tick untouched.
  if (platform::clockPort().set(time) != 0) return 0;
  const int64_t after = nowTicks();
  if (after != before) {
    msTimer(true);
    Task::shiftStartTicks(after - before);
    dhcpLeaseTick.fetch_add(after - before);
  }
  return 1;
}

}  // namespace sntp

NtpTask::NtpTask(NetIf& netIf) : Task("NTP"), socket_(this, &netIf, -1) {}

NtpTask::~NtpTask() { closeSocket(); }

int NtpTask::onMessage(TaskMessage& msg) {
  // Only MSG_NETWORK_CHANGED matters; it just sets a flag that run picks up after its current
  // wait, so the work happens in run rather than here.
  if (msg.code & MSG_NETWORK_CHANGED) reconfigure_ = true;
  return int(msg.code);
}

int NtpTask::reconfigure() {
  if (!params::isOn("ntp") || !params::hasValue("ntp_server")) return -1;
  applyTimeZone();
  // tzset follows applyTimeZone so the C library rereads TZ before the exchange.
  tzset();
  return sync();
}

void NtpTask::run() {
  int last = 0;
  for (;;) {
    // reconfigure_ starts true, so the first pass sets the zone and syncs at start; the loop
    // repeats while a change arrived during a reconfigure. A -1 (ntp off or no server) keeps the
    // last result.
    while (reconfigure_.exchange(false)) {
      const int result = reconfigure();
      if (result >= 0) last = result;
    }
    // After a successful exchange the next one comes ntp_update seconds later (1024 when unset);
    // after a failed one, kRetryMs, 15 s.
    const int period = last == 1 ? params::intValue("ntp_update", 1024) * 1000 : kRetryMs;
    const int handled = epollWait(period);
    // A wait that handled nothing is taken as the period having run out.
    if (handled == 0) last = sync();
  }
}

void NtpTask::closeSocket() {
  // Removal from the epoll set comes before the release, so the set never holds a closed
  // descriptor; entry_ is reset either way.
  if (socket_.fd >= 0) {
    epollRemove(socket_.fd);
    socket_.release();
  }
  entry_ = {};
}

// Runs inside sync's epollWait; any datagram, valid or not, settles result_ to 1 or 0, which ends
// sync's wait loop.
int NtpTask::onReadable(EpollEntry* entry, uint32_t) {
  auto* task = static_cast<NtpTask*>(entry->owner);
  const int n = task->socket_.receive(task->buffer_, 0);
  const auto* data = reinterpret_cast<const uint8_t*>(task->buffer_.cursor);
  task->result_ = n > 0 && sntp::replyTime(data, size_t(n), &task->received_) &&
                          sntp::setClock(task->received_)
                      ? 1
                      : 0;
  return 0;
}

// 0 when ntp is off, ntp_server is empty or does not resolve, or the socket cannot be opened,
// bound or connected. closeSocket first drops any socket a previous exchange left open.
int NtpTask::sync() {
  if (!params::isOn("ntp")) return 0;
  const std::string name = params::text("ntp_server");
  if (name.empty()) return 0;
  IpAddr server;
  if (!server.resolve(name.c_str())) return 0;
  closeSocket();
  if (!socket_.open(AF_INET, SOCK_DGRAM)) return 0;
  // Connected to the server's port 123: the kernel passes on nothing from anywhere else.
  socket_.peerAddr.clear();
  socket_.peerAddr.setIpv4(server.ipv4());
  socket_.peerAddr.setPort(sntp::kPort);
  if (!socket_.bindLocal(0, true, 0) || !socket_.connect(CONNECT_ONCE)) {
    closeSocket();
    return 0;
  }
  // The entry is registered only once the socket is connected, so onReadable sees only the
  // server's datagrams.
  entry_ = {this, onReadable, socket_.fd};
  epollAdd(&entry_, EPOLLIN);
  force2face(socket_.fd);

  sntp::request(packet_);
  result_ = 0;
  // A short send leaves result_ at 0 and skips the wait.
  if (socket_.sendAll(packet_, int(sizeof packet_), true) == int(sizeof packet_)) {
    result_ = -1;
    const int64_t ticks = replyTimeout_ > 0 ? replyTimeout_ : kReplyTicks;
    // Ticks are 10 ms here: kReplyTicks 1000 waits 10 s.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ticks * 10);
    while (result_ < 0) {
      // The rest is rounded up, so the loop never spins on a sub-millisecond remainder, and capped
      // at 2^30 ms to fit epollWait's int.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      epollWait(int(std::min<int64_t>(left.count(), 1 << 30)));
    }
  }
  // A timed-out exchange (-1) counts as a failure.
  const int result = result_ == 1 ? 1 : 0;
  closeSocket();
  return result;
}
