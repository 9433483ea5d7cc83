// The template engine over any page: the input's lines up to its first NUL byte are page
// variables ("name=value"), the rest is a template (without a NUL, all of it is), expanded as
// /fuzz.html of a root that holds the template tree, so that it may include the tree's files
// and itself. Product 353 with its default parameters, the German catalogue, the manager over
// the program's page table, as a request for a help page.
//
// The page buffer is the template's size and 4096 bytes, allocated exactly as new char[], so
// that AddressSanitizer reports any write past it; the length returned lies within it. The
// expansion's limits (nesting, bytes read) keep every input short: the read limit is 64 KiB
// here, far more than any page of the tree reads, so that an input that spends all of it costs
// milliseconds, not the second the program's 16 MiB would.
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/utils.h"
#include "fuzz_support.h"
#include "pages/pagetable.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"
#include "web/access.h"
#include "web/httpd.h"
#include "web/template.h"

namespace {

// The read limit of every expansion, and far above what it allows (64 KiB read take about 5 ms
// in the fuzz build): a construct whose cost grows without bound, or is not charged for what it
// costs, shows here. Counted in this thread's processor time, so a loaded machine does not
// count.
constexpr int64_t kReadLimit = 64 << 10;
constexpr auto kMostPerInput = std::chrono::milliseconds(40);

std::chrono::nanoseconds threadTime() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}
constexpr size_t kRoom = 4096;
constexpr char kPage[] = "/romfs/templates/fuzz.html";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "template: %s\n", what);
  abort();
}

bool setUp() {
  const std::string& root = fuzz::root();
  const auto recursive = std::filesystem::copy_options::recursive |
                         std::filesystem::copy_options::overwrite_existing;
  std::error_code ec;
  std::filesystem::create_directories(root + "/romfs", ec);
  if (!ec) std::filesystem::copy(PMX_SOURCE_DIR "/romfs/templates", root + "/romfs/templates", recursive, ec);
  if (!ec) std::filesystem::copy(PMX_CATALOGUES, root + "/romfs/locale", recursive, ec);
  if (ec) fail("cannot copy the template tree and the catalogues");
  fuzz::copyFixture("tests/fixtures/products/353");
  ptable::build();
  atexit(ptable::destroyAll);
  setRuntimeEnv();
  initTranslations();
  setLanguage("de_DE.UTF-8");
  webManager = new WebAccessManager(PageTable, kPageRows);
  return true;
}

// "name=value" lines; a line without '=' sets name to the empty text.
void setVariables(HttpConnection& request, const char* text, size_t length) {
  const std::string vars(text, length);
  for (size_t start = 0; start < vars.size();) {
    size_t end = vars.find('\n', start);
    if (end == std::string::npos) end = vars.size();
    const std::string line = vars.substr(start, end - start);
    const size_t eq = line.find('=');
    request.setVar(line.substr(0, eq).c_str(), eq == std::string::npos ? "" : line.c_str() + eq + 1, 0);
    start = end + 1;
  }
}

// One expansion of the page for the variables: the processor time it took. The page length must
// lie within its buffer.
std::chrono::nanoseconds expandOnce(const char* variables, size_t length, size_t templateSize) {
  HttpConnection request(nullptr);
  setVariables(request, variables, length);
  memcpy(request.langCode, "de", 3);
  request.pageIndex = webManager.load()->lookup("/help/helpde.html");
  request.refreshTarget = "/start.html";
  request.refreshDelay = -3;
  request.setPageInfo();

  FILE* stream = fopen(platform::path(kPage).c_str(), "re");
  if (!stream) fail("cannot open the page");
  const size_t bufferSize = templateSize + kRoom;
  char* page = new char[bufferSize];
  const auto start = threadTime();
  int pageLength;
  {
    TemplateReader::Expansion expansion;
    expansion.readLimit = kReadLimit;
    TemplateReader reader(request, stream, &expansion);
    pageLength = reader.expand(page, page + bufferSize - kOverrunReserve, kNoLoop, kTopStop);
  }
  const auto took = threadTime() - start;
  if (pageLength < 0 || size_t(pageLength) >= bufferSize) fail("a page length outside its buffer");
  delete[] page;
  return took;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  const auto* text = reinterpret_cast<const char*>(data);
  const void* nul = size ? memchr(data, 0, size) : nullptr;
  const size_t split = nul ? size_t(static_cast<const uint8_t*>(nul) - data) : 0;
  const size_t templateStart = nul ? split + 1 : 0;
  fuzz::writeFile(kPage, data + templateStart, size - templateStart);
  // Over the limit only when a second expansion of the same input is too: a moment in which the
  // machine slowed the thread down (page faults, a busy sibling core) is no finding.
  if (expandOnce(text, split, size - templateStart) > kMostPerInput &&
      expandOnce(text, split, size - templateStart) > kMostPerInput)
    fail("an expansion beyond its limits");
  return 0;
}
