/*
 * Keeps a fixed table of web sessions behind one mutex, each found by a 16-character key that
 * sessionKeyOf takes from the SessKey cookie. create fills a free or expired login slot, or else
 * displaces the least recently used session of the same or a lower level. find and end look a
 * session up by key, and any lookup or count that meets an expired session clears it. save writes
 * the table as a fixed little-endian image to a temporary file that is renamed over the old one,
 * with login times stored relative to the save. load restores only the login slots and moves their
 * ages onto the current tick, read from a clock that setSessionClock can replace.
 */
#include "web/sessions.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/files.h"
#include "core/process.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "params/lookup.h"
#include "platform/paths.h"

namespace {

// The file starts with an 8-byte header holding kFormat, followed by one 48-byte slot per session
// in table order.
constexpr size_t kHeader = 8;
constexpr size_t kSlotBytes = 48;
constexpr int kKeyLength = 16;

// Field offsets within a slot of the session file.
constexpr size_t kKeyAt = 0;
// Key in bytes 0 to 15 and its terminator at byte 16, level at 20, the two 64-bit times at 24 and
// 32, kind at 44. All numbers are little-endian.
constexpr size_t kLevelAt = 20;
constexpr size_t kLastUseAt = 24;
constexpr size_t kCreatedAt = 32;
constexpr size_t kKindAt = 44;

// Bytes are written lowest first, so the file reads the same whatever the host's byte order.
void putU32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

void putU64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t getU32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p[i]) << (8 * i);
  return v;
}

uint64_t getU64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool isKeyChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Only levels 2 and 3 make a session, and the kind must equal the level.
bool soundKind(int32_t kind, int32_t level) { return (kind == 2 || kind == 3) && kind == level; }


}  // namespace

void WebSession::clear() {
  kind = -1;
  // The key is zeroed too, so the old cookie value no longer stays in the slot.
  std::memset(key, 0, sizeof key);
  level = 0;
  lastUse = 0;
  created = 0;
  user.clear();
}

void WebSession::open(int newKind, std::string newUser, int newLevel, int64_t now) {
  user = std::move(newUser);
  level = newLevel;
  kind = newKind;
  lastUse = now;
  created = now;
  // A fresh 16-character key and its terminator; create checks it against the other slots.
  randomText(key, kKeyLength);
  key[kKeyLength] = '\0';
}

// Clears the session and returns true once it has been idle longer than idleSeconds; a limit of 0
// or less never expires. Idle ticks are divided by 100: with a limit of 600, 60099 idle ticks
// still pass and 60100 expire.
bool WebSession::expired(int64_t now, int64_t idleSeconds) {
  if (idleSeconds <= 0) return false;
  int64_t idle = 0;
  // A distance too large for 64 bits is older than any limit.
  const bool overflow = __builtin_sub_overflow(now, lastUse, &idle);
  if (!overflow && idle / 100 <= idleSeconds) return false;
  clear();
  return true;
}

// 0, meaning no expiry, when the timer is off or the timeout is not positive.
int64_t SessionTable::idleLimit() {
  if (!params::isOn("sessKeyTimer")) return 0;
  const int32_t seconds = params::intValue("sessKeyTimeout");
  return seconds > 0 ? seconds : 0;
}

int SessionTable::findLocked(const char* key, size_t length, bool renew, int64_t now,
                             int64_t limit) {
  // Only the first 16 bytes of key are compared, so a shorter key never matches. The result is -1
  // when no slot holds the key, or -2 when its session had expired, which also clears the slot.
  if (!key || length < size_t(kKeyLength)) return -1;
  for (int i = 0; i < kSlots; ++i) {
    WebSession& s = slots_[i];
    if (!s.inUse() || std::memcmp(s.key, key, kKeyLength) != 0) continue;
    if (s.expired(now, limit)) return -2;
    if (renew) s.lastUse = now;
    return i;
  }
  return -1;
}

int SessionTable::find(const char* key, size_t length, bool renew, int64_t now, WebSession* out) {
  const int64_t limit = idleLimit();
  std::lock_guard<std::mutex> lock(mutex_);
  const int found = findLocked(key, length, renew, now, limit);
  // The session is copied out under the lock, so out is unaffected by later changes to the table.
  if (found >= 0 && out) *out = slots_[found];
  return found;
}

int SessionTable::end(const char* key, size_t length, int64_t now) {
  const int64_t limit = idleLimit();
  std::lock_guard<std::mutex> lock(mutex_);
  // An expired session has already been cleared by the lookup and gives -2.
  const int found = findLocked(key, length, true, now, limit);
  if (found >= 0) slots_[found].clear();
  return found;
}

