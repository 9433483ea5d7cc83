// The EAP peer state machine.
#include "eap_peer/eap_peer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "crypto/crypto.h"
#include "crypto/tls.h"
#include "eap_methods/methods.h"
#include "utils/bytebuf.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

// Names indexed by the EAP_STATE_* value for the status text; kMethodStateNames and kDecisionNames
// are indexed the same way by methodState and decision.
const char* const kStateNames[] = {"INITIALIZE", "DISABLED", "IDLE",          "RECEIVED",   "GET_METHOD",
                                   "METHOD",     "SEND_RESPONSE", "DISCARD", "IDENTITY", "NOTIFICATION",
                                   "RETRANSMIT", "SUCCESS",  "FAILURE"};
const char* const kMethodStateNames[] = {"NONE", "INIT", "CONT", "MAY_CONT", "DONE"};
const char* const kDecisionNames[] = {"FAIL", "COND_SUCC", "UNCOND_SUCC"};

template <size_t N>
const char* nameOf(const char* const (&names)[N], int value) {
  // Out-of-range values, whether negative or past the table, print as "UNKNOWN".
  return value >= 0 && static_cast<size_t>(value) < N ? names[value] : "UNKNOWN";
}

// ---- access to the 802.1X machine's variables ----

int getBool(eap_peer_machine* sm, int var) {
  // Each accessor reads 0 or null, and writes nothing, when the 802.1X side gave no callbacks or
  // lacks the one needed.
  return sm->eapol_cb && sm->eapol_cb->get_bool ? sm->eapol_cb->get_bool(sm->eapol_ctx, var) : 0;
}
void setBool(eap_peer_machine* sm, int var, int value) {
  if (sm->eapol_cb && sm->eapol_cb->set_bool) sm->eapol_cb->set_bool(sm->eapol_ctx, var, value);
}
unsigned getInt(eap_peer_machine* sm, int var) {
  return sm->eapol_cb && sm->eapol_cb->get_int ? sm->eapol_cb->get_int(sm->eapol_ctx, var) : 0;
}
void setInt(eap_peer_machine* sm, int var, unsigned value) {
  if (sm->eapol_cb && sm->eapol_cb->set_int) sm->eapol_cb->set_int(sm->eapol_ctx, var, value);
}
const wpa_bytebuf* getRequest(eap_peer_machine* sm) {
  return sm->eapol_cb && sm->eapol_cb->get_request ? sm->eapol_cb->get_request(sm->eapol_ctx) : nullptr;
}

// ---- packet fields ----

void setResponse(eap_peer_machine* sm, wpa_bytebuf* resp) {
  // Replaces the pending response and releases any earlier one; passing null just drops it.
  wpa_bytebuf_release(sm->eapRespData);
  sm->eapRespData = resp;
}

void freeKeys(eap_peer_machine* sm) {
  wpa_clear_free(sm->eapKeyData, sm->eapKeyDataLen);
  sm->eapKeyData = nullptr;
  sm->eapKeyDataLen = 0;
  free(sm->eapSessionId);
  sm->eapSessionId = nullptr;
  sm->eapSessionIdLen = 0;
}

void deinitMethod(eap_peer_machine* sm) {
  // deinit is called only when both a method and its private state exist. retry_wait is always
  // cleared, which ends any pending retry.
  if (sm->m && sm->eap_method_priv && sm->m->deinit) sm->m->deinit(sm, sm->eap_method_priv);
  sm->eap_method_priv = nullptr;
  sm->m = nullptr;
  sm->retry_wait = 0;
}


int methodReauthCapable(eap_peer_machine* sm) {
  // True only with a method installed whose has_reauth_data reports saved data; only then can the
  // method be kept across a fresh start.
  return sm->m && sm->eap_method_priv && sm->m->has_reauth_data && sm->m->has_reauth_data(sm, sm->eap_method_priv);
}

// ---- state entries ----

void enter(eap_peer_machine* sm, int state) {
  sm->state = state;
  sm->changed = 1;
}

