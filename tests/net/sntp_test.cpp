// The time client's pieces: the reply's time (2038 and NTP era 1 included), the clock set
// through the stand-in, TZ for every zone of ntp_tzone checked against the C library, and when
// the zone is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/task.h"
#include "core/ticks.h"
#include "net/bootp.h"
#include "net/netif.h"
#include "net/ntp.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/clock_port.h"
#include "platform/paths.h"
#include "support/files.h"
#include "support/netns.h"

namespace fs = std::filesystem;

namespace {

// The parameter table is built on first use; it goes at the end.
class Table : public ::testing::Environment {
public:
  void TearDown() override { ptable::destroyAll(); }
};
const auto* const table = ::testing::AddGlobalTestEnvironment(new Table);

std::string reply(uint32_t transmit, size_t size = sntp::kPacketSize) {
  std::string r(size, '\0');
  r[0] = 0x1c;  // version 3, server
  r[1] = 8;
  for (int i = 0; i < 4 && 40 + i < int(size); ++i) r[40 + i] = char(transmit >> (24 - 8 * i));
  return r;
}

TEST(Sntp, RequestAndReplyTimes) {
  uint8_t req[sntp::kPacketSize];
  sntp::request(req);
  uint8_t want[sntp::kPacketSize] = {0x0b, 0x00, 0x04};
  EXPECT_EQ(std::memcmp(req, want, sizeof want), 0);

  struct Case {
    uint32_t transmit;
    size_t size;
    bool ok;
    long long seconds;
  };
  const Case cases[] = {
      {0xf4865700, 48, true, 1893456000LL},  // 2030
      {0x0754fd00, 48, true, 2208988800LL},  // 2040, NTP era 1: after 2038, not 1901
      {0xffffffff, 48, true, 2085978495LL},  // the last second of NTP era 0
      {0xf4865700, 47, false, 0},
      {0xf4865700, 49, false, 0},
      {0, 48, false, 0},  // no time: would read as 7 February 2036
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transmit);
    const std::string r = reply(c.transmit, c.size);
    timeval tv{};
    EXPECT_EQ(sntp::replyTime(reinterpret_cast<const uint8_t*>(r.data()), r.size(), &tv), c.ok);
    if (c.ok) {
      EXPECT_EQ(static_cast<long long>(tv.tv_sec), c.seconds);
      EXPECT_EQ(tv.tv_usec, 0);
    }
  }
}

TEST(Sntp, ClockSetThroughTheStandInIsLoggedAndRead) {
  const pmxtest::TempDir temp("pmx-sntp.");
  platform::setRoot(temp.path());
  const time_t host = time(nullptr);
  ASSERT_EQ(sntp::setClock(timeval{2208988800, 0}), 1);
  const time_t shown = calendarTime();
  EXPECT_GE(shown, 2208988800);
  EXPECT_LE(shown, 2208988802);
  EXPECT_LE(time(nullptr) - host, 5) << "the host's clock moved";
  std::ifstream log(temp.path() + "/sim/clock.log");
  std::string ticks, word, seconds, micros;
  log >> ticks >> word >> seconds >> micros;
  EXPECT_EQ(word + " " + seconds + " " + micros, "settime 2208988800 0");
  // Back to the host's time for the other tests.
  ASSERT_EQ(sntp::setClock(platform::systemClockPort().now()), 1);
  EXPECT_LE(std::abs(calendarTime() - time(nullptr)), 1);
  platform::setRoot("/");
}

