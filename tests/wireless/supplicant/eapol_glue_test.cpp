// The glue between the interface and its machines: EAPOL reception from a veth's far end in the
// test's own namespace, the send callback's frames captured there, bridge reception, the 802.1X
// callbacks driven through the machine's context as the machine calls them, the 802.1X
// configuration, credential requests and answers, the key machine's table and the blacklist.
#include <gtest/gtest.h>

#include <algorithm>

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iface_fixture.h"
#include "support/netns.h"
#include "utils/bytebuf.h"

namespace {

using ifacetest::hasCall;
using ifacetest::lines;
using ifacetest::mac;

const uint8_t kPae[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x03};
const uint8_t kFar[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint8_t kAp[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x02};
// An EAP-Request/Identity in an EAPOL EAP packet.
const std::vector<uint8_t> kIdentityRequest = {0x02, 0x00, 0x00, 0x05, 0x01, 0x01, 0x00, 0x05, 0x01};
// An RSN EAPOL-Key frame whose key data length runs past its body: the key machine reports it.
const std::vector<uint8_t> kKeyOverflow = [] {
  std::vector<uint8_t> f(99, 0);
  f[0] = 0x02;
  f[1] = 0x03;
  f[3] = 95;
  f[4] = 2;
  f[98] = 1;
  return f;
}();
const char* const kOverflowLine = "<3>WPA: Invalid EAPOL-Key frame - key_data overflow (1 > 0)";

using Frame = std::vector<uint8_t>;

Frame ethFrame(const uint8_t* dst, const uint8_t* src, const Frame& body) {
  Frame f(dst, dst + 6);
  f.insert(f.end(), src, src + 6);
  f.push_back(0x88);
  f.push_back(0x8e);
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// The test's own packet socket on the far end of the veth.
class FarEnd {
 public:
  FarEnd() {
    fd_ = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ALL);
    ll.sll_ifindex = static_cast<int>(if_nametoindex("eth0p"));
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&ll), sizeof ll) < 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~FarEnd() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const Frame& f) { return ::send(fd_, f.data(), f.size(), 0) == static_cast<ssize_t>(f.size()); }
  // The next EAPOL frame eth0 sent, or an empty one after a few seconds.
  Frame capture() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return {};
      uint8_t buf[2000];
      sockaddr_ll from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n >= 14 && buf[12] == 0x88 && buf[13] == 0x8e && from.sll_pkttype != PACKET_OUTGOING)
        return Frame(buf, buf + n);
    }
  }
  // Whether an EAPOL frame arrives within a short while.
  bool quiet() {
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
      if (poll(&p, 1, 300) <= 0) return true;
      uint8_t buf[2000];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n >= 14 && buf[12] == 0x88 && buf[13] == 0x8e) return false;
    }
  }

 private:
  int fd_ = -1;
};

bool waitUp(const char* ifname) {
  for (int i = 0; i < 1000; ++i) {
    if (pmxtest::shOut(std::string("ip -o link show dev ") + ifname).find("state UP") != std::string::npos)
      return true;
    usleep(10000);
  }
  return false;
}

class Glue : public ifacetest::Iface {
 protected:
  void SetUp() override {
    Iface::SetUp();
    conf->eapol_version = 1;
    network = addNetwork("test", WPA_KEY_MGMT_IEEE8021X_NO_WPA);
    sim("bssid=01:80:c2:00:00:03 ssid=test");
  }

  // eth0 and its far end eth0p up in the test's namespace, the EAPOL socket open on eth0.
  void port() {
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    pmxtest::sh("ip link del eth0 2>/dev/null");
    ASSERT_EQ(pmxtest::sh("ip link add eth0 type veth peer name eth0p && ip link set eth0p address "
                          "02:00:00:00:00:02 && ip link set eth0 up && ip link set eth0p up"),
              0);
    ASSERT_TRUE(waitUp("eth0") && waitUp("eth0p"));
    strcpy(iface.ifname, "eth0");
    ASSERT_EQ(wpa_iface_update_own_addr(&iface), 0);
  }
  void TearDown() override {
    Iface::TearDown();
    pmxtest::sh("ip link del eth0 2>/dev/null");
  }

