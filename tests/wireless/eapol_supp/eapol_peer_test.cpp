// The IEEE 802.1X machines with the real EAP peer behind them, frames in and out through a
// recording context: EAP-MD5 and EAP-GTC logins to AUTHENTICATED, a failure to HELD and the
// restart from there, with the status texts the control interface shows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "eap/eap_methods.h"
#include "eap_methods/mschap.h"
#include "eap_peer/eap_peer.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "wireless/hex_bytes.h"

namespace {

using supptest::Bytes;

std::vector<Bytes> g_sent;
std::vector<int> g_results;
std::vector<std::string> g_messages;

int onSend(void*, int type, const uint8_t* buf, size_t len) {
  Bytes frame = {2, static_cast<uint8_t>(type), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  frame.insert(frame.end(), buf, buf + len);
  g_sent.push_back(frame);
  return 0;
}
void onResult(eapol_machine*, int result, void*) { g_results.push_back(result); }

Bytes eapolEap(int code, int id, int type = -1, const Bytes& data = {}) {
  Bytes eap = {static_cast<uint8_t>(code), static_cast<uint8_t>(id), 0, 0};
  if (type >= 0) eap.push_back(static_cast<uint8_t>(type));
  eap.insert(eap.end(), data.begin(), data.end());
  eap[3] = static_cast<uint8_t>(eap.size());
  Bytes frame = {2, 0, 0, static_cast<uint8_t>(eap.size())};
  frame.insert(frame.end(), eap.begin(), eap.end());
  return frame;
}

class EapolWithPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eloop_init(), 0);
    ASSERT_EQ(eap_register_all_methods(), 0);
    g_sent.clear();
    g_results.clear();
    g_messages.clear();
    wpa_set_message_callback([](void*, int, int, const char* text, size_t len) { g_messages.emplace_back(text, len); });
    auto* ctx = static_cast<eapol_context*>(calloc(1, sizeof(eapol_context)));
    ctx->eapol_send = onSend;
    ctx->cb = onResult;
    sm = eapol_machine_create(ctx);
    ASSERT_NE(sm, nullptr);
    config.identity = identity;
    config.identity_len = 8;
    config.password = password;
    config.password_len = 8;
    eapol_settings settings{};
    settings.accept_802_1x_keys = 1;
    eapol_set_config(sm, &config, &settings);
    eapol_set_port_enabled(sm, 1);
  }
  void TearDown() override {
    eapol_machine_free(sm);
    eap_methods_unregister_all();
    wpa_set_message_callback(nullptr);
    eloop_destroy();
  }
  int receive(const Bytes& frame) {
    static const uint8_t src[6] = {2, 0, 0, 0, 1, 1};
    return eapol_receive(sm, src, frame.data(), frame.size());
  }
  std::string status() {
    char buf[1024];
    int n = eapol_get_status_text(sm, buf, sizeof buf, 0);
    return std::string(buf, static_cast<size_t>(n));
  }
  bool said(const std::string& text) {
    for (const std::string& m : g_messages)
      if (m == text) return true;
    return false;
  }
  // Identity, the server's proposal and its answer; then the server's verdict.
  void login(int method, const Bytes& expected_answer_data) {
    ASSERT_EQ(receive(eapolEap(1, 1, 1)), 1);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(supptest::hexOf(g_sent[0]), "0200000d0201000d01" + supptest::hexOf(identity, 8));
    Bytes challenge = {16};
    for (int i = 0; i < 16; i++) challenge.push_back(static_cast<uint8_t>(i));
    ASSERT_EQ(receive(eapolEap(1, 2, 4, challenge)), 1);
    ASSERT_EQ(g_sent.size(), 2u);
    if (method == 4) {
      EXPECT_EQ(Bytes(g_sent[1].begin() + 9, g_sent[1].end()), expected_answer_data);
    } else {
      EXPECT_EQ(supptest::hexOf(g_sent[1]), "020000060202000603" + supptest::hexOf(expected_answer_data));
      ASSERT_EQ(receive(eapolEap(1, 3, 6, {'P', 'a', 's', 's', 'w', 'o', 'r', 'd', ':'})), 1);
      ASSERT_EQ(g_sent.size(), 3u);
      EXPECT_EQ(supptest::hexOf(g_sent[2]), "0200000d0203000d06" + supptest::hexOf(password, 8));
    }
  }

  uint8_t identity[9] = "testuser";
  uint8_t password[9] = "testpass";
  eap_peer_config config{};
  eapol_machine* sm = nullptr;
};

