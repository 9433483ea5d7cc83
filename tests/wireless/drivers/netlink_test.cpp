// Link messages and interface flags: the walk over datagrams as a table, and the kernel's own
// messages for a veth in the test's namespace.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/netlink.h"
#include "support/netns.h"
#include "utils/eloop.h"

namespace {

// Collects what the handlers saw as text, one entry per link message. The kernel test sets stop_on
// so that the handler recording that text ends the event loop.
struct Seen {
  std::vector<std::string> events;  // "new <index> <up>" / "del <index>"
  std::vector<size_t> attr_lens;
  std::string stop_on;
  bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

// len is the number of attribute bytes after the link header; it is recorded so the walk's bounds
// can be checked.
void onNew(void* ctx, ifinfomsg* ifi, uint8_t*, size_t len) {
  auto* s = static_cast<Seen*>(ctx);
  s->events.push_back("new " + std::to_string(ifi->ifi_index) + ((ifi->ifi_flags & IFF_UP) ? " up" : " down"));
  s->attr_lens.push_back(len);
  if (s->events.back() == s->stop_on) eloop_terminate();
}

void onDel(void* ctx, ifinfomsg* ifi, uint8_t*, size_t len) {
  auto* s = static_cast<Seen*>(ctx);
  s->events.push_back("del " + std::to_string(ifi->ifi_index));
  s->attr_lens.push_back(len);
  if (s->events.back() == s->stop_on) eloop_terminate();
}

// One message: header of the given length field and type, a link header, then filler.
void appendMessage(std::vector<uint8_t>& out, uint32_t nlmsg_len, uint16_t type, size_t actual, int index) {
  // nlmsghdr and ifinfomsg are 16 bytes each, so the link header sits at offset 16 and a full link
  // message starts at 32 bytes. An actual size below 16 or 32 truncates the headers, and nlmsg_len
  // may disagree with actual on purpose.
  std::vector<uint8_t> m(actual, 0);
  nlmsghdr h{};
  h.nlmsg_len = nlmsg_len;
  h.nlmsg_type = type;
  memcpy(m.data(), &h, std::min(sizeof h, actual));
  if (actual >= 32) {
    ifinfomsg ifi{};
    ifi.ifi_index = index;
    memcpy(m.data() + 16, &ifi, sizeof ifi);
  }
  out.insert(out.end(), m.begin(), m.end());
}

TEST(NlLinkWalk, BoundsEveryMessageByWhatIsLeft) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    std::vector<std::string> events;
  };
  std::vector<uint8_t> two, zero, past, short_link, other, unaligned;
  // Each buffer pairs a well-formed message with a faulty one, to show whether the walk passes
  // over the faulty message or stops there.
  appendMessage(two, 40, RTM_NEWLINK, 40, 3);
  appendMessage(two, 32, RTM_DELLINK, 32, 4);
  appendMessage(zero, 0, RTM_NEWLINK, 32, 3);  // a length of 0 would never advance
  appendMessage(past, 32, RTM_NEWLINK, 32, 3);
  appendMessage(past, 64, RTM_NEWLINK, 40, 5);  // claims more than is left
  // A message too short for the link header is passed over and the walk still reaches the next
  // one, unlike the overlong message above, which ends the walk.
  appendMessage(short_link, 20, RTM_NEWLINK, 20, 0);
  appendMessage(short_link, 32, RTM_NEWLINK, 32, 6);
  // Only RTM_NEWLINK and RTM_DELLINK reach the handlers.
  appendMessage(other, 32, RTM_NEWADDR, 32, 7);
  appendMessage(other, 32, RTM_NEWLINK, 32, 8);
  appendMessage(unaligned, 33, RTM_NEWLINK, 33, 9);  // its padding is missing: the walk ends after it
  Case cases[] = {
      {"two messages", two, {"new 3 down", "del 4"}},
      {"header of length 0", zero, {}},
      {"message past the datagram", past, {"new 3 down"}},
      {"link message under 32 bytes", short_link, {"new 6 down"}},
      {"other types", other, {"new 8 down"}},
      {"last message unpadded", unaligned, {"new 9 down"}},
      {"shorter than a header", std::vector<uint8_t>(15, 0xff), {}},
  };
  for (Case& c : cases) {
    Seen seen;
    nl_link_handlers cfg{&seen, onNew, onDel};
    nl_link_walk(&cfg, c.data.data(), c.data.size());
    EXPECT_EQ(seen.events, c.events) << c.name;
  }
  // The attributes handed on end with their message.
  Seen seen;
  nl_link_handlers cfg{&seen, onNew, onDel};
  nl_link_walk(&cfg, two.data(), two.size());
  // Worked example: the 40-byte message leaves 40 - 32 = 8 attribute bytes and the 32-byte one
  // leaves 0.
  EXPECT_EQ(seen.attr_lens, (std::vector<size_t>{8, 0}));
}

