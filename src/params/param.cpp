// The parameter base class and the integer, on/off, text and list classes.
#include "params/param.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "params/internal.h"

using params_internal::checkHash;
using params_internal::copyOut;
using params_internal::hashText;
using params_internal::leadingInt;
using params_internal::Locked;
using params_internal::translate;

namespace params_internal {

// Reads an optional sign and the decimal digits after leading white space, stopping at the first
// other character, so "12abc" gives 12 and a text with no digits gives 0. False only when the
// digits go beyond 32 bits: "-2147483648" passes because a minus raises the limit by one, while
// "2147483648" fails.
bool leadingInt(const char* text, int32_t* out) {
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  int64_t value = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The limit is checked after each digit, so value never gets more than one digit past it and
    // the 64-bit arithmetic cannot overflow.
    if (value > limit) return false;
  }
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

// Reads up to max numbers into out and returns how many it read. Blanks may come before each
// number, a sign is taken, and with base 16 a "0x" prefix is skipped only when a hex digit follows
// it. Reading stops at a missing separator or at an entry without digits: "1,2;3" with sep ','
// gives 2.
int readNumbers(const char* text, char sep, int base, int max, int64_t* out) {
  const int64_t cap = int64_t{1} << 32;
  const char* p = text;
  int count = 0;
  while (count < max) {
    if (count > 0) {
      if (*p != sep) break;
      ++p;
    }
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool negative = false;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(
            static_cast<unsigned char>(p[2])))
      p += 2;
    int64_t value = 0;
    const char* start = p;
    for (;; ++p) {
      int digit;
      if (*p >= '0' && *p <= '9') digit = *p - '0';
      else if (base == 16 && *p >= 'a' && *p <= 'f') digit = *p - 'a' + 10;
      else if (base == 16 && *p >= 'A' && *p <= 'F') digit = *p - 'A' + 10;
      else break;
      value = value * base + digit;
      // Values are clamped at 2^32 instead of overflowing: "99999999999" is stored as 4294967296,
      // and with a minus sign as -4294967296.
      if (value > cap) value = cap;
    }
    if (p == start) break;
    out[count++] = negative ? -value : value;
  }
  return count;
}

// Copies at most size-1 bytes and always terminates: size 4 with "hello" writes "hel" and returns
// 3. With size 0 or a null buffer nothing is written and 0 is returned.
int copyOut(char* buffer, int size, const char* text, size_t length) {
  if (size <= 0 || buffer == nullptr) return 0;
  size_t n = length < static_cast<size_t>(size - 1) ? length : static_cast<size_t>(size - 1);
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return static_cast<int>(n);
}

}  // namespace params_internal

// ---------------------------------------------------------------- RawValue

const void* RawValue::data() const {
  // Points into this object, so it is valid only while the RawValue lives, and a later setText may
  // move the text.
  switch (kind_) {
    case Kind::Word: return &word_;
    case Kind::Bytes: return bytes_;
    case Kind::Text: return text_.c_str();
    case Kind::None: break;
  }
  return nullptr;
}

void RawValue::setWord(int32_t word) {
  kind_ = Kind::Word;
  word_ = word;
  length_ = 4;
}

void RawValue::setBytes(const void* bytes, int length) {
  if (length < 0) length = 0;
  // More than 16 bytes are cut to the 16 the buffer holds, and a negative length becomes none.
  if (length > static_cast<int>(sizeof bytes_)) length = sizeof bytes_;
  kind_ = Kind::Bytes;
  std::memcpy(bytes_, bytes, length);
  length_ = length;
}

void RawValue::setText(const char* text, size_t length) {
  kind_ = Kind::Text;
  text_.assign(text, length);
  length_ = static_cast<int>(length);
}

// ------------------------------------------------------------------- Param

Param::Param() : Param(nullptr, 0, nullptr, 0) {}

Param::Param(const char* name, int32_t kind, const void* limits, uint32_t flags)
    : name_(name), flags_(flags), limits_(limits), kind_(kind), modified_(0) {
  // Each parameter has its own mutex, created here and destroyed with the object; lock and unlock
  // let code outside the class serialize with the value changes made under it.
  pthread_mutex_init(&mutex_, nullptr);
}

Param::~Param() { pthread_mutex_destroy(&mutex_); }

int Param::lock() {
  int rc = pthread_mutex_lock(&mutex_);
  // pthread calls return the error code instead of setting errno, so it is copied into errno for
  // perror to print.
  if (rc != 0) {
    errno = rc;
    perror("Param lock Mutex:");
  }
  return rc;
}

