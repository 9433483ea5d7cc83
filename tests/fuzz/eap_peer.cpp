// A sequence of EAP packets through the supplicant's EAP peer, with MD5, GTC and OTP registered,
// over the tests' stub 802.1X side. The first byte sets up the network: bit 0 the workaround,
// bit 1 no password, bit 2 a one-time password, bit 3 fast re-authentication, bit 4 an eap
// list of MD5 and GTC only, bit 5 an anonymous identity. Then packets follow, each a 16-bit
// big-endian length and that many bytes (cut at the input's end); a length of 0 restarts the
// authentication as the 802.1X machine does. Every response the peer leaves must be a Response
// whose length field is its own length.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

void checkResponse(const std::vector<uint8_t>& resp) {
  if (resp.empty()) return;
  if (resp.size() < 5 || resp[0] != EAP_CODE_RESPONSE) abort();
  if (((static_cast<size_t>(resp[2]) << 8) | resp[3]) != resp.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  static const eap_method_type kMd5Gtc[] = {{0, 4}, {0, 6}, {0, 0}};
  static uint8_t identity[] = "testuser";
  static uint8_t password[] = "testpass";
  static uint8_t anonymous[] = "anon";
  const uint8_t flags = data[0];
  eap_peer_config config{};
  config.identity = identity;
  config.identity_len = 8;
  if (!(flags & 0x02)) {
    config.password = password;
    config.password_len = 8;
  }
  if (flags & 0x04) {
    config.otp = static_cast<uint8_t*>(malloc(6));
    memcpy(config.otp, "123456", 6);
    config.otp_len = 6;
  }
  if (flags & 0x10) config.eap_methods = const_cast<eap_method_type*>(kMd5Gtc);
  if (flags & 0x20) {
    config.anonymous_identity = anonymous;
    config.anonymous_identity_len = 4;
  }
  {
    supptest::EapolStub eapol(&config);
    eap_set_workaround(eapol.sm, flags & 0x01);
    eap_set_fast_reauth(eapol.sm, (flags & 0x08) ? 1 : 0);
    size_t pos = 1;
    while (pos + 2 <= size) {
      size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
      pos += 2;
      if (len == 0) {
        eapol.restart();
        continue;
      }
      if (len > size - pos) len = size - pos;
      checkResponse(eapol.deliver(data + pos, len));
      pos += len;
    }
    char status[512];
    eap_get_status_text(eapol.sm, status, sizeof(status), 1);
  }
  free(config.pending_req_otp);
  free(config.otp);
  return 0;
}
