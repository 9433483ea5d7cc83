// The IEEE 802.1X machines on the stepped relative clock, with a recording context and a
// scripted EAP peer in place of the real one: start timing, held period, forced port modes,
// frame reception and its counters, the cached-PMK abort, descriptor-1 key frames against 16
// and 64 bytes of key material, the round limit of a step, and the status and MIB texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/os.h"
#include "wireless/hex_bytes.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

// The scripted peer: answers every request with a fixed response or none, reports key
// material when told, and can keep claiming changes to test the round limit. It stands in for
// the peer's library, so one peer exists at a time and its record lives beside the machine's.
struct FakePeer {
  // sm is a zeroed block whose address only identifies this fake. The context and callbacks saved
  // beside it let eap_step read and write the 802.1X machine's variables.
  eap_peer_machine* sm = nullptr;
  void* eapol_ctx = nullptr;
  const eapol_eap_callbacks* cb = nullptr;
  Bytes answer;  // empty: no response (eapNoResp)
  Bytes key;     // key material; empty: none
  // When set, a request sets eapSuccess (or, for fail_after_request, eapFail) together with
  // eapNoResp instead of producing a response.
  int succeed_after_request = 0;
  int fail_after_request = 0;
  // Each step while this is above zero returns "changed" without touching any variable, and counts
  // the value down.
  int keep_changing = 0;
  int steps = 0;
  int aborts = 0;
  int notify_success = 0;
  int lower_layer_success = 0;
  int expected_failure = 0;
  // The response not yet taken; it is owned here until eap_take_response hands it over.
  wpa_bytebuf* response = nullptr;
};

namespace {
// The one live fake. Creating a peer replaces it and freeing one nulls it; g_fail_create makes
// creation return null.
FakePeer* g_peer = nullptr;
int g_fail_create = 0;
// Records a test failure when called with a machine other than the live one, but still returns
// g_peer.
FakePeer* fake(eap_peer_machine* m) {
  EXPECT_TRUE(g_peer && g_peer->sm == m);
  return g_peer;
}
}  // namespace

// The block is allocated with calloc, so every field the 802.1X code reads starts at zero.
eap_peer_machine* eap_peer_create(void* eapol_ctx, const eapol_eap_callbacks* cb, void*, const eap_peer_settings*) {
  if (g_fail_create) return nullptr;
  g_peer = new FakePeer;
  g_peer->sm = static_cast<eap_peer_machine*>(calloc(1, sizeof(eap_peer_machine)));
  g_peer->eapol_ctx = eapol_ctx;
  g_peer->cb = cb;
  return g_peer->sm;
}
void eap_peer_free(eap_peer_machine* m) {
  if (!m) return;
  FakePeer* sm = fake(m);
  wpa_bytebuf_release(sm->response);
  free(sm->sm);
  delete sm;
  g_peer = nullptr;
}
// Returns 1 when something changed and 0 when nothing did. The checks run in a fixed order: a
// pending keep_changing count comes first, then a restart, then a request.
int eap_step(eap_peer_machine* m) {
  FakePeer* sm = fake(m);
  sm->steps++;
  if (sm->keep_changing > 0) {
    sm->keep_changing--;
    return 1;
  }
  void* c = sm->eapol_ctx;
  if (sm->cb->get_bool(c, EAPOL_eapRestart)) {
    // A restart begins a new authentication: the outcome of the last one is dropped.
    sm->cb->set_bool(c, EAPOL_eapRestart, 0);
    sm->cb->set_bool(c, EAPOL_eapSuccess, 0);
    sm->cb->set_bool(c, EAPOL_eapFail, 0);
    return 1;
  }
  // With no eapReq raised there is nothing to do, and a 0 return lets the caller's loop stop.
  if (!sm->cb->get_bool(c, EAPOL_eapReq)) return 0;
  sm->cb->set_bool(c, EAPOL_eapReq, 0);
  if (sm->succeed_after_request || sm->fail_after_request) {
    sm->cb->set_bool(c, sm->succeed_after_request ? EAPOL_eapSuccess : EAPOL_eapFail, 1);
    sm->cb->set_bool(c, EAPOL_eapNoResp, 1);
  } else if (sm->answer.empty()) {
    sm->cb->set_bool(c, EAPOL_eapNoResp, 1);
  } else {
    // Any earlier response that was never taken is released, and the answer is copied again for
    // each request.
    wpa_bytebuf_release(sm->response);
    sm->response = wpa_bytebuf_from_data(sm->answer.data(), sm->answer.size());
    sm->cb->set_bool(c, EAPOL_eapResp, 1);
  }
  return 1;
}
void eap_abort(eap_peer_machine* m) { fake(m)->aborts++; }
// Returns 0 when the fixed text does not fit the buffer (snprintf reports 15 or more), otherwise
// its length.
int eap_get_status_text(eap_peer_machine*, char* buf, size_t size, int) {
  int n = snprintf(buf, size, "EAP state=IDLE\n");
  return n < 0 || static_cast<size_t>(n) >= size ? 0 : n;
}
void eap_notify_success(eap_peer_machine* m) { fake(m)->notify_success++; }
void eap_notify_lower_layer_success(eap_peer_machine* m) { fake(m)->lower_layer_success++; }
void eap_invalidate_session(eap_peer_machine*) {}
void eap_set_fast_reauth(eap_peer_machine*, int) {}
void eap_set_workaround(eap_peer_machine*, unsigned) {}
void eap_set_force_disabled(eap_peer_machine*, int) {}
void eap_set_external_sim(eap_peer_machine*, int) {}
void eap_set_scard_context(eap_peer_machine*, void*) {}
void eap_set_external_password_flag(eap_peer_machine*, int) {}
int eap_key_available(eap_peer_machine* m) { return !fake(m)->key.empty(); }
// The returned pointer points into the key vector, so it stays valid only until the key is
// changed.
const uint8_t* eap_get_key_data(eap_peer_machine* m, size_t* len) {
  FakePeer* sm = fake(m);
  *len = sm->key.size();
  return sm->key.empty() ? nullptr : sm->key.data();
}
const uint8_t* eap_get_session_id(eap_peer_machine*, size_t* len) {
  *len = 0;
  return nullptr;
}
// Hands the response to the caller and keeps none, so a second call returns null until the next
// request.
wpa_bytebuf* eap_take_response(eap_peer_machine* m) {
  FakePeer* sm = fake(m);
  wpa_bytebuf* r = sm->response;
  sm->response = nullptr;
  return r;
}
int eap_expected_failure(eap_peer_machine* m) { return fake(m)->expected_failure; }
void eap_resend_pending_requests(eap_peer_machine*) {}

