// A whole configuration file through the reader, alone and into a configuration that already
// holds a network, a credential and a blob, which a failing file must leave in place.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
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

size_t countNetworks(const wpa_configuration* c) {
  size_t n = 0;
  for (const wpa_network* p = c->networks; p; p = p->next) n++;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = registerMethods();
  if (!registered) abort();
  // The reader takes a path: the bytes go to an anonymous memory file.
  const int fd = memfd_create("supp_config", 0);
  if (fd < 0) abort();
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  wpa_configuration_free(wpa_config_read(path.c_str(), nullptr));

  wpa_configuration* c = wpa_configuration_create("/var/wifi", nullptr);
  wpa_network* n = wpa_config_new_network(c);
  wpa_network_set_defaults(n);
  wpa_network_set_field(n, "ssid", "\"kept\"", 0);
  wpa_cred_new(c);
  auto* blob = static_cast<wpa_config_blob*>(calloc(1, sizeof(wpa_config_blob)));
  blob->name = strdup("kept");
  blob->data = static_cast<uint8_t*>(malloc(1));
  blob->data[0] = 1;
  blob->len = 1;
  wpa_config_set_blob(c, blob);
  if (!wpa_config_read(path.c_str(), c)) {
    if (countNetworks(c) != 1 || c->networks != n || c->credentials->next || !wpa_config_find_blob(c, "kept"))
      abort();
  }
  wpa_configuration_free(c);
  close(fd);
  return 0;
}