TEST(TimeZone, ValuesOfTheZones) {
  struct Case {
    const char* value;
    const char* third;
    const char* tz;
  };
  const Case cases[] = {
      {"CET/CEST (EU)", "UTC+1:00 EU", "CET-1CEST,M3.5.0,M10.5.0"},
      {"GMT/BST (EU)", "UTC+0:00 EU", "GMT0BST,M3.5.0,M10.5.0"},
      {"MART", "UTC-9:30", "MART9:30"},
      {"IST", "UTC+5:30", "IST-5:30"},
      {"NST/NDT (StJohns)", "UTC-3:30 StJohns", "NST3:30NDT,M3.2.0,M11.1.0"},
      {"MSK/MSD (Russia)", "UTC+3:00 Russia", "MSK-3"},
      {"EST (Tasmania)", "UTC+10:00 Tasmania", "EST-10EST,M10.1.0,M3.5.0"},
      {"CT", "UTC+8:00", "<+08>-8"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(timeZoneFor(c.value, c.third), c.tz) << c.value;
}

// Every zone of the option list: the C library takes its TZ, and its offset in January or in
// July is the option's.
TEST(TimeZone, EveryZoneKeepsItsOffsetInTheCLibrary) {
  auto* zones = static_cast<P3List*>(ptable::find("ntp_tzone"));
  ASSERT_NE(zones, nullptr);
  const char* saved = getenv("TZ");
  const std::string before = saved ? saved : "";
  int count = 0, bracketed = 0;
  for (int i = 0; i < zones->count(); ++i) {
    const P3Option& o = zones->options()[i];
    if (std::strcmp(o.value, "optgroup") == 0) continue;
    ++count;
    const std::string tz = timeZoneFor(o.value, o.alternative);
    SCOPED_TRACE(std::string(o.value) + " -> " + tz);
    bracketed += tz.find('<') != std::string::npos;
    int hours = 0, minutes = 0;
    ASSERT_EQ(std::sscanf(o.alternative, "UTC%d:%d", &hours, &minutes), 2);
    const long offset = (hours < 0 || o.alternative[3] == '-' ? -1 : 1) * (std::labs(hours) * 3600L + minutes * 60L);
    setenv("TZ", tz.c_str(), 1);
    tzset();
    bool seen = false;
    for (time_t t : {time_t(1736942400), time_t(1752580800)}) {  // 15 January, 15 July 2025
      tm local{};
      localtime_r(&t, &local);
      seen |= local.tm_gmtoff == offset;
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(count, 188);
  EXPECT_EQ(bracketed, 1);  // only "CT" has a name too short for the library
  setenv("TZ", before.c_str(), 1);
  tzset();
}

TEST(TimeZone, AppliedAsAValueNeverRemoved) {
  setenv("TZ", "XYZ-3", 1);
  Param* zone = ptable::find("ntp_tzone");
  ASSERT_NE(zone, nullptr);
  ASSERT_TRUE(zone->set("IST", -1));
  applyTimeZone();
  ASSERT_NE(getenv("TZ"), nullptr);
  EXPECT_STREQ(getenv("TZ"), "IST-5:30");
  ASSERT_TRUE(zone->set("CET/CEST (EU)", -1));
  applyTimeZone();
  EXPECT_STREQ(getenv("TZ"), "CET-1CEST,M3.5.0,M10.5.0");
}

// The zone goes with an exchange: without a server (or with ntp off) TZ stays as it was.
TEST(TimeZone, SetOnlyTogetherWithAnExchange) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root: unshare(CLONE_NEWNET)";
  setenv("TZ", "XYZ-3", 1);
  ASSERT_TRUE(ptable::find("ntp_tzone")->set("IST", -1));
  Param* server = ptable::find("ntp_server");
  Param* ntp = ptable::find("ntp");
  NtpTask task(lanNetIf);
  ASSERT_TRUE(server->set("", -1));
  EXPECT_EQ(task.reconfigure(), -1);
  EXPECT_STREQ(getenv("TZ"), "XYZ-3");
  // No route to the server in this namespace: the exchange fails, the zone is set.
  ASSERT_TRUE(server->set("192.0.2.1", -1));
  ASSERT_TRUE(ntp->set("off", -1));
  EXPECT_EQ(task.reconfigure(), -1);
  EXPECT_STREQ(getenv("TZ"), "XYZ-3");
  ASSERT_TRUE(ntp->set("on", -1));
  EXPECT_EQ(task.reconfigure(), 0);
  EXPECT_STREQ(getenv("TZ"), "IST-5:30");
}

}  // namespace