namespace {

// The source address of every received frame; the MIB test expects it back as 02:00:00:00:01:01.
const uint8_t kAuthMac[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};

struct Sent {
  int type;
  Bytes body;
};

// Callbacks receive no usable test object, so they reach the fixture's Recorder through the global
// rec pointer that SetUp sets.
struct Recorder {
  std::vector<Sent> sent;
  std::vector<int> ports;
  std::vector<int> results;
  int done = 0;
  int aborted_cached = 0;
  std::vector<Bytes> keys;
  std::vector<int> key_unicast;
  int key_result = 0;
};

Recorder* rec = nullptr;

int onSend(void*, int type, const uint8_t* buf, size_t len) {
  rec->sent.push_back({type, Bytes(buf, buf + len)});
  return 0;
}
void onPort(void*, int authorized) { rec->ports.push_back(authorized); }
void onResult(eapol_machine*, int result, void*) { rec->results.push_back(result); }
void onDone(void*) { rec->done++; }
void onAbortedCached(void*) { rec->aborted_cached++; }
// Returns key_result so a test can make key installation fail.
int onWepKey(void*, int unicast, int, const uint8_t* key, size_t len) {
  rec->keys.emplace_back(key, key + len);
  rec->key_unicast.push_back(unicast);
  return rec->key_result;
}

// tick queues this with zero delay, so eloop_run returns once the timers that are due have run.
void stopLoop(void*, void*) { eloop_terminate(); }

class EapolMachine : public ::testing::Test {
 protected:
  // Clock offsets are reset so every test starts on the same relative clock. The context is
  // allocated here, but TearDown frees only the machine, so the context stays with the machine
  // once it is created.
  void SetUp() override {
    ASSERT_EQ(eloop_init(), 0);
    wpa_os_reset_clock_offsets();
    rec = &r;
    auto* ctx = static_cast<eapol_context*>(calloc(1, sizeof(eapol_context)));
    ctx->cb = onResult;
    ctx->eapol_send = onSend;
    ctx->port_cb = onPort;
    ctx->eapol_done_cb = onDone;
    ctx->aborted_cached = onAbortedCached;
    ctx->set_wep_key = onWepKey;
    sm = eapol_machine_create(ctx);
    ASSERT_NE(sm, nullptr);
    // eapol_machine_create calls eap_peer_create above, which leaves the new fake in g_peer.
    peer = g_peer;
  }
  void TearDown() override {
    eapol_machine_free(sm);
    eloop_destroy();
    wpa_os_reset_clock_offsets();
    rec = nullptr;
  }