  // Runs the event loop until cond holds, five seconds at most.
  template <typename Cond>
  bool runUntil(Cond cond) {
    for (int i = 0; i < 500 && !cond(); ++i) runTimers(10000);
    return cond();
  }

  eapol_context* ctx() { return iface.eapol->ctx; }
  wpa_network* network = nullptr;
};

TEST_F(Glue, FramesBeforeTheAssociationWaitAndLaterOnesGoToTheMachines) {
  port();
  FarEnd far;
  ASSERT_TRUE(far.ok());

  // Before ASSOCIATED: pending, and a second frame replaces the first.
  iface.wpa_state = WPA_ASSOCIATING;
  ASSERT_TRUE(far.send(ethFrame(kPae, kFar, {0x01, 0x01, 0x00, 0x00})));
  ASSERT_TRUE(runUntil([&] { return iface.pending_eapol_rx != nullptr; }));
  ASSERT_TRUE(far.send(ethFrame(kPae, kFar, kIdentityRequest)));
  ASSERT_TRUE(runUntil([&] { return wpa_bytebuf_len(iface.pending_eapol_rx) >= kIdentityRequest.size(); }));
  Frame pending(wpa_bytebuf_head(iface.pending_eapol_rx),
                wpa_bytebuf_head(iface.pending_eapol_rx) + kIdentityRequest.size());
  EXPECT_EQ(pending, kIdentityRequest);
  EXPECT_EQ(mac(iface.pending_eapol_rx_src), mac(kFar));
  wpa_os_time now;
  wpa_os_rel_time(&now);
  EXPECT_LE(now.sec - iface.pending_eapol_rx_time.sec, 5);  // the relative clock's time

  // ASSOCIATED: the 802.1X machine gets it with the far end's address.
  iface.wpa_state = WPA_ASSOCIATED;
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  iface.current_ssid = network;
  ASSERT_TRUE(far.send(ethFrame(kPae, kFar, kIdentityRequest)));
  ASSERT_TRUE(runUntil([&] { return iface.eapol->dot1xSuppEapolFramesRx == 1; }));
  EXPECT_EQ(mac(iface.eapol->dot1xSuppLastEapolFrameSource), mac(kFar));
  EXPECT_EQ(mac(iface.last_eapol_src), mac(kFar));
  EXPECT_EQ(iface.eapol_received, 1);

  // Key management NONE drops it; a PSK-based one gives it to the key machine alone.
  iface.key_mgmt = WPA_KEY_MGMT_NONE;
  wpa_eapol_receive(&iface, kFar, kIdentityRequest.data(), kIdentityRequest.size());
  EXPECT_EQ(iface.eapol_received, 1);
  EXPECT_EQ(iface.eapol->dot1xSuppEapolFramesRx, 1u);
  iface.key_mgmt = WPA_KEY_MGMT_PSK;
  auto overflowLines = [&] { return std::count(lines.begin(), lines.end(), kOverflowLine); };
  ASSERT_TRUE(far.send(ethFrame(kPae, kFar, kKeyOverflow)));
  ASSERT_TRUE(runUntil([&] { return overflowLines() == 1; }));
  EXPECT_EQ(iface.eapol->dot1xSuppEapolFramesRx, 1u);

  // Countermeasures drop every frame with a line.
  iface.countermeasures = 1;
  lines.clear();
  ASSERT_TRUE(far.send(ethFrame(kPae, kFar, kKeyOverflow)));
  ASSERT_TRUE(runUntil([&] { return !lines.empty(); }));
  EXPECT_EQ(lines, std::vector<std::string>{"<3>WPA: Countermeasures - dropped EAPOL packet"});
}

