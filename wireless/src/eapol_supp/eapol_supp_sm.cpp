// The supplicant side of IEEE 802.1X-2004. Each machine moves only inside eapol_step; the step
// runs the Supplicant PAE, Key Receive and Supplicant Backend machines and the EAP peer in
// rounds until nothing changes. A global transition into the state a machine is already in
// changes nothing, so a condition that holds (initialize, a disabled port) does not keep the
// loop going.
#include "eapol_supp/eapol_supp_sm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

// STATUS_* are the values eapol_port_set stores in suppPortStatus. CB_* holds a pending result
// that eapol_step reports once to ctx->cb and then resets to CB_NONE.
enum { STATUS_AUTHORIZED = 1, STATUS_UNAUTHORIZED = 2 };
enum { CB_NONE = 0, CB_SUCCESS = 1, CB_FAILURE = 2 };

// Caps the rounds of one eapol_step call; if machines are still changing at the cap, the rest is
// finished from a zero-delay event-loop timeout.
constexpr int kMaxRounds = 100;
// The IEEE 802.1X EAPOL-Key descriptor (after the 4-byte EAPOL header).
constexpr size_t kKeyTypeOff = 4, kKeyLengthOff = 5, kReplayOff = 7, kKeyIvOff = 15, kKeyIndexOff = 31,
                 kSignatureOff = 32, kKeyOff = 48;
// kKeyOff is the 4-byte EAPOL header plus these 44 bytes, so key data starts right after the
// descriptor.
constexpr size_t kKeyDescriptorLen = 44;  // the descriptor without key data
constexpr int kDescriptorRc4 = 1, kDescriptorRsn = 2, kDescriptorWpa = 254;

// Big-endian read: the bytes 0x01 0x2c give 300.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void eapol_step_timeout(void* eloop_ctx, void* user_ctx);
void eapol_tick(void* eloop_ctx, void* user_ctx);

// Keeps at most one tick pending: the flag stops a second start while a tick is armed, and any
// stray tick for this machine is removed before the new one is added.
void eapol_start_tick(eapol_machine* sm) {
  if (sm->timer_tick_enabled) return;
  sm->timer_tick_enabled = 1;
  eloop_remove_timeouts(eapol_tick, nullptr, sm);
  eloop_add_timeout(1, 0, eapol_tick, nullptr, sm);
}

// Counts each nonzero timer down by one per tick, so authWhile set to 30 reaches zero after 30
// ticks. Zero timers stay at zero and never wrap.
void eapol_tick(void*, void* user_ctx) {
  auto* sm = static_cast<eapol_machine*>(user_ctx);
  if (sm->authWhile) sm->authWhile--;
  if (sm->heldWhile) sm->heldWhile--;
  if (sm->startWhen) sm->startWhen--;
  if (sm->idleWhile) sm->idleWhile--;
  // The tick re-arms only while some timer is still running; otherwise the flag is cleared so
  // eapol_start_tick can arm it again later.
  if (sm->authWhile | sm->heldWhile | sm->startWhen | sm->idleWhile)
    eloop_add_timeout(1, 0, eapol_tick, nullptr, sm);
  else
    sm->timer_tick_enabled = 0;
  // Steps after every tick, including the last one, so a timer that has just reached zero is acted
  // on.
  eapol_step(sm);
}

void eapol_step_timeout(void*, void* user_ctx) { eapol_step(static_cast<eapol_machine*>(user_ctx)); }

// Send failures are not reported further: the timers bring the next try.
void eapol_send(eapol_machine* sm, int type, const uint8_t* body, size_t len) {
  if (sm->ctx->eapol_send) sm->ctx->eapol_send(sm->ctx->eapol_send_ctx, type, body, len);
}

void eapol_tx_start(eapol_machine* sm) {
  sm->dot1xSuppEapolStartFramesTx++;
  sm->dot1xSuppEapolFramesTx++;
  // Start and Logoff carry no body; the empty literal only supplies a valid pointer for a zero
  // length.
  eapol_send(sm, EAPOL_TYPE_START, reinterpret_cast<const uint8_t*>(""), 0);
}

void eapol_tx_logoff(eapol_machine* sm) {
  sm->dot1xSuppEapolLogoffFramesTx++;
  sm->dot1xSuppEapolFramesTx++;
  eapol_send(sm, EAPOL_TYPE_LOGOFF, reinterpret_cast<const uint8_t*>(""), 0);
}

void eapol_port_set(eapol_machine* sm, int status) {
  // The port callback runs only when the status really changes or when force_authorized_update
  // asks for one report, which is then used up.
  int report = sm->suppPortStatus != status || sm->force_authorized_update;
  sm->force_authorized_update = 0;
  sm->suppPortStatus = status;
  if (report && sm->ctx->port_cb) sm->ctx->port_cb(sm->ctx->ctx, status == STATUS_AUTHORIZED);
}
void eapol_port_authorize(eapol_machine* sm) { eapol_port_set(sm, STATUS_AUTHORIZED); }
void eapol_port_unauthorize(eapol_machine* sm) { eapol_port_set(sm, STATUS_UNAUTHORIZED); }

// --- Supplicant PAE ---------------------------------------------------------------------------

