// The template tree in romfs/ held to what the engine and the server make of it. Each template
// is read the way the expansion reads it, both alternatives of every test and every loop body
// taken: braces, tests and constructs must mean what their author meant, marked texts must be
// translatable, names must exist (parameters, resolver names, includes), and an upload form
// must put its file first. Every page of the table is then expanded for product 353 in German
// and in English. Each finding names its file and line.
#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils.h"
#include "pages/pagetable.h"
#include "params/param.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/files.h"
#include "web/access.h"
#include "web/httpd.h"
#include "web/httputil.h"
#include "web/template.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t npos = std::string::npos;
// The engine's limits: a name, a marked text, an include's name with its '.'.
constexpr size_t kMaxName = 254;
constexpr size_t kMaxMarked = 254;
constexpr size_t kMaxInclude = 239;
// The least room a page buffer gives beyond the template's size (models of up to six ports).
constexpr size_t kLeastAllowance = 57344;

std::string sourceDir() {
  const char* s = std::getenv("PMX_SOURCE_DIR");
  return s ? s : ".";
}

using pmxtest::slurp;

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isdigit(uint8_t(c)); });
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isIdentifier(std::string_view s) {
  return !s.empty() && isalpha(uint8_t(s[0])) &&
         std::all_of(s.begin(), s.end(), [](char c) { return isalnum(uint8_t(c)) || c == '_'; });
}

// A po file's quoted text, its escapes undone.
std::string poText(std::string_view line) {
  std::string out;
  const size_t open = line.find('"');
  const size_t close = line.rfind('"');
  if (open == npos || close <= open) return out;
  for (size_t i = open + 1; i < close; ++i) {
    if (line[i] != '\\' || i + 1 >= close) {
      out += line[i];
      continue;
    }
    switch (line[++i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: out += line[i];
    }
  }
  return out;
}

// msgid -> msgstr of a catalogue source; fuzzy entries and those with a context are left out,
// as gettext finds neither for a plain lookup.
std::map<std::string, std::string> readCatalogue(const fs::path& po) {
  std::map<std::string, std::string> texts;
  std::istringstream in(slurp(po));
  std::string id, str, *field = nullptr;
  bool fuzzy = false, context = false;
  auto finish = [&] {
    if (field && !fuzzy && !context && !id.empty()) texts.emplace(id, str);
    id.clear();
    str.clear();
    field = nullptr;
    fuzzy = context = false;
  };
  for (std::string line; std::getline(in, line);) {
    if (startsWith(line, "#,") && line.find("fuzzy") != npos) {
      if (field == &str) finish();
      fuzzy = true;
    } else if (startsWith(line, "msgctxt")) {
      if (field == &str) finish();
      context = true;
      field = nullptr;
    } else if (startsWith(line, "msgid ")) {
      if (field == &str) finish();
      id = poText(line);
      field = &id;
    } else if (startsWith(line, "msgstr ")) {
      str = poText(line);
      field = &str;
    } else if (startsWith(line, "\"") && field) {
      *field += poText(line);
    } else if (line.empty() && field == &str) {
      finish();
    }
  }
  if (field == &str) finish();
  return texts;
}

// What templates may name, and where they are.
struct Known {
  fs::path templates;                                 // romfs/templates
  std::set<std::string> params;                       // every parameter of every product
  std::map<std::string, std::pair<int, int>> families;  // prefix ("zem_tag_") -> member range
  std::map<std::string, std::string> german;          // the German catalogue

  static Known load(const std::string& top) {
    Known k;
    k.templates = top + "/romfs/templates";
    std::istringstream defs(slurp(top + "/src/params/paramdefs.txt"));
    for (std::string line; std::getline(defs, line);) {
      if (!startsWith(line, "param ")) continue;
      std::string name;
      std::istringstream(line.substr(6)) >> name;
      const size_t range = name.find("..");
      if (range == npos) {
        k.params.insert(name);
        continue;
      }
      // PREFIX<first>..<last>
      size_t digits = range;
      while (digits > 0 && isdigit(uint8_t(name[digits - 1]))) --digits;
      k.families[name.substr(0, digits)] = {atoi(name.c_str() + digits), atoi(name.c_str() + range + 2)};
    }
    k.german = readCatalogue(top + "/romfs/locale/de.po");
    return k;
  }

  bool isParameter(const std::string& name) const {
    if (params.count(name)) return true;
    for (const auto& [prefix, range] : families) {
      if (name == prefix && prefix.back() == '_') return true;
      if (name.size() > prefix.size() && startsWith(name, prefix) && allDigits(name.substr(prefix.size()))) {
        const int n = atoi(name.c_str() + prefix.size());
        if (n >= range.first && n <= range.second) return true;
      }
    }
    return false;
  }
};

struct Finding {
  int line;
  std::string what;
};

// One template, read as the expansion reads it. Every construct's alternatives are both
// followed, and each region a test or loop may skip is also read the way skipping reads it
// (counting braces only): the two must end at the same character.
class TemplateLint {
public:
  TemplateLint(const Known& known, std::string text) : known_(known), t_(std::move(text)) {
    lineStarts_.push_back(0);
    for (size_t i = 0; i < t_.size(); ++i)
      if (t_[i] == '\n') lineStarts_.push_back(i + 1);
  }

  std::vector<Finding> run() {
    countBraces();
    expand(0, kNoStop, npos);
    checkForms();
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) { return a.line < b.line; });
    return findings_;
  }

