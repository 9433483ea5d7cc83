// The key machine in process: its record, parameters and texts; the EAPOL-Key handshakes against
// frames the test builds as an access point would (the IEEE 802.11 known answers, RSN/CCMP and
// WPA/TKIP, group rekeys, frame checks); the PMKSA cache on the stepped clock.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "eapol_frame.h"
#include "key_machine/machines.h"
#include "supplicant/wpa_iface.h"
#include "support/netns.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "wireless/hex_bytes.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

namespace {

// The known answers of IEEE 802.11 Annex J.7 ("ThisIsAPassword" on "ThisIsASSID").
const char* const kPmk = "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af";
const uint8_t kAa[6] = {0xa0, 0xa1, 0xa1, 0xa3, 0xa4, 0xa5};
const uint8_t kSpa[6] = {0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5};
const char* const kANonce = "e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405";
const char* const kSNonce = "c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5";
const char* const kKck = "379f9852d0199236b94e407ce4c00ec8";
const char* const kKek = "47c9edc01c2c6e5b4910caddfb3e51a7";
const char* const kTk = "b2360c79e9710fdd58bea93deaf06599";
const char* const kTkipTk = "b2360c79e9710fdd58bea93deaf06599db980afbc29c152855740a6ce5ae3827";

int fixedSNonce(uint8_t* buf, size_t len) {
  Bytes n = hex(kSNonce);
  if (len > n.size()) return -1;
  memcpy(buf, n.data(), len);
  return 0;
}

struct KeyCall {
  int alg;
  std::string addr;
  int idx;
  int tx;
  std::string seq;
  std::string key;
};

// What the machine did through its callbacks.
struct Recorder {
  int state = WPA_ASSOCIATED;
  std::vector<int> states;
  std::vector<int> deauths;
  std::vector<KeyCall> keys;
  std::vector<Bytes> sent;
  std::vector<std::string> pmkids;  // "+aa pmkid" / "-aa pmkid"
  int cancels = 0;
  std::vector<std::string> protections;
  int network = 1;  // any non-null handle
};
Recorder* rec;
std::vector<std::string> lines;

std::string macOf(const uint8_t* a) { return a ? hexOf(a, 6) : "none"; }

wpa_key_machine_callbacks* recordingCallbacks() {
  auto* cb = static_cast<wpa_key_machine_callbacks*>(wpa_alloc_zeroed(sizeof(wpa_key_machine_callbacks)));
  cb->ctx = rec;
  cb->set_state = [](void*, int s) {
    rec->state = s;
    rec->states.push_back(s);
  };
  cb->get_state = [](void*) { return rec->state; };
  cb->deauthenticate = [](void*, int reason) { rec->deauths.push_back(reason); };
  cb->set_key = [](void*, int alg, const uint8_t* addr, int idx, int tx, const uint8_t* seq, size_t seq_len,
                   const uint8_t* key, size_t key_len) {
    rec->keys.push_back({alg, macOf(addr), idx, tx, hexOf(seq, seq_len), hexOf(key, key_len)});
    return 0;
  };
  cb->get_network = [](void*) { return rec->network ? reinterpret_cast<wpa_network*>(&rec->network) : nullptr; };
  cb->get_bssid = [](void*, uint8_t* bssid) {
    memcpy(bssid, kAa, 6);
    return 0;
  };
  cb->send_l2 = [](void*, const uint8_t*, uint16_t proto, const uint8_t* buf, size_t len) {
    EXPECT_EQ(proto, 0x888e);
    rec->sent.emplace_back(buf, buf + len);
    return 0;
  };
  cb->get_beacon_ie = [](void*) { return -1; };
  cb->cancel_auth_timeout = [](void*) { rec->cancels++; };
  cb->alloc_eapol = supptest::allocEapolFrame;
  cb->add_pmkid = [](void*, const uint8_t* aa, const uint8_t* pmkid) {
    rec->pmkids.push_back("+" + hexOf(aa, 6) + " " + hexOf(pmkid, 16));
    return 0;
  };
  cb->remove_pmkid = [](void*, const uint8_t* aa, const uint8_t* pmkid) {
    rec->pmkids.push_back("-" + hexOf(aa, 6) + " " + hexOf(pmkid, 16));
    return 0;
  };
  cb->set_addr_protection = [](void*, const uint8_t* addr, int protect, int type) {
    rec->protections.push_back(hexOf(addr, 6) + " " + std::to_string(protect) + " " + std::to_string(type));
    return 0;
  };
  return cb;
}

// AES key wrap (RFC 3394), the access point's side.
Bytes aesWrap(const Bytes& kek, const Bytes& plain) {
  Bytes out(plain.size() + 8);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  int n = 0, m = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_wrap(), nullptr, kek.data(), nullptr), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &m), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

// An EAPOL-Key frame as the access point sends it; with a KCK the MIC is filled in.
struct KeyFrameSpec {
  uint8_t desc = 2;
  uint16_t info = 0;
  uint16_t key_len = 16;
  uint64_t replay = 1;
  Bytes nonce;
  Bytes iv;
  Bytes rsc;
  Bytes data;
};

Bytes buildKey(const KeyFrameSpec& s, const Bytes& kck = {}) {
  Bytes f(99 + s.data.size(), 0);
  f[0] = 2;
  f[1] = 3;
  f[2] = static_cast<uint8_t>((95 + s.data.size()) >> 8);
  f[3] = static_cast<uint8_t>(95 + s.data.size());
  f[4] = s.desc;
  f[5] = static_cast<uint8_t>(s.info >> 8);
  f[6] = static_cast<uint8_t>(s.info);
  f[7] = static_cast<uint8_t>(s.key_len >> 8);
  f[8] = static_cast<uint8_t>(s.key_len);
  for (int i = 0; i < 8; i++) f[9 + i] = static_cast<uint8_t>(s.replay >> (56 - 8 * i));
  if (!s.nonce.empty()) memcpy(&f[17], s.nonce.data(), 32);
  if (!s.iv.empty()) memcpy(&f[49], s.iv.data(), 16);
  if (!s.rsc.empty()) memcpy(&f[65], s.rsc.data(), s.rsc.size());
  f[97] = static_cast<uint8_t>(s.data.size() >> 8);
  f[98] = static_cast<uint8_t>(s.data.size());
  if (!s.data.empty()) memcpy(&f[99], s.data.data(), s.data.size());
  if (!kck.empty()) {
    uint8_t mic[20];
    if ((s.info & 7) == 1)
      crypto_hmac_md5(kck.data(), kck.size(), f.data(), f.size(), mic);
    else
      crypto_hmac_sha1(kck.data(), kck.size(), f.data(), f.size(), mic);
    memcpy(&f[81], mic, 16);
  }
  return f;
}

