// EAPOL-Key frames to a key machine with a recording callback table. The first byte sets the
// scene:
//   bit 0      RSN with CCMP (clear: WPA with TKIP);
//   bits 1..2  the phase: 0 before message 1, 1 after message 1 (the temporary PTK derived from a
//              fixed PMK and nonces), 2 after a completed handshake (PTK set, 4-way done), 3 as 2
//              with a current PMKSA entry;
//   bit 3      the MIC of every frame with the MIC bit is computed with the phase's KCK, so the
//              frames get past the MIC check into key data and the handshake steps.
// The rest is a sequence of frames, each behind a 2-byte big-endian length (cut at the end).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "fuzz_support.h"
#include "key_machine/machines.h"
#include "supplicant/wpa_iface.h"
#include "utils/eloop.h"
#include "utils/os.h"
#include "wireless/key_machine/eapol_frame.h"

namespace {

const uint8_t kAa[6] = {0xa0, 0xa1, 0xa1, 0xa3, 0xa4, 0xa5};
const uint8_t kSpa[6] = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5};
int g_state = WPA_ASSOCIATED;
int g_network = 1;

int fixedNonce(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(0xc0 + i);
  return 0;
}

wpa_key_machine_callbacks* callbacks() {
  auto* cb = static_cast<wpa_key_machine_callbacks*>(wpa_alloc_zeroed(sizeof(wpa_key_machine_callbacks)));
  if (!cb) abort();
  cb->set_state = [](void*, int s) { g_state = s; };
  cb->get_state = [](void*) { return g_state; };
  cb->deauthenticate = [](void*, int) {};
  cb->set_key = [](void*, int, const uint8_t*, int, int, const uint8_t*, size_t, const uint8_t*, size_t) { return 0; };
  cb->get_network = [](void*) { return reinterpret_cast<wpa_network*>(&g_network); };
  cb->get_bssid = [](void*, uint8_t* bssid) {
    memcpy(bssid, kAa, 6);
    return 0;
  };
  cb->send_l2 = [](void*, const uint8_t*, uint16_t, const uint8_t*, size_t) { return 0; };
  cb->get_beacon_ie = [](void*) { return -1; };
  cb->cancel_auth_timeout = [](void*) {};
  cb->alloc_eapol = supptest::allocEapolFrame;
  cb->add_pmkid = [](void*, const uint8_t*, const uint8_t*) { return 0; };
  cb->remove_pmkid = [](void*, const uint8_t*, const uint8_t*) { return 0; };
  cb->set_addr_protection = [](void*, const uint8_t*, int, int) { return 0; };
  return cb;
}

// Message 1 of the handshake with a fixed ANonce.
std::vector<uint8_t> message1(bool rsn) {
  std::vector<uint8_t> f(99, 0);
  f[0] = 2;
  f[1] = 3;
  f[3] = 95;
  f[4] = rsn ? 2 : 254;
  f[6] = rsn ? 0x8a : 0x89;
  f[8] = rsn ? 16 : 32;
  f[16] = 1;
  for (int i = 0; i < 32; i++) f[17 + i] = static_cast<uint8_t>(0xe0 + i);
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t scene = data[0];
  const bool rsn = scene & 1;
  const int phase = (scene >> 1) & 3;
  const bool fixMic = scene & 8;
  if (eloop_init() != 0) return 0;
  random_set_test_source(fixedNonce);
  g_state = WPA_ASSOCIATED;
  wpa_key_machine* sm = wpa_key_machine_create(callbacks());
  if (!sm) abort();
  wpa_set_own_address(sm, kSpa);
  wpa_set_parameter(sm, WPA_PARAM_PROTO, rsn ? WPA_PROTO_RSN : WPA_PROTO_WPA);
  wpa_set_parameter(sm, WPA_PARAM_PAIRWISE, rsn ? WPA_CIPHER_CCMP : WPA_CIPHER_TKIP);
  wpa_set_parameter(sm, WPA_PARAM_GROUP, rsn ? WPA_CIPHER_CCMP : WPA_CIPHER_TKIP);
  wpa_set_parameter(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_PSK);
  wpa_km_network_settings settings{};
  settings.network = reinterpret_cast<wpa_network*>(&g_network);
  wpa_set_network_config(sm, &settings);
  uint8_t ie[64];
  size_t ie_len = sizeof ie;
  if (wpa_generate_own_ie(sm, ie, &ie_len) == 0) {
    if (rsn)
      wpa_set_ap_rsn_ie(sm, ie, ie_len);
    else
      wpa_set_ap_wpa_ie(sm, ie, ie_len);
  }
  wpa_notify_associated(sm, kAa);
  uint8_t pmk[32];
  for (int i = 0; i < 32; i++) pmk[i] = static_cast<uint8_t>(i);
  wpa_set_pmk(sm, pmk, sizeof pmk, phase == 3 ? kAa : nullptr);
  if (phase == 3) sm->cur_pmksa = pmksa_find(sm->pmksa, kAa, nullptr, nullptr);
  if (phase >= 1) {
    std::vector<uint8_t> m1 = message1(rsn);
    wpa_receive_eapol_key(sm, kAa, m1.data(), m1.size());
  }
  if (phase >= 2) {
    // As if message 3 had proven the temporary PTK.
    sm->ptk = sm->tptk;
    sm->ptk_set = 1;
    sm->tptk_set = 0;
    sm->handshake_flags = WPA_HS_4WAY_DONE;
    g_state = WPA_COMPLETED;
  }
  const wpa_pairwise_keys keys = phase >= 2 ? sm->ptk : sm->tptk;

  size_t pos = 1;
  while (size - pos >= 2) {
    size_t len = static_cast<size_t>(data[pos] << 8 | data[pos + 1]);
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> frame(data + pos, data + pos + len);
    pos += len;
    if (fixMic && frame.size() >= 99 && (frame[5] & 0x01)) {
      memset(&frame[81], 0, 16);
      uint8_t mic[20] = {};
      wpa_compute_key_mic(keys.kck, keys.kck_len, WPA_KEY_MGMT_PSK, frame[6] & 7, frame.data(), frame.size(), mic);
      memcpy(&frame[81], mic, 16);
    }
    wpa_receive_eapol_key(sm, kAa, frame.data(), frame.size());
  }
  wpa_key_machine_free(sm);
  random_set_test_source(nullptr);
  eloop_destroy();
  return 0;
}
