// A form body as a page handler reads it: formArg for every field name the body holds and for
// a few the pages ask (also over the body as a Cookie text), then setParamsFromForm without and
// with a port prefix, over the program's parameter table.
//
// The form data stays as it arrived; no value is longer than the form; a value handed out
// earlier stays as it was while later ones are decoded; the mask holds only bits of port
// numbers. Parameters the form changed go back to their defaults.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "http_stream.h"
#include "params/ptable.h"
#include "web/httpd.h"

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "form_fields: %s\n", what);
  abort();
}

bool setUp() {
  fuzz::root();
  ptable::build();
  atexit(ptable::destroyAll);
  fuzz::rememberParamDefaults();
  return true;
}

// The names before '=' of the body's '&'-separated fields (at most 64).
std::vector<std::string> fieldNames(const std::string& form) {
  std::vector<std::string> names;
  for (size_t at = 0; at <= form.size() && names.size() < 64;) {
    size_t end = form.find('&', at);
    if (end == std::string::npos) end = form.size();
    const size_t eq = form.find('=', at);
    if (eq != std::string::npos && eq < end) names.push_back(form.substr(at, eq - at));
    at = end + 1;
  }
  names.insert(names.end(), {"a", "ip", "sys_name", "language", "Port_on1", "__sessKeys"});
  return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  // Exactly the body's bytes: a read past its end is caught.
  char* form = new char[size ? size : 1];
  if (size) memcpy(form, data, size);
  const std::string arrived(form, size);

  HttpConnection request(nullptr);
  request.formStart = form;
  request.formEnd = form + size;
  std::deque<std::pair<const char*, std::string>> handedOut;
  for (const std::string& name : fieldNames(arrived)) {
    if (const char* value = request.formArg(name.c_str())) {
      if (strlen(value) > size) fail("a value longer than the form");
      handedOut.emplace_back(value, value);
    }
  }
  // The body as a Cookie text: up to its first NUL.
  const std::string cookie = arrived.c_str();
  for (const char* name : {"id", "a"})
    if (const char* value = request.formArg(name, cookie.c_str()))
      if (strlen(value) > cookie.size()) fail("a cookie value longer than the cookie");
  for (const auto& [value, copy] : handedOut)
    if (copy != value) fail("a value changed while later ones were decoded");

  request.setParamsFromForm(nullptr, nullptr);
  uint32_t mask = 0xffffffff;
  request.setParamsFromForm("Port_on", &mask);
  if (arrived.find("Port") == std::string::npos && mask != 0) fail("a port bit without its field");
  if (arrived != std::string(form, size)) fail("the form data changed");
  delete[] form;
  fuzz::restoreParamDefaults();
  return 0;
}
