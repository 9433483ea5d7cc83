#pragma once
// The template language of the web pages. A template is expanded in one pass over its file:
//   {name}                  a value (page variable, product or certificate data, parameter)
//   {?name}                 the value, or nothing when there is none
//   {#} {#name}             the loop index + 1; the element count of name
//   {.path}                 the template file /romfs/templates<path>, expanded in place
//   {[count]body}           body count times ({[name+N]..}, {[name-N]..}: first index N, -N)
//   {name?then|else}        then when the value is not empty ({~?odd|even}: by the loop index)
//   {name=text?then|else}   also '!' (differ), '<' and '>' (numbers); case is ignored
//   ML("text") Ml("text")   the translation of text, quoted and bare
// A backslash writes the next byte as it is; inside <script ...> blocks only the translation
// macros count. Loops read their body again for each round; an alternative not taken is
// skipped by counting braces. The reader takes the whole file into memory first (at most
// the most one expansion reads): the look-ahead after each '<' and each loop round then
// move in memory, not the file. The texts of template files stay in memory between
// expansions, each for as long as its file is the same: same file, size, modification and
// change time.
//
// A text is scanned once when it is read (and kept with it): where each run of plain bytes
// ends, and each construct's name and each macro's text. An expansion copies plain runs
// whole and takes names and macro texts from there; it reads byte by byte only where the
// read limit would end inside such a piece, so every page, cut short or not, is the same as
// the byte by byte reading gives.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

struct stat;

class HttpConnection;
struct ParsedTemplate;

// The loop index that means "no loop"; the "-" prefix adds kDisplayIndex to ask an option list
// for its display text.
constexpr int kNoLoop = INT32_MIN;
constexpr int kDisplayIndex = 0x10000;
// The room a page buffer keeps behind its output end for the overrun notice.
constexpr int kOverrunReserve = 1024;
// Stop character of the top level.
constexpr int kTopStop = 0xFF;

class TemplateReader {
public:
  // What the levels of one expansion share, includes too.
  struct Expansion {
    char* limit = nullptr;     // where ordinary output stops: one past the output end
    char* bufferEnd = nullptr; // the end of the reserve: nothing is ever written there or beyond
    int depth = 0;             // levels open now
    int64_t budget = 0;        // bytes the streams may still give
    int64_t readLimit = kMaxRead;  // the starting budget, at most kMaxRead; callers may give less
    bool ended = false;        // overrun or a limit: every level stops
    std::string value;         // room for one name's value, made once per expansion
  };

  // Expands the stream for the connection's names; it reads the stream whole (or takes the
  // text kept of its file) and closes it.
  TemplateReader(HttpConnection& connection, FILE* stream, Expansion* shared = nullptr);
  // The same for an open regular file whose status st the caller has just read: a text kept
  // of that file serves without the file being read again. The descriptor is closed.
  TemplateReader(HttpConnection& connection, int fd, const struct stat& st);
  // Expands a text kept of a template file (keptFile).
  TemplateReader(HttpConnection& connection, std::shared_ptr<const ParsedTemplate> kept);
  ~TemplateReader();
  TemplateReader(const TemplateReader&) = delete;
  TemplateReader& operator=(const TemplateReader&) = delete;

  // Drops the text: the expansion reads nothing more.
  void close();
  // Whether there is a text to read (false when the stream could not be read at all).
  bool opened() const { return open_; }

  // Expands up to the stop character or the end into output (null: skips), never past
  // outputEnd + kOverrunReserve; the bytes written. Passing outputEnd appends the overrun
  // notice once and ends every level.
  int expand(char* output, char* outputEnd, int index, int stop);

  // The value of one name for the loop index: its length, or negative when it cannot be
  // resolved. The text is terminated when the length is below size. escape is set when the
  // value is outside text that must be HTML-escaped on the page.
  int formatName(const char* name, int index, char* buffer, int size, bool* escape = nullptr);
  // A page variable's element count, else a parameter's or option list's.
  int countOf(const char* name);
  // Whether the stream goes on with text (not empty); the position is kept.
  bool lookingAt(std::string_view text);

  // For tests: how long a file must have stayed unchanged before its text is kept (2 s; a
  // negative time keeps every file); the texts kept are dropped. A file changed twice within
  // one tick of the file system's clock keeps its times, so a younger file is read each time.
  static void setSettleSeconds(int seconds);
  // For tests: the number of files whose text is kept.
  static size_t keptFiles();
  // The text kept of the file at path, which is unchanged since it was read: one status read
  // and no opening. Null when there is none; st is the file's status when it could be read.
  static std::shared_ptr<const ParsedTemplate> keptFile(const char* path, struct stat& st);

private:
  TemplateReader(HttpConnection& connection, std::shared_ptr<const ParsedTemplate> text, Expansion* shared);
  struct Level;
  int next();
  // Reads n bytes at once, as n calls of next() would, when the read limit allows all of them.
  bool take(size_t n);
  // The bytes from the position up to the next one that is not plain text.
  size_t plainRun();
  void seek(size_t at);
  void write(Level& level, char c);
  // The expansion's room for one name's value (made on first use), its text emptied.
  char* valueBuffer();
  void writeText(Level& level, const char* text, size_t length, bool escape);
  void macroStep(Level& level, int c);
  void flushHeld(Level& level);
  void translateMacro(Level& level);
  void construct(Level& level);
  void include(Level& level, const char* path);
  void loop(Level& level, std::string name);
  std::string comparand(int index, bool& complete);
  void skip(int stop);

  // Deepest nesting of constructs and includes, and the most one expansion reads.
  static constexpr int kMaxDepth = 32;
  static constexpr int64_t kMaxRead = int64_t(16) << 20;

  HttpConnection& connection_;
  std::shared_ptr<const ParsedTemplate> text_;  // the stream's bytes
  size_t at_ = 0;     // the next one to read
  size_t mark_ = 0;   // the first of the text's marks at or after at_ (or before it: behind)
  bool open_;
  Expansion own_;
  Expansion* shared_;
};