void pae_enter(eapol_machine* sm, int state) {
  // The previous state decides below whether entering CONNECTING sends an EAPOL-Start.
  int previous = sm->SUPP_PAE_state;
  sm->SUPP_PAE_state = state;
  // Every entry marks a change, so eapol_step runs at least one more round after any transition.
  sm->changed = 1;
  switch (state) {
    case SUPP_PAE_LOGOFF:
      eapol_tx_logoff(sm);
      sm->logoffSent = 1;
      eapol_port_unauthorize(sm);
      break;
    case SUPP_PAE_DISCONNECTED:
      sm->sPortMode = EAPOL_PORT_AUTO;
      sm->startCount = 0;
      sm->eapTriggerStart = 0;
      sm->logoffSent = 0;
      eapol_port_unauthorize(sm);
      sm->suppAbort = 1;
      sm->unicast_key_received = 0;
      sm->broadcast_key_received = 0;
      sm->heldWhile = 0;
      break;
    case SUPP_PAE_CONNECTING: {
      // A Start goes out only on re-entry from CONNECTING or HELD, or when the EAP peer set
      // eapTriggerStart. The first entry from DISCONNECTED sends nothing and just arms startWhen.
      int send_start = sm->eapTriggerStart || previous == SUPP_PAE_CONNECTING || previous == SUPP_PAE_HELD;
      sm->eapTriggerStart = 0;
      if (send_start) {
        sm->startWhen = sm->startPeriod;
        sm->startCount++;
        eapol_tx_start(sm);
      } else {
        // The first entry waits a little for an authenticator that starts by itself; a WPS
        // network whose AP does not announce version 2 waits less.
        sm->startWhen = (sm->wps & EAPOL_WPS_NETWORK) && !(sm->wps & EAPOL_WPS_AP_VERSION2) ? 1 : 2;
      }
      // startWhen only counts down while the tick runs, so the tick must be armed on every entry.
      eapol_start_tick(sm);
      sm->eapolEap = 0;
      break;
    }
    case SUPP_PAE_AUTHENTICATING:
      sm->startCount = 0;
      // Clears the results of any earlier exchange so stale success, failure or timeout flags
      // cannot end the new one at once.
      sm->suppSuccess = sm->suppFail = sm->suppTimeout = 0;
      sm->keyRun = sm->keyDone = 0;
      sm->suppStart = 1;
      break;
    case SUPP_PAE_HELD:
      sm->heldWhile = sm->heldPeriod;
      eapol_start_tick(sm);
      eapol_port_unauthorize(sm);
      // Reported to ctx->cb at the end of the current eapol_step, as a failure or an expected
      // failure.
      sm->cb_status = CB_FAILURE;
      break;
    case SUPP_PAE_AUTHENTICATED:
      eapol_port_authorize(sm);
      sm->cb_status = CB_SUCCESS;
      break;
    case SUPP_PAE_RESTART:
      sm->eapRestart = 1;
      // altAccept is set together with eapSuccess by eapol_set_eap_success.
      if (sm->altAccept) {
        // The cached-PMK success must not end the new exchange at once.
        sm->eapSuccess = 0;
        sm->altAccept = 0;
      }
      break;
    case SUPP_PAE_S_FORCE_AUTH:
      eapol_port_authorize(sm);
      sm->sPortMode = EAPOL_PORT_FORCE_AUTHORIZED;
      break;
    case SUPP_PAE_S_FORCE_UNAUTH:
      eapol_port_unauthorize(sm);
      sm->sPortMode = EAPOL_PORT_FORCE_UNAUTHORIZED;
      eapol_tx_logoff(sm);
      break;
    default:
      break;
  }
}

// Global transitions go through here: re-entering the current state would redo its entry actions
// and set changed every round, so the step loop would never settle.
void pae_enter_global(eapol_machine* sm, int state) {
  if (sm->SUPP_PAE_state != state) pae_enter(sm, state);
}

void pae_step(eapol_machine* sm) {
  // The global conditions are tested in priority order: logoff, then disconnect, then the two
  // forced port modes. Only when none applies does the current state's own transition run.
  if (sm->userLogoff && !sm->logoffSent && !sm->initialize && sm->portEnabled) {
    pae_enter_global(sm, SUPP_PAE_LOGOFF);
  } else if ((sm->portControl == EAPOL_PORT_AUTO && sm->sPortMode != EAPOL_PORT_AUTO) || sm->initialize ||
             !sm->portEnabled) {
    pae_enter_global(sm, SUPP_PAE_DISCONNECTED);
  } else if (sm->portControl == EAPOL_PORT_FORCE_AUTHORIZED && sm->sPortMode != EAPOL_PORT_FORCE_AUTHORIZED) {
    pae_enter_global(sm, SUPP_PAE_S_FORCE_AUTH);
  } else if (sm->portControl == EAPOL_PORT_FORCE_UNAUTHORIZED &&
             sm->sPortMode != EAPOL_PORT_FORCE_UNAUTHORIZED) {
    pae_enter_global(sm, SUPP_PAE_S_FORCE_UNAUTH);
  } else {
    switch (sm->SUPP_PAE_state) {
      case SUPP_PAE_UNKNOWN:
        break;
      case SUPP_PAE_LOGOFF:
        if (!sm->userLogoff) pae_enter(sm, SUPP_PAE_DISCONNECTED);
        break;
      case SUPP_PAE_DISCONNECTED:
        pae_enter(sm, SUPP_PAE_CONNECTING);
        break;
      case SUPP_PAE_CONNECTING:
        // With maxStart 3, the first entry waits startWhen ticks and then re-enters, sending Start
        // 1. Each further expiry sends another Start, up to Start 3. At the next expiry startCount
        // is 3, so the state becomes AUTHENTICATED if portValid is set and HELD if not.
        if (sm->startWhen == 0 && sm->startCount < sm->maxStart)
          pae_enter(sm, SUPP_PAE_CONNECTING);
        else if (sm->startWhen == 0 && sm->portValid)
          pae_enter(sm, SUPP_PAE_AUTHENTICATED);
        else if (sm->eapSuccess || sm->eapFail)
          pae_enter(sm, SUPP_PAE_AUTHENTICATING);
        else if (sm->eapolEap)
          pae_enter(sm, SUPP_PAE_RESTART);
        else if (sm->startWhen == 0 && sm->startCount >= sm->maxStart && !sm->portValid)
          pae_enter(sm, SUPP_PAE_HELD);
        break;
      case SUPP_PAE_AUTHENTICATING:
        // Without this, a network that sends no 802.1X key frames would never set portValid, and
        // AUTHENTICATING would not move on after success.
        if (sm->eapSuccess && !sm->portValid && sm->accept_802_1x_keys && sm->required_keys == 0) {
          // Keys were accepted but none is required: the EAP success alone makes the port valid.
          sm->portValid = 1;
          if (sm->ctx->eapol_done_cb) sm->ctx->eapol_done_cb(sm->ctx->ctx);
        }
        if (sm->eapSuccess && sm->portValid)
          pae_enter(sm, SUPP_PAE_AUTHENTICATED);
        else if (sm->eapFail)
          pae_enter(sm, SUPP_PAE_HELD);
        else if (sm->suppTimeout || sm->eapTriggerStart)
          pae_enter(sm, SUPP_PAE_CONNECTING);
        break;
      case SUPP_PAE_HELD:
        if (sm->heldWhile == 0)
          pae_enter(sm, SUPP_PAE_CONNECTING);
        else if (sm->eapolEap)
          pae_enter(sm, SUPP_PAE_RESTART);
        break;
      case SUPP_PAE_AUTHENTICATED:
        if (sm->eapolEap && sm->portValid)
          pae_enter(sm, SUPP_PAE_RESTART);
        else if (!sm->portValid)
          pae_enter(sm, SUPP_PAE_DISCONNECTED);
        break;
      case SUPP_PAE_RESTART:
        // Waits until eapRestart is cleared again. In this file that happens only through
        // cb_set_bool, which the EAP peer reaches through kEapolCallbacks.
        if (!sm->eapRestart) pae_enter(sm, SUPP_PAE_AUTHENTICATING);
        break;
      default:
        break;
    }
  }
}

