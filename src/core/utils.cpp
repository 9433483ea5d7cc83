#include "core/utils.h"

#include <crypt.h>
#include <fcntl.h>
#include <libintl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/task.h"
#include "platform/clock_port.h"
#include "platform/paths.h"

// The catalogue change counter of the C library's gettext: advancing it makes
// cached translations stale after the language changes.
extern "C" int _nl_msg_cat_cntr;

char tanBuffer[20] = "QxTnr";

namespace {

constexpr const char* kTextDomain = "pmx";

// Serialises the catalogue lookups and the language switch. LANGUAGE is only
// written under it, and it exists before any task starts, so a switch replaces
// its value in place and never moves the environment under a reader.
pthread_mutex_t translationMutex = PTHREAD_MUTEX_INITIALIZER;

constexpr const char kSalt[] = "/q";
constexpr int kMaxHashed = 32;
constexpr int kBlock = 8;
constexpr int kBlockHash = 11;  // a block's crypt without its two salt characters

constexpr char kAlphabet62[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::atomic<time_t> msTimerReference{0};

// The crypt of one block of at most 8 characters, salt "/q", into out (14 bytes).
bool cryptBlock(const char* block, int n, char* out) {
  char key[kBlock + 1];
  std::memcpy(key, block, static_cast<size_t>(n));
  key[n] = '\0';
  // The crypt work area is large; keep it off the (small) task stacks.
  auto* data = static_cast<crypt_data*>(std::calloc(1, sizeof(crypt_data)));
  if (!data) return false;
  const char* hash = crypt_r(key, kSalt, data);
  bool ok = hash && std::strlen(hash) == 13 && std::strncmp(hash, kSalt, 2) == 0;
  if (ok) std::memcpy(out, hash, 14);
  std::free(data);
  return ok;
}

void fillRandom(unsigned char* out, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No usable random source: predictable keys would be worse than stopping.
      std::perror("getrandom");
      std::abort();
    }
    out += got;
    n -= static_cast<size_t>(got);
  }
}

}  // namespace

int base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Translations already looked up, per language switched to: a page translates the same few
// hundred messages again and again, and the C library's lookup takes its locks, reads the
// environment and walks its own cache each time. A table is filled under translationMutex
// and read without a lock: an entry, once published, stays as it is, so a reader sees either
// nothing (and asks the catalogue) or a whole entry.
struct KeptTranslation {
  std::string message;
  const char* translation;  // null: the message has none (getmuText returns the message)
};

struct TranslationTable {
  static constexpr size_t kSlots = 2048;  // a power of two; filled to 3/4 at most
  std::array<std::atomic<const KeptTranslation*>, kSlots> slots{};
  size_t used = 0;
  std::vector<std::unique_ptr<KeptTranslation>> entries;
};

constexpr int kKeptLanguages = 16;  // languages switched to beyond these are not kept
std::vector<std::string> languagesSeen;                        // guarded by translationMutex
std::array<std::atomic<TranslationTable*>, kKeptLanguages> keptTables{};
std::vector<std::unique_ptr<TranslationTable>> allTables;      // guarded by translationMutex
std::atomic<int> currentLanguage{-1};  // the number of LANGUAGE's value, -1 when not kept
std::string currentLocale;             // LANGUAGE's value as last set; guarded by translationMutex

size_t messageHash(const char* message) { return std::hash<std::string_view>{}(message); }

const char* keptTranslation(int language, const char* message) {
  const TranslationTable* table = keptTables[size_t(language)].load(std::memory_order_acquire);
  if (!table) return nullptr;
  for (size_t at = messageHash(message);; ++at) {
    const KeptTranslation* kept = table->slots[at % TranslationTable::kSlots].load(std::memory_order_acquire);
    if (!kept) return nullptr;
    if (kept->message == message) return kept->translation ? kept->translation : message;
  }
}

// Under translationMutex: keeps what the catalogue gave for message in the current language.
void keepTranslation(const char* message, const char* text) {
  const int language = currentLanguage.load(std::memory_order_relaxed);
  if (language < 0) return;
  TranslationTable* table = keptTables[size_t(language)].load(std::memory_order_relaxed);
  if (!table) {
    allTables.push_back(std::make_unique<TranslationTable>());
    table = allTables.back().get();
    keptTables[size_t(language)].store(table, std::memory_order_release);
  }
  if (table->used >= TranslationTable::kSlots / 4 * 3) return;
  size_t at = messageHash(message);
  for (;; ++at) {
    const KeptTranslation* kept = table->slots[at % TranslationTable::kSlots].load(std::memory_order_relaxed);
    if (!kept) break;
    if (kept->message == message) return;
  }
  table->entries.push_back(std::make_unique<KeptTranslation>(KeptTranslation{message, text == message ? nullptr : text}));
  table->slots[at % TranslationTable::kSlots].store(table->entries.back().get(), std::memory_order_release);
  ++table->used;
}

