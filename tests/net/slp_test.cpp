// The SLP responder's request checks, predicate and attributes, and its reply, in-process as
// product 353 (default name PMX353); address changes go to a recorder instead of eth0.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/slp.h"
#include "net/netif.h"
#include "params/ptable.h"
#include "support/product_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

const auto* const appliance = ::testing::AddGlobalTestEnvironment(new pmxtest::ProductRoot("353"));

// A service request as the RFC lays it out, with room to lie in its length fields.
Bytes request(const std::string& predicate, size_t previous = 0, int version = 1,
              int function = 1, int predicateLength = -1) {
  // Bytes 2 and 3 are patched with the total length once the datagram is complete. The rest is
  // flags 0x80, dialect 7, language "en", encoding 3 and transaction id 0xbeef, which the reply
  // must echo.
  Bytes b = {uint8_t(version), uint8_t(function), 0, 0, 0x80, 7, 'e', 'n', 0, 3, 0xbe, 0xef};
  // The previous-responder list is a two-byte length followed by that many commas.
  b.push_back(uint8_t(previous >> 8));
  b.push_back(uint8_t(previous));
  b.insert(b.end(), previous, ',');
  // A predicateLength of 0 or more is written in place of the real size, but only the real bytes
  // follow. For example, ours.size()+1 claims one byte past the end of the datagram.
  const size_t n = predicateLength < 0 ? predicate.size() : size_t(predicateLength);
  b.push_back(uint8_t(n >> 8));
  b.push_back(uint8_t(n));
  b.insert(b.end(), predicate.begin(), predicate.end());
  // The total is written last so that it covers every byte. request("") gives 12+2+0+2 = 16.
  b[2] = uint8_t(b.size() >> 8);
  b[3] = uint8_t(b.size());
  return b;
}

// An unset address shows as "-", so expected values can be plain strings.
std::string ip(const IpAddr& a) { return a.isSet() ? a.text() : "-"; }

TEST(SlpRequest, HeaderAndLengthFieldsMustLieInsideTheDatagram) {
  const char* p = nullptr;
  size_t n = 0;
  const std::string ours = "service:x-korps://";
  const Bytes plain = request(ours);
  ASSERT_TRUE(slp::findPredicate(plain.data(), plain.size(), &p, &n));
  EXPECT_EQ(std::string(p, n), ours);
  struct Case {
    const char* what;
    Bytes datagram;
    bool found;
  };
  Bytes cut = request(ours);
  cut.resize(15);  // the header and one length field
  Bytes lists = request(ours, 40);
  lists.resize(12 + 2 + 41);  // the list ends one byte before the predicate's length field
  // The cases fix the limits: a 1024-byte predicate passes and 1025 fails. Version 2 and function
  // 6 are refused. A 3900-byte responder list is accepted, so the 1024 cap applies only to the
  // predicate.
  const Case cases[] = {
      {"empty predicate", request(""), true},
      {"1024-byte predicate", request(ours + std::string(1024 - ours.size(), 'x')), true},
      {"1025-byte predicate", request(ours + std::string(1025 - ours.size(), 'x')), false},
      {"version 2", request(ours, 0, 2), false},
      {"function 6", request(ours, 0, 1, 6), false},
      {"shorter than the header and two length fields", cut, false},
      {"previous-responder list past the end", lists, false},
      {"predicate length past the end", request(ours, 0, 1, 1, int(ours.size()) + 1), false},
      {"previous-responder list of 3900 bytes", request(ours, 3900), true},
  };
  // p and n carry over from case to case; only the return value is checked here.
  for (const Case& c : cases)
    EXPECT_EQ(slp::findPredicate(c.datagram.data(), c.datagram.size(), &p, &n), c.found) << c.what;
}