// --- Key Receive ------------------------------------------------------------------------------

// Checks and installs a stored IEEE 802.1X (descriptor 1) key frame; anything that fails a
// check is ignored.
void eapol_process_rc4_key(eapol_machine* sm) {
  const uint8_t* frame = sm->last_rx_key;
  // The stored frame must at least reach the start of key data. The body length from the header
  // must cover the whole descriptor and fit within what was stored.
  if (!frame || !sm->accept_802_1x_keys || sm->last_rx_key_len < kKeyOff) return;
  size_t body_len = be16(frame + 2);
  if (body_len < kKeyDescriptorLen || body_len > sm->last_rx_key_len - 4) return;
  // Passes 1 so eapol_lower_layer_success does not start a nested eapol_step; this runs inside
  // one.
  eapol_lower_layer_success(sm, 1);

  // 64 bytes of key material give a 32-byte encryption and a 32-byte signing key; 16 bytes
  // serve as both. Nothing else is taken.
  size_t material_len = 0;
  const uint8_t* material =
      eap_key_available(sm->eap) ? eap_get_key_data(sm->eap, &material_len) : nullptr;
  if (!material) return;
  uint8_t encr_key[32], sign_key[32];
  size_t key_material_len;
  // Material of 64 bytes or more splits into two 32-byte keys, the extra bytes unused. Any length
  // other than 16 or at least 64 drops the frame.
  if (material_len >= 64) {
    key_material_len = 32;
    memcpy(encr_key, material, 32);
    memcpy(sign_key, material + 32, 32);
  } else if (material_len == 16) {
    key_material_len = 16;
    memcpy(encr_key, material, 16);
    memcpy(sign_key, material, 16);
  } else {
    return;
  }

  size_t frame_len = body_len + 4;
  // The 8-byte replay counters are compared as big-endian numbers by memcmp. A counter equal to or
  // below the last accepted one is a replay and is dropped. Only a frame that passes every check
  // below updates the stored counter.
  if (sm->replay_counter_valid && memcmp(sm->last_replay_counter, frame + kReplayOff, 8) >= 0) {
    wpa_wipe(encr_key, sizeof encr_key);
    wpa_wipe(sign_key, sizeof sign_key);
    return;
  }

  auto* copy = static_cast<uint8_t*>(malloc(frame_len));
  if (!copy) return;
  memcpy(copy, frame, frame_len);
  // The signature is an HMAC-MD5 over the whole frame with its own 16-byte signature field zeroed,
  // so it is checked on a copy with that field cleared.
  memset(copy + kSignatureOff, 0, 16);
  uint8_t signature[16];
  int sign_failed = crypto_hmac_md5(sign_key, key_material_len, copy, frame_len, signature);
  wpa_wipe(sign_key, sizeof sign_key);
  free(copy);
  if (sign_failed || wpa_const_time_compare(signature, frame + kSignatureOff, 16) != 0) {
    wpa_wipe(encr_key, sizeof encr_key);
    return;
  }

  size_t key_len = be16(frame + kKeyLengthOff);
  // For example, body_len 57 gives 13 bytes of key data; with a key length of 13 those bytes are
  // decrypted. With no key data at all, the key is the first key_len bytes of the encryption key.
  size_t data_len = body_len - kKeyDescriptorLen;
  uint8_t key[32];
  // A key length beyond the encryption key would read past it: such a frame is ignored too.
  int ok = key_len <= 32 && data_len <= 32;
  if (ok && data_len == key_len) {
    uint8_t rc4_key[16 + 32];
    memcpy(rc4_key, frame + kKeyIvOff, 16);
    memcpy(rc4_key + 16, encr_key, key_material_len);
    memcpy(key, frame + kKeyOff, data_len);
    // The RC4 key is the frame's 16-byte IV followed by the encryption key; the key data is
    // decrypted in place in key with nothing skipped.
    ok = crypto_rc4_skip(rc4_key, 16 + key_material_len, 0, key, data_len) == 0;
    wpa_wipe(rc4_key, sizeof rc4_key);
  } else if (ok && data_len == 0 && key_len <= key_material_len) {
    memcpy(key, encr_key, key_len);
  } else {
    ok = 0;
  }
  wpa_wipe(encr_key, sizeof encr_key);
  if (!ok) {
    wpa_wipe(key, sizeof key);
    return;
  }

  memcpy(sm->last_replay_counter, frame + kReplayOff, 8);
  sm->replay_counter_valid = 1;
  // Bit 0x80 of the key index byte marks a unicast key, and its low two bits give the key slot
  // 0–3.
  int unicast = frame[kKeyIndexOff] & 0x80 ? 1 : 0;
  int index = frame[kKeyIndexOff] & 0x03;
  int installed =
      sm->ctx->set_wep_key ? sm->ctx->set_wep_key(sm->ctx->ctx, unicast, index, key, key_len) : 0;
  wpa_wipe(key, sizeof key);
  if (installed < 0) return;
  if (unicast)
    sm->unicast_key_received = 1;
  else
    sm->broadcast_key_received = 1;
  // The port becomes valid only once every key named in required_keys has arrived. With
  // required_keys 0, the first installed key is enough.
  if (((sm->required_keys & EAPOL_REQUIRE_KEY_UNICAST) && !sm->unicast_key_received) ||
      ((sm->required_keys & EAPOL_REQUIRE_KEY_BROADCAST) && !sm->broadcast_key_received))
    return;
  sm->portValid = 1;
  if (sm->ctx->eapol_done_cb) sm->ctx->eapol_done_cb(sm->ctx->ctx);
}