// Verifies a frame's MIC with the given KCK the way the access point would.
bool micVerifies(const Bytes& frame, const Bytes& kck) {
  Bytes f = frame;
  Bytes mic(f.begin() + 81, f.begin() + 97);
  memset(&f[81], 0, 16);
  uint8_t out[20];
  if ((((f[5] << 8) | f[6]) & 7) == 1)
    crypto_hmac_md5(kck.data(), kck.size(), f.data(), f.size(), out);
  else
    crypto_hmac_sha1(kck.data(), kck.size(), f.data(), f.size(), out);
  return memcmp(out, mic.data(), 16) == 0;
}

uint16_t keyInfoOf(const Bytes& f) { return static_cast<uint16_t>((f[5] << 8) | f[6]); }

class KeyMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    eloop_init();
    wpa_os_reset_clock_offsets();
    r = Recorder{};
    rec = &r;
    lines.clear();
    wpa_set_message_callback([](void*, int level, int, const char* text, size_t) {
      lines.push_back("<" + std::to_string(level) + ">" + text);
    });
    random_set_test_source(fixedSNonce);
    sm = wpa_key_machine_create(recordingCallbacks());
    ASSERT_NE(sm, nullptr);
    wpa_set_own_address(sm, kSpa);
  }
  void TearDown() override {
    wpa_key_machine_free(sm);
    random_set_test_source(nullptr);
    wpa_set_message_callback(nullptr);
    eloop_destroy();
    wpa_os_reset_clock_offsets();
  }

  // An association with AA over the given suites, with the PSK's PMK and the AP's element equal
  // to the station's own.
  void associate(int proto, int pairwise, int group, unsigned key_mgmt = WPA_KEY_MGMT_PSK) {
    wpa_set_parameter(sm, WPA_PARAM_PROTO, static_cast<unsigned>(proto));
    wpa_set_parameter(sm, WPA_PARAM_PAIRWISE, static_cast<unsigned>(pairwise));
    wpa_set_parameter(sm, WPA_PARAM_GROUP, static_cast<unsigned>(group));
    wpa_set_parameter(sm, WPA_PARAM_KEY_MGMT, key_mgmt);
    wpa_km_network_settings settings{};
    settings.network = reinterpret_cast<wpa_network*>(&r.network);
    wpa_set_network_config(sm, &settings);
    uint8_t ie[64];
    size_t ie_len = sizeof ie;
    ASSERT_EQ(wpa_generate_own_ie(sm, ie, &ie_len), 0);
    own_ie.assign(ie, ie + ie_len);
    if (proto == WPA_PROTO_RSN)
      wpa_set_ap_rsn_ie(sm, ie, ie_len);
    else
      wpa_set_ap_wpa_ie(sm, ie, ie_len);
    wpa_notify_associated(sm, kAa);
    Bytes pmk = hex(kPmk);
    wpa_set_pmk(sm, pmk.data(), pmk.size(), nullptr);
  }

  // A new machine for a table's next row: associated over RSN/CCMP, message 1 answered.
  void freshRsnHandshakeAtMessage3() {
    TearDown();
    SetUp();
    associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
    message1(2, 2);
  }

  int give(const Bytes& f) { return wpa_receive_eapol_key(sm, kAa, f.data(), f.size()); }

  // Message 1 of the 4-way handshake with the annex's ANonce; returns message 2.
  Bytes message1(uint8_t desc, uint16_t ver, uint64_t replay = 1) {
    KeyFrameSpec m1;
    m1.desc = desc;
    m1.info = static_cast<uint16_t>(ver | 0x0088);
    m1.key_len = desc == 2 ? 16 : 32;
    m1.replay = replay;
    m1.nonce = hex(kANonce);
    size_t before = r.sent.size();
    EXPECT_EQ(give(buildKey(m1)), 1);
    EXPECT_EQ(r.sent.size(), before + 1);
    return r.sent.empty() ? Bytes{} : r.sent.back();
  }

  // The RSN message 3 with a GTK encapsulation (key index 1), wrapped with the annex's KEK.
  Bytes rsnMessage3(uint64_t replay, const Bytes& gtk, uint8_t keyid = 1) {
    Bytes data = own_ie;
    Bytes kde = {0xdd, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0f, 0xac, 0x01, keyid, 0x00};
    kde.insert(kde.end(), gtk.begin(), gtk.end());
    data.insert(data.end(), kde.begin(), kde.end());
    if (data.size() % 8) {
      data.push_back(0xdd);
      while (data.size() % 8) data.push_back(0);
    }
    KeyFrameSpec m3;
    m3.info = 0x13ca;
    m3.replay = replay;
    m3.nonce = hex(kANonce);
    m3.rsc = hex("0500000000000000");
    m3.data = aesWrap(hex(kKek), data);
    return buildKey(m3, hex(kKck));
  }

  Bytes rsnGroup1(uint64_t replay, const Bytes& gtk, uint8_t keyid = 2) {
    Bytes data = {0xdd, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0f, 0xac, 0x01, keyid, 0x00};
    data.insert(data.end(), gtk.begin(), gtk.end());
    while (data.size() % 8) data.push_back(data.size() == 8 + gtk.size() ? 0xdd : 0);
    KeyFrameSpec g;
    g.info = 0x1382;
    g.key_len = 0;
    g.replay = replay;
    g.data = aesWrap(hex(kKek), data);
    return buildKey(g, hex(kKck));
  }

  Recorder r;
  wpa_key_machine* sm = nullptr;
  Bytes own_ie;
};

