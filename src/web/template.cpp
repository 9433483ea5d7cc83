#include "web/template.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.h"
#include "core/utils.h"
#include "platform/paths.h"
#include "web/httpd.h"
#include "web/httputil.h"

namespace {

constexpr int kValueSize = 2048;
constexpr int kMaxName = 254;
constexpr int kMaxComparand = 2047;
constexpr int kMaxMacro = 254;
constexpr int kMaxIncludeName = 239;
// What a loop round costs of the read budget besides its bytes: rounds of empty bodies must
// end as well.
constexpr int64_t kRoundCost = 512;
// What resolving a name costs of the read budget: a lookup in the page variables and the
// parameter table costs as much as reading some dozens of bytes, and a body of names in a loop
// must end as soon as one of plain text.
constexpr int64_t kNameCost = 64;
// What an include costs of it besides the bytes it reads: opening a file (or failing to) costs
// as much as reading hundreds of bytes, and a body of includes must end as soon as one of text.
constexpr int64_t kIncludeCost = 512;

// The characters that end a name ('?' too once it has a character).
bool endsName(int c) {
  switch (c) {
    case '}': case ']': case '<': case '>': case '=': case '!': case '\t': case '\n': return true;
    default: return false;
  }
}

// A name's trailing "-N" (a digit after its last '-'): removed, and the loop index N - 1.
void splitIndexSuffix(std::string& name, int& index) {
  const size_t dash = name.rfind('-');
  if (dash == std::string::npos || dash + 1 >= name.size() || !isdigit(uint8_t(name[dash + 1])))
    return;
  index = int(std::min<long>(strtol(name.c_str() + dash + 1, nullptr, 10), INT32_MAX)) - 1;
  name.erase(dash);
}

std::string decimal(int64_t n) { return std::to_string(n); }

// The bytes a run of plain text stops at: those the expansion acts on, and its stop characters.
bool marks(uint8_t c) {
  switch (c) {
    case '<': case '\\': case '{': case '}': case '|': case 'M': case 0: case kTopStop: return true;
    default: return false;
  }
}

}  // namespace

struct ParsedTemplate {
  // A construct's name as the expansion reads it after its '{'.
  struct Construct {
    uint32_t at;          // its '{'
    uint32_t after;       // past the byte that ended the name
    uint32_t name;        // in names: the name, at most kMaxName bytes, then a NUL
    uint32_t length;
    uint32_t base;        // in names: the name without its "-N" suffix (the name itself if none)
    uint32_t baseLength;
    int32_t index;        // the suffix's loop index
    bool indexed;         // whether the name has the suffix
    char end;
  };
  // The text of a translation macro, read after its '('.
  struct Macro {
    uint32_t at;          // its '('
    uint32_t after;       // past its closing ')'
    uint32_t text;        // in names, at most kMaxMacro bytes, then a NUL
    uint32_t length;
  };
  std::string text;
  std::vector<uint32_t> marks;  // the offsets of the bytes a plain run stops at, in order
  std::vector<Construct> constructs;  // every '{' whose name ends within the text, in order
  std::vector<Macro> macros;    // every "ML(" and "Ml(" whose text ends within the text, in order
  std::string names;

  size_t bytes() const {
    return text.size() + names.size() + marks.size() * sizeof(uint32_t) +
           constructs.size() * sizeof(Construct) + macros.size() * sizeof(Macro);
  }
  std::string_view name(uint32_t at, size_t length) const { return {names.data() + at, length}; }
  const Construct* constructAt(size_t at) const {
    const auto found = std::lower_bound(constructs.begin(), constructs.end(), at,
                                        [](const Construct& k, size_t a) { return k.at < a; });
    return found != constructs.end() && found->at == at ? &*found : nullptr;
  }
  const Macro* macroAt(size_t at) const {
    const auto found = std::lower_bound(macros.begin(), macros.end(), at,
                                        [](const Macro& m, size_t a) { return m.at < a; });
    return found != macros.end() && found->at == at ? &*found : nullptr;
  }
};