void key_rx_step(eapol_machine* sm) {
  // Like the PAE globals, the state is only rewritten when it differs, so a held initialize does
  // not keep the loop going.
  if (sm->initialize || !sm->portEnabled) {
    if (sm->KEY_RX_state != KEY_RX_NO_KEY_RECEIVE) {
      sm->KEY_RX_state = KEY_RX_NO_KEY_RECEIVE;
      sm->changed = 1;
    }
  } else if (sm->rxKey) {
    sm->KEY_RX_state = KEY_RX_KEY_RECEIVE;
    sm->changed = 1;
    // rxKey is cleared after processing, so each stored frame is handled once, whatever the
    // outcome.
    eapol_process_rc4_key(sm);
    sm->rxKey = 0;
  }
}

// --- Supplicant Backend -----------------------------------------------------------------------

void be_enter(eapol_machine* sm, int state) {
  sm->SUPP_BE_state = state;
  sm->changed = 1;
  switch (state) {
    case SUPP_BE_INITIALIZE:
      // Drops any stored key frame and pending request and aborts the EAP peer, so nothing from an
      // earlier exchange carries into the next one.
      free(sm->last_rx_key);
      sm->last_rx_key = nullptr;
      sm->last_rx_key_len = 0;
      wpa_bytebuf_release(sm->eapReqData);
      sm->eapReqData = nullptr;
      eap_abort(sm->eap);
      sm->suppAbort = 0;
      sm->authWhile = 0;
      break;
    case SUPP_BE_IDLE:
      sm->suppStart = 0;
      // Marks that the next request answered is the first of the exchange. RESPONSE counts it as a
      // Request-Identity, and RECEIVE clears the mark.
      sm->initial_req = 1;
      break;
    case SUPP_BE_REQUEST:
      sm->authWhile = 0;
      sm->eapReq = 1;
      break;
    case SUPP_BE_RESPONSE: {
      wpa_bytebuf* resp = eap_take_response(sm->eap);
      if (resp) {
        eapol_send(sm, EAPOL_TYPE_EAP_PACKET, wpa_bytebuf_head(resp), wpa_bytebuf_len(resp));
        wpa_bytebuf_release(resp);
        // The counters move only when a response was actually taken from the EAP peer. eapResp is
        // cleared in either case.
        if (sm->initial_req)
          sm->dot1xSuppEapolReqIdFramesRx++;
        else
          sm->dot1xSuppEapolReqFramesRx++;
        sm->dot1xSuppEapolRespFramesTx++;
        sm->dot1xSuppEapolFramesTx++;
      }
      sm->eapResp = 0;
      break;
    }
    case SUPP_BE_RECEIVE:
      // authWhile limits the wait for the next request. If it reaches zero in RECEIVE, the backend
      // goes to TIMEOUT.
      sm->authWhile = sm->authPeriod;
      eapol_start_tick(sm);
      sm->eapolEap = 0;
      sm->eapNoResp = 0;
      sm->initial_req = 0;
      break;
    case SUPP_BE_FAIL:
      sm->suppFail = 1;
      break;
    case SUPP_BE_TIMEOUT:
      sm->suppTimeout = 1;
      break;
    case SUPP_BE_SUCCESS:
      sm->keyRun = 1;
      sm->suppSuccess = 1;
      // New key material: descriptor-1 key frames count their replay counter afresh.
      if (eap_key_available(sm->eap)) sm->replay_counter_valid = 0;
      break;
    default:
      break;
  }
}

void be_step(eapol_machine* sm) {
  if (sm->initialize || sm->suppAbort) {
    // Entering clears suppAbort, so an abort re-enters INITIALIZE once.
    if (sm->SUPP_BE_state != SUPP_BE_INITIALIZE || sm->suppAbort) be_enter(sm, SUPP_BE_INITIALIZE);
    return;
  }
  switch (sm->SUPP_BE_state) {
    case SUPP_BE_UNKNOWN:
      break;
    case SUPP_BE_REQUEST:
      // Checked in this order: a pending response wins over failure or success signalled in the
      // same round.
      if (sm->eapResp)
        be_enter(sm, SUPP_BE_RESPONSE);
      else if (sm->eapNoResp)
        be_enter(sm, SUPP_BE_RECEIVE);
      else if (sm->eapFail)
        be_enter(sm, SUPP_BE_FAIL);
      else if (sm->eapSuccess)
        be_enter(sm, SUPP_BE_SUCCESS);
      break;
    case SUPP_BE_RESPONSE:
      be_enter(sm, SUPP_BE_RECEIVE);
      break;
    case SUPP_BE_SUCCESS:
    case SUPP_BE_FAIL:
    case SUPP_BE_TIMEOUT:
    case SUPP_BE_INITIALIZE:
      be_enter(sm, SUPP_BE_IDLE);
      break;
    case SUPP_BE_IDLE:
      // IDLE acts only after the PAE's AUTHENTICATING entry sets suppStart; entering IDLE clears
      // suppStart again.
      if (sm->eapFail && sm->suppStart)
        be_enter(sm, SUPP_BE_FAIL);
      else if (sm->eapolEap && sm->suppStart)
        be_enter(sm, SUPP_BE_REQUEST);
      else if (sm->eapSuccess && sm->suppStart)
        be_enter(sm, SUPP_BE_SUCCESS);
      break;
    case SUPP_BE_RECEIVE:
      // A new request beats failure, and failure beats a timeout. Success is taken only while
      // authWhile is still running.
      if (sm->eapolEap)
        be_enter(sm, SUPP_BE_REQUEST);
      else if (sm->eapFail)
        be_enter(sm, SUPP_BE_FAIL);
      else if (sm->authWhile == 0)
        be_enter(sm, SUPP_BE_TIMEOUT);
      else if (sm->eapSuccess)
        be_enter(sm, SUPP_BE_SUCCESS);
      break;
    default:
      break;
  }
}

