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

namespace {

// Built once before the tasks look anything up; the lookups then run without
// a lock. The build itself is serialised so that a first use from several
// threads builds one table.
std::atomic<bool> g_built{false};
pthread_mutex_t g_buildMutex = PTHREAD_MUTEX_INITIALIZER;
std::vector<Param*> g_params;

inline void ensureBuilt() {
  if (!g_built.load(std::memory_order_acquire)) ptable::build();
}

}  // namespace

int compareParamName(const void* key, const void* element) {
  return std::strcmp(static_cast<const char*>(key),
                     (*static_cast<Param* const*>(element))->name());
}

namespace ptable {

void build() {
  pthread_mutex_lock(&g_buildMutex);
  if (!g_built.load(std::memory_order_relaxed)) {
    g_params.assign(paramCount(), nullptr);
    createParams(g_params.data());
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
  key[n] = 0;
  void* hit = std::bsearch(key, g_params.data(), g_params.size(), sizeof(Param*),
                           compareParamName);
  if (hit == nullptr) return nullptr;
  Param* p = *static_cast<Param**>(hit);
  return (p->flags() & PF_HIDDEN) ? nullptr : p;
}

Param* findAny(const char* name) {
  if (name == nullptr) return nullptr;
  ensureBuilt();
  void* hit = std::bsearch(name, g_params.data(), g_params.size(), sizeof(Param*),
                           compareParamName);
  return hit ? *static_cast<Param**>(hit) : nullptr;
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
