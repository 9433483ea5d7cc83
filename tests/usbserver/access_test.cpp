// Port access control: key blocks against known crypt and digest values, ID
// lists, VLAN binding, TLS-only and pre-reset ports, and port 1 withheld by
// the card reader.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/gpio.h"
#include "core/tlsconn.h"
#include "fake_gpio.h"
#include "param_set.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "usbserver/access.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace {

void set(const std::string& name, const char* value) { pmxtest::setParam(name, value); }

// Marks an existing parameter PF_HIDDEN, which the tests use to stand for a parameter this model
// lacks; the lookup result is dereferenced unchecked, so the name must already be in the table.
void hide(const std::string& name) { ptable::find(name.c_str())->addFlags(PF_HIDDEN); }

// Reads hex digits two at a time and stops when fewer than two remain, so an odd last digit is
// dropped; "92a0" gives {0x92, 0xa0}. std::stoi throws on a pair that is not hex.
std::vector<uint8_t> hex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2)
    out.push_back(uint8_t(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// Key block entries (after magic and count).
std::vector<uint8_t> desEntry(int port, const char* value) {
  std::vector<uint8_t> e{uint8_t(port)};
  e.insert(e.end(), value, value + 11);
  return e;
}
std::vector<uint8_t> sha1Entry(int port, const char* digestHex) {
  // A SHA-1 entry is 22 bytes: the port as two bytes, high byte first, then the 20 digest bytes
  // from the hex text. That is why 20 entries come to 440 bytes in the parse test.
  std::vector<uint8_t> e{uint8_t(port >> 8), uint8_t(port)};
  auto d = hex(digestHex);
  e.insert(e.end(), d.begin(), d.end());
  return e;
}
// Concatenates the entries in the given order, since tests depend on which entry for a port comes
// first.
std::vector<uint8_t> join(std::vector<std::vector<uint8_t>> entries) {
  std::vector<uint8_t> out;
  for (auto& e : entries) out.insert(out.end(), e.begin(), e.end());
  return out;
}

constexpr char kDes1[] = "LesQ5c9iuaw";   // "secret", salt "BA" (challenge 1)
constexpr char kDes62[] = "X/eXT29FYs6";  // "secret", salt "+A" (challenge 62)
constexpr char kSha1[] = "924909e2b25a50c55b762bace4bbe2fabbeac3b2";   // SHA-1("AAABsecret")
constexpr char kSha62[] = "280fdfa7d1ac3c178d7d2b0b88054ead328dbcd2";  // SHA-1("AAA+secret")

// Every test starts from an empty parameter table and a product with 4 physical ports; TearDown
// empties both again, so no parameter set in one test reaches the next.
struct Access : testing::Test {
  void SetUp() override {
    ptable::destroyAll();
    productParams() = ProductParams{};
    productParams().usb_ports_phy = 4;
    selectPortTable(0);  // 5 records
  }
  void TearDown() override {
    ptable::destroyAll();
    productParams() = ProductParams{};
  }
  // Checks port 3, the port of the `_3` parameters and the port byte the entries are built with.
  // The entry count comes from whole entries only; for example, 21 DES entries are 252 bytes / 12
  // = 21. An empty vector is passed as a null pointer with count 0.
  static int accepted(uint32_t challenge, bool sha1, const std::vector<uint8_t>& entries,
                      int size) {
    const int count = int(entries.size()) / size;
    return portKeyAccepted(3, challenge, sha1, entries.empty() ? nullptr : entries.data(), count);
  }
};

// Key mode with the key "secret": each case gives a challenge, an entry type and a block, and
// expects whether port 3 is listed. The last cases show that only port 3's first entry counts,
// that both SHA-1 port bytes must match (0x103 is refused although its low byte is 3), and that
// more than 20 entries are refused.
TEST_F(Access, KeyBlocks) {
  set("zem_accctrl_3", "key");
  set("zem_keyval_3", "secret");
  // One wrong character per variant: the fifth DES character and the last SHA-1 hex digit, so a
  // near miss must fail.
  std::string wrongDes = kDes1;
  wrongDes[4] = 'X';
  std::string wrongSha = kSha1;
  wrongSha[39] = '8';
  // The right entry first, followed by 20 entries for port 2, makes 21 entries; the case expects a
  // refusal although the matching entry leads.
  std::vector<std::vector<uint8_t>> others(20, desEntry(2, kDes1));
  std::vector<std::vector<uint8_t>> twentyOne{desEntry(3, kDes1)};
  twentyOne.insert(twentyOne.end(), others.begin(), others.end());
  // Nineteen port-2 entries and the right one last make exactly 20, which is still accepted, so
  // position within the limit does not matter.
  std::vector<std::vector<uint8_t>> twenty(others.begin(), others.begin() + 19);
  twenty.push_back(desEntry(3, kDes1));
  struct Case {
    const char* name;
    uint32_t challenge;
    bool sha1;
    std::vector<uint8_t> entries;
    int listed;
  } cases[] = {
      {"no key block", 0, false, {}, 0},
      {"DES, challenge 1", 1, false, desEntry(3, kDes1), 1},
      {"SHA-1, challenge 1", 1, true, sha1Entry(3, kSha1), 1},
      {"DES, challenge 62 (salt +A)", 62, false, desEntry(3, kDes62), 1},
      {"SHA-1, challenge 62", 62, true, sha1Entry(3, kSha62), 1},
      {"DES, one character wrong", 1, false, desEntry(3, wrongDes.c_str()), 0},
      {"SHA-1, one digit wrong", 1, true, sha1Entry(3, wrongSha.c_str()), 0},
      {"the value of another challenge", 2, false, desEntry(3, kDes1), 0},
      {"21 entries, the right one first", 1, false, join(twentyOne), 0},
      {"20 entries, the right one last", 1, false, join(twenty), 1},
      {"only other ports", 1, false, join({desEntry(2, kDes1), desEntry(4, kDes1)}), 0},
      {"the first entry of the port decides", 1, false,
       join({desEntry(3, wrongDes.c_str()), desEntry(3, kDes1)}), 0},
      {"SHA-1 port numbers are 16 bits", 1, true, sha1Entry(0x103, kSha1), 0},
  };
  // The entry size for the count follows the case's type: kSha1KeyEntry for SHA-1 blocks,
  // kDesKeyEntry otherwise.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepted(c.challenge, c.sha1, c.entries, c.sha1 ? kSha1KeyEntry : kDesKeyEntry),
              c.listed);
  }
  // The whole crypt result: the salt of challenge 1 is "B" then "A".
  char crypted[14];
  // The buffer holds the 13 crypt characters and the terminator; a result of 1 means a key was
  // produced for port 3.
  ASSERT_EQ(cryptKeyFor(3, 1, crypted), 1);
  EXPECT_STREQ(crypted, "BALesQ5c9iuaw");
  uint8_t digest[20];
  ASSERT_EQ(sha1KeyFor(3, 62, digest), 1);
  EXPECT_EQ(std::vector<uint8_t>(digest, digest + 20), hex(kSha62));
}

