// What a request hands its template: the page variables, the name resolver, redirects and
// the meta refresh, and the statistics of page sizes.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string_view>

#include "core/hash.h"
#include "core/ipaddr.h"
#include "core/ticks.h"
#include "core/tlsconn.h"
#include "core/utils.h"
#include "maint/certstore.h"
#include "params/lookup.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "web/access.h"
#include "web/httpd.h"
#include "web/httputil.h"
#include "web/template.h"

namespace {

// The longest name setVarAt and setVarAtEscaped build: IndexedName cuts the name and its index
// together to this many characters.
constexpr size_t kVarNameMax = 63;
// setVarf and setVarAtf format into a buffer one byte larger than this, so vsnprintf cuts longer
// text to 255 characters.
constexpr size_t kVarTextMax = 255;
// redirect cuts the whole Location text, scheme and host included, to this many characters.
constexpr int kLocationMax = 126;

std::mutex statsMutex;
WebStats stats;
// The variable-area maxima of stats, read without the lock: a page's variables are noted as
// they are set, and only a new maximum takes the lock.
std::atomic<int64_t> varCapacityNoted{0};
// Each atomic is set from the matching field of stats after every locked update. A stale value can
// only be lower than the true one, and a lower value only sends the caller on to the locked path.
std::atomic<int64_t> varUsedNoted{0};

// Counts newlines by jumping from one to the next with memchr. setVar adds four bytes for each,
// because each newline is stored as "<br>\n".
size_t newlines(const char* text, size_t length) {
  size_t n = 0;
  for (const char* end = text + length;
       (text = static_cast<const char*>(memchr(text, '\n', size_t(end - text)))) != nullptr; ++text)
    ++n;
  return n;
}

// Appends text with every newline as "<br>" and the newline.
std::string& appendWithBreaks(std::string& out, const char* text, size_t length) {
  // Text without a trailing newline ends through the early return with its last run; text that
  // ends in a newline ends when text reaches end.
  for (const char* end = text + length; text < end;) {
    const auto* newline = static_cast<const char*>(memchr(text, '\n', size_t(end - text)));
    if (!newline) return out.append(text, size_t(end - text));
    out.append(text, size_t(newline - text));
    out += "<br>\n";
    text = newline + 1;
  }
  return out;
}

// Copies runs outside kHtmlSpecial whole and replaces each special character with its htmlEntity
// text. strcspn also stops at the terminator, which ends the loop.
std::string escapeHtml(const char* text) {
  std::string out;
  while (*text) {
    const size_t plain = strcspn(text, kHtmlSpecial);
    out.append(text, plain);
    text += plain;
    if (*text) out += htmlEntity(*text++);
  }
  return out;
}

// Copies at most size - 1 characters and terminates them whenever size is positive. It returns the
// count copied: "abcdef" into size 4 gives "abc" and 3.
int copyOut(const char* text, char* buffer, int size) {
  if (size <= 0) return 0;
  const int n = int(std::min(strlen(text), size_t(size - 1)));
  memcpy(buffer, text, size_t(n));
  buffer[n] = 0;
  return n;
}

}  // namespace

// The copy is taken under the lock, so its fields all come from one moment.
WebStats webStats() {
  std::lock_guard lock(statsMutex);
  return stats;
}

// The unlocked check returns only when neither figure beats the mirrored maxima. The locked part
// compares again against stats itself, because another thread may have raised them in between.
void noteVarArea(size_t capacity, size_t used, int pageIndex) {
  if (int64_t(capacity) <= varCapacityNoted.load(std::memory_order_relaxed) &&
      int64_t(used) <= varUsedNoted.load(std::memory_order_relaxed))
    return;
  std::lock_guard lock(statsMutex);
  if (int64_t(capacity) > stats.varCapacity) stats.varCapacity = int64_t(capacity);
  if (int64_t(used) > stats.varUsed) {
    stats.varUsed = int64_t(used);
    stats.varUsedPage = pageIndex;
  }
  varCapacityNoted.store(stats.varCapacity, std::memory_order_relaxed);
  varUsedNoted.store(stats.varUsed, std::memory_order_relaxed);
}

