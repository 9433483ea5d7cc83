#pragma once
// The 802.1X side of an EAP peer for tests: the machine's variables, the stored request and a
// record of what the peer asks of it, with the peer created on top.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "eap_peer/eap_peer.h"
#include "utils/bytebuf.h"
#include "utils/message.h"

namespace supptest {

// An EAP packet: code, identifier, the type byte (below 0: none) and the type data.
inline std::vector<uint8_t> eapPacket(int code, int id, int type, const std::vector<uint8_t>& data = {}) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(code), static_cast<uint8_t>(id), 0, 0};
  if (type >= 0) p.push_back(static_cast<uint8_t>(type));
  p.insert(p.end(), data.begin(), data.end());
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  return p;
}

// A network with an identity and a password (NUL-terminated arrays the caller keeps) and the
// phase texts (none for null), as the tunnel methods' fuzz targets log in.
template <size_t I, size_t P>
eap_peer_config passwordNetwork(uint8_t (&identity)[I], uint8_t (&password)[P], std::string* phase1,
                                std::string* phase2) {
  eap_peer_config config{};
  config.identity = identity;
  config.identity_len = I - 1;
  config.password = password;
  config.password_len = P - 1;
  if (phase1) config.phase1 = phase1->data();
  if (phase2) config.phase2 = phase2->data();
  return config;
}

struct EapolStub {
  int bools[10] = {};
  unsigned idleWhile = 0;
  wpa_bytebuf* request = nullptr;
  eap_peer_config* config = nullptr;
  std::vector<std::pair<int, std::string>> params;  // field and text ("" for none)
  std::vector<std::string> statuses;                // "status/parameter"
  std::vector<wpa_config_blob*> blobs;              // the blob store: the newest of a name wins
  eap_peer_machine* sm = nullptr;

  static std::vector<std::string>& messages() {
    static std::vector<std::string> all;
    return all;
  }

  explicit EapolStub(eap_peer_config* network) : config(network) {
    messages().clear();
    wpa_set_message_callback([](void*, int, int, const char* text, size_t) { messages().emplace_back(text); });
    sm = eap_peer_create(this, &kCallbacks, nullptr, nullptr);
    bools[EAPOL_portEnabled] = 1;
    restart();
  }
  ~EapolStub() {
    eap_peer_free(sm);
    wpa_bytebuf_release(request);
    for (wpa_config_blob* blob : blobs) {
      free(blob->name);
      free(blob->data);
      free(blob);
    }
    wpa_set_message_callback(nullptr);
  }
  EapolStub(const EapolStub&) = delete;
  EapolStub& operator=(const EapolStub&) = delete;

  // What the 802.1X machine's RESTART state does: the peer starts a new authentication.
  void restart() {
    bools[EAPOL_eapRestart] = 1;
    eap_step(sm);
  }

  // Stores the packet as the received request, raises eapReq and steps the peer; the response
  // it left (empty when none).
  std::vector<uint8_t> deliver(const uint8_t* packet, size_t n) {
    wpa_bytebuf_release(request);
    request = wpa_bytebuf_from_data(packet, n);
    bools[EAPOL_eapReq] = 1;
    bools[EAPOL_eapResp] = bools[EAPOL_eapNoResp] = 0;
    eap_step(sm);
    wpa_bytebuf* resp = eap_take_response(sm);
    std::vector<uint8_t> out;
    if (resp) out.assign(wpa_bytebuf_head(resp), wpa_bytebuf_head(resp) + wpa_bytebuf_len(resp));
    wpa_bytebuf_release(resp);
    return out;
  }
  std::vector<uint8_t> deliver(const std::vector<uint8_t>& packet) { return deliver(packet.data(), packet.size()); }

  int count(const std::string& message) const {
    int n = 0;
    for (const std::string& m : messages()) n += m == message;
    return n;
  }

  static const eapol_eap_callbacks kCallbacks;
};

inline EapolStub* stubOf(void* ctx) { return static_cast<EapolStub*>(ctx); }

inline const eapol_eap_callbacks EapolStub::kCallbacks = {
    [](void* ctx) { return stubOf(ctx)->config; },
    [](void* ctx, int var) { return var >= 0 && var < 10 ? stubOf(ctx)->bools[var] : 0; },
    [](void* ctx, int var, int value) {
      if (var >= 0 && var < 10) stubOf(ctx)->bools[var] = value;
    },
    [](void* ctx, int var) { return var == EAPOL_idleWhile ? stubOf(ctx)->idleWhile : 0u; },
    [](void* ctx, int var, unsigned value) {
      if (var == EAPOL_idleWhile) stubOf(ctx)->idleWhile = value;
    },
    [](void* ctx) { return stubOf(ctx)->request; },
    [](void* ctx, wpa_config_blob* blob) { stubOf(ctx)->blobs.push_back(blob); },
    [](void* ctx, const char* name) -> const wpa_config_blob* {
      const auto& all = stubOf(ctx)->blobs;
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (strcmp((*it)->name, name) == 0) return *it;
      }
      return nullptr;
    },
    nullptr,
    [](void* ctx, int field, const char* text) { stubOf(ctx)->params.emplace_back(field, text ? text : ""); },
    nullptr,
    [](void* ctx, const char* status, const char* parameter) {
      stubOf(ctx)->statuses.push_back(std::string(status) + "/" + parameter);
    },
    nullptr,
};

}  // namespace supptest