TEST_F(Glue, TheFirstFrameArmsTheAuthenticationTimer) {
  struct Case {
    unsigned key_mgmt;
    uint64_t flags;
    int state;
    int seconds;  // 0: no timer
  } cases[] = {
      {WPA_KEY_MGMT_PSK, 0, WPA_ASSOCIATED, 10},
      {WPA_KEY_MGMT_IEEE8021X, 0, WPA_ASSOCIATED, 70},
      {WPA_KEY_MGMT_IEEE8021X_NO_WPA, 0, WPA_ASSOCIATED, 70},
      {WPA_KEY_MGMT_PSK, WPA_DRIVER_FLAGS_4WAY_HANDSHAKE, WPA_COMPLETED, 0},
  };
  memcpy(iface.bssid, kAp, 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    wpa_os_reset_clock_offsets();
    wpa_iface_cancel_scan_request(&iface);  // the time-out's rescan is not this test's
    lines.clear();
    iface.key_mgmt = c.key_mgmt;
    iface.drv_flags = c.flags;
    iface.wpa_state = c.state;
    iface.eapol_received = 0;
    wpa_eapol_receive(&iface, kAp, kIdentityRequest.data(), kIdentityRequest.size());
    wpa_eapol_receive(&iface, kAp, kIdentityRequest.data(), kIdentityRequest.size());  // not again
    EXPECT_EQ(iface.eapol_received, 2);
    const std::string timedOut = "<3>Authentication with 02:00:00:00:01:02 timed out.";
    if (c.seconds) {
      wpa_os_advance_rel_time((c.seconds - 1) * 1000000LL);
      runTimers(0);
      EXPECT_TRUE(lines.empty());
      wpa_os_advance_rel_time(2 * 1000000LL);
      runTimers(0);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines[0], timedOut);
      memcpy(iface.bssid, kAp, 6);
    } else {
      wpa_os_advance_rel_time(100 * 1000000LL);
      runTimers(0);
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(Glue, SendCallbackFramesOnTheWire) {
  port();
  FarEnd far;
  ASSERT_TRUE(far.ok());
  iface.current_ssid = network;
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  const Frame start_v1 = ethFrame(kPae, iface.own_addr, {0x01, 0x01, 0x00, 0x00});
  ASSERT_GE(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), 0);
  EXPECT_EQ(far.capture(), start_v1);
  conf->eapol_version = 2;
  ASSERT_GE(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), 0);
  EXPECT_EQ(far.capture(), ethFrame(kPae, iface.own_addr, {0x02, 0x01, 0x00, 0x00}));

  // Refused: PSK-based and NONE key management, and an EAPOL-Start with a current PMKSA entry
  // unless the network asks for the workaround.
  for (unsigned km : {unsigned(WPA_KEY_MGMT_PSK), unsigned(WPA_KEY_MGMT_NONE)}) {
    iface.key_mgmt = km;
    EXPECT_EQ(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), -1);
  }
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  pmksa_entry entry{};
  iface.wpa->cur_pmksa = &entry;
  network->eap_workaround = 0;
  EXPECT_EQ(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), -1);
  EXPECT_TRUE(far.quiet());
  network->eap_workaround = 1;
  ASSERT_GE(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), 0);
  EXPECT_EQ(far.capture(), ethFrame(kPae, iface.own_addr, {0x02, 0x01, 0x00, 0x00}));
  iface.wpa->cur_pmksa = nullptr;

  // An EAP packet goes to the BSSID when there is one.
  memcpy(iface.bssid, kFar, 6);
  const uint8_t body[] = {0x02, 0x01, 0x00, 0x04};
  ASSERT_GE(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_EAP_PACKET, body, 4), 0);
  EXPECT_EQ(far.capture(), ethFrame(kFar, iface.own_addr, {0x02, 0x00, 0x00, 0x04, 0x02, 0x01, 0x00, 0x04}));

  // Without a socket nothing goes out.
  l2_packet_close(iface.l2);
  iface.l2 = nullptr;
  EXPECT_EQ(ctx()->eapol_send(ctx()->eapol_send_ctx, EAPOL_TYPE_START, nullptr, 0), -1);
}

