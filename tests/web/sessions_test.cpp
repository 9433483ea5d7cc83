// The session table with stepped ticks: the idle time-out's edge, lookups and renewal, the
// choice of slot for a new login, counting, the session file across a restart and damaged
// files, and the table used from several threads at once.
#include "web/sessions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/process.h"
#include "params/param.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/session_root.h"

namespace fs = std::filesystem;

namespace {

// The session file's path under the path root. save and load take it as it stands, while file()
// joins it to the fixture's root so the tests can read and damage the same file directly.
constexpr const char* kFile = "/var/sessions.raw";
// Ticks per second. With a 600 s time-out, an idle time of 60099 ticks (600.99 s) still passes and
// 60100 ticks (601 s) does not.
constexpr int64_t kSecond = 100;

// The slot's key text up to its terminator; a free slot gives an empty string, which the eviction
// test relies on when it compares keys.
std::string keyOf(int slot) { return sessionTable().slot(slot).key; }

// Returns the slot of a live session, -1 for a key no slot holds, and -2 for a key whose session
// just timed out.
int findKey(const std::string& key, int64_t now, bool renew = false) {
  return sessionTable().find(key.data(), key.size(), renew, now);
}

// The ASSERTs end only this helper on failure, not the calling test.
void setParam(const char* name, const char* value) {
  Param* p = ptable::find(name);
  ASSERT_NE(p, nullptr) << name;
  ASSERT_NE(p->set(value, -1), 0) << name << "=" << value;
}

// Little-endian fields of a session-file image.
void put32(std::string& image, size_t at, uint32_t v) {
  // The image must already be long enough: operator[] overwrites bytes in place and never grows
  // the string.
  for (int i = 0; i < 4; ++i) image[at + size_t(i)] = char(v >> (8 * i));
}

void put64(std::string& image, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) image[at + size_t(i)] = char(v >> (8 * i));
}

int64_t get64(const std::string& image, size_t at) {
  uint64_t v = 0;
  // Each char goes through uint8_t first, so bytes of 0x80 and above are not sign-extended into
  // the higher bits.
  for (int i = 0; i < 8; ++i) v |= uint64_t(uint8_t(image[at + size_t(i)])) << (8 * i);
  return int64_t(v);
}

uint32_t get32(const std::string& image, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(image[at + size_t(i)])) << (8 * i);
  return v;
}

// An 8-byte header, then 48-byte records. The 824-byte file holds 17 of them, slots 0 to 16, and
// slot 16 is the reserved one. Within a record the key (16 characters and a terminator) starts at
// 0, the level is at +20, the last use and the creation time (64-bit) are at +24 and +32, and the
// kind is at +44.
size_t slotAt(int slot) { return 8 + 48 * size_t(slot); }

class SessionsTest : public SessionRoot {
protected:
  std::string file() const { return root_ + kFile; }