int Param::unlock() {
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc != 0) {
    errno = rc;
    perror("Param unlock Mutex:");
  }
  return rc;
}

// Subclasses that take SNMP writes override this; the base answers 6, snmpset::kNoAccess.
int Param::setBySnmp(int, const void*, int, int) {
  puts("ERROR: Call base Param class setBySnmp function ?!");
  return 6;
}

int Param::set(const char* text, int length) {
  if (text == nullptr) return 0;
  size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // Texts over 1024 bytes are refused before anything is copied.
  if (len > 1024) {
    perror("!PARAMS SET ILLEGAL VALUES!");
    return 0;
  }
  // Short texts, the common case, need no allocation.
  char local[65];
  std::unique_ptr<char[]> heap;
  char* copy = local;
  // A copy is needed because text need not be terminated at length, while validate and store read
  // a terminated string; up to 64 characters plus the terminator fit in local.
  if (len > 64) {
    heap.reset(new (std::nothrow) char[len + 1]);
    if (!heap) {
      perror("Out Of Mem in SET");
      return 0;
    }
    copy = heap.get();
  }
  std::memcpy(copy, text, len);
  copy[len] = 0;
  // validate checks form and limits, then store converts. A value that store rejects, such as a
  // control byte or a text the hash cannot take, also refuses the whole set.
  if (!validate(copy)) return 0;
  if (!store(copy, -1)) return 0;
  // The change class follows the flags in this order. A hidden or volatile parameter answers 0
  // although its value was stored. PF_APPLY_NOW is checked before PF_APPLY_RECONF, so flags
  // carrying both give SET_APPLY_NOW (0x80).
  uint32_t f = flags();
  if (f & PF_NOTSAVED) return 0;
  if (f & PF_APPLY_NOW) return SET_APPLY_NOW;
  if (f & PF_APPLY_RECONF) return SET_RECONF;
  return SET_RESTART;
}

namespace {
// Set by setStored for the duration of one set on this thread only: the
// parameter's shared flags stay as they are for every other task.
thread_local bool t_hashAsStored = false;
}  // namespace

// Without PF_HASHED this is plain set. With it, the thread-local flag makes validate and store on
// this thread take the text as the stored hash, and the flag is cleared again before returning.
int Param::setStored(const char* text, int length) {
  if (!(flags() & PF_HASHED)) return set(text, length);
  t_hashAsStored = true;
  int result = set(text, length);
  t_hashAsStored = false;
  return result;
}

// The base holds one value and counts as off; subclasses override these.
int Param::count() { return 1; }
int Param::isOn() { return 0; }
int Param::isOff() { return 1; }

// ---------------------------------------------------------------- IntParam

IntParam::IntParam(const char* name, int32_t kind, const ParamLimits* limits, uint32_t flags,
                   int32_t value)
    : Param(name, kind, limits, flags), value_(value) {}

// A null text is acceptable only without limits (kind 0), and any kind other than 0 or 2 refuses
// every text.
int IntParam::validate(const char* text) {
  if (text == nullptr) return kind_ == 0;
  int32_t v;
  // A number beyond 32 bits would wrap into another value: refused everywhere.
  if (!leadingInt(text, &v)) return 0;
  if (kind_ != 2) return kind_ == 0;
  // With limits, only letters and digits may follow an optional minus sign, so " 5" and "+5" are
  // refused here although leadingInt reads them. A missing limits table refuses everything.
  const char* p = text;
  if (*p == '-') ++p;
  for (; *p; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p))) return 0;
  }
  const ParamLimits* l = limits();
  return l != nullptr && v >= l->min && v <= l->max;
}

// With a length, at most 30 bytes are copied into a terminated local buffer, and strnlen also
// stops at an earlier zero, because leadingInt reads up to a terminator. Longer texts are refused.
// Length -1 reads text in place.
int IntParam::store(const char* text, int length) {
  if (text == nullptr) return 0;
  char copy[31];
  if (length >= 0) {
    if (length > 30) return 0;
    size_t n = strnlen(text, static_cast<size_t>(length));
    std::memcpy(copy, text, n);
    copy[n] = 0;
    text = copy;
  }
  int32_t v;
  if (!leadingInt(text, &v)) return 0;
  // setValue marks the parameter modified only on an actual change.
  setValue(v);
  return 1;
}

int IntParam::getText(char* buffer, int size) {
  // 16 bytes hold the longest int32, "-2147483648", with its terminator; copyOut then cuts the
  // text to the caller's size.
  char text[16];
  int n = std::snprintf(text, sizeof text, "%d", value());
  return copyOut(buffer, size, text, static_cast<size_t>(n));
}