// --- The EAP peer's view of the machine -------------------------------------------------------

eap_peer_config* cb_get_config(void* ctx) { return static_cast<eapol_machine*>(ctx)->config; }

// Maps the EAP peer's variable identifiers onto the machine's flags. An unknown identifier gives
// null, so cb_get_bool reads 0 and cb_set_bool does nothing.
int* bool_var(eapol_machine* sm, int variable) {
  switch (variable) {
    case EAPOL_eapSuccess: return &sm->eapSuccess;
    case EAPOL_eapRestart: return &sm->eapRestart;
    case EAPOL_eapFail: return &sm->eapFail;
    case EAPOL_eapResp: return &sm->eapResp;
    case EAPOL_eapNoResp: return &sm->eapNoResp;
    case EAPOL_eapReq: return &sm->eapReq;
    case EAPOL_portEnabled: return &sm->portEnabled;
    case EAPOL_altAccept: return &sm->altAccept;
    case EAPOL_altReject: return &sm->altReject;
    case EAPOL_eapTriggerStart: return &sm->eapTriggerStart;
    default: return nullptr;
  }
}

int cb_get_bool(void* ctx, int variable) {
  int* v = bool_var(static_cast<eapol_machine*>(ctx), variable);
  return v ? *v : 0;
}

void cb_set_bool(void* ctx, int variable, int value) {
  int* v = bool_var(static_cast<eapol_machine*>(ctx), variable);
  // Any nonzero value is stored as 1, so the flags stay strictly 0 or 1.
  if (v) *v = value ? 1 : 0;
}

unsigned cb_get_int(void* ctx, int variable) {
  return variable == EAPOL_idleWhile ? static_cast<eapol_machine*>(ctx)->idleWhile : 0;
}

void cb_set_int(void* ctx, int variable, unsigned value) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (variable != EAPOL_idleWhile) return;
  sm->idleWhile = value;
  // A nonzero idleWhile needs the tick running to count down.
  if (value > 0) eapol_start_tick(sm);
}

// The buffer stays owned by the machine. It is released when the next EAP packet arrives, on
// entering INITIALIZE, and in eapol_machine_free.
wpa_bytebuf* cb_get_request(void* ctx) { return static_cast<eapol_machine*>(ctx)->eapReqData; }

void cb_set_blob(void* ctx, wpa_config_blob* blob) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (sm->ctx->set_config_blob) sm->ctx->set_config_blob(sm->ctx->ctx, blob);
}

const wpa_config_blob* cb_get_blob(void* ctx, const char* name) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  return sm->ctx->get_config_blob ? sm->ctx->get_config_blob(sm->ctx->ctx, name) : nullptr;
}

void cb_notify_pending(void* ctx) { eapol_resume_pending_request(static_cast<eapol_machine*>(ctx)); }

void cb_param_needed(void* ctx, int field, const char* txt) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (sm->ctx->eap_param_needed) sm->ctx->eap_param_needed(sm->ctx->ctx, field, txt);
}

void cb_peer_cert(void* ctx, int depth, const char* subject, const char* const* altsubject, int num_altsubject,
                  const char* cert_hash, const wpa_bytebuf* cert) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (sm->ctx->cert_cb) sm->ctx->cert_cb(sm->ctx->ctx, depth, subject, altsubject, num_altsubject, cert_hash, cert);
}

void cb_status(void* ctx, const char* status, const char* parameter) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (sm->ctx->status_cb) sm->ctx->status_cb(sm->ctx->ctx, status, parameter);
}

void cb_set_anon_id(void* ctx, const uint8_t* id, size_t len) {
  auto* sm = static_cast<eapol_machine*>(ctx);
  if (sm->ctx->set_anon_id) sm->ctx->set_anon_id(sm->ctx->ctx, id, len);
}

// The initializers are positional, so their order must match the member order of
// eapol_eap_callbacks.
const eapol_eap_callbacks kEapolCallbacks = {
    cb_get_config,   cb_get_bool,       cb_set_bool,     cb_get_int,   cb_set_int,
    cb_get_request,  cb_set_blob,       cb_get_blob,     cb_notify_pending,
    cb_param_needed, cb_peer_cert,      cb_status,       cb_set_anon_id,
};

void eapol_abort_cached(eapol_machine* sm) {
  // The authenticator did not take the cached PMKSA: a full authentication follows.
  sm->cached_pmk = 0;
  // The state is set directly, so CONNECTING's entry actions do not run and no Start is sent. The
  // eapolEap set by eapol_receive right after this then moves CONNECTING to RESTART. startWhen of
  // 3 ticks bounds the wait if that does not happen.
  sm->SUPP_PAE_state = SUPP_PAE_CONNECTING;
  eapol_port_unauthorize(sm);
  sm->startWhen = 3;
  eapol_start_tick(sm);
  if (sm->ctx->aborted_cached) sm->ctx->aborted_cached(sm->ctx->ctx);
}

}  // namespace

const char* eapol_pae_state_name(int state) {
  switch (state) {
    case SUPP_PAE_DISCONNECTED: return "DISCONNECTED";
    case SUPP_PAE_LOGOFF: return "LOGOFF";
    case SUPP_PAE_CONNECTING: return "CONNECTING";
    case SUPP_PAE_AUTHENTICATING: return "AUTHENTICATING";
    case SUPP_PAE_AUTHENTICATED: return "AUTHENTICATED";
    case SUPP_PAE_HELD: return "HELD";
    case SUPP_PAE_RESTART: return "RESTART";
    default: return "UNKNOWN";
  }
}