void enterInitialize(eap_peer_machine* sm) {
  eap_peer_config* config = eap_get_network_settings(sm);
  // Three outcomes. A method awaiting an MS-CHAPv2 retry on the same network settings stays
  // installed untouched. A reauth-capable method, after no failure and on the same settings, is
  // only prepared for reauthentication. Anything else records the new settings and tears the
  // method down.
  if (sm->retry_wait && sm->m && config && config == sm->last_config && config->mschapv2_retry) {
    // kept for the retry
  } else if (sm->fast_reauth && methodReauthCapable(sm) && !sm->prev_failure && config == sm->last_config) {
    if (sm->m->deinit_for_reauth) sm->m->deinit_for_reauth(sm, sm->eap_method_priv);
  } else {
    sm->last_config = config;
    deinitMethod(sm);
  }
  // Everything the exchange produced is reset even when the method survives above. lastId -1
  // matches no one-byte identifier, so no request counts as a duplicate until a response has been
  // sent.
  sm->allowNotifications = 1;
  sm->ClientTimeout = EAP_CLIENT_TIMEOUT;
  setInt(sm, EAPOL_idleWhile, EAP_CLIENT_TIMEOUT);
  sm->selectedMethod = EAP_TYPE_NONE;
  sm->methodState = EAP_METHOD_NONE;
  sm->decision = EAP_DECISION_FAIL;
  setBool(sm, EAPOL_eapSuccess, 0);
  setBool(sm, EAPOL_eapFail, 0);
  freeKeys(sm);
  sm->eapKeyAvailable = 0;
  setBool(sm, EAPOL_eapRestart, 0);
  sm->lastId = -1;
  setBool(sm, EAPOL_eapResp, 0);
  setBool(sm, EAPOL_eapNoResp, 0);
  sm->ignore = 0;
  sm->num_rounds = 0;
  sm->prev_failure = 0;
  sm->flags &= ~static_cast<unsigned>(EAP_FLAG_EXPECTED_FAILURE);
}

void enterDisabled(eap_peer_machine* sm) {
  sm->num_rounds = 0;
  setInt(sm, EAPOL_idleWhile, 0);
}

void enterReceived(eap_peer_machine* sm) {
  sm->rxReq = sm->rxSuccess = sm->rxFailure = sm->rxResp = 0;
  sm->reqId = sm->reqMethod = sm->reqVendor = 0;
  sm->reqVendorMethod = 0;
  const wpa_bytebuf* req = getRequest(sm);
  const size_t have = wpa_bytebuf_len(req);
  // Fields are read only when the four header bytes are present and the length field fits the
  // buffer. Otherwise every rx flag stays 0 and the request ends as a discard, though num_rounds
  // still counts it.
  if (have >= 4 && eap_length_field(req) <= have) {
    const uint8_t* p = wpa_bytebuf_head(req);
    const size_t plen = eap_length_field(req);
    sm->reqId = p[1];
    // Under the workaround, a SHA-1 of the whole packet is kept so isDuplicate can tell a resent
    // request from a new one that reuses the identifier.
    if (sm->workaround) {
      const uint8_t* addr[1] = {p};
      const size_t len[1] = {plen};
      crypto_sha1_vector(1, addr, len, sm->req_sha1);
    }
    switch (p[0]) {
      case EAP_CODE_REQUEST:
        if (plen > 4) {
          sm->rxReq = 1;
          sm->reqMethod = p[4];
          // An expanded type has a 24-bit vendor at bytes 5-7 and a 32-bit type at bytes 8-11.
          // They are read only when the packet reaches byte 11.
          if (sm->reqMethod == EAP_TYPE_EXPANDED && plen > 11) {
            sm->reqVendor = (p[5] << 16) | (p[6] << 8) | p[7];
            sm->reqVendorMethod = (static_cast<uint32_t>(p[8]) << 24) | (p[9] << 16) | (p[10] << 8) | p[11];
          }
        }
        break;
      case EAP_CODE_RESPONSE:
        // A Response from the server is taken only during LEAP, which passes it to the method.
        if (plen > 4 && sm->selectedMethod == EAP_TYPE_LEAP) {
          sm->rxResp = 1;
          sm->reqMethod = p[4];
        }
        break;
      case EAP_CODE_SUCCESS:
        eap_status_notice(sm, "completion", "success");
        sm->rxSuccess = 1;
        break;
      case EAP_CODE_FAILURE:
        eap_status_notice(sm, "completion", "failure");
        sm->rxFailure = 1;
        break;
      // An Initiate only sets eapTriggerStart on the 802.1X side; no rx flag is set.
      case EAP_CODE_INITIATE:
        setBool(sm, EAPOL_eapTriggerStart, 1);
        break;
      default:
        break;
    }
  }
  sm->num_rounds++;
  enter(sm, EAP_STATE_RECEIVED);
}