// Under translationMutex.
void switchLanguage(const char* locale) {
  currentLocale = locale;
  setenv("LANGUAGE", locale, 1);
  ++_nl_msg_cat_cntr;
  auto seen = std::find(languagesSeen.begin(), languagesSeen.end(), currentLocale);
  if (seen == languagesSeen.end() && languagesSeen.size() < size_t(kKeptLanguages))
    seen = languagesSeen.insert(seen, currentLocale);
  currentLanguage.store(seen == languagesSeen.end() ? -1 : int(seen - languagesSeen.begin()),
                        std::memory_order_release);
}

}  // namespace

const char* getmuText(const char* message) {
  // An empty message would fetch the catalogue's header entry.
  if (!message || !*message) return message;
  const int language = currentLanguage.load(std::memory_order_acquire);
  if (language >= 0)
    if (const char* kept = keptTranslation(language, message)) return kept;
  int err = pthread_mutex_lock(&translationMutex);
  if (err != 0) {
    std::fprintf(stderr, "%s(%s) task:%s tryLocking....\n", "getmuText", message, Task::currentName());
    return message;
  }
  const char* text = dgettext(kTextDomain, message);
  keepTranslation(message, text);
  pthread_mutex_unlock(&translationMutex);
  return text;
}

void setLanguage(const char* locale) {
  if (!locale) locale = "";
  pthread_mutex_lock(&translationMutex);
  // Each page sets its language: the same one again changes nothing, and leaves the C
  // library's cache of translations valid.
  if (currentLocale != locale) switchLanguage(locale);
  pthread_mutex_unlock(&translationMutex);
}

void initTranslations() {
  // Under the "C" locale the C library ignores LANGUAGE.
  std::setlocale(LC_MESSAGES, "C.UTF-8");
  std::string dir = platform::path("/romfs/locale");
  pthread_mutex_lock(&translationMutex);
  switchLanguage("");
  // Other catalogues: what was kept may no longer hold (the tables themselves stay for any
  // reader still in them).
  for (auto& table : keptTables) table.store(nullptr, std::memory_order_release);
  bindtextdomain(kTextDomain, dir.c_str());
  bind_textdomain_codeset(kTextDomain, "UTF-8");
  textdomain(kTextDomain);
  pthread_mutex_unlock(&translationMutex);
}

int makeHash(const char* text, int length, char* out) {
  std::memcpy(out, kSalt, sizeof kSalt);
  if (length <= 0) length = text ? static_cast<int>(std::strlen(text)) : 0;
  if (length > kMaxHashed) return 0;
  char* end = out + 2;
  for (int at = 0; at < length; at += kBlock) {
    int n = length - at < kBlock ? length - at : kBlock;
    char hash[14];
    if (!cryptBlock(text + at, n, hash)) {
      out[2] = '\0';
      return 0;
    }
    std::memcpy(end, hash + 2, kBlockHash);
    end += kBlockHash;
    *end = '\0';
  }
  return 1;
}

char* hashText(const char* text, int length) {
  if (length <= 0 || length > kMaxHashed) return nullptr;
  int blocks = (length + kBlock - 1) / kBlock;
  auto* out = static_cast<char*>(std::malloc(2 + static_cast<size_t>(kBlockHash * blocks) + 1));
  if (!out) return nullptr;
  if (!makeHash(text, length, out)) {
    std::free(out);
    return nullptr;
  }
  return out;
}

bool checkHash(const char* text, int length, const char* stored) {
  if (length < 0) length = text ? static_cast<int>(std::strlen(text)) : 0;
  bool emptyText = !text || length == 0 || text[0] == '\0';
  if (!stored || !*stored) return emptyText;
  if (emptyText) return false;
  size_t storedLen = std::strlen(stored);
  if (storedLen < 2) return false;
  const char* p = stored + 2;
  size_t left = storedLen - 2;
  for (int at = 0; at < length; at += kBlock) {
    if (left < kBlockHash) return false;
    int n = length - at < kBlock ? length - at : kBlock;
    char hash[14];
    if (!cryptBlock(text + at, n, hash)) return false;
    if (std::memcmp(hash + 2, p, kBlockHash) != 0) return false;
    p += kBlockHash;
    left -= kBlockHash;
  }
  return left == 0;
}