// Keeps two records apart: the longest page with its buffer, and the page that left the least
// room. One page may set both. spare is bufferSize - length, so 900 bytes in a 1024-byte buffer
// leaves 124.
void notePage(int pageIndex, int length, int bufferSize) {
  std::lock_guard lock(statsMutex);
  const int spare = bufferSize - length;
  if (length > stats.largestLength) {
    stats.largestLength = length;
    stats.largestPage = pageIndex;
    stats.largestBuffer = bufferSize;
    stats.largestSpare = spare;
  }
  if (spare < stats.smallestSpare) {
    stats.smallestSpare = spare;
    stats.smallestSparePage = pageIndex;
    stats.smallestSpareLength = length;
    stats.smallestSpareBuffer = bufferSize;
  }
}

// ---- page variables ---------------------------------------------------------------------------

void HttpConnection::setVar(const char* name, const char* value, int length) {
  // A null name or value, or a negative length, stores nothing. A length of 0 means the value runs
  // to its terminator.
  if (!name || !value || length < 0) return;
  // A value ends at its first NUL, whatever length says.
  const size_t valueLength = length == 0 ? strlen(value) : strnlen(value, size_t(length));
  const size_t nameLength = strlen(name);
  const size_t breaks = newlines(name, nameLength) + newlines(value, valueLength);
  // Room for the name and the value, their two terminators, and four extra bytes for each newline
  // turned into "<br>\n".
  const size_t need = nameLength + valueLength + 2 + 4 * breaks;
  if (vars_.size() + need > varCapacity_) {
    // Grows in steps of 1 KiB.
    varCapacity_ = (vars_.size() + nameLength + valueLength + 4 * breaks + 1026) / 1024 * 1024;
    vars_.reserve(varCapacity_);
  }
  const size_t nameAt = vars_.size();
  // The name is stored with its terminator and the value starts just past it. A value offset is
  // therefore never 0, which lets the slot table use 0 to mark an empty slot.
  if (breaks == 0) vars_.append(name, nameLength + 1);
  else appendWithBreaks(vars_, name, nameLength) += '\0';
  // The stored length counts any "<br>" insertions, so the name is indexed as it is stored.
  const size_t storedLength = vars_.size() - 1 - nameAt;
  indexVar(nameAt, storedLength, vars_.size());
  if (breaks == 0) vars_.append(value, valueLength) += '\0';
  else appendWithBreaks(vars_, value, valueLength) += '\0';
  // Reported after every variable, so the statistics see the largest area any page reaches.
  noteVarArea(varCapacity_, vars_.size(), pageIndex);
}

namespace {

// A key's hash: the name up to its trailing digits eight bytes at a time, the digits one by
// one (FNV-1a), then the index. The keys of one name, split in its digits, go on from one
// another, so that the name is hashed once for all of them.
size_t headLength(const char* name, size_t length) {
  while (length > 0 && isdigit(uint8_t(name[length - 1]))) --length;
  // A name of only digits gives 0; a name without trailing digits gives its full length.
  return length;
}

// One FNV-1a step per byte, starting from the value passed in. A hash can therefore be continued
// one byte at a time, as indexVar does.
uint32_t hashBytes(uint32_t h, const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) h = (h ^ uint8_t(bytes[i])) * 16777619u;
  return h;
}

// The index is mixed in as one more FNV-1a step over its 32 bits, with -1 for an unindexed key.
// The final shift folds high bits into the low bits that varSlot masks with.
uint32_t hashIndex(uint32_t h, int32_t index) {
  h = (h ^ uint32_t(index)) * 16777619u;
  return h ^ (h >> 15);
}

// The lookup side of indexVar. For ("row1", 2) it hashes "row" by words, "1" by bytes and then
// index 2, the same steps indexVar takes at its split after "row1" when it stores "row12".
uint32_t varHash(const char* name, size_t length, int32_t index) {
  const size_t head = headLength(name, length);
  return hashIndex(hashBytes(hashWords(name, head), name + head, length - head), index);
}

}  // namespace

