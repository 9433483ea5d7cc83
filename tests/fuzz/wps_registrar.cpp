// The registrar side of the registration protocol over a fixed-random run, against the
// enrollee side of the same code. The first octet of the input sets the run: bit 0 gives the
// registrar new access-point settings, bit 1 the enrollee a PIN wrong in its first half, bit 2
// in its second. The rest is cut at form feeds into the enrollee's messages, each completed by
// the target with the enrollee run's nonces, DH value, hashes, Encrypted Settings and
// Authenticator, so inputs reach M1 to M7, WSC_Done and the credential callback. First octet of a
// piece, low 3 bits: 0 the enrollee's next message with the rest appended (its Authenticator made
// anew), 1 an access point's M7 with the rest as its settings, 2 WSC_Done (0x08: a wrong nonce),
// 3 WSC_NACK with the rest's first octet as configuration error, 4 the rest as a WSC_MSG, 5 the
// rest after its first octet under that op code. The registrar's answer goes to the enrollee.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "fuzz_support.h"
#include "wireless/wps/wps_device.h"
#include "wireless/wps/wps_test_ap.h"
#include "wps/wps_run.h"

namespace {

uint32_t counter;

int fixedRandom(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(counter++ * 131u + 7u);
  return 0;
}

int onCred(void*, const wps_cred_record* cred) {
  if (cred->ssid_len > WPS_SSID_MAX_LEN || cred->key_len > WPS_NETWORK_KEY_MAX_LEN) abort();
  wps_cred_mailbox_write(cred);
  return 0;
}

std::vector<uint8_t> bytesOf(wpa_bytebuf* b) {
  std::vector<uint8_t> out;
  if (b) out.assign(b->data, b->data + b->used);
  wpa_bytebuf_release(b);
  return out;
}

// The message with the extra octets before its Authenticator, which is made anew over the
// registrar's last message; a message without one gets them at its end.
std::vector<uint8_t> extended(wps_run* e, const wps_run* r, std::vector<uint8_t> msg, const std::string& extra) {
  const bool authenticated = msg.size() >= 12 && msg[msg.size() - 12] == 0x10 && msg[msg.size() - 11] == 0x05;
  if (authenticated) msg.resize(msg.size() - 12);
  msg.insert(msg.end(), extra.begin(), extra.end());
  if (!authenticated) return msg;
  wpa_bytebuf* b = wpa_bytebuf_create(msg.size() + 12);
  wpa_bytebuf_append_data(b, msg.data(), msg.size());
  wpstest::useAsPrevious(e, r->last_msg ? r->last_msg->data : nullptr, r->last_msg ? r->last_msg->used : 0);
  if (wps_build_authenticator(e, b)) {
    wpa_bytebuf_release(b);
    return msg;
  }
  msg = bytesOf(b);
  wpstest::useAsPrevious(e, msg.data(), msg.size());
  return msg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 20000) return 0;
  // Every input draws the same private values: each exchange value and secret is computed once.
  static const bool remembering = (crypto_dh5_remember(1), true);
  (void)remembering;
  counter = 0;
  random_set_test_source(fixedRandom);
  const uint8_t setup = data[0];
  wpstest::WpsDevice station(1);
  wpstest::WpsDevice registrar(2, true);
  registrar.ctx.cred_cb = onCred;
  wps_registrar_add_pin(registrar.ctx.registrar, nullptr, nullptr, reinterpret_cast<const uint8_t*>("12345670"), 8, 0);

  const char* pin = (setup & 2) ? "99995670" : (setup & 4) ? "12349995" : "12345670";
  wps_run_config ec = {};
  ec.wps = &station.ctx;
  ec.pin = reinterpret_cast<const uint8_t*>(pin);
  ec.pin_len = 8;
  wps_run* e = wps_run_create(&ec);
  wps_cred_record settings =
      wpstest::credentialRecord("newlab", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "new lab passphrase");
  wps_run_config rc = {};
  rc.wps = &registrar.ctx;
  rc.registrar = 1;
  rc.new_ap_settings = (setup & 1) ? &settings : nullptr;
  wps_run* r = wps_run_create(&rc);
  if (!e || !r) abort();

  for (const std::string& piece : fuzz::splitAtFormFeeds(data + 1, size - 1)) {
    if (piece.empty()) continue;
    const uint8_t mode = static_cast<uint8_t>(piece[0]);
    const std::string extra = piece.substr(1);
    int op = WSC_MSG;
    std::vector<uint8_t> msg;
    switch (mode & 7) {
      case 0:
        msg = bytesOf(wps_run_get_msg(e, &op));
        msg = extended(e, r, msg, extra);
        break;
      case 1:
        msg = wpstest::apM7(e, r->last_msg, reinterpret_cast<const uint8_t*>(extra.data()), extra.size());
        break;
      case 2:
        op = WSC_DONE;
        msg = wpstest::doneMsg(e, mode & 8);
        break;
      case 3:
        e->config_error = extra.empty() ? 0 : static_cast<uint8_t>(extra[0]);
        op = WSC_NACK;
        msg = bytesOf(wps_build_nack(e));
        break;
      case 4:
        msg.assign(extra.begin(), extra.end());
        break;
      default:
        if (extra.empty()) continue;
        op = static_cast<uint8_t>(extra[0]);
        msg.assign(extra.begin() + 1, extra.end());
        break;
    }
    wps_run_process(r, op, msg.data(), msg.size());
    int rop = 0;
    wpa_bytebuf* answer = wps_run_get_msg(r, &rop);
    if (answer && answer->used > WPS_MSG_BUF_LEN) abort();
    if (answer) wps_run_process(e, rop, answer->data, answer->used);
    wpa_bytebuf_release(answer);
  }
  wps_run_free(e);
  wps_run_free(r);
  random_set_test_source(nullptr);
  return 0;
}
