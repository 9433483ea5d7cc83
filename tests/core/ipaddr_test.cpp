/*
 * Tests IpAddr and MacAddr: parsing text, the host, mask and link-local verdicts, equality,
 * setters, text output from a ring of per-thread buffers, and name resolution. Resolution goes
 * through the resolverSettings core hook, so a test can switch the look-up or IPv6 off, and each
 * such test resets the hooks afterwards. Name look-ups run in a forked child whose /etc/hosts,
 * nsswitch.conf and resolv.conf are bind-mounted from a temp dir inside a private mount namespace,
 * so only the test hosts file answers. The child's exit code is its count of failed checks. Tests
 * that need root skip without it.
 */
#include "core/ipaddr.h"
#include "core/hooks.h"
#include "support/files.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The result of fromText is ignored: a failed parse still returns the object, in the state the
// family test below pins down.
IpAddr addr(const char* text) {
  IpAddr a;
  a.fromText(text);
  return a;
}

TEST(IpAddr, AddressTests) {
  struct Case {
    const char* text;
    bool linkLocal, validHost, validMask;
  } cases[] = {
      {"169.254.3.4", true, true, true},      {"169.255.0.1", false, true, false},
      {"10.0.0.0", false, false, true},       {"10.0.0.255", false, false, false},
      {"10.0.0.1", false, true, false},       {"10.0.0.254", false, true, true},
      {"1.0.0.124", false, false, true},      {"1.0.0.125", false, true, false},
      {"fe80::1", false, true, false},        {"::", false, true, false},
      {"255.255.255.0", false, false, true},  {"0.0.0.2", false, true, true},
      {"255.255.255.255", false, false, false},
  };
  for (const Case& c : cases) {
    IpAddr a = addr(c.text);
    EXPECT_EQ(a.isLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(a.isValidHost(), c.validHost) << c.text;
    EXPECT_EQ(a.isValidMask(), c.validMask) << c.text;
  }
}

TEST(IpAddr, FamilyAndZeroValuesFromText) {
  EXPECT_FALSE(addr("10.1.2.3").isIpv6());
  EXPECT_TRUE(addr("::1").isIpv6());
  IpAddr bad = addr("1:2:zz");  // ':' chooses IPv6 even when it does not parse
  EXPECT_TRUE(bad.isIpv6());
  EXPECT_FALSE(bad.isSet());
  // Null text leaves an IPv4 address that is not set.
  IpAddr none = addr(nullptr);
  EXPECT_FALSE(none.isIpv6());
  EXPECT_FALSE(none.isSet());
  // The all-zero IPv6 address counts as not set, just as a zero IPv4 one would.
  EXPECT_FALSE(addr("::").isSet());
  EXPECT_TRUE(addr("::1").isSet());
  EXPECT_TRUE(addr("0.0.0.1").isSet());
  IpAddr v6;
  // clear(true) gives an IPv6 address that is still not set.
  v6.clear(true);
  EXPECT_TRUE(v6.isIpv6());
  EXPECT_FALSE(v6.isSet());
}

// The ports differ (80 and 81) yet the addresses are equal, while the IPv4-mapped form of the same
// address is not equal because its family differs. Even so, ipv4() of both yields the same value
// in the network order that inet_addr returns, and a plain IPv6 address yields 0.
TEST(IpAddr, EqualityIgnoresPortsButNotFamilies) {
  IpAddr a = addr("10.0.0.1"), b = addr("10.0.0.1"), mapped = addr("::ffff:10.0.0.1");
  a.setPort(80);
  b.setPort(81);
  EXPECT_TRUE(a.equals(b));
  EXPECT_FALSE(a.differs(b));
  EXPECT_FALSE(a.equals(mapped));
  EXPECT_EQ(a.ipv4(), mapped.ipv4());
  EXPECT_EQ(a.ipv4(), inet_addr("10.0.0.1"));
  EXPECT_EQ(addr("2001:db8::1").ipv4(), 0u);
  EXPECT_FALSE(addr("2001:db8::1").equals(addr("2001:db8::2")));
  // Equality compares parsed bytes, not text: "2001:db8:0::1" equals "2001:db8::1".
  EXPECT_TRUE(addr("2001:db8::1").equals(addr("2001:db8:0::1")));
}

TEST(IpAddr, SettersAndAssign) {
  IpAddr a;
  // The port is set first, to show that the address setters keep it.
  a.setPort(8080);
  a.setOctets(192, 168, 1, 10);
  EXPECT_STREQ(a.text(), "192.168.1.10");
  EXPECT_EQ(a.port(), 8080);
  a.setIpv4(inet_addr("10.9.8.7"));
  EXPECT_STREQ(a.text(), "10.9.8.7");

  IpAddr v6 = addr("2001:db8::5");
  v6.setPort(443);
  IpAddr dst;
  // copy takes the family and port too. assign then turns dst back into IPv4 with a's port 8080.
  dst.copy(v6);
  EXPECT_TRUE(dst.isIpv6());
  EXPECT_EQ(dst.port(), 443);
  EXPECT_TRUE(dst.equals(v6));
  dst.assign(a);
  EXPECT_FALSE(dst.isIpv6());
  EXPECT_TRUE(dst.equals(a));
  EXPECT_EQ(dst.port(), 8080);
}

TEST(IpAddr, TextForms) {
  char text[IpAddr::kTextSize];
  IpAddr zeroFamily;
  // Zeroing the whole object through sockAddr leaves family 0, which toString renders as "-error-"
  // and returns its length, 7.
  std::memset(zeroFamily.sockAddr(), 0, sizeof(IpAddr));
  EXPECT_EQ(zeroFamily.toString(text), 7);
  EXPECT_STREQ(text, "-error-");
  // IPv6 text comes out in lower case whatever case went in.
  EXPECT_STREQ(addr("2001:DB8::A").text(), "2001:db8::a");
  EXPECT_STREQ(ipMdnsGroup.text(), "224.0.0.251");
  EXPECT_STREQ(ipSlpGroup.text(), "224.0.1.22");
  EXPECT_STREQ(ipAllHosts.text(), "224.0.0.1");
  EXPECT_STREQ(ipBroadcast.text(), "255.255.255.255");
  EXPECT_STREQ(ipAnyV4.text(), "0.0.0.0");
  EXPECT_STREQ(ipAnyV6.text(), "::");
}

// text() hands out 16 buffers per thread in turn. After a's call and 15 of b's, the 17th call
// reuses a's buffer and overwrites it. Another thread's 32 calls use that thread's own buffers.
TEST(IpAddr, TextRingHoldsSixteenTextsPerThread) {
  IpAddr a = addr("10.0.0.1"), b = addr("10.0.0.2");
  const char* first = a.text();
  for (int i = 0; i < 15; ++i) b.text();
  EXPECT_STREQ(first, "10.0.0.1");  // 16 calls: still intact
  const char* seventeenth = b.text();
  EXPECT_EQ(seventeenth, first);
  EXPECT_STREQ(first, "10.0.0.2");

  const char* mine = a.text();
  std::thread([&] {
    IpAddr c = addr("10.0.0.3");
    for (int i = 0; i < 32; ++i) c.text();
  }).join();
  EXPECT_STREQ(mine, "10.0.0.1");  // another thread's calls leave it alone
}

bool dnsOff = false;
// The look-up is on unless dnsOff is set; IPv6 stays on.
ResolverSettings testSettings() { return {!dnsOff, true}; }

TEST(IpAddr, ResolveLiteralsWithoutTheResolver) {
  setCoreHooks({.resolverSettings = testSettings});
  dnsOff = true;
  IpAddr a = addr("10.1.1.1");
  a.setPort(99);
  EXPECT_EQ(a.resolve("192.168.1.10"), 1);
  EXPECT_STREQ(a.text(), "192.168.1.10");
  // A literal resolves without the look-up, and a successful resolve resets the port, here from 99
  // to 0.
  EXPECT_EQ(a.port(), 0);
  EXPECT_EQ(a.resolve("2001:db8::7"), 1);
  EXPECT_TRUE(a.isIpv6());

  IpAddr b = addr("10.1.1.1");
  b.setPort(99);
  // A failed resolve (empty text, a name while the look-up is off, a malformed literal, or null)
  // returns 0 and leaves both address and port unchanged.
  for (const char* text : {"", "pmx-peer.test", "1:2:zz", "fe80::1::2"}) {
    EXPECT_EQ(b.resolve(text), 0) << text;
    EXPECT_STREQ(b.text(), "10.1.1.1") << text;
    EXPECT_EQ(b.port(), 99) << text;
  }
  EXPECT_EQ(b.resolve(nullptr), 0);
  dnsOff = false;
  // A bad IPv6 literal fails with the look-up on as well.
  EXPECT_EQ(b.resolve("1:2:zz"), 0);
  EXPECT_STREQ(b.text(), "10.1.1.1");
  // Empty hooks, so testSettings does not reach later tests.
  setCoreHooks({});
}

// Runs body in a child with its own mount namespace whose name service is a
// test hosts file only: the host's resolver is never asked. The child's exit
// code is the number of failed checks.
template <typename Body>
void withPrivateHosts(const std::string& hosts, Body body) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const pmxtest::TempDir temp("pmx-hosts.");
  const std::string d = temp.path();
  // nsswitch.conf limits host look-ups to files, and resolv.conf is left empty.
  std::ofstream(d + "/hosts") << hosts;
  std::ofstream(d + "/nsswitch.conf") << "hosts: files\n";
  std::ofstream(d + "/resolv.conf") << "";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Recursive private propagation keeps the bind mounts from reaching the host. Set-up failures
    // exit 100 or 101, apart from small check counts.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
    for (const char* f : {"hosts", "nsswitch.conf", "resolv.conf"}) {
      std::string src = d + "/" + f, dst = std::string("/etc/") + f;
      if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(101);
    }
    // _exit skips the child's destructors, so only the parent removes the temp dir.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks in the child (100+: namespace set-up)";
}