// Probes linearly from hash & mask. The table size is 64 or a doubling of it, so the mask keeps
// the low bits. addVarKey keeps the table at most three quarters full, so the loop always meets an
// empty slot. The result is the slot holding the key or the empty slot where the key belongs.
size_t HttpConnection::varSlot(const char* name, size_t length, int32_t index, uint32_t hash) const {
  const size_t mask = varSlots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const VarSlot& slot = varSlots_[at];
    if (slot.valueAt == 0) return at;
    // The stored hash and index are compared first, so most mismatches never reach memcmp.
    if (slot.hash == hash && slot.index == index && slot.nameLength == length &&
        memcmp(vars_.data() + slot.nameAt, name, length) == 0)
      return at;
  }
}

void HttpConnection::addVarKey(size_t nameAt, size_t length, int32_t index, uint32_t hash, size_t valueAt) {
  // Grows before an insert would pass three quarters full: with 64 slots, the 49th key doubles the
  // table to 128. For the first key the table is empty, and max turns 0 * 2 into 64.
  if ((varSlotsUsed_ + 1) * 4 > varSlots_.size() * 3) {
    std::vector<VarSlot> old(std::max<size_t>(64, varSlots_.size() * 2));
    // After the swap, old holds the previous slots and varSlots_ the larger empty table. Every
    // used slot is placed again by its stored hash.
    old.swap(varSlots_);
    for (const VarSlot& slot : old)
      if (slot.valueAt != 0)
        varSlots_[varSlot(vars_.data() + slot.nameAt, slot.nameLength, slot.index, slot.hash)] = slot;
  }
  VarSlot& slot = varSlots_[varSlot(vars_.data() + nameAt, length, index, hash)];
  // An earlier variable of the same name keeps its place: lookups find the first.
  if (slot.valueAt != 0) return;
  // Name and value places are kept as 32-bit offsets, which indexVar has checked before any key is
  // added.
  slot = {hash, uint32_t(nameAt), uint32_t(length), index, uint32_t(valueAt)};
  ++varSlotsUsed_;
}

void HttpConnection::indexVar(size_t nameAt, size_t nameLength, size_t valueAt) {
  // The slots hold 32-bit places: an area beyond them (never near on a page) stays unindexed.
  if (valueAt > UINT32_MAX) return;
  const char* stored = vars_.data() + nameAt;
  const size_t digits = headLength(stored, nameLength);
  uint32_t prefix = hashWords(stored, digits);
  // The whole stored name with index -1, the key a lookup without an index finds.
  addVarKey(nameAt, nameLength, -1, hashIndex(hashBytes(prefix, stored + digits, nameLength - digits), -1),
            valueAt);
  // Every split of the trailing digits: the name before it, the number after it.
  for (size_t split = digits; split < nameLength; prefix = hashBytes(prefix, stored + split++, 1)) {
    int64_t number = 0;
    // Digits are read only while the number has not passed INT32_MAX, so even a long run of digits
    // stays far inside 64 bits.
    for (size_t i = split; i < nameLength && number <= INT32_MAX; ++i) number = number * 10 + (stored[i] - '0');
    if (number > INT32_MAX) continue;  // no loop index reaches it
    // addVarKey ignores a key that an earlier variable already holds.
    addVarKey(nameAt, split, int32_t(number), hashIndex(prefix, int32_t(number)), valueAt);
  }
}

// A value without special characters is stored as it is, without building an escaped copy.
void HttpConnection::setVarEscaped(const char* name, const char* value) {
  if (!value) return;
  if (value[strcspn(value, kHtmlSpecial)] == 0) setVar(name, value, 0);
  else setVar(name, escapeHtml(value).c_str(), 0);
}

namespace {

// The name and the index in decimal, cut to kVarNameMax characters.
struct IndexedName {
  // Room for 63 name characters, an int of up to 11 characters and the terminator.
  char full[kVarNameMax + 12];
  IndexedName(const char* name, int index) {
    const size_t length = strnlen(name, kVarNameMax);
    memcpy(full, name, length);
    // The terminator goes at the end of the digits or at character 63, whichever comes first. A
    // 60-character name with index 12345 keeps only "123" of the index.
    char* end = std::to_chars(full + length, full + sizeof full, index).ptr;
    *std::min(end, full + kVarNameMax) = 0;
  }
};

}  // namespace