const char* eapol_be_state_name(int state) {
  static const char* const names[] = {"INITIALIZE", "IDLE", "REQUEST", "RECEIVE",
                                      "RESPONSE",   "FAIL", "TIMEOUT", "SUCCESS"};
  // Indexes by state minus one, so this relies on SUPP_BE_INITIALIZE through SUPP_BE_SUCCESS being
  // consecutive values starting at 1 in the order of the array.
  return state >= SUPP_BE_INITIALIZE && state <= SUPP_BE_SUCCESS ? names[state - 1] : "UNKNOWN";
}

const char* eapol_port_control_name(int mode) {
  switch (mode) {
    case EAPOL_PORT_AUTO: return "Auto";
    case EAPOL_PORT_FORCE_UNAUTHORIZED: return "ForceUnauthorized";
    case EAPOL_PORT_FORCE_AUTHORIZED: return "ForceAuthorized";
    default: return "Unknown";
  }
}

eapol_machine* eapol_machine_create(eapol_context* ctx) {
  if (!ctx) return nullptr;
  // The zeroed allocation leaves every flag, timer and counter at 0, and both machine states at
  // whatever value 0 stands for.
  auto* sm = static_cast<eapol_machine*>(wpa_alloc_zeroed(sizeof(eapol_machine)));
  if (!sm) return nullptr;
  sm->ctx = ctx;
  sm->portControl = EAPOL_PORT_AUTO;
  sm->heldPeriod = 60;
  sm->startPeriod = 30;
  sm->maxStart = 3;
  sm->authPeriod = 30;
  eap_peer_settings settings{ctx->opensc_engine_path, ctx->pkcs11_engine_path, ctx->pkcs11_module_path,
                             ctx->openssl_ciphers,    ctx->wps,                ctx->cert_in_cb};
  // On failure only the machine is freed; ctx stays with the caller. After success,
  // eapol_machine_free frees ctx along with the machine.
  sm->eap = eap_peer_create(sm, &kEapolCallbacks, ctx->msg_ctx, &settings);
  if (!sm->eap) {
    free(sm);
    return nullptr;
  }
  // The first port status is reported whatever it is.
  sm->force_authorized_update = 1;
  // One step with initialize set drives every machine to its reset state; the second step with it
  // cleared lets them move on.
  sm->initialize = 1;
  eapol_step(sm);
  sm->initialize = 0;
  eapol_step(sm);
  // The tick is armed here directly, whatever the two steps did.
  sm->timer_tick_enabled = 1;
  eloop_add_timeout(1, 0, eapol_tick, nullptr, sm);
  return sm;
}

void eapol_machine_free(eapol_machine* sm) {
  if (!sm) return;
  // Pending timeouts go first so no tick or deferred step can run on freed memory.
  eloop_remove_timeouts(eapol_tick, nullptr, sm);
  eloop_remove_timeouts(eapol_step_timeout, nullptr, sm);
  eap_peer_free(sm->eap);
  free(sm->last_rx_key);
  wpa_bytebuf_release(sm->eapReqData);
  // ctx is freed with free, so it must come from a malloc-compatible allocation.
  free(sm->ctx);
  free(sm);
}

void eapol_step(eapol_machine* sm) {
  if (!sm) return;
  // Each round runs PAE, Key Receive, Backend and EAP peer in that order, so a flag set by one
  // machine is seen by the later ones in the same round.
  for (int round = 0; round < kMaxRounds; round++) {
    sm->changed = 0;
    pae_step(sm);
    key_rx_step(sm);
    be_step(sm);
    if (eap_step(sm->eap)) sm->changed = 1;
    if (!sm->changed) break;
  }
  if (sm->changed) {
    // Still moving after the round limit: go on from the loop instead of holding it.
    eloop_remove_timeouts(eapol_step_timeout, nullptr, sm);
    eloop_add_timeout(0, 0, eapol_step_timeout, nullptr, sm);
  }
  // Reported only when a callback is set. cb_status is reset before the call, so an eapol_step
  // started from inside the callback does not report the same result again.
  if (sm->cb_status != CB_NONE && sm->ctx->cb) {
    int result = sm->cb_status == CB_SUCCESS  ? EAPOL_RESULT_SUCCESS
                 : eap_expected_failure(sm->eap) ? EAPOL_RESULT_EXPECTED_FAILURE
                                                 : EAPOL_RESULT_FAILURE;
    sm->cb_status = CB_NONE;
    sm->ctx->cb(sm, result, sm->ctx->cb_ctx);
  }
}

