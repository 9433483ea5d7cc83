// One decrypted EAP-FAST tunnel message through the TLV walk, the results, the crypto binding, the
// inner dispatch (MSCHAPv2 and GTC allowed) and the PAC TLV of a fresh run with a fixed S-IMCK.
// The first byte: bit 0 anonymous provisioning with a fixed key block (whose first 40 bytes are
// that S-IMCK), bit 1 only GTC inside, bit 2 the binary PAC form; the rest is the message. A PAC
// goes to a blob. An answer must be a list of whole TLVs.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eap/eap_methods.h"
#include "eap_methods/eap_fast.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  static uint8_t identity[] = "user";
  static uint8_t password[] = "secret";
  uint8_t keyBlock[EAP_FAST_KEY_BLOCK_LEN];
  for (size_t i = 0; i < sizeof keyBlock; i++) keyBlock[i] = static_cast<uint8_t>(i);
  std::string phase1 = "fast_provisioning=3";
  if (data[0] & 4) phase1 += " fast_pac_format=binary";
  std::string phase2 = (data[0] & 2) ? "auth=GTC" : "auth=MSCHAPV2 auth=GTC";
  std::string pacFile = "blob://fuzz";
  eap_peer_config config = supptest::passwordNetwork(identity, password, &phase1, &phase2);
  config.pac_file = pacFile.data();
  supptest::EapolStub eapol(&config);
  eap_method_result ret{};
  wpa_bytebuf* answer = nullptr;
  const int res = eap_fast_tunnel_message(eapol.sm, keyBlock, (data[0] & 1) ? keyBlock : nullptr, data + 1,
                                          size - 1, &ret, &answer);
  if (res < -1 || res > 0 || (res == 0) != (answer != nullptr)) abort();
  if (answer) {
    eap_fast_tlv_parse tlv{};
    if (answer->used > 0 && eap_fast_parse_tlvs(answer->data, answer->used, &tlv) == -1) abort();
    wpa_bytebuf_release(answer);
  }
  return 0;
}