private:
  static constexpr int kNoStop = -1;

  // The translation filter's held letters: "M", then "ML" or "Ml", and where the 'M' is.
  struct Filter {
    int held = 0;
    size_t at = 0;
  };

  int lineOf(size_t pos) const {
    return int(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), pos) - lineStarts_.begin());
  }
  void report(size_t pos, std::string what) { findings_.push_back({lineOf(pos), std::move(what)}); }
  bool lookingAt(size_t pos, std::string_view text) const { return t_.compare(pos, text.size(), text) == 0; }
  std::string excerpt(size_t pos, size_t before, size_t after) const {
    const size_t from = pos > before ? pos - before : 0;
    std::string s = t_.substr(from, pos - from + after);
    std::replace(s.begin(), s.end(), '\n', ' ');
    return s;
  }

  // Skipping counts '{' and '}' and nothing else, escapes and script blocks included.
  void countBraces() {
    std::vector<size_t> open;
    for (size_t i = 0; i < t_.size(); ++i) {
      if (t_[i] == '{') {
        open.push_back(i);
      } else if (t_[i] == '}') {
        if (open.empty()) report(i, "this '}' has no '{': braces do not balance as skipping counts them");
        else open.pop_back();
      }
    }
    for (size_t at : open) report(at, "this '{' has no '}': braces do not balance as skipping counts them");
  }

  // Where skipping from pos ends: the '}' that takes the count below 0, or the first '|' at a
  // count of 0 or below; npos at the end.
  size_t skipTo(size_t pos, int stop) const {
    int count = 0;
    for (; pos < t_.size(); ++pos) {
      const char c = t_[pos];
      if (c == '{') ++count;
      else if (c == '}' && --count < 0 && stop == '}') return pos;
      else if (c == '|' && count <= 0 && stop == '|') return pos;
    }
    return npos;
  }

  // One level from pos to its stop character: the stop's position, npos at the end. test is
  // the '{' of the test whose then-part this is.
  size_t expand(size_t pos, int stop, size_t test) {
    bool script = false;
    Filter filter;
    while (pos < t_.size()) {
      const size_t at = pos;
      const uint8_t c = uint8_t(t_[pos++]);
      if (c == stop) return at;
      if (c == '<') {
        filter.held = 0;
        script = script ? !lookingAt(pos, "/script") : lookingAt(pos, "script ");
      } else if (script) {
        pos = filterStep(filter, c, pos);
      } else if (c == '\\') {
        filter.held = 0;
        if (++pos > t_.size()) return npos;
      } else if (c == '{') {
        filter.held = 0;
        if ((pos = construct(at)) == npos) return npos;
      } else {
        if (c == '}' && stop == '|')
          report(test, "the test has no '|' before the '}' of line " + std::to_string(lineOf(at)) +
                           ", which is written as text");
        else if (c == '}')
          report(at, "this '}' closes no construct and is written as text (a brace of a style sheet "
                     "or script belongs in a raw file or a <script ...> block)");
        pos = filterStep(filter, c, pos);
      }
    }
    return npos;
  }

  // The translation filter over one character (pos is behind it): where reading goes on.
  size_t filterStep(Filter& f, uint8_t c, size_t pos) {
    switch (f.held) {
      case 0:
        if (c == 'M') f = {1, pos - 1};
        return pos;
      case 1:
        f.held = c == 'L' || c == 'l' ? 2 : 0;
        return pos;
      default:
        f.held = 0;
        return c == '(' ? macro(f.at, pos) : pos;
    }
  }

  // The macro whose 'M' is at m, its '(' behind pos - 1, read as the engine reads it: the
  // character after '(', then the text up to a '"', then on to the ')' that balances.
  size_t macro(size_t m, size_t pos) {
    const std::string shown = excerpt(m, 7, pos - m + 12);
    if (pos >= t_.size()) {
      report(m, "the file ends in the translation macro: \"" + shown + "\"");
      return pos;
    }
    const char first = t_[pos++];
    std::string text;
    bool ended = false;
    size_t quote = npos, close = npos;
    int depth = 1;
    if (first == ')') {
      close = pos - 1;
    } else {
      while (pos < t_.size()) {
        const char c = t_[pos++];
        if (c == '(') ++depth;
        else if (c == ')' && --depth == 0) {
          close = pos - 1;
          break;
        }
        if (ended) continue;
        if (c == '"') {
          ended = true;
          quote = pos - 1;
        } else {
          text += c;
        }
      }
    }
    const bool inWord = m > 0 && (isalnum(uint8_t(t_[m - 1])) || t_[m - 1] == '_');
    if (first != '"' || !ended || close != quote + 1 || text.empty() || inWord) {
      std::string what = "\"" + shown + "\" starts the translation macro, which must be ML(\"text\") or "
                         "Ml(\"text\") with the closing parenthesis right after the quote";
      if (inWord) what += "; inside a word it starts it too (innerHTML( does)";
      report(m, what);
      return close == npos ? t_.size() : close + 1;
    }
    if (text.size() > kMaxMarked) {
      report(m, "a marked text of " + std::to_string(text.size()) + " characters is cut to " +
                    std::to_string(kMaxMarked) + " and so never translated: \"" + text.substr(0, 40) +
                    "...\"");
    } else if (auto it = known_.german.find(text); it == known_.german.end() || it->second.empty()) {
      report(m, "no German translation in romfs/locale/de.po of \"" + text + "\"");
    }
    return close + 1;
  }

  // The construct whose '{' is at open: where reading goes on behind it, npos at the end.
  size_t construct(size_t open) {
    size_t pos = open + 1;
    std::string name;
    int end = 0;
    for (;;) {
      if (pos >= t_.size()) {
        report(open, "the file ends inside this construct's name");
        return npos;
      }
      end = uint8_t(t_[pos++]);
      if ((end != 0 && strchr("}]<>=!\t\n", end)) || (end == '?' && !name.empty())) break;
      if (name.size() < kMaxName) name += char(end);
    }
    // A brace at a line end is written as it is.
    if (name.empty() && (end == '\t' || end == '\n')) return pos;
    if (!name.empty() && name[0] == '.') {
      include(open, name, end);
      return pos;
    }
    if (!name.empty() && name[0] == '[') return loop(open, name.substr(1), end, pos);
    value(open, name, end);
    if (end == '}') return pos;
    if (end != '?') {
      if (!strchr("=!<>", end))
        report(open, "{" + name + " ends at " + (end == ']' ? "']'" : "a tab or line end") +
                         ", which reads a comparand up to '?': not a value, test or comparison");
      if ((pos = comparand(pos)) == npos) {
        report(open, "the comparison {" + name + "... has no '?'");
        return npos;
      }
    }
    return alternatives(open, pos);
  }

  // then-part up to '|', else-part up to '}', each as expanded and as skipped.
  size_t alternatives(size_t open, size_t pos) {
    const size_t bar = section(open, pos, '|', open, "the test's then-part", "the test has no '|'");
    if (bar == npos) return npos;
    const size_t close =
        section(open, bar + 1, '}', npos, "the test's else-part", "the test's else-part has no closing '}'");
    return close == npos ? npos : close + 1;
  }

  // Expands from `from` up to `stop` and reports where skipping the same text would end
  // elsewhere: the position of `stop`, npos (reported as `missing`) when there is none.
  size_t section(size_t open, size_t from, int stop, size_t test, const std::string& what,
                 const std::string& missing, const char* skipped = "skipped") {
    const size_t end = expand(from, stop, test);
    if (end == npos) {
      report(open, missing);
      return npos;
    }
    if (const size_t at = skipTo(from, stop); at != end)
      report(open, what + " ends at " + place(end) + ", but " + skipped + " it ends " + where(at));
    return end;
  }

  std::string where(size_t pos) const {
    return pos == npos ? "at the end of the file" : "at " + place(pos);
  }
  std::string place(size_t pos) const {
    const int line = lineOf(pos);
    const size_t column = pos - lineStarts_[size_t(line - 1)] + 1;
    return "line " + std::to_string(line) + " column " + std::to_string(column);
  }

  size_t loop(size_t open, const std::string& spec, int end, size_t body) {
    if (end != ']') report(open, "the loop {[" + spec + " must end its count with ']'");
    std::string count = spec;
    size_t split = count.find('+');
    if (split == npos) split = count.find('-');
    if (split != npos) {
      if (!allDigits(count.substr(split + 1)))
        report(open, "the loop {[" + spec + "] starts at a number: {[count+N]...}");
      count.erase(split);
    }
    if (!count.empty() && isdigit(uint8_t(count[0]))) {
      if (!allDigits(count)) report(open, "the loop count \"" + count + "\" is neither a number nor a name");
    } else {
      countName(open, count);
    }
    const size_t close = section(open, body, '}', npos, "the loop's body", "the loop's body has no closing '}'",
                                 "skipped (a count below 1)");
    return close == npos ? npos : close + 1;
  }

  // The comparand up to '?': the position behind it, npos at the end.
  size_t comparand(size_t pos) {
    while (pos < t_.size()) {
      const size_t at = pos;
      const char c = t_[pos++];
      if (c == '?') return pos;
      if (c == '\\') {
        ++pos;
      } else if (c == '{') {
        const size_t close = t_.find('}', pos);
        if (close == npos) return npos;
        std::string name = t_.substr(pos, close - pos);
        pos = close + 1;
        if (!name.empty() && name[0] == '#') {
          countName(at, name.substr(1));
        } else {
          dropIndexSuffix(name);
          if (!name.empty() && name[0] == '?') name.erase(0, 1);
          valueName(at, name, name);
        }
      }
    }
    return npos;
  }

  // A final "-N" selects loop index N - 1.
  static void dropIndexSuffix(std::string& name) {
    const size_t dash = name.rfind('-');
    if (dash != npos && dash + 1 < name.size() && isdigit(uint8_t(name[dash + 1]))) name.erase(dash);
  }

  void value(size_t open, const std::string& name, int end) {
    if (name == "#") return;
    if (name == "~") {
      if (end != '?') report(open, "{~ is the test of an odd loop index: {~?odd|even}");
      return;
    }
    if (!name.empty() && name[0] == '#') {
      countName(open, name.substr(1));
      return;
    }
    std::string n = name;
    dropIndexSuffix(n);
    if (!n.empty() && n[0] == '?') n.erase(0, 1);
    valueName(open, n, name);
  }

  // A name as the resolver gets it: the loop index forms, then one '_' or '-' prefix.
  void valueName(size_t at, std::string n, const std::string& shown) {
    if (startsWith(n, "$_")) {
      const std::string rest = n.substr(2);
      if (!rest.empty() && !allDigits(rest) && !(rest[0] == '+' && allDigits(rest.substr(1))))
        report(at, "\"" + shown + "\" is none of the loop index forms $_, $_N and $_+N");
      return;
    }
    if (n.size() > 1 && n[0] == '_' && n[1] != '_') n.erase(0, 1);
    else if (!n.empty() && n[0] == '-') n.erase(0, 1);
    if (!isIdentifier(n)) {
      report(at, "'{' starts a construct here, but \"" + shown +
                     "\" is not a name, include, loop or test (a brace of a style sheet or script "
                     "belongs in a raw file or a <script ...> block)");
      return;
    }
    if (isupper(uint8_t(n[0]))) {
      if (startsWith(n, "LBS_CFG_") && !isFeature(n.substr(8)))
        report(at, "\"" + n + "\" names no feature of the table");
      return;
    }
    if (!known_.isParameter(n) && !isResolverName(n))
      report(at, "\"" + n + "\" is neither a parameter of any product nor a name the resolver knows");
  }

  // What countOf counts: a page variable's "name#", a family or a parameter.
  void countName(size_t at, const std::string& name) {
    if (!isIdentifier(name)) {
      report(at, "\"" + name + "\" is not a name to count");
      return;
    }
    if (!isupper(uint8_t(name[0])) && !known_.isParameter(name) && !isHandlerVariable(name))
      report(at, "\"" + name + "\" is neither a parameter nor a family of any product: its count is 0");
  }

  static bool isFeature(const std::string& name) {
    if (name.empty()) return false;
    for (const FeatureEntry& f : featureTable)
      if (strncasecmp(f.name, name.c_str(), name.size()) == 0) return true;
    return false;
  }

  // The page variables with lower-case names that the configuration pages' handlers set.
  static bool isHandlerVariable(const std::string& n) {
    static const std::set<std::string> names = {
        "current_time", "params", "bonjour_current", "ipv6_addrlist_", "ipv6_gatelist_",
        "emails_in", "emails_spam", "emails_instat", "emails_inerr", "emails_out",
        "emails_outstat", "emails_outerr", "emails_next", "wifi_curstat", "wifi_curname",
        "wifi_curspeed", "wifi_curlevel", "wifi_levpic", "wifilpic_", "wifilname_", "wifilname",
        "wifiltitle_", "wifilcrypt_", "wifiltype_", "wifilset_"};
    return names.count(n) != 0;
  }

  static bool isResolverName(const std::string& n) {
    if (n == "lang" || n == "paramsname_" || n == "paramsvalue_" || isHandlerVariable(n)) return true;
    using Getter = int (*)(const char*, char*, size_t);
    static constexpr std::pair<const char*, Getter> kIdentity[] = {
        {"prodpa_", getProductParam}, {"softpa_", getSoftwareInfo}, {"firmpa_", getFirmwareParam}};
    for (const auto& [prefix, getter] : kIdentity) {
      if (!startsWith(n, prefix)) continue;
      char text[256];
      getter(n.c_str() + 7, text, sizeof text);
      return strstr(text, "2Do") == nullptr;
    }
    for (const char* kind : {"self_", "ClPub_", "ClPrv_", "mime_", "ca_", "requ_"}) {
      const std::string prefix = std::string("cert") + kind;
      if (n.size() > prefix.size() && startsWith(n, prefix)) return true;
    }
    return false;
  }

  void include(size_t open, const std::string& name, int end) {
    if (end != '}') report(open, "the include {" + name + " must end with '}'");
    if (name.size() > kMaxInclude) {
      report(open, "an include path longer than " + std::to_string(kMaxInclude - 1) +
                       " characters is never opened");
      return;
    }
    std::string path = name.substr(1);
    normalizePath(path.data(), nullptr);
    path.resize(strlen(path.c_str()));
    const fs::path file = known_.templates.string() + path;
    if (!fs::is_regular_file(file)) {
      report(open, "the include \"" + name.substr(1) + "\" does not exist (romfs/templates" + path + ")");
    } else if (!path.ends_with(".html")) {
      report(open, "the include \"" + name.substr(1) + "\" is not an \".html\" file: asked for by its URL, "
                   "it would be served as it is, its source shown");
    }
  }

  // A tag's attributes from pos to end, names and values in lower case.
  std::map<std::string, std::string> attributes(size_t pos, size_t end) const {
    std::map<std::string, std::string> attrs;
    auto lower = [](std::string s) {
      std::transform(s.begin(), s.end(), s.begin(), [](char c) { return char(tolower(uint8_t(c))); });
      return s;
    };
    auto blank = [&] { return pos < end && isspace(uint8_t(t_[pos])); };
    while (pos < end) {
      while (blank() || (pos < end && t_[pos] == '/')) ++pos;
      const size_t name = pos;
      while (pos < end && !isspace(uint8_t(t_[pos])) && t_[pos] != '=' && t_[pos] != '/') ++pos;
      if (pos == name) break;
      const std::string key = lower(t_.substr(name, pos - name));
      while (blank()) ++pos;
      std::string value;
      if (pos < end && t_[pos] == '=') {
        ++pos;
        while (blank()) ++pos;
        const char quote = pos < end && (t_[pos] == '"' || t_[pos] == '\'') ? t_[pos++] : 0;
        const size_t from = pos;
        while (pos < end && (quote ? t_[pos] != quote : !isspace(uint8_t(t_[pos])))) ++pos;
        value = t_.substr(from, pos - from);
        if (quote && pos < end) ++pos;
      }
      attrs.emplace(key, lower(value));
    }
    return attrs;
  }

  // Fields of a form with a file: the file first, then at most the pass phrase, which the
  // certificate import reads from the upload's last part.
  void checkForms() {
    struct Field {
      size_t at;
      bool file;
      bool passPhrase;  // a password or text input
    };
    std::vector<Field> fields;
    size_t form = npos;
    auto finish = [&] {
      const auto file = std::find_if(fields.begin(), fields.end(), [](const Field& f) { return f.file; });
      if (file != fields.end()) {
        const std::string at = " (form of line " + std::to_string(lineOf(form)) + ")";
        for (auto f = fields.begin(); f != file; ++f)
          report(f->at, "a field before the file field" + at + ": the upload's file must be its first part");
        for (auto f = file + 1; f != fields.end(); ++f)
          if (f != file + 1 || !f->passPhrase)
            report(f->at, "a field after the file field" + at + " other than one pass phrase field "
                          "(password or text): the import reads its pass phrase from the last part");
      }
      fields.clear();
      form = npos;
    };
    for (size_t pos = t_.find('<'); pos != npos; pos = t_.find('<', pos + 1)) {
      size_t end = pos + 1;
      const bool closing = end < t_.size() && t_[end] == '/';
      if (closing) ++end;
      std::string tag;
      while (end < t_.size() && isalpha(uint8_t(t_[end]))) tag += char(tolower(uint8_t(t_[end++])));
      if (tag.empty()) continue;
      // The tag's end: a '>' outside quotes and constructs.
      char quote = 0;
      int braces = 0;
      for (; end < t_.size(); ++end) {
        const char c = t_[end];
        if (quote) quote = c == quote ? 0 : quote;
        else if (c == '"' || c == '\'') quote = c;
        else if (c == '{') ++braces;
        else if (c == '}') --braces;
        else if (c == '>' && braces <= 0) break;
      }
      if (tag == "form") {
        if (closing || form != npos) finish();
        if (!closing) form = pos;
        continue;
      }
      const bool field = tag == "input" || tag == "select" || tag == "textarea" || tag == "button";
      if (closing || form == npos || !field) continue;
      const std::map<std::string, std::string> attrs = attributes(pos + 1 + tag.size(), end);
      const std::string type = attrs.count("type") ? attrs.at("type") : tag == "input" ? "text" : "";
      const bool file = tag == "input" && type == "file";
      // Only named fields are sent; buttons that do not submit never are.
      if (!file && (!attrs.count("name") || type == "button" || type == "reset")) continue;
      fields.push_back({pos, file, tag == "input" && (type == "password" || type == "text")});
    }
    if (form != npos) finish();
  }

  const Known& known_;
  const std::string t_;
  std::vector<size_t> lineStarts_;
  std::vector<Finding> findings_;
};