// Returns 1 on failure, after printing to stderr, so callers can sum failures into an exit code.
int check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "child check failed: %s\n", what);
  return ok ? 0 : 1;
}

bool ipv6Off = false;
ResolverSettings hostsSettings() { return {true, !ipv6Off}; }

// A resolved name keeps the port (80), unlike a literal. An unknown name zeroes the address and
// port but keeps the family, so c6 reads "::". With IPv6 off, only the v4 name resolves.
TEST(IpAddr, ResolveHostNamesThroughTheHostsFile) {
  withPrivateHosts("192.0.2.1 pmx-peer.test\n2001:db8::1 pmx-peer6.test\n", [] {
    setCoreHooks({.resolverSettings = hostsSettings});
    int bad = 0;
    IpAddr a;
    a.setPort(80);
    bad += check(a.resolve("pmx-peer.test") == 1, "v4 name resolves");
    bad += check(!a.isIpv6() && std::strcmp(a.text(), "192.0.2.1") == 0, "v4 name address");
    bad += check(a.port() == 80, "port stays");

    IpAddr b;
    bad += check(b.resolve("pmx-peer6.test") == 1, "v6 name resolves");
    bad += check(b.isIpv6() && std::strcmp(b.text(), "2001:db8::1") == 0, "v6 name address");

    IpAddr c = addr("10.0.0.1");
    c.setPort(80);
    bad += check(c.resolve("unknown.invalid") == 0, "unknown name fails");
    bad += check(!c.isIpv6() && !c.isSet() && c.port() == 0, "unknown name zeroes port and address");
    IpAddr c6 = addr("2001:db8::9");
    bad += check(c6.resolve("unknown.invalid") == 0 && c6.isIpv6(), "family kept after failure");
    bad += check(!c6.isSet() && std::strcmp(c6.text(), "::") == 0, "whole v6 address zeroed");

    ipv6Off = true;
    IpAddr d;
    bad += check(d.resolve("pmx-peer6.test") == 0, "v6-only name without ipv6");
    bad += check(d.resolve("pmx-peer.test") == 1 && !d.isIpv6(), "v4 name without ipv6");
    return bad;
  });
}

