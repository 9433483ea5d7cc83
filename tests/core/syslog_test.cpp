// The remote syslog client as product 353 in a network namespace of the test's own: a receiver
// on 192.0.2.1:514 (on the namespace's loopback) takes its datagrams.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "../support/netns.h"
#include "../support/product_root.h"
#include "core/udp.h"
#include "net/syslog.h"
#include "params/param.h"
#include "params/ptable.h"
#include "params/runtime.h"

namespace {

// Calendar times print in UTC.
class Appliance : public pmxtest::ProductRoot {
public:
  Appliance() : ProductRoot("353") {}

protected:
  void prepare() override {
    // tzset makes the C library reread TZ at once; without it, calendar stamps could keep the zone
    // read earlier, and the expected "Jan  1 00:00:00" would not hold.
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
const auto* const appliance = ::testing::AddGlobalTestEnvironment(new Appliance);

// Whether an extended POSIX expression matches somewhere in text.
bool matches(const std::string& text, const char* pattern) {
  regex_t re;
  // REG_NEWLINE lets ^ and $ match at each line break, so the patterns can anchor single stderr
  // lines and whole datagrams. A pattern that fails to compile counts as no match.
  if (regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE) != 0) return false;
  const bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return found;
}

// The priority is facility times 8 plus severity 5: kind 1 gives local0, 16*8+5 = 133; any other
// kind gives local1, 17*8+5 = 141. Ticks print as seconds and hundredths: 12345 reads 123.45 and 7
// reads 0.07.
TEST(SysLogLine, Format) {
  struct Case {
    const char* what;
    int kind;
    int64_t ticks;
    int size;
    const char* line;
  };
  const Case cases[] = {
      {"local0, seconds and hundredths", 1, 12345, 1024,
       "<133>Jan  1 00:00:00 192.0.2.10            udp.cpp[  12]:  0:    123.45| hello"},
      {"any other kind is local1", 2, 7, 1024,
       "<141>Jan  1 00:00:00 192.0.2.10            udp.cpp[  12]:  0:      0.07| hello"},
      {"cut at the line area", 1, 0, 24, "<133>Jan  1 00:00:00 19"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char out[1024];
    const int n = SysLog::formatLine(out, c.size, c.kind, 0, c.ticks, "192.0.2.10", "udp.cpp", 12, 0, "hello");
    EXPECT_EQ(std::string(out), c.line);
    // The result is the length actually written. With size 24 the cut line holds 23 characters
    // plus its terminator, so n is 23, not the full line's length.
    EXPECT_EQ(n, int(std::string(c.line).size()));
  }
}

// A UDP receiver on 192.0.2.1:514.
class Receiver {
public:
  Receiver() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(514);
    inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Receiver() { close(fd_); }
  bool ok() const { return ok_; }
  // The next datagram, "" when none comes within two seconds.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    // Anything but exactly one ready descriptor, whether a time-out or an error, yields "".
    // Datagrams longer than 2048 bytes are cut to the buffer.
    if (poll(&p, 1, 2000) != 1) return "";
    char buf[2048];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

private:
  int fd_ = -1;
  bool ok_ = false;
};

void setHidden(const char* name, const char* value) {
  Param* p = ptable::findAny(name);
  // ASSERT_NE leaves only this helper on failure, not the calling test. findAny reaches parameters
  // that find would not.
  ASSERT_NE(p, nullptr) << name;
  p->store(value, -1);
}

class SysLogClient : public ::testing::Test {
protected:
  void SetUp() override {
    // The private namespace keeps the address added to lo away from the host.
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip addr add 192.0.2.1/32 dev lo 2>/dev/null");
    // This address is the one each line carries after its timestamp.
    ptable::find("ip_addr")->set("192.0.2.10", -1);
    // Hidden on every model: read as the parameter file left them.
    setRuntimeEnv();
    setHidden("syslog", "on");
    setHidden("syslog_upo", "514");
  }
  // Stopping here also ends a client left running by a test that failed midway.
  void TearDown() override { stopSysLog(); }
};

TEST_F(SysLogClient, AnnouncesItselfAndStops) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  setHidden("syslog_ipa", "192.0.2.1");
  testing::internal::CaptureStderr();
  SysLog::start();
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_NE(sysLog, nullptr) << err;
  EXPECT_NE(err.find("SysLog initial lock task:NoTask...\n"), std::string::npos) << err;
  EXPECT_TRUE(matches(err, ("SysLog::start 0x[0-9a-f]+ is running...\n"))) << err;
  EXPECT_TRUE(matches(err, ("Connecting SysLog -> 192\\.0\\.2\\.1:514 fd:[0-9]+ done\n"))) << err;
  const char* line =
      "^<133>[A-Z][a-z]{2} [ 123][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} 192\\.0\\.2\\.10 {12}udp\\.cpp\\[ *[0-9]+\\]:  0: *"
      "[0-9]+\\.[0-9]{2}\\| I'm PMX353@192\\.0\\.2\\.10 alive:-?[0-9]+,[0-9]+\\.\\.\\.$";
  const std::string announcement = receiver.next();
  EXPECT_TRUE(matches(announcement, line)) << announcement;

  // A write inside a write of the same thread is refused, not deadlocked.
  ASSERT_TRUE(sysLog->lock());
  testing::internal::CaptureStderr();
  EXPECT_EQ(sysLog->write(1, "udp.cpp", 7, "inner"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(matches(err, ("ERROR SysLog alive:1 recursive deadlock task:NoTask pid:[1-9][0-9]*!\\?\n")))
      << err;
  sysLog->unlock();

  // Another thread's write waits for the lock and then goes out.
  ASSERT_TRUE(sysLog->lock());
  int sent = -1;
  std::thread writer([&] { sent = sysLog->write(2, "udp.cpp", 8, "from another thread"); });
  // The 50 ms pause lets the writer thread reach the held lock before it is released, so the write
  // really has to wait.
  usleep(50000);
  sysLog->unlock();
  writer.join();
  EXPECT_GT(sent, 0);
  EXPECT_NE(receiver.next().find("from another thread"), std::string::npos);

  testing::internal::CaptureStderr();
  // The pointer is kept so that the late write goes to the stopped client itself.
  SysLog* client = sysLog;
  EXPECT_TRUE(client->stop());
  EXPECT_EQ(client->write(1, "udp.cpp", 9, "late"), 0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(matches(err, ("stop syslog:0x[0-9a-f]+ alive:1\n"))) << err;
  EXPECT_NE(err.find("SysLog::write not alive:0 or locked by me, skip udp.cpp:9\n"), std::string::npos) << err;
  // Stopping sends one last "stopped" line. The refused late write must add nothing after it.
  EXPECT_TRUE(matches(receiver.next(), ("^<133>.*\\| I'm PMX353 stopped$")));
  EXPECT_EQ(receiver.next(), "");  // the late line never left
  stopSysLog();
  EXPECT_EQ(sysLog, nullptr);
}

TEST_F(SysLogClient, NoServerAddressNoClient) {
  Receiver receiver;
  ASSERT_TRUE(receiver.ok());
  setHidden("syslog_ipa", "0.0.0.0");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SysLog::start(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(sysLog, nullptr);
  // This call waits the full two seconds before it returns "".
  EXPECT_EQ(receiver.next(), "");
}

}  // namespace