bool hasLine(const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

std::string mib(wpa_key_machine* sm) {
  char buf[2048];
  int n = wpa_get_mib_text(sm, buf, sizeof buf);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

TEST(KnownAnswers, PassphraseGivesTheAnnexPmk) {
  uint8_t pmk[32];
  ASSERT_EQ(crypto_pbkdf2_sha1("ThisIsAPassword", reinterpret_cast<const uint8_t*>("ThisIsASSID"), 11, 4096, pmk, 32), 0);
  EXPECT_EQ(hexOf(pmk, 32), kPmk);
}

TEST_F(KeyMachine, RsnCcmpHandshakeMeetsTheAnnexKeys) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
  Bytes m2 = message1(2, 2);
  EXPECT_EQ(r.state, WPA_4WAY_HANDSHAKE);
  // Message 2: the annex's SNonce, the own element, the replay counter copied, MIC under the KCK.
  EXPECT_EQ(keyInfoOf(m2), 0x010a);
  EXPECT_EQ(hexOf(&m2[17], 32), kSNonce);
  EXPECT_EQ(hexOf(&m2[9], 8), "0000000000000001");
  EXPECT_EQ(Bytes(m2.begin() + 99, m2.end()), own_ie);
  EXPECT_TRUE(micVerifies(m2, hex(kKck)));

  const Bytes gtk = hex("00112233445566778899aabbccddeeff");
  ASSERT_EQ(give(rsnMessage3(2, gtk)), 1);
  ASSERT_EQ(r.sent.size(), 2u);
  EXPECT_EQ(keyInfoOf(r.sent[1]), 0x030a);
  EXPECT_TRUE(micVerifies(r.sent[1], hex(kKck)));
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[0].alg, WPA_ALG_CCMP);
  EXPECT_EQ(r.keys[0].addr, hexOf(kAa, 6));
  EXPECT_EQ(r.keys[0].idx, 0);
  EXPECT_EQ(r.keys[0].tx, 1);
  EXPECT_EQ(r.keys[0].seq, "000000000000");
  EXPECT_EQ(r.keys[0].key, kTk);
  EXPECT_EQ(r.keys[1].addr, "ffffffffffff");
  EXPECT_EQ(r.keys[1].idx, 1);
  EXPECT_EQ(r.keys[1].tx, 0);
  EXPECT_EQ(r.keys[1].seq, "050000000000");
  EXPECT_EQ(r.keys[1].key, hexOf(gtk));
  EXPECT_EQ(r.state, WPA_COMPLETED);
  EXPECT_TRUE(hasLine("<3>WPA: Key negotiation completed with a0:a1:a1:a3:a4:a5 [PTK=CCMP GTK=CCMP]"));
  EXPECT_EQ(r.protections, (std::vector<std::string>{"a0a1a1a3a4a5 1 1", "a0a1a1a3a4a5 3 1"}));
  EXPECT_TRUE(r.deauths.empty());

  // A retransmitted message 3 gets its message 4 and installs nothing again.
  ASSERT_EQ(give(rsnMessage3(3, gtk)), 1);
  EXPECT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(hexOf(&r.sent[2][9], 8), "0000000000000003");
  EXPECT_EQ(r.keys.size(), 2u);
  // A replayed one (same counter) is dropped.
  EXPECT_EQ(give(rsnMessage3(3, gtk)), -1);
  EXPECT_TRUE(hasLine("<4>WPA: EAPOL-Key Replay Counter did not increase - dropping packet"));
  EXPECT_EQ(r.sent.size(), 3u);

  // Group rekeys: new bytes install once, a repeat of them is answered without installing.
  const Bytes gtk2 = hex("ffeeddccbbaa99887766554433221100");
  lines.clear();
  ASSERT_EQ(give(rsnGroup1(4, gtk2)), 1);
  ASSERT_EQ(r.keys.size(), 3u);
  EXPECT_EQ(r.keys[2].idx, 2);
  EXPECT_EQ(r.keys[2].key, hexOf(gtk2));
  EXPECT_TRUE(hasLine("<3>WPA: Group rekeying completed with a0:a1:a1:a3:a4:a5 [GTK=CCMP]"));
  EXPECT_EQ(r.state, WPA_COMPLETED);
  ASSERT_EQ(r.sent.size(), 4u);
  EXPECT_EQ(keyInfoOf(r.sent[3]), 0x0302);
  EXPECT_TRUE(micVerifies(r.sent[3], hex(kKck)));
  ASSERT_EQ(give(rsnGroup1(5, gtk2)), 1);
  EXPECT_EQ(r.sent.size(), 5u);
  EXPECT_EQ(r.keys.size(), 3u);
  EXPECT_TRUE(r.deauths.empty());
  // The MIB after it: RSN with PSK.
  const std::string text = mib(sm);
  EXPECT_NE(text.find("dot11RSNAEnabled=TRUE\n"), std::string::npos);
  EXPECT_NE(text.find("dot11RSNAAuthenticationSuiteSelected=00-0f-ac-2\n"), std::string::npos);
  EXPECT_NE(text.find("dot11RSNAConfigPMKLifetime=43200\n"), std::string::npos);
  EXPECT_NE(text.find("dot11RSNAConfigGroupCipherSize=128\n"), std::string::npos);
}

