/*
 * Reads PMX_ROOT and PMX_SIM once, on first use, into one static Settings. root, path and
 * simulated read it, and setRoot and setSimulated overwrite it for every later call.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

struct Settings {
  std::string root;
  bool simulated;

  Settings() {
    const char* r = std::getenv("PMX_ROOT");
    // An unset or empty PMX_ROOT means "/"; trailing slashes are trimmed next, so "/a//" becomes
    // "/a".
    root = (r && *r) ? r : "/";
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const char* s = std::getenv("PMX_SIM");
    simulated = s && std::strcmp(s, "1") == 0;
  }
};

Settings& settings() {
  static Settings s;
  return s;
}

}  // namespace

const std::string& root() { return settings().root; }

std::string path(std::string_view absolute) {
  const std::string& r = root();
  if (r == "/") return std::string(absolute);
  std::string out = r;
  // With root "/r", "/dev/gpio" becomes "/r/dev/gpio" and "x" becomes "/r/x".
  if (absolute.empty() || absolute.front() != '/') out += '/';
  out += absolute;
  return out;
}

bool simulated() { return settings().simulated; }

void setRoot(std::string r) {
  settings().root = r.empty() ? "/" : std::move(r);
  while (settings().root.size() > 1 && settings().root.back() == '/') settings().root.pop_back();
}

void setSimulated(bool on) { settings().simulated = on; }

}  // namespace platform
