// One frame through the interface's EAPOL reception, with the 802.1X machine and its EAP peer
// (MD5, GTC and OTP registered) and the key machine behind it. The first byte sets the
// scene:
//   bit 0      the bridge socket's handler (the rest is a frame with its Ethernet header) instead
//              of the port's (the rest is a 6-byte source followed by the frame);
//   bits 1..3  the interface state: ASSOCIATING, ASSOCIATED, 4WAY_HANDSHAKE, COMPLETED,
//              DISCONNECTED, GROUP_HANDSHAKE, AUTHENTICATING, SCANNING;
//   bits 4..6  the key management: IEEE8021X, WPA-EAP, WPA-PSK, NONE, WPS, WPA-NONE, FT-EAP,
//              WPA-PSK with a driver doing the 4-way handshake;
//   bit 7      TKIP countermeasures on.
// The source of the current association is the frame's source half of the time (by its last
// bit), so both the pending and the delivered paths run.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "key_machine/machines.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/iface_core.h"
#include "supplicant/rrm.h"
#include "supplicant/wmm_ac.h"
#include "support/supp_recorder.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"

namespace {

const int kStates[8] = {WPA_ASSOCIATING, WPA_ASSOCIATED,       WPA_4WAY_HANDSHAKE, WPA_COMPLETED,
                        WPA_DISCONNECTED, WPA_GROUP_HANDSHAKE, WPA_AUTHENTICATING, WPA_SCANNING};
const unsigned kKeyMgmt[8] = {WPA_KEY_MGMT_IEEE8021X_NO_WPA, WPA_KEY_MGMT_IEEE8021X, WPA_KEY_MGMT_PSK,
                              WPA_KEY_MGMT_NONE,             WPA_KEY_MGMT_WPS,       WPA_KEY_MGMT_WPA_NONE,
                              WPA_KEY_MGMT_FT_IEEE8021X,     WPA_KEY_MGMT_PSK};
const uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int registered = eap_register_all_methods();
  (void)registered;
  const uint8_t scene = data[0];
  const uint8_t* rest = data + 1;
  size_t len = size - 1;

  if (eloop_init() != 0) return 0;
  wpa_stand_in_reset();
  static const wpa_driver_interface driver{};  // no operations: sends and key calls fail
  wpa_iface iface{};
  iface.driver = &driver;
  iface.conf = wpa_configuration_create(nullptr, nullptr);
  if (!iface.conf) abort();
  wpa_network* network = wpa_config_new_network(iface.conf);
  wpa_network_set_defaults(network);
  network->key_mgmt = static_cast<int>(kKeyMgmt[(scene >> 4) & 7]);
  // Texts the network owns: it may be dropped during reception (a WPS network at the end of its
  // EAP run) and frees them then.
  if (wpa_network_set_field(network, "identity", "\"testuser\"", 0) < 0 ||
      wpa_network_set_field(network, "password", "\"testpass\"", 0) < 0)
    abort();
  memcpy(iface.own_addr, kOwn, 6);
  if (wpa_iface_attach_key_machine(&iface) != 0 || wpa_iface_attach_eapol_machine(&iface) != 0) abort();
  iface.current_ssid = network;
  iface.key_mgmt = kKeyMgmt[(scene >> 4) & 7];
  if (((scene >> 4) & 7) == 7) iface.drv_flags = WPA_DRIVER_FLAGS_4WAY_HANDSHAKE;
  iface.countermeasures = scene >> 7;
  wpa_iface_configure_eapol(&iface);
  eapol_set_port_enabled(iface.eapol, 1);
  iface.wpa_state = kStates[(scene >> 1) & 7];

  if (scene & 1) {
    static const uint8_t src[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
    if (len && (rest[len - 1] & 1)) memcpy(iface.bssid, src, 6);
    wpa_eapol_receive_bridge(&iface, src, rest, len);
  } else if (len >= 6) {
    if (rest[len - 1] & 1) memcpy(iface.bssid, rest, 6);
    wpa_eapol_receive(&iface, rest, rest + 6, len - 6);
  }

  // What a disconnection may have set up (dropping a WPS network deauthenticates).
  wpa_rrm_deinit(&iface);
  wmm_ac_free(&iface);
  eapol_machine_free(iface.eapol);
  wpa_key_machine_free(iface.wpa);
  wpa_bssid_blacklist_clear(&iface);
  wpa_bytebuf_release(iface.pending_eapol_rx);
  wpa_configuration_free(iface.conf);
  eloop_destroy();
  return 0;
}
