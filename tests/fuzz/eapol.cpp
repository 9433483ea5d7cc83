// One EAPOL frame through the IEEE 802.1X machine's receive path, with the real EAP peer (MD5,
// GTC and OTP registered) behind it. The first byte sets the scene:
//   bits 0..2  the Supplicant PAE state before the frame: DISCONNECTED (port disabled),
//              CONNECTING, AUTHENTICATING (after a Request/Identity), AUTHENTICATED, HELD,
//              LOGOFF, forced authorized, forced unauthorized;
//   bit 3      64 bytes of EAP key material instead of 16;
//   bit 4      the EAP workaround; bit 5 a WPS network;
//   bit 6      required keys unicast and broadcast instead of none;
//   bit 7      a descriptor-1 key frame gets the right signature before it is received, so its
//              length and key checks are reached.
// A key handed to the WEP-key callback must lie within 32 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "eap/eap_config.h"
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "fuzz_support.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

int onSend(void*, int, const uint8_t* buf, size_t len) {
  if (len && !buf) abort();
  return 0;
}

int onWepKey(void*, int, int index, const uint8_t* key, size_t len) {
  if (len > 32 || index > 3 || (len && !key)) abort();
  volatile uint8_t sum = 0;
  for (size_t i = 0; i < len; i++) sum = static_cast<uint8_t>(sum + key[i]);
  return 0;
}

uint8_t g_identity[] = "testuser";
uint8_t g_password[] = "testpass";

void setKeyMaterial(eapol_machine* sm, size_t len) {
  eap_peer_machine* eap = sm->eap;
  if (eap->eapKeyData) wpa_clear_free(eap->eapKeyData, eap->eapKeyDataLen);
  eap->eapKeyData = static_cast<uint8_t*>(malloc(len));
  for (size_t i = 0; i < len; i++) eap->eapKeyData[i] = static_cast<uint8_t>(i * 13 + 5);
  eap->eapKeyDataLen = len;
  eap->eapKeyAvailable = 1;
}

void receive(eapol_machine* sm, const std::vector<uint8_t>& frame) {
  static const uint8_t src[6] = {0x02, 0, 0, 0, 1, 1};
  eapol_receive(sm, src, frame.data(), frame.size());
}

// Signs a descriptor-1 key frame as its authenticator would.
void sign(std::vector<uint8_t>& f, size_t material_len, const uint8_t* material) {
  if (f.size() < 48 || f[1] != 3 || f[4] != 1) return;
  size_t body = static_cast<size_t>(f[2] << 8 | f[3]);
  if (body + 4 > f.size() || body < 44) return;
  const uint8_t* key = material_len >= 64 ? material + 32 : material;
  size_t key_len = material_len >= 64 ? 32 : 16;
  memset(&f[32], 0, 16);
  uint8_t mac[16];
  if (crypto_hmac_md5(key, key_len, f.data(), body + 4, mac) == 0) memcpy(&f[32], mac, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int registered = eap_register_all_methods();
  (void)registered;
  const uint8_t scene = data[0];
  std::vector<uint8_t> frame(data + 1, data + size);

  if (eloop_init() != 0) return 0;
  auto* ctx = static_cast<eapol_context*>(calloc(1, sizeof(eapol_context)));
  ctx->eapol_send = onSend;
  ctx->set_wep_key = onWepKey;
  eapol_machine* sm = eapol_machine_create(ctx);
  if (!sm) {
    free(ctx);
    eloop_destroy();
    return 0;
  }
  eap_peer_config config{};
  config.identity = g_identity;
  config.identity_len = 8;
  config.password = g_password;
  config.password_len = 8;
  eapol_settings settings{};
  settings.accept_802_1x_keys = 1;
  settings.required_keys = scene & 0x40 ? EAPOL_REQUIRE_KEY_UNICAST | EAPOL_REQUIRE_KEY_BROADCAST : 0;
  settings.workaround = scene & 0x10 ? 1 : 0;
  settings.wps = scene & 0x20 ? EAPOL_WPS_NETWORK : 0;
  eapol_set_config(sm, &config, &settings);

  switch (scene & 7) {
    case 0:
      break;
    case 1:
      eapol_set_port_enabled(sm, 1);
      break;
    case 2:
      eapol_set_port_enabled(sm, 1);
      receive(sm, {0x02, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x05, 0x01});
      break;
    case 3:
      eapol_set_port_enabled(sm, 1);
      eapol_set_port_valid(sm, 1);
      eapol_set_eap_success(sm, 1);
      break;
    case 4:
      eapol_set_port_enabled(sm, 1);
      eapol_set_eap_fail(sm, 1);
      break;
    case 5:
      eapol_set_port_enabled(sm, 1);
      eapol_set_logoff(sm, 1);
      break;
    case 6:
      eapol_set_port_enabled(sm, 1);
      eapol_set_port_control(sm, EAPOL_PORT_FORCE_AUTHORIZED);
      break;
    default:
      eapol_set_port_enabled(sm, 1);
      eapol_set_port_control(sm, EAPOL_PORT_FORCE_UNAUTHORIZED);
      break;
  }
  size_t material_len = scene & 0x08 ? 64 : 16;
  setKeyMaterial(sm, material_len);
  if (scene & 0x80) sign(frame, material_len, sm->eap->eapKeyData);
  receive(sm, frame);

  char text[2048];
  eapol_get_status_text(sm, text, sizeof text, 1);
  eapol_get_mib_text(sm, text, sizeof text);
  eapol_machine_free(sm);
  eloop_destroy();
  return 0;
}
