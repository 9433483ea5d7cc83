#pragma once
// EAP-FAST's own computations, open to tests and the fuzz target: the walk of a decrypted tunnel
// message, the walk of a PAC TLV, and one tunnel message through a fresh run.
#include <cstddef>
#include <cstdint>

struct eap_peer_machine;
struct eap_method_result;
struct eap_fast_pac;
struct wpa_bytebuf;

enum {
  EAP_FAST_TLV_RESULT = 3,
  EAP_FAST_TLV_NAK = 4,
  EAP_FAST_TLV_EAP_PAYLOAD = 9,
  EAP_FAST_TLV_INTERMEDIATE_RESULT = 10,
  EAP_FAST_TLV_PAC = 11,
  EAP_FAST_TLV_CRYPTO_BINDING = 12,
  EAP_FAST_TLV_REQUEST_ACTION = 19,
  EAP_FAST_TLV_MANDATORY = 0x8000,
  EAP_FAST_TLV_TYPE_MASK = 0x3fff,
};

enum { EAP_FAST_RESULT_SUCCESS = 1, EAP_FAST_RESULT_FAILURE = 2 };

// PAC attributes inside a PAC TLV (the type's top bit is ignored).
enum {
  PAC_ATTR_PAC_KEY = 1,
  PAC_ATTR_PAC_OPAQUE = 2,
  PAC_ATTR_PAC_LIFETIME = 3,
  PAC_ATTR_A_ID = 4,
  PAC_ATTR_I_ID = 5,
  PAC_ATTR_A_ID_INFO = 7,
  PAC_ATTR_PAC_ACKNOWLEDGEMENT = 8,
  PAC_ATTR_PAC_INFO = 9,
  PAC_ATTR_PAC_TYPE = 10,
};

enum {
  EAP_FAST_VERSION = 1,
  EAP_FAST_BINDING_LEN = 56,       // the Crypto-Binding TLV's value
  EAP_FAST_BINDING_TOTAL = 60,     // with its header
  EAP_FAST_SIMCK_LEN = 40,
  EAP_FAST_CMK_LEN = 20,
  EAP_FAST_KEY_BLOCK_LEN = 72,     // session key seed 40, server challenge 16, client challenge 16
  EAP_FAST_KEY_LEN = 64,
};

// What one walk over a decrypted tunnel message found. Pointers point into the message.
struct eap_fast_tlv_parse {
  const uint8_t* eap_payload;  // the inner EAP packet
  size_t eap_payload_len;
  const uint8_t* pac;  // the PAC TLV's attributes
  size_t pac_len;
  const uint8_t* crypto_binding;  // the whole TLV, header included
  size_t crypto_binding_len;
  int result;   // 0 none, else EAP_FAST_RESULT_*
  int iresult;  // the same for Intermediate-Result
  int request_action;
  uint16_t nak_type;  // the refused type after -2
};

// 0 walked (a repeated TLV or a short Crypto-Binding stops the walk with iresult, or for a second
// Result result, set to failure); -1 a TLV runs past the end (the message is dropped); -2 an
// unknown mandatory TLV, whose type without its top two bits is in nak_type.
int eap_fast_parse_tlvs(const uint8_t* data, size_t len, eap_fast_tlv_parse* tlv);

// The attributes of a PAC TLV into *pac, whose data pointers then point into data (nothing is
// owned; pac_type defaults to 1). 0, or -1 when an attribute runs past its container, PAC-Key is
// not 32 bytes, PAC-Opaque or PAC-Info is missing, PAC-Info lacks A-ID or A-ID-Info, or PAC-Type
// is not 1, 2 or 3.
int eap_fast_parse_pac_tlv(const uint8_t* data, size_t len, eap_fast_pac* pac);

// The nonce of the answering Crypto-Binding: the received one plus one, as a 32-byte big-endian
// number.
void eap_fast_next_nonce(const uint8_t* nonce, uint8_t* out);

// One decrypted tunnel message through a fresh run with the given S-IMCK and, when key_block is
// given, anonymous provisioning with that 72-byte key block (the fuzz target's entry): -1 no
// answer, 0 the plain-text TLVs in *answer.
int eap_fast_tunnel_message(eap_peer_machine* sm, const uint8_t* s_imck, const uint8_t* key_block,
                            const uint8_t* message, size_t len, eap_method_result* ret, wpa_bytebuf** answer);
