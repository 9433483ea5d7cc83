// The web server's text routines as a request reaches them: the input's first line is a
// request target, put through splitUrl and (when it is a path from '/') normalizePath with a
// language out, as the server prepares a request; its query through formDecode. The rest is a
// header line: its name (up to ':') through headerNameUpper, its value through formDecode, and
// as an Origin or Referer against a Host and as a Host against an Origin, through sameOrigin.
// Every text is an exact copy, so that a read or write past its terminator (or, for
// sameOrigin, past its bytes) is caught.
//
// The query lies behind the path in the target; the cleaned path begins with '/', holds no "."
// or ".." step, so the template folder plus the path never leaves the folder; a language found
// is two characters; a decoded text is never longer than its input; a header name holds no
// lower-case letter and no '-'; a URL that matches a Host begins with "http://" or "https://"
// and matches the same Host again when anything from a '/' on is put behind it.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "web/httputil.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "http_text: %s\n", what);
  abort();
}

std::unique_ptr<char[]> exactCopy(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  memcpy(copy.get(), text.c_str(), text.size() + 1);
  return copy;
}

void checkPath(const char* path) {
  if (path[0] != '/') fail("a cleaned path that does not begin with '/'");
  for (const char* step = path; step; step = strchr(step + 1, '/')) {
    const size_t length = strcspn(step + 1, "/");
    if ((length == 1 && step[1] == '.') || (length == 2 && step[1] == '.' && step[2] == '.'))
      fail("a cleaned path with a '.' or '..' step");
  }
}

void decodeForm(const std::string& text) {
  auto copy = exactCopy(text);
  formDecode(copy.get());
  if (strlen(copy.get()) > text.size()) fail("a form value longer after decoding");
}

// The header value as a URL and as a Host, each in a block of exactly its bytes.
void compareOrigins(const std::string& value) {
  static const std::string kHost = "box.example:8080";
  const auto bytes = std::make_unique<char[]>(value.size());
  memcpy(bytes.get(), value.data(), value.size());
  const auto host = std::make_unique<char[]>(kHost.size());
  memcpy(host.get(), kHost.data(), kHost.size());
  if (sameOrigin(bytes.get(), value.size(), host.get(), kHost.size(), 80)) {
    const std::string scheme = value.substr(0, value.find("//") + 2);
    if (strcasecmp(scheme.c_str(), "http://") != 0 && strcasecmp(scheme.c_str(), "https://") != 0)
      fail("a URL of another scheme matches a Host");
    const std::string longer = value.substr(0, value.find_last_not_of(" \t") + 1) + "/x?y#z";
    if (!sameOrigin(longer.data(), longer.size(), host.get(), kHost.size(), 80))
      fail("a path behind a matching URL changes the match");
  }
  sameOrigin("http://box.example:8080", 23, bytes.get(), value.size(), 443);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t eol = input.find('\n');
  const std::string target = input.substr(0, eol).c_str();
  const std::string header = eol == std::string::npos ? std::string() : input.substr(eol + 1).c_str();

  auto url = exactCopy(target);
  char* query = url.get();
  const int split = splitUrl(url.get(), &query);
  if (split == 1) {
    if (query && (query <= url.get() || query > url.get() + target.size()))
      fail("a query outside the target");
    if (strlen(url.get()) > target.size()) fail("a path longer after decoding");
    if (query) decodeForm(query);
    if (url[0] == '/') {
      char language[3] = {'-', '-', 0};
      normalizePath(url.get(), language);
      checkPath(url.get());
      if (strcmp(language, "--") != 0 && strlen(language) != 2) fail("a language code not of two characters");
      auto plain = exactCopy(target.substr(0, target.find_first_of("?#")));
      normalizePath(plain.get(), nullptr);
      if (plain[0] == '/') checkPath(plain.get());
    }
  } else if (split != 0) {
    fail("splitUrl answered neither 0 nor 1");
  }

  auto line = exactCopy(header);
  char* colon = strchr(line.get(), ':');
  if (colon) *colon = 0;
  headerNameUpper(line.get());
  for (const char* p = line.get(); *p; ++p)
    if ((*p >= 'a' && *p <= 'z') || *p == '-') fail("a header name with a lower-case letter or '-'");
  if (colon) {
    compareOrigins(colon + 1);
    decodeForm(colon + 1);
  }
  return 0;
}