// parse returns 1 only when the bytes change. Three numbers fill the last three bytes behind
// kMakerMacPrefix, four numbers are rejected, and each number keeps its low byte.
TEST(MacAddr, ParseTextForms) {
  struct Case {
    const char* text;
    MacAddr before;
    int changed;
    MacAddr after;
  } cases[] = {
      {"0:1:2:3:4:5", {{0, 1, 2, 3, 4, 5}}, 0, {{0, 1, 2, 3, 4, 5}}},
      {"0:1:2:3:4:6", {{0, 1, 2, 3, 4, 5}}, 1, {{0, 1, 2, 3, 4, 6}}},
      {"a:b:c", {{0, 1, 2, 3, 4, 5}}, 1,
       {{kMakerMacPrefix[0], kMakerMacPrefix[1], kMakerMacPrefix[2], 0x0a, 0x0b, 0x0c}}},
      {"a:b:c:d", {{0, 1, 2, 3, 4, 5}}, 0, {{0, 1, 2, 3, 4, 5}}},
      {"1FF:2:3:4:5:6", {{0}}, 1, {{0xff, 2, 3, 4, 5, 6}}},  // low byte of each number
      {"junk", {{9, 9, 9, 9, 9, 9}}, 0, {{9, 9, 9, 9, 9, 9}}},
      {"", {{9, 9, 9, 9, 9, 9}}, 0, {{9, 9, 9, 9, 9, 9}}},
  };
  // Not const, because parse rewrites before in place.
  for (Case& c : cases) {
    EXPECT_EQ(c.before.parse(c.text), c.changed) << c.text;
    EXPECT_EQ(std::memcmp(c.before.bytes, c.after.bytes, 6), 0) << c.text;
  }
}