// Files whose name normalizePath would read a language suffix from ("/style_v2.css").
bool takenForLanguage(const std::string& path) {
  std::string served = path;
  char language[3] = {};
  normalizePath(served.data(), language);
  return strlen(served.c_str()) != path.size();
}

bool isTemplate(const fs::path& file) { return file.extension() == ".html" || file.extension() == ".htm"; }

// Every file under romfs/templates as its path there ("/help/body.html").
std::vector<std::string> treeFiles(const fs::path& templates) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(templates))
    if (entry.is_regular_file()) files.push_back("/" + entry.path().lexically_relative(templates).string());
  std::sort(files.begin(), files.end());
  return files;
}

// A private appliance root: the tree with the compiled catalogues and product 353's identity,
// parameters at their defaults, the manager over the program's page table.
class RomfsLint : public testing::Test {
protected:
  static void SetUpTestSuite() {
    try {
      root_ = temp_.emplace("pmx-romfslint.").path();
    } catch (const std::exception& e) {
      error_ = std::string("no temporary folder: ") + e.what();
      return;
    }
    const std::string top = sourceDir();
    const auto recursive = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    std::error_code ec;
    fs::copy(top + "/romfs", root_ + "/romfs", recursive, ec);
    if (!ec) fs::copy(PMX_CATALOGUES, root_ + "/romfs/locale", recursive, ec);
    if (!ec) fs::copy(top + "/tests/fixtures/products/353", root_, recursive, ec);
    if (ec || !fs::exists(root_ + "/romfs/locale/de/LC_MESSAGES/pmx.mo")) {
      error_ = "cannot make the root from " + top + " (PMX_SOURCE_DIR) and " + PMX_CATALOGUES + ": " +
               ec.message();
      return;
    }
    platform::setRoot(root_);
    if (productParams().product_id != 353) {
      error_ = "the root is not product 353";
      return;
    }
    ptable::build();
    setRuntimeEnv();
    initTranslations();
    webManager = new WebAccessManager(PageTable, kPageRows);
    known_ = new Known(Known::load(top));
  }

