// The enrollee side of the registration protocol over a fixed-random run. The input is cut at
// form feeds into the registrar's messages; the target completes each with the nonces, DH value,
// hashes, Encrypted Settings and Authenticator of the run, so inputs reach M2 to M8, WSC_Done and
// the credential callback. First octet of a piece: the low 3 bits choose M2, M2D, M4, M6, M8,
// WSC_NACK, a raw WSC_MSG or a raw message under the op code of the second octet; 0x08 gives
// M4 the hashes of a PIN wrong in its first half (with 0x10 in its second); 0x10 leaves the
// Authenticator out of M2. The rest of the piece goes into the message (for M8 into its
// settings, after the one well-formed credential 0x20 adds).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "fuzz_support.h"
#include "wireless/wps/wps_test_registrar.h"
#include "wps/wps_enrollee.h"

namespace {

uint32_t counter;

int fixedRandom(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(counter++ * 131u + 7u);
  return 0;
}

int onCred(void*, const wps_cred_record* cred) {
  if (cred->ssid_len > WPS_SSID_MAX_LEN || cred->key_len > WPS_NETWORK_KEY_MAX_LEN || !cred->cred_attr) abort();
  wps_cred_mailbox_write(cred);
  return cred->key_len == 13 ? -1 : 0;  // some credentials are refused
}

void onEvent(void*, int, const wps_event_data*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 20000) return 0;
  // Every input draws the same private values: each exchange value and secret is computed once.
  static const bool remembering = (crypto_dh5_remember(1), true);
  (void)remembering;
  counter = 0;
  random_set_test_source(fixedRandom);
  wps_device_context wps = {};
  wps.config_methods = 0x2108;
  wps.cred_cb = onCred;
  wps.event_cb = onEvent;
  wps_run run = {};
  run.wps = &wps;
  run.dev_password = wpstest::copyPassword("12345670");
  run.dev_password_len = 8;
  run.mac_addr_e[0] = 2;
  wpstest::TestRegistrar reg("12345670");

  int op = 0;
  wpa_bytebuf* out = wps_enrollee_get_msg(&run, &op);
  if (!out) abort();
  wpstest::Bytes sent = wpstest::toBytes(out);
  wpa_bytebuf_release(out);
  reg.takeM1(sent);

  for (const std::string& piece : fuzz::splitAtFormFeeds(data, size)) {
    if (piece.empty()) continue;
    const uint8_t mode = static_cast<uint8_t>(piece[0]);
    const wpstest::Bytes extra(piece.begin() + 1, piece.end());
    wpstest::Bytes msg;
    int opCode = WSC_MSG;
    switch (mode & 7) {
      case 0: msg = reg.m2(run.dev_pw_id, !(mode & 0x10), extra); break;
      case 1: msg = reg.m2d(extra); break;
      case 2:
      {
        // The hashes of a PIN wrong in its first half, or with 0x10 in its second.
        const size_t digit = (mode & 0x10) ? 7 : 0;
        reg.run.dev_password[digit] ^= (mode & 0x08) ? 1 : 0;
        msg = reg.half(1, extra);
        reg.run.dev_password[digit] ^= (mode & 0x08) ? 1 : 0;
        break;
      }
      case 3: msg = reg.half(2, extra); break;
      case 4: {
        std::vector<wpstest::Bytes> creds;
        if (mode & 0x20) creds.push_back(wpstest::credential("wpslab", 0x0020, 0x0008, "wps lab passphrase 42"));
        msg = reg.m8(creds, extra);
        break;
      }
      case 5: msg = reg.nack(extra.empty() ? 0 : extra[0]); opCode = WSC_NACK; break;
      case 6: msg = extra; break;
      default:
        if (extra.empty()) continue;
        opCode = extra[0];
        msg.assign(extra.begin() + 1, extra.end());
        break;
    }
    wps_enrollee_process(&run, opCode, msg.data(), msg.size());
    out = wps_enrollee_get_msg(&run, &op);
    if (!out) continue;
    if (out->used > WPS_MSG_BUF_LEN) abort();
    sent = wpstest::toBytes(out);
    wpa_bytebuf_release(out);
    // The registrar follows the enrollee (the Authenticator of its next message covers it).
    if (op == WSC_MSG) reg.take(sent, false);
  }
  wpstest::freeRun(&run);
  random_set_test_source(nullptr);
  return 0;
}