// An integer has a single value, so the selector is ignored.
int IntParam::getTextAt(uint32_t, char* buffer, int size) { return getText(buffer, size); }

int IntParam::print(FILE* file) { return std::fprintf(file, "%d", value()); }

int IntParam::hasValue() { return 1; }

int IntParam::getRaw(RawValue& out) {
  // Hidden parameters and those flagged PF_NOSNMP are refused.
  if (flags() & PF_NOTSERVED) return 0;
  out.setWord(value());
  return 1;
}

int IntParam::isOn() { return value() != 0; }
int IntParam::isOff() { return value() == 0; }

// Read without the lock; the acquire load pairs with the stores made under it.
int32_t IntParam::value() { return value_.load(std::memory_order_acquire); }

// The compare and the store happen under the lock, so when two tasks write the same value only one
// reports a change. Readers never take this lock.
int IntParam::setValue(int32_t value) {
  Locked l(*this);
  if (value_ == value) return 0;
  value_ = value;
  markModified();
  return 1;
}

// Limits apply only with kind 2 and a table; otherwise every value is taken. The result is 1 even
// when the value was already set.
int IntParam::setInRange(int32_t value) {
  const ParamLimits* l = limits();
  if (kind_ == 2 && l != nullptr && (value < l->min || value > l->max)) return 0;
  setValue(value);
  return 1;
}

// --------------------------------------------------------------- BoolParam

namespace {
// The 0..1 range that BoolParam passes with kind 2, so setInRange refuses anything but 0 and 1.
const ParamLimits kOnOff = {0, 1};
}

BoolParam::BoolParam(const char* name, int32_t value, uint32_t flags)
    : IntParam(name, 2, &kOnOff, flags, value) {}

// Only the words on and off, compared without regard to case.
int BoolParam::validate(const char* text) {
  return text != nullptr && (strcasecmp(text, "on") == 0 || strcasecmp(text, "off") == 0);
}

int BoolParam::store(const char* text, int length) {
  // The length must be -1 (terminated), 2 or 3. "on" with length 2, or terminated, gives 1; "off"
  // with length 3, or terminated, gives 0. Anything else is refused and nothing changes.
  if (text == nullptr || !(length == -1 || length == 2 || length == 3)) return 0;
  int32_t v;
  if (text[0] == 'o' && text[1] == 'n' && (length == 2 || text[2] == 0)) {
    v = 1;
  } else if (length != 2 && text[0] == 'o' && text[1] == 'f' && text[2] == 'f' &&
             (length == 3 || text[3] == 0)) {
    v = 0;
  } else {
    return 0;
  }
  // value_ is written here directly rather than through setValue, so that the mark can be toggled
  // instead of set.
  Locked l(*this);
  if (value_ != v) {
    value_ = v;
    // A change and its reversal before the next collection cancel out.
    modified_.fetch_xor(1, std::memory_order_acq_rel);
  }
  return 1;
}

int BoolParam::getText(char* buffer, int size) {
  const char* t = value() ? "on" : "off";
  size_t n = std::strlen(t);
  // Unlike the integer form, a buffer too small for the whole word and its terminator gets
  // nothing: size 3 fits "on" but gives 0 for "off".
  if (size <= 0 || static_cast<size_t>(size) < n + 1) return 0;
  return copyOut(buffer, size, t, n);
}

int BoolParam::print(FILE* file) { return std::fprintf(file, "%s", value() ? "on" : "off"); }

// Returns static strings, so the pointer stays valid.
const char* BoolParam::yesNo() { return value() ? "yes" : "no"; }

// ------------------------------------------------------------- StringParam