TEST_F(Glue, BridgeReceptionPassesOwnAndGroupFramesWithoutTheirHeader) {
  memcpy(iface.own_addr, kAp, 6);
  iface.wpa_state = WPA_ASSOCIATING;  // frames wait as pending, so the payload shows
  struct Case {
    Frame frame;
    bool passed;
  } cases[] = {
      {Frame(13, 0x01), false},
      {ethFrame(kAp, kFar, {0x01, 0x01, 0x00, 0x00}), true},
      {ethFrame(kPae, kFar, {0x01, 0x01, 0x00, 0x01}), true},
      {ethFrame(kFar, kAp, {0x01, 0x01, 0x00, 0x02}), false},
  };
  for (const Case& c : cases) {
    wpa_bytebuf_release(iface.pending_eapol_rx);
    iface.pending_eapol_rx = nullptr;
    wpa_eapol_receive_bridge(&iface, kFar, c.frame.data(), c.frame.size());
    ASSERT_EQ(iface.pending_eapol_rx != nullptr, c.passed);
    if (c.passed) {
      Frame got(wpa_bytebuf_head(iface.pending_eapol_rx),
                wpa_bytebuf_head(iface.pending_eapol_rx) + wpa_bytebuf_len(iface.pending_eapol_rx));
      EXPECT_EQ(got, Frame(c.frame.begin() + 14, c.frame.end()));
      EXPECT_EQ(mac(iface.pending_eapol_rx_src), mac(kFar));
    }
  }
}

TEST_F(Glue, DoneAndResultCallbacks) {
  memcpy(iface.bssid, kPae, 6);
  iface.current_ssid = network;
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  ctx()->eapol_done_cb(ctx()->ctx);
  EXPECT_EQ(iface.wpa_state, WPA_COMPLETED);
  EXPECT_EQ(lines.back(), "<3>CTRL-EVENT-CONNECTED - Connection to 01:80:c2:00:00:03 completed [id=0 id_str=]");
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X;
  ctx()->eapol_done_cb(ctx()->ctx);
  EXPECT_EQ(iface.wpa_state, WPA_4WAY_HANDSHAKE);

  // Success with a driver doing the 4-way handshake: the machine's 32-byte key as the PMK.
  iface.drv_flags = WPA_DRIVER_FLAGS_4WAY_HANDSHAKE;
  eap_peer_machine* peer = iface.eapol->eap;
  ASSERT_NE(peer, nullptr);
  peer->eapKeyData = static_cast<uint8_t*>(malloc(64));
  memset(peer->eapKeyData, 0x5a, 64);
  peer->eapKeyDataLen = 64;
  peer->eapKeyAvailable = 1;
  sim_calls = {};
  ctx()->cb(iface.eapol, EAPOL_RESULT_SUCCESS, ctx()->cb_ctx);
  EXPECT_TRUE(hasCall("install_key 5 - 0 32"));
  EXPECT_EQ(iface.wpa_state, WPA_COMPLETED);
  EXPECT_EQ(iface.eapol_flags & WPA_EAPOL_EXPECTED_FAILURE, 0);

  // An expected failure marks the flag byte; a failure re-arms the timer and installs nothing.
  sim_calls = {};
  ctx()->cb(iface.eapol, EAPOL_RESULT_EXPECTED_FAILURE, ctx()->cb_ctx);
  EXPECT_NE(iface.eapol_flags & WPA_EAPOL_EXPECTED_FAILURE, 0);
  ctx()->cb(iface.eapol, EAPOL_RESULT_FAILURE, ctx()->cb_ctx);
  EXPECT_EQ(iface.eapol_flags & WPA_EAPOL_EXPECTED_FAILURE, 0);
  EXPECT_TRUE(ifacetest::driverCalls().empty());
}

