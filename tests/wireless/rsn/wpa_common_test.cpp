// WPA/RSN vocabulary: element parsing and building, key data, PTK/PMKID/MIC vectors, cipher lists.
#include "rsn/wpa_common.h"

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "wireless/hex_bytes.h"

using supptest::Bytes;
using supptest::hex;
using supptest::hexOf;

namespace {

// One parse case: the element as hex, the expected return value, and the fields expected after a
// return of 0. pmkids is the expected PMKID count; a nonzero count also checks the PMKID bytes
// against 00..0f.
struct ElementCase {
  const char* element;
  int ret;
  int proto, pairwise, group, key_mgmt, caps;
  size_t pmkids;
};

// Rows with a nonzero return are checked only on that value, so their field columns are ignored.
// The 0x01 * 0 in one such row has no effect.
TEST(WpaSuitesElements, ParseTable) {
  const ElementCase cases[] = {
      // RSN: defaults, truncations, bad group, counts
      {"30020100", 0, 2, 0x10, 0x10, 0x1, 0, 0},
      {"3003010000", -3, 2, 0x10, 0x10, 0x1, 0, 0},
      {"300401000fac", -3, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30050100000fac", -3, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30060100000fac01", -1, 2, 0x10, 0x01 * 0, 0x1, 0, 0},
      {"30060100000fac04", 0, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30070100000fac0401", -5, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30080100000fac040000", -4, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30080100000fac040200", -4, 2, 0x10, 0x10, 0x1, 0, 0},
      {"300d0100000fac040100000fac0201", -7, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30140100000fac040200000fac04000fac020100000fac020000", -2, 0, 0, 0, 0, 0, 0},
      {"30140100000fac040100000fac040100000fac020c00", 0, 2, 0x10, 0x10, 0x2, 0xc, 0},
      {"30140100000fac040100000fac0401000050f2990000", 0, 2, 0x10, 0x10, 0x0, 0, 0},
      {"30160100000fac040100000fac040100000fac0100000100", -9, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30260100000fac040100000fac040100000fac0100000100000102030405060708090a0b0c0d0e0f", 0, 2, 0x10, 0x10, 0x1, 0, 1},
      {"30260100000fac040100000fac040100000fac010000020000000000000000000000000000000000", -9, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30020200", -2, 2, 0x10, 0x10, 0x1, 0, 0},
      {"3002", -1, 2, 0x10, 0x10, 0x1, 0, 0},
      {"30030100", -2, 2, 0x10, 0x10, 0x1, 0, 0},
      // WPA: group WEP-40 accepted as 0, the defaults, WPA-None
      {"dd0a0050f20101000050f201", 0, 1, 0x8, 0x0, 0x1, 0, 0},
      {"dd060050f2010100", 0, 1, 0x8, 0x8, 0x1, 0, 0},
      {"dd0a0050f20101000050f204", 0, 1, 0x8, 0x10, 0x1, 0, 0},
      {"dd160050f20101000050f20401000050f20401000050f200", 0, 1, 0x10, 0x10, 0x10, 0, 0},
      {"dd060050f2010200", -2, 1, 0x8, 0x8, 0x1, 0, 0},
      {"dd050050f20101", -1, 1, 0x8, 0x8, 0x1, 0, 0},
      {"", -1, 1, 0x8, 0x8, 0x1, 0, 0},
      // OSEN
      {"dd14506f9a12000fac040100000fac040100506f9a01", 0, 8, 0x10, 0x10, 0x8000, 0, 0},
  };
  // Each case gets a fresh info, filled by the memset below.
  for (const ElementCase& c : cases) {
    const Bytes e = hex(c.element);
    wpa_element_info info;
    // The 0x5a fill makes any field the parser leaves unwritten show up as a mismatch, rather than
    // passing because it happened to be zero. For example, mgmt_group_cipher must be written as 0
    // by the parser itself.
    memset(&info, 0x5a, sizeof info);
    const int ret = wpa_parse_wpa_or_rsn_ie(e.data(), e.size(), &info);
    EXPECT_EQ(c.ret, ret) << c.element;
    // After a failure the parser may have stopped part way, so the remaining fields are not
    // compared.
    if (ret != 0) continue;
    EXPECT_EQ(c.proto, info.proto) << c.element;
    EXPECT_EQ(c.pairwise, info.pairwise_cipher) << c.element;
    EXPECT_EQ(c.group, info.group_cipher) << c.element;
    EXPECT_EQ(c.key_mgmt, info.key_mgmt) << c.element;
    EXPECT_EQ(c.caps, info.capabilities) << c.element;
    EXPECT_EQ(c.pmkids, info.num_pmkid) << c.element;
    // Every accepted element in the table, whether RSN, WPA or OSEN, must report no management
    // group cipher.
    EXPECT_EQ(0, info.mgmt_group_cipher);
    // Only the row with count 0100 before 16 bytes 00..0f has a PMKID, so info.pmkid is compared
    // just for that row.
    if (c.pmkids) {
      EXPECT_EQ("000102030405060708090a0b0c0d0e0f", hexOf(info.pmkid, 16));
    }
  }
}

// The RSN or WPA element is built from a zeroed key machine with only the suites set. Its bytes
// and its room limit are checked, and the result must parse back.
TEST(WpaSuitesElements, OwnElement) {
  pmksa_entry entry{};
  for (int i = 0; i < 16; i++) entry.pmkid[i] = static_cast<uint8_t>(0xa0 + i);
  struct Case {
    int proto, pairwise, group, key_mgmt;
    bool pmkid;
    size_t capacity;
    const char* want;  // null: -1
  } cases[] = {
      {2, 0x10, 0x10, 0x2, false, 64, "30140100000fac040100000fac040100000fac020000"},
      {2, 0x10, 0x10, 0x2, false, 22, "30140100000fac040100000fac040100000fac020000"},
      {2, 0x10, 0x10, 0x2, false, 21, nullptr},
      {2, 0x10, 0x8, 0x1, true, 40,
       "30260100000fac020100000fac040100000fac0100000100a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
      {2, 0x10, 0x10, 0x1, true, 39, nullptr},
      {2, 0x10, 0x10, 0x20000, false, 64, "30140100000fac040100000fac040100000fac0c0000"},
      {2, 0x10, 0x10, 0x10000, false, 64, "30140100000fac040100000fac040100000fac0b0000"},
      {2, 0x10, 0x10, 0x4000, false, 64, "30140100000fac040100000fac040100004096000000"},
      {1, 0x8, 0x8, 0x2, false, 24, "dd160050f20101000050f20201000050f20201000050f202"},
      {1, 0x8, 0x8, 0x10, false, 64, "dd160050f20101000050f20201000050f20201000050f200"},
      {1, 0x40, 0x8, 0x2, false, 64, "dd160050f20101000050f2020100000fac0801000050f202"},
      {1, 0x8, 0x8, 0x2, false, 23, nullptr},
      {2, 0x10, 0x2, 0x2, false, 64, nullptr},
      {2, 0x10, 0x10, 0x8, false, 64, nullptr},
      {1, 0x8, 0x8, 0x20000, false, 64, nullptr},
      {2, 0x2, 0x10, 0x2, false, 64, nullptr},
  };
  // Capacities are tried on both sides of the exact element size. For RSN, 0x14 + 2 header bytes =
  // 22 fits and 21 gives -1. With a PMKID, 0x26 + 2 = 40 fits and 39 fails. For WPA, 0x16 + 2 = 24
  // fits and 23 fails.
  for (const Case& c : cases) {
    wpa_key_machine sm{};
    sm.proto = c.proto;
    sm.pairwise_cipher = c.pairwise;
    sm.group_cipher = c.group;
    sm.key_mgmt = c.key_mgmt;
    // With an entry, one PMKID (a0..af) is appended after the capabilities, as the 40-byte want
    // shows. With null, no PMKID count is written.
    sm.cur_pmksa = c.pmkid ? &entry : nullptr;
    Bytes buf(c.capacity);
    const int n = wpa_build_own_ie(&sm, buf.data(), buf.size());
    if (!c.want) {
      EXPECT_EQ(-1, n) << c.proto << " " << c.key_mgmt << " " << c.capacity;
      continue;
    }
    std::string want = c.want;
    // The wants carry no spaces, so this only matters if a want is ever split with spaces for
    // reading.
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    ASSERT_GT(n, 0);
    EXPECT_EQ(want, hexOf(buf.data(), static_cast<size_t>(n)));
    // What is built parses back to the same suites.
    wpa_element_info info;
    // info is not pre-filled here; only the parse result and the pairwise cipher are compared.
    ASSERT_EQ(0, wpa_parse_wpa_or_rsn_ie(buf.data(), static_cast<size_t>(n), &info));
    // GCMP in a WPA element is written with its RSN selector, which WPA parsing does not know.
    EXPECT_EQ(c.pairwise == 0x40 ? 0 : c.pairwise, info.pairwise_cipher);
  }
}

// The key data carries four entries. The GTK KDE has length 0x16 = 22, and 22 minus the 4-byte
// selector leaves gtk_len 18. gtk points just past the selector, so gtk[0] is 0x01. The PMKID KDE
// has length 0x14, leaving 16 bytes starting a0. The RSN element length 22 counts its 2-byte
// header.
TEST(WpaSuitesKeyData, Split) {
  // GTK KDE, PMKID KDE, RSN element, then padding.
  const Bytes data = hex("dd16000fac0101000102030405060708090a0b0c0d0e0f10"
                         "dd14000fac04a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"
                         "30140100000fac040100000fac040100000fac020000"
                         "dd000000");
  wpa_key_data_info info;
  ASSERT_EQ(0, wpa_parse_key_data_elements(data.data(), data.size(), &info));
  ASSERT_NE(nullptr, info.gtk);
  EXPECT_EQ(18u, info.gtk_len);
  EXPECT_EQ(0x01, info.gtk[0]);
  ASSERT_NE(nullptr, info.pmkid);
  EXPECT_EQ(0xa0, info.pmkid[0]);
  ASSERT_NE(nullptr, info.rsn_ie);
  EXPECT_EQ(22u, info.rsn_ie_len);

  // info is reused across these cases without clearing, so each parse must reset every pointer.
  // The second row expects no RSN element right after the first row found one.
  struct Case {
    const char* data;
    int ret;
    bool pmkid;
    bool wpa;
    bool rsn;
  } cases[] = {
      {"30020100dd", 0, false, false, true},  // a single vendor byte at the end
      {"dd0030020100", 0, false, false, false},  // padding ends the walk
      {"3005010000", -1, false, false, false},   // overruns
      {"dd13000fac04a0a1a2a3a4a5a6a7a8a9aaabacadae", 0, false, false, false},  // 19 bytes: neither
      {"dd14000fac04a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", 0, true, false, false},
      {"dd060050f2010100", 0, false, true, false},
      {"dd03000fac30020100", 0, false, false, false},  // a short vendor element ends the walk
      {"", 0, false, false, false},
  };
  for (const Case& c : cases) {
    const Bytes d = hex(c.data);
    EXPECT_EQ(c.ret, wpa_parse_key_data_elements(d.data(), d.size(), &info)) << c.data;
    if (c.ret) continue;
    EXPECT_EQ(c.pmkid, info.pmkid != nullptr) << c.data;
    EXPECT_EQ(c.wpa, info.wpa_ie != nullptr) << c.data;
    EXPECT_EQ(c.rsn, info.rsn_ie != nullptr) << c.data;
  }
}

// IEEE 802.11 J.7: the PSK of "ThisIsAPassword" over "ThisIsASSID" and the handshake values.
TEST(WpaSuitesDerivation, PtkVectors) {
  // The PMK comes from PBKDF2-SHA1 over the 11-byte SSID with 4096 iterations, 32 bytes long.
  uint8_t pmk[32];
  ASSERT_EQ(0, crypto_pbkdf2_sha1("ThisIsAPassword", reinterpret_cast<const uint8_t*>("ThisIsASSID"), 11, 4096, pmk, 32));
  const Bytes aa = hex("a0a1a1a3a4a5");
  const Bytes spa = hex("b0b1b2b3b4b5");
  const Bytes anonce = hex("e0e1e2e3e4e5e6e7e8e9f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405");
  const Bytes snonce = hex("c0c1c2c3c4c5c6c7c8c9d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5");
  wpa_pairwise_keys ptk{};
  // Key management 0x2 (PSK) with pairwise 0x10 (CCMP) gives 16-byte KCK, KEK and TK.
  ASSERT_EQ(0, wpa_derive_ptk(pmk, 32, "Pairwise key expansion", aa.data(), spa.data(), anonce.data(), snonce.data(),
                              &ptk, 0x2, 0x10));
  EXPECT_EQ("379f9852d0199236b94e407ce4c00ec8", hexOf(ptk.kck, ptk.kck_len));
  EXPECT_EQ("47c9edc01c2c6e5b4910caddfb3e51a7", hexOf(ptk.kek, ptk.kek_len));
  EXPECT_EQ("b2360c79e9710fdd58bea93deaf06599", hexOf(ptk.tk, ptk.tk_len));

  wpa_pairwise_keys swapped{};
  // Here addresses and nonces are passed in the other order and the pairwise cipher is 0x8 (TKIP).
  // The KCK and the first 16 TK bytes still match, so the derivation orders each pair itself. TK
  // grows to 32 bytes for this cipher.
  ASSERT_EQ(0, wpa_derive_ptk(pmk, 32, "Pairwise key expansion", spa.data(), aa.data(), snonce.data(), anonce.data(),
                              &swapped, 0x2, 0x8));
  EXPECT_EQ(32u, swapped.tk_len);
  EXPECT_EQ("b2360c79e9710fdd58bea93deaf06599db980afbc29c152855740a6ce5ae3827", hexOf(swapped.tk, 32));
  EXPECT_EQ(0, memcmp(ptk.kck, swapped.kck, 16));

  wpa_pairwise_keys suiteB{};
  ASSERT_EQ(0, wpa_derive_ptk(pmk, 32, "Pairwise key expansion", aa.data(), spa.data(), anonce.data(), snonce.data(),
                              &suiteB, 0x20000, 0x100));
  EXPECT_EQ(24u, suiteB.kck_len);
  EXPECT_EQ(32u, suiteB.kek_len);
  EXPECT_EQ(0, memcmp(ptk.kck, suiteB.kck, 16));  // the same PRF stream, longer cuts
  EXPECT_EQ(24, wpa_mic_length_for_akm(0x20000));
  EXPECT_EQ(16, wpa_mic_length_for_akm(0x2));
}

// The PMKID is checked against a direct HMAC-SHA1. The key MIC is checked per key descriptor
// version against HMAC-MD5 and HMAC-SHA1, cut to 16 bytes.
TEST(WpaSuitesDerivation, PmkidAndMic) {
  const Bytes pmk = hex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
  const Bytes aa = hex("a0a1a1a3a4a5");
  const Bytes spa = hex("b0b1b2b3b4b5");
  uint8_t pmkid[16];
  ASSERT_EQ(0, wpa_compute_pmkid(pmk.data(), pmk.size(), aa.data(), spa.data(), pmkid));
  // HMAC-SHA1(PMK, "PMK Name" || AA || SPA), first 16 bytes.
  const Bytes msg = hex("504d4b204e616d65a0a1a1a3a4a5b0b1b2b3b4b5");
  uint8_t full[20];
  ASSERT_EQ(0, crypto_hmac_sha1(pmk.data(), pmk.size(), msg.data(), msg.size(), full));
  EXPECT_EQ(hexOf(full, 16), hexOf(pmkid, 16));

  const Bytes kck = hex("0102030405060708090a0b0c0d0e0f10");
  const Bytes frame = hex("0103005f02030a0000000000000000000100");
  uint8_t mic[16];
  // ref has 20 bytes because HMAC-SHA1 writes 20; only 16 are compared.
  uint8_t ref[20];
  // Version 1 selects HMAC-MD5 and version 2 selects HMAC-SHA1. Versions 0, 3 and 4 with AKM 0x2
  // are refused with -1 below.
  ASSERT_EQ(0, wpa_compute_key_mic(kck.data(), 16, 0x2, 1, frame.data(), frame.size(), mic));
  ASSERT_EQ(0, crypto_hmac_md5(kck.data(), 16, frame.data(), frame.size(), ref));
  EXPECT_EQ(hexOf(ref, 16), hexOf(mic, 16));
  ASSERT_EQ(0, wpa_compute_key_mic(kck.data(), 16, 0x2, 2, frame.data(), frame.size(), mic));
  ASSERT_EQ(0, crypto_hmac_sha1(kck.data(), 16, frame.data(), frame.size(), ref));
  EXPECT_EQ(hexOf(ref, 16), hexOf(mic, 16));
  for (int version : {0, 3, 4}) EXPECT_EQ(-1, wpa_compute_key_mic(kck.data(), 16, 0x2, version, frame.data(), frame.size(), mic));
}

TEST(WpaSuitesNames, CipherAndKeyMgmtRows) {
  EXPECT_STREQ("CCMP", wpa_cipher_name(0x10));
  EXPECT_STREQ("CCMP+TKIP", wpa_cipher_name(0x18));
  // Names exist only for listed masks: 0x18 has a combined name, but 0x20 alone and 0x30 give
  // UNKNOWN.
  EXPECT_STREQ("UNKNOWN", wpa_cipher_name(0x20));
  EXPECT_STREQ("UNKNOWN", wpa_cipher_name(0x30));
  EXPECT_STREQ("GTK_NOT_USED", wpa_cipher_name(0x4000));
  EXPECT_EQ(32, wpa_cipher_key_length(0x8));
  EXPECT_EQ(6, wpa_cipher_rsc_length(0x200));
  EXPECT_EQ(0, wpa_cipher_rsc_length(0x800));
  EXPECT_EQ(10, wpa_cipher_driver_alg(0x200));
  // When the mask holds several ciphers, one selector is picked: 0x18 gives CCMP's, not TKIP's.
  // Under WPA (proto 1) GCMP 0x40 still gets the RSN OUI, and WEP 0x6 gets no selector (0).
  EXPECT_EQ(0x000fac04u, wpa_cipher_suite_selector(2, 0x18));
  EXPECT_EQ(0x0050f204u, wpa_cipher_suite_selector(1, 0x18));
  EXPECT_EQ(0x000fac08u, wpa_cipher_suite_selector(1, 0x40));
  EXPECT_EQ(0x000fac06u, wpa_cipher_suite_selector(2, 0x20));
  EXPECT_EQ(0u, wpa_cipher_suite_selector(2, 0x6));
  const Bytes cmac = hex("000fac06");
  // 0x20 builds selector 000fac06, yet that selector parses back to 0. GCMP's selector is known to
  // RSN parsing but not to WPA parsing.
  EXPECT_EQ(0, wpa_rsn_suite_to_cipher(cmac.data()));
  const Bytes gcmp = hex("000fac08");
  EXPECT_EQ(0, wpa_v1_suite_to_cipher(gcmp.data()));
  EXPECT_EQ(0x40, wpa_rsn_suite_to_cipher(gcmp.data()));

  // The name depends on proto: 1 adds WPA, 2 adds WPA2, 3 adds both. Proto 8 with PSK reads
  // WPA-PSK.
  EXPECT_STREQ("WPA/IEEE 802.1X/EAP", wpa_key_mgmt_name(0x1, 1));
  EXPECT_STREQ("WPA2/IEEE 802.1X/EAP", wpa_key_mgmt_name(0x1, 2));
  EXPECT_STREQ("WPA2+WPA/IEEE 802.1X/EAP", wpa_key_mgmt_name(0x1, 3));
  EXPECT_STREQ("WPA2-PSK+WPA-PSK", wpa_key_mgmt_name(0x2, 3));
  EXPECT_STREQ("WPA-PSK", wpa_key_mgmt_name(0x2, 8));
  EXPECT_STREQ("IEEE 802.1X (no WPA)", wpa_key_mgmt_name(0x8, 2));
  EXPECT_STREQ("UNKNOWN", wpa_key_mgmt_name(0x20, 2));
  EXPECT_STREQ("WPA2-EAP-SUITE-B-192", wpa_key_mgmt_name(0x20000, 2));
  EXPECT_EQ(0x000fac02u, wpa_akm_suite_selector(2, 0x2));
  // Under proto 8, PSK has no AKM selector, while 0x1 takes RSN's 000fac01.
  EXPECT_EQ(0u, wpa_akm_suite_selector(8, 0x2));
  EXPECT_EQ(0x000fac01u, wpa_akm_suite_selector(8, 0x1));
  EXPECT_EQ(0x0050f201u, wpa_akm_suite_selector(1, 0x1));

  // From 0x218 the pairwise choice is 0x200. The second argument decides whether 0x1 alone may be
  // chosen: with 1 it is returned, with 0 the result is -1.
  EXPECT_EQ(0x200, wpa_choose_pairwise_cipher(0x218, 0));
  EXPECT_EQ(0x8, wpa_choose_pairwise_cipher(0x9, 1));
  EXPECT_EQ(0x1, wpa_choose_pairwise_cipher(0x1, 1));
  EXPECT_EQ(-1, wpa_choose_pairwise_cipher(0x1, 0));
  // In the group choice, 0x4000 (GTK_NOT_USED) wins over 0x8. WEP-only 0x6 has no acceptable group
  // and gives -1.
  EXPECT_EQ(0x4000, wpa_choose_group_cipher(0x4008));
  EXPECT_EQ(-1, wpa_choose_group_cipher(0x6));

  // Equal elements compare as 0 and different ones as -1. Two empty null elements also give -1,
  // not equal.
  EXPECT_EQ(0, wpa_compare_elements(0, cmac.data(), 4, cmac.data(), 4));
  EXPECT_EQ(-1, wpa_compare_elements(0, cmac.data(), 4, gcmp.data(), 4));
  EXPECT_EQ(-1, wpa_compare_elements(0, nullptr, 0, nullptr, 0));
}

// Words are split on spaces or tabs and matched case-sensitively, so "ccmp" fails. One unknown
// word fails the whole list with -1, and an empty text gives mask 0.
TEST(WpaSuitesNames, CipherLists) {
  struct Case {
    const char* text;
    int mask;
  } cases[] = {
      {"CCMP TKIP", 0x18},  {"CCMP\tTKIP  NONE", 0x19}, {"", 0},          {"ccmp", -1},
      {"WEP40 WEP104", 0x6}, {"GTK_NOT_USED", 0x4000},  {"CCMP FOO", -1}, {"CCMP-256 GCMP-256 GCMP", 0x340},
  };
  for (const Case& c : cases) EXPECT_EQ(c.mask, wpa_parse_cipher_list(c.text)) << c.text;

  char buf[50];
  // The return value is the number of characters written, without the terminator: "CCMP TKIP" is
  // 9.
  EXPECT_EQ(9, wpa_write_cipher_list(buf, buf + sizeof buf, 0x18, " "));
  EXPECT_STREQ("CCMP TKIP", buf);
  // 0x4006 holds only WEP and GTK_NOT_USED bits, none of which this writer names, so nothing is
  // written and it returns 0.
  EXPECT_EQ(0, wpa_write_cipher_list(buf, buf + sizeof buf, 0x4006, " "));
  // Nine bytes of room leave no space for the terminator after 9 characters, so the write fails.
  EXPECT_EQ(-1, wpa_write_cipher_list(buf, buf + 9, 0x18, " "));
  // The output order is fixed by the writer, not by the mask, and WEP40 (0x2) inside 0x35b is
  // skipped. 8+1+8+1+4+1+4+1+4+1+4 = 37.
  EXPECT_EQ(37, wpa_write_cipher_list(buf, buf + sizeof buf, 0x35b, "+"));
  EXPECT_STREQ("CCMP-256+GCMP-256+CCMP+GCMP+TKIP+NONE", buf);
}

}  // namespace