TEST_F(KeyMachine, WpaTkipHandshakeInstallsKeysWithTheirHalvesExchanged) {
  associate(WPA_PROTO_WPA, WPA_CIPHER_TKIP, WPA_CIPHER_TKIP);
  Bytes m2 = message1(254, 1);
  EXPECT_EQ(m2[4], 254);
  EXPECT_EQ(keyInfoOf(m2), 0x0109);
  EXPECT_EQ(hexOf(&m2[7], 2), "0020");  // the key length copied for WPA
  EXPECT_TRUE(micVerifies(m2, hex(kKck)));

  KeyFrameSpec m3;
  m3.desc = 254;
  m3.info = 0x01c9;  // version 1, pairwise, install, ack, MIC
  m3.key_len = 32;
  m3.replay = 2;
  m3.nonce = hex(kANonce);
  m3.rsc = hex("0102030405060000");
  m3.data = own_ie;
  ASSERT_EQ(give(buildKey(m3, hex(kKck))), 1);
  ASSERT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(r.keys[0].alg, WPA_ALG_TKIP);
  EXPECT_EQ(r.keys[0].key, "b2360c79e9710fdd58bea93deaf0659955740a6ce5ae3827db980afbc29c1528");
  EXPECT_EQ(r.keys[0].seq, "010203040506");
  EXPECT_EQ(r.state, WPA_GROUP_HANDSHAKE);  // WPA: the group key comes in its own handshake

  // Group message 1: the GTK RC4-encrypted with IV ‖ KEK, key index 1 in the key information.
  const Bytes gtk = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes iv = hex("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");
  Bytes ek = iv;
  Bytes kek = hex(kKek);
  ek.insert(ek.end(), kek.begin(), kek.end());
  Bytes enc = gtk;
  ASSERT_EQ(crypto_rc4_skip(ek.data(), ek.size(), 256, enc.data(), enc.size()), 0);
  KeyFrameSpec g;
  g.desc = 254;
  g.info = 0x03d1;  // version 1, key index 1, install (WPA's Tx bit), ack, MIC, secure
  g.key_len = 32;
  g.replay = 3;
  g.iv = iv;
  g.data = enc;
  ASSERT_EQ(give(buildKey(g, hex(kKck))), 1);
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_EQ(r.keys[1].idx, 1);
  EXPECT_EQ(r.keys[1].tx, 0);  // pairwise keys are in use
  EXPECT_TRUE(hasLine("<3>WPA: Tx bit set for GTK, but pairwise keys are used - ignore Tx bit"));
  EXPECT_EQ(r.keys[1].key, "000102030405060708090a0b0c0d0e0f18191a1b1c1d1e1f1011121314151617");
  EXPECT_EQ(r.state, WPA_COMPLETED);
  ASSERT_EQ(r.sent.size(), 3u);
  EXPECT_EQ(keyInfoOf(r.sent[2]), 0x0311);
  EXPECT_TRUE(micVerifies(r.sent[2], hex(kKck)));
  EXPECT_TRUE(hasLine("<3>WPA: Key negotiation completed with a0:a1:a1:a3:a4:a5 [PTK=TKIP GTK=TKIP]"));
  // A higher counter with the same key: answered, not installed.
  g.replay = 4;
  ASSERT_EQ(give(buildKey(g, hex(kKck))), 1);
  EXPECT_EQ(r.sent.size(), 4u);
  EXPECT_EQ(r.keys.size(), 2u);
}

TEST_F(KeyMachine, RsnTkipPairwiseKeyComesFromTheAnnexTk) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_TKIP, WPA_CIPHER_TKIP);
  KeyFrameSpec m1;
  m1.info = 0x0089;
  m1.key_len = 32;
  m1.nonce = hex(kANonce);
  ASSERT_EQ(give(buildKey(m1)), 1);
  // The temporary PTK holds the TK with its MIC halves exchanged already.
  Bytes tk = hex(kTkipTk);
  EXPECT_EQ(hexOf(sm->tptk.tk, 16), hexOf(Bytes(tk.begin(), tk.begin() + 16)));
  EXPECT_EQ(hexOf(sm->tptk.tk + 16, 8), hexOf(Bytes(tk.begin() + 24, tk.end())));
  EXPECT_EQ(hexOf(sm->tptk.tk + 24, 8), hexOf(Bytes(tk.begin() + 16, tk.begin() + 24)));
}

TEST_F(KeyMachine, FrameChecksDropOrIgnoreWithoutTouchingTheHandshake) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
  KeyFrameSpec base;
  base.info = 0x008a;
  base.nonce = hex(kANonce);
  struct Case {
    const char* what;
    Bytes frame;
    int result;
    const char* line;  // null: none expected
  };
  Bytes m1 = buildKey(base);
  Bytes shortFrame(m1.begin(), m1.begin() + 98);
  Bytes longBody = m1;
  longBody[3] = 96;
  Bytes notKey = m1;
  notKey[1] = 0;
  Bytes desc1 = m1;
  desc1[4] = 1;
  Bytes overflow = m1;
  overflow[98] = 1;
  KeyFrameSpec s = base;
  s.info = 0x000a;
  Bytes noAck = buildKey(s);
  s.info = 0x088a;
  Bytes request = buildKey(s);
  s.info = 0x009a;
  Bytes keyIndex = buildKey(s);
  s.info = 0x008b;
  Bytes version3 = buildKey(s);
  s.info = 0x0089;
  Bytes ccmpV1 = buildKey(s);
  s.info = 0x018a;
  Bytes noPtk = buildKey(s, hex(kKck));
  const Case cases[] = {
      {"98 bytes", shortFrame, 0, nullptr},
      {"body longer than the frame", longBody, 0, nullptr},
      {"not EAPOL-Key", notKey, 0, nullptr},
      {"descriptor 1", desc1, 0, nullptr},
      {"key data overflow", overflow, -1, "<3>WPA: Invalid EAPOL-Key frame - key_data overflow (1 > 0)"},
      {"no Ack", noAck, -1, "<3>WPA: No Ack bit in key_info"},
      {"request", request, -1, "<3>WPA: EAPOL-Key with Request bit - dropped"},
      {"pairwise with key index", keyIndex, -1, "<4>WPA: Ignored EAPOL-Key (Pairwise) with non-zero key index"},
      {"version 3", version3, -1, "<3>WPA: Unsupported EAPOL-Key descriptor version 3"},
      {"CCMP with version 1", ccmpV1, -1, "<3>WPA: CCMP is used, but EAPOL-Key descriptor version (1) is not 2"},
      {"MIC without PTK", noPtk, -1, "<4>WPA: Could not verify EAPOL-Key MIC - dropping packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    EXPECT_EQ(give(c.frame), c.result);
    if (c.line)
      EXPECT_TRUE(hasLine(c.line)) << (lines.empty() ? "" : lines.back());
    else
      EXPECT_TRUE(lines.empty());
  }
  EXPECT_TRUE(r.sent.empty());
  EXPECT_TRUE(r.deauths.empty());
  EXPECT_TRUE(r.states.empty());
}