  // One second of the relative clock, with the timers that fall due run.
  void tick() {
    // Advances the relative clock by 1,000,000 microseconds, one second.
    wpa_os_advance_rel_time(1000000);
    eloop_add_timeout(0, 0, stopLoop, nullptr, nullptr);
    eloop_run();
  }
  void advance(int seconds) {
    for (int i = 0; i < seconds; i++) tick();
  }
  // Counts the EAPOL-Start frames sent so far.
  int starts() const {
    int n = 0;
    for (const Sent& s : r.sent) n += s.type == EAPOL_TYPE_START;
    return n;
  }
  // Passes a null network config, so only the given settings take effect.
  void settings(int accept_keys, int required_keys, int workaround = 0) {
    eapol_settings s{};
    s.accept_802_1x_keys = accept_keys;
    s.required_keys = required_keys;
    s.workaround = workaround;
    eapol_set_config(sm, nullptr, &s);
  }
  // eapol_receive returns 1 when the machine takes the frame and 0 otherwise, as the cases in
  // ReceivedFramesAndTheirCounters show.
  int receive(const Bytes& frame) { return eapol_receive(sm, kAuthMac, frame.data(), frame.size()); }
  std::string status(int verbose = 0) {
    char buf[2048];
    int n = eapol_get_status_text(sm, buf, sizeof buf, verbose);
    return std::string(buf, static_cast<size_t>(n));
  }
  std::string mib() {
    char buf[2048];
    int n = eapol_get_mib_text(sm, buf, sizeof buf);
    return std::string(buf, static_cast<size_t>(n));
  }

  Recorder r;
  eapol_machine* sm = nullptr;
  FakePeer* peer = nullptr;
};

// With the port enabled at time t, Starts are sent at t+2, t+32 and t+62. At t+92 the third Start
// has gone unanswered for 30 s, so the machine enters HELD and reports failure. At t+152 (60 s
// held) it is CONNECTING again and sends the fourth Start.
TEST_F(EapolMachine, StartsTwoSecondsAfterThePortIsEnabledThenEveryThirtyThenHolds) {
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_DISCONNECTED);
  EXPECT_EQ(sm->SUPP_BE_state, SUPP_BE_IDLE);
  ASSERT_EQ(r.ports, std::vector<int>{0});  // the first status is reported
  advance(40);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_DISCONNECTED);
  EXPECT_TRUE(r.sent.empty());

  eapol_set_port_enabled(sm, 1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_CONNECTING);
  advance(1);
  EXPECT_EQ(starts(), 0);
  advance(1);
  ASSERT_EQ(starts(), 1);
  EXPECT_TRUE(r.sent[0].body.empty());
  advance(29);
  EXPECT_EQ(starts(), 1);
  advance(1);
  EXPECT_EQ(starts(), 2);
  advance(30);
  EXPECT_EQ(starts(), 3);
  EXPECT_TRUE(r.results.empty());
  advance(30);  // the third start unanswered for 30 s
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_HELD);
  EXPECT_EQ(r.results, std::vector<int>{EAPOL_RESULT_FAILURE});
  EXPECT_EQ(r.ports, (std::vector<int>{0, 0}));  // after an enable change even the same status
  advance(59);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_HELD);
  EXPECT_EQ(starts(), 3);
  advance(1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_CONNECTING);
  EXPECT_EQ(starts(), 4);
  EXPECT_NE(mib().find("dot1xSuppEapolStartFramesTx=4\n"), std::string::npos);
}