TEST_F(EapolWithPeer, Md5LoginReachesAuthenticated) {
  uint8_t value[16];
  uint8_t challenge[16];
  for (int i = 0; i < 16; i++) challenge[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(chap_md5(2, password, 8, challenge, 16, value), 0);
  Bytes answer = {16};
  answer.insert(answer.end(), value, value + 16);
  login(4, answer);
  EXPECT_EQ(receive(eapolEap(3, 2)), 1);
  EXPECT_EQ(status(), "Supplicant PAE state=AUTHENTICATED\nsuppPortStatus=Authorized\nEAP state=SUCCESS\n"
                      "selectedMethod=4 (EAP-MD5)\n");
  EXPECT_EQ(g_results, std::vector<int>{EAPOL_RESULT_SUCCESS});
  EXPECT_TRUE(said("CTRL-EVENT-EAP-STARTED EAP authentication started"));
  EXPECT_TRUE(said("CTRL-EVENT-EAP-METHOD EAP vendor 0 method 4 (MD5) selected"));
  EXPECT_TRUE(said("CTRL-EVENT-EAP-SUCCESS EAP authentication completed successfully"));
}

TEST_F(EapolWithPeer, GtcAfterNakThenFailureHoldsAndARequestRestarts) {
  config.eap_methods = static_cast<eap_method_type*>(calloc(2, sizeof(eap_method_type)));
  config.eap_methods[0] = {EAP_VENDOR_IETF, EAP_TYPE_GTC};
  login(6, {6});
  EXPECT_EQ(receive(eapolEap(4, 3)), 1);
  EXPECT_EQ(status(), "Supplicant PAE state=HELD\nsuppPortStatus=Unauthorized\nEAP state=FAILURE\n"
                      "selectedMethod=6 (EAP-GTC)\n");
  EXPECT_EQ(g_results, std::vector<int>{EAPOL_RESULT_FAILURE});
  EXPECT_TRUE(said("CTRL-EVENT-EAP-FAILURE EAP authentication failed"));
  // A new request while held starts again at once.
  g_sent.clear();
  EXPECT_EQ(receive(eapolEap(1, 9, 1)), 1);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATING);
  free(config.eap_methods);
  config.eap_methods = nullptr;
}


// MS-CHAPv2 with a wrong password: the server's failure with error 691 and retry allowed ends
// this round in HELD and asks for the password.
class EapolMschapRetry : public EapolWithPeer {
 protected:
  static Bytes msPacket(int op, int msId, const Bytes& data) {
    Bytes p = {static_cast<uint8_t>(op), static_cast<uint8_t>(msId), 0, static_cast<uint8_t>(4 + data.size())};
    p.insert(p.end(), data.begin(), data.end());
    return p;
  }
  void failFirstRound() {
    config.password = wrong;
    config.password_len = 7;
    challengeThenFailure("E=691 R=1 C=00112233445566778899aabbccddeeff V=3 M=Authentication rejected");
    EXPECT_TRUE(said("EAP-MSCHAPV2: failure message: 'Authentication rejected' (retry allowed, error 691)"));
    EXPECT_TRUE(said("CTRL-EVENT-EAP-FAILURE EAP authentication failed"));
    EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_HELD);
    EXPECT_EQ(config.pending_req_password, 1);
  }
  // Identity, the server's challenge (MS-CHAPv2 identifier 7) answered, then its failure request
  // (EAP identifier 3) with the given text, which gets no answer.
  void challengeThenFailure(const std::string& text) {
    ASSERT_EQ(receive(eapolEap(1, 1, 1)), 1);
    Bytes value = {16};
    const Bytes serverChallenge = supptest::hex("5B5D7C7D7B3F2F3E3C2C602132262628");
    value.insert(value.end(), serverChallenge.begin(), serverChallenge.end());
    value.insert(value.end(), {'s', 'r', 'v'});
    ASSERT_EQ(receive(eapolEap(1, 2, 26, msPacket(1, 7, value))), 1);
    ASSERT_EQ(g_sent.size(), 2u);
    ASSERT_EQ(receive(eapolEap(1, 3, 26, msPacket(4, 7, Bytes(text.begin(), text.end())))), 1);
    EXPECT_EQ(g_sent.size(), 2u);
  }
  // The server's success (MS-CHAPv2 identifier 8) with the authenticator response, the peer's
  // acknowledgement, then EAP-Success: the port is authenticated.
  void acceptSuccess(const uint8_t* auth) {
    std::string success = "S=";
    for (int i = 0; i < 20; i++) {
      char two[3];
      snprintf(two, sizeof two, "%02X", auth[i]);
      success += two;
    }
    ASSERT_EQ(receive(eapolEap(1, 4, 26, msPacket(3, 8, Bytes(success.begin(), success.end())))), 1);
    ASSERT_EQ(g_sent.size(), 4u);
    EXPECT_EQ(supptest::hexOf(g_sent[3]), "02000006020400061a03");
    EXPECT_EQ(receive(eapolEap(3, 4)), 1);
    EXPECT_EQ(sm->SUPP_PAE_state, SUPP_PAE_AUTHENTICATED);
  }
  uint8_t wrong[8] = "wrongpw";
};

