// EAP-MSCHAPv2 requests through the EAP peer over the tests' stub 802.1X side, after its
// Identity exchange, with the entropy pool fixed. The first byte sets up the network: bit 0 the
// workaround, bit 1 the password stored as its NT hash, bit 2 a new password, bit 3
// "mschapv2_retry=0" in phase2, bit 4 fixed challenges (as EAP-FAST provisioning sets them),
// bit 5 an identity with a domain. Then records follow: the EAP identifier, a 16-bit big-endian
// length and that many bytes of type data (cut at the input's end), sent as a type-26 Request;
// a length of 0 sends an EAP Success instead. Every response must be a Response whose length
// fields agree with its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/random_pool.h"
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "utils/os.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

// RFC 2759's peer challenge, repeated: the seeds' Success texts verify against it.
const uint8_t kPeerChallenge[16] = {0x21, 0x40, 0x23, 0x24, 0x25, 0x5E, 0x26, 0x2A,
                                    0x28, 0x29, 0x5F, 0x2B, 0x3A, 0x33, 0x7C, 0x7E};
const uint8_t kAuthChallenge[16] = {0x5B, 0x5D, 0x7C, 0x7D, 0x7B, 0x3F, 0x2F, 0x3E,
                                    0x3C, 0x2C, 0x60, 0x21, 0x32, 0x26, 0x26, 0x28};
const uint8_t kHash[16] = {0x44, 0xEB, 0xBA, 0x8D, 0x53, 0x12, 0xB8, 0xD6,
                           0x11, 0x47, 0x44, 0x11, 0xF5, 0x69, 0x89, 0xAE};

int fixedRandom(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = kPeerChallenge[i % 16];
  return 0;
}

uint8_t* copyOf(const void* data, size_t len) {
  auto* out = static_cast<uint8_t*>(malloc(len ? len : 1));
  memcpy(out, data, len);
  return out;
}

void checkResponse(const std::vector<uint8_t>& resp) {
  if (resp.empty()) return;
  if (resp.size() < 5 || resp[0] != EAP_CODE_RESPONSE) abort();
  if (((static_cast<size_t>(resp[2]) << 8) | resp[3]) != resp.size()) abort();
  if (resp[4] == EAP_TYPE_MSCHAPV2 && resp.size() >= 9 &&
      ((static_cast<size_t>(resp[7]) << 8) | resp[8]) != resp.size() - 5) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  const uint8_t flags = data[0];
  random_set_test_source(fixedRandom);
  eap_peer_config config{};
  const char* identity = (flags & 0x20) ? "DOM\\User" : "User";
  config.identity = copyOf(identity, strlen(identity));
  config.identity_len = strlen(identity);
  if (flags & 0x02) {
    config.password = copyOf(kHash, sizeof kHash);
    config.password_len = sizeof kHash;
    config.password_flags = EAP_PASSWORD_HASH;
  } else {
    config.password = copyOf("clientPass", 10);
    config.password_len = 10;
  }
  if (flags & 0x04) {
    config.new_password = copyOf("newPass", 7);
    config.new_password_len = 7;
  }
  if (flags & 0x08) config.phase2 = strdup("auth=MSCHAPV2 mschapv2_retry=0");
  {
    supptest::EapolStub eapol(&config);
    eap_set_workaround(eapol.sm, flags & 0x01);
    if (flags & 0x10) {
      eapol.sm->peer_challenge = kPeerChallenge;
      eapol.sm->auth_challenge = kAuthChallenge;
    }
    const uint8_t identityRequest[] = {EAP_CODE_REQUEST, 1, 0, 5, EAP_TYPE_IDENTITY};
    checkResponse(eapol.deliver(identityRequest, sizeof identityRequest));
    size_t pos = 1;
    while (pos + 3 <= size) {
      const uint8_t id = data[pos];
      size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
      pos += 3;
      if (len > size - pos) len = size - pos;
      std::vector<uint8_t> packet;
      if (len == 0) {
        packet = {EAP_CODE_SUCCESS, id, 0, 4};
      } else {
        const size_t total = 5 + len;
        packet = {EAP_CODE_REQUEST, id, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total),
                  EAP_TYPE_MSCHAPV2};
        packet.insert(packet.end(), data + pos, data + pos + len);
      }
      checkResponse(eapol.deliver(packet));
      pos += len;
    }
    size_t keyLen = 0;
    if (eap_get_key_data(eapol.sm, &keyLen) && keyLen != 32) abort();
  }
  random_set_test_source(nullptr);
  wpa_clear_free(config.identity, config.identity_len);
  wpa_clear_free(config.password, config.password_len);
  wpa_clear_free(config.new_password, config.new_password_len);
  free(config.phase2);
  free(config.pending_req_otp);
  return 0;
}
