// One decrypted EAP-TTLS phase-2 message: the AVP walk on its own, then through a fresh TTLS
// run's phase-2 handling for the inner kind the first byte chooses (its value modulo 5: inner EAP
// with MD5 and GTC allowed, MS-CHAPv2, MS-CHAP, PAP, CHAP), MS-CHAPv2 with a fixed identifier and
// authenticator response as its challenge would have left them. What the walk finds must lie
// within the message; an answer is whole AVPs whose EAP-Message holds one whole EAP Response.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "eap/eap_methods.h"
#include "eap_methods/eap_ttls.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

const bool kRegistered = eap_register_all_methods() == 0;

// The authenticator response of RFC 2759's example, and the identifier the seeds use.
const uint8_t kAuthResponse[20] = {0x40, 0x7a, 0x55, 0x89, 0x11, 0x5f, 0xd0, 0xd6, 0x20, 0x9f,
                                   0x51, 0x0f, 0xe9, 0xc0, 0x45, 0x66, 0x93, 0x2c, 0xda, 0x56};
const uint8_t kIdent = 7;

void checkAnswer(const wpa_bytebuf* answer) {
  eap_ttls_avp parse;
  if (eap_ttls_parse_avps(answer->data, answer->used, &parse) != 0 || !parse.eap_data) abort();
  const uint8_t* p = parse.eap_data->data;
  const size_t n = parse.eap_data->used;
  if (n < 4 || p[0] != EAP_CODE_RESPONSE || ((static_cast<size_t>(p[2]) << 8) | p[3]) != n) abort();
  eap_ttls_avp_free(&parse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!kRegistered || size < 1) return 0;
  static const char* const kPhase2[] = {"autheap=MD5 autheap=GTC", "auth=MSCHAPV2", "auth=MSCHAP", "auth=PAP",
                                        "auth=CHAP"};
  static uint8_t identity[] = "User";
  static uint8_t password[] = "clientPass";
  const int kind = data[0] % 5;
  const uint8_t* message = data + 1;
  const size_t len = size - 1;

  eap_ttls_avp parse;
  if (eap_ttls_parse_avps(message, len, &parse) == 0) {
    if (wpa_bytebuf_len(parse.eap_data) > len) abort();
    if (parse.mschapv2_success &&
        (parse.mschapv2_success < message || parse.mschapv2_success + TTLS_MS_CHAP2_SUCCESS_LEN > message + len))
      abort();
    eap_ttls_avp_free(&parse);
  } else if (parse.eap_data || parse.mschapv2_success || parse.mschap_error) {
    abort();  // a refused walk keeps nothing
  }

  std::string phase2 = kPhase2[kind];
  eap_peer_config config = supptest::passwordNetwork(identity, password, nullptr, &phase2);
  supptest::EapolStub eapol(&config);
  eap_method_result ret{};
  wpa_bytebuf* answer = nullptr;
  const int res = eap_ttls_phase2_message(eapol.sm, kAuthResponse, kIdent, message, len, &ret, &answer);
  if (res < -1 || res > 1 || (res == 0) != (answer != nullptr)) abort();
  if (res == 0 && kind != TTLS_INNER_EAP) abort();  // only inner EAP answers after the credentials
  if (ret.decision == EAP_DECISION_UNCOND_SUCC && kind != TTLS_INNER_MSCHAPV2 && kind != TTLS_INNER_EAP) abort();
  if (answer) {
    checkAnswer(answer);
    wpa_bytebuf_release(answer);
  }
  return 0;
}