namespace {

// The text scanned for what its expansions need again and again (never reading past its end).
std::shared_ptr<const ParsedTemplate> parse(std::string text) {
  auto parsed = std::make_shared<ParsedTemplate>();
  ParsedTemplate& p = *parsed;
  p.text = std::move(text);
  const char* bytes = p.text.data();
  const size_t length = p.text.size();
  const auto* b = reinterpret_cast<const uint8_t*>(bytes);
  auto pooled = [&](std::string_view text) {
    const auto at = uint32_t(p.names.size());
    p.names.append(text);
    p.names += '\0';
    return at;
  };
  for (size_t i = 0; i < length; ++i) {
    if (!marks(b[i])) continue;
    p.marks.push_back(uint32_t(i));
    if (b[i] == '{') {
      // The name up to the byte that ends it, as the expansion reads it.
      size_t at = i + 1, kept = 0;
      for (; at < length && !endsName(b[at]) && !(b[at] == '?' && kept > 0); ++at)
        if (kept < size_t(kMaxName)) ++kept;
      if (at == length) continue;
      ParsedTemplate::Construct k{};
      k.at = uint32_t(i);
      k.after = uint32_t(at + 1);
      k.end = char(b[at]);
      std::string name(bytes + i + 1, kept);
      k.name = pooled(name);
      k.length = uint32_t(kept);
      k.base = k.name;
      k.baseLength = k.length;
      if (name != "#" && name != "~" && (name.empty() || name[0] != '#')) {
        int index = 0;
        const size_t whole = name.size();
        splitIndexSuffix(name, index);
        if (name.size() != whole) {
          k.base = pooled(name);
          k.baseLength = uint32_t(name.size());
          k.index = index;
          k.indexed = true;
        }
      }
      p.constructs.push_back(k);
    } else if (b[i] == 'M' && i + 2 < length && (b[i + 1] == 'L' || b[i + 1] == 'l') && b[i + 2] == '(') {
      // The macro's text: from past its opening quote to the next quote, up to the ')' that
      // closes its '('.
      size_t at = i + 3;
      if (at == length) continue;
      std::string text;
      if (b[at++] != ')') {
        int depth = 1;
        bool ended = false;
        for (; at < length; ++at) {
          if (b[at] == '(') ++depth;
          else if (b[at] == ')' && --depth == 0) break;
          if (ended) continue;
          if (b[at] == '"') ended = true;
          else if (text.size() < size_t(kMaxMacro)) text += char(b[at]);
        }
        if (at == length) continue;
        ++at;
      }
      p.macros.push_back({uint32_t(i + 2), uint32_t(at), pooled(text), uint32_t(text.size())});
    }
  }
  return parsed;
}

// ---- the texts kept of template files ----------------------------------------------------------

// A file larger than this is read for each expansion; when the texts kept would exceed the
// total, the oldest are dropped.
constexpr size_t kKeptFileMax = size_t(512) << 10;
constexpr size_t kKeptTotalMax = size_t(8) << 20;

struct KeptText {
  off_t size;
  timespec modified;
  timespec changed;
  std::atomic<uint64_t> use;  // the count of texts kept when it was last taken
  std::shared_ptr<const ParsedTemplate> text;
};

struct FileKey {
  dev_t device;
  ino_t inode;
  bool operator<(const FileKey& o) const { return device != o.device ? device < o.device : inode < o.inode; }
};

// Pages take texts side by side (shared); keeping and dropping them is exclusive.
std::shared_mutex keptMutex;
std::map<FileKey, KeptText> kept;  // guarded by keptMutex
size_t keptBytes = 0;
std::atomic<uint64_t> keptUses{0};
std::atomic<int> settleSeconds{2};

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool keptIs(const KeptText& k, const struct stat& st) {
  return k.size == st.st_size && sameTime(k.modified, st.st_mtim) && sameTime(k.changed, st.st_ctim);
}

std::shared_ptr<const ParsedTemplate> keptText(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return nullptr;
  {
    std::shared_lock lock(keptMutex);
    const auto found = kept.find({st.st_dev, st.st_ino});
    if (found == kept.end()) return nullptr;
    KeptText& k = found->second;
    if (keptIs(k, st)) {
      // Marked with the count of texts kept so far, written only when that has moved on:
      // every page takes its texts from every core, and a shared counter or mark written on
      // each take would move between the cores' caches each time.
      const uint64_t now = keptUses.load(std::memory_order_relaxed);
      if (k.use.load(std::memory_order_relaxed) != now) k.use.store(now, std::memory_order_relaxed);
      return k.text;
    }
  }
  // The file has changed: its text goes (unless another page has just kept the new one).
  std::lock_guard lock(keptMutex);
  const auto found = kept.find({st.st_dev, st.st_ino});
  if (found != kept.end() && !keptIs(found->second, st)) {
    keptBytes -= found->second.text->bytes();
    kept.erase(found);
  }
  return nullptr;
}

// Keeps the text read of a file whose status was st before and after the reading.
void keepText(const struct stat& st, const std::shared_ptr<const ParsedTemplate>& text) {
  const size_t size = text->text.size();
  if (!S_ISREG(st.st_mode) || size > kKeptFileMax || off_t(size) != st.st_size) return;
  if (!settledFile(st, settleSeconds.load(std::memory_order_relaxed))) return;
  std::lock_guard lock(keptMutex);
  while (keptBytes + text->bytes() > kKeptTotalMax && !kept.empty()) {
    auto oldest = std::min_element(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
      return a.second.use.load(std::memory_order_relaxed) < b.second.use.load(std::memory_order_relaxed);
    });
    keptBytes -= oldest->second.text->bytes();
    kept.erase(oldest);
  }
  auto [at, added] = kept.try_emplace({st.st_dev, st.st_ino});
  if (!added) keptBytes -= at->second.text->bytes();
  KeptText& k = at->second;
  k.size = st.st_size;
  k.modified = st.st_mtim;
  k.changed = st.st_ctim;
  k.use.store(keptUses.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  k.text = text;
  keptBytes += text->bytes();
}

// The text kept of the open regular file fd whose status is st, else its bytes read (null when
// it cannot be); the descriptor is closed.
std::shared_ptr<const ParsedTemplate> readText(int fd, const struct stat& st, int64_t most);

// The bytes of an open file (at most the most one expansion reads); the stream is closed.
std::shared_ptr<const ParsedTemplate> readText(FILE* stream, int64_t most) {
  struct stat before {};
  const bool file = fstat(fileno(stream), &before) == 0 && S_ISREG(before.st_mode);
  if (file) {
    if (auto text = keptText(before)) {
      fclose(stream);
      return text;
    }
  }
  std::string bytes;
  if (file && before.st_size > 0) bytes.reserve(size_t(std::min<int64_t>(before.st_size, most)));
  char chunk[4096];
  for (size_t n; bytes.size() < size_t(most) &&
                 (n = fread(chunk, 1, std::min(sizeof chunk, size_t(most) - bytes.size()), stream)) > 0;)
    bytes.append(chunk, n);
  auto text = parse(std::move(bytes));
  struct stat after {};
  if (file && fstat(fileno(stream), &after) == 0 && sameFile(before, after)) keepText(after, text);
  fclose(stream);
  return text;
}

std::shared_ptr<const ParsedTemplate> readText(int fd, const struct stat& st, int64_t most) {
  if (auto text = keptText(st)) {
    ::close(fd);
    return text;
  }
  FILE* stream = fdopen(fd, "r");
  if (!stream) {
    ::close(fd);
    return nullptr;
  }
  return readText(stream, most);
}

}  // namespace