// The forced modes set the port status directly, and no Start is sent over 100 s. The status text
// has no name for these PAE states, so it shows UNKNOWN. Going back to Auto passes through
// DISCONNECTED to CONNECTING at once.
TEST_F(EapolMachine, ForcedModesSetThePortWithoutAnExchange) {
  eapol_set_port_enabled(sm, 1);
  eapol_set_port_control(sm, EAPOL_PORT_FORCE_AUTHORIZED);
  EXPECT_EQ(status(), "Supplicant PAE state=UNKNOWN\nsuppPortStatus=Authorized\nEAP state=IDLE\n");
  EXPECT_EQ(r.ports.back(), 1);
  advance(100);
  EXPECT_EQ(starts(), 0);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_S_FORCE_AUTH);

  eapol_set_port_control(sm, EAPOL_PORT_FORCE_UNAUTHORIZED);
  EXPECT_EQ(status(), "Supplicant PAE state=UNKNOWN\nsuppPortStatus=Unauthorized\nEAP state=IDLE\n");
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].type, EAPOL_TYPE_LOGOFF);
  EXPECT_NE(status(1).find("portControl=ForceUnauthorized\n"), std::string::npos);

  eapol_set_port_control(sm, EAPOL_PORT_AUTO);  // back through DISCONNECTED
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_CONNECTING);
}

// A logoff sends one EAPOL-Logoff frame and nothing more over 5 s. Ending it returns to
// CONNECTING, and the usual 2-second delay comes before the first Start.
TEST_F(EapolMachine, LogoffSendsOnceAndEndingItStartsAtOnce) {
  eapol_set_port_enabled(sm, 1);
  eapol_set_logoff(sm, 1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_LOGOFF);
  advance(5);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].type, EAPOL_TYPE_LOGOFF);
  eapol_set_logoff(sm, 0);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_CONNECTING);
  advance(2);
  EXPECT_EQ(starts(), 1);
}

// A request answered, a later one answered, then success with accepted keys but none required:
// the port becomes valid through the EAP success alone.
TEST_F(EapolMachine, ExchangeToAuthenticated) {
  // Keys are accepted but none are required, so the EAP success alone makes the port valid.
  settings(1, 0);
  eapol_set_port_enabled(sm, 1);
  // The EAP response is 13 bytes long: 4 header bytes, the identity type byte and the 8 bytes of
  // "testuser".
  peer->answer = hex("0201000d01" + hexOf(reinterpret_cast<const uint8_t*>("testuser"), 8));
  // The EAPOL header (version 2, type 0 EAP packet, body length 5) carries an EAP identity request
  // with identifier 1.
  EXPECT_EQ(receive(hex("020000050101000501")), 1);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].type, EAPOL_TYPE_EAP_PACKET);
  EXPECT_EQ(r.sent[0].body, peer->answer);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATING);
  EXPECT_EQ(sm->SUPP_BE_state, SUPP_BE_RECEIVE);
  EXPECT_EQ(receive(hex("02000006010200060403")), 1);  // a later request
  EXPECT_EQ(r.sent.size(), 2u);

  peer->succeed_after_request = 1;
  // The frame carries an EAP success (code 3) with identifier 2. succeed_after_request makes the
  // fake raise eapSuccess, and the machine reaches AUTHENTICATED and reports done once.
  EXPECT_EQ(receive(hex("0200000403020004")), 1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATED);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.results, std::vector<int>{EAPOL_RESULT_SUCCESS});
  EXPECT_EQ(r.ports.back(), 1);
  EXPECT_EQ(status(), "Supplicant PAE state=AUTHENTICATED\nsuppPortStatus=Authorized\nEAP state=IDLE\n");
  std::string m = mib();
  for (const char* line : {"dot1xSuppPaeState=5\n", "dot1xSuppEapolRespFramesTx=2\n", "dot1xSuppEapolReqIdFramesRx=1\n",
                           "dot1xSuppEapolReqFramesRx=1\n", "dot1xSuppEapolFramesRx=3\n",
                           "dot1xSuppLastEapolFrameVersion=2\n", "dot1xSuppLastEapolFrameSource=02:00:00:00:01:01\n",
                           "dot1xSuppSuppControlledPortStatus=Authorized\n"})
    EXPECT_NE(m.find(line), std::string::npos) << line;

  // Without a response the backend waits for authPeriod, then times out.
  peer->succeed_after_request = 0;
  peer->answer.clear();
  EXPECT_EQ(receive(hex("020000050104000501")), 1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATING);
  EXPECT_EQ(sm->SUPP_BE_state, SUPP_BE_RECEIVE);
  // At 29 s the backend still waits. The 30th second ends authPeriod, and the PAE falls back to
  // CONNECTING.
  advance(29);
  EXPECT_EQ(sm->SUPP_BE_state, SUPP_BE_RECEIVE);
  advance(1);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_CONNECTING);
}

