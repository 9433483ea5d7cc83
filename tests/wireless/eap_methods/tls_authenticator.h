#pragma once
// The authenticator's side of the TLS-based EAP methods for tests: an in-process OpenSSL server's
// records carried in EAP packets of the method's type, and tunnelled data through them.
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "eap_methods/eap_tls_common.h"
#include "eap_peer/eap_peer.h"
#include "wireless/crypto/tls_fixture.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/hex_bytes.h"

namespace supptest {

// The authenticator's side of EAP-TLS: the server's records go out in fragments of at most
// `limit` bytes, the peer's come back through acknowledgements.
struct Authenticator {
  Authenticator(EapolStub& e, ServerConn& s) : eapol(e), server(s) {}
  EapolStub& eapol;
  ServerConn& server;
  size_t limit = 1398;
  int id = 1;
  uint8_t type = EAP_TYPE_TLS;
  uint8_t version = 0;  // the method version in every request's flags (PEAP, EAP-FAST)
  bool lengthAlways = false;  // every message announces its length, as some servers' do
  std::vector<size_t> peerFragmentSizes;
  std::vector<uint8_t> peerFirstFlags;  // the flags of the first fragment of each peer message
  Bytes lastResponse;

  Bytes startData;  // the start request's data (EAP-FAST's A-ID TLV)
  Bytes firstInner;  // tunnelled data sent with the end of the handshake, when not empty

  Bytes request(uint8_t flags, const Bytes& data) {
    Bytes body = {static_cast<uint8_t>(flags | version)};
    body.insert(body.end(), data.begin(), data.end());
    lastResponse = eapol.deliver(eapPacket(EAP_CODE_REQUEST, ++id, type, body));
    return lastResponse;
  }

  // The TLS data of one response (empty for an acknowledgement) with its flags; false when the
  // response is not an EAP-TLS response to the last request.
  bool split(const Bytes& resp, uint8_t* flags, Bytes* data) {
    if (resp.size() < 6 || resp[0] != EAP_CODE_RESPONSE || resp[1] != id || resp[4] != type) return false;
    *flags = resp[5];
    size_t at = 6;
    if (*flags & EAP_TLS_FLAGS_LENGTH_INCLUDED) at += 4;
    if (at > resp.size()) return false;
    data->assign(resp.begin() + static_cast<long>(at), resp.end());
    return true;
  }

  // Collects the peer's whole message, acknowledging its fragments; false on a malformed answer.
  bool collect(Bytes resp, Bytes* message) {
    message->clear();
    for (bool first = true;; first = false) {
      uint8_t flags = 0;
      Bytes data;
      if (!split(resp, &flags, &data)) return false;
      if (first) peerFirstFlags.push_back(flags);
      if (!data.empty()) peerFragmentSizes.push_back(data.size());
      message->insert(message->end(), data.begin(), data.end());
      if (!(flags & EAP_TLS_FLAGS_MORE_FRAGMENTS)) return true;
      resp = request(0, {});
    }
  }

  // Sends the server's records in fragments; the peer's answer to the last one.
  Bytes send(const Bytes& records) {
    size_t pos = 0;
    Bytes resp;
    do {
      const size_t n = std::min(limit, records.size() - pos);
      uint8_t flags = 0;
      Bytes body;
      if (pos == 0 && (records.size() > limit || lengthAlways)) {
        flags |= EAP_TLS_FLAGS_LENGTH_INCLUDED;
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(records.size() >> shift));
      }
      if (pos + n < records.size()) flags |= EAP_TLS_FLAGS_MORE_FRAGMENTS;
      body.insert(body.end(), records.begin() + static_cast<long>(pos), records.begin() + static_cast<long>(pos + n));
      pos += n;
      resp = request(flags, Bytes(body.begin() + 0, body.end()));
    } while (pos < records.size());
    return resp;
  }

  // Start, then the handshake until the server has nothing more to say; true when both sides
  // finished.
  bool handshake() {
    Bytes resp = request(EAP_TLS_FLAGS_START, startData);
    for (int round = 0; round < 10; round++) {
      Bytes message;
      if (!collect(resp, &message)) return false;
      if (!message.empty()) {
        wpa_bytebuf* in = wpa_bytebuf_from_data(message.data(), message.size());
        server.put(in);
        wpa_bytebuf_release(in);
      }
      SSL_do_handshake(server.ssl);
      if (!firstInner.empty() && SSL_is_init_finished(server.ssl)) {
        server.write(std::string(firstInner.begin(), firstInner.end()));
        firstInner.clear();
      }
      wpa_bytebuf* out = server.take();
      Bytes records(out->data, out->data + out->used);
      wpa_bytebuf_release(out);
      if (records.empty()) return SSL_is_init_finished(server.ssl);
      resp = send(records);
    }
    return false;
  }

  Bytes success() { return eapol.deliver(eapPacket(EAP_CODE_SUCCESS, id, -1, {})); }

  // One inner packet through the tunnel: the peer's decrypted answer, empty when it sent only an
  // acknowledgement or nothing.
  Bytes tunnel(const Bytes& inner) {
    server.write(std::string(inner.begin(), inner.end()));
    wpa_bytebuf* out = server.take();
    const Bytes records(out->data, out->data + out->used);
    wpa_bytebuf_release(out);
    const Bytes resp = send(records);
    Bytes message;
    if (resp.empty() || !collect(resp, &message) || message.empty()) return {};
    wpa_bytebuf* in = wpa_bytebuf_from_data(message.data(), message.size());
    server.put(in);
    wpa_bytebuf_release(in);
    const std::string plain = server.readAll();
    return Bytes(plain.begin(), plain.end());
  }
};

}  // namespace supptest