TEST_F(KeyMachine, Message3FaultsFailTheHandshake) {
  struct Case {
    const char* what;
    const char* line;
    std::vector<int> deauths;
  } cases[] = {
      {"ANonce differs",
       "<4>WPA: ANonce from message 1 of 4-Way Handshake differs from 3 of 4-Way Handshake - drop packet "
       "(src=a0:a1:a1:a3:a4:a5)",
       {1}},
      {"element differs",
       "<4>WPA: IE in 3/4 msg does not match with IE in Beacon/ProbeResp (src=a0:a1:a1:a3:a4:a5)",
       {17, 1}},
      {"bad MIC", "<4>WPA: Invalid EAPOL-Key MIC when using TPTK - ignoring TPTK", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRsnHandshakeAtMessage3();
    Bytes m3 = rsnMessage3(2, hex("00112233445566778899aabbccddeeff"));
    if (std::string(c.what) == "ANonce differs") {
      sm->anonce[0] ^= 1;  // as if message 1 had carried another ANonce
    } else if (std::string(c.what) == "element differs") {
      Bytes other = own_ie;
      other[other.size() - 1] ^= 1;
      wpa_set_ap_rsn_ie(sm, other.data(), other.size());
    } else {
      m3[90] ^= 1;
    }
    give(m3);
    EXPECT_TRUE(hasLine(c.line));
    EXPECT_EQ(r.deauths, c.deauths);
    EXPECT_TRUE(r.keys.empty());
  }
}

// Message 1 has no MIC, so its counter is not one the access point vouched for: a later message 1
// with a lower counter still starts the handshake, and message 3 is checked against that one.
TEST_F(KeyMachine, FrameWithoutMicLeavesTheReplayCounterAlone) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
  message1(2, 2, 5);
  EXPECT_FALSE(sm->rx_replay_counter_set);
  Bytes m2 = message1(2, 2, 2);
  EXPECT_EQ(hexOf(&m2[9], 8), "0000000000000002");
  ASSERT_EQ(give(rsnMessage3(3, hex("00112233445566778899aabbccddeeff"))), 1);
  EXPECT_EQ(r.state, WPA_COMPLETED);
  EXPECT_EQ(hexOf(sm->rx_replay_counter, 8), "0000000000000003");
}

// A message 1 naming a PMKID the cache does not hold, on an 802.1X network with no EAPOL
// machine to give a fresh PMK: the station asks for a full authentication with an EAPOL-Start
// and sends no message 2.
TEST_F(KeyMachine, UnknownPmkidAbortsTheCachedEntryWithEapolStart) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP, WPA_KEY_MGMT_IEEE8021X);
  KeyFrameSpec m1;
  m1.info = 0x008a;
  m1.nonce = hex(kANonce);
  m1.data = hex("dd14000fac04" "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(give(buildKey(m1)), 1);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(hexOf(r.sent[0]), "02010000");
  EXPECT_TRUE(r.keys.empty());
  EXPECT_EQ(sm->cur_pmksa, nullptr);
}

// With pairwise keys in use a GTK never becomes the transmit key, whichever message carries it.
TEST_F(KeyMachine, GtkTransmitBitIsIgnoredWhilePairwiseKeysAreUsed) {
  const Bytes gtk = hex("00112233445566778899aabbccddeeff");
  struct Case {
    const char* what;
    int step;  // 0: message 3's GTK, 1: a group rekey after it
    int idx;
  } cases[] = {{"message 3 with key index 1 and Tx", 0, 1}, {"group message 1 with key index 2 and Tx", 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    freshRsnHandshakeAtMessage3();
    lines.clear();
    ASSERT_EQ(give(rsnMessage3(2, gtk, c.step == 0 ? 0x05 : 0x01)), 1);
    if (c.step == 1) {
      lines.clear();
      ASSERT_EQ(give(rsnGroup1(3, hex("ffeeddccbbaa99887766554433221100"), 0x06)), 1);
    }
    ASSERT_EQ(r.keys.size(), static_cast<size_t>(2 + c.step));
    EXPECT_EQ(r.keys.back().idx, c.idx);
    EXPECT_EQ(r.keys.back().tx, 0);
    EXPECT_TRUE(hasLine("<3>WPA: Tx bit set for GTK, but pairwise keys are used - ignore Tx bit"));
    EXPECT_TRUE(r.deauths.empty());
  }
}

// Suite B has no MIC algorithm here: message 1 derives the PTK, message 2 cannot be made, and
// the handshake ends with the MIC message and a deauthentication, nothing sent or installed.
TEST_F(KeyMachine, SuiteBHandshakeEndsAtTheMicOfMessage2) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_GCMP, WPA_CIPHER_GCMP, WPA_KEY_MGMT_IEEE8021X_SUITE_B);
  ASSERT_EQ(own_ie[own_ie.size() - 3], 11);  // AKM 00-0f-ac-11 in the own element
  KeyFrameSpec m1;
  m1.info = 0x0088;  // descriptor version 0: defined by the AKM
  m1.nonce = hex(kANonce);
  give(buildKey(m1));
  EXPECT_TRUE(hasLine("<5>WPA: Failed to generate EAPOL-Key version 0 key_mgmt 0x10000 MIC"));
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(r.deauths, std::vector<int>{1});
  EXPECT_TRUE(r.keys.empty());
}

TEST_F(KeyMachine, GtkNotUsedCompletesWithoutGroupKeyAndEarlyGroupMessageFails) {
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_CCMP);
  // A group message with keys the driver handed over but before any 4-way handshake finished.
  const Bytes kck = hex(kKck), kek = hex(kKek);
  wpa_set_kck_kek(sm, kck.data(), kck.size(), kek.data(), kek.size());
  ASSERT_EQ(give(rsnGroup1(1, hex("00112233445566778899aabbccddeeff"))), 1);
  EXPECT_TRUE(hasLine("<3>WPA: Group Key Handshake started prior to completion of 4-way handshake"));
  EXPECT_EQ(r.deauths, std::vector<int>{1});
  EXPECT_TRUE(r.keys.empty());
  TearDown();
  SetUp();
  associate(WPA_PROTO_RSN, WPA_CIPHER_CCMP, WPA_CIPHER_GTK_NOT_USED);
  message1(2, 2);
  KeyFrameSpec m3;
  m3.info = 0x13ca;
  m3.replay = 2;
  m3.nonce = hex(kANonce);
  Bytes data = own_ie;
  data.push_back(0xdd);
  while (data.size() % 8) data.push_back(0);
  m3.data = aesWrap(hex(kKek), data);
  ASSERT_EQ(give(buildKey(m3, hex(kKck))), 1);
  ASSERT_EQ(r.keys.size(), 1u);
  EXPECT_EQ(r.state, WPA_COMPLETED);
}