// A NAK for the requested method: the allowed registered methods other than it.
wpa_bytebuf* buildNak(eap_peer_machine* sm, int id, int expanded) {
  size_t count = 0;
  const eap_method_desc* methods = eap_method_list(&count);
  wpa_bytebuf* resp;
  if (expanded) {
    // The expanded header of vendor 0 and type NAK, then one 8-byte entry per method.
    resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_EXPANDED, 7 + 8 * (count + 1), EAP_CODE_RESPONSE, id);
    if (!resp) return nullptr;
    eap_put_be24(resp, EAP_VENDOR_IETF);
    eap_put_be32(resp, EAP_TYPE_NAK);
    int listed = 0;
    for (const eap_method_desc* m = methods; m; m = m->next) {
      // Leaves out the requested vendor method and methods the network does not allow; when none
      // is left, one all-zero entry is sent.
      if (m->vendor == sm->reqVendor && static_cast<uint32_t>(m->method) == sm->reqVendorMethod) continue;
      if (!eap_method_allowed(sm, m->vendor, m->method)) continue;
      eap_put_u8(resp, EAP_TYPE_EXPANDED);
      eap_put_be24(resp, m->vendor);
      eap_put_be32(resp, m->method);
      listed = 1;
    }
    if (!listed) {
      eap_put_u8(resp, EAP_TYPE_EXPANDED);
      eap_put_be24(resp, 0);
      eap_put_be32(resp, 0);
    }
  } else {
    resp = eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_NAK, count + 1, EAP_CODE_RESPONSE, id);
    if (!resp) return nullptr;
    int listed = 0;
    int vendorAllowed = 0;
    for (const eap_method_desc* m = methods; m; m = m->next) {
      if (!eap_method_allowed(sm, m->vendor, m->method)) continue;
      // Vendor methods cannot appear as one-byte types, so a single EXPANDED entry stands for all
      // of them, and a 0 type is sent when nothing is listed. The count + 1 bytes give room for
      // every method plus that marker.
      if (m->vendor != EAP_VENDOR_IETF) {
        vendorAllowed = 1;
        continue;
      }
      if (m->method == sm->reqMethod) continue;
      eap_put_u8(resp, static_cast<uint8_t>(m->method));
      listed = 1;
    }
    if (vendorAllowed) {
      eap_put_u8(resp, EAP_TYPE_EXPANDED);
      listed = 1;
    }
    if (!listed) eap_put_u8(resp, 0);
  }
  // The packet was sized for the most entries possible, so its length field is set afterwards.
  eap_fix_length(resp);
  return resp;
}

void enterGetMethod(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_GET_METHOD);
  const int vendor = sm->reqVendor;
  // The method looked up is the 32-bit expanded type for an expanded request, and the one-byte
  // type otherwise.
  const uint32_t method = sm->reqMethod == EAP_TYPE_EXPANDED ? sm->reqVendorMethod : sm->reqMethod;
  const eap_method_desc* desc = eap_find_method(vendor, static_cast<int>(method));
  // An unknown or disallowed method is refused with a NAK of the same form, expanded or legacy, as
  // the request.
  if (!desc || !eap_method_allowed(sm, vendor, method)) {
    wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD vendor=%u method=%u -> NAK",
                static_cast<unsigned>(vendor), method);
    eap_status_notice(sm, "refuse proposed method", desc ? desc->name : "unknown");
    setResponse(sm, buildNak(sm, sm->reqId, sm->reqMethod == EAP_TYPE_EXPANDED));
    return;
  }
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-PROPOSED-METHOD vendor=%u method=%u",
              static_cast<unsigned>(vendor), method);
  eap_status_notice(sm, "accept proposed method", desc->name);

  int reinit = 0;
  // The same method with reauth data keeps its state and gets init_for_reauth. Any other choice
  // tears the old method down first, and that clears sm->m so desc is installed.
  if (sm->fast_reauth && sm->m == desc && methodReauthCapable(sm)) {
    reinit = 1;
  } else {
    deinitMethod(sm);
  }
  sm->selectedMethod = sm->reqMethod;
  if (!sm->m) sm->m = desc;
  sm->ClientTimeout = EAP_CLIENT_TIMEOUT;
  if (reinit) {
    sm->eap_method_priv = sm->m->init_for_reauth ? sm->m->init_for_reauth(sm, sm->eap_method_priv) : nullptr;
  } else {
    // A fresh init also clears the external certificate-check flags left from an earlier run.
    sm->flags &= ~static_cast<unsigned>(EAP_FLAG_EXT_CERT_CHECK | EAP_FLAG_EXT_CERT_PENDING);
    sm->eap_method_priv = sm->m->init ? sm->m->init(sm) : nullptr;
  }
  if (sm->eap_method_priv) {
    sm->methodState = EAP_METHOD_INIT;
    wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-METHOD EAP vendor %u method %u (%s) selected",
                static_cast<unsigned>(vendor), method, desc->name);
    return;
  }
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "EAP: Failed to initialize EAP method: vendor %u method %u (%s)",
              static_cast<unsigned>(vendor), method, desc->name);
  // A method that fails to start is dropped, and apart from the TLS case below the request is
  // answered with a NAK.
  sm->m = nullptr;
  sm->methodState = EAP_METHOD_NONE;
  sm->selectedMethod = EAP_TYPE_NONE;
  const eap_peer_config* config = eap_get_network_settings(sm);
  if (vendor == EAP_VENDOR_IETF && method == EAP_TYPE_TLS && config &&
      (config->pending_req_pin || config->pending_req_passphrase))
    return;  // the PIN or passphrase is awaited
  setResponse(sm, buildNak(sm, sm->reqId, sm->reqMethod == EAP_TYPE_EXPANDED));
}

