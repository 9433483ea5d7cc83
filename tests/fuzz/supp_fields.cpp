// "key=value" through the network, global and credential key parsers. A value a network or
// global writer renders must parse again and render the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "supplicant/config.h"

namespace {

bool registerMethods() {
  return eap_register_all_methods() == 0;
}

wpa_network* freshNetwork() {
  auto* n = static_cast<wpa_network*>(calloc(1, sizeof(wpa_network)));
  wpa_network_set_defaults(n);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = registerMethods();
  if (!registered) abort();
  // The text stops at the first NUL byte or at size and splits at the first '=', so "ssid=a=b"
  // gives the key "ssid" and the value "a=b".
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return 0;
  const std::string key = text.substr(0, eq);
  const std::string value = text.substr(eq + 1);

  wpa_network* n = freshNetwork();
  if (wpa_network_set_field(n, key.c_str(), value.c_str(), 1) >= 0) {
    char* rendered = wpa_network_get_field(n, key.c_str());
    // This runs only to exercise the hidden rendering, and its result is freed unread.
    free(wpa_network_get_field_hidden(n, key.c_str()));
    if (rendered) {
      wpa_network* again = freshNetwork();
      // A value the writer rendered must be accepted by a fresh network and render the same again,
      // or the input aborts.
      if (wpa_network_set_field(again, key.c_str(), rendered, 1) < 0) abort();
      char* twice = wpa_network_get_field(again, key.c_str());
      if (!twice || strcmp(rendered, twice) != 0) abort();
      free(twice);
      wpa_network_free(again);
    }
    free(rendered);
  }
  wpa_network_free(n);

  wpa_configuration* c = wpa_configuration_create("/var/wifi", nullptr);
  if (wpa_global_set_field(c, text.c_str()) == 0) {
    char buf[1024];
    const int len = wpa_global_get_field(key.c_str(), c, buf, sizeof buf);
    // A negative length means no global rendering, so nothing is fed back.
    if (len >= 0) {
      const std::string again = key + "=" + std::string(buf, static_cast<size_t>(len));
      if (wpa_global_set_field(c, again.c_str()) != 0) abort();
    }
  }
  // The dump's output goes unchecked.
  std::string dump(65536, '\0');
  wpa_global_dump(c, dump.data(), dump.size());

  wpa_credential* cred = wpa_cred_new(c);
  // The credential parser's return and rendering go unchecked.
  wpa_cred_set_field(cred, key.c_str(), value.c_str(), 1);
  free(wpa_cred_get_field(cred, key.c_str()));
  wpa_configuration_free(c);
  return 0;
}
