// EAP-WSC: the WPS registration protocol carried in EAP (expanded type, vendor 0x372A, type 1),
// with fragmentation and reassembly. The network's identity chooses the role (enrollee or
// registrar), its phase1 text the password: "pin=", "pbc=1", "dev_pw_id=", " pkhash=" and, for
// the registrar, the new access-point settings "new_ssid=", "new_auth=", "new_encr=" and
// "new_key=".
#include <stdlib.h>
#include <string.h>

#include "eap/eap_common.h"
#include "eap_methods/methods.h"
#include "utils/bytebuf.h"
#include "utils/os.h"
#include "wps/wps_registrar.h"
#include "wps/wps_run.h"

namespace {

// The exchange position: START waits for the server's WSC_START, MESG exchanges whole messages,
// WAIT_FRAG_ACK holds back the rest of an outgoing message until the server acknowledges the
// fragment just sent, and FAIL marks a run that can only end.
enum WscState { START = 0, MESG = 1, WAIT_FRAG_ACK = 2, FAIL = 3 };
// Bits of the second payload byte: MF says more fragments follow, and LF says a two-byte total
// length comes before the data, as on the first fragment of a split message.
enum { WSC_FLAG_MF = 0x01, WSC_FLAG_LF = 0x02 };
// kMaxMsgLen caps the total length a first fragment may announce, and fragment sizes below
// kMinFragment are raised to it. The two timeouts are seconds written into ClientTimeout: the
// first for the whole run, the second once a run ends in failure.
enum { kMaxMsgLen = 50000, kDefaultFragment = 1400, kMinFragment = 64, kWscTimeout = 30, kFailTimeout = 2 };

// The identity text that selects the registrar role (kEnrolleeId selects the enrollee). It is
// compared byte for byte without its terminator.
const char kRegistrarId[] = "WFA-SimpleConfig-Registrar-1-0";
const char kEnrolleeId[] = "WFA-SimpleConfig-Enrollee-1-0";

// Per-run state that the EAP peer holds as the method's private pointer; the buffers and the run
// are owned here and released by freeData.
struct WscData {
  int state;
  int registrar;
  // in_buf reassembles a fragmented incoming message and is sized from the announced total.
  // in_op_code is the opcode of its first fragment, which every later fragment must repeat.
  wpa_bytebuf* in_buf;
  int in_op_code;
  // out_buf is the whole outgoing message taken from the run, sent in fragments. out_used counts
  // the bytes already sent; both are reset once the last byte has left.
  wpa_bytebuf* out_buf;
  int out_op_code;
  size_t out_used;
  // The largest WSC payload per packet, counting the two-byte opcode and flags header.
  size_t fragment_size;
  wps_run* run;
  wps_device_context* wps;
};

// Hex digit value in either case, or -1 for anything else, which hexDecode treats as failure.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// n hex digits (even) into n / 2 octets; -1 on a bad digit.
int hexDecode(const char* text, size_t n, uint8_t* out) {
  // Reads two characters per output byte, so callers check that n is even first; "0aF3" gives the
  // bytes 0x0A 0xF3.
  for (size_t i = 0; i < n; i += 2) {
    const int hi = hexValue(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return -1;
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return 0;
}

// The value after the key up to the next blank or the end, with its length; null when absent.
const char* valueOf(const char* phase1, const char* key, size_t* len) {
  // strstr finds the first occurrence of the key anywhere in the text, not only at the start of a
  // token.
  const char* pos = strstr(phase1, key);
  if (!pos) return nullptr;
  pos += strlen(key);
  const char* end = strchr(pos, ' ');
  *len = end ? static_cast<size_t>(end - pos) : strlen(pos);
  return pos;
}

// The new access-point settings of phase1; 0 also without them, -1 on any violation. have is
// set when "new_key=" is present (only then does the run get them).
int newApSettings(const char* phase1, wps_cred_record* cred, int* have) {
  *have = 0;
  size_t len = 0;
  const char* ssid = valueOf(phase1, "new_ssid=", &len);
  if (!ssid) return 0;
  memset(cred, 0, sizeof *cred);
  // The SSID must be an even number of hex digits, at most two per byte of WPS_SSID_MAX_LEN;
  // "6162" becomes a two-byte SSID.
  if (len > 2 * WPS_SSID_MAX_LEN || len % 2 || hexDecode(ssid, len, cred->ssid)) return -1;
  cred->ssid_len = static_cast<uint32_t>(len / 2);
  // Once an SSID is given, auth and encryption are both required. Each value is matched by prefix
  // only, so text after the name within the token is not checked.
  const char* auth = strstr(phase1, "new_auth=");
  if (!auth) return -1;
  auth += 9;
  if (strncmp(auth, "OPEN", 4) == 0)
    cred->auth_type = WPS_AUTH_OPEN;
  else if (strncmp(auth, "WPAPSK", 6) == 0)
    cred->auth_type = WPS_AUTH_WPAPSK;
  else if (strncmp(auth, "WPA2PSK", 7) == 0)
    cred->auth_type = WPS_AUTH_WPA2PSK;
  else
    return -1;
  const char* encr = strstr(phase1, "new_encr=");
  if (!encr) return -1;
  encr += 9;
  if (strncmp(encr, "NONE", 4) == 0)
    cred->encr_type = WPS_ENCR_NONE;
  else if (strncmp(encr, "TKIP", 4) == 0)
    cred->encr_type = WPS_ENCR_TKIP;
  else if (strncmp(encr, "CCMP", 4) == 0)
    cred->encr_type = WPS_ENCR_AES;
  else
    return -1;
  // The key is optional, but without it have stays 0 and the decoded SSID, auth and encryption
  // never reach the run.
  const char* key = valueOf(phase1, "new_key=", &len);
  if (key) {
    if (len > 2 * WPS_NETWORK_KEY_MAX_LEN || len % 2 || hexDecode(key, len, cred->key)) return -1;
    cred->key_len = static_cast<uint32_t>(len / 2);
    *have = 1;
  }
  return 0;
}

// Releases both buffers and the run, then the block itself; this also tears down a half-built
// WscData in wscInit.
void freeData(WscData* data) {
  wpa_bytebuf_release(data->in_buf);
  wpa_bytebuf_release(data->out_buf);
  wps_run_free(data->run);
  free(data);
}

void* wscInit(eap_peer_machine* sm) {
  // Without a WPS device context the method cannot start; the peer then gets a null private
  // pointer and answers with a NAK.
  auto* wps = static_cast<wps_device_context*>(sm->wps);
  if (!wps) return nullptr;
  size_t idLen = 0;
  const uint8_t* id = eap_get_identity(sm, &idLen);
  int registrar;
  // sizeof minus one leaves out the terminator, so the identity must equal the constant exactly,
  // with no extra bytes.
  if (id && idLen == sizeof kRegistrarId - 1 && memcmp(id, kRegistrarId, idLen) == 0)
    registrar = 1;
  else if (id && idLen == sizeof kEnrolleeId - 1 && memcmp(id, kEnrolleeId, idLen) == 0)
    registrar = 0;
  else
    return nullptr;
  const char* phase1 = eap_get_phase1(sm);
  if (!phase1) return nullptr;

  wps_run_config cfg;
  memset(&cfg, 0, sizeof cfg);
  cfg.wps = wps;
  cfg.registrar = registrar;
  int nfc = 0;
  size_t pinLen = 0;
  const char* pin = valueOf(phase1, "pin=", &pinLen);
  // "pin=nfc-pw" is not a PIN: it selects NFC and leaves no PIN. Push-button mode is taken only
  // when no "pin=" is present at all.
  if (pin && pinLen == 6 && strncmp(pin, "nfc-pw", 6) == 0) {
    pin = nullptr;
    nfc = 1;
  } else if (!pin && strstr(phase1, "pbc=1")) {
    cfg.pbc = 1;
  }
  // atoi reads the digits after "dev_pw_id=". The connection-handover id also selects NFC, and the
  // value is passed to the run only alongside a PIN or NFC.
  const char* idText = strstr(phase1, "dev_pw_id=");
  if (idText) {
    const int value = atoi(idText + 10);
    if (value == DEV_PW_NFC_CONNECTION_HANDOVER) nfc = 1;
    if (pin || nfc) cfg.dev_pw_id = static_cast<uint16_t>(value);
  }
  // One of PIN, push button or NFC must be selected, or the method refuses to start.
  if (!pin && !cfg.pbc && !nfc) return nullptr;
  uint8_t pkhash[WPS_PEER_PUBKEY_HASH_LEN];
  size_t hashLen = 0;
  // The leading blank makes the key match only after a space. The hash must be exactly twice
  // WPS_PEER_PUBKEY_HASH_LEN hex digits, or the start is refused.
  const char* hashText = valueOf(phase1, " pkhash=", &hashLen);
  if (hashText) {
    if (hashLen != 2 * WPS_PEER_PUBKEY_HASH_LEN || hexDecode(hashText, hashLen, pkhash)) return nullptr;
    cfg.peer_pubkey_hash = pkhash;
  }
  wps_cred_record newSettings;
  int haveNew = 0;
  // A malformed new_* setting refuses the whole start. cfg holds pointers to the local pkhash and
  // newSettings, so wps_run_create must run before newSettings is wiped and before this function
  // returns.
  if (newApSettings(phase1, &newSettings, &haveNew)) return nullptr;
  if (haveNew) cfg.new_ap_settings = &newSettings;
  cfg.pin = reinterpret_cast<const uint8_t*>(pin);
  cfg.pin_len = pin ? pinLen : 0;

  auto* data = static_cast<WscData*>(wpa_alloc_zeroed(sizeof(WscData)));
  if (!data) {
    wpa_wipe(&newSettings, sizeof newSettings);
    return nullptr;
  }
  // The registrar starts in MESG and sends the first message without waiting for WSC_START; the
  // enrollee waits in START.
  data->state = registrar ? MESG : START;
  data->registrar = registrar;
  data->wps = wps;
  data->run = wps_run_create(&cfg);
  wpa_wipe(&newSettings, sizeof newSettings);
  if (!data->run) {
    freeData(data);
    return nullptr;
  }
  const int size = eap_get_fragment_size(sm);
  // A size below 1 means 1400, a size from 1 to 63 becomes 64, and others stand; a configured 10
  // is used as 64.
  data->fragment_size = size < 1 ? size_t{kDefaultFragment} : size < kMinFragment ? size_t{kMinFragment} : size_t(size);
  // As registrar with a PIN, the same PIN is also given to the device's registrar through
  // wps_registrar_add_pin.
  if (registrar && pin && wps->registrar)
    wps_registrar_add_pin(wps->registrar, nullptr, nullptr, reinterpret_cast<const uint8_t*>(pin), pinLen, 0);
  // Lowers the peer's response timeout to 30 seconds for this run; a lower setting is kept.
  if (sm->ClientTimeout > kWscTimeout) sm->ClientTimeout = kWscTimeout;
  return data;
}

void wscDeinit(eap_peer_machine*, void* priv) { freeData(static_cast<WscData*>(priv)); }

// Acknowledges one received fragment: opcode WSC_FRAG_ACK, no flags and no data, with the
// request's identifier.
wpa_bytebuf* buildFragAck(uint8_t id) {
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_WFA, EAP_WFA_TYPE_WSC, 2, EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  eap_put_u8(resp, WSC_FRAG_ACK);
  eap_put_u8(resp, 0);
  return resp;
}

// The next fragment of the outgoing message.
wpa_bytebuf* buildFragment(WscData* data, eap_method_result* ret, uint8_t id) {
  // decision stays FAIL throughout, so a finished run always ends as a method failure.
  ret->ignore = 0;
  ret->methodState = EAP_METHOD_MAY_CONT;
  ret->decision = EAP_DECISION_FAIL;
  ret->allowNotifications = 1;
  const size_t remaining = data->out_buf->used - data->out_used;
  uint8_t flags = 0;
  size_t send = remaining;
  // With fragment_size 1400 and a 3000-byte message, the first fragment carries MF|LF and 1396
  // bytes (1400 less opcode, flags and length), the second MF and 1398, and the third no flags and
  // the last 206. A message of at most 1398 bytes goes in one packet without LF.
  if (data->fragment_size < remaining + 2) {
    flags = WSC_FLAG_MF;
    send = data->fragment_size - 2;
    if (data->out_used == 0) {
      flags |= WSC_FLAG_LF;
      send -= 2;
    }
  }
  const size_t payload = 2 + ((flags & WSC_FLAG_LF) ? 2 : 0) + send;
  wpa_bytebuf* resp = eap_build_packet(EAP_VENDOR_WFA, EAP_WFA_TYPE_WSC, payload, EAP_CODE_RESPONSE, id);
  if (!resp) return nullptr;
  eap_put_u8(resp, static_cast<uint8_t>(data->out_op_code));
  eap_put_u8(resp, flags);
  if (flags & WSC_FLAG_LF) {
    eap_put_u8(resp, static_cast<uint8_t>(data->out_buf->used >> 8));
    eap_put_u8(resp, static_cast<uint8_t>(data->out_buf->used));
  }
  wpa_bytebuf_append_data(resp, data->out_buf->data + data->out_used, send);
  data->out_used += send;
  // Once the last byte is out, the message is dropped. A NACK, a DONE, or an ACK sent after a
  // failure ends the method; anything else returns to MESG to await the server's next request.
  if (data->out_used == data->out_buf->used) {
    wpa_bytebuf_release(data->out_buf);
    data->out_buf = nullptr;
    data->out_used = 0;
    if (data->out_op_code == WSC_NACK || data->out_op_code == WSC_DONE ||
        (data->state == FAIL && data->out_op_code == WSC_ACK)) {
      data->state = FAIL;
      ret->methodState = EAP_METHOD_DONE;
    } else {
      data->state = MESG;
    }
  } else {
    // Part of the message remains, so the next request must be a fragment acknowledgement.
    data->state = WAIT_FRAG_ACK;
  }
  return resp;
}

wpa_bytebuf* sendNext(eap_peer_machine* sm, WscData* data, eap_method_result* ret, uint8_t id) {
  // A new message is taken from the run only when no earlier one is still being fragmented.
  if (!data->out_buf) {
    int op = 0;
    data->out_buf = wps_run_get_msg(data->run, &op);
    data->out_op_code = op;
    data->out_used = 0;
    // The run has nothing to send, so the method ends failed with no response packet.
    if (!data->out_buf) {
      data->state = FAIL;
      ret->ignore = 0;
      ret->methodState = EAP_METHOD_DONE;
      ret->decision = EAP_DECISION_FAIL;
      ret->allowNotifications = 1;
      return nullptr;
    }
  }
  data->state = MESG;
  wpa_bytebuf* resp = buildFragment(data, ret, id);
  // A run that has just ended in failure shortens the wait to 2 seconds.
  if (data->state == FAIL && ret->methodState == EAP_METHOD_DONE && sm->ClientTimeout > kFailTimeout)
    sm->ClientTimeout = kFailTimeout;
  return resp;
}

wpa_bytebuf* wscProcess(eap_peer_machine* sm, void* priv, eap_method_result* ret, const wpa_bytebuf* req) {
  auto* data = static_cast<WscData*>(priv);
  size_t len = 0;
  const uint8_t* pos = eap_get_payload(EAP_VENDOR_WFA, EAP_WFA_TYPE_WSC, req, &len);
  // Too short to hold the opcode and flags: ignored silently, like every malformed request below.
  // The state is left as it was, except on buffer overflow.
  if (!pos || len < 2) {
    ret->ignore = 1;
    return nullptr;
  }
  const uint8_t id = eap_get_identifier(req);
  const int op = pos[0];
  const uint8_t flags = pos[1];
  const uint8_t* msg = pos + 2;
  size_t msgLen = len - 2;
  size_t totalLen = 0;
  if (flags & WSC_FLAG_LF) {
    if (len < 4) {
      ret->ignore = 1;
      return nullptr;
    }
    // The big-endian total length must cover at least this fragment's data and stay within 50000
    // bytes.
    totalLen = static_cast<size_t>(pos[2] << 8 | pos[3]);
    msg = pos + 4;
    msgLen = len - 4;
    if (totalLen < msgLen || totalLen > kMaxMsgLen) {
      ret->ignore = 1;
      return nullptr;
    }
  }
  // While the rest of an outgoing message waits, only a fragment acknowledgement is accepted, and
  // it releases the next fragment.
  if (data->state == WAIT_FRAG_ACK) {
    if (op != WSC_FRAG_ACK) {
      ret->ignore = 1;
      return nullptr;
    }
    return sendNext(sm, data, ret, id);
  }
  if (op < WSC_START || op > WSC_DONE) {
    ret->ignore = 1;
    return nullptr;
  }
  // The enrollee's exchange begins only with WSC_START, which is answered with the run's first
  // message; a WSC_START at any later point is ignored.
  if (data->state == START) {
    if (op != WSC_START) {
      ret->ignore = 1;
      return nullptr;
    }
    data->state = MESG;
    return sendNext(sm, data, ret, id);
  }
  if (op == WSC_START) {
    ret->ignore = 1;
    return nullptr;
  }
  // A continuing reassembly takes only fragments with the first fragment's opcode. Data beyond the
  // room left by the announced total marks the run failed, and the packet is ignored.
  if (data->in_buf) {
    if (op != data->in_op_code) {
      ret->ignore = 1;
      return nullptr;
    }
    if (msgLen > wpa_bytebuf_room(data->in_buf)) {
      data->state = FAIL;
      ret->ignore = 1;
      return nullptr;
    }
    wpa_bytebuf_append_data(data->in_buf, msg, msgLen);
  }
  // When more is to come, the first fragment must announce the total length, which sizes in_buf.
  // Every fragment is answered with a FRAG_ACK while the method may continue.
  if (flags & WSC_FLAG_MF) {
    if (!data->in_buf) {
      if (!(flags & WSC_FLAG_LF)) {
        ret->ignore = 1;
        return nullptr;
      }
      data->in_buf = wpa_bytebuf_create(totalLen);
      if (!data->in_buf) {
        ret->ignore = 1;
        return nullptr;
      }
      data->in_op_code = op;
      wpa_bytebuf_append_data(data->in_buf, msg, msgLen);
    }
    ret->ignore = 0;
    ret->methodState = EAP_METHOD_MAY_CONT;
    ret->decision = EAP_DECISION_FAIL;
    ret->allowNotifications = 1;
    return buildFragAck(id);
  }
  // The complete message, reassembled or single, goes to the run. Anything but WPS_CONTINUE marks
  // failure, yet sendNext still asks the run for a final message to send.
  const int result = data->in_buf ? wps_run_process(data->run, op, data->in_buf->data, data->in_buf->used)
                                  : wps_run_process(data->run, op, msg, msgLen);
  data->state = result == WPS_CONTINUE ? MESG : FAIL;
  wpa_bytebuf_release(data->in_buf);
  data->in_buf = nullptr;
  return sendNext(sm, data, ret, id);
}

}  // namespace

// The method's table entry gives only init, deinit and process, so the peer finds no key, status
// or reauthentication hooks for WSC.
const eap_method_desc eap_method_wsc = {
    .vendor = EAP_VENDOR_WFA,
    .method = EAP_WFA_TYPE_WSC,
    .name = "WSC",
    .init = wscInit,
    .deinit = wscDeinit,
    .process = wscProcess,
    .version = EAP_METHOD_VERSION,
};