void enterMethod(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_METHOD);
  const wpa_bytebuf* req = getRequest(sm);
  if (!sm->m || !sm->m->process || !req) return;
  // Under LEAP a bare 4-byte Success is also passed to the method (see stepReceived), so only the
  // header is required; other methods also need the type byte.
  const size_t minLen = sm->selectedMethod == EAP_TYPE_LEAP ? 4 : 5;
  if (wpa_bytebuf_len(req) < 4 || eap_length_field(req) < minLen || eap_length_field(req) > wpa_bytebuf_len(req)) return;
  eap_method_result ret;
  // The method starts from the machine's current values, so fields it leaves alone keep them.
  ret.ignore = sm->ignore;
  ret.methodState = sm->methodState;
  ret.decision = sm->decision;
  ret.allowNotifications = sm->allowNotifications;
  // The previous response is released before the method builds a new one.
  setResponse(sm, nullptr);
  sm->eapRespData = sm->m->process(sm, sm->eap_method_priv, &ret, req);
  sm->ignore = ret.ignore;
  // An ignored request changes only the ignore flag; the method's other outputs are dropped.
  if (sm->ignore) return;
  sm->methodState = ret.methodState;
  sm->decision = ret.decision;
  sm->allowNotifications = ret.allowNotifications;
  // Keys are fetched after every processed message for which the method reports them, replacing
  // earlier ones; a null key or session id leaves its length at 0.
  if (sm->m && sm->m->is_key_available && sm->m->get_key &&
      sm->m->is_key_available(sm, sm->eap_method_priv)) {
    freeKeys(sm);
    sm->eapKeyData = sm->m->get_key(sm, sm->eap_method_priv, &sm->eapKeyDataLen);
    if (!sm->eapKeyData) sm->eapKeyDataLen = 0;
    if (sm->m->get_session_id)
      sm->eapSessionId = sm->m->get_session_id(sm, sm->eap_method_priv, &sm->eapSessionIdLen);
    if (!sm->eapSessionId) sm->eapSessionIdLen = 0;
  }
}

void enterSendResponse(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_SEND_RESPONSE);
  // Only a real response is kept for retransmission, together with its identifier and, under the
  // workaround, its request's hash. After a step with no response, lastRespData stays null.
  wpa_bytebuf_release(sm->lastRespData);
  sm->lastRespData = nullptr;
  if (sm->eapRespData) {
    if (sm->workaround) memcpy(sm->last_sha1, sm->req_sha1, sizeof(sm->last_sha1));
    sm->lastId = sm->reqId;
    sm->lastRespData = wpa_bytebuf_clone(sm->eapRespData);
    setBool(sm, EAPOL_eapResp, 1);
  }
  setBool(sm, EAPOL_eapReq, 0);
  // The idle timer restarts with ClientTimeout, which a method such as WSC may have lowered.
  setInt(sm, EAPOL_idleWhile, static_cast<unsigned>(sm->ClientTimeout));
}

void enterDiscard(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_DISCARD);
  setBool(sm, EAPOL_eapReq, 0);
  // eapNoResp tells the 802.1X side that nothing will be sent for this request.
  setBool(sm, EAPOL_eapNoResp, 1);
}

void enterIdentity(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_IDENTITY);
  if (eap_check_length(getRequest(sm), 1) != 0) return;
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-STARTED EAP authentication started");
  eap_status_notice(sm, "started", "");
  setResponse(sm, eap_build_identity_response(sm, sm->reqId, 0));
}

void enterNotification(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_NOTIFICATION);
  const wpa_bytebuf* req = getRequest(sm);
  size_t len = 0;
  const uint8_t* data = eap_get_payload(EAP_VENDOR_IETF, EAP_TYPE_NOTIFICATION, req, &len);
  if (!data) return;
  // The payload is not terminated, so it is copied into a buffer one byte longer and passed
  // through eap_underscore_controls before logging. If the allocation fails, only the log line is
  // skipped and the empty response still goes out.
  char* text = static_cast<char*>(malloc(len + 1));
  if (text) {
    memcpy(text, data, len);
    text[len] = 0;
    eap_underscore_controls(text, len);
    wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-NOTIFICATION %s", text);
    free(text);
  }
  setResponse(sm, eap_build_packet(EAP_VENDOR_IETF, EAP_TYPE_NOTIFICATION, 0, EAP_CODE_RESPONSE, sm->reqId));
}

void enterRetransmit(eap_peer_machine* sm) {
  enter(sm, EAP_STATE_RETRANSMIT);
  // The stored response is cloned, so lastRespData stays available for further repeats; when there
  // is none, nothing is sent.
  setResponse(sm, sm->lastRespData ? wpa_bytebuf_clone(sm->lastRespData) : nullptr);
}