// Timeout that ends the loop when an awaited event does not come.
void giveUp(void*, void*) { eloop_terminate(); }

TEST(NlLinkKernel, VethDownUpDeletedAndOperState) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  ASSERT_EQ(eloop_init(), 0);
  ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p up"), 0);
  int index = static_cast<int>(if_nametoindex("eth0"));
  Seen seen;
  nl_link_handlers cfg{&seen, onNew, onDel};
  nl_link_handle* nl = nl_link_open(&cfg);
  ASSERT_NE(nl, nullptr);
  std::string idx = std::to_string(index);
  // Each step waits up to 5 s for the NEWLINK carrying the matching up or down flag. The timeout
  // is removed afterwards so it cannot end a later run early.
  for (const char* step : {"up", "down"}) {
    ASSERT_EQ(pmxtest::sh(std::string("ip link set eth0 ") + step), 0);
    seen.stop_on = "new " + idx + " " + step;
    eloop_add_timeout(5, 0, giveUp, nullptr, nullptr);
    eloop_run();
    eloop_remove_timeouts(giveUp, nullptr, nullptr);
    EXPECT_TRUE(seen.has(seen.stop_on)) << step;
  }

  ASSERT_EQ(pmxtest::sh("ip link set eth0 up"), 0);
  std::string out;
  // Traced from the expected output: (1, 5) leaves ip reporting state DORMANT mode DORMANT, and
  // (0, 6) brings back state UP mode DEFAULT.
  ASSERT_EQ(nl_link_set_oper(nl, index, 1, 5), 0);
  pmxtest::sh("ip link show eth0", &out);
  EXPECT_NE(out.find("state DORMANT mode DORMANT"), std::string::npos) << out;
  ASSERT_EQ(nl_link_set_oper(nl, index, 0, 6), 0);
  pmxtest::sh("ip link show eth0", &out);
  EXPECT_NE(out.find("state UP mode DEFAULT"), std::string::npos) << out;

  // The ifreq helpers take any datagram socket and a name. Setting a down port down again still
  // returns 0.
  int sock = socket(PF_INET, SOCK_DGRAM, 0);
  EXPECT_EQ(ifreq_is_up(sock, "eth0"), 1);
  EXPECT_EQ(ifreq_set_up(sock, "eth0", 0), 0);
  EXPECT_EQ(ifreq_is_up(sock, "eth0"), 0);
  EXPECT_EQ(ifreq_set_up(sock, "eth0", 0), 0);  // unchanged
  EXPECT_LT(ifreq_set_up(sock, "nosuch0", 1), 0);
  uint8_t mac[6];
  EXPECT_EQ(ifreq_get_hwaddr(sock, "eth0", mac), 0);
  EXPECT_EQ(ifreq_get_hwaddr(sock, "lo", mac), -1);  // not Ethernet
  close(sock);

  ASSERT_EQ(pmxtest::sh("ip link del eth0"), 0);
  // The deletion must arrive as a DELLINK for the same index before the link socket is closed.
  seen.stop_on = "del " + idx;
  eloop_add_timeout(5, 0, giveUp, nullptr, nullptr);
  eloop_run();
  EXPECT_TRUE(seen.has(seen.stop_on));
  nl_link_close(nl);
  eloop_destroy();
}

}  // namespace
