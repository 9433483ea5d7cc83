// The parameter table and its lookups.
#include "params/ptable.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/hash.h"

namespace {

// Built once before the tasks look anything up; the lookups then run without
// a lock. The build itself is serialised so that a first use from several
// threads builds one table.
std::atomic<bool> g_built{false};
pthread_mutex_t g_buildMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<Param*> g_params;
// The parameters by name: open addressing over places in g_params plus one (0: free) beside
// the name's hash, at most half full. A page looks up hundreds of names; a hash and one
// comparison beat a binary search of a dozen, and a slot of another name is passed over by its
// hash without reading that parameter.
std::vector<uint64_t> g_slots;

uint64_t slotOf(uint32_t hash, size_t place) { return uint64_t(hash) << 32 | uint32_t(place + 1); }


void buildSlots() {
  size_t size = 64;
  while (size < 2 * g_params.size()) size *= 2;
  g_slots.assign(size, 0);
  for (size_t i = 0; i < g_params.size(); ++i) {
    const char* name = g_params[i]->name();
    const uint32_t hash = hashWords(name, strlen(name));
    for (size_t at = hash & (size - 1);; at = (at + 1) & (size - 1)) {
      if (g_slots[at] == 0) {
        g_slots[at] = slotOf(hash, i);
        break;
      }
      if (std::strcmp(g_params[uint32_t(g_slots[at]) - 1]->name(), name) == 0) break;  // the first kept
    }
  }
}

// The parameter named by the length bytes of name (no NUL among them), null when none is.
Param* lookup(const char* name, size_t length) {
  if (g_slots.empty()) return nullptr;
  const size_t mask = g_slots.size() - 1;
  const uint32_t hash = hashWords(name, length);
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = g_slots[at];
    if (slot == 0) return nullptr;
    if (uint32_t(slot >> 32) != hash) continue;
    Param* p = g_params[uint32_t(slot) - 1];
    if (std::strncmp(p->name(), name, length) == 0 && p->name()[length] == 0) return p;
  }
}

inline void ensureBuilt() {
  if (!g_built.load(std::memory_order_acquire)) ptable::build();
}

}  // namespace

namespace ptable {

void build() {
  pthread_mutex_lock(&g_buildMutex);
  if (!g_built.load(std::memory_order_relaxed)) {
    g_params.assign(paramCount(), nullptr);
    createParams(g_params.data());
    buildSlots();
    g_built.store(true, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_buildMutex);
}

Param* find(const char* prefix, int length, uint32_t index) {
  if (prefix == nullptr || length < 0 || length > 60 || index == 0) return nullptr;
  ensureBuilt();
  // The name, or the prefix and the member number in decimal (63 characters at most).
  char key[72];
  size_t n = strnlen(prefix, static_cast<size_t>(length));
  std::memcpy(key, prefix, n);
  if (index != kWholeName) n = std::min<size_t>(std::to_chars(key + n, key + sizeof key, index & 0xffffu).ptr - key, 63);
  Param* p = lookup(key, n);
  return p == nullptr || (p->flags() & PF_HIDDEN) ? nullptr : p;
}

Param* findAny(const char* name) {
  if (name == nullptr) return nullptr;
  ensureBuilt();
  return lookup(name, strlen(name));
}

Param* find(const char* name) {
  if (name == nullptr) return nullptr;
  size_t n = strnlen(name, 61);
  return find(name, static_cast<int>(n), kWholeName);
}

int maxIndex(const char* prefix, int length) {
  if (prefix == nullptr || length < 0) return 0;
  ensureBuilt();
  int best = 0;
  for (Param* p : g_params) {
    if (p->flags() & PF_NOTSERVED) continue;
    if (strncasecmp(p->name(), prefix, static_cast<size_t>(length)) != 0) continue;
    // Member names that continue with a further word give 0 here.
    int n = std::atoi(p->name() + strnlen(p->name(), static_cast<size_t>(length)));
    if (n > best) best = n;
  }
  return best;
}

Param* visibleAt(int position, uint32_t mask) {
  if (position < 0) return nullptr;
  ensureBuilt();
  for (Param* p : g_params) {
    if (p->flags() & (mask | PF_HIDDEN)) continue;
    if (position-- == 0) return p;
  }
  return nullptr;
}

int countVisible(uint32_t mask) {
  ensureBuilt();
  int n = 0;
  for (Param* p : g_params) {
    if (!(p->flags() & (mask | PF_HIDDEN))) ++n;
  }
  return n;
}

Param** getAll(int* count) {
  ensureBuilt();
  if (count != nullptr) *count = static_cast<int>(g_params.size());
  return g_params.data();
}

bool built() { return g_built.load(std::memory_order_acquire); }

void destroyAll() {
  pthread_mutex_lock(&g_buildMutex);
  for (Param*& p : g_params) {
    delete p;
    p = nullptr;
  }
  g_params.clear();
  g_slots.clear();
  g_built.store(false, std::memory_order_release);
  pthread_mutex_unlock(&g_buildMutex);
}

void dump(FILE* file) {
  ensureBuilt();
  std::fprintf(file, "-------------- begin ptable size:%2d -------\n",
               static_cast<int>(g_params.size()));
  for (Param* p : g_params) dumpEntry(file, p);
  std::fprintf(file, "--------------  end ptable ------------------\n");
}

void dumpEntry(FILE* file, Param* param) {
  std::fprintf(file, "%s = ", param->name());
  param->print(file);
  std::fprintf(file, " %c\n", param->modified() ? '*' : ' ');
}

}  // namespace ptable

void printParamLine(FILE* file, Param* param) {
  std::fprintf(file, "%s=", param->name());
  param->print(file);
  std::fputc('\n', file);
}

uint32_t splitNameIndex(const char* name, int* length) {
  int end = *length;
  int n = end;
  while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9') --n;
  if (n == end) return 0x80000000u;
  *length = n;
  // Too many digits for a member number: saturate rather than wrap.
  int64_t value = 0;
  for (int i = n; i < end; ++i) {
    value = value * 10 + (name[i] - '0');
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<uint32_t>(value);
}