void enterSuccess(eap_peer_machine* sm, int global) {
  // A global transition that repeats on every step does not set changed when already in SUCCESS,
  // so eap_step's loop can stop.
  if (!(global && sm->state == EAP_STATE_SUCCESS)) sm->changed = 1;
  sm->state = EAP_STATE_SUCCESS;
  // Keys are announced only when the method produced some.
  if (sm->eapKeyData) sm->eapKeyAvailable = 1;
  setBool(sm, EAPOL_eapSuccess, 1);
  setBool(sm, EAPOL_eapReq, 0);
  setBool(sm, EAPOL_eapNoResp, 1);
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully");
}

void enterFailure(eap_peer_machine* sm, int global) {
  if (!(global && sm->state == EAP_STATE_FAILURE)) sm->changed = 1;
  sm->state = EAP_STATE_FAILURE;
  setBool(sm, EAPOL_eapFail, 1);
  setBool(sm, EAPOL_eapReq, 0);
  setBool(sm, EAPOL_eapNoResp, 1);
  wpa_message(sm->msg_ctx, WPA_MSG_INFO, "CTRL-EVENT-EAP-FAILURE EAP authentication failed");
  // prev_failure stops the next enterInitialize from keeping the method for fast reauthentication.
  sm->prev_failure = 1;
}

// The method failed without an answer; when it waits for a password to retry, it is kept for the
// request delivered again.
void enterMethodFailure(eap_peer_machine* sm) {
  const eap_peer_config* config = eap_get_network_settings(sm);
  // retry_id keeps the identifier of the failing request, so resumeRetry can recognise it when it
  // is delivered again.
  if (config && config->mschapv2_retry && config->pending_req_password) {
    sm->retry_wait = 1;
    sm->retry_id = sm->reqId;
  }
  enterFailure(sm, 0);
}

// ---- transitions ----

int inWindow(eap_peer_machine* sm) {
  if (sm->reqId == sm->lastId) return 1;
  if (!sm->workaround) return 0;
  // Under the workaround, identifiers one or two ahead of the last response (mod 256) also count;
  // after lastId 255, the ids 255, 0 and 1 are accepted.
  return sm->reqId == ((sm->lastId + 1) & 0xff) || sm->reqId == ((sm->lastId + 2) & 0xff);
}

int isDuplicate(eap_peer_machine* sm) {
  if (!sm->rxReq || sm->reqId != sm->lastId) return 0;
  // Without the workaround, the identifier alone marks a duplicate. With it, the packet's SHA-1
  // must also match that of the request last answered.
  return !sm->workaround || memcmp(sm->req_sha1, sm->last_sha1, sizeof(sm->req_sha1)) == 0;
}

// A method kept for a retry: the request it failed on, delivered again once the operator has
// given the password, goes back to it; while the password is still awaited the request waits;
// anything else ends the retry and starts afresh.
int resumeRetry(eap_peer_machine* sm) {
  if (!sm->retry_wait || !sm->m) {
    sm->retry_wait = 0;
    return 0;
  }
  // The request must match the kept method's vendor and type and carry the remembered identifier.
  if (sm->rxReq && sm->reqId == sm->retry_id && sm->reqVendor == sm->m->vendor &&
      (sm->reqMethod == EAP_TYPE_EXPANDED ? sm->reqVendorMethod : static_cast<uint32_t>(sm->reqMethod)) ==
          static_cast<uint32_t>(sm->m->method)) {
    const eap_peer_config* config = eap_get_network_settings(sm);
    if (config && config->pending_req_password) {
      enterDiscard(sm);
      return 1;
    }
    // The password is now available, so the method gets the request again from INIT, skipping
    // method selection.
    sm->retry_wait = 0;
    sm->selectedMethod = sm->reqMethod;
    sm->methodState = EAP_METHOD_INIT;
    enterMethod(sm);
    return 1;
  }
  // Any other packet abandons the retry: the method is torn down and normal handling goes on.
  deinitMethod(sm);
  return 0;
}