// A failure the peer expected (a provisioning run that ends in failure by design) is reported
// as such, and an ordinary one as a plain failure; neither authorizes the port.
TEST_F(EapolMachine, FailureReportsWhetherThePeerExpectedIt) {
  eapol_set_port_enabled(sm, 1);
  peer->fail_after_request = 1;
  peer->expected_failure = 1;
  // The frame carries an EAP failure (code 4). Because expected_failure is set, it is reported as
  // an expected failure.
  EXPECT_EQ(receive(hex("0200000404010004")), 1);
  EXPECT_EQ(r.results, std::vector<int>{EAPOL_RESULT_EXPECTED_FAILURE});
  EXPECT_EQ(r.ports.back(), 0);

  // Toggling the port restarts the machine from DISCONNECTED before the second, ordinary failure.
  eapol_set_port_enabled(sm, 0);
  eapol_set_port_enabled(sm, 1);
  peer->expected_failure = 0;
  r.results.clear();
  EXPECT_EQ(receive(hex("0200000404020004")), 1);
  EXPECT_EQ(r.results, std::vector<int>{EAPOL_RESULT_FAILURE});
  EXPECT_EQ(r.ports.back(), 0);
}

TEST_F(EapolMachine, ReceivedFramesAndTheirCounters) {
  // The third argument turns on the workaround that makes the EAP code 10 case below be taken.
  settings(1, 0, 1);
  eapol_set_port_enabled(sm, 1);
  struct Case {
    const char* name;
    const char* frame;
    int taken;
    int invalid;
    int length_error;
    int request;  // stored as eapReqData
  };
  // Frames shorter than the 4-byte header are counted invalid and not taken. A body length past
  // the end of the frame counts as a length error. A Start from the authenticator's side and type
  // 9 are taken but counted invalid. A short EAPOL-Key is taken with no counter. Only the EAP
  // request is stored as eapReqData.
  const Case cases[] = {
      {"3 bytes", "020000", 0, 1, 0, 0},
      {"2 bytes", "0200", 0, 1, 0, 0},
      {"body length beyond the frame", "0200004001010004", 0, 0, 1, 0},
      {"Start from the other side", "02010000", 1, 1, 0, 0},
      {"type 9", "02090000", 1, 1, 0, 0},
      {"short EAPOL-Key", "0203000401020304", 1, 0, 0, 0},
      {"EAP code 10 with the workaround", "020000050a01000501", 1, 0, 0, 0},
      {"EAP request", "020000050101000501", 1, 0, 0, 1},
  };
  // dot1xSuppEapolFramesRx goes up for every frame, the invalid ones included.
  uint32_t frames = sm->dot1xSuppEapolFramesRx;
  for (const Case& c : cases) {
    uint32_t invalid = sm->dot1xSuppInvalidEapolFramesRx, length = sm->dot1xSuppEapLengthErrorFramesRx;
    // eapReqData is cleared before each case so the check below sees only what this frame stored.
    wpa_bytebuf_release(sm->eapReqData);
    sm->eapReqData = nullptr;
    EXPECT_EQ(receive(hex(c.frame)), c.taken) << c.name;
    EXPECT_EQ(sm->dot1xSuppEapolFramesRx, ++frames) << c.name;
    EXPECT_EQ(sm->dot1xSuppInvalidEapolFramesRx - invalid, static_cast<uint32_t>(c.invalid)) << c.name;
    EXPECT_EQ(sm->dot1xSuppEapLengthErrorFramesRx - length, static_cast<uint32_t>(c.length_error)) << c.name;
    EXPECT_EQ(sm->eapReqData != nullptr, c.request != 0) << c.name;
  }
  // Descriptors 2 and 254 belong to the key machine; other descriptors are taken and dropped.
  for (int descriptor : {2, 254, 7}) {
    // The key frame has a 95-byte body: key[1] is type 3 (key), key[3] the body length and key[4]
    // the descriptor. Descriptors 2 and 254 return 0, descriptor 7 returns 1, and none is kept as
    // last_rx_key.
    Bytes key(4 + 95, 0);
    key[0] = 2;
    key[1] = 3;
    key[3] = 95;
    key[4] = static_cast<uint8_t>(descriptor);
    EXPECT_EQ(receive(key), descriptor == 7 ? 1 : 0) << descriptor;
    EXPECT_EQ(sm->last_rx_key, nullptr);
  }
}

