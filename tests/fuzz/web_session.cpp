// The session file and the session key of the Cookie header: the input's first two bytes
// (little-endian) give the length of a session-file image that follows them (cut to what the
// input holds); the image is read as /var/sessions.raw at a start other than the first, and
// each further line is a Cookie header value. Every value goes through the access check at
// each access level of the page table and at a level-4 row; a line that begins with '!'
// (the rest being the value) is a logout. Login is on, with the default idle time-out.
//
// After each check: a page is served only to a session of the row's level (the open levels
// aside), and a served session's key is 16 key characters. After the load: no slot but the
// ones a sound image gives is in use.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/process.h"
#include "fuzz_support.h"
#include "pages/http.h"
#include "params/param.h"
#include "params/ptable.h"
#include "web/access.h"
#include "web/sessions.h"

namespace {

constexpr int64_t kNow = 5000000;
constexpr char kFile[] = "/var/sessions.raw";

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "web_session: %s\n", what);
  abort();
}

int64_t fixedClock() { return kNow; }

// One row of each level.
PageEntry rows[] = {
    {"soSimple", 0, 1, 0, nullptr},
    {"/open.html", 0, 0, 0, nullptr},
    {"/contact.html", 1, 0, 1, nullptr},
    {"/start.html", 2, 0, 1, nullptr},
    {"/admin.html", 3, 0, 1, nullptr},
    {"/poll.html", 3, 0, 0, nullptr},
    {"/service.html", 4, 0, 1, nullptr},
};
WebAccessManager* manager = nullptr;

bool setUp() {
  fuzz::root();
  ptable::build();
  atexit(ptable::destroyAll);
  Param* sessKeys = ptable::find("sessKeys");
  if (!sessKeys || !sessKeys->set("on", -1)) fail("cannot switch login on");
  setSessionClock(fixedClock);
  startCount = 1;
  manager = new WebAccessManager(rows, int(sizeof rows / sizeof rows[0]));
  webManager = manager;
  return true;
}

bool isKeyChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void checkLoaded() {
  for (int i = 0; i < SessionTable::kSlots; ++i) {
    const WebSession s = sessionTable().slot(i);
    if (!s.inUse()) continue;
    if (i == SessionTable::kSlots - 1) fail("the reserved slot was loaded");
    if (s.kind != s.level || (s.level != 2 && s.level != 3))
      fail("a loaded session has a level no login gives");
    if (strlen(s.key) != 16) fail("a loaded key is not 16 characters");
    for (int c = 0; c < 16; ++c)
      if (!isKeyChar(s.key[c])) fail("a loaded key has a character no key has");
    if (s.lastUse > kNow || s.created > kNow) fail("a loaded session was used after the load");
  }
}

void checkRequest(const std::string& cookie) {
  for (int index = 1; index < manager->rows(); ++index) {
    HttpConnection request(nullptr);
    request.cookie = cookie.c_str();
    request.pageIndex = index;
    const int level = manager->row(index).level;
    const int result = manager->checkAccess(index, request);
    if (result != 0 && result != 1) fail("the check answered neither 0 nor 1");
    if (!result) {
      if (level < 2 || !request.pageVar("ErrMsg")) fail("a refusal without its reason");
      continue;
    }
    if (level >= 2 && request.sessionLevel < level) fail("a page was served below its level");
    if (const char* key = request.pageVar("SessKey")) {
      if (strlen(key) != 16) fail("a served key is not 16 characters");
      if (cookie.find(key) == std::string::npos) fail("a page was served to a key not sent");
    }
  }
}

void logout(const std::string& cookie) {
  HttpConnection request(nullptr);
  request.cookie = cookie.c_str();
  const int result = exitPage(request);
  if (result > 1) close(result >> 8);
  if (request.pageVar("SessKey")) fail("the logout page kept the session's variables");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  size_t imageLength = size >= 2 ? size_t(data[0] | data[1] << 8) : 0;
  const size_t head = size >= 2 ? 2 : size;
  if (imageLength > size - head) imageLength = size - head;
  fuzz::writeFile(kFile, data + head, imageLength);
  sessionTable().clearAll();
  sessionTable().load(kFile, kNow);
  checkLoaded();
  const char* text = reinterpret_cast<const char*>(data + head + imageLength);
  const std::string lines(text, size - head - imageLength);
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    // A header value ends at its line's end, and at a NUL as the request's lines do.
    std::string value = lines.substr(start, end - start);
    value.resize(strlen(value.c_str()));
    if (!value.empty() && value[0] == '!') logout(value.substr(1));
    else checkRequest(value);
    start = end + 1;
  }
  return 0;
}