void TemplateReader::setSettleSeconds(int seconds) {
  std::lock_guard lock(keptMutex);
  settleSeconds = seconds;
  kept.clear();
  keptBytes = 0;
}

std::shared_ptr<const ParsedTemplate> TemplateReader::keptFile(const char* path, struct stat& st) {
  return stat(path, &st) == 0 ? keptText(st) : nullptr;
}

size_t TemplateReader::keptFiles() {
  std::shared_lock lock(keptMutex);
  return kept.size();
}

struct TemplateReader::Level {
  char* start;
  char* pos;
  char* outputEnd;
  int index;
  int held = 0;          // letters the translation filter holds: "M", "ML" or "Ml"
  char second = 0;       // 'L' or 'l' once two are held
};

TemplateReader::TemplateReader(HttpConnection& connection, FILE* stream, Expansion* shared)
    : TemplateReader(connection, stream ? readText(stream, kMaxRead) : nullptr, shared) {}

TemplateReader::TemplateReader(HttpConnection& connection, int fd, const struct stat& st)
    : TemplateReader(connection, readText(fd, st, kMaxRead), nullptr) {}

TemplateReader::TemplateReader(HttpConnection& connection, std::shared_ptr<const ParsedTemplate> kept)
    : TemplateReader(connection, std::move(kept), nullptr) {}