int SessionTable::create(int kind, const std::string& user, int level, int64_t now,
                         WebSession* out) {
  if (!soundKind(kind, level)) return -1;
  const int64_t limit = idleLimit();
  std::lock_guard<std::mutex> lock(mutex_);
  int chosen = -1;
  int candidate = -1;
  // Admin sessions (level 3) search only from slot 2 on, so they never take slots 0 and 1. The
  // first free or expired slot wins. Failing that, the least recently used session of the same or
  // a lower level is displaced, so a user never displaces an admin.
  for (int i = level == 3 ? 2 : 0; i < kLoginSlots; ++i) {
    WebSession& s = slots_[i];
    if (!s.inUse() || s.expired(now, limit)) {
      chosen = i;
      break;
    }
    if (s.level <= level && (candidate < 0 || s.lastUse < slots_[candidate].lastUse)) candidate = i;
  }
  if (chosen < 0) chosen = candidate;
  if (chosen < 0) return -1;
  WebSession& s = slots_[chosen];
  // A key already held by another session would let the two share one cookie.
  for (bool unique = false; !unique;) {
    s.open(kind, user, level, now);
    unique = true;
    for (int i = 0; i < kSlots; ++i)
      if (i != chosen && slots_[i].inUse() && std::memcmp(slots_[i].key, s.key, kKeyLength) == 0)
        unique = false;
  }
  if (out) *out = s;
  return chosen;
}

int SessionTable::count(int* admins, int* users, int64_t now) {
  const int64_t limit = idleLimit();
  std::lock_guard<std::mutex> lock(mutex_);
  int a = 0;
  int u = 0;
  // Counts live login sessions by level, clearing expired ones on the way. The result is 1.
  for (int i = 0; i < kLoginSlots; ++i) {
    WebSession& s = slots_[i];
    if (!s.inUse() || s.expired(now, limit)) continue;
    if (s.level == 3) ++a;
    else if (s.level == 2) ++u;
  }
  if (admins) *admins = a;
  if (users) *users = u;
  return 1;
}

int SessionTable::save(const char* path, int64_t now) {
  const int64_t limit = idleLimit();
  // Zero-filled, so unused bytes and byte 16 after each key are written as 0, which load checks.
  unsigned char image[kFileSize] = {};
  putU32(image, kFormat);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < kSlots; ++i) {
      WebSession& s = slots_[i];
      unsigned char* p = image + kHeader + size_t(i) * kSlotBytes;
      // Expired login sessions are cleared first and so are saved as free.
      if (i < kLoginSlots && s.inUse()) s.expired(now, limit);
      if (!s.inUse()) {
        // Kind -1 is stored as all ones and read back by load as -1.
        putU32(p + kKindAt, uint32_t(-1));
        continue;
      }
      std::memcpy(p + kKeyAt, s.key, kKeyLength);
      putU32(p + kLevelAt, uint32_t(s.level));
      // Login sessions keep their age: the times are stored relative to now.
      const int64_t shift = i < kLoginSlots ? now : 0;
      // Saved at tick 50000 with lastUse 49000, -1000 is stored; loaded at tick 200, lastUse
      // becomes -800, still 1000 ticks old. Other slots keep absolute times, which load does not
      // restore.
      putU64(p + kLastUseAt, uint64_t(s.lastUse) - uint64_t(shift));
      putU64(p + kCreatedAt, uint64_t(s.created) - uint64_t(shift));
      putU32(p + kKindAt, uint32_t(s.kind));
    }
  }
  // The new file takes the old one's place only once it is complete.
  const std::string file = platform::path(path);
  const std::string temporary = file + ".new";
  // Mode 0600 gives read and write to the owner only. O_TRUNC empties a leftover temporary file.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    fprintf(stderr, "sessions: cannot write %s: %s\n", temporary.c_str(), strerror(errno));
    return 0;
  }
  const bool written = writeAll(fd, image, sizeof image);
  const bool closed = close(fd) == 0;
  // On any failure the old file stays as it was, the temporary file is removed and 0 is returned.
  if (!written || !closed || rename(temporary.c_str(), file.c_str()) != 0) {
    fprintf(stderr, "sessions: cannot write %s: %s\n", file.c_str(), strerror(errno));
    unlink(temporary.c_str());
    return 0;
  }
  return 1;
}

