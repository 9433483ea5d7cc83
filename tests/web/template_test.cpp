// The template language as pages see it, for product 353 in German: golden pages (page
// variables, parameters, template files, template, expected page), the name resolver in its
// order, HTML escaping, the end of the page buffer and the limits of one expansion, and
// requests switching the language while others expand their pages.
#include "web/template.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/utils.h"
#include "maint/certstore.h"
#include "pages/pagetable.h"
#include "params/param.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "support/product_root.h"
#include "web/access.h"
#include "web/httpd.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPageSize = 65536;

// ---- the appliance root -------------------------------------------------------------------

// One root for the whole run: product 353's identity files, the template tree the tests
// write, the German catalogue of the build and the French test catalogue, and the web
// manager over the basic page table.
class AppRoot : public pmxtest::ProductRoot {
public:
  AppRoot() : ProductRoot("353") {}

  void TearDown() override {
    delete webManager.exchange(nullptr);
    ProductRoot::TearDown();
  }

  fs::path path;
  std::string productName;

protected:
  void ready() override {
    path = root();
    fs::create_directories(path / "romfs/templates");
    fs::create_directories(path / "flash");
    const std::pair<const char*, std::string> catalogues[] = {
        {"de", PMX_ROMFS_LOCALE "/de/LC_MESSAGES/pmx.mo"},
        {"fr", PMX_TEST_LOCALE "/fr/LC_MESSAGES/pmx.mo"},
    };
    for (const auto& [lang, mo] : catalogues) {
      const fs::path to = path / "romfs/locale" / lang / "LC_MESSAGES";
      fs::create_directories(to);
      fs::copy_file(mo, to / "pmx.mo");
    }
    ASSERT_EQ(productParams().product_id, 353u);
    productName = productParams().product_name;
    initTranslations();
    webManager = new WebAccessManager(PageTable, kPageRows);
  }
};

AppRoot* const appRoot = static_cast<AppRoot*>(testing::AddGlobalTestEnvironment(new AppRoot));