  std::string readFile() const {
    std::ifstream in(file(), std::ios::binary);
    // An unreadable or missing file gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void writeFile(const std::string& bytes) const {
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(SessionsTest, IdleTimeOutEdge) {
  struct Case {
    const char* timer;
    int timeout;  // seconds; 0 is below the parameter's range and set directly
    int64_t idle;
    int expect;
  };
  const Case cases[] = {
      {"on", 600, 60099, 0},     // 600.99 s
      {"on", 600, 60100, -2},    // 601 s
      {"on", 600, 0, 0},
      {"on", 120, 12099, 0},
      {"on", 120, 12100, -2},
      {"off", 600, 60100, 0},
      {"off", 600, int64_t(1) << 40, 0},
      {"on", 0, int64_t(1) << 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.timer) + " " + std::to_string(c.timeout) + " s, idle " +
                 std::to_string(c.idle));
    sessionTable().clearAll();
    setParam("sessKeyTimer", c.timer);
    // setValue skips the range check that set() applies, which is the only way to get a time-out
    // of 0. This cast assumes the parameter is an IntParam.
    static_cast<IntParam*>(ptable::find("sessKeyTimeout"))->setValue(c.timeout);
    const int64_t start = 5000;
    // In a cleared table a user's session always lands in slot 0.
    const int slot = sessionTable().create(2, "User", 2, start);
    ASSERT_EQ(slot, 0);
    const std::string key = keyOf(slot);
    // The first lookup of a timed-out key reports -2 and frees the slot, so the second one reports
    // -1.
    EXPECT_EQ(findKey(key, start + c.idle), c.expect == 0 ? slot : -2);
    // A timed-out session is gone: the next lookup no longer knows the key.
    EXPECT_EQ(findKey(key, start + c.idle), c.expect == 0 ? slot : -1);
    EXPECT_EQ(sessionTable().slot(slot).inUse(), c.expect == 0);
  }
}

TEST_F(SessionsTest, FindMatchesFirstSixteenCharactersAndRenews) {
  const int slot = sessionTable().create(3, "Admin", 3, 1000);
  // Slot 2, not 0: an administrator's login never takes slots 0 or 1.
  ASSERT_EQ(slot, 2);
  const std::string key = keyOf(slot);
  ASSERT_EQ(key.size(), 16u);

  // A key text held in a buffer of exactly its own length: nothing past it is read.
  for (size_t length = 0; length < 16; ++length) {
    // A length of 0 still allocates one byte, because new char[0] gives nothing to copy into.
    std::unique_ptr<char[]> shortKey(new char[length ? length : 1]);
    std::memcpy(shortKey.get(), key.data(), length);
    EXPECT_EQ(sessionTable().find(shortKey.get(), length, true, 1000), -1) << length;
  }
  EXPECT_EQ(sessionTable().find(nullptr, 16, true, 1000), -1);
  // Only the first 16 characters are compared, so the rest of a cookie header after the key is
  // ignored.
  EXPECT_EQ(findKey(key + "; other=1", 1000), slot);
  std::string wrong = key;
  // Changing the last character guarantees a key that differs from the real one in a single place.
  wrong[15] = wrong[15] == 'a' ? 'b' : 'a';
  EXPECT_EQ(findKey(wrong, 1000), -1);

  WebSession seen;
  EXPECT_EQ(sessionTable().find(key.data(), key.size(), false, 1000, &seen), slot);
  EXPECT_EQ(seen.level, 3);
  EXPECT_EQ(seen.kind, 3);
  EXPECT_EQ(seen.user, "Admin");
  EXPECT_EQ(seen.created, 1000);

  // A renewing request restarts the idle time; one without renewal does not.
  EXPECT_EQ(findKey(key, 1000 + 500 * kSecond, false), slot);
  EXPECT_EQ(sessionTable().slot(slot).lastUse, 1000);
  EXPECT_EQ(findKey(key, 1000 + 550 * kSecond, true), slot);
  EXPECT_EQ(sessionTable().slot(slot).lastUse, 1000 + 550 * kSecond);
  EXPECT_EQ(sessionTable().slot(slot).created, 1000);
  // Renewed at 550 s with a 600 s time-out: 1150 s is exactly 600 s idle and still valid, and 1151
  // s is 601 s idle and has expired.
  EXPECT_EQ(findKey(key, 1000 + 1150 * kSecond), slot);
  EXPECT_EQ(findKey(key, 1000 + 1151 * kSecond), -2);

  // The logout ends only the session of its key.
  const int other = sessionTable().create(2, "User", 2, 2000);
  const std::string otherKey = keyOf(other);
  EXPECT_EQ(sessionTable().end(otherKey.data(), otherKey.size(), 2000), other);
  EXPECT_FALSE(sessionTable().slot(other).inUse());
  EXPECT_EQ(sessionTable().end(otherKey.data(), otherKey.size(), 2000), -1);
}

TEST_F(SessionsTest, KeysAreSixteenAlphanumericsAndDistinct) {
  std::set<std::string> keys;
  for (int i = 0; i < 16; ++i) {
    const int slot = sessionTable().create(2, "User", 2, 100 + i);
    ASSERT_EQ(slot, i);
    const WebSession s = sessionTable().slot(slot);
    EXPECT_EQ(s.key[16], '\0');
    for (int c = 0; c < 16; ++c) EXPECT_NE(std::isalnum(uint8_t(s.key[c])), 0) << s.key;
    keys.insert(s.key);
  }
  EXPECT_EQ(keys.size(), 16u);
}

TEST_F(SessionsTest, CreateRefusesOtherKindsAndLevels) {
  // Each pair is refused, and none of the refusals leaves a session behind.
  const int pairs[][2] = {{2, 3}, {3, 2}, {4, 4}, {1, 1}, {0, 0}, {-1, -1}};
  for (const auto& p : pairs) EXPECT_EQ(sessionTable().create(p[0], "x", p[1], 100), -1);
  int admins = -1, users = -1;
  sessionTable().count(&admins, &users, 100);
  EXPECT_EQ(admins + users, 0);
}

// Fills slot i with a session of the level, last used at the tick (creation and renewal).
void fill(int slot, int level, int64_t lastUse) {
  WebSession s;
  // The tick serves as both creation and last use. put writes any slot directly, including the
  // reserved slot 16.
  s.open(level, level == 3 ? "Admin" : "User", level, lastUse);
  sessionTable().put(slot, s);
}

TEST_F(SessionsTest, EvictionPicksLeastRecentlyUsedWithinRange) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int64_t>> table;  // level and lastUse of slots 0..15; level 0 free
    int level;                                   // of the new login
    int expect;
  };
  auto users = [](std::function<int64_t(int)> at) {
    std::vector<std::pair<int, int64_t>> t;
    for (int i = 0; i < 16; ++i) t.emplace_back(2, at(i));
    return t;
  };
  auto adminsAbove = [](int64_t user0, int64_t user1) {
    std::vector<std::pair<int, int64_t>> t{{2, user0}, {2, user1}};
    // Administrators with last uses from 29800 down to 28500, so slot 15 holds the oldest of them.
    for (int i = 2; i < 16; ++i) t.emplace_back(3, 30000 - 100 * i);
    return t;
  };
  // In the expired case slot 12's last use is 40000 - 60100 = -20100, which is 601 s before now.
  const int64_t now = 40000;
  std::vector<Case> cases = {
      {"16 users, a 17th evicts the oldest", users([](int i) { return i == 9 ? 100 : 1000 + i; }),
       2, 9},
      {"16 users, an administrator never takes 0 or 1",
       users([](int i) { return i < 2 ? 100 : 1000 + 16 - i; }), 3, 15},
      {"equal times keep the lower slot", users([](int) { return 500; }), 2, 0},
      {"equal times, administrator from slot 2", users([](int) { return 500; }), 3, 2},
      {"admins in 2..15: a user evicts the older user", adminsAbove(900, 800), 2, 1},
      {"admins in 2..15: an admin evicts the oldest admin", adminsAbove(100, 200), 3, 15},
      {"a free slot comes before any eviction", [&] {
         auto t = adminsAbove(900, 800);
         t[1] = {0, 0};
         return t;
       }(), 2, 1},
      {"slots 0 and 1 free: an administrator still evicts in 2..15", [] {
         std::vector<std::pair<int, int64_t>> t{{0, 0}, {0, 0}};
         for (int i = 2; i < 16; ++i) t.emplace_back(2, 2000 + (i == 6 ? -1000 : i));
         return t;
       }(), 3, 6},
      {"an expired session is taken before eviction",
       users([](int i) { return i == 12 ? now - 601 * kSecond : 30000 + i; }), 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionTable().clearAll();
    for (int i = 0; i < 16; ++i)
      if (c.table[size_t(i)].first) fill(i, c.table[size_t(i)].first, c.table[size_t(i)].second);
    std::vector<std::string> before;
    for (int i = 0; i < 16; ++i) before.push_back(keyOf(i));
    const int got = sessionTable().create(c.level, "New", c.level, now);
    EXPECT_EQ(got, c.expect);
    if (got < 0) continue;
    const WebSession s = sessionTable().slot(got);
    EXPECT_EQ(s.level, c.level);
    EXPECT_EQ(s.user, "New");
    EXPECT_EQ(s.lastUse, now);
    // The new login gets a fresh key, never the one of the session it replaced.
    EXPECT_NE(before[size_t(got)], s.key);
    // Every other slot is as it was.
    for (int i = 0; i < 16; ++i) {
      if (i == got) continue;
      EXPECT_EQ(keyOf(i), before[size_t(i)]) << i;
    }
  }
}