TemplateReader::TemplateReader(HttpConnection& connection, std::shared_ptr<const ParsedTemplate> text,
                               Expansion* shared)
    : connection_(connection), text_(std::move(text)), open_(text_ != nullptr), shared_(shared ? shared : &own_) {}

TemplateReader::~TemplateReader() = default;

void TemplateReader::close() {
  open_ = false;
  text_.reset();
}

int TemplateReader::next() {
  if (!open_ || shared_->ended) return EOF;
  if (shared_->budget-- <= 0) {
    shared_->ended = true;
    return EOF;
  }
  return at_ < text_->text.size() ? uint8_t(text_->text[at_++]) : EOF;
}

bool TemplateReader::take(size_t n) {
  if (!open_ || shared_->ended || shared_->budget < int64_t(n)) return false;
  shared_->budget -= int64_t(n);
  at_ += n;
  return true;
}

size_t TemplateReader::plainRun() {
  const std::vector<uint32_t>& marks = text_->marks;
  while (mark_ < marks.size() && marks[mark_] < at_) ++mark_;
  return (mark_ < marks.size() ? marks[mark_] : text_->text.size()) - at_;
}

void TemplateReader::seek(size_t at) {
  at_ = at;
  const std::vector<uint32_t>& marks = text_->marks;
  mark_ = size_t(std::lower_bound(marks.begin(), marks.end(), at) - marks.begin());
}

bool TemplateReader::lookingAt(std::string_view text) {
  // After every '<' of a page: most tags differ at their first byte.
  const std::string& bytes = text_->text;
  return open_ && at_ < bytes.size() && bytes[at_] == text[0] && bytes.compare(at_, text.size(), text) == 0;
}

char* TemplateReader::valueBuffer() {
  // One buffer for the whole expansion: a name is resolved every few bytes of a page, and a
  // value's room made for each would cost more than reading those bytes.
  std::string& room = shared_->value;
  if (room.empty()) room.resize(kValueSize);
  room[0] = 0;
  return room.data();
}

void TemplateReader::write(Level& level, char c) {
  if (level.pos < shared_->limit) *level.pos++ = c;
}

void TemplateReader::writeText(Level& level, const char* text, size_t length, bool escape) {
  for (size_t i = 0; i < length && level.pos < shared_->limit; ++i) {
    const char c = text[i];
    const char* entity = escape ? htmlEntity(c) : nullptr;
    if (!entity) write(level, c);
    else
      for (; *entity; ++entity) write(level, *entity);
  }
}

int TemplateReader::expand(char* output, char* outputEnd, int index, int stop) {
  Expansion& e = *shared_;
  if (!e.limit) {
    // The top level: the buffer holds outputEnd + the reserve, its last byte the terminator.
    e.limit = outputEnd + 1;
    e.bufferEnd = outputEnd + kOverrunReserve - 1;
    e.budget = std::clamp<int64_t>(e.readLimit, 0, kMaxRead);
  }
  if (!output) {
    skip(stop);
    return 0;
  }
  if (e.ended) return 0;
  if (e.depth >= kMaxDepth) {
    e.ended = true;
    return 0;
  }
  ++e.depth;
  Level level{output, output, outputEnd, index};
  bool script = false;
  for (;;) {
    if (e.ended) break;
    if (level.pos > outputEnd) {
      // Once, into the reserve; then every level ends.
      char notice[80];
      const int n = snprintf(notice, sizeof notice, "\n<br>ERROR BUFFER OVERRUN?! (%d) <br>\n",
                             int(level.pos - level.start));
      for (int i = 0; i < n && level.pos < e.bufferEnd; ++i) *level.pos++ = notice[i];
      e.ended = true;
      break;
    }
    if (level.held == 0 && open_) {
      // Plain bytes, as many as the output's room and the read limit take, in one copy.
      const size_t n = std::min({plainRun(), size_t(e.limit - level.pos), size_t(std::max<int64_t>(e.budget, 0))});
      if (n > 0) {
        memcpy(level.pos, text_->text.data() + at_, n);
        level.pos += n;
        take(n);
        continue;
      }
    }
    const int c = next();
    if (c == EOF || c == stop) break;
    if (c == '<') {
      flushHeld(level);
      write(level, '<');
      if (script) script = !lookingAt("/script");
      else script = lookingAt("script ");
    } else if (script) {
      macroStep(level, c);
    } else if (c == '\\') {
      const int literal = next();
      if (literal == EOF) break;
      flushHeld(level);
      write(level, char(literal));
    } else if (c == '{') {
      flushHeld(level);
      construct(level);
    } else {
      macroStep(level, c);
    }
  }
  flushHeld(level);
  --e.depth;
  return int(level.pos - level.start);
}