// A null name stores nothing; setVar drops a null value.
void HttpConnection::setVarAt(const char* name, int index, const char* value) {
  if (name) setVar(IndexedName(name, index).full, value, 0);
}

void HttpConnection::setVarAtEscaped(const char* name, int index, const char* value) {
  if (name) setVarEscaped(IndexedName(name, index).full, value);
}

// vsnprintf cuts the formatted text to kVarTextMax characters, and setVar then stores it like any
// other value.
void HttpConnection::setVarf(const char* name, const char* format, ...) {
  char text[kVarTextMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  setVar(name, text, 0);
}

// to_chars writes at most 20 characters for any int64_t, which leaves room for the terminator.
void HttpConnection::setVarNumber(const char* name, int64_t value) {
  char text[24];
  *std::to_chars(text, text + sizeof text - 1, value).ptr = 0;
  setVar(name, text, 0);
}

// Formats as setVarf does, then stores the text under the name followed by the index.
void HttpConnection::setVarAtf(const char* name, int index, const char* format, ...) {
  char text[kVarTextMax + 1];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  setVarAt(name, index, text);
}

// Returns null before any variable is indexed. The pointer points into vars_ and ends at the
// value's terminator. pageVar("row12") and pageVar("row", 12) find the same variable.
const char* HttpConnection::pageVar(const char* name, int index) const {
  if (varSlots_.empty()) return nullptr;
  // With an index: the name and the index (its digits with or without leading zeros).
  const size_t length = strlen(name);
  const int32_t key = index < 0 ? -1 : index;
  const VarSlot& slot = varSlots_[varSlot(name, length, key, varHash(name, length, key))];
  return slot.valueAt == 0 ? nullptr : vars_.c_str() + slot.valueAt;
}

// Reads the variable named name followed by "#" and returns its value through atoi. It returns -1
// when that variable is not set, so countOf can fall back to the access manager.
int HttpConnection::varCount(const char* name) {
  // The name and '#', on the stack for any name a template holds.
  char key[320];
  std::string longer;
  const char* count = key;
  const size_t length = strlen(name);
  // Names of up to 318 characters fit with "#" and the terminator; longer ones are built on the
  // heap.
  if (length + 2 <= sizeof key) {
    memcpy(key, name, length);
    memcpy(key + length, "#", 2);
  } else {
    longer = std::string(name) + "#";
    count = longer.c_str();
  }
  const char* value = pageVar(count);
  return value ? atoi(value) : -1;
}

// The text is overwritten with zeros before it is emptied, so no earlier value stays in the buffer
// that vars_ keeps. The slots are reset only when any were used.
void HttpConnection::clearVars() {
  std::fill(vars_.begin(), vars_.end(), '\0');
  vars_.clear();
  if (varSlotsUsed_ > 0) std::fill(varSlots_.begin(), varSlots_.end(), VarSlot{});
  varSlotsUsed_ = 0;
}

void HttpConnection::setCurrentTime() {
  const time_t now = calendarTime();
  struct tm local {};
  if (!localtime_r(&now, &local)) return;
  // The format's trailing newline reaches setVar, which stores it as "<br>\n".
  setVarf("current_time", "%2.2d-%2.2d-%2.2d %2.2d:%2.2d:%2.2d\n", local.tm_year + 1900,
          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

// For the path "/cfg/page.html" with folder 4, SubDir is "cfg" and FileName is "page.html". With
// folder 0, SubDir is empty and FileName drops only a leading slash. Without a manager, path is
// "".
void HttpConnection::setPageInfo() {
  WebAccessManager* manager = webManager.load();
  int folder = 0;
  const char* path = manager ? manager->currentPageSplit(*this, &folder) : "";
  const std::string subDir = folder >= 3 ? std::string(path + 1, size_t(folder - 1)) : "";
  setVar("SubDir", subDir.c_str(), 0);
  setVar("FileName", path + (folder > 0 ? folder + 1 : (*path == '/' ? 1 : 0)), 0);
  if (host && *host) setVar("Host", host, 0);
  setVarNumber("HttpPort", httpPort());
  setVarNumber("HttpsPort", httpsPort());
  if (params::listIs("protection_test", "test"))
    setVar("HeadInfo", getmuText("Port access control: test mode active until device restart."), 0);
}

// ---- names ------------------------------------------------------------------------------------

int HttpConnection::countOf(const char* name) {
  // A count set as a page variable comes before the access manager's count; without a manager the
  // count is 0.
  const int n = varCount(name);
  if (n >= 0) return n;
  WebAccessManager* manager = webManager.load();
  return manager ? manager->countOf(name) : 0;
}

// Writes the value into buffer and returns its length, cut to size - 1; it returns -1 only for a
// null name. escape stays false for the language, the refresh tag, LBS_CFG_ flags and page
// variables. It is set for the product name and for the sources after the capital-letter check.
int HttpConnection::resolveName(const char* name, int index, char* buffer, int size, bool* escape) {
  if (escape) *escape = false;
  if (!name) return -1;
  if (size <= 0) return 0;
  buffer[0] = 0;
  // The names computed here begin with l, M, C or L: the others go straight to the variables.
  const char first = *name;
  if (first == 'l' && strcmp(name, "lang") == 0) return copyOut(langCode, buffer, size);
  // With less than 129 bytes of room, this name falls through to the later sources.
  if (first == 'M' && strcmp(name, "MetaAutoRefresh") == 0 && size >= 129) return metaRefresh(buffer, size);
  if (first == 'C' && (strcmp(name, "ChopProd") == 0 || strcmp(name, "ChoPro") == 0) && size > 32) {
    std::string product = productParams().product_name;
    // Trailing dashes and digits are removed, so "myBox-12" becomes "myBox". "ChoPro", whose
    // fourth character is 'P', also drops a leading "my" and gives "Box".
    while (!product.empty() && (product.back() == '-' || isdigit(uint8_t(product.back()))))
      product.pop_back();
    if (name[3] == 'P' && product.size() > 2 && product.compare(0, 2, "my") == 0) product.erase(0, 2);
    if (escape) *escape = true;
    return copyOut(product.c_str(), buffer, size);
  }
  // Gives "1" when the feature named after the prefix is present, and an empty value otherwise.
  if (first == 'L' && strncmp(name, "LBS_CFG_", 8) == 0 && size >= 2)
    return copyOut(hasFeature(name + 8) ? "1" : "", buffer, size);
  // An index at or past kDisplayIndex looks up the name alone.
  if (const char* value = pageVar(name, index < 0 || index >= kDisplayIndex ? -1 : index))
    return copyOut(value, buffer, size);
  // A name starting with a capital letter ends here with an empty value.
  if (*name >= 'A' && *name <= 'Z') return 0;
  if (escape) *escape = true;
  // name[6] tells the two names apart: 'n' in "paramsname_", 'v' in "paramsvalue_". A parameter
  // name that does not fit whole gives an empty value rather than a cut one.
  if (strcmp(name, "paramsname_") == 0 || strcmp(name, "paramsvalue_") == 0) {
    Param* p = index >= 0 ? ptable::visibleAt(index, 3) : nullptr;
    if (!p) return 0;
    if (name[6] == 'n') return strlen(p->name()) < size_t(size) ? copyOut(p->name(), buffer, size) : 0;
    // A negative result from getText counts as an empty value.
    return std::max(0, p->getText(buffer, size));
  }
  using Getter = int (*)(const char*, char*, size_t);
  static constexpr std::pair<const char*, Getter> kIdentity[] = {
      {"prodpa_", getProductParam}, {"softpa_", getSoftwareInfo}, {"firmpa_", getFirmwareParam}};
  // All three prefixes are seven characters long, the length compared. The getter gets the rest of
  // the name, and the terminator is forced at the end of the buffer.
  for (const auto& [prefix, getter] : kIdentity) {
    if (strncmp(name, prefix, 7) == 0) {
      getter(name + 7, buffer, size_t(size));
      buffer[size - 1] = 0;
      return int(strlen(buffer));
    }
  }
  static constexpr std::pair<const char*, int> kCertKinds[] = {
      {"self_", 3}, {"ClPub_", 4}, {"ClPrv_", 1}, {"mime_", 7}, {"ca_", 9}, {"requ_", 6}};
  // The part of the name after "cert" and the kind's prefix is what certAttributeText receives
  // along with the kind's number.
  if (strncmp(name, "cert", 4) == 0) {
    for (const auto& [kind, type] : kCertKinds) {
      if (strncmp(name + 4, kind, strlen(kind)) == 0) {
        certAttributeText(type, name + 4 + strlen(kind), buffer, size);
        buffer[size - 1] = 0;
        return int(strlen(buffer));
      }
    }
  }
  WebAccessManager* manager = webManager.load();
  if (!manager) return 0;
  const int n = manager->valueOf(name, index, buffer, size);
  // The manager's count is clamped to the buffer: 300 with size 256 puts the terminator at 255 and
  // returns 255. A negative count leaves an empty value and returns 0.
  buffer[std::clamp(n, 0, size - 1)] = 0;
  return std::max(0, std::min(n, size - 1));
}

// ---- redirects and refreshes ------------------------------------------------------------------

std::string HttpConnection::hostText() const {
  // The Host the request named comes first. Otherwise the connection's local address is used, with
  // IPv6 in brackets, and the text is empty when neither is known.
  if (host && *host) return host;
  IpAddr local;
  if (!conn || !conn->localAddress(local)) return "";
  char text[IpAddr::kTextSize];
  // An IPv4 client of the dual-stack listener: its plain address.
  if (local.isIpv6() && local.ipv4() != 0) local = IpAddr().setIpv4(local.ipv4());
  local.toString(text, sizeof text);
  return local.isIpv6() ? "[" + std::string(text) + "]" : std::string(text);
}

// The scheme's default port is left out: 443 for https, 80 for http.
std::string HttpConnection::portText(int port, bool https) {
  if ((https && port == 443) || (!https && port == 80)) return "";
  return ":" + std::to_string(port);
}

// Inserts the language before the extension: "/setup.html" with langCode "de" becomes
// "/setup_de.html". When absolute, it is prefixed with scheme, host and port. The result is 1.
int HttpConnection::redirect(const char* path, bool absolute, const char* extra) {
  if (*path == '/') ++path;
  const char* dot = strrchr(path, '.');
  const std::string name(path, dot ? size_t(dot - path) : strlen(path));
  // The extension keeps its dot; a path without a dot gets none.
  const std::string extension = dot ? dot : "";
  const std::string suffix = langCode[0] ? std::string("_") + langCode : "";
  std::string location;
  if (absolute) {
    const bool tls = conn && conn->tls;
    location = std::string("http") + (tls ? "s" : "") + "://" + hostText() +
               portText(conn ? conn->port : 0, tls);
  }
  location += "/" + name + suffix + extension;
  if (location.size() > kLocationMax) location.resize(kLocationMax);
  replyRedirect(location.c_str(), extra);
  return 1;
}

// Writes a tag that refreshes to refreshTarget after refreshDelay. It writes nothing and returns 0
// without a target or with less than 128 bytes. Only ".html" and ".cgi" are split off to make room
// for the language suffix.
int HttpConnection::metaRefresh(char* buffer, int size) {
  if (!refreshTarget || !*refreshTarget || size < 128) return 0;
  std::string name = refreshTarget + (*refreshTarget == '/' ? 1 : 0);
  std::string extension;
  for (const char* ending : {".html", ".cgi"}) {
    const size_t n = strlen(ending);
    if (name.size() >= n && name.compare(name.size() - n, n, ending) == 0) {
      extension = ending;
      name.resize(name.size() - n);
      break;
    }
  }
  int delay = refreshDelay;
  bool https = conn && conn->tls;
  int port = conn ? conn->port : 0;
  if (delay < 0) {
    delay = -delay;
    https = true;
    port = 443;
  }
  const std::string suffix = langCode[0] ? std::string("_") + langCode : "";
  const std::string text = "<meta http-equiv=\"refresh\" content=\"" + std::to_string(delay) +
                           "; url=http" + (https ? "s" : "") + "://" + hostText() +
                           portText(port, https) + "/" + name + suffix + extension + "\"/>\n";
  // copyOut cuts a longer tag to size - 1 characters.
  return copyOut(text.c_str(), buffer, size);
}