TEST(MacAddr, MulticastAndTextForms) {
  EXPECT_STREQ(MacAddr::fromMulticast(ipMdnsGroup).text(), "01:00:5E:00:00:FB");
  EXPECT_STREQ(MacAddr::fromMulticast(addr("239.129.2.3")).text(), "01:00:5E:01:02:03");
  MacAddr m{{0xab, 0xcd, 0xef, 0x01, 0x02, 0x03}};
  EXPECT_STREQ(m.text(), "AB:CD:EF:01:02:03");
  // Each thread has its own text buffer: another thread's text leaves ours alone.
  const char* mine = m.text();
  std::thread([] { MacAddr other{{1, 2, 3, 4, 5, 6}}; (void)other.text(); }).join();
  EXPECT_STREQ(mine, "AB:CD:EF:01:02:03");
  char lower[18];
  // text() prints upper case, while toString prints lower case and returns 17, the length without
  // the terminator.
  EXPECT_EQ(m.toString(lower, sizeof lower), 17);
  EXPECT_STREQ(lower, "ab:cd:ef:01:02:03");
  MacAddr n;
  n.copy(m);
  EXPECT_EQ(std::memcmp(n.bytes, m.bytes, 6), 0);
}

TEST(MacAddr, InterfaceHardwareAddress) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The new network namespace holds only the veth pair created next. getIfHwAddr reads eth0 by
    // default and gives all zeros for a missing interface.
    if (unshare(CLONE_NEWNET) != 0) _exit(100);
    if (std::system("ip link add eth0 address 02:11:22:33:44:55 type veth peer name peer0") != 0)
      _exit(101);
    int bad = 0;
    MacAddr m{{1, 2, 3, 4, 5, 6}};
    bad += check(std::strcmp(getIfHwAddr(m).text(), "02:11:22:33:44:55") == 0, "eth0 by default");
    bad += check(std::strcmp(getIfHwAddr(m, "nosuchif0").text(), "00:00:00:00:00:00") == 0, "missing interface");
    _exit(bad);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