void TemplateReader::flushHeld(Level& level) {
  if (level.held >= 1) write(level, 'M');
  if (level.held == 2) write(level, level.second);
  level.held = 0;
}

void TemplateReader::macroStep(Level& level, int c) {
  switch (level.held) {
    case 0:
      if (c == 'M') level.held = 1;
      else write(level, char(c));
      return;
    case 1:
      if (c == 'L' || c == 'l') {
        level.held = 2;
        level.second = char(c);
        return;
      }
      level.held = 0;
      write(level, 'M');
      write(level, char(c));
      return;
    default:
      if (c == '(') {
        level.held = 0;
        translateMacro(level);
        return;
      }
      flushHeld(level);
      write(level, char(c));
      return;
  }
}

void TemplateReader::translateMacro(Level& level) {
  const bool quoted = level.second == 'L';
  char text[kMaxMacro + 1];
  size_t length = 0;
  const ParsedTemplate::Macro* macro = text_->macroAt(at_ - 1);
  if (macro && take(macro->after - at_)) {
    length = macro->length;
    memcpy(text, text_->names.data() + macro->text, length);
  } else if (int c = next(); c != ')' && c != EOF) {  // the opening double quote
    int depth = 1;
    bool ended = false;
    while ((c = next()) != EOF) {
      if (c == '(') ++depth;
      else if (c == ')' && --depth == 0) break;
      if (ended) continue;
      if (c == '"') ended = true;
      else if (length < kMaxMacro) text[length++] = char(c);
    }
  }
  text[length] = 0;
  // An empty text would give the catalogue's header.
  const char* translated = length == 0 ? "" : getmuText(text);
  if (quoted) write(level, '"');
  writeText(level, translated, strlen(translated), false);
  if (quoted) write(level, '"');
}

void TemplateReader::skip(int stop) {
  int count = 0;
  if (open_ && !shared_->ended) {
    // From mark to mark: braces and bars are all marks.
    const std::vector<uint32_t>& marks = text_->marks;
    const std::string& text = text_->text;
    plainRun();
    size_t end = text.size() + 1;  // the text's end costs a read too
    for (size_t m = mark_; m < marks.size(); ++m) {
      const char c = text[marks[m]];
      if ((c == '}' && --count < 0 && stop == '}') || (c == '|' && count <= 0 && stop == '|')) {
        end = marks[m] + 1;
        break;
      }
      if (c == '{') ++count;
    }
    if (take(end - at_)) {
      if (at_ > text.size()) at_ = text.size();
    } else {
      shared_->ended = true;
    }
    return;
  }
  for (int c; (c = next()) != EOF;) {
    if (c == '{') {
      ++count;
    } else if (c == '}') {
      if (--count < 0 && stop == '}') return;
    } else if (c == '|' && count <= 0 && stop == '|') {
      return;
    }
  }
}