TEST_F(Glue, WepKeysFromThe8021xMachine) {
  memcpy(iface.bssid, kAp, 6);
  iface.key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  const uint8_t key5[5] = {1, 2, 3, 4, 5};
  const uint8_t key13[13] = {};
  EXPECT_EQ(ctx()->set_wep_key(ctx()->ctx, 1, 0, key5, 5), 0);
  EXPECT_EQ(iface.pairwise_cipher, unsigned(WPA_CIPHER_WEP40));
  EXPECT_TRUE(hasCall("install_key 1 02:00:00:00:01:02 0 5"));
  EXPECT_EQ(ctx()->set_wep_key(ctx()->ctx, 0, 1, key13, 13), 0);
  EXPECT_EQ(iface.group_cipher, unsigned(WPA_CIPHER_WEP104));
  EXPECT_TRUE(hasCall("install_key 1 - 1 13"));
}

TEST_F(Glue, ConfigureEapolPortControlAndRequiredKeys) {
  iface.current_ssid = network;
  network->eapol_flags = 3;
  struct Case {
    unsigned key_mgmt;
    uint64_t flags;
    int port_control;
    int required_keys;
    int eap_disabled;
  } cases[] = {
      {WPA_KEY_MGMT_NONE, 0, EAPOL_PORT_FORCE_AUTHORIZED, 3, 1},
      {WPA_KEY_MGMT_WPA_NONE, 0, EAPOL_PORT_FORCE_AUTHORIZED, 3, 1},
      {WPA_KEY_MGMT_IEEE8021X_NO_WPA, 0, EAPOL_PORT_AUTO, 3, 0},
      {WPA_KEY_MGMT_IEEE8021X_NO_WPA, WPA_DRIVER_FLAGS_WIRED, EAPOL_PORT_AUTO, 0, 0},
      {WPA_KEY_MGMT_IEEE8021X, 0, EAPOL_PORT_AUTO, 3, 0},
      {WPA_KEY_MGMT_PSK, 0, EAPOL_PORT_AUTO, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_mgmt);
    iface.key_mgmt = c.key_mgmt;
    iface.drv_flags = c.flags;
    iface.eapol->eapSuccess = 1;
    wpa_iface_configure_eapol(&iface);
    EXPECT_EQ(iface.eapol->portControl, c.port_control);
    EXPECT_EQ(iface.eapol->required_keys, c.required_keys);
    EXPECT_EQ(iface.eapol->accept_802_1x_keys, c.key_mgmt == WPA_KEY_MGMT_IEEE8021X_NO_WPA);
    EXPECT_EQ(iface.eapol->config, &network->eap);
    EXPECT_EQ(iface.eapol->eapSuccess, 0);
  }
}

TEST_F(Glue, CredentialRequestLines) {
  iface.current_ssid = network;
  ctx()->eap_param_needed(ctx()->ctx, EAP_CRED_IDENTITY, nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "<3>CTRL-EVENT-EAP-STATUS status='eap parameter needed' parameter='IDENTITY'",
                       "<3>CTRL-REQ-IDENTITY-0:Identity needed for SSID test"}));
  lines.clear();
  ctx()->eap_param_needed(ctx()->ctx, EAP_CRED_OTP, nullptr);
  EXPECT_TRUE(lines.empty());
  ctx()->eap_param_needed(ctx()->ctx, EAP_CRED_OTP, "Challenge 42");
  EXPECT_EQ(lines.back(), "<3>CTRL-REQ-OTP-0:Challenge 42 needed for SSID test");
  lines.clear();
  ctx()->eap_param_needed(ctx()->ctx, EAP_CRED_EXT_CERT_CHECK, nullptr);
  EXPECT_EQ(network->eap.cert_check_state, WPA_CERT_CHECK_PENDING);
  iface.current_ssid = nullptr;
  lines.clear();
  ctx()->eap_param_needed(ctx()->ctx, EAP_CRED_IDENTITY, nullptr);
  EXPECT_TRUE(lines.empty());

  // The SSID's bytes go out as they are.
  free(network->ssid);
  network->ssid = reinterpret_cast<uint8_t*>(strdup("a\"b"));
  network->ssid_len = 3;
  wpa_ctrl_req_send(&iface, EAP_CRED_PASSWORD, network, "Password");
  EXPECT_EQ(lines.back(), "<3>CTRL-REQ-PASSWORD-0:Password needed for SSID a\"b");

  // A wired network has no SSID at all (the MS-CHAPv2 retry asks for the password there).
  free(network->ssid);
  network->ssid = nullptr;
  network->ssid_len = 0;
  wpa_ctrl_req_send(&iface, EAP_CRED_PASSWORD, network, "Password");
  EXPECT_EQ(lines.back(), "<3>CTRL-REQ-PASSWORD-0:Password needed for SSID ");
}