TEST_F(EapolMachine, EapPacketAfterACachedPmkAbortsIt) {
  settings(1, 0);
  eapol_set_port_enabled(sm, 1);
  // A cached PMK is noted and accepted with the port valid, so 2 s later the machine is
  // AUTHENTICATED without any EAP.
  eapol_note_cached_pmk(sm);
  eapol_cached_pmk_accepted(sm);
  eapol_set_port_valid(sm, 1);
  advance(2);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATED);
  size_t reported = r.ports.size();
  // The first EAP request after that aborts the cached PMK once, clears cached_pmk and reports the
  // port unauthorized. The second request does not abort it again.
  EXPECT_EQ(receive(hex("020000050101000501")), 1);
  EXPECT_EQ(r.aborted_cached, 1);
  EXPECT_EQ(sm->cached_pmk, 0);
  ASSERT_GT(r.ports.size(), reported);
  EXPECT_EQ(r.ports[reported], 0);  // the port closes for the full authentication
  EXPECT_EQ(receive(hex("020000050102000501")), 1);
  EXPECT_EQ(r.aborted_cached, 1);
}

TEST_F(EapolMachine, RoundLimitContinuesOnTheLoop) {
  eapol_set_port_enabled(sm, 1);
  int before = peer->steps;
  // There are 250 changing steps. One eapol_step stops after 100 of them and queues the rest on
  // the event loop.
  peer->keep_changing = 250;
  eapol_step(sm);
  EXPECT_EQ(peer->steps - before, 100);
  eloop_add_timeout(0, 0, stopLoop, nullptr, nullptr);
  eloop_run();  // the continuation runs before the stop, queued later
  // The continuation brings the count to at least 200, and the three ticks that follow run the
  // last 50.
  EXPECT_GE(peer->steps - before, 200);
  advance(3);
  EXPECT_EQ(peer->keep_changing, 0);
}

TEST_F(EapolMachine, GetKeyCopiesOnlyWhatExists) {
  uint8_t out[32] = {};
  // With no key material the call returns -1.
  EXPECT_EQ(eapol_get_key(sm, out, 16), -1);
  peer->key = Bytes(16, 0x5a);
  // Asking for 32 bytes when only 16 exist returns 16 and copies nothing, so out[0] stays 0.
  // Asking for exactly 16 copies them and returns 0.
  EXPECT_EQ(eapol_get_key(sm, out, 32), 16);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(eapol_get_key(sm, out, 16), 0);
  EXPECT_EQ(out[15], 0x5a);
}

TEST_F(EapolMachine, TextsAreCutWhereTheyDoNotFit) {
  char buf[256];
  // Twenty bytes cannot hold the first line, so the call returns 0.
  EXPECT_EQ(eapol_get_status_text(sm, buf, 20, 0), 0);
  const std::string first = "Supplicant PAE state=DISCONNECTED\nsuppPortStatus=Unauthorized\n";
  // The buffer holds the first block plus 10 bytes, so only that whole block is written, and its
  // length is returned. The verbose block that follows is left out rather than cut.
  EXPECT_EQ(eapol_get_status_text(sm, buf, first.size() + 10, 1), static_cast<int>(first.size()));
  EXPECT_EQ(std::string(buf), first);
  EXPECT_EQ(status(1), first +
                           "heldPeriod=60\nauthPeriod=30\nstartPeriod=30\nmaxStart=3\nportControl=Auto\n"
                           "Supplicant Backend state=IDLE\nEAP state=IDLE\n");
  // The order is held, auth, start and maxStart periods, and -1 leaves a value unchanged: held
  // becomes 10, start becomes 5, and the other two keep 30 and 3.
  eapol_set_timers(sm, 10, -1, 5, -1);
  EXPECT_NE(status(1).find("heldPeriod=10\nauthPeriod=30\nstartPeriod=5\nmaxStart=3\n"), std::string::npos);
  std::string m = mib();
  size_t first_block = m.find("dot1xSuppEapolFramesRx");
  ASSERT_NE(first_block, std::string::npos);
  EXPECT_EQ(m.substr(0, first_block),
            "dot1xSuppPaeState=1\ndot1xSuppHeldPeriod=10\ndot1xSuppAuthPeriod=30\ndot1xSuppStartPeriod=5\n"
            "dot1xSuppMaxStart=3\ndot1xSuppSuppControlledPortStatus=Unauthorized\ndot1xSuppBackendPaeState=2\n");
  // The MIB text is cut the same way: room for the first block plus 5 bytes returns only that
  // block, and 10 bytes return 0.
  EXPECT_EQ(eapol_get_mib_text(sm, buf, first_block + 5), static_cast<int>(first_block));
  EXPECT_EQ(eapol_get_mib_text(sm, buf, 10), 0);
}