void randomText(char* out, int count) {
  unsigned char pool[64];
  size_t used = sizeof pool;
  for (int i = 0; i < count;) {
    if (used == sizeof pool) {
      fillRandom(pool, sizeof pool);
      used = 0;
    }
    unsigned char r = pool[used++];
    // 248 = 4 * 62: dropping the rest keeps every character equally likely.
    if (r >= 248) continue;
    out[i++] = kAlphabet62[r % 62];
  }
}

void newTan(char* out) {
  char* to = out ? out : tanBuffer;
  randomText(to, 16);
  to[16] = '\0';
}

size_t base64Encode(const void* data, size_t length, char* out, size_t outSize, int column) {
  if (!out || outSize == 0) return 0;
  const auto* in = static_cast<const unsigned char*>(data);
  size_t room = outSize - 1;
  size_t pos = 0;
  int line = 0;
  for (size_t i = 0; i < length && room > 3; i += 3) {
    size_t take = length - i < 3 ? length - i : 3;
    uint32_t group = uint32_t(in[i]) << 16;
    if (take > 1) group |= uint32_t(in[i + 1]) << 8;
    if (take > 2) group |= in[i + 2];
    out[pos++] = kBase64[(group >> 18) & 63];
    out[pos++] = kBase64[(group >> 12) & 63];
    out[pos++] = take > 1 ? kBase64[(group >> 6) & 63] : '=';
    out[pos++] = take > 2 ? kBase64[group & 63] : '=';
    room -= 4;
    line += 4;
    if (line > 79 - column && room > 1) {
      out[pos++] = '\r';
      out[pos++] = '\n';
      room -= 2;
      line = 0;
      column = 0;
    }
  }
  out[pos] = '\0';
  return pos;
}

size_t base64Decode(const char* text, void* out, size_t outSize) {
  if (!out || outSize == 0) return 0;
  auto* to = static_cast<unsigned char*>(out);
  size_t limit = outSize - 1;
  size_t n = 0;
  uint32_t bits = 0;
  int held = 0;
  for (const char* p = text; p && *p && n < limit; ++p) {
    int v = base64Digit(static_cast<unsigned char>(*p));
    if (v < 0) break;
    bits = (bits << 6 | static_cast<uint32_t>(v)) & 0xffffff;
    held += 6;
    if (held >= 8) {
      held -= 8;
      to[n++] = static_cast<unsigned char>(bits >> held);
    }
  }
  to[n] = '\0';
  return n;
}

int prefixCaseCompare(const char* a, const char* b) {
  auto fold = [](unsigned char c) { return c > 'Z' ? c - 32 : int(c); };
  const auto* pa = reinterpret_cast<const unsigned char*>(a ? a : "");
  const auto* pb = reinterpret_cast<const unsigned char*>(b ? b : "");
  for (;; ++pa, ++pb) {
    if (*pa == 0) return 0;
    int d = fold(*pa) - fold(*pb);
    if (d != 0) return d;
  }
}

char* skipWord(char* line) {
  char* p = line;
  while (*p && *p != ' ' && *p != '\t') ++p;
  while (*p == ' ' || *p == '\t') ++p;
  size_t n = std::strlen(p);
  // Only a line end is cut: the last line of a file may have none.
  if (n > 0 && p[n - 1] == '\n') p[n - 1] = '\0';
  return p;
}

int formatUptime(int64_t ticks, char* out, size_t size) {
  int64_t minutes = ticks / 6000;
  return std::snprintf(out, size, "%3d/%02d/%02d", static_cast<int>(minutes / 1440),
                       static_cast<int>(minutes / 60 % 24), static_cast<int>(minutes % 60));
}

int64_t msTimer(bool reset) {
  const timeval now = platform::clockPort().now();
  if (reset) msTimerReference.store(now.tv_sec);
  return int64_t(now.tv_sec - msTimerReference.load()) * 1000 + now.tv_usec / 1000;
}

uint32_t readU32(const void* p) {
  uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

bool isFdBlocking(int fd) {
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && !(flags & O_NONBLOCK);
}

bool setFdNonBlocking(int fd, bool on) {
  if (fd < 0) return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1) return false;
  int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
  if (wanted == flags) return true;
  return fcntl(fd, F_SETFL, wanted) != -1;
}