TEST_F(Glue, CredentialResponses) {
  iface.current_ssid = network;
  struct Case {
    const char* field;
    const char* value;
    int result;
    int reassociate;
  } cases[] = {
      {"IDENTITY", "user", 0, 1},       {"PASSWORD", "secret", 0, 1},   {"NEW_PASSWORD", "n", 0, 1},
      {"PIN", "1234", 0, 1},            {"PASSPHRASE", "p", 0, 1},      {"OTP", "otp", 0, 0},
      {"SIM", "resp", 0, 0},            {"PSK_PASSPHRASE", "\"1234567\"", -1, 0},
      {"PSK_PASSPHRASE", "\"12345678\"", 0, 0}, {"EXT_CERT_CHECK", "good", -1, 0}, {"FOO", "x", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    iface.reassociate = 0;
    EXPECT_EQ(wpa_iface_ctrl_response(&iface, network, c.field, c.value), c.result);
    EXPECT_EQ(iface.reassociate, c.reassociate);
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(network->eap.identity), network->eap.identity_len), "user");
  EXPECT_EQ(std::string(network->eap.pin), "1234");
  EXPECT_EQ(network->mem_only_psk, 1);
  EXPECT_EQ(std::string(network->eap.external_sim_resp), "resp");

  // A pending certificate check takes "good" or "bad" only; not the current network: no flag.
  network->eap.cert_check_state = WPA_CERT_CHECK_PENDING;
  EXPECT_EQ(wpa_iface_ctrl_response(&iface, network, "EXT_CERT_CHECK", "maybe"), -1);
  EXPECT_EQ(wpa_iface_ctrl_response(&iface, network, "EXT_CERT_CHECK", "bad"), 0);
  EXPECT_EQ(network->eap.cert_check_state, WPA_CERT_CHECK_BAD);
  iface.current_ssid = nullptr;
  iface.reassociate = 0;
  EXPECT_EQ(wpa_iface_ctrl_response(&iface, network, "IDENTITY", "other"), 0);
  EXPECT_EQ(iface.reassociate, 0);

  EXPECT_EQ(wpa_ctrl_req_field_by_name("PSK_PASSPHRASE"), EAP_CRED_PSK_PASSPHRASE);
  EXPECT_EQ(wpa_ctrl_req_field_by_name("identity"), 0);
}