int eapol_receive(eapol_machine* sm, const uint8_t* src, const uint8_t* buf, size_t len) {
  // Returns 1 for frames this machine took or dropped, and 0 for null input, frames too short or
  // over-long, and WPA or RSN key descriptors.
  if (!sm || !buf) return 0;
  sm->dot1xSuppEapolFramesRx++;
  if (len < 4) {
    sm->dot1xSuppInvalidEapolFramesRx++;
    return 0;
  }
  sm->dot1xSuppLastEapolFrameVersion = buf[0];
  if (src) memcpy(sm->dot1xSuppLastEapolFrameSource, src, 6);
  int type = buf[1];
  size_t plen = be16(buf + 2);
  // Example: with len 60 the body may be at most 56 bytes. A header claiming 57 is counted as a
  // length error and dropped.
  if (plen > len - 4) {
    sm->dot1xSuppEapLengthErrorFramesRx++;
    return 0;
  }
  if (sm->wps && sm->workaround && plen < len - 4 && type == EAPOL_TYPE_EAP_PACKET && plen > 4) {
    // Some WPS APs put a wrong body length before a longer EAP packet.
    size_t eap_len = be16(buf + 6);
    // The EAP length field sits in bytes 6–7 of the frame. It replaces plen only when it is larger
    // yet still inside the received data.
    if (eap_len > plen && eap_len <= len - 4) plen = eap_len;
  }
  switch (type) {
    case EAPOL_TYPE_EAP_PACKET:
      // Under the workaround, a packet whose first EAP byte is 10 is accepted but ignored.
      if (sm->workaround && plen > 3 && buf[4] == 10) return 1;
      if (sm->cached_pmk) eapol_abort_cached(sm);
      wpa_bytebuf_release(sm->eapReqData);
      // A new packet always replaces any unhandled earlier request. If the copy fails, eapolEap
      // stays clear and nothing is stepped.
      sm->eapReqData = wpa_bytebuf_from_data(buf + 4, plen);
      if (sm->eapReqData) {
        sm->eapolEap = 1;
        eapol_step(sm);
      }
      return 1;
    case EAPOL_TYPE_KEY:
      // Too short for a descriptor: accepted but ignored and not counted as invalid.
      if (plen < kKeyDescriptorLen) return 1;
      if (buf[kKeyTypeOff] == kDescriptorWpa || buf[kKeyTypeOff] == kDescriptorRsn) return 0;
      if (buf[kKeyTypeOff] == kDescriptorRc4) {
        free(sm->last_rx_key);
        sm->last_rx_key = static_cast<uint8_t*>(malloc(plen + 4));
        if (!sm->last_rx_key) {
          sm->last_rx_key_len = 0;
          return 1;
        }
        // The EAPOL header is kept with the body because the signature check covers the whole
        // frame.
        memcpy(sm->last_rx_key, buf, plen + 4);
        sm->last_rx_key_len = plen + 4;
        sm->rxKey = 1;
        eapol_step(sm);
      }
      return 1;
    default:
      sm->dot1xSuppInvalidEapolFramesRx++;
      return 1;
  }
}

void eapol_set_port_control(eapol_machine* sm, int mode) {
  if (!sm) return;
  sm->portControl = mode;
  eapol_step(sm);
}

void eapol_set_logoff(eapol_machine* sm, int logoff) {
  if (!sm) return;
  sm->userLogoff = logoff ? 1 : 0;
  if (!logoff) sm->startWhen = 0;  // start at once after a logoff ends
  eapol_step(sm);
}

void eapol_set_eap_fail(eapol_machine* sm, int fail) {
  if (!sm) return;
  sm->eapFail = fail ? 1 : 0;
  // altReject always mirrors eapFail here.
  sm->altReject = sm->eapFail;
  eapol_step(sm);
}

void eapol_set_eap_success(eapol_machine* sm, int success) {
  if (!sm) return;
  sm->eapSuccess = success ? 1 : 0;
  // altAccept mirrors eapSuccess. The RESTART entry clears both, so a later exchange does not end
  // at once on this success.
  sm->altAccept = sm->eapSuccess;
  if (success) eap_notify_success(sm->eap);
  eapol_step(sm);
}

void eapol_set_port_valid(eapol_machine* sm, int valid) {
  if (!sm) return;
  sm->portValid = valid ? 1 : 0;
  eapol_step(sm);
}

void eapol_set_port_enabled(eapol_machine* sm, int enabled) {
  if (!sm) return;
  enabled = enabled ? 1 : 0;
  // A change of port enablement forces the next status report even if the status itself stays the
  // same.
  if (sm->portEnabled != enabled) sm->force_authorized_update = 1;
  sm->portEnabled = enabled;
  eapol_step(sm);
}

void eapol_cached_pmk_accepted(eapol_machine* sm) {
  if (!sm) return;
  // Unlike eapol_set_eap_success, this leaves altAccept untouched.
  sm->eapSuccess = 1;
  eap_notify_success(sm->eap);
  eapol_step(sm);
}

void eapol_resume_pending_request(eapol_machine* sm) {
  // Resumes only when a request is stored and not already marked as being processed by eapReq.
  if (!sm || !sm->eapReqData || sm->eapReq) return;
  sm->eapolEap = 1;
  sm->eapReq = 1;
  eapol_step(sm);
}

void eapol_lower_layer_success(eapol_machine* sm, int in_eapol_sm) {
  if (!sm) return;
  eap_notify_lower_layer_success(sm->eap);
  if (!in_eapol_sm) eapol_step(sm);
}

void eapol_set_config(eapol_machine* sm, eap_peer_config* config, const eapol_settings* settings) {
  if (!sm) return;
  sm->config = config;
  // With null settings only the EAP configuration changes; keys, workaround and WPS flags keep
  // their values.
  if (!settings) return;
  sm->accept_802_1x_keys = settings->accept_802_1x_keys;
  sm->required_keys = settings->required_keys;
  sm->fast_reauth = settings->fast_reauth;
  sm->workaround = settings->workaround;
  sm->wps = settings->wps;
  eap_set_fast_reauth(sm->eap, settings->fast_reauth);
  eap_set_workaround(sm->eap, static_cast<unsigned>(settings->workaround));
  eap_set_force_disabled(sm->eap, settings->eap_disabled);
  eap_set_external_sim(sm->eap, settings->external_sim);
}

void eapol_set_timers(eapol_machine* sm, int held_period, int auth_period, int start_period, int max_start) {
  if (!sm) return;
  // A negative value leaves a timer as it is. New periods take effect only the next time a timer
  // is loaded on a state entry.
  if (held_period >= 0) sm->heldPeriod = static_cast<unsigned>(held_period);
  if (auth_period >= 0) sm->authPeriod = static_cast<unsigned>(auth_period);
  if (start_period >= 0) sm->startPeriod = static_cast<unsigned>(start_period);
  if (max_start >= 0) sm->maxStart = static_cast<unsigned>(max_start);
}

int eapol_get_key(eapol_machine* sm, uint8_t* key, size_t len) {
  if (!sm || !sm->eap || !eap_key_available(sm->eap)) return -1;
  size_t eap_len = 0;
  const uint8_t* data = eap_get_key_data(sm->eap, &eap_len);
  if (!data) return -1;
  // Example: with 64 bytes available, a request for 32 copies them and returns 0, while a request
  // for 128 copies nothing and returns 64.
  if (len > eap_len) return static_cast<int>(eap_len);
  memcpy(key, data, len);
  return 0;
}