TEST(SlpRequest, PredicateAndAttributes) {
  struct Case {
    const char* predicate;
    bool ours;
    const char* name;
    const char* address;
    const char* mask;
    const char* gateway;
  };
  const Case cases[] = {
      {"service:x-korps://", true, "", "-", "-", "-"},
      {"service:printer://", false, "", "-", "-", "-"},
      {"service:x-korps:", false, "", "-", "-", "-"},
      {"service:x-korps:/scope", false, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-NAME == PMX353/", true, "PMX353", "-", "-", "-"},
      {"service:x-korps://x-kor-name ==  pmx353 trailing/", true, "pmx353", "-", "-", "-"},
      {"service:x-korps://X-KOR-NAME == A,X-KOR-IP == 192.0.2.99,X-KOR-IPMASK == 255.255.255.0,"
       "X-KOR-IPGATE == 192.0.2.1/ignored",
       true, "A", "192.0.2.99", "255.255.255.0", "192.0.2.1"},
      // The key is the first word: without a blank it holds the value too.
      {"service:x-korps://X-KOR-NAME == A,X-KOR-IP==198.51.100.5/", true, "A", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 300.0.2.99/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 1.2.3/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 1.2.3.4.5/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 1.2.3.4x/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 0001.2.3.4/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 0.0.0.0/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 127.0.0.5/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 224.0.1.22/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IP == 240.1.1.1/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IPMASK == 255.255.255.1/", true, "", "-", "-", "-"},
      {"service:x-korps://X-KOR-IPGATE == 255.1.1.1, X-KOR-IPMASK == 255.255.0.0/", true, "",
       "-", "255.255.0.0", "-"},
      {"pre service:x-korps:any/scope/X-KOR-IP == 198.51.100.7", true, "", "198.51.100.7", "-",
       "-"},
  };
  for (const Case& c : cases) {
    slp::Attributes a;
    // The length is passed separately, so the parser is not relying on the terminating zero.
    EXPECT_EQ(slp::parsePredicate(c.predicate, std::strlen(c.predicate), &a), c.ours) << c.predicate;
    // Attributes are compared only for predicates the parser accepts.
    if (!c.ours) continue;
    EXPECT_EQ(a.name, c.name) << c.predicate;
    EXPECT_EQ(ip(a.address), c.address) << c.predicate;
    EXPECT_EQ(ip(a.mask), c.mask) << c.predicate;
    EXPECT_EQ(ip(a.gateway), c.gateway) << c.predicate;
  }
}

// The responder with the address change recorded.
class Responder : public SlpTask {
public:
  Responder() : SlpTask(lanNetIf) {}
  std::vector<slp::Attributes> changes;
  // The reply is truncated to the n bytes written, so an empty string means no reply was sent.
  // local stands for the address of the slot the request arrived on.
  std::string answer(const Bytes& request, const char* local = "192.0.2.10") {
    IpAddr address;
    address.fromText(local);
    uint8_t out[1024];
    const size_t n = SlpTask::answer(request.data(), request.size(), address, out, sizeof out);
    return std::string(reinterpret_cast<char*>(out), n);
  }

protected:
  // Left empty so the tests call answer directly, without any receive loop.
  void run() override {}
  // Records the request rather than reconfiguring an interface, so tests can count the changes.
  void changeAddress(const slp::Attributes& request) override { changes.push_back(request); }
};

void setAddress(const char* text) {
  Param* p = ptable::find("ip_addr");
  ASSERT_NE(p, nullptr);
  // The assertion passes if the set succeeds, or failing that if the text at least validates.
  ASSERT_TRUE(p->set(text, -1) || p->validate(text));
}

const std::string kUrl =
    "service:x-korps://192.0.2.10;x-kor-name=PMX353;x-kor-mode=prot;x-kor-ver=0.0.0;"
    "x-kor-nettype=ETHER;x-kor-swid=1;x-kor-product=USB Device Server 353";

TEST(SlpReply, FieldsOfTheRequestAndTheUrl) {
  setAddress("192.0.2.10");
  Responder r;
  const std::string reply = r.answer(request("service:x-korps://"));
  // 20 is the 12 header bytes plus four two-byte fields, the last of which is the URL length.
  ASSERT_EQ(reply.size(), kUrl.size() + 20);
  // Flags 0; dialect, language, encoding and transaction id of the request.
  const uint8_t header[20] = {1, 2, uint8_t(reply.size() >> 8), uint8_t(reply.size()), 0,
                              7, 'e', 'n', 0, 3, 0xbe, 0xef,
                              0, 0, 0, 1, 0x2a, 0x30, 0, uint8_t(kUrl.size())};
  EXPECT_EQ(reply.substr(0, 20), std::string(reinterpret_cast<const char*>(header), 20));
  EXPECT_EQ(reply.substr(20), kUrl);
  // The URL names the address of the slot the request came in on.
  EXPECT_NE(r.answer(request("service:x-korps://"), "198.51.100.10").find("//198.51.100.10;"),
            std::string::npos);
  // A request with no attributes must never trigger an address change.
  EXPECT_TRUE(r.changes.empty());
}

TEST(SlpReply, NameAndAddressChange) {
  const std::string change =
      "service:x-korps://X-KOR-NAME == PMX353, X-KOR-IP == 192.0.2.99, "
      "X-KOR-IPMASK == 255.255.255.0, X-KOR-IPGATE == 192.0.2.1/";
  struct Case {
    const char* what;
    const char* ipAddr;
    std::string predicate;
    const char* reply;  // "": none; "url"; "limited"
    bool changed;
  };
  // Taken together, the cases show the rules. A name that differs gets no reply, and the name
  // comparison ignores case. A change happens only when the current address is link-local, a name
  // is given and every listed address parses. While the address is routable, the reply is marked
  // limited.
  const Case cases[] = {
      {"another device", "192.0.2.10", "service:x-korps://X-KOR-NAME == OTHER/", "", false},
      {"own name in other case", "192.0.2.10", "service:x-korps://X-KOR-NAME == pmx353/", "url",
       false},
      {"routable address: refused", "192.0.2.10",
       "service:x-korps://X-KOR-NAME == PMX353,X-KOR-IP == 192.0.2.99/", "limited", false},
      {"the same address", "192.0.2.99",
       "service:x-korps://X-KOR-NAME == PMX353,X-KOR-IP == 192.0.2.99/", "url", false},
      {"an address without a name", "169.254.7.8", "service:x-korps://X-KOR-IP == 192.0.2.99/",
       "url", false},
      {"a key with its value", "169.254.7.8",
       "service:x-korps://X-KOR-NAME == PMX353,X-KOR-IP==198.51.100.5/", "url", false},
      {"octets past 255", "169.254.7.8",
       "service:x-korps://X-KOR-NAME == PMX353, X-KOR-IP == 300.0.2.99/", "url", false},
      {"link-local: changed", "169.254.7.8", change, "url", true},
  };
  for (const Case& c : cases) {
    setAddress(c.ipAddr);
    Responder r;
    const std::string reply = r.answer(request(c.predicate));
    // Maps the case's tag to the expected URL: nothing, the plain URL, or the URL with
    // ";x-limited-access" added.
    const std::string want = *c.reply == 0 ? "" : std::string(c.reply) == "url" ? kUrl
                                                                                 : kUrl + ";x-limited-access";
    EXPECT_EQ(reply.empty() ? "" : reply.substr(20), want) << c.what;
    // This is ASSERT rather than EXPECT so that changes[0] below is only read when it exists.
    ASSERT_EQ(r.changes.size(), c.changed ? 1u : 0u) << c.what;
    if (c.changed) {
      EXPECT_EQ(ip(r.changes[0].address), "192.0.2.99");
      EXPECT_EQ(ip(r.changes[0].mask), "255.255.255.0");
      EXPECT_EQ(ip(r.changes[0].gateway), "192.0.2.1");
    }
  }
  // Restores the address that later tests expect.
  setAddress("192.0.2.10");
}

}  // namespace