void stepReceived(eap_peer_machine* sm) {
  if (resumeRetry(sm)) return;
  // Under the workaround, before any response has been sent (lastId -1), a Success or Failure may
  // be accepted without a conversation when eap_allow_canned_success allows it.
  const int canned = sm->workaround && sm->lastId == -1 && !sm->rxReq && eap_allow_canned_success(sm);
  const int duplicate = isDuplicate(sm);
  const int leap = sm->selectedMethod == EAP_TYPE_LEAP;
  // Order matters: completion codes are checked before requests. The first success needs a
  // decision other than FAIL and an identifier in the window.
  if (sm->rxSuccess && sm->decision != EAP_DECISION_FAIL && inWindow(sm)) {
    enterSuccess(sm, 0);
  } else if (canned && sm->rxSuccess && !sm->rxFailure) {
    enterSuccess(sm, 0);
  } else if (canned && sm->rxFailure && sm->methodState != EAP_METHOD_CONT) {
    enterFailure(sm, 0);
  } else if (sm->workaround && sm->rxSuccess && !sm->rxFailure && !sm->rxReq && sm->methodState != EAP_METHOD_CONT &&
             eap_allow_canned_success(sm)) {
    enterSuccess(sm, 0);
  } else if (sm->methodState != EAP_METHOD_CONT &&
             ((sm->rxFailure && sm->decision != EAP_DECISION_UNCOND_SUCC) ||
              (sm->rxSuccess && sm->decision == EAP_DECISION_FAIL &&
               !(leap && sm->methodState == EAP_METHOD_MAY_CONT))) &&
             inWindow(sm)) {
    // Failure requires the method not to be mid-exchange. It applies to a Failure unless the
    // decision was unconditional success, and to a Success the method judged FAIL, except under
    // LEAP in MAY_CONT, whose Success goes to the method below.
    enterFailure(sm, 0);
  } else if (sm->rxReq && duplicate) {
    // A repeated request gets the stored response again instead of reaching the method a second
    // time.
    enterRetransmit(sm);
  } else if (sm->rxReq && sm->reqMethod == EAP_TYPE_NOTIFICATION && sm->allowNotifications) {
    enterNotification(sm);
  } else if (sm->rxReq && sm->selectedMethod == EAP_TYPE_NONE && sm->reqMethod == EAP_TYPE_IDENTITY) {
    enterIdentity(sm);
  } else if (sm->rxReq && sm->selectedMethod == EAP_TYPE_NONE && sm->reqMethod != EAP_TYPE_NOTIFICATION) {
    // Before any method is chosen, every request other than Identity or Notification starts method
    // selection.
    enterGetMethod(sm);
  } else if (sm->rxReq && sm->reqMethod == sm->selectedMethod && sm->methodState != EAP_METHOD_DONE) {
    // Requests for the selected method go to it until it reports DONE; later ones are discarded.
    enterMethod(sm);
  } else if (leap && (sm->rxSuccess || sm->rxResp)) {
    enterMethod(sm);
  } else {
    enterDiscard(sm);
  }
}

void stepIdle(eap_peer_machine* sm) {
  // idleWhile is read once, so every branch judges the same timer value.
  const unsigned idleWhile = getInt(sm, EAPOL_idleWhile);
  // A pending request comes first, then the alternative accept and reject indications, then the
  // timeout. On timeout an unconditional success becomes success and any other decision becomes
  // failure.
  if (getBool(sm, EAPOL_eapReq)) {
    enterReceived(sm);
  } else if (getBool(sm, EAPOL_altAccept) && sm->decision != EAP_DECISION_FAIL) {
    enterSuccess(sm, 0);
  } else if (idleWhile == 0 && sm->decision == EAP_DECISION_UNCOND_SUCC) {
    enterSuccess(sm, 0);
  } else if (getBool(sm, EAPOL_altReject)) {
    enterFailure(sm, 0);
  } else if (idleWhile == 0 && sm->decision != EAP_DECISION_UNCOND_SUCC) {
    enterFailure(sm, 0);
  } else if (getBool(sm, EAPOL_altAccept) && sm->methodState != EAP_METHOD_CONT &&
             sm->decision == EAP_DECISION_FAIL) {
    enterFailure(sm, 0);
  } else if (((sm->selectedMethod == EAP_TYPE_LEAP && sm->leap_done) ||
              (sm->selectedMethod == EAP_TYPE_PEAP && sm->peap_done)) &&
             sm->decision != EAP_DECISION_FAIL && sm->methodState == EAP_METHOD_DONE) {
    // LEAP and PEAP may finish without a Success packet: their done flag, with a DONE method and a
    // non-FAIL decision, counts as success.
    enterSuccess(sm, 0);
  }
}

void stepState(eap_peer_machine* sm) {
  switch (sm->state) {
    case EAP_STATE_INITIALIZE:
    case EAP_STATE_SEND_RESPONSE:
    case EAP_STATE_DISCARD:
      // These states pass straight to IDLE on the next step.
      enter(sm, EAP_STATE_IDLE);
      break;
    case EAP_STATE_DISABLED:
      // Only an enabled port that is not force-disabled leaves DISABLED, and it goes through
      // initialization first.
      if (getBool(sm, EAPOL_portEnabled) && !sm->force_disabled) {
        enterInitialize(sm);
        enter(sm, EAP_STATE_INITIALIZE);
      }
      break;
    case EAP_STATE_IDLE:
      stepIdle(sm);
      break;
    case EAP_STATE_RECEIVED:
      stepReceived(sm);
      break;
    case EAP_STATE_GET_METHOD:
      // A method installed for the request processes it right away; otherwise the NAK built in
      // GET_METHOD is sent.
      if (sm->selectedMethod == sm->reqMethod && sm->m)
        enterMethod(sm);
      else
        enterSendResponse(sm);
      break;
    case EAP_STATE_METHOD:
      // A method that finished as FAIL with nothing to send ends in failure and may be kept for a
      // retry; otherwise its response, if any, is sent.
      if (sm->ignore)
        enterDiscard(sm);
      else if (sm->methodState == EAP_METHOD_DONE && sm->decision == EAP_DECISION_FAIL && !sm->eapRespData)
        enterMethodFailure(sm);
      else
        enterSendResponse(sm);
      break;
    case EAP_STATE_IDENTITY:
    case EAP_STATE_NOTIFICATION:
    case EAP_STATE_RETRANSMIT:
      enterSendResponse(sm);
      break;
    default:  // SUCCESS and FAILURE stay until a global transition
      break;
  }
}