const uint8_t* eapol_get_session_id(eapol_machine* sm, size_t* len) {
  if (!sm || !sm->eap || !eap_key_available(sm->eap)) return nullptr;
  return eap_get_session_id(sm->eap, len);
}

void eapol_note_cached_pmk(eapol_machine* sm) {
  if (sm) sm->cached_pmk = 1;
}

void eapol_set_smartcard_context(eapol_machine* sm, void* ctx) {
  if (!sm) return;
  sm->ctx->scard_ctx = ctx;
  eap_set_scard_context(sm->eap, ctx);
}

void eapol_resend_pending_requests(eapol_machine* sm) {
  if (sm) eap_resend_pending_requests(sm->eap);
}

void eapol_reauthenticate(eapol_machine* sm) {
  // Only sends a Start; the PAE state is not changed here.
  if (sm && sm->SUPP_PAE_state == SUPP_PAE_AUTHENTICATED) eapol_tx_start(sm);
}

void eapol_invalidate_cached_session(eapol_machine* sm) {
  if (sm) eap_invalidate_session(sm->eap);
}

void eapol_set_external_password(eapol_machine* sm, int external) {
  if (sm) eap_set_external_password_flag(sm->eap, external);
}

// Reports failure only while eapSuccess is clear, so a later success hides an earlier failure.
int eapol_eap_failed(eapol_machine* sm) { return sm && sm->eapFail && !sm->eapSuccess ? 1 : 0; }

eap_peer_machine* eapol_get_eap_peer(eapol_machine* sm) { return sm ? sm->eap : nullptr; }

void eapol_count_tx(eapol_machine* sm) {
  if (sm) sm->dot1xSuppEapolFramesTx++;
}

namespace {
const char* port_status_name(const eapol_machine* sm) {
  return sm->suppPortStatus == STATUS_AUTHORIZED ? "Authorized" : "Unauthorized";
}

// snprintf into the room left; -1 when it does not fit.
int put(char* buf, size_t size, size_t at, const char* format, ...) __attribute__((format(printf, 4, 5)));
int put(char* buf, size_t size, size_t at, const char* format, ...) {
  if (at >= size) return -1;
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf + at, size - at, format, ap);
  va_end(ap);
  // Example: size 10, at 4, output "abcdef": n is 6, which does not fit with its terminator in 6
  // bytes, so the result is -1.
  return n < 0 || static_cast<size_t>(n) >= size - at ? -1 : n;
}
}  // namespace

int eapol_get_status_text(eapol_machine* sm, char* buf, size_t size, int verbose) {
  if (!sm || !buf || size == 0) return 0;
  int n = put(buf, size, 0, "Supplicant PAE state=%s\nsuppPortStatus=%s\n", eapol_pae_state_name(sm->SUPP_PAE_state),
              port_status_name(sm));
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  if (verbose) {
    n = put(buf, size, len,
            "heldPeriod=%u\nauthPeriod=%u\nstartPeriod=%u\nmaxStart=%u\nportControl=%s\n"
            "Supplicant Backend state=%s\n",
            sm->heldPeriod, sm->authPeriod, sm->startPeriod, sm->maxStart, eapol_port_control_name(sm->portControl),
            eapol_be_state_name(sm->SUPP_BE_state));
    if (n < 0) {
      // The earlier text fit, so len is below size. This cuts off the partial verbose output and
      // keeps the first part.
      buf[len] = '\0';
      return static_cast<int>(len);
    }
    len += static_cast<size_t>(n);
  }
  // The EAP peer appends after what is already written; a zero or negative result adds nothing.
  n = eap_get_status_text(sm->eap, buf + len, size - len, verbose);
  if (n > 0) len += static_cast<size_t>(n);
  return static_cast<int>(len);
}

int eapol_get_mib_text(eapol_machine* sm, char* buf, size_t size) {
  if (!sm || !buf || size == 0) return 0;
  int n = put(buf, size, 0,
              "dot1xSuppPaeState=%d\ndot1xSuppHeldPeriod=%u\ndot1xSuppAuthPeriod=%u\ndot1xSuppStartPeriod=%u\n"
              "dot1xSuppMaxStart=%u\ndot1xSuppSuppControlledPortStatus=%s\ndot1xSuppBackendPaeState=%d\n",
              sm->SUPP_PAE_state, sm->heldPeriod, sm->authPeriod, sm->startPeriod, sm->maxStart,
              port_status_name(sm), sm->SUPP_BE_state);
  if (n < 0) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  const uint8_t* s = sm->dot1xSuppLastEapolFrameSource;
  n = put(buf, size, len,
          "dot1xSuppEapolFramesRx=%u\ndot1xSuppEapolFramesTx=%u\ndot1xSuppEapolStartFramesTx=%u\n"
          "dot1xSuppEapolLogoffFramesTx=%u\ndot1xSuppEapolRespFramesTx=%u\ndot1xSuppEapolReqIdFramesRx=%u\n"
          "dot1xSuppEapolReqFramesRx=%u\ndot1xSuppInvalidEapolFramesRx=%u\ndot1xSuppEapLengthErrorFramesRx=%u\n"
          "dot1xSuppLastEapolFrameVersion=%u\n"
          "dot1xSuppLastEapolFrameSource=%02x:%02x:%02x:%02x:%02x:%02x\n",
          sm->dot1xSuppEapolFramesRx, sm->dot1xSuppEapolFramesTx, sm->dot1xSuppEapolStartFramesTx,
          sm->dot1xSuppEapolLogoffFramesTx, sm->dot1xSuppEapolRespFramesTx, sm->dot1xSuppEapolReqIdFramesRx,
          sm->dot1xSuppEapolReqFramesRx, sm->dot1xSuppInvalidEapolFramesRx, sm->dot1xSuppEapLengthErrorFramesRx,
          sm->dot1xSuppLastEapolFrameVersion, s[0], s[1], s[2], s[3], s[4], s[5]);
  if (n < 0) {
    buf[len] = '\0';
    return static_cast<int>(len);
  }
  // The returned length excludes the terminator and counts both blocks when both fit.
  return static_cast<int>(len) + n;
}