TEST_F(Glue, KeyMachineTable) {
  wpa_key_machine_callbacks* cb = iface.wpa->cb;
  ASSERT_NE(cb, nullptr);
  EXPECT_EQ(cb->ctx, &iface);

  // An EAPOL frame: version, type, big-endian length, the body or zeros.
  size_t len = 0;
  void* body = nullptr;
  uint8_t* frame = cb->alloc_eapol(cb->ctx, 3, nullptr, 3, &len, &body);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(Frame(frame, frame + len), (Frame{0x01, 0x03, 0x00, 0x03, 0, 0, 0}));
  EXPECT_EQ(body, frame + 4);
  free(frame);

  // The AP's elements from the BSS table; none found: the results are fetched again, -1.
  memcpy(iface.bssid, kAp, 6);
  iface.current_ssid = network;
  EXPECT_EQ(cb->get_beacon_ie(cb->ctx), -1);
  addBss(kAp, "test", 2412, {48, 2, 1, 0, 221, 6, 0x00, 0x50, 0xf2, 0x01, 1, 0});
  EXPECT_EQ(cb->get_beacon_ie(cb->ctx), 0);
  EXPECT_EQ(iface.wpa->ap_rsn_ie_len, 4u);
  EXPECT_EQ(iface.wpa->ap_wpa_ie_len, 8u);

  // Back-end operations; a missing one fails.
  EXPECT_EQ(cb->add_pmkid(cb->ctx, kAp, kAp), 0);
  EXPECT_TRUE(hasCall("pmkid_add 02:00:00:00:01:02"));
  uint8_t bssid[6];
  EXPECT_EQ(cb->get_bssid(cb->ctx, bssid), 0);
  EXPECT_EQ(mac(bssid), mac(kPae));
  driver.read_bssid = nullptr;
  EXPECT_EQ(cb->get_bssid(cb->ctx, bssid), -1);
  EXPECT_EQ(cb->send_l2(cb->ctx, kAp, 0x888e, kAp, 6), -1);  // no socket

  // A 32-byte TKIP pairwise key resets the Michael MIC failure count.
  iface.pending_mic_error_report = 2;
  uint8_t tk[32] = {};
  cb->set_key(cb->ctx, WPA_ALG_TKIP, kAp, 0, 1, nullptr, 0, tk, 32);
  EXPECT_EQ(iface.pending_mic_error_report, 0);

  // The PMK reaches only a key-management-offloading driver with the setting on.
  sim_calls = {};
  cb->key_mgmt_set_pmk(cb->ctx, tk, 32);
  EXPECT_TRUE(ifacetest::driverCalls().empty());
  conf->key_mgmt_offload = 1;
  iface.drv_flags = WPA_DRIVER_FLAGS_KEY_MGMT_OFFLOAD;
  cb->key_mgmt_set_pmk(cb->ctx, tk, 32);
  EXPECT_TRUE(hasCall("install_key 5 - 0 32"));

  // The deauthentication asks for a scan after 5 s.
  cb->deauthenticate(cb->ctx, 1);
  EXPECT_EQ(wpa_scan_requests.delays[wpa_scan_requests.count - 1].sec, 5);
}

TEST_F(Glue, NetworkSettingsForTheKeyMachine) {
  network->proactive_key_caching = -1;
  conf->okc = 1;
  network->pairwise = WPA_CIPHER_CCMP;
  wpa_iface_set_km_network(&iface, network);
  EXPECT_EQ(iface.wpa->network.network, network);
  EXPECT_EQ(iface.wpa->network.proactive_key_caching, 1);
  EXPECT_EQ(iface.wpa->network.pairwise, WPA_CIPHER_CCMP);
  EXPECT_EQ(iface.wpa->network.ssid_len, 4u);
  wpa_iface_set_km_network(&iface, nullptr);
  EXPECT_EQ(iface.wpa->network.network, nullptr);
}

TEST_F(Glue, BlacklistCountsAndCarriesItsHighestCount) {
  EXPECT_EQ(wpa_bssid_blacklist_add(&iface, kAp), 1);
  EXPECT_EQ(wpa_bssid_blacklist_add(&iface, kAp), 2);
  EXPECT_EQ(wpa_bssid_blacklist_add(&iface, kAp), 3);
  EXPECT_EQ(wpa_bssid_blacklist_add(&iface, kFar), 1);
  EXPECT_EQ(wpa_bssid_blacklist_add(&iface, nullptr), -1);
  EXPECT_EQ(wpa_bssid_blacklist_remove(&iface, kFar), 0);
  EXPECT_EQ(wpa_bssid_blacklist_remove(&iface, kFar), -1);
  wpa_bssid_blacklist_clear(&iface);
  EXPECT_EQ(iface.extra_blacklist_count, 3);
  EXPECT_EQ(wpa_bssid_blacklist_find(&iface, kAp), nullptr);
}

}  // namespace
