// LEAP packets through the EAP peer over the tests' stub 802.1X side, after its Identity
// exchange, with the entropy pool fixed. The first byte sets up the network: bit 0 the password
// stored as its NT hash, bit 1 no password. Then packets of any code follow, each a 16-bit
// big-endian length and that many bytes (cut at the input's end). Every packet the peer leaves
// must carry a length field equal to its size, and a finished exchange a 16-byte key.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/random_pool.h"
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

// The access point's challenge every run sees: the seeds' Responses answer it.
int fixedRandom(uint8_t* buf, size_t len) {
  static const uint8_t kChallenge[8] = {0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A};
  for (size_t i = 0; i < len; i++) buf[i] = kChallenge[i % 8];
  return 0;
}

void checkPacket(const std::vector<uint8_t>& out) {
  if (out.empty()) return;
  if (out.size() < 5 || (out[0] != EAP_CODE_RESPONSE && out[0] != EAP_CODE_REQUEST)) abort();
  if (((static_cast<size_t>(out[2]) << 8) | out[3]) != out.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  static const uint8_t kHash[16] = {0x44, 0xEB, 0xBA, 0x8D, 0x53, 0x12, 0xB8, 0xD6,
                                    0x11, 0x47, 0x44, 0x11, 0xF5, 0x69, 0x89, 0xAE};
  static uint8_t identity[] = "User";
  static uint8_t password[] = "clientPass";
  const uint8_t flags = data[0];
  random_set_test_source(fixedRandom);
  eap_peer_config config{};
  config.identity = identity;
  config.identity_len = 4;
  if (flags & 0x01) {
    config.password = const_cast<uint8_t*>(kHash);
    config.password_len = sizeof kHash;
    config.password_flags = EAP_PASSWORD_HASH;
  } else if (!(flags & 0x02)) {
    config.password = password;
    config.password_len = 10;
  }
  {
    supptest::EapolStub eapol(&config);
    const uint8_t identityRequest[] = {EAP_CODE_REQUEST, 1, 0, 5, EAP_TYPE_IDENTITY};
    checkPacket(eapol.deliver(identityRequest, sizeof identityRequest));
    size_t pos = 1;
    while (pos + 2 <= size) {
      size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (len > size - pos) len = size - pos;
      checkPacket(eapol.deliver(data + pos, len));
      pos += len;
    }
    size_t keyLen = 0;
    if (eap_get_key_data(eapol.sm, &keyLen) && keyLen != 16) abort();
  }
  random_set_test_source(nullptr);
  free(config.pending_req_otp);
  return 0;
}