TEST_F(KeyMachine, RecordTextsAndParameters) {
  std::string text = mib(sm);
  for (const char* line : {"dot11RSNAConfigPMKLifetime=43200\n", "dot11RSNAConfigPMKReauthThreshold=70\n",
                           "dot11RSNAConfigSATimeout=60\n", "dot11RSNAEnabled=FALSE\n",
                           "dot11RSNAPreauthenticationEnabled=FALSE\n", "dot11RSNAPMKIDUsed=\n",
                           "dot11RSNA4WayHandshakeFailures=0\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  EXPECT_EQ(wpa_set_parameter(sm, RSNA_PMK_REAUTH_THRESHOLD, 0), -1);
  EXPECT_EQ(wpa_set_parameter(sm, RSNA_PMK_REAUTH_THRESHOLD, 101), -1);
  EXPECT_EQ(wpa_set_parameter(sm, RSNA_PMK_LIFETIME, 0), -1);
  EXPECT_EQ(wpa_set_parameter(sm, RSNA_SA_TIMEOUT, 0), -1);
  EXPECT_EQ(wpa_set_parameter(sm, 7, 5), 0);
  EXPECT_EQ(mib(sm), text);
  EXPECT_EQ(wpa_set_parameter(sm, RSNA_PMK_REAUTH_THRESHOLD, 100), 0);
  EXPECT_NE(mib(sm).find("dot11RSNAConfigPMKReauthThreshold=100\n"), std::string::npos);

  wpa_set_parameter(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_PSK);
  wpa_set_parameter(sm, WPA_PARAM_PROTO, WPA_PROTO_WPA);
  EXPECT_NE(mib(sm).find("dot11RSNAAuthenticationSuiteSelected=00-50-f2-2\n"), std::string::npos);
  EXPECT_NE(mib(sm).find("dot11RSNAEnabled=FALSE\n"), std::string::npos);
  wpa_set_parameter(sm, WPA_PARAM_PROTO, WPA_PROTO_RSN);
  EXPECT_NE(mib(sm).find("dot11RSNAAuthenticationSuiteSelected=00-0f-ac-2\n"), std::string::npos);
  EXPECT_NE(mib(sm).find("dot11RSNAEnabled=TRUE\n"), std::string::npos);
  // A MIB that does not fit: the first block alone, or nothing.
  char small[600];
  const int first = wpa_get_mib_text(sm, small, sizeof small);
  EXPECT_GT(first, 0);
  EXPECT_EQ(std::string(small, static_cast<size_t>(first)).find("dot11RSNAAuthentication"), std::string::npos);
  EXPECT_EQ(wpa_get_mib_text(sm, small, 10), 0);

  wpa_set_parameter(sm, WPA_PARAM_PAIRWISE, WPA_CIPHER_CCMP);
  wpa_set_parameter(sm, WPA_PARAM_GROUP, WPA_CIPHER_TKIP);
  char status[200];
  ASSERT_GT(wpa_get_status_text(sm, status, sizeof status), 0);
  EXPECT_STREQ(status, "pairwise_cipher=CCMP\ngroup_cipher=TKIP\nkey_mgmt=WPA2-PSK\n");

  // Disassociation counts a failure only during the 4-way handshake.
  for (int state : {WPA_4WAY_HANDSHAKE, WPA_COMPLETED}) {
    r.state = state;
    wpa_notify_disassociated(sm);
  }
  EXPECT_NE(mib(sm).find("dot11RSNA4WayHandshakeFailures=1\n"), std::string::npos);

  // Without a current entry the PMK from the cache is 32 zero bytes.
  sm->pmk[0] = 7;
  wpa_set_pmk_from_current_pmksa(sm);
  EXPECT_EQ(sm->pmk_len, 32u);
  EXPECT_EQ(hexOf(sm->pmk, 32), std::string(64, '0'));

  // The first own element built stays stored; later ones only reach the caller.
  uint8_t ie[64];
  size_t len = sizeof ie;
  ASSERT_EQ(wpa_generate_own_ie(sm, ie, &len), 0);
  const Bytes first_ie(ie, ie + len);
  wpa_set_parameter(sm, WPA_PARAM_PROTO, WPA_PROTO_WPA);
  len = sizeof ie;
  ASSERT_EQ(wpa_generate_own_ie(sm, ie, &len), 0);
  EXPECT_NE(Bytes(ie, ie + len), first_ie);
  EXPECT_EQ(Bytes(sm->own_ie, sm->own_ie + sm->own_ie_len), first_ie);
  wpa_element_info info{};
  EXPECT_EQ(wpa_parse_own_ie(sm, &info), 0);
  EXPECT_EQ(info.proto, WPA_PROTO_RSN);
  wpa_set_own_ie(sm, nullptr, 0);
  EXPECT_EQ(wpa_parse_own_ie(sm, &info), -1);
}

// ---- PMKSA cache.

void runTimers() {
  eloop_add_timeout(0, 0, [](void*, void*) { eloop_terminate(); }, nullptr, nullptr);
  eloop_run();
}

TEST_F(KeyMachine, CacheInsertsReplacesAndEvicts) {
  pmksa_cache* cache = sm->pmksa;
  wpa_set_parameter(sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_IEEE8021X);
  auto* net = reinterpret_cast<wpa_network*>(&r.network);
  const Bytes pmk1(32, 1), pmk2(32, 2);
  uint8_t aa[6] = {2, 0, 0, 0, 0x0a, 1};
  pmksa_entry* a = pmksa_insert_entry(cache, pmk1.data(), 32, nullptr, nullptr, 0, aa, kSpa, net, 1);
  ASSERT_NE(a, nullptr);
  uint8_t pmkid[16];
  wpa_compute_pmkid(pmk1.data(), 32, aa, kSpa, pmkid);
  EXPECT_EQ(hexOf(a->pmkid, 16), hexOf(pmkid, 16));
  EXPECT_EQ(r.pmkids, std::vector<std::string>{"+020000000a01 " + hexOf(pmkid, 16)});
  // The same PMK again: the old entry, nothing told to the driver.
  EXPECT_EQ(pmksa_insert_entry(cache, pmk1.data(), 32, nullptr, nullptr, 0, aa, kSpa, net, 1), a);
  EXPECT_EQ(r.pmkids.size(), 1u);
  // Another AP of the network with the same PMK, then a new PMK for the first one: both go.
  uint8_t bb[6] = {2, 0, 0, 0, 0x0a, 2};
  ASSERT_NE(pmksa_insert_entry(cache, pmk1.data(), 32, nullptr, nullptr, 0, bb, kSpa, net, 1), nullptr);
  r.pmkids.clear();
  pmksa_entry* a2 = pmksa_insert_entry(cache, pmk2.data(), 32, nullptr, nullptr, 0, aa, kSpa, net, 1);
  ASSERT_NE(a2, nullptr);
  ASSERT_EQ(r.pmkids.size(), 3u);
  EXPECT_EQ(r.pmkids[0][0], '-');
  EXPECT_EQ(r.pmkids[1].substr(0, 13), "-020000000a01");
  EXPECT_EQ(r.pmkids[2].substr(0, 13), "+020000000a01");
  EXPECT_EQ(pmksa_count(cache), 1);
  // Oversized PMK and Suite B without KCK: none.
  const Bytes big(49, 3);
  EXPECT_EQ(pmksa_insert_entry(cache, big.data(), 49, nullptr, nullptr, 0, bb, kSpa, net, 1), nullptr);
  EXPECT_EQ(pmksa_insert_entry(cache, pmk1.data(), 32, nullptr, nullptr, 0, bb, kSpa, net,
                               WPA_KEY_MGMT_IEEE8021X_SUITE_B),
            nullptr);

  // 32 entries, one second apart; the current one is the earliest: the 33rd takes the second.
  pmksa_remove_for_network(cache, nullptr, nullptr, 0);
  EXPECT_EQ(pmksa_count(cache), 0);
  std::vector<pmksa_entry*> entries;
  for (uint8_t i = 0; i < 33; i++) {
    uint8_t addr[6] = {2, 0, 0, 0, 1, i};
    Bytes pmk(32, i);
    entries.push_back(pmksa_insert_entry(cache, pmk.data(), 32, nullptr, nullptr, 0, addr, kSpa, net, 1));
    if (i == 0) sm->cur_pmksa = entries[0];
    wpa_os_advance_rel_time(1000000);
  }
  EXPECT_EQ(pmksa_count(cache), 32);
  uint8_t first[6] = {2, 0, 0, 0, 1, 0}, second[6] = {2, 0, 0, 0, 1, 1};
  EXPECT_NE(pmksa_find(cache, first, nullptr, nullptr), nullptr);
  EXPECT_EQ(pmksa_find(cache, second, nullptr, nullptr), nullptr);
  sm->cur_pmksa = nullptr;
  uint8_t more[6] = {2, 0, 0, 0, 2, 0};
  pmksa_insert_entry(cache, pmk1.data(), 32, nullptr, nullptr, 0, more, kSpa, net, 1);
  EXPECT_EQ(pmksa_find(cache, first, nullptr, nullptr), nullptr);
  EXPECT_EQ(pmksa_count(cache), 32);
}

TEST_F(KeyMachine, CacheListsAndExpiresOnTheSteppedClock) {
  pmksa_cache* cache = sm->pmksa;
  wpa_set_parameter(sm, RSNA_PMK_LIFETIME, 100);
  auto* net = reinterpret_cast<wpa_network*>(&r.network);
  const Bytes pmk(32, 9);
  uint8_t aa[6] = {2, 0, 0, 0, 0x0a, 1}, bb[6] = {2, 0, 0, 0, 0x0a, 2};
  pmksa_entry* a = pmksa_insert_entry(cache, pmk.data(), 32, nullptr, nullptr, 0, aa, kSpa, net, 1);
  wpa_os_advance_rel_time(10 * 1000000LL);
  sm->network.network = net;
  ASSERT_NE(pmksa_clone_opportunistic(cache, net, bb), nullptr);
  char buf[512];
  // Seconds until expiration as the clock reads them (listed within one second of the clock).
  int n = 0;
  wpa_os_time before{}, after{};
  do {
    wpa_os_rel_time(&before);
    n = wpa_get_pmksa_list_text(sm, buf, sizeof buf);
    wpa_os_rel_time(&after);
  } while (before.sec != after.sec);
  const std::string left = std::to_string(a->expiration - before.sec);
  EXPECT_GE(a->expiration - before.sec, 89);  // lifetime 100, 10 seconds stepped
  EXPECT_LE(a->expiration - before.sec, 90);
  const std::string expected = "Index / AA / PMKID / expiration (in seconds) / opportunistic\n1 02:00:00:00:0a:01 " +
                               hexOf(a->pmkid, 16) + " " + left + " 0\n2 02:00:00:00:0a:02 " +
                               hexOf(pmksa_find(cache, bb, nullptr, nullptr)->pmkid, 16) + " " + left + " 1\n";
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
  // A buffer that ends inside an entry: cut after its address.
  const size_t header = expected.find('\n') + 1;
  const size_t cut = header + strlen("1 02:00:00:00:0a:01 ") + 5;
  EXPECT_EQ(wpa_get_pmksa_list_text(sm, buf, cut), static_cast<int>(header + strlen("1 02:00:00:00:0a:01 ")));
  EXPECT_EQ(wpa_get_pmksa_list_text(sm, buf, 10), 0);

  // Expiry: the entry holding the PMK in use deauthenticates the station.
  memcpy(sm->pmk, pmk.data(), 32);
  sm->pmk_len = 32;
  wpa_os_advance_rel_time(95 * 1000000LL);
  runTimers();
  EXPECT_EQ(pmksa_count(cache), 0);
  EXPECT_EQ(r.deauths, std::vector<int>{1});
  EXPECT_EQ(hexOf(sm->pmk, 32), std::string(64, '0'));
}

TEST_F(KeyMachine, CandidatesKeepTheirPriorityAndOpportunisticEntriesFollowScans) {
  auto* net = reinterpret_cast<wpa_network*>(&r.network);
  wpa_km_network_settings settings{};
  settings.network = net;
  settings.proactive_key_caching = 1;
  const uint8_t ssid[] = "corp";
  settings.ssid = ssid;
  settings.ssid_len = 4;
  wpa_set_network_config(sm, &settings);
  const Bytes pmk(32, 5);
  uint8_t aa[6] = {2, 0, 0, 0, 0x0a, 1}, bb[6] = {2, 0, 0, 0, 0x0a, 2}, cc[6] = {2, 0, 0, 0, 0x0a, 3};
  pmksa_insert_entry(sm->pmksa, pmk.data(), 32, nullptr, nullptr, 0, aa, kSpa, net, 1);
  // A scanned AP without the pre-authentication bit: an opportunistic entry, no candidate.
  const Bytes ssid_ie = hex("0004636f7270");
  const Bytes rsn_plain = hex("30140100000fac040100000fac040100000fac010000");
  rsn_preauth_check_bss(sm, bb, ssid_ie.data(), rsn_plain.data());
  pmksa_entry* b = pmksa_find(sm->pmksa, bb, nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->opportunistic, 1);
  EXPECT_EQ(sm->candidates, nullptr);
  // Candidates: priority 10 stays 10 when a scan reports it with 1000; order by priority.
  rsn_add_preauth_candidate(sm, cc, 10, 1);
  rsn_add_preauth_candidate(sm, bb, 5, 1);
  rsn_add_preauth_candidate(sm, cc, 1000, 1);
  ASSERT_NE(sm->candidates, nullptr);
  EXPECT_EQ(memcmp(sm->candidates->bssid, bb, 6), 0);
  ASSERT_NE(sm->candidates->next, nullptr);
  EXPECT_EQ(sm->candidates->next->priority, 10);
  EXPECT_EQ(sm->candidates->next->prev, sm->candidates);
  EXPECT_TRUE(hasLine("<2>RSN: not in suitable state for new pre-authentication"));
  EXPECT_EQ(rsn_reset_preauth_candidates(sm), 0);
  EXPECT_EQ(sm->candidates, nullptr);
}

}  // namespace

namespace {

// ---- Pre-authentication: the sockets, the running state and the SA timeout (root: packet sockets).
TEST_F(KeyMachine, PreauthenticationStartsOnceAndTimesOutAfterTheSaTimeout) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";  // its frames go out on this namespace's loopback
  const uint8_t target[6] = {2, 0, 0, 0, 0x0a, 2};
  wpa_set_interface_names(sm, "nosuch0", nullptr);
  EXPECT_EQ(rsn_preauth_start(sm, target, nullptr), -2);
  EXPECT_EQ(sm->l2_preauth, nullptr);
  wpa_set_interface_names(sm, "lo", nullptr);
  ASSERT_EQ(rsn_preauth_start(sm, target, nullptr), 0);
  EXPECT_NE(sm->l2_preauth, nullptr);
  EXPECT_EQ(rsn_preauth_start(sm, target, nullptr), -1);
  char status[2048];
  ASSERT_GT(rsn_preauth_get_status_text(sm, status, sizeof status, 0), 0);
  EXPECT_EQ(std::string(status).rfind("Pre-authentication EAPOL state machines:\n", 0), 0u);
  // An association with the target stops it.
  wpa_notify_associated(sm, target);
  EXPECT_EQ(sm->preauth_eapol, nullptr);
  EXPECT_EQ(sm->l2_preauth, nullptr);
  ASSERT_EQ(rsn_preauth_start(sm, target, nullptr), 0);
  lines.clear();
  wpa_os_advance_rel_time(61 * 1000000LL);
  runTimers();
  EXPECT_TRUE(hasLine("<3>RSN: pre-authentication with 02:00:00:00:0a:02 timed out"));
  EXPECT_EQ(sm->preauth_eapol, nullptr);
  EXPECT_EQ(sm->l2_preauth, nullptr);
  EXPECT_EQ(rsn_preauth_get_status_text(sm, status, sizeof status, 0), 0);
}

// A successful pre-authentication caches the target's own PMK and leaves the association's PMK
// (bytes and length) in the key machine as it was.
TEST_F(KeyMachine, SuccessfulPreauthenticationCachesItsPmkAndKeepsTheCurrentOne) {
  ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
  const uint8_t target[6] = {2, 0, 0, 0, 0x0a, 2};
  const Bytes current = hex("00112233445566778899aabbccddeeff");  // 16 bytes: a length preauth must not touch
  wpa_set_pmk(sm, current.data(), current.size(), nullptr);
  wpa_set_interface_names(sm, "lo", nullptr);
  ASSERT_EQ(rsn_preauth_start(sm, target, nullptr), 0);
  eap_peer_machine* peer = sm->preauth_eapol->eap;
  ASSERT_NE(peer, nullptr);
  peer->eapKeyData = static_cast<uint8_t*>(malloc(64));
  memset(peer->eapKeyData, 0x5a, 64);
  peer->eapKeyDataLen = 64;
  peer->eapKeyAvailable = 1;
  lines.clear();
  eapol_context* ctx = sm->preauth_eapol->ctx;
  ctx->cb(sm->preauth_eapol, EAPOL_RESULT_SUCCESS, ctx->cb_ctx);
  EXPECT_TRUE(hasLine("<3>RSN: pre-authentication with 02:00:00:00:0a:02 completed successfully"));
  EXPECT_EQ(sm->preauth_eapol, nullptr);
  EXPECT_EQ(sm->pmk_len, current.size());
  EXPECT_EQ(hexOf(sm->pmk, sm->pmk_len), hexOf(current));
  pmksa_entry* entry = pmksa_find(sm->pmksa, target, nullptr, nullptr);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->pmk_len, 32u);
  EXPECT_EQ(hexOf(entry->pmk, entry->pmk_len), hexOf(Bytes(32, 0x5a)));
}

}  // namespace