TEST_F(SessionsTest, SeventeenthUserThenAdministrators) {
  // Users created at ticks 100 to 115.
  for (int i = 0; i < 16; ++i) ASSERT_EQ(sessionTable().create(2, "User", 2, 100 + i), i);
  // Every session but those of slots 1 and 7 is renewed.
  for (int i = 0; i < 16; ++i) {
    if (i == 1 || i == 7) continue;
    ASSERT_EQ(findKey(keyOf(i), 200, true), i);
  }
  // Slots 1 (tick 101) and 7 (tick 107) are the only ones not renewed at 200, so the user takes
  // slot 1, the older of the two.
  EXPECT_EQ(sessionTable().create(2, "User", 2, 300), 1);
  // Slot 1 is out of an administrator's reach, so the oldest slot left in 2..15 is slot 7.
  EXPECT_EQ(sessionTable().create(3, "Admin", 3, 400), 7);
  // Slots 2..15 other than 7 are now all tied at 200, and the tie goes to the lowest slot.
  EXPECT_EQ(sessionTable().create(3, "Admin", 3, 500), 2);
  // An administrator's session is out of a user's reach: the users go first.
  for (int i = 3; i < 16; ++i) {
    if (i == 7) continue;
    EXPECT_EQ(sessionTable().create(3, "Admin", 3, 600 + i), i);
  }
  // Slot 0 (last used at 200) is older than slot 1 (300). The next two logins then alternate
  // between the two user slots: slot 1 at 300 loses to slot 0 at 700, and slot 0 at 700 loses to
  // slot 1 at 800.
  EXPECT_EQ(sessionTable().create(2, "User", 2, 700), 0);
  EXPECT_EQ(sessionTable().create(2, "User", 2, 800), 1);
  EXPECT_EQ(sessionTable().create(2, "User", 2, 900), 0);
  int admins = 0, users = 0;
  // count returns 1 and reports 14 administrators in slots 2..15 and the 2 users in slots 0 and 1.
  EXPECT_EQ(sessionTable().count(&admins, &users, 1000), 1);
  EXPECT_EQ(admins, 14);
  EXPECT_EQ(users, 2);
}