// Writes a file of the template tree.
void putTemplate(const std::string& path, const std::string& text) {
  const fs::path file = appRoot->path / ("romfs/templates" + path);
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

// A request as a page's handler leaves it, without a connection, for a page in lang.
std::unique_ptr<HttpConnection> request(const char* lang = "de") {
  auto c = std::make_unique<HttpConnection>(nullptr);
  snprintf(c->langCode, sizeof c->langCode, "%s", lang);
  return c;
}

// Expands a file of the template tree as a page is expanded, into a buffer of exactly size
// bytes (AddressSanitizer sees any write past it). The page, which is terminated inside.
std::string expandFile(HttpConnection& c, const std::string& path, size_t size = kPageSize) {
  FILE* stream = fopen(platform::path("/romfs/templates" + path).c_str(), "re");
  EXPECT_NE(stream, nullptr) << path;
  if (!stream) return "";
  std::unique_ptr<char[]> buffer(new char[size]());
  TemplateReader reader(c, stream);
  const int n = reader.expand(buffer.get(), buffer.get() + size - kOverrunReserve, kNoLoop, kTopStop);
  EXPECT_GE(n, 0);
  EXPECT_LT(size_t(n), size);
  if (n < 0 || size_t(n) >= size) return "";
  EXPECT_EQ(buffer[size_t(n)], '\0');
  return std::string(buffer.get(), size_t(n));
}

std::string expandText(HttpConnection& c, const std::string& text, size_t size = kPageSize) {
  putTemplate("/page.html", text);
  return expandFile(c, "/page.html", size);
}

void setParam(const std::string& name, const std::string& value) {
  Param* p = ptable::find(name.c_str());
  ASSERT_NE(p, nullptr) << name;
  p->set(value.c_str(), -1);
  char back[1100] = {};
  p->getText(back, sizeof back);
  ASSERT_EQ(std::string(back), value) << name << " refused the value";
}

std::string resolve(HttpConnection& c, const char* name, int index, int size = 2048) {
  std::vector<char> buffer(size_t(size), '#');
  const int n = c.resolveName(name, index, buffer.data(), size);
  EXPECT_GE(n, 0) << name;
  EXPECT_LT(n, size) << name;
  if (n < 0 || n >= size) return "(bad length)";
  return std::string(buffer.data(), size_t(n));
}

// The overrun notice at the end of a page and the number of bytes it reports, with the text
// before it; -1 when the page does not end with one.
int noticeAt(const std::string& page, std::string* before) {
  static const std::string head = "\n<br>ERROR BUFFER OVERRUN?! (";
  static const std::string tail = ") <br>\n";
  *before = page;
  const size_t at = page.rfind(head);
  if (at == std::string::npos || page.size() < tail.size() ||
      page.compare(page.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  const std::string number = page.substr(at + head.size(), page.size() - tail.size() - at - head.size());
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return -1;
  *before = page.substr(0, at);
  return std::stoi(number);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class Templates : public testing::Test {
protected:
  void SetUp() override {
    // Default parameters of product 353, its own name, German translations.
    ptable::destroyAll();
    setRuntimeEnv();
    snprintf(productParams().product_name, sizeof productParams().product_name, "%s",
             appRoot->productName.c_str());
    setLanguage("de_DE.UTF-8");
  }
  void TearDown() override {
    snprintf(productParams().product_name, sizeof productParams().product_name, "%s",
             appRoot->productName.c_str());
  }
};

// ---- golden pages ---------------------------------------------------------------------------

// A golden case is one file of sections, each opened by a marker line: "--- vars" and
// "--- params" hold name=value lines (page variables, parameters), "--- file <path>" a file of
// the template tree, "--- template" the page's template and "--- page" the expected page. A
// section's text runs up to the next marker; its last line end is not part of it. Lines before
// the first marker describe the case. Every case runs for product 353 with its default
// parameters, the page language "de" and the German catalogue.
struct GoldenCase {
  std::vector<std::pair<std::string, std::string>> vars;
  std::vector<std::pair<std::string, std::string>> params;
  std::vector<std::pair<std::string, std::string>> files;
  std::string templateText;
  std::string page;
};

std::vector<std::pair<std::string, std::string>> assignments(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

GoldenCase readGolden(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  GoldenCase g;
  std::string marker;
  std::string text;
  auto finish = [&] {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (marker == "vars") g.vars = assignments(text);
    else if (marker == "params") g.params = assignments(text);
    else if (marker.rfind("file ", 0) == 0) g.files.emplace_back(marker.substr(5), text);
    else if (marker == "template") g.templateText = text;
    else if (marker == "page") g.page = text;
    else if (!marker.empty()) ADD_FAILURE() << file << ": unknown section " << marker;
    text.clear();
  };
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\n', at);
    end = end == std::string::npos ? bytes.size() : end + 1;
    const std::string line = bytes.substr(at, end - at);
    at = end;
    if (line.rfind("--- ", 0) == 0) {
      finish();
      marker = line.substr(4, line.size() - 4 - (line.back() == '\n' ? 1 : 0));
    } else if (!marker.empty()) {
      text += line;
    }
  }
  finish();
  return g;
}

std::vector<std::string> goldenFiles() {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(PMX_GOLDEN_DIR))
    if (entry.path().extension() == ".txt") files.push_back(entry.path().stem().string());
  std::sort(files.begin(), files.end());
  return files;
}

class GoldenPages : public Templates, public testing::WithParamInterface<std::string> {};

TEST_P(GoldenPages, Expand) {
  const GoldenCase g = readGolden(fs::path(PMX_GOLDEN_DIR) / (GetParam() + ".txt"));
  ASSERT_FALSE(g.templateText.empty());
  for (const auto& [path, text] : g.files) putTemplate(path, text);
  for (const auto& [name, value] : g.params) setParam(name, value);
  auto c = request();
  for (const auto& [name, value] : g.vars) c->setVar(name.c_str(), value.c_str(), 0);
  EXPECT_EQ(expandText(*c, g.templateText), g.page);
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenPages, testing::ValuesIn(goldenFiles()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

// ---- names ----------------------------------------------------------------------------------

TEST_F(Templates, NamesResolveInTheirOrder) {
  snprintf(productParams().product_name, sizeof productParams().product_name, "myBox-20");
  setParam("sys_name", "stored");
  setParam("zem_tag_1", "port one");
  setParam("zem_tag_2", "port two");
  auto c = request();
  c->host = "192.0.2.10";
  c->refreshTarget = "/start.html";
  c->refreshDelay = -3;
  // Fixed names come before page variables, page variables before parameters.
  c->setVar("lang", "xx", 0);
  c->setVar("LBS_CFG_ZTAGS", "variable", 0);
  c->setVar("sys_name", "shadow", 0);
  c->setVar("zem_tag_2", "shadow two", 0);
  c->setVar("Known", "page", 0);

  Param* first = ptable::visibleAt(0, 3);
  ASSERT_NE(first, nullptr);
  char firstValue[1100] = {};
  first->getText(firstValue, sizeof firstValue);
  const int visible = ptable::countVisible(3);

  struct Row {
    const char* name;
    int index;
    int size;
    std::string expected;
  };
  const Row rows[] = {
      {"lang", kNoLoop, 2048, "de"},
      {"MetaAutoRefresh", kNoLoop, 2048,
       "<meta http-equiv=\"refresh\" content=\"3; url=https://192.0.2.10/start_de.html\"/>\n"},
      {"MetaAutoRefresh", kNoLoop, 128, ""},  // too small: an upper-case name that is not set
      {"ChopProd", kNoLoop, 2048, "myBox"},
      {"ChoPro", kNoLoop, 2048, "Box"},
      {"ChoPro", kNoLoop, 33, "Box"},
      {"ChoPro", kNoLoop, 32, ""},
      {"LBS_CFG_ZTAGS", kNoLoop, 2048, "1"},
      {"LBS_CFG_ztags", kNoLoop, 2048, "1"},
      {"LBS_CFG_WLAN", kNoLoop, 2048, ""},  // 353 has no wireless
      {"LBS_CFG_NOSUCH", kNoLoop, 2048, ""},
      {"Known", kNoLoop, 2048, "page"},
      {"sys_name", kNoLoop, 2048, "shadow"},
      {"zem_tag_", 2, 2048, "shadow two"},
      {"zem_tag_", 1, 2048, "port one"},
      {"zem_tag_", kNoLoop, 2048, ""},
      {"NoSuch", kNoLoop, 2048, ""},
      {"paramsname_", 0, 2048, first->name()},
      {"paramsvalue_", 0, 2048, firstValue},
      {"paramsname_", kNoLoop, 2048, ""},
      {"paramsname_", visible, 2048, ""},
      {"prodpa_product_id", kNoLoop, 2048, "353"},
      {"prodpa_product_name", kNoLoop, 2048, "myBox-20"},
      {"prodpa_nosuch", kNoLoop, 2048, " -- 2Do --"},
      {"softpa_version", kNoLoop, 2048, "0"},  // no software image in the root
      {"firmpa_firmware_version", kNoLoop, 2048, "12"},
      {"firmpa_compat_level", kNoLoop, 4, "3"},
      {"language", 1, 2048, "de"},
      {"language", 1 + kDisplayIndex, 2048, "Deutsch"},
      {"language", kNoLoop, 2048, "en"},
      {"language", kNoLoop + kDisplayIndex, 2048, "English"},
      {"nosuch", kNoLoop, 2048, ""},
      {"nosuch_", 3, 2048, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.index) + " into " +
                 std::to_string(row.size));
    EXPECT_EQ(resolve(*c, row.name, row.index, row.size), row.expected);
  }
  char buffer[8];
  EXPECT_EQ(c->resolveName(nullptr, kNoLoop, buffer, sizeof buffer), -1);
}

TEST_F(Templates, PageVariablesByNameAndLoopIndex) {
  auto c = request();
  // Set in this order: the first of a name wins, also against a later spelling of its index.
  c->setVar("ip007", "seven", 0);
  c->setVar("ip7", "later seven", 0);
  c->setVar("ab12", "twelve", 0);
  c->setVar("ipx3", "not a loop name", 0);
  c->setVar("big99999999999", "beyond any index", 0);
  c->setVar("max2147483647", "the last index", 0);
  c->setVar("plain", "first", 0);
  c->setVar("plain", "second", 0);
  c->setVar("line\nbreak", "stored with its break", 0);
  c->setVar("42", "digits alone", 0);
  struct Row {
    const char* name;
    int index;
    const char* expected;  // null: not set
  } rows[] = {
      {"ip", 7, "seven"},          {"ip0", 7, "seven"},       {"ip00", 7, "seven"},
      {"ip007", -1, "seven"},      {"ip7", -1, "later seven"}, {"ip", -1, nullptr},
      {"ip", 70, nullptr},         {"ab", 12, "twelve"},       {"ab1", 2, "twelve"},
      {"a", 12, nullptr},          {"ab12", 0, nullptr},       {"ipx", 3, "not a loop name"},
      {"ip", 3, nullptr},          {"big", 2147483647, nullptr}, {"max", 2147483647, "the last index"},
      {"plain", -1, "first"},      {"plain", 0, nullptr},      {"line<br>\nbreak", -1, "stored with its break"},
      {"line\nbreak", -1, nullptr}, {"", 42, "digits alone"}, {"4", 2, "digits alone"},
      {"42", -1, "digits alone"},  {"", -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(row.index));
    const char* value = c->pageVar(row.name, row.index);
    if (!row.expected) EXPECT_EQ(value, nullptr) << value;
    else EXPECT_STREQ(value, row.expected);
  }
  c->clearVars();
  EXPECT_EQ(c->pageVar("plain"), nullptr);
  EXPECT_EQ(c->pageVar("ip", 7), nullptr);
  c->setVar("plain", "after clearing", 0);
  EXPECT_STREQ(c->pageVar("plain"), "after clearing");
}

// The next request on a kept connection starts with none of the last one's variables, although
// it takes over their area and table.
TEST_F(Templates, KeptConnectionsNextRequestStartsWithoutVariables) {
  auto first = request();
  for (int i = 0; i < 200; ++i) first->setVarAt("row_", i, "first request");
  first->setVar("plain", "first request", 0);
  HttpConnection next(*first);
  EXPECT_EQ(next.pageVar("plain"), nullptr);
  EXPECT_EQ(next.pageVar("row_", 7), nullptr);
  EXPECT_EQ(next.pageVar("row_7"), nullptr);
  EXPECT_EQ(next.varCount("row_"), -1);
  next.setVar("row_7", "next request", 0);
  EXPECT_STREQ(next.pageVar("row_", 7), "next request");
  EXPECT_EQ(next.pageVar("row_", 8), nullptr);
}

TEST_F(Templates, KeptTemplateTextsFollowTheirFiles) {
  auto c = request();
  // A file written just now is read again for every expansion.
  const size_t before = TemplateReader::keptFiles();
  putTemplate("/young.html", "young");
  EXPECT_EQ(expandText(*c, "<{./young.html}>"), "<young>");
  EXPECT_EQ(TemplateReader::keptFiles(), before);

  TemplateReader::setSettleSeconds(-1);
  EXPECT_EQ(TemplateReader::keptFiles(), 0u);
  struct Restore {
    ~Restore() { TemplateReader::setSettleSeconds(2); }
  } restore;
  putTemplate("/kept/part.html", "one");
  const std::string page = "<{./kept/part.html}|{./kept/part.html}>";
  EXPECT_EQ(expandText(*c, page), "<one|one>");
  EXPECT_EQ(TemplateReader::keptFiles(), 2u);  // the page and its include
  EXPECT_EQ(expandText(*c, page), "<one|one>");
  EXPECT_EQ(TemplateReader::keptFiles(), 2u);

  // Changed in place, replaced by another file, removed: each expansion sees the file as it is.
  putTemplate("/kept/part.html", "three");
  EXPECT_EQ(expandText(*c, page), "<three|three>");
  const fs::path part = appRoot->path / "romfs/templates/kept/part.html";
  putTemplate("/kept/other.html", "other");
  fs::rename(appRoot->path / "romfs/templates/kept/other.html", part);
  EXPECT_EQ(expandText(*c, page), "<other|other>");
  fs::remove(part);
  EXPECT_EQ(expandText(*c, page), "<|>");
  EXPECT_EQ(expandText(*c, "<{./kept/part.html}>"), "<>");
}

TEST_F(Templates, ProductNameShortForms) {
  struct Case {
    const char* product;
    const char* chopProd;
    const char* choPro;
  };
  const Case cases[] = {
      {"myBox-20", "myBox", "Box"},
      {"myX", "myX", "X"},
      {"my-1", "my", "my"},       // two letters left: kept
      {"Box 353", "Box ", "Box "},
      {"A1-2b", "A1-2b", "A1-2b"},  // no trailing run of digits
      {"2020", "", ""},
  };
  auto c = request();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.product);
    snprintf(productParams().product_name, sizeof productParams().product_name, "%s", k.product);
    EXPECT_EQ(resolve(*c, "ChopProd", kNoLoop), k.chopProd);
    EXPECT_EQ(resolve(*c, "ChoPro", kNoLoop), k.choPro);
  }
}

// ---- escaping -------------------------------------------------------------------------------

TEST_F(Templates, OutsideTextsAreEscapedHandlerMarkupIsNot) {
  snprintf(productParams().product_name, sizeof productParams().product_name, "my<Box>-2");
  auto c = request();
  c->setVar("Markup", "<b>x</b>\nline", 0);
  c->setVarEscaped("SessUsr", "<i>\"a\"&'\nb");
  EXPECT_EQ(expandText(*c, "{Markup}|{SessUsr}|{ChopProd}|{prodpa_product_name}"),
            "<b>x</b><br>\nline|&lt;i&gt;&quot;a&quot;&amp;&#39;<br>\nb|my&lt;Box&gt;|my&lt;Box&gt;-2");
  // Texts with nothing to escape, or the special characters at either end; breaks in a row.
  c->setVarAtEscaped("Owner", 3, "plain owner");
  c->setVarAtEscaped("Owner", 4, "'quoted&");
  c->setVar("Lines", "\n\nend\n", 0);
  EXPECT_EQ(expandText(*c, "{Owner3}|{Owner4}|{Lines}"), "plain owner|&#39;quoted&amp;|<br>\n<br>\nend<br>\n");
}

TEST_F(Templates, CertificateAttributesAreEscaped) {
  if (system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl(1)";
  const std::string flash = (appRoot->path / "flash").string();
  const std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-days 30 -subj '/CN=box<1>&co/O=Lab' -keyout '" + flash +
                           "/cert_pkey.pem' -out '" + flash + "/cert_srv.pem' >/dev/null 2>&1";
  ASSERT_EQ(system(make.c_str()), 0);
  ASSERT_EQ(loadCertInfo(CERT_SELF), 1);
  auto c = request();
  EXPECT_EQ(resolve(*c, "certself_cn", kNoLoop), "box<1>&co");
  EXPECT_EQ(expandText(*c, "{certself_cn}|{certself_on}|{certnosuch_cn}|{certself_cn=box<1>&co?raw|}"),
            "box&lt;1&gt;&amp;co|Lab||raw");
  CertRequest::release();
}

// ---- the end of the buffer and the limits -----------------------------------------------------

TEST_F(Templates, OverrunEndsInsideTheBuffer) {
  constexpr size_t kSize = 8192;
  // Ordinary output fills the buffer up to and including its output end.
  const size_t room = kSize - kOverrunReserve + 1;
  const std::string big(2047, 'v');
  const std::string amps(64, '&');
  std::string ampsEscaped;
  for (size_t i = 0; i < amps.size(); ++i) ampsEscaped += "&amp;";
  setParam("sys_name", amps);
  struct Construct {
    const char* text;
    std::string value;
    bool topLevel;  // written by the page's own level, which counts the whole page
  };
  const Construct constructs[] = {
      {"{Big}", big, true},
      {"{sys_name}", ampsEscaped, true},
      {"ML(\"Help\")", "\"Hilfe\"", true},
      {"{[1]{_Big}}", big, false},
      {"{Big?{Big}|}", big, false},
  };
  for (const Construct& k : constructs) {
    const size_t n = k.value.size();
    // Up to the end, one past it, starting at the last byte before the reserve, and after it.
    for (const size_t fill : {room - n - 2, room - n - 1, room - n, room - 2, room - 1, room}) {
      SCOPED_TRACE(std::string(k.text) + " after " + std::to_string(fill));
      auto c = request();
      c->setVar("Big", big.c_str(), 0);
      const std::string filler(fill, 'f');
      const std::string full = filler + k.value + "t";
      const std::string page = expandText(*c, filler + k.text + "t", kSize);
      std::string text;
      const int reported = noticeAt(page, &text);
      if (full.size() < room) {
        EXPECT_EQ(reported, -1);
        EXPECT_EQ(text, full);
      } else {
        EXPECT_EQ(text, full.substr(0, room));
        EXPECT_GE(reported, 0);
        if (k.topLevel) {
          EXPECT_EQ(reported, int(room));
        }
      }
    }
  }
}

TEST_F(Templates, OverrunNoticeOnceAcrossLevels) {
  putTemplate("/inc/flood.html", "{[100000]abcdefgh}");
  const char* templates[] = {
      "{[3]{[3]{[100000]abcdefgh}}}tail",
      "{[5]{./inc/flood.html}}tail",
      "{lang?{[3]{lang?{[100000]x}|}}|}tail",
      "{NoSuch?|{[2]{./inc/flood.html}{./inc/flood.html}}}tail",
  };
  for (const char* t : templates) {
    SCOPED_TRACE(t);
    auto c = request();
    const std::string page = expandText(*c, t, 16384);
    EXPECT_EQ(occurrences(page, "ERROR BUFFER OVERRUN"), 1u);
    std::string text;
    EXPECT_GE(noticeAt(page, &text), 0);
    EXPECT_EQ(text.size(), 16384u - kOverrunReserve + 1);
    EXPECT_EQ(text.find("tail"), std::string::npos);
  }
}

TEST_F(Templates, EveryExpansionEnds) {
  putTemplate("/self.html", "a{./self.html}b");
  auto c = request();
  const std::string self = expandFile(*c, "/self.html");
  EXPECT_FALSE(self.empty());
  EXPECT_LE(self.size(), 32u);
  EXPECT_EQ(self.find_first_not_of('a'), std::string::npos) << self;

  putTemplate("/loops.html", "{[2]{./loops.html}{./self.html}}");
  EXPECT_EQ(expandFile(*c, "/loops.html").find_first_not_of('a'), std::string::npos);

  std::string deep;
  for (int i = 0; i < 30; ++i) deep += "{[1]";
  deep += "x";
  deep += std::string(30, '}');
  EXPECT_EQ(expandText(*c, deep + "after"), "xafter");
  std::string deeper;
  for (int i = 0; i < 40; ++i) deeper += "{lang?";
  deeper += "x";
  for (int i = 0; i < 40; ++i) deeper += "|}";
  EXPECT_EQ(expandText(*c, deeper + "after").find('x'), std::string::npos);

  // Rounds of empty bodies, and of bodies that read without writing.
  EXPECT_EQ(expandText(*c, "before{[999]{[999]{[999]}}}after"), "before");
  EXPECT_EQ(expandText(*c, "{[999]{[999]{[999]{?nosuch}}}}after"), "");
  EXPECT_EQ(expandText(*c, "{[2147483647]{[2147483647]}}after"), "");

  // A body of names costs more than its bytes: one 'x' a round, far fewer rounds than the
  // bytes alone would allow (16 MiB / 8.5 KiB, about 1970).
  std::string names = "{[100000]x";
  for (int i = 0; i < 2000; ++i) names += "{?a}";
  const std::string page = expandText(*c, names + "}", 65536);
  EXPECT_GT(page.size(), 50u);
  EXPECT_LT(page.size(), 200u);
  // So does a body of includes, of a file that is there and of one that is not: about 1500
  // rounds, where the bytes alone would allow some 24000 (and overrun the page).
  putTemplate("/one.html", "a");
  std::string includes = "{[100000]x";
  for (int i = 0; i < 10; ++i) includes += "{./n}{./one.html}";
  const std::string included = expandText(*c, includes + "}", 65536);
  EXPECT_EQ(included.find_first_not_of("xa"), std::string::npos);
  EXPECT_GT(std::count(included.begin(), included.end(), 'x'), 1000);
  EXPECT_LT(std::count(included.begin(), included.end(), 'x'), 2500);
}

// The pages an expansion gives as its read limit grows from nothing until the text is read
// whole, each with the least limit that gives it: a limit ends the expansion at the byte where
// reading stops, inside plain text, a name, a macro's text, an alternative skipped or a loop's
// round alike.
std::vector<std::pair<int64_t, std::string>> pagesByReadLimit(HttpConnection& c, const std::string& text) {
  putTemplate("/cut.html", text);
  std::vector<std::pair<int64_t, std::string>> pages;
  for (int64_t limit = 0; limit < 100000; ++limit) {
    FILE* stream = fopen(platform::path("/romfs/templates/cut.html").c_str(), "re");
    EXPECT_NE(stream, nullptr);
    if (!stream) break;
    char buffer[4096];
    TemplateReader::Expansion expansion;
    expansion.readLimit = limit;
    TemplateReader reader(c, stream, &expansion);
    const int n = reader.expand(buffer, buffer + sizeof buffer - kOverrunReserve, kNoLoop, kTopStop);
    std::string page(buffer, size_t(std::max(n, 0)));
    if (pages.empty() || pages.back().second != page) pages.emplace_back(limit, std::move(page));
    if (!expansion.ended) break;
  }
  return pages;
}

TEST_F(Templates, ReadLimitEndsAtTheByteWhereReadingStops) {
  putTemplate("/inc/cut.html", "i{Var}");
  putTemplate("/inc/open.html", "{Var?a|b");
  struct Case {
    const char* text;
    std::vector<std::pair<int64_t, std::string>> pages;
  };
  const Case cases[] = {
      {"ab{Var}c\\{d", {{0, ""}, {1, "a"}, {2, "ab"}, {7, "abV"}, {72, "abVc"}, {74, "abVc{"}, {75, "abVc{d"}}},
      {"xML(\"Help\")Ml(\"(a)\")y",
       {{0, ""}, {1, "x"}, {2, "xM"}, {3, "xML"}, {4, "x\"\""}, {6, "x\"H\""}, {7, "x\"He\""},
        {8, "x\"Hel\""}, {9, "x\"Hilfe\""}, {12, "x\"Hilfe\"M"}, {13, "x\"Hilfe\"Ml"}, {14, "x\"Hilfe\""},
        {16, "x\"Hilfe\"("}, {17, "x\"Hilfe\"(a"}, {18, "x\"Hilfe\"(a)"}, {21, "x\"Hilfe\"(a)y"}}},
      {"{Var=V?t{Var}|e}{Var!V?t|e}z", {{0, ""}, {72, "t"}, {77, "tV"}, {218, "tVe"}, {220, "tVez"}}},
      {"{[2]r{#}}{Var-2}.",
       {{0, ""}, {517, "r"}, {520, "r1"}, {1034, "r1r"}, {1037, "r1r2"}, {1045, "r1r2W"}, {1110, "r1r2W."}}},
      {"<script a>{x}ML(\"Help\")</script>{Var}",
       {{0, ""}, {1, "<"}, {2, "<s"}, {3, "<sc"}, {4, "<scr"}, {5, "<scri"}, {6, "<scrip"}, {7, "<script"},
        {8, "<script "}, {9, "<script a"}, {10, "<script a>"}, {11, "<script a>{"}, {12, "<script a>{x"},
        {13, "<script a>{x}"}, {14, "<script a>{x}M"}, {15, "<script a>{x}ML"}, {16, "<script a>{x}\"\""},
        {18, "<script a>{x}\"H\""}, {19, "<script a>{x}\"He\""}, {20, "<script a>{x}\"Hel\""},
        {21, "<script a>{x}\"Hilfe\""}, {24, "<script a>{x}\"Hilfe\"<"}, {25, "<script a>{x}\"Hilfe\"</"},
        {26, "<script a>{x}\"Hilfe\"</s"}, {27, "<script a>{x}\"Hilfe\"</sc"}, {28, "<script a>{x}\"Hilfe\"</scr"},
        {29, "<script a>{x}\"Hilfe\"</scri"}, {30, "<script a>{x}\"Hilfe\"</scrip"},
        {31, "<script a>{x}\"Hilfe\"</script"}, {32, "<script a>{x}\"Hilfe\"</script>"},
        {37, "<script a>{x}\"Hilfe\"</script>V"}}},
      {"{./inc/cut.html}{Var", {{0, ""}, {529, "i"}, {534, "iV"}}},
      {"{./inc/open.html}z", {{0, ""}, {599, "a"}, {604, "az"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    auto c = request();
    c->setVar("Var", "V", 0);
    c->setVarAt("Var", 1, "W");
    EXPECT_EQ(pagesByReadLimit(*c, k.text), k.pages);
  }
}

// Loop indexes at the top of their range: the counts and the display prefix stay defined.
TEST_F(Templates, LoopIndexesAtTheirLimit) {
  auto c = request();
  EXPECT_EQ(expandText(*c, "{[2+2147483646]{$_}/{#}/{$_+1},}"),
            "2147483646/2147483647/2147483647,2147483647/2147483648/2147483648,");
  const std::string page = expandText(*c, "{[1+2147483647]<{-language}{-zem_tag_}>}");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.front(), '<');
  EXPECT_EQ(page.back(), '>');
}

TEST_F(Templates, PageStatisticsRecordExpandedPages) {
  // A page that runs past its buffer, expanded as a request's template is.
  putTemplate("/flood.html", "{[200000]0123456789}");
  const std::string file = platform::path("/romfs/templates/flood.html");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  auto c = request();
  c->pageIndex = 7;
  c->fileFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(c->fileFd, 0);
  c->bodyLength = st.st_size;
  c->state = BUFFER_READ;
  EXPECT_EQ(c->expandTemplate(), 1);
  EXPECT_EQ(c->state, BUFFER_WRITE);
  EXPECT_EQ(c->fileFd, -1);
  // Ten ports: the buffer grows with them.
  const int size = int(st.st_size) + 10240 * 10 - 4096;
  const WebStats s = webStats();
  EXPECT_EQ(s.largestPage, 7);
  EXPECT_EQ(s.largestBuffer, size);
  EXPECT_GT(s.largestLength, size - kOverrunReserve);
  EXPECT_LT(s.largestLength, size);
  EXPECT_EQ(s.largestSpare, size - s.largestLength);
  EXPECT_EQ(s.smallestSpare, s.largestSpare);
  EXPECT_EQ(s.smallestSparePage, 7);
  EXPECT_EQ(s.smallestSpareLength, s.largestLength);
  EXPECT_EQ(s.smallestSpareBuffer, size);

  // The page-variable area grows in steps of 1 KiB.
  const std::string value(5000, 'x');
  c->setVar("Large", value.c_str(), 0);
  const WebStats v = webStats();
  EXPECT_GE(v.varCapacity, 5120);
  EXPECT_EQ(v.varCapacity % 1024, 0);
  EXPECT_GE(v.varUsed, 5000 + 7);
  EXPECT_EQ(v.varUsedPage, 7);
  EXPECT_EQ(resolve(*c, "Large", kNoLoop, 8192), value);
}

// ---- languages --------------------------------------------------------------------------------

// Requests switch the process-wide language (de, fr) while others expand pages with marked
// texts: every page holds a whole translation of one of the two, and its own language code.
TEST_F(Templates, LanguageSwitchesWhilePagesExpand) {
  putTemplate("/lang.html",
              "<p lang=\"{lang}\">Ml(\"Help\")</p><script >var w = ML(\"Please wait\");</script>");
  const std::string file = platform::path("/romfs/templates/lang.html");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  struct Language {
    const char* code;
    const char* locale;
  };
  const Language languages[] = {{"de", "de_DE.UTF-8"}, {"fr", "fr_FR.UTF-8"}};
  auto allowed = [](const std::string& page, const std::string& code) {
    for (const char* help : {"Hilfe", "Aide"})
      for (const char* wait : {"Bitte warten", "Veuillez patienter"})
        if (page == "<p lang=\"" + code + "\">" + help + "</p><script >var w = \"" + wait + "\";</script>")
          return true;
    return false;
  };
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 25; ++round) {
        const Language& l = languages[(t + round) % 2];
        auto c = request(l.code);
        c->pageIndex = 1 + t;
        setLanguage(l.locale);
        const std::string page = expandFile(*c, "/lang.html");
        if (!allowed(page, l.code)) {
          ++wrong;
          ADD_FAILURE() << page;
        }
        c->fileFd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        c->bodyLength = st.st_size;
        c->expandTemplate();
        const WebStats s = webStats();
        if (s.largestSpare != s.largestBuffer - s.largestLength) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  setLanguage("fr_FR.UTF-8");
  auto c = request("fr");
  EXPECT_EQ(expandFile(*c, "/lang.html"),
            "<p lang=\"fr\">Aide</p><script >var w = \"Veuillez patienter\";</script>");
}

}  // namespace
