#pragma once
// PEAP's own computations, open to tests and the fuzz target: the key expansion PRF+ and the
// walk of a phase-2 TLV request.
#include <cstddef>
#include <cstdint>

struct eap_peer_machine;
struct eap_method_result;
struct wpa_bytebuf;

enum {
  PEAP_TLV_RESULT = 3,
  PEAP_TLV_NAK = 4,
  PEAP_TLV_CRYPTO_BINDING = 12,
  PEAP_TLV_MANDATORY = 0x8000,
  PEAP_TLV_TYPE_MASK = 0x3fff,
  PEAP_CRYPTO_BINDING_LEN = 56,
  PEAP_RESULT_SUCCESS = 1,
  PEAP_RESULT_FAILURE = 2,
};

// Blocks Ti = HMAC-SHA1(key, T(i-1) | label | seed | tail), counter i from 1; tail is the counter
// and two zero octets for version 0, the output length (one octet) and the counter otherwise.
// 0 / -1.
int eap_peap_prf_plus(int version, const uint8_t* key, size_t key_len, const char* label, const uint8_t* seed,
                      size_t seed_len, uint8_t* out, size_t out_len);

// One decrypted phase-2 packet through the version framing, the inner dispatch and the TLV walk
// of a fresh PEAP run of the given version with a fixed 64-byte tunnel key (the fuzz target's
// entry): -1 no answer, 1 an acknowledgement, 0 the plain-text answer in *answer.
int eap_peap_inner_packet(eap_peer_machine* sm, int version, const uint8_t* tunnel_key, const uint8_t* packet,
                          size_t len, eap_method_result* ret, wpa_bytebuf** answer);