void TemplateReader::construct(Level& level) {
  // The name as the scan of the text found it, else (the read limit ends inside it, or the
  // text does) read here. Either way it is followed by a NUL.
  const ParsedTemplate::Construct* parsed = text_->constructAt(at_ - 1);
  std::string read;
  std::string_view name;
  int end;
  if (parsed && take(parsed->after - at_)) {
    name = text_->name(parsed->name, parsed->length);
    end = uint8_t(parsed->end);
  } else {
    parsed = nullptr;
    for (;;) {
      end = next();
      // The stream ends inside the construct: so does the expansion.
      if (end == EOF) return;
      if (endsName(end) || (end == '?' && !read.empty())) break;
      if (read.size() < kMaxName) read += char(end);
    }
    name = read;
  }
  if (name.empty() && (end == '\t' || end == '\n')) {
    write(level, '{');
    write(level, char(end));
    return;
  }
  if (!name.empty() && name[0] == '.') {
    if (name.size() <= kMaxIncludeName) include(level, name.data() + 1);
    return;
  }
  if (!name.empty() && name[0] == '[') {
    loop(level, std::string(name.substr(1)));
    return;
  }

  int index = level.index;
  if (parsed) {
    if (parsed->indexed) {
      name = text_->name(parsed->base, parsed->baseLength);
      index = parsed->index;
    }
  } else if (name != "#" && name != "~" && (name.empty() || name[0] != '#')) {
    splitIndexSuffix(read, index);
    name = read;
  }
  // The value stays where it was made (the expansion's value room for a name), never copied
  // for the common case of writing it out.
  char number[24];
  std::string braced;
  std::string_view value;
  bool escape = false;
  if (name == "#") {
    value = {number, size_t(std::to_chars(number, number + sizeof number, int64_t(index) + 1).ptr - number)};
  } else if (!name.empty() && name[0] == '#') {
    value = {number, size_t(std::to_chars(number, number + sizeof number, countOf(name.data() + 1)).ptr - number)};
  } else if (name != "~") {
    const bool optional = !name.empty() && name[0] == '?';
    char* buffer = valueBuffer();
    const int n = formatName(name.data() + (optional ? 1 : 0), index, buffer, kValueSize, &escape);
    if (n >= 0) {
      value = {buffer, size_t(std::min(n, kValueSize - 1))};
    } else if (!optional) {
      braced.append("{").append(name).append("}");
      value = braced;
      escape = false;
    }
  }

  bool test;
  switch (end) {
    case '}':
      writeText(level, value.data(), value.size(), escape);
      return;
    case '?':
      test = name == "~" ? (index & 1) != 0 : !value.empty();
      break;
    default: {
      // The comparand's names take the value room: the value is copied first.
      const std::string own(value);
      bool complete = false;
      const std::string other = comparand(index, complete);
      if (!complete) return;
      switch (end) {
        case '=': test = strcasecmp(own.c_str(), other.c_str()) == 0; break;
        case '!': test = strcasecmp(own.c_str(), other.c_str()) != 0; break;
        case '<': test = atol(own.c_str()) < atol(other.c_str()); break;
        case '>': test = atol(own.c_str()) > atol(other.c_str()); break;
        default: test = true; break;  // ']', tab, newline
      }
    }
  }
  if (test) {
    level.pos += expand(level.pos, level.outputEnd, index, '|');
    skip('}');
  } else {
    skip('|');
    level.pos += expand(level.pos, level.outputEnd, index, '}');
  }
}

std::string TemplateReader::comparand(int index, bool& complete) {
  std::string text;
  bool open = true;  // a name that yields nothing ends it
  auto append = [&](const char* bytes, size_t length) {
    if (open) text.append(bytes, std::min(length, size_t(std::max<int>(0, kMaxComparand - int(text.size())))));
  };
  auto appendValue = [&](const char* bytes, size_t length) {
    if (length == 0) open = false;
    append(bytes, length);
  };
  complete = false;
  for (;;) {
    int c = next();
    if (c == EOF) return text;
    if (c == '?') break;
    if (c == '#') {
      const std::string number = decimal(int64_t(index) + 1);
      append(number.data(), number.size());
      continue;
    }
    if (c == '{') {
      std::string name;
      while ((c = next()) != '}') {
        if (c == EOF) return text;
        if (name.size() < kMaxName) name += char(c);
      }
      if (!name.empty() && name[0] == '#') {
        const std::string count = decimal(countOf(name.c_str() + 1));
        appendValue(count.data(), count.size());
      } else {
        int at = index;
        splitIndexSuffix(name, at);
        if (!name.empty() && name[0] == '?') name.erase(0, 1);
        char* buffer = valueBuffer();
        const int n = formatName(name.c_str(), at, buffer, kValueSize);
        appendValue(buffer, n > 0 ? size_t(std::min(n, kValueSize - 1)) : 0);
      }
      continue;
    }
    if (c == '\\' && (c = next()) == EOF) return text;
    const char byte = char(c);
    append(&byte, 1);
  }
  complete = true;
  return text;
}

