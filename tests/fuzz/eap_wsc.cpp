// EAP-WSC requests into one method instance. The input is cut at form feeds: the first piece is
// the network's settings (first octet: bit 0 the registrar identity, bit 1 an identity that is
// not WPS; second octet: the fragment size; the rest: the phase1 text), each further piece one
// request's EAP-WSC payload (op code, flags, length, data), so inputs reach the flags, the length
// checks, the op codes, reassembly and the protocol run behind them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/random_pool.h"
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/wps/wps_device.h"

namespace {

uint32_t counter;

int fixedRandom(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(counter++ * 29u + 3u);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 80000) return 0;
  const std::vector<std::string> pieces = fuzz::splitAtFormFeeds(data, size);
  if (pieces.empty() || pieces[0].size() < 2) return 0;
  static const bool registered = eap_register_all_methods() == 0;
  if (!registered) abort();
  counter = 0;
  random_set_test_source(fixedRandom);
  const uint8_t role = static_cast<uint8_t>(pieces[0][0]);
  std::string identity = (role & 1) ? "WFA-SimpleConfig-Registrar-1-0" : "WFA-SimpleConfig-Enrollee-1-0";
  if (role & 2) identity += "x";
  std::string phase1 = pieces[0].substr(2);
  phase1 = phase1.c_str();  // up to the first zero octet
  eap_peer_config config{};
  config.identity = reinterpret_cast<uint8_t*>(identity.data());
  config.identity_len = identity.size();
  config.phase1 = phase1.data();
  config.fragment_size = static_cast<uint8_t>(pieces[0][1]);
  wpstest::WpsDevice dev(1, true);
  {
    supptest::EapolStub stub(&config);
    stub.sm->wps = &dev.ctx;
    const eap_method_desc* method = eap_find_method(EAP_VENDOR_WFA, EAP_WFA_TYPE_WSC);
    void* priv = method ? method->init(stub.sm) : nullptr;
    for (size_t i = 1; priv && i < pieces.size(); i++) {
      const std::string& payload = pieces[i];
      const size_t len = 12 + payload.size();
      if (len > 0xffff) break;
      wpa_bytebuf* req = wpa_bytebuf_create(len);
      const uint8_t head[12] = {EAP_CODE_REQUEST, static_cast<uint8_t>(i), static_cast<uint8_t>(len >> 8),
                                static_cast<uint8_t>(len), 254, 0x00, 0x37, 0x2a, 0, 0, 0, 1};
      wpa_bytebuf_append_data(req, head, sizeof head);
      wpa_bytebuf_append_data(req, payload.data(), payload.size());
      eap_method_result ret{};
      wpa_bytebuf* resp = method->process(stub.sm, priv, &ret, req);
      if (resp && (resp->used < 14 || resp->used > 12 + 4 + 1400)) abort();
      wpa_bytebuf_release(resp);
      wpa_bytebuf_release(req);
    }
    if (priv) method->deinit(stub.sm, priv);
  }
  random_set_test_source(nullptr);
  return 0;
}