// When the peer cannot be created, eapol_machine_create returns null. The context lives on the
// stack here, so creation must leave it to the caller.
TEST(EapolMachineCreate, FailedPeerLeavesTheContextWithTheCaller) {
  ASSERT_EQ(eloop_init(), 0);
  g_fail_create = 1;
  eapol_context ctx{};
  EXPECT_EQ(eapol_machine_create(&ctx), nullptr);
  g_fail_create = 0;
  eloop_destroy();
}

// --- Descriptor-1 key frames ------------------------------------------------------------------

struct KeyFrame {
  // replay is the last byte of the replay counter. unicast and index share one byte: 0x80 marks
  // unicast, and the low bits carry the index.
  uint8_t replay = 1;
  int unicast = 1;
  int index = 0;
  size_t key_length = 13;
  Bytes plain_key = Bytes(13, 0x33);  // sent RC4-encrypted; empty: no key data
  bool spoil_signature = false;
};

// The frame as an authenticator builds it from the key material.
Bytes buildKeyFrame(const Bytes& material, const KeyFrame& k) {
  // With 64 bytes of material or more, the first 32 bytes encrypt and bytes 32 to 63 sign. With 16
  // bytes, both keys are the same 16 bytes.
  size_t half = material.size() >= 64 ? 32 : 16;
  Bytes encr(material.begin(), material.begin() + static_cast<long>(half));
  Bytes sign(material.begin() + (material.size() >= 64 ? 32 : 0),
             material.begin() + (material.size() >= 64 ? 64 : 16));
  // The frame is a 4-byte EAPOL header, then 44 bytes: descriptor type, 2-byte key length, 8-byte
  // replay counter, 16-byte IV, index byte and 16-byte signature. The key data follows at byte 48,
  // since 4 + 44 = 48.
  size_t body = 44 + k.plain_key.size();
  Bytes f(4 + body, 0);
  f[0] = 1;
  f[1] = 3;
  f[2] = static_cast<uint8_t>(body >> 8);
  f[3] = static_cast<uint8_t>(body);
  f[4] = 1;
  f[5] = static_cast<uint8_t>(k.key_length >> 8);
  f[6] = static_cast<uint8_t>(k.key_length);
  f[14] = k.replay;
  for (int i = 0; i < 16; i++) f[15 + i] = static_cast<uint8_t>(0xa0 + i);
  f[31] = static_cast<uint8_t>((k.unicast ? 0x80 : 0) | k.index);
  if (!k.plain_key.empty()) {
    // The RC4 key is the 16-byte IV followed by the encryption key, with no keystream bytes
    // skipped. The key data is encrypted in place.
    Bytes rc4key(f.begin() + 15, f.begin() + 31);
    rc4key.insert(rc4key.end(), encr.begin(), encr.end());
    Bytes data = k.plain_key;
    EXPECT_EQ(crypto_rc4_skip(rc4key.data(), rc4key.size(), 0, data.data(), data.size()), 0);
    std::copy(data.begin(), data.end(), f.begin() + 48);
  }
  // The HMAC-MD5 is computed over the whole frame while the signature field is still zero, then
  // written into bytes 32 to 47. A receiver has to zero that field again to check it.
  uint8_t mac[16];
  EXPECT_EQ(crypto_hmac_md5(sign.data(), sign.size(), f.data(), f.size(), mac), 0);
  std::copy(mac, mac + 16, f.begin() + 32);
  // One bit is flipped after signing, so the signature no longer matches.
  if (k.spoil_signature) f[32] ^= 1;
  return f;
}

class EapolKeys : public EapolMachine, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    EapolMachine::SetUp();
    material.resize(GetParam());
    // The pattern i*7+1 makes the encryption half differ from the signing half when there are 64
    // bytes.
    for (size_t i = 0; i < material.size(); i++) material[i] = static_cast<uint8_t>(i * 7 + 1);
    peer->key = material;
    eapol_set_port_enabled(sm, 1);
  }
  Bytes material;
};