void TemplateReader::loop(Level& level, std::string name) {
  // A start this far out gives the same clamped indexes, and neither its sign nor a round
  // added to it can overflow.
  constexpr long kFar = long(1) << 40;
  int64_t start = 0;
  if (const size_t plus = name.find('+'); plus != std::string::npos) {
    start = std::clamp(atol(name.c_str() + plus + 1), -kFar, kFar);
    name.erase(plus);
  } else if (const size_t minus = name.find('-'); minus != std::string::npos) {
    start = -std::clamp(atol(name.c_str() + minus + 1), -kFar, kFar);
    name.erase(minus);
  }
  const int count = !name.empty() && isdigit(uint8_t(name[0])) ? atoi(name.c_str()) : countOf(name.c_str());
  if (count < 1) {
    skip('}');
    return;
  }
  const size_t body = at_;
  for (int round = 0; round < count && !shared_->ended; ++round) {
    seek(body);
    shared_->budget -= kRoundCost;
    const int index = int(std::clamp<int64_t>(start + round, INT32_MIN + 1, INT32_MAX));
    level.pos += expand(level.pos, level.outputEnd, index, '}');
  }
}

void TemplateReader::include(Level& level, const char* path) {
  shared_->budget -= kIncludeCost;
  // Templates name files of the template tree only.
  std::string clean = path;
  normalizePath(clean.data(), nullptr);
  clean.resize(strlen(clean.c_str()));
  const std::string file = platform::path("/romfs/templates" + clean);
  // An include unchanged since it was read is not opened again.
  struct stat st {};
  std::shared_ptr<const ParsedTemplate> text = keptFile(file.c_str(), st);
  if (!text) {
    FILE* stream = fopen(file.c_str(), "re");
    if (!stream) return;
    text = readText(stream, kMaxRead);
  }
  TemplateReader nested(connection_, std::move(text), shared_);
  level.pos += nested.expand(level.pos, level.outputEnd, kNoLoop, 0);
}

int TemplateReader::formatName(const char* name, int index, char* buffer, int size, bool* escape) {
  if (escape) *escape = false;
  shared_->budget -= kNameCost;
  if (index == -1) {
    fputs("ill value -1 for element?! ...fixed\n", stderr);
    index = kNoLoop;
  }
  if (name[0] == '$' && name[1] == '_') {
    const char* rest = name + 2;
    int n;
    if (*rest == '+' && isdigit(uint8_t(rest[1]))) {
      // The sum stops at the largest number rather than overflow.
      long long sum;
      if (__builtin_add_overflow(static_cast<long long>(index), atoll(rest + 1), &sum)) sum = LLONG_MAX;
      n = snprintf(buffer, size_t(size), "%lld", sum);
    } else if (isdigit(uint8_t(*rest))) {
      // A width that does not fit an int would wrap negative: unlimited padding to count.
      const int width = int(std::min(strtol(rest, nullptr, 10), 64L));
      n = snprintf(buffer, size_t(size), "%*.*d", width, width, index);
    } else {
      n = snprintf(buffer, size_t(size), "%d", index);
    }
    return std::min(n, size - 1);
  }
  if (name[0] == '_' && name[1] != '_') return connection_.resolveName(name + 1, kNoLoop, buffer, size, escape);
  // The display bit wraps like the index word it is added to (a loop may run up to INT32_MAX).
  if (name[0] == '-')
    return connection_.resolveName(name + 1, int(uint32_t(index) + kDisplayIndex), buffer, size, escape);
  return connection_.resolveName(name, index, buffer, size, escape);
}

int TemplateReader::countOf(const char* name) {
  shared_->budget -= kNameCost;
  return connection_.countOf(name);
}
