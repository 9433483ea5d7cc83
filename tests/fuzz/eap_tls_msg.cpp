// A sequence of requests of a TLS-based method (type 13, 25, 21 or 43) through the common layer
// of those methods: header parsing, reassembly, a handshake step of a TLS client on memory
// buffers and the fragments it sends back. The first byte chooses the type (bits 0-1), the
// workaround (bit 2), include_tls_length (bit 3) and the fragment limit (bits 4-7 times 100, 0
// the default). Then requests follow, each a 16-bit big-endian length and that many bytes of
// type data (cut at the input's end). Every fragment built must be a Response of the method's
// type whose length field is its own length, carrying at most the limit of TLS data.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eap/eap_methods.h"
#include "eap_methods/eap_tls_common.h"
#include "eap_peer/eap_peer.h"
#include "fuzz_support.h"
#include "wireless/eap_peer/eapol_stub.h"

namespace {

void checkFragment(const wpa_bytebuf* out, uint8_t type, size_t limit) {
  if (!out) return;
  const uint8_t* p = wpa_bytebuf_head(out);
  const size_t n = wpa_bytebuf_len(out);
  if (n < 6 || p[0] != EAP_CODE_RESPONSE || p[4] != type) abort();
  if (((static_cast<size_t>(p[2]) << 8) | p[3]) != n) abort();
  const size_t header = 6 + ((p[5] & EAP_TLS_FLAGS_LENGTH_INCLUDED) ? 4 : 0);
  if (n < header || n - header > limit) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint8_t kTypes[] = {EAP_TYPE_TLS, EAP_TYPE_PEAP, EAP_TYPE_TTLS, EAP_TYPE_FAST};
  const uint8_t type = kTypes[data[0] & 3];
  std::string phase1 = (data[0] & 0x08) ? "include_tls_length=1" : "";
  eap_peer_config config{};
  config.phase1 = phase1.data();
  config.fragment_size = (data[0] >> 4) * 100;
  supptest::EapolStub eapol(&config);
  eap_set_workaround(eapol.sm, (data[0] & 0x04) ? 1 : 0);
  eap_tls_common_data tls{};
  if (eap_tls_common_init(eapol.sm, &tls, &config, type) != 0) abort();
  size_t pos = 1;
  uint8_t id = 0;
  while (pos + 2 <= size) {
    size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
    pos += 2;
    if (len > size - pos) len = size - pos;
    std::vector<uint8_t> packet = {EAP_CODE_REQUEST, ++id, 0, 0, type};
    packet.insert(packet.end(), data + pos, data + pos + len);
    pos += len;
    packet[2] = static_cast<uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<uint8_t>(packet.size());
    wpa_bytebuf* req = wpa_bytebuf_from_data(packet.data(), packet.size());
    eap_method_result ret{};
    size_t left = 0;
    uint8_t flags = 0;
    const uint8_t* tlsData = eap_tls_common_parse_header(eapol.sm, &tls, type, &ret, req, &left, &flags);
    if (tlsData) {
      if (tlsData < req->data || tlsData + left > req->data + req->used) abort();
      if (flags & EAP_TLS_FLAGS_START) left = 0;
      wpa_bytebuf* in = wpa_bytebuf_from_data(tlsData, left);
      wpa_bytebuf* out = nullptr;
      const int res = eap_tls_common_process(eapol.sm, &tls, type, flags & EAP_TLS_VERSION_MASK, id, in, &out);
      if (res < -1 || res > 2) abort();
      if (res != 2) checkFragment(out, type, tls.tls_out_limit);
      if (res == 2 && !out) abort();
      if (wpa_bytebuf_len(tls.tls_in) > EAP_TLS_MAX_MESSAGE) abort();
      wpa_bytebuf_release(out);
      wpa_bytebuf_release(in);
    }
    wpa_bytebuf_release(req);
  }
  eap_tls_common_free(eapol.sm, &tls);
  return 0;
}