// The new password (what CTRL-RSP-PASSWORD does: the password set, then the held request
// delivered again) makes the kept method answer the failure request with a new Response under
// that request's identifier, computed over the failure's change challenge with the next MS-CHAPv2
// identifier; the login then completes with the method's key.
TEST_F(EapolMschapRetry, NewPasswordAnswersTheFailureAndLogsIn) {
  failFirstRound();
  config.password = password;
  config.password_len = 8;
  config.pending_req_password = 0;
  eapol_resume_pending_request(sm);
  ASSERT_EQ(g_sent.size(), 3u);
  const Bytes& retry = g_sent[2];
  ASSERT_EQ(retry.size(), 4u + 5u + 54u + 8u);
  EXPECT_EQ(supptest::hexOf(Bytes(retry.begin() + 4, retry.begin() + 11)), "020300431a0208");
  const uint8_t* peerChallenge = retry.data() + 4 + 5 + 5;
  const Bytes changeChallenge = supptest::hex("00112233445566778899aabbccddeeff");
  uint8_t nt[24], auth[20], master[16];
  ASSERT_EQ(0, mschap_mschapv2_compute(identity, 8, password, 8, 0, changeChallenge.data(), peerChallenge, nt, auth,
                                       master));
  EXPECT_EQ(supptest::hexOf(nt, 24), supptest::hexOf(retry.data() + 4 + 5 + 5 + 24, 24));

  ASSERT_NO_FATAL_FAILURE(acceptSuccess(auth));
  uint8_t key[32], expected[32];
  ASSERT_EQ(eapol_get_key(sm, key, sizeof key), 0);
  ASSERT_EQ(0, mschap_get_asymmetric_start_key(master, expected, 16, 1, 0));
  ASSERT_EQ(0, mschap_get_asymmetric_start_key(master, expected + 16, 16, 0, 0));
  EXPECT_EQ(supptest::hexOf(key, 32), supptest::hexOf(expected, 32));
}

// An expired password (error 648): the peer asks for a new one and answers nothing; given (what
// CTRL-RSP-NEW_PASSWORD does: the new password set, then the held request delivered again) the
// kept method answers the failure request with Change-Password under its identifier, and on the
// server's success the new password takes the old one's place.
TEST_F(EapolMschapRetry, ExpiredPasswordChangedThroughTheNewPasswordResponse) {
  config.password = static_cast<uint8_t*>(malloc(8));
  memcpy(config.password, password, 8);
  challengeThenFailure("E=648 R=0 C=00112233445566778899aabbccddeeff V=3 M=Password expired");
  EXPECT_TRUE(said("EAP-MSCHAPV2: Password expired - password change required"));
  EXPECT_EQ(config.pending_req_new_password, 1);
  eapol_resume_pending_request(sm);  // still awaited: nothing goes out
  EXPECT_EQ(g_sent.size(), 2u);

  const std::string next = "newpass1";
  config.new_password = static_cast<uint8_t*>(malloc(next.size()));
  memcpy(config.new_password, next.data(), next.size());
  config.new_password_len = next.size();
  config.pending_req_new_password = 0;
  eapol_resume_pending_request(sm);
  ASSERT_EQ(g_sent.size(), 3u);
  const Bytes& change = g_sent[2];
  ASSERT_EQ(change.size(), 4u + 5u + 586u);
  EXPECT_EQ(supptest::hexOf(Bytes(change.begin(), change.begin() + 13)), "0200024f0203024f1a0708024a");
  const uint8_t* body = change.data() + 13;
  const uint8_t* peerChallenge = body + 532;
  const Bytes changeChallenge = supptest::hex("00112233445566778899aabbccddeeff");
  const auto* nextBytes = reinterpret_cast<const uint8_t*>(next.data());
  uint8_t nt[24], auth[20], master[16];
  ASSERT_EQ(0, mschap_mschapv2_compute(identity, 8, nextBytes, next.size(), 0, changeChallenge.data(), peerChallenge,
                                       nt, auth, master));
  EXPECT_EQ(supptest::hexOf(nt, 24), supptest::hexOf(body + 556, 24));

  ASSERT_NO_FATAL_FAILURE(acceptSuccess(auth));
  EXPECT_TRUE(said("CTRL-EVENT-PASSWORD-CHANGED EAP-MSCHAPV2: Password changed successfully"));
  ASSERT_EQ(config.password_len, next.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(config.password), config.password_len), next);
  EXPECT_EQ(config.new_password, nullptr);
  free(config.password);
  config.password = nullptr;
}

// While the password is still awaited the request delivered again is not answered; a new
// conversation from the server drops the kept method and starts afresh.
TEST_F(EapolMschapRetry, WithoutThePasswordNothingIsAnsweredAndANewConversationStartsAfresh) {
  failFirstRound();
  eapol_resume_pending_request(sm);
  EXPECT_EQ(g_sent.size(), 2u);
  ASSERT_EQ(receive(eapolEap(1, 9, 1)), 1);
  ASSERT_EQ(g_sent.size(), 3u);
  EXPECT_EQ(supptest::hexOf(g_sent[2]), "0200000d0209000d01" + supptest::hexOf(identity, 8));
  EXPECT_EQ(status(), "Supplicant PAE state=AUTHENTICATING\nsuppPortStatus=Unauthorized\nEAP state=IDLE\n");
}

}  // namespace

