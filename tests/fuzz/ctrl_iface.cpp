// Control datagrams through the interface and global command processors of a supplicant with two
// networks on a do-nothing back-end, in a network namespace of the target's own (only "lo"
// exists there, the one port the interface opens). The input is cut at form feeds into datagrams;
// each one's first byte picks the processor (odd: global, even: the interface "lo"), the rest is
// the command text. Added interfaces get no directory outside the target's root: inputs run with
// the root as working directory and a '/' in an INTERFACE_ADD becomes '_'.
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "crypto/crypto.h"
#include "ctrl_iface/ctrl_iface.h"
#include "ctrl_iface/supplicant.h"
#include "fuzz_support.h"
#include "supplicant/config_network.h"
#include "supplicant/networks.h"
#include "utils/message.h"

namespace {

int nothingData;
void* nothingOpen(void*, const char*) { return &nothingData; }
void nothingClose(void*) {}

wpa_driver_interface makeNothing() {
  wpa_driver_interface d;
  d.name = "nothing";
  d.description = "does nothing";
  d.open = nothingOpen;
  d.close = nothingClose;
  return d;
}
const wpa_driver_interface kNothing = makeNothing();
const wpa_driver_interface* const kTable[] = {&kNothing, nullptr};

// The two networks, as ADD_NETWORK, SET_NETWORK and "ENABLE_NETWORK 0 no-connect" make them,
// set through the functions behind those commands (each command costs a reply buffer).
void addNetworks(wpa_iface* iface) {
  const char* const kFields[][2] = {
      {"ssid", "\"net\""}, {"key_mgmt", "IEEE8021X"}, {"eap", "MD5"}, {"identity", "\"user\""},
      {"password", "\"secret\""},
  };
  // A PSK in hex: a passphrase would cost every input its key derivation (the seeds have one).
  const char* const kOther[][2] = {
      {"ssid", "\"other\""}, {"key_mgmt", "WPA-PSK"},
      {"psk", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"},
  };
  wpa_network* net = wpa_iface_add_network(iface);
  wpa_network* other = wpa_iface_add_network(iface);
  if (!net || !other) abort();
  for (const auto& f : kFields)
    if (wpa_ctrl_set_network_value(iface, net, f[0], f[1]) < 0) abort();
  for (const auto& f : kOther)
    if (wpa_ctrl_set_network_value(iface, other, f[0], f[1]) < 0) abort();
  net->disabled = 0;
}

void run(wpa_global_state* global, bool toGlobal, std::string text) {
  char buf[4096];
  if (text.size() > sizeof buf - 1) text.resize(sizeof buf - 1);
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  size_t len = 0;
  char* reply = nullptr;
  if (toGlobal) {
    if (strstr(buf, "INTERFACE_ADD"))
      for (char* p = buf; *p; p++) *p = *p == '/' ? '_' : *p;
    reply = wpa_ctrl_iface_global_process(global, buf, &len);
  } else if (wpa_iface* iface = wpa_global_find_iface(global, "lo")) {
    reply = wpa_ctrl_iface_process(iface, buf, &len);
  } else {
    return;
  }
  if (reply && len > 4096) abort();
  free(reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    if (unshare(CLONE_NEWNET) != 0) abort();
    if (system("ip link set lo up") != 0) abort();
    // Each input starts and stops a whole supplicant; the providers and the algorithms they
    // give are the same for every one.
    crypto_global_keep(1);
    return true;
  }();
  (void)ready;
  // Relative paths of an input land in the target's root, and the fuzzer's own paths stay valid.
  const int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (cwd < 0 || chdir(fuzz::root().c_str()) != 0) abort();
  wpa_driver_table = kTable;
  wpa_start_params params{};
  wpa_global_state* global = wpa_global_init(&params);
  if (!global) abort();
  wpa_iface_params p{};
  p.ifname = "lo";
  p.driver = "nothing";
  if (!wpa_global_add_iface(global, &p, nullptr)) abort();
  addNetworks(wpa_global_find_iface(global, "lo"));
  for (const std::string& piece : fuzz::splitAtFormFeeds(data, size)) {
    if (piece.empty()) continue;
    run(global, piece[0] & 1, piece.substr(1));
  }
  wpa_global_deinit(global);
  if (fchdir(cwd) != 0) abort();
  close(cwd);
  return 0;
}