  // A failure in the suite's set-up fails every test (CTest would count a skip as a pass).
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static void TearDownTestSuite() {
    delete webManager.exchange(nullptr);
    delete known_;
    setLanguage("");
    ptable::destroyAll();
    platform::setRoot("/");
    temp_.reset();
  }

  static std::vector<Finding> lint(const std::string& text) { return TemplateLint(*known_, text).run(); }

  static inline std::optional<pmxtest::TempDir> temp_;
  static std::string root_;
  static std::string error_;
  static Known* known_;
};

std::string RomfsLint::root_;
std::string RomfsLint::error_;
Known* RomfsLint::known_ = nullptr;

TEST_F(RomfsLint, EveryTemplateReadsAsMeant) {
  const std::vector<std::string> files = treeFiles(known_->templates);
  ASSERT_FALSE(files.empty());
  for (const std::string& file : files) {
    if (takenForLanguage(file))
      ADD_FAILURE() << "romfs/templates" << file << ":1: the name ends in \"_\", a non-digit and one "
                    << "character before its extension, which a request path takes for a language";
    if (!isTemplate(file)) continue;
    for (const Finding& f : lint(slurp(known_->templates.string() + file)))
      ADD_FAILURE() << "romfs/templates" << file << ":" << f.line << ": " << f.what;
  }
}