namespace {

// Bytes below 0x20 (TAB excepted) and DEL would break the line-per-value
// parameter file and whatever prints the text.
bool hasControl(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// The text that stands for a hashed value written back unchanged.
constexpr std::string_view kHashMask = "/qT4nR8bWz2sL";

}  // namespace

// A null default leaves an empty text marked null_, which hasValue, getText and store treat as no
// value at all.
StringParam::StringParam(const char* name, const char* defaultText, const ParamLimits* limits,
                         uint32_t flags)
    : Param(name, 2, limits, flags), text_(defaultText ? defaultText : ""),
      null_(defaultText == nullptr) {}

int StringParam::validate(const char* text) {
  // A null text passes, and control bytes fail before any other check.
  if (text == nullptr) return 1;
  size_t len = std::strlen(text);
  if (hasControl(text, len)) return 0;
  if (std::strcmp(name_, "disp_def") == 0) {
    // Two display characters; "E" and a digit are the display's error codes.
    if (len != 2) return 0;
    for (int i = 0; i < 2; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return 0;
    }
    // E followed by a digit is refused, so "E5" fails while "EA" and "A5" pass.
    return !(text[0] == 'E' && text[1] >= '0' && text[1] <= '9');
  }
  uint32_t f = flags();
  // On a thread inside setStored the text is the stored hash itself, so the hashed rules below do
  // not apply to it.
  if (t_hashAsStored) f &= ~PF_HASHED;
  if (kind_ != 2) return 1;
  // An empty text for a secret or hashed parameter passes whatever the limits, so such a value can
  // be cleared.
  if (len == 0 && (f & PF_MASKED)) return 1;
  // For a hashed parameter the limits are compared with a length derived from the typed one: 13,
  // plus 11 for each further block of 8 characters. So 1 to 8 characters count as 13, 9 to 16 as
  // 24, and 17 as 35.
  if ((f & PF_HASHED) && len > 0) len = 13 + 11 * ((len - 1) / 8);
  const ParamLimits* l = limits();
  if (l == nullptr) return 1;
  return static_cast<int64_t>(len) >= l->min && static_cast<int64_t>(len) <= l->max;
}

int StringParam::store(const char* text, int length) {
  if (text == nullptr) return 0;
  size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  std::string_view t(text, len);
  uint32_t f = flags();
  if (t_hashAsStored) f &= ~PF_HASHED;
  // The "****" that getText shows for a masked value, or the hash mask for a hashed one, written
  // back means keep the stored value: the result is 1 and nothing changes.
  if ((f & PF_MASKED) && t == "****") return 1;
  if ((f & PF_HASHED) && t == kHashMask) return 1;
  if (hasControl(text, len)) return 0;
  Locked l(*this);
  bool changed;
  if (f & PF_HASHED) {
    // A hashed value is compared by checking the text against the stored hash (none when null_),
    // so retyping the same password leaves the mark alone.
    changed = !checkHash(text, static_cast<int>(len), null_ ? nullptr : text_.c_str());
  } else {
    changed = null_ || t != text_;
  }
  // An unchanged value still answers 1 without marking, so set reports its change class all the
  // same.
  if (!changed) return 1;
  if (f & PF_HASHED) {
    char* hash = hashText(text, static_cast<int>(len));
    // Only an empty text hashes to nothing; a text the hash cannot take
    // (over 32 characters) must not erase the stored one.
    if (hash == nullptr && len > 0) return 0;
    // hashText's result comes from malloc and is freed here; a null result, from an empty text,
    // sets null_.
    null_ = hash == nullptr;
    text_.assign(hash ? hash : "");
    std::free(hash);
  } else {
    null_ = false;
    text_.assign(t);
  }
  markModified();
  return 1;
}

int StringParam::getText(char* buffer, int size) {
  if (size <= 0 || buffer == nullptr) return 0;
  // The lock keeps text_ from being reassigned while it is copied out.
  Locked l(*this);
  if (null_ || text_.empty()) return copyOut(buffer, size, "", 0);
  // Secret and hashed values are shown only as "****", never as the stored text or hash; an empty
  // one shows as empty.
  if (flags() & PF_MASKED) return copyOut(buffer, size, "****", 4);
  if (flags() & PF_TRANSLATE) {
    const char* t = translate(text_.c_str());
    return copyOut(buffer, size, t, std::strlen(t));
  }
  return copyOut(buffer, size, text_.data(), text_.size());
}

int StringParam::getTextAt(uint32_t, char* buffer, int size) { return getText(buffer, size); }

// Writes the stored text unmasked, so a hashed parameter's file line holds its hash, which
// setStored takes back as it stands. An empty text writes nothing after " = ".
int StringParam::print(FILE* file) {
  Locked l(*this);
  if (text_.empty()) return 0;
  return static_cast<int>(std::fwrite(text_.data(), 1, text_.size(), file));
}

int StringParam::hasValue() {
  Locked l(*this);
  return !null_ && !text_.empty();
}

// The same masking as getText but without translation, copied under the lock.
int StringParam::getRaw(RawValue& out) {
  uint32_t f = flags();
  if (f & PF_NOTSERVED) return 0;
  Locked l(*this);
  if (null_ || text_.empty()) {
    out.setText("", 0);
  } else if (f & PF_MASKED) {
    out.setText("****", 4);
  } else {
    out.setText(text_.data(), text_.size());
  }
  return 1;
}

// Returns a copy made under the lock, so it stays valid whatever other tasks store later.
std::string StringParam::text() {
  Locked l(*this);
  if ((flags() & PF_TRANSLATE) && !null_ && !text_.empty()) return translate(text_.c_str());
  return text_;
}

// ------------------------------------------------------------------ P3List

P3List::P3List(const char* name, const char* defaultValue, int count, P3Option* options,
               uint32_t flags)
    : Param(name, count, options, flags), options_(options), selection_(kNone) {
  // kind_ holds the option count and limits_ the table. A default that is not in the table leaves
  // kNone.
  selection_.store(indexOf(defaultValue), std::memory_order_relaxed);
}

int32_t P3List::indexOf(const char* text) const {
  if (text == nullptr) return kNone;
  return indexOf(text, std::strlen(text));
}

// A linear search comparing exact bytes: case matters, unlike in is(), and the first of duplicate
// values wins.
int32_t P3List::indexOf(const char* text, size_t length) const {
  std::string_view t(text, length);
  for (int32_t i = 0; i < kind_; ++i) {
    if (t == options_[i].value) return i;
  }
  return kNone;
}

int P3List::validate(const char* text) {
  // A heading row of a grouped list is not a value.
  return text != nullptr && text != params_internal::kHeadingValue && indexOf(text) != kNone;
}

int P3List::store(const char* text, int length) {
  if (text == nullptr) return 0;
  size_t len = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // Here the heading is recognized by its text.
  if (std::string_view(text, len) == params_internal::kHeadingValue) return 0;
  int32_t index = indexOf(text, len);
  if (index == kNone) return 0;
  Locked l(*this);
  // Storing the selected value again leaves a pending change pending.
  if (selection_.load(std::memory_order_relaxed) != index) {
    selection_.store(index, std::memory_order_release);
    markModified();
  }
  return 1;
}

// For example, 0x10003 gives option 3's display text and 0x20003 its alternative. 0x30003 also
// gives the alternative, because bit 17 is tested first. 0x80010000 gives the display text of the
// selection.
int P3List::getTextAt(uint32_t selector, char* buffer, int size) {
  int column = 0;
  uint32_t index = selector;
  if (selector & 0x30000) {
    column = (selector & 0x20000) ? 2 : 1;
    index = selector & 0xffff;
  }
  Locked l(*this);
  // Under the lock, bit 31 replaces the index with the current selection and keeps the column.
  if (selector & 0x80000000u) index = static_cast<uint32_t>(selection());
  // kNone, or any index past the table, writes an empty string and returns 0.
  if (index >= static_cast<uint32_t>(kind_)) {
    std::fprintf(stderr, "ERROR P3List ill base idx:x%08x\n", index);
    copyOut(buffer, size, "", 0);
    return 0;
  }
  const P3Option& o = options_[index];
  const char* t = column == 0 ? o.value : column == 1 ? o.display : o.alternative;
  // Only display texts are translated; values and alternatives go out as stored.
  if (column == 1 && (flags() & PF_TRANSLATE)) t = translate(t);
  return copyOut(buffer, size, t, std::strlen(t));
}

// The selection's value text, reached through bit 31 of the selector.
int P3List::getText(char* buffer, int size) { return getTextAt(0x80000000u, buffer, size); }

// Writes the selection's value text, and nothing when none is selected.
int P3List::print(FILE* file) {
  return std::fprintf(file, "%s", value());
}

int P3List::hasValue() {
  int32_t s = selection();
  return s >= 0 && s < kind_;
}

// Refused when nothing is selected. With PF_SNMPTEXT the value text is served, otherwise the
// option index as a word.
int P3List::getRaw(RawValue& out) {
  if (flags() & PF_NOTSERVED) return 0;
  int32_t s = selection();
  if (s < 0 || s >= kind_) return 0;
  if (flags() & PF_SNMPTEXT) {
    out.setText(options_[s].value, std::strlen(options_[s].value));
  } else {
    out.setWord(s);
  }
  return 1;
}

int P3List::count() { return kind_; }

const char* P3List::value() const {
  int32_t s = selection();
  return s >= 0 && s < kind_ ? options_[s].value : "";
}

const char* P3List::displayText() const {
  int32_t s = selection();
  if (s < 0 || s >= kind_) return "";
  return (flags() & PF_TRANSLATE) ? translate(options_[s].display) : options_[s].display;
}

// Compared without regard to case against the selection's value text, so with no selection is("")
// answers 1.
int P3List::is(const char* text) const {
  return text != nullptr && strcasecmp(text, value()) == 0;
}

// texts is a list ended by a null pointer; the result is 1 at the first match.
int P3List::isAnyOf(const char* const* texts) const {
  if (texts == nullptr) return 0;
  for (; *texts != nullptr; ++texts) {
    if (is(*texts)) return 1;
  }
  return 0;
}