void stepOnce(eap_peer_machine* sm) {
  // Global transitions come first. A restart with the port enabled re-initializes from any state,
  // and a disabled port or a forced disable overrides everything else.
  if (getBool(sm, EAPOL_eapRestart) && getBool(sm, EAPOL_portEnabled)) {
    if (sm->state != EAP_STATE_INITIALIZE) sm->changed = 1;
    sm->state = EAP_STATE_INITIALIZE;
    enterInitialize(sm);
  } else if (!getBool(sm, EAPOL_portEnabled) || sm->force_disabled) {
    if (sm->state != EAP_STATE_DISABLED) {
      enter(sm, EAP_STATE_DISABLED);
      enterDisabled(sm);
    }
  } else if (sm->num_rounds < EAP_MAX_AUTH_ROUNDS + 1) {
    stepState(sm);
  } else if (sm->num_rounds == EAP_MAX_AUTH_ROUNDS + 1) {
    wpa_message(sm->msg_ctx, WPA_MSG_INFO, "EAP: more than %d authentication rounds - abort", EAP_MAX_AUTH_ROUNDS);
    sm->num_rounds++;
    enterFailure(sm, 1);
  }
}

}  // namespace

// ---- creation and the 802.1X side ----

eap_peer_machine* eap_peer_create(void* eapol_ctx, const eapol_eap_callbacks* eapol_cb, void* msg_ctx,
                                  const eap_peer_settings* settings) {
  auto* sm = static_cast<eap_peer_machine*>(wpa_alloc_zeroed(sizeof(eap_peer_machine)));
  if (!sm) return nullptr;
  sm->eapol_ctx = eapol_ctx;
  sm->eapol_cb = eapol_cb;
  sm->msg_ctx = msg_ctx;
  sm->ClientTimeout = EAP_CLIENT_TIMEOUT;
  sm->lastId = -1;
  if (settings) {
    sm->wps = settings->wps;
    sm->tls_cert_in_cb = settings->cert_in_cb;
    // A failed copy of the cipher text frees the machine, so creation either completes or returns
    // null.
    if (settings->openssl_ciphers && !(sm->tls_ciphers = strdup(settings->openssl_ciphers))) {
      free(sm);
      return nullptr;
    }
  }
  return sm;
}

void eap_peer_free(eap_peer_machine* sm) {
  if (!sm) return;
  // The method is torn down before eap_abort releases responses and keys; then the TLS contexts
  // are freed, and last the machine itself through wpa_clear_free.
  deinitMethod(sm);
  eap_abort(sm);
  if (sm->ssl_ctx2) tls_context_free(sm->ssl_ctx2);
  if (sm->ssl_ctx) tls_context_free(sm->ssl_ctx);
  free(sm->tls_ciphers);
  wpa_bytebuf_release_clear(sm->external_password_value);
  wpa_clear_free(sm, sizeof(*sm));
}

void eap_abort(eap_peer_machine* sm) {
  // Releases the pending and last responses and the keys, and clears eapSuccess; the state itself
  // is left as it was.
  wpa_bytebuf_release(sm->lastRespData);
  sm->lastRespData = nullptr;
  setResponse(sm, nullptr);
  freeKeys(sm);
  setBool(sm, EAPOL_eapSuccess, 0);
}

int eap_step(eap_peer_machine* sm) {
  int res = 0;
  // Steps repeat as long as a step changes something, so one call runs the machine until it
  // settles. The result is 1 if any step made a change.
  do {
    sm->changed = 0;
    stepOnce(sm);
    if (sm->changed) res = 1;
  } while (sm->changed);
  return res;
}