// The lint itself: each fault it is there for, in a template of its own, is found on its line.
TEST_F(RomfsLint, FindsEachFault) {
  struct Case {
    const char* text;
    int line;
    const char* finding;  // a part of the finding's text
  };
  const Case cases[] = {
      {"<p>{sys_name}</p>\n<p>x}</p>\n", 2, "closes no construct"},
      {"{sys_name?<b>yes</b>}\n<p>a|b</p>\n", 1, "no '|' before the '}' of line 1"},
      {"<p>{sys_name?yes}</p>\n", 1, "has no '|'"},
      {"{sys_name?Ml(\"Help\")\n|no}\n{http_allowed=on?\\{|}\n", 3,
       "ends at line 3 column 20, but skipped it ends"},
      {"{[3]<b>\\}</b>}\n", 1, "ends at line 1 column 14, but skipped"},
      {"<style>\np { color: red; }\n</style>\n", 2, "not a name, include, loop or test"},
      {"<script>\nfunction f() {\n  return 1;\n}\n</script>\n", 4, "closes no construct"},
      {"<script>if (a) { b(); }</script>\n", 1, "not a name, include, loop or test"},
      {"<script type=\"text/javascript\">\nx.innerHTML(\"y\");\n</script>\n", 2, "inside a word"},
      {"<p>Ml(Help)</p>\n", 1, "translation macro"},
      {"<p>Ml()</p>\n<p>x}</p>\n", 2, "closes no construct"},
      {"<p>Ml(\"Help (\")</p>\n", 1, "translation macro"},
      {"<p>Ml(\"Not a text of the catalogue\")</p>\n", 1, "no German translation"},
      {"<p>{sys_nmae}</p>\n", 1, "\"sys_nmae\" is neither a parameter"},
      {"<p>{zem_tag_21}</p>\n", 1, "\"zem_tag_21\" is neither"},
      {"<p>{prodpa_no_such_key}</p>\n", 1, "neither a parameter"},
      {"{[usb_nosuch_]x}\n", 1, "its count is 0"},
      {"{lang={sys_nmae}?a|b}\n", 1, "\"sys_nmae\""},
      {"<p>{LBS_CFG_NOSUCH?a|b}</p>\n", 1, "names no feature"},
      {"\n{./inc/nosuch.html}\n", 2, "does not exist"},
      {"{./style/pmx.css}\n", 1, "not an \".html\" file"},
      {"<form method=\"post\">\n<input type=\"hidden\" name=\"a\" value=\"1\">\n"
       "<input type=\"file\" name=\"f\">\n</form>\n",
       2, "before the file field"},
      {"<form method=\"post\">\n<input type=\"file\" name=\"f\">\n<input type=\"password\" name=\"p\">\n"
       "<input type=\"submit\" name=\"go\">\n</form>\n",
       4, "after the file field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<Finding> found = lint(c.text);
    const bool hit = std::any_of(found.begin(), found.end(), [&](const Finding& f) {
      return f.line == c.line && f.what.find(c.finding) != npos;
    });
    EXPECT_TRUE(hit) << [&] {
      std::string all;
      for (const Finding& f : found) all += "\n  " + std::to_string(f.line) + ": " + f.what;
      return "found instead:" + all;
    }();
  }
  // What the tree does on purpose passes.
  for (const char* good : {
           "{[zem_tag_+1]<input name=\"zem_tag_{$_}\" value=\"{zem_tag_}\">}\n",
           "{[language]<option value=\"{language}\" {language={_language}?selected|}>{-language}</option>}\n",
           "<script type=\"text/javascript\">\nfunction f() { return ML(\"Help\"); }\n</script>\n",
           "<p>{?sys_name}{#}{#zem_tag_}{~?odd|even}{$_3}{zem_tag_-2}{lang=de?Deutsch|Other}</p>\n",
           "<form method=\"post\"><input type=\"file\" name=\"f\"><input type=\"password\" name=\"p\">"
           "<input type=\"submit\" value=\"go\"></form>\n",
       }) {
    SCOPED_TRACE(good);
    for (const Finding& f : lint(good)) ADD_FAILURE() << f.line << ": " << f.what;
  }
  EXPECT_TRUE(takenForLanguage("/style/pmx_v2.css"));
  EXPECT_FALSE(takenForLanguage("/style/pmx_2.css"));
  EXPECT_FALSE(takenForLanguage("/help/helpde.html"));
}

// The expanded page: the overrun notice, and "{" with a name character outside script blocks.
void checkPage(const std::string& page, const std::string& label) {
  if (page.find("ERROR BUFFER OVERRUN") != npos) ADD_FAILURE() << label << ": the page overran its buffer";
  int line = 1;
  bool script = false;
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\n') ++line;
    if (page.compare(i, 7, "<script") == 0) script = true;
    else if (page.compare(i, 9, "</script>") == 0) script = false;
    else if (!script && page[i] == '{' && i + 1 < page.size() &&
             (isalnum(uint8_t(page[i + 1])) || strchr("_.$#?~[-", page[i + 1])))
      ADD_FAILURE() << label << ", line " << line << " of the page: a construct is left: \""
                    << page.substr(i, 40) << "\"";
  }
}

