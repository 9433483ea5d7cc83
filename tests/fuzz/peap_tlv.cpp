// One decrypted PEAP phase-2 packet through the version-0 framing, the inner dispatch (GTC and MD5
// allowed) and the TLV walk with the crypto binding, on a fresh PEAP run with a fixed tunnel key.
// The first byte: bit 0 the PEAP version, bit 1 a required binding, bit 2 no binding at all; the
// rest is the packet. An answer must be a whole EAP Response (version 1 and TLV answers) or, in
// version 0, the type and data of one.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eap/eap_methods.h"
#include "eap_methods/eap_peap.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  static uint8_t identity[] = "user@example.org";
  static uint8_t password[] = "secret";
  static const uint8_t kTunnelKey[64] = {1, 2, 3, 4, 5, 6, 7, 8};
  const int version = data[0] & 1;
  std::string phase1 = std::string("peapver=") + (version ? "1" : "0");
  if (data[0] & 2) phase1 += " crypto_binding=2";
  if (data[0] & 4) phase1 += " crypto_binding=0";
  std::string phase2 = "auth=GTC auth=MD5";
  eap_peer_config config = supptest::passwordNetwork(identity, password, &phase1, &phase2);
  supptest::EapolStub eapol(&config);
  eap_method_result ret{};
  wpa_bytebuf* answer = nullptr;
  const int res = eap_peap_inner_packet(eapol.sm, version, kTunnelKey, data + 1, size - 1, &ret, &answer);
  if (res < -1 || res > 1 || (res == 0) != (answer != nullptr)) abort();
  if (answer) {
    const uint8_t* p = answer->data;
    const size_t n = answer->used;
    const bool whole = n >= 4 && ((static_cast<size_t>(p[2]) << 8) | p[3]) == n;
    if (!whole && version == 1) abort();
    if (n >= 5 && p[0] == EAP_CODE_RESPONSE && p[4] == 33 && !whole) abort();
    wpa_bytebuf_release(answer);
  }
  return 0;
}