void SessionTable::discardLocked(const std::string& file) {
  unlink(file.c_str());
  // Frees every login slot; the other slots stay as they are.
  for (int i = 0; i < kLoginSlots; ++i) slots_[i].clear();
}

int SessionTable::load(const char* path, int64_t now) {
  const int64_t limit = idleLimit();
  const std::string adminName = params::text("admin_name");
  const std::string userName = params::text("any_name");
  const std::string file = platform::path(path);
  // The table stays locked while the file is read. The result is 1 when the file was used, and 0
  // after discarding it.
  std::lock_guard<std::mutex> lock(mutex_);
  // At the first start after power-up no browser holds a key of the old table.
  if (startCount.load() == 0) {
    discardLocked(file);
    return 0;
  }
  unsigned char image[kFileSize];
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    discardLocked(file);
    return 0;
  }
  const ssize_t got = readFull(fd, image, sizeof image);
  close(fd);
  // Only an image of the exact size and the current format is used.
  if (got != ssize_t(sizeof image) || getU32(image) != kFormat) {
    discardLocked(file);
    return 0;
  }
  for (int i = 0; i < kSlots; ++i) {
    WebSession& s = slots_[i];
    // Each slot is cleared first, so slots past the login ones stay clear.
    s.clear();
    if (i >= kLoginSlots) continue;
    const unsigned char* p = image + kHeader + size_t(i) * kSlotBytes;
    const auto kind = int32_t(getU32(p + kKindAt));
    if (kind < 0) continue;
    const auto level = int32_t(getU32(p + kLevelAt));
    const auto lastUse = int64_t(getU64(p + kLastUseAt));
    const auto created = int64_t(getU64(p + kCreatedAt));
    // A sound slot: a key of 16 key characters and its terminator, a level a login gives, and
    // times no later than the save.
    bool sound = soundKind(kind, level) && lastUse <= 0 && created <= 0 &&
                 p[kKeyAt + kKeyLength] == 0;
    // Each key character must be a digit or an ASCII letter.
    for (int c = 0; sound && c < kKeyLength; ++c) sound = isKeyChar(p[kKeyAt + size_t(c)]);
    // The stored times count back from the save; the age carries over to the current tick.
    if (!sound || __builtin_add_overflow(now, lastUse, &s.lastUse) ||
        __builtin_add_overflow(now, created, &s.created)) {
      s.clear();
      continue;
    }
    std::memcpy(s.key, p + kKeyAt, kKeyLength);
    s.key[kKeyLength] = '\0';
    s.level = level;
    s.kind = kind;
    // A session that has already expired is cleared here and gets no user name.
    if (s.expired(now, limit)) continue;
    // The user name is not in the file; it comes from the current admin or user name parameter.
    s.user = level == 3 ? adminName : userName;
  }
  return 1;
}

WebSession SessionTable::slot(int index) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An index out of range gives an empty session.
  if (index < 0 || index >= kSlots) return WebSession{};
  return slots_[index];
}

void SessionTable::put(int index, const WebSession& session) {
  // An index out of range is ignored.
  if (index < 0 || index >= kSlots) return;
  std::lock_guard<std::mutex> lock(mutex_);
  slots_[index] = session;
  // The copy's key is terminated, whatever the caller put after its 16 characters.
  slots_[index].key[kKeyLength] = '\0';
}

void SessionTable::clearAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (WebSession& s : slots_) s.clear();
}

SessionTable& sessionTable() {
  // Built on the first call and shared by every caller.
  static SessionTable table;
  return table;
}

namespace {

std::atomic<int64_t (*)()> sessionClock{nullptr};

}  // namespace

int64_t sessionTicks() {
  int64_t (*clock)() = sessionClock.load(std::memory_order_acquire);
  // Ticks from the clock setSessionClock installed, or nowTicks when none is installed.
  return clock ? clock() : nowTicks();
}

// Null restores nowTicks. The release store pairs with the acquire load in sessionTicks.
void setSessionClock(int64_t (*clock)()) { sessionClock.store(clock, std::memory_order_release); }

const char* sessionKeyOf(const char* cookie, size_t* length) {
  *length = 0;
  // Takes the text after the first "SessKey=" anywhere in cookie, with length set to at most 16
  // characters before its terminator. It returns null with length 0 when there is none. The key is
  // not cut at ';', and findLocked needs the length to reach 16.
  const char* found = cookie ? strstr(cookie, "SessKey") : nullptr;
  if (!found || found[7] != '=') return nullptr;
  const char* key = found + 8;
  *length = strnlen(key, kKeyLength);
  return key;
}
