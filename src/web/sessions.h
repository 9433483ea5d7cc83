#pragma once
// The web sessions: the table of logged-in visitors, their idle time-out, the choice of slot for
// a new login, and the session file that carries the table over an orderly restart. Every
// operation takes the current tick (10 ms) as an argument and runs under the table's one mutex.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

// One slot of the table.
struct WebSession {
  char key[17] = {};     // 16 characters of 0-9, A-Z, a-z and a terminator
  int32_t level = 0;     // 2 user, 3 administrator (4 the reserved slot)
  int64_t lastUse = 0;   // tick of the last request that renewed the session
  int64_t created = 0;   // tick of the login
  std::string user;      // the account name shown on pages
  int32_t kind = -1;     // -1 free; otherwise the level given at the login

  bool inUse() const { return kind >= 0; }
  // Free: kind -1, no key, level 0, both times 0, no user.
  void clear();
  // A new session with a fresh key; both times now.
  void open(int kind, std::string user, int level, int64_t now);
  // Whether the session has been idle longer than idleSeconds (0: never); an expired slot is
  // cleared.
  bool expired(int64_t now, int64_t idleSeconds);
};

class SessionTable {
public:
  static constexpr int kSlots = 17;         // 0..15 logins, 16 reserved
  static constexpr int kLoginSlots = 16;
  static constexpr size_t kFileSize = 824;  // the session file: 8 header bytes, 17 slots of 48
  static constexpr uint32_t kFormat = 0x00010030;

  // The idle limit in seconds the parameters give: 0 with sessKeyTimer off or sessKeyTimeout 0.
  static int64_t idleLimit();

  // The slot whose key equals the first 16 characters of key (length bytes, no terminator
  // needed), slots 0..16 in order; -1 when none does (or key is shorter than 16), -2 when the
  // matching session has timed out (and is now free). A live session is renewed with renew,
  // and copied to out when given.
  int find(const char* key, size_t length, bool renew, int64_t now, WebSession* out = nullptr);
  // find with renewal, then the session found is ended (the logout). find's result.
  int end(const char* key, size_t length, int64_t now);
  // A new session of level 2 (slots 0..15) or 3 (slots 2..15): the first free or expired slot,
  // else the live one of a level at most the new one that was used least recently (the lower
  // slot on equal times). -1 when none may be taken, or kind and level are not both 2 or both 3.
  int create(int kind, const std::string& user, int level, int64_t now, WebSession* out = nullptr);
  // The live sessions of slots 0..15 by level (3 and 2); expired ones are freed. Returns 1.
  int count(int* admins, int* users, int64_t now);
  // Writes the table as the session file at the appliance path, times relative to now; expired
  // sessions are freed first. 0 when the file could not be written.
  int save(const char* path, int64_t now);
  // Reads the session file written by save. A missing, short or foreign file, and any file at
  // the first start after power-up, is deleted and slots 0..15 are freed (0). Otherwise each
  // slot of 0..15 that holds a sound, live session is taken over with its age, the others are
  // freed, and slot 16 stays free (1).
  int load(const char* path, int64_t now);

  // A copy of a slot; a free slot for an index outside 0..16.
  WebSession slot(int index) const;
  // Stores a session as it stands: the only way the reserved slot is filled.
  void put(int index, const WebSession& session);
  // Frees every slot.
  void clearAll();

private:
  int findLocked(const char* key, size_t length, bool renew, int64_t now, int64_t limit);
  void discardLocked(const std::string& file);

  mutable std::mutex mutex_;
  WebSession slots_[kSlots];
};

// The process's one table.
SessionTable& sessionTable();

// The tick the login and the access check measure sessions by: nowTicks, or the clock a test
// installed (null restores nowTicks).
int64_t sessionTicks();
void setSessionClock(int64_t (*clock)());

// The session key a Cookie header value carries: what follows the first "SessKey" when an '='
// comes right after it; null otherwise. *length is how much of the 16 key characters the
// value holds (nothing past its end is read).
const char* sessionKeyOf(const char* cookie, size_t* length);
