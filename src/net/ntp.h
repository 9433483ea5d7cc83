#pragma once
// The time client, task "NTP": sets the calendar clock from a time server with one SNTP
// exchange (a 48-byte request, a 48-byte reply, no filtering) at start, after every
// MSG_NETWORK_CHANGED, then every ntp_update seconds, and every 15 s while no exchange has
// succeeded; and the process time zone TZ from ntp_tzone, together with an exchange.
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/task.h"

class NetIf;

namespace sntp {

constexpr size_t kPacketSize = 48;
constexpr uint16_t kPort = 123;
// Seconds from 1900 to 1970, as the 32-bit addend that turns NTP seconds into Unix seconds.
constexpr uint32_t kUnixFromNtp = 0x7C558180;

// The request: version 1, client mode, poll 4, everything else 0.
void request(uint8_t out[kPacketSize]);
// The time of a reply: exactly 48 bytes and a transmit timestamp other than 0. Its seconds,
// taken modulo 2^32 and unsigned (1970 to 2106, NTP era 1 included), with microseconds 0.
bool replyTime(const uint8_t* data, size_t length, timeval* out);
// Sets the calendar clock through the clock port; the ticks that passed during the set are
// added to every task's start tick and to the DHCP lease tick. 1 when set, 0 when refused.
int setClock(const timeval& time);

}  // namespace sntp

// The TZ value of a zone option: its value text (e.g. "CET/CEST (EU)") and its third text
// (e.g. "UTC+1:00 EU": offset, then after one blank an optional region with a summer-time
// rule). "" for no zone. A name shorter than three characters becomes the numeric name in
// angle brackets ("<+08>"), since the C library refuses it.
std::string timeZoneFor(const char* value, const char* third);
// TZ from ntp_tzone, replaced in the environment (never removed: other threads read it);
// "" (UTC) without a selection. main puts TZ into the environment before any task starts.
void applyTimeZone();

class NtpTask : public Task {
public:
  static constexpr int64_t kReplyTicks = 1000;
  static constexpr int kRetryMs = 15000;

  explicit NtpTask(NetIf& netIf);
  ~NtpTask() override;

  // One exchange: 1 when the clock was set, else 0.
  int sync();
  // What a network change does: with ntp on and a server, the time zone and one exchange (its
  // result); -1, TZ untouched, otherwise.
  int reconfigure();
  // A reply time-out other than 10 s (tests); <= 0 takes the default.
  void setReplyTicks(int64_t ticks) { replyTimeout_ = ticks; }

protected:
  void run() override;
  int onMessage(TaskMessage& msg) override;

private:
  static int onReadable(EpollEntry* entry, uint32_t events);
  void closeSocket();

  std::atomic<bool> reconfigure_{true};
  Socket socket_;
  EpollEntry entry_;
  uint8_t packet_[sntp::kPacketSize] = {};
  timeval received_{};
  int64_t replyTimeout_ = 0;
  int result_ = 0;  // of the exchange under way: -1 waiting, 0 failed, 1 set
  Buffer buffer_;
};