TEST_P(EapolKeys, ChecksReplaySignatureAndLength) {
  // Both a unicast and a broadcast key are required, so the first unicast key notifies lower-layer
  // success but does not yet make the port valid.
  settings(1, EAPOL_REQUIRE_KEY_UNICAST | EAPOL_REQUIRE_KEY_BROADCAST);
  size_t encr_len = GetParam() >= 64 ? 32 : 16;
  KeyFrame k;
  EXPECT_EQ(receive(buildKeyFrame(material, k)), 1);
  ASSERT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(r.keys[0], k.plain_key);
  EXPECT_EQ(r.key_unicast[0], 1);
  EXPECT_EQ(peer->lower_layer_success, 1);
  EXPECT_EQ(sm->portValid, 0);  // the broadcast key is still missing
  EXPECT_EQ(r.done, 0);

  struct Bad {
    const char* name;
    KeyFrame k;
  };
  // Every bad frame except the first uses a new, higher replay counter (5 to 8), so only its
  // intended fault can reject it. The first reuses counter 1, so it is a replay whatever its other
  // fields. In each case the frame is taken but no key is installed.
  KeyFrame replayed = k;
  replayed.unicast = 0;
  KeyFrame spoiled = k;
  spoiled.replay = 5;
  spoiled.spoil_signature = true;
  KeyFrame too_long = k;  // key length beyond the encryption key, no key data
  too_long.replay = 6;
  too_long.plain_key.clear();
  too_long.key_length = encr_len + 1;
  KeyFrame over_32 = k;
  over_32.replay = 7;
  over_32.plain_key = Bytes(33, 1);
  over_32.key_length = 33;
  KeyFrame mismatch = k;
  mismatch.replay = 8;
  mismatch.key_length = 5;
  for (const Bad& b : {Bad{"replay counter equal", replayed}, Bad{"wrong signature", spoiled},
                       Bad{"key length above the encryption key", too_long}, Bad{"33 bytes of key", over_32},
                       Bad{"key data and key length differ", mismatch}}) {
    EXPECT_EQ(receive(buildKeyFrame(material, b.k)), 1) << b.name;
    EXPECT_EQ(r.keys.size(), 1u) << b.name;
  }

  // A broadcast key taken from the encryption key itself completes the required pair.
  KeyFrame from_encr = k;
  from_encr.replay = 9;
  from_encr.unicast = 0;
  from_encr.index = 1;
  from_encr.plain_key.clear();
  from_encr.key_length = encr_len;
  EXPECT_EQ(receive(buildKeyFrame(material, from_encr)), 1);
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[1], Bytes(material.begin(), material.begin() + static_cast<long>(encr_len)));
  EXPECT_EQ(sm->portValid, 1);
  EXPECT_EQ(r.done, 1);
}

TEST_P(EapolKeys, IgnoredWithoutAcceptedKeysOrWhenInstallFails) {
  // With keys not accepted, a valid frame is taken but ignored, and lower-layer success is not
  // notified.
  settings(0, EAPOL_REQUIRE_KEY_UNICAST);
  KeyFrame k;
  EXPECT_EQ(receive(buildKeyFrame(material, k)), 1);
  EXPECT_TRUE(r.keys.empty());
  EXPECT_EQ(peer->lower_layer_success, 0);

  settings(1, EAPOL_REQUIRE_KEY_UNICAST);
  // The install callback fails, so the key reaches the callback but the port does not become
  // valid.
  r.key_result = -1;
  EXPECT_EQ(receive(buildKeyFrame(material, k)), 1);
  EXPECT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(sm->portValid, 0);
  // The counter was stored before the install: the same frame again is a replay.
  r.key_result = 0;
  EXPECT_EQ(receive(buildKeyFrame(material, k)), 1);
  EXPECT_EQ(r.keys.size(), 1u);
}

// The key tests run once with 16 and once with 64 bytes of material.
INSTANTIATE_TEST_SUITE_P(Material, EapolKeys, ::testing::Values(size_t{16}, size_t{64}));

TEST_F(EapolMachine, OtherAmountsOfKeyMaterialAreRefused) {
  settings(1, EAPOL_REQUIRE_KEY_UNICAST);
  eapol_set_port_enabled(sm, 1);
  // 32 bytes is neither 16 nor 64, so no key is installed, even from a frame signed with the same
  // 16 leading bytes.
  peer->key = Bytes(32, 0x11);
  KeyFrame k;
  EXPECT_EQ(receive(buildKeyFrame(Bytes(16, 0x11), k)), 1);
  EXPECT_TRUE(r.keys.empty());
}

}  // namespace