TEST_F(SessionsTest, CountByLevelFreesExpired) {
  sessionTable().create(2, "User", 2, 10000);
  sessionTable().create(2, "User", 2, 10000);
  sessionTable().create(3, "Admin", 3, 10000);
  const int stale = sessionTable().create(2, "User", 2, 1000);
  fill(16, 3, 10000);  // the reserved slot is no login
  int admins = -1, users = -1;
  // At tick 61100 the stale session has been idle for 60100 ticks (601 s) and is freed, while the
  // others have been idle for 51100 ticks. Reserved slot 16 is not counted.
  EXPECT_EQ(sessionTable().count(&admins, &users, 1000 + 601 * kSecond), 1);
  EXPECT_EQ(admins, 1);
  EXPECT_EQ(users, 2);
  EXPECT_FALSE(sessionTable().slot(stale).inUse());
  // count accepts null outputs.
  EXPECT_EQ(sessionTable().count(nullptr, nullptr, 0), 1);
}

TEST_F(SessionsTest, SaveAndLoadKeepTheAge) {
  setParam("admin_name", "Boss");
  setParam("any_name", "Guest");
  const int user = sessionTable().create(2, "was", 2, 1000);
  const int admin = sessionTable().create(3, "was", 3, 5000);
  // Created at 0 and never renewed: at the save tick of 60100 it has been idle for 601 s.
  const int stale = sessionTable().create(2, "was", 2, 0);
  ASSERT_EQ(findKey(keyOf(user), 4000, true), user);
  const std::string userKey = keyOf(user), adminKey = keyOf(admin), staleKey = keyOf(stale);

  const int64_t saved = 60100;
  ASSERT_EQ(sessionTable().save(kFile, saved), 1);
  // A successful save leaves no ".new" file beside the session file.
  EXPECT_FALSE(fs::exists(file() + ".new"));
  const std::string image = readFile();
  ASSERT_EQ(image.size(), 824u);
  EXPECT_EQ(image.substr(0, 8), std::string("\x30\x00\x01\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(image.substr(slotAt(user), 17), userKey + '\0');
  EXPECT_EQ(get32(image, slotAt(user) + 20), 2u);
  // Times are stored relative to the save tick, so the user's last use is 4000 - 60100 = -56100.
  EXPECT_EQ(get64(image, slotAt(user) + 24), 4000 - saved);
  EXPECT_EQ(get64(image, slotAt(user) + 32), 1000 - saved);
  EXPECT_EQ(get32(image, slotAt(user) + 40), 0u);
  EXPECT_EQ(get32(image, slotAt(user) + 44), 2u);
  EXPECT_EQ(get32(image, slotAt(admin) + 44), 3u);
  // The expired session was freed before the save: zeros and kind -1.
  EXPECT_EQ(image.substr(slotAt(stale), 44), std::string(44, '\0'));
  EXPECT_EQ(get32(image, slotAt(stale) + 44), 0xffffffffu);
  EXPECT_EQ(get32(image, slotAt(16) + 44), 0xffffffffu);

  // The restarted program's ticks begin near zero; the time it was not running does not count.
  sessionTable().clearAll();
  const int64_t restarted = 300;
  ASSERT_EQ(sessionTable().load(kFile, restarted), 1);
  WebSession s = sessionTable().slot(user);
  EXPECT_EQ(s.key, userKey);
  // On load the relative time is added to the new tick: 300 - 56100 = -55800.
  EXPECT_EQ(s.lastUse, restarted + 4000 - saved);
  EXPECT_EQ(s.created, restarted + 1000 - saved);
  // The stored name "was" is not kept; a loaded session takes the current value of admin_name or
  // any_name according to its level.
  EXPECT_EQ(s.user, "Guest");
  EXPECT_EQ(sessionTable().slot(admin).user, "Boss");
  EXPECT_EQ(findKey(staleKey, restarted), -1);
  // The user was last renewed 561 s before the save: valid for 39.99 s more, not 40.
  EXPECT_EQ(findKey(userKey, restarted + 3999), user);
  EXPECT_EQ(findKey(adminKey, restarted + 3999), admin);
  EXPECT_EQ(findKey(userKey, restarted + 4000), -2);
}

TEST_F(SessionsTest, FirstStartOrMissingFileDiscards) {
  sessionTable().create(3, "Admin", 3, 100);
  ASSERT_EQ(sessionTable().save(kFile, 200), 1);
  // A start count of 0 makes load discard the file: it returns 0, deletes the file and leaves the
  // table empty.
  startCount = 0;
  EXPECT_EQ(sessionTable().load(kFile, 10), 0);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(sessionTable().slot(2).inUse());

  startCount = 1;
  sessionTable().create(3, "Admin", 3, 100);
  // With no file, load returns 0 and also clears the session created just before it.
  EXPECT_EQ(sessionTable().load(kFile, 10), 0);
  EXPECT_FALSE(sessionTable().slot(2).inUse());
}

TEST_F(SessionsTest, SaveFailsWithoutItsFolder) {
  sessionTable().create(2, "User", 2, 100);
  // A failed save returns 0 and leaves the sessions in memory untouched.
  EXPECT_EQ(sessionTable().save("/nosuch/sessions.raw", 200), 0);
  EXPECT_TRUE(sessionTable().slot(0).inUse());
}

TEST_F(SessionsTest, DamagedFiles) {
  // A sound file: users in slots 0 and 15, an administrator in slot 3.
  fill(0, 2, 900);
  fill(3, 3, 800);
  fill(15, 2, 700);
  ASSERT_EQ(sessionTable().save(kFile, 1000), 1);
  const std::string good = readFile();
  const std::string keys[] = {keyOf(0), keyOf(3), keyOf(15)};

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    // A whole-file refusal (99) means load returns 0 and deletes the file; otherwise the file
    // stays and only the named slot's session is dropped.
    int cleared;  // the slot of the three that is refused; -1 none; 99 the whole file
  };
  const Case cases[] = {
      {"sound", [](std::string&) {}, -1},
      {"empty", [](std::string& f) { f.clear(); }, 99},
      {"short by one byte", [](std::string& f) { f.pop_back(); }, 99},
      {"format word", [](std::string& f) { put32(f, 0, 0x00010031); }, 99},
      {"format word byte order", [](std::string& f) { put32(f, 0, 0x30000100); }, 99},
      {"key character", [](std::string& f) { f[slotAt(3) + 5] = '-'; }, 3},
      {"key character above 127", [](std::string& f) { f[slotAt(3) + 0] = char(0xc3); }, 3},
      {"key without terminator", [](std::string& f) { f[slotAt(3) + 16] = 'A'; }, 3},
      {"key cut short", [](std::string& f) { f[slotAt(0) + 10] = '\0'; }, 0},
      {"kind 2, level 3", [](std::string& f) { put32(f, slotAt(15) + 20, 3); }, 15},
      {"kind 3, level 2", [](std::string& f) { put32(f, slotAt(3) + 20, 2); }, 3},
      {"kind and level 4",
       [](std::string& f) {
         put32(f, slotAt(3) + 20, 4);
         put32(f, slotAt(3) + 44, 4);
       },
       3},
      {"kind and level 1",
       [](std::string& f) {
         put32(f, slotAt(0) + 20, 1);
         put32(f, slotAt(0) + 44, 1);
       },
       0},
      {"lastUse after the save", [](std::string& f) { put64(f, slotAt(0) + 24, 1); }, 0},
      {"created after the save", [](std::string& f) { put64(f, slotAt(15) + 32, 1); }, 15},
      {"lastUse at the far past",
       [](std::string& f) { put64(f, slotAt(3) + 24, uint64_t(INT64_MIN)); }, 3},
      {"reserved slot in use",
       [&](std::string& f) {
         // A copy of slot 3's record with one key character changed is placed in reserved slot 16.
         // Load ignores it: no extra slot comes into use, and slot 3 itself is kept.
         f.replace(slotAt(16), 48, f.substr(slotAt(3), 48));
         f[slotAt(16)] = f[slotAt(16)] == 'x' ? 'y' : 'x';
       },
       -1},
      {"free slot with leftovers",
       [](std::string& f) { f.replace(slotAt(7), 44, std::string(44, 'Z')); }, -1},
  };
  const int slots[] = {0, 3, 15};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sessionTable().clearAll();
    std::string image = good;
    c.damage(image);
    writeFile(image);
    const int64_t now = 50;
    const int loaded = sessionTable().load(kFile, now);
    EXPECT_EQ(loaded, c.cleared == 99 ? 0 : 1);
    EXPECT_EQ(fs::exists(file()), c.cleared != 99);
    for (int i = 0; i < 3; ++i) {
      const bool kept = c.cleared != 99 && c.cleared != slots[i];
      EXPECT_EQ(sessionTable().slot(slots[i]).inUse(), kept) << slots[i];
      EXPECT_EQ(findKey(keys[i], now), kept ? slots[i] : -1) << slots[i];
    }
    // No slot outside the three ever comes into use, whatever the damage.
    for (int i = 0; i < SessionTable::kSlots; ++i) {
      if (i == 0 || i == 3 || i == 15) continue;
      EXPECT_FALSE(sessionTable().slot(i).inUse()) << i;
    }
  }
}

