#pragma once
// EAP-TTLS's own pieces, open to tests and the fuzz target: the walk of the attribute-value pairs
// (AVPs) the server sends through the tunnel, and one decrypted phase-2 message through a fresh
// run's phase-2 handling.
#include <cstddef>
#include <cstdint>

struct eap_peer_machine;
struct eap_method_result;
struct wpa_bytebuf;

enum {
  TTLS_AVP_USER_NAME = 1,
  TTLS_AVP_USER_PASSWORD = 2,
  TTLS_AVP_CHAP_PASSWORD = 3,
  TTLS_AVP_REPLY_MESSAGE = 18,
  TTLS_AVP_CHAP_CHALLENGE = 60,
  TTLS_AVP_EAP_MESSAGE = 79,
  TTLS_VENDOR_MICROSOFT = 311,
  TTLS_MS_CHAP_RESPONSE = 1,
  TTLS_MS_CHAP_ERROR = 2,
  TTLS_MS_CHAP_CHALLENGE = 11,
  TTLS_MS_CHAP2_RESPONSE = 25,
  TTLS_MS_CHAP2_SUCCESS = 26,
  TTLS_AVP_FLAG_VENDOR = 0x80,
  TTLS_AVP_FLAG_MANDATORY = 0x40,
  TTLS_MS_CHAP2_SUCCESS_LEN = 43,
};

// The inner kinds a `phase2` text selects.
enum { TTLS_INNER_EAP = 0, TTLS_INNER_MSCHAPV2 = 1, TTLS_INNER_MSCHAP = 2, TTLS_INNER_PAP = 3, TTLS_INNER_CHAP = 4 };

// What one walk found: the EAP-Message data joined in arrival order (null without any), the
// MS-CHAP2-Success data (43 bytes, pointing into the walked bytes) and whether an MS-CHAP-Error
// came.
struct eap_ttls_avp {
  wpa_bytebuf* eap_data;
  const uint8_t* mschapv2_success;
  int mschap_error;
};

// Walks len bytes of AVPs: each header's length must be at least 8 and within what remains, a
// vendor AVP holds its vendor id, an MS-CHAP2-Success exactly 43 bytes; an unknown AVP with the
// mandatory flag is refused, others are skipped. The walk goes on by the length padded to 4 and
// stops where the padding would pass the end. 0, or -1 with nothing kept.
int eap_ttls_parse_avps(const uint8_t* data, size_t len, eap_ttls_avp* parse);
void eap_ttls_avp_free(eap_ttls_avp* parse);

// The inner kind of a `phase2` text (TTLS_INNER_*), or -1 when the text names none properly: an
// "auth=" value other than the four names, two "auth=" tokens, or one beside "autheap=".
int eap_ttls_inner_kind(const char* phase2);

// One decrypted phase-2 message through a fresh run made from the network's settings, as if the
// tunnel stood: the MS-CHAPv2 kind takes auth_response (20 bytes) and ident as the values its
// challenge left. -1 no answer, 1 an acknowledgement, 0 the plain-text answer in *answer.
int eap_ttls_phase2_message(eap_peer_machine* sm, const uint8_t* auth_response, uint8_t ident, const uint8_t* message,
                            size_t len, eap_method_result* ret, wpa_bytebuf** answer);