int eap_get_status_text(eap_peer_machine* sm, char* buf, size_t size, int verbose) {
  if (!sm || !buf || size == 0) return 0;
  size_t used = 0;
  // put appends formatted text. On truncation it cuts the output back to the last complete piece
  // and returns false, so the result counts only whole pieces.
  auto put = [&](const char* fmt, auto... args) {
    const int n = snprintf(buf + used, size - used, fmt, args...);
    if (n < 0 || static_cast<size_t>(n) >= size - used) {
      buf[used] = 0;
      return false;
    }
    used += static_cast<size_t>(n);
    return true;
  };
  if (!put("EAP state=%s\n", nameOf(kStateNames, sm->state))) return 0;
  if (sm->selectedMethod != EAP_TYPE_NONE) {
    const char* name = sm->m ? sm->m->name : eap_method_name_by_type(EAP_VENDOR_IETF, sm->selectedMethod);
    if (!put("selectedMethod=%d (EAP-%s)\n", sm->selectedMethod, name ? name : "?")) return static_cast<int>(used);
    if (sm->m && sm->m->get_status) {
      // The method writes into the remaining space, and its text counts only when it returns a
      // positive length that fits.
      const int n = sm->m->get_status(sm, sm->eap_method_priv, buf + used, size - used, verbose);
      if (n > 0 && static_cast<size_t>(n) < size - used) used += static_cast<size_t>(n);
    }
  }
  if (verbose) {
    put("reqMethod=%d\nmethodState=%s\ndecision=%s\nClientTimeout=%d\n", sm->reqMethod,
        nameOf(kMethodStateNames, sm->methodState), nameOf(kDecisionNames, sm->decision), sm->ClientTimeout);
  }
  return static_cast<int>(used);
}

void eap_notify_success(eap_peer_machine* sm) {
  if (!sm) return;
  // Sets the state directly without setting changed, so the next eap_step begins from SUCCESS.
  sm->decision = EAP_DECISION_COND_SUCC;
  sm->state = EAP_STATE_SUCCESS;
}

void eap_notify_lower_layer_success(eap_peer_machine* sm) {
  // Acts only when success was not yet signalled, the decision is not FAIL and the method is in
  // MAY_CONT or DONE.
  if (!sm || getBool(sm, EAPOL_eapSuccess) || sm->decision == EAP_DECISION_FAIL ||
      (sm->methodState != EAP_METHOD_MAY_CONT && sm->methodState != EAP_METHOD_DONE))
    return;
  if (sm->eapKeyData) sm->eapKeyAvailable = 1;
  setBool(sm, EAPOL_eapSuccess, 1);
  wpa_message(sm->msg_ctx, WPA_MSG_INFO,
              "CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully (based on lower layer success)");
}

void eap_invalidate_session(eap_peer_machine* sm) {
  if (!sm) return;
  deinitMethod(sm);
  wpa_bytebuf_release_clear(sm->external_password_value);
  sm->external_password_value = nullptr;
}

void eap_set_fast_reauth(eap_peer_machine* sm, int enabled) { sm->fast_reauth = enabled; }
void eap_set_workaround(eap_peer_machine* sm, unsigned workaround) { sm->workaround = workaround; }
void eap_set_force_disabled(eap_peer_machine* sm, int disabled) { sm->force_disabled = disabled; }
void eap_set_external_sim(eap_peer_machine* sm, int external_sim) { sm->external_sim = external_sim; }
void eap_set_scard_context(eap_peer_machine* sm, void* ctx) { sm->scard_ctx = ctx; }
void eap_set_external_password_flag(eap_peer_machine* sm, int flag) { sm->external_password = flag; }

int eap_key_available(eap_peer_machine* sm) { return sm ? sm->eapKeyAvailable : 0; }

const uint8_t* eap_get_key_data(eap_peer_machine* sm, size_t* len) {
  if (!sm || !sm->eapKeyData) {
    *len = 0;
    return nullptr;
  }
  *len = sm->eapKeyDataLen;
  return sm->eapKeyData;
}

const uint8_t* eap_get_session_id(eap_peer_machine* sm, size_t* len) {
  if (!sm || !sm->eapSessionId) {
    *len = 0;
    return nullptr;
  }
  *len = sm->eapSessionIdLen;
  return sm->eapSessionId;
}

// The caller takes ownership of the pending response, and the machine no longer holds it.
wpa_bytebuf* eap_take_response(eap_peer_machine* sm) {
  if (!sm) return nullptr;
  wpa_bytebuf* resp = sm->eapRespData;
  sm->eapRespData = nullptr;
  return resp;
}

int eap_expected_failure(eap_peer_machine* sm) { return sm && (sm->flags & EAP_FLAG_EXPECTED_FAILURE) ? 1 : 0; }

// ---- the built-in methods ----

namespace {

// In the order the registry lists them.
const eap_method_desc* const kMethods[] = {
    &eap_method_md5, &eap_method_tls, &eap_method_mschapv2, &eap_method_peap, &eap_method_ttls,
    &eap_method_gtc, &eap_method_otp, &eap_method_leap,     &eap_method_fast, &eap_method_wsc,
};

}  // namespace

// Methods are added in kMethods order. The first nonzero result stops the loop and is returned,
// and the methods added before it stay registered.
int eap_register_all_methods() {
  for (const eap_method_desc* method : kMethods) {
    if (const int ret = eap_method_add(method)) return ret;
  }
  return 0;
}