TEST_F(SessionsTest, ConcurrentLoginsLookupsAndCounts) {
  // Each fetch_add gives every call a tick of its own, 7 ticks after the one before.
  std::atomic<int64_t> clock{1000};
  std::atomic<bool> broken{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const int64_t now = clock.fetch_add(7);
        // Every third iteration, offset by the thread number, logs in an administrator.
        const int level = (i + t) % 3 == 0 ? 3 : 2;
        WebSession mine;
        const int slot = sessionTable().create(level, "U", level, now, &mine);
        if (slot < 0 || slot > 15 || (level == 3 && slot < 2)) broken = true;
        // Another thread may have evicted it since; a hit is the session just made.
        WebSession seen;
        // create filled mine with the new session, so its key is checked with the full
        // 16-character length.
        const int found = sessionTable().find(mine.key, 16, true, now, &seen);
        if (found >= 0 && (found != slot || seen.level != level)) broken = true;
        int admins = 0, users = 0;
        sessionTable().count(&admins, &users, now);
        // Only slots 2..15 accept administrators, so more than 14 of them would break the slot
        // rule.
        if (admins + users > 16 || admins > 14) broken = true;
        // Every fifth round logs out its own session, so lookups and counts also see slots that
        // have been freed.
        if (i % 5 == 0) sessionTable().end(mine.key, 16, now);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_FALSE(broken);
  std::set<std::string> keys;
  int live = 0;
  for (int i = 0; i < 16; ++i) {
    const WebSession s = sessionTable().slot(i);
    if (!s.inUse()) continue;
    ++live;
    keys.insert(s.key);
    EXPECT_EQ(std::strlen(s.key), 16u);
  }
  // Every live slot holds a distinct key of 16 characters.
  EXPECT_EQ(int(keys.size()), live);
}

}  // namespace