// A page expanded from stream as the program expands it, with the least room any model gives.
std::string expandPage(HttpConnection& request, FILE* stream, size_t templateSize) {
  std::string buffer(templateSize + kLeastAllowance, '\0');
  TemplateReader reader(request, stream);
  char* end = buffer.data() + buffer.size() - kOverrunReserve;
  const int n = reader.expand(buffer.data(), end, kNoLoop, kTopStop);
  buffer.resize(size_t(std::max(n, 0)));
  return buffer;
}

TEST_F(RomfsLint, EveryPageExpandsWhole) {
  WebAccessManager& manager = *webManager.load();
  auto* language = static_cast<P3List*>(ptable::find("language"));
  ASSERT_NE(language, nullptr);
  std::map<std::string, std::map<std::string, std::string>> expanded;  // page -> language -> text
  for (const char* code : {"de", "en"}) {
    SCOPED_TRACE(code);
    const int32_t option = language->indexOf(code);
    ASSERT_NE(option, P3List::kNone);
    setLanguage(language->options()[option].alternative);
    auto request = [&](int index) {
      auto r = std::make_unique<HttpConnection>(nullptr);
      memcpy(r->langCode, code, 3);
      r->pageIndex = index;
      r->setPageInfo();
      manager.checkAccess(index, *r);
      return r;
    };
    for (int index = 0; index < manager.rows(); ++index) {
      const std::string path = manager.row(index).path;
      if (manager.row(index).kind != 0 || !path.ends_with(".html")) continue;
      const std::string file = platform::path("/romfs/templates" + path);
      FILE* stream = fopen(file.c_str(), "re");
      // A page without its template yet is not found.
      if (!stream) continue;
      auto r = request(index);
      const std::string page = expandPage(*r, stream, size_t(fs::file_size(file)));
      checkPage(page, path + " (" + code + ")");
      expanded[path][code] = page;
    }
    // The pages the manager shows for any row: the message and the way to HTTPS.
    for (bool redirector : {false, true}) {
      auto r = request(0);
      const int result = redirector ? manager.showRedirector(*r, true) : manager.showMessage(*r, "Saved.");
      ASSERT_EQ(result & 0xff, BUFFER_READ);
      FILE* stream = fdopen(result >> 8, "r");
      ASSERT_NE(stream, nullptr);
      const std::string page = expandPage(*r, stream, 0);
      const std::string label = redirector ? "the redirector" : "the message page";
      checkPage(page, label + " (" + code + ")");
      expanded[label][code] = page;
      EXPECT_NE(page.find("</html>"), npos) << page;
    }
  }
  EXPECT_GT(expanded.size(), 2u);
  // The German catalogue was in use.
  for (const auto& [page, languages] : expanded) EXPECT_NE(languages.at("de"), languages.at("en")) << page;
}

}  // namespace