// Builds a block from a 3-byte magic, a count byte and `entryBytes` filler bytes. Only an exact
// length parses: 4 + count × 12 for "KOR" and 4 + count × 22 for "KOr". For example, 20 SHA-1
// entries make 4 + 440 = 444 bytes, and "KOr" with 24 entry bytes fails because two SHA-1 entries
// need 44.
TEST(KeyBlock, MagicCountAndLength) {
  auto block = [](const char* magic, int count, size_t entryBytes) {
    std::vector<uint8_t> b(magic, magic + 3);
    b.push_back(uint8_t(count));
    b.resize(b.size() + entryBytes, '1');
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    bool valid;
    bool sha1;
  } cases[] = {
      {"DES, no entries", block("KOR", 0, 0), true, false},
      {"SHA-1, no entries", block("KOr", 0, 0), true, true},
      {"DES, two entries", block("KOR", 2, 24), true, false},
      {"SHA-1, 20 entries: 444 bytes", block("KOr", 20, 440), true, true},
      {"DES, 21 entries (the check refuses them, the parse does not)", block("KOR", 21, 252), true, false},
      {"one byte short", block("KOR", 2, 23), false, false},
      {"one byte over", block("KOR", 2, 25), false, false},
      {"DES entries counted as SHA-1", block("KOr", 2, 24), false, false},
      {"lower-case second letter", block("KoR", 0, 0), false, false},
      {"other third letter", block("KOS", 0, 0), false, false},
      {"magic only", {'K', 'O', 'R'}, false, false},
      {"SHA-1, 21 entries: 466 bytes", block("KOr", 21, 462), false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyBlock keys;
    // A refused block stops the case here; the loop goes on to the next case.
    ASSERT_EQ(parseKeyBlock(c.body.data(), uint32_t(c.body.size()), &keys), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(keys.sha1, c.sha1);
    // The count is the header byte itself, and `entries` points into the caller's buffer at offset
    // 4 rather than to a copy, so the buffer must outlive the KeyBlock.
    EXPECT_EQ(keys.count, c.body[3]);
    EXPECT_EQ(keys.entries, c.body.data() + 4);
  }
  // A null buffer is refused even with a size of 4 and no output.
  EXPECT_FALSE(parseKeyBlock(nullptr, 4, nullptr));
}

// With no key block at all, each case expects port 3 listed for DES and SHA-1 exactly when no key
// would be checked: an empty key, a mode without a key check, an "ids" mode, or a hidden key
// parameter. cryptKeyFor returns the opposite, 1 only where a key applies.
TEST_F(Access, PortsWithoutKeyAreListedForEverybody) {
  struct Case {
    const char* mode;
    const char* key;
    bool hideKey;
    int listed;
  } cases[] = {
      {"key", "", false, 1},         // empty key
      {"---", "secret", false, 1},   // no key check
      {"ids", "secret", false, 1},
      {"keyids", "secret", false, 0},
      {"key", "secret", true, 1},    // key parameter missing on this model
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.key + "'");
    // Each case starts from an empty table, so a value or hidden flag left by the previous case
    // cannot decide this one.
    ptable::destroyAll();
    set("zem_accctrl_3", c.mode);
    set("zem_keyval_3", c.key);
    if (c.hideKey) hide("zem_keyval_3");
    EXPECT_EQ(portKeyAccepted(3, 0, false, nullptr, 0), c.listed);
    EXPECT_EQ(portKeyAccepted(3, 0, true, nullptr, 0), c.listed);
    char crypted[14];
    EXPECT_EQ(cryptKeyFor(3, 0, crypted), 1 - c.listed);
  }
  // The mode list holds only its own lower-case values; other spellings are refused.
  EXPECT_EQ(ptable::find("zem_accctrl_3")->set("KEY", -1), 0);
}

// Four threads each run 300 checks, alternating challenges 1 and 62 with their matching entries.
// The thread offset `t` makes neighbouring threads ask for different challenges at the same step,
// so a result leaking from one check into another shows up as a count in `wrong`.
TEST_F(Access, ConcurrentChecksKeepTheirOwnResults) {
  set("zem_accctrl_3", "key");
  set("zem_keyval_3", "secret");
  const auto one = desEntry(3, kDes1), sixtyTwo = desEntry(3, kDes62);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Even steps of even threads use challenge 1, odd ones challenge 62; odd threads are
        // shifted by one.
        const bool first = (i + t) % 2 == 0;
        if (portKeyAccepted(3, first ? 1 : 62, false, (first ? one : sixtyTwo).data(), 1) != 1)
          ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Record index 3 reads the device IDs from the parameters numbered 4, while port 2 reads
// `zem_*_2`. The cases show that the list is compared case-sensitively and that entries may be
// separated by commas or spaces; an empty list or a record without IDs refuses in the ID modes.
TEST_F(Access, IdLists) {
  struct Case {
    const char* name;
    const char* mode;
    const char* list;
    const char* vendor;
    const char* product;
    int allowed;
  } cases[] = {
      {"listed device", "ids", "04b4:1235,0bda:0151", "0bda", "0151", 1},
      {"list in upper case", "ids", "04B4:1235,0BDA:0151", "0bda", "0151", 0},
      {"key and ids", "keyids", "04b4:1235 0bda:0151", "0bda", "0151", 1},
      {"device not listed", "ids", "04b4:1235", "0bda", "0151", 0},
      {"empty list", "ids", "", "0bda", "0151", 0},
      {"record without ids", "ids", "04b4:1235,0bda:0151", "", "", 0},
      {"no ID check", "---", "04b4:1235", "0bda", "0151", 1},
      {"key check only", "key", "", "0bda", "0151", 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so no list or ID from an earlier case remains.
    ptable::destroyAll();
    set("zem_accctrl_2", c.mode);
    set("zem_vendprodIDs_2", c.list);
    set("usb_vendid_4", c.vendor);
    set("usb_prodid_4", c.product);
    EXPECT_EQ(portIdsAllowed(3, 2), c.allowed);
  }
  ptable::destroyAll();
  set("zem_accctrl_2", "ids");
  set("zem_vendprodIDs_2", "0bda:0151");
  set("usb_vendid_4", "0bda");
  set("usb_prodid_4", "0151");
  EXPECT_EQ(portIdsAllowed(3, 2), 1);
  // Record index and port outside their ranges.
  EXPECT_EQ(portIdsAllowed(-1, 2), 0);
  // `portRecordCount` is one past the last valid record index.
  EXPECT_EQ(portIdsAllowed(portRecordCount, 2), 0);
  // Ports 0 and 21 lie outside the accepted port numbers, so both are refused.
  EXPECT_EQ(portIdsAllowed(3, 0), 0);
  EXPECT_EQ(portIdsAllowed(3, 21), 0);
  // A missing list refuses in the ID modes.
  hide("zem_vendprodIDs_2");
  // Hiding the list refuses even though its value still matches the device.
  EXPECT_EQ(portIdsAllowed(3, 2), 0);
}

// Entry 2's VLAN is 100. The third Connection argument is the session's VLAN, with -1 for the
// plain LAN. A session without a connection, and a null session, are refused under every binding.
TEST_F(Access, VlanBinding) {
  set("ip4vlan_id_2", "100");
  // None of the connections has a socket; the VLAN check does not need one.
  Connection lan(nullptr, nullptr, -1), vlan100(nullptr, nullptr, 100), vlan7(nullptr, nullptr, 7);
  ZemSession onLan, on100, on7, withoutConnection;
  onLan.connection = &lan;
  on100.connection = &vlan100;
  on7.connection = &vlan7;
  struct Case {
    const char* binding;  // zem_2vlan_2
    int lan, vlan100, vlan7;
  } cases[] = {
      {"0", 1, 1, 1},
      {"2", 0, 1, 0},  // the VLAN of entry 2
      {"5", 1, 0, 0},  // above usb_ports_phy (4): only sessions without VLAN
      {"21", 1, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string("zem_2vlan_2 ") + c.binding);
    set("zem_2vlan_2", c.binding);
    EXPECT_EQ(portVlanAllowed(2, &onLan), c.lan);
    EXPECT_EQ(portVlanAllowed(2, &on100), c.vlan100);
    EXPECT_EQ(portVlanAllowed(2, &on7), c.vlan7);
    EXPECT_EQ(portVlanAllowed(2, &withoutConnection), 0);
    EXPECT_EQ(portVlanAllowed(2, nullptr), 0);
    // Port 3 has no binding set, so even a session on VLAN 7 is allowed.
    EXPECT_EQ(portVlanAllowed(3, &on7), 1);  // an unbound port
  }
  // A binding missing on this model binds nothing.
  set("zem_2vlan_2", "2");
  // The value "2" stays in place but is hidden; the LAN session is still allowed, showing the
  // hidden flag outweighs the value.
  hide("zem_2vlan_2");
  EXPECT_EQ(portVlanAllowed(2, &onLan), 1);
}

// Both switches default to off, apply only to the port they are set for (port 2 and the
// out-of-range 21 stay off), and read as off again once hidden.
TEST_F(Access, TlsOnlyAndPreReset) {
  EXPECT_FALSE(portNeedsTls(1));
  EXPECT_FALSE(portPreReset(1));
  set("zem_sec_1", "on");
  set("zem_prereset_1", "on");
  EXPECT_TRUE(portNeedsTls(1));
  EXPECT_TRUE(portPreReset(1));
  EXPECT_FALSE(portNeedsTls(2));
  EXPECT_FALSE(portNeedsTls(21));
  hide("zem_sec_1");
  hide("zem_prereset_1");
  EXPECT_FALSE(portNeedsTls(1));
  EXPECT_FALSE(portPreReset(1));
}

// The fake GPIO port's `card` answer decides port 1: 0 withholds it, while 1 and no answer do not.
// Port 2 is never withheld.
TEST_F(Access, CardReaderWithholdsPortOne) {
  FakeGpioPort port;
  gpioDevice.usePort(&port);
  ASSERT_TRUE(gpioDevice.open());
  struct Case {
    int card;  // -1: the driver does not answer
    int withheld;
  } cases[] = {{0, 1}, {1, 0}, {-1, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.card);
    port.card = c.card;
    EXPECT_EQ(portWithheld(1), c.withheld);
    EXPECT_EQ(portWithheld(2), 0);
  }
  // With the card back at 0 but the device closed and detached, port 1 is released, so withholding
  // needs an open GPIO device.
  port.card = 0;
  gpioDevice.close();
  gpioDevice.usePort(nullptr);
  EXPECT_EQ(portWithheld(1), 0);  // no GPIO device
}

}  // namespace
