// The registrar side of the registration protocol against the enrollee side, run to run: the
// PIN list and its binding, the password halves proven on both sides, each message's failure,
// new access-point settings in M8 and the access point's current settings learned from M7.
#include "wps/wps_registrar.h"

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/os.h"
#include "wps/wps_common.h"
#include "wps/wps_enrollee.h"
#include "wps/wps_run.h"
#include "wps_device.h"
#include "wps_test_ap.h"
#include "wps_test_registrar.h"

namespace {

using wpstest::apM7;
using wpstest::Bytes;
using wpstest::doneMsg;
using wpstest::toBytes;
using wpstest::WpsDevice;

// Names a message for pump's trace. The three operation codes are named by themselves; any other
// message is named by the Message Type attribute of its parsed body. kNames follows the type
// values from WPS_M1 to WPS_M8, nine entries with M2D between M2 and M3. A type outside that range
// shows as "MSG" plus its number, and a body that fails to parse or has no type shows as "MSG?".
std::string msgName(int op, const Bytes& msg) {
  switch (op) {
    case WSC_ACK: return "ACK";
    case WSC_NACK: return "NACK";
    case WSC_DONE: return "DONE";
    default: break;
  }
  wps_parse_result attr;
  if (wps_parse_attributes(msg.data(), msg.size(), &attr) || !attr.msg_type) return "MSG?";
  static const char* const kNames[] = {"M1", "M2", "M2D", "M3", "M4", "M5", "M6", "M7", "M8"};
  const int type = attr.msg_type[0];
  return type >= WPS_M1 && type <= WPS_M8 ? kNames[type - WPS_M1] : "MSG" + std::to_string(type);
}

// Optional interventions in pump; a hook left empty is skipped.
struct Hooks {
  // Called before the enrollee builds its next message.
  std::function<void(wps_run* enrollee)> beforeEnrollee;
  // May change a message on its way to the registrar.
  std::function<void(const std::string& name, Bytes& msg)> toRegistrar;
  // Stands in for the enrollee when it returns true, with the reply it sends instead.
  std::function<bool(const std::string& name, const Bytes& msg, int* op, Bytes* reply)> apEnrollee;
};

// Passes the messages between the two runs. The trace names each message by its sender ("E:"
// or "R:"), "!" when its receiver failed, "." when it finished the receiver's run; it ends after
// a WSC_NACK or WSC_Done, or with "(none)" when the side to send has nothing.
std::string pump(wps_run* e, wps_run* r, const Hooks& hooks = {}) {
  std::string trace;
  // The enrollee speaks first, with M1.
  bool fromE = true;
  // Set when apEnrollee supplied a reply in msg and op, so the next pass sends that reply instead
  // of asking the enrollee's run for a message.
  bool have = false;
  int op = 0;
  Bytes msg;
  // The bound stops an exchange that never reaches NACK or Done; a full exchange from M1 to DONE
  // takes ten messages.
  for (int step = 0; step < 30; step++) {
    if (!have) {
      if (fromE && hooks.beforeEnrollee) hooks.beforeEnrollee(e);
      wpa_bytebuf* out = wps_run_get_msg(fromE ? e : r, &op);
      // A side with nothing to send ends the trace. For example, after the registrar silently
      // drops a bad M1 the trace is "E:M1! (none)".
      if (!out) return trace + " (none)";
      msg = toBytes(out);
      wpa_bytebuf_release(out);
    }
    have = false;
    const std::string name = msgName(op, msg);
    trace += (trace.empty() ? "" : " ") + std::string(fromE ? "E:" : "R:") + name;
    if (fromE && hooks.toRegistrar) hooks.toRegistrar(name, msg);
    // When the hook takes the registrar's message, the enrollee's run never processes it, and the
    // hook's reply goes straight back to the registrar as if the enrollee sent it.
    if (!fromE && hooks.apEnrollee && hooks.apEnrollee(name, msg, &op, &msg)) {
      fromE = true;
      have = true;
      continue;
    }
    // A failed or finished result only marks the trace. Only a NACK or Done message stops the
    // loop, so a side that has just failed may still be asked for its next message.
    const int res = wps_run_process(fromE ? r : e, op, msg.data(), msg.size());
    if (res == WPS_FAILURE) trace += "!";
    if (res == WPS_DONE) trace += ".";
    if (op == WSC_NACK || op == WSC_DONE) break;
    fromE = !fromE;
  }
  return trace;
}

// Drops every attribute of the type from a message.
void removeAttr(Bytes& msg, uint16_t type) {
  // Walks type-length-value records, each with a two-octet big-endian type and a two-octet
  // big-endian length, and copies every record of another type. For example, a matching record
  // with length 3 spans 7 octets and is skipped whole. A trailing fragment shorter than a header
  // is dropped.
  Bytes out;
  for (size_t pos = 0; pos + 4 <= msg.size();) {
    const size_t len = static_cast<size_t>(msg[pos + 2] << 8 | msg[pos + 3]);
    if ((msg[pos] << 8 | msg[pos + 1]) != type) out.insert(out.end(), msg.begin() + pos, msg.begin() + pos + 4 + len);
    pos += 4 + len;
  }
  msg = out;
}

// Each test drives one enrollee run, e, against one registrar run, r. start creates both runs, and
// finish or TearDown frees them.
class WpsRegistrar : public ::testing::Test {
 protected:
  WpsDevice station{1};
  WpsDevice registrar{2, true};
  wps_run* e = nullptr;
  wps_run* r = nullptr;

  void TearDown() override {
    wps_run_free(e);
    wps_run_free(r);
    // One test moves the relative clock forward to expire a PIN; without this reset, later tests
    // would see the moved clock.
    wpa_os_reset_clock_offsets();
  }

  // The enrollee run uses the station unless another device is given. A null newSettings gives the
  // registrar no new settings, and the last test shows the registrar then learns the access
  // point's settings from M7.
  void start(const std::string& enrolleePin, const wps_cred_record* newSettings = nullptr, bool pbc = false,
             WpsDevice* enrollee = nullptr) {
    wps_run_config ec = {};
    ec.wps = enrollee ? &enrollee->ctx : &station.ctx;
    ec.pin = reinterpret_cast<const uint8_t*>(enrolleePin.data());
    ec.pin_len = enrolleePin.size();
    ec.pbc = pbc;
    e = wps_run_create(&ec);
    wps_run_config rc = {};
    rc.wps = &registrar.ctx;
    rc.registrar = 1;
    rc.new_ap_settings = newSettings;
    r = wps_run_create(&rc);
    ASSERT_TRUE(e && r);
  }
  // A null address and UUID add a PIN that any enrollee may use; the tests call this a wildcard. A
  // timeout of 0 is used wherever expiry is not under test.
  void addPin(const char* pin, int timeout = 0) {
    ASSERT_EQ(0, wps_registrar_add_pin(registrar.ctx.registrar, nullptr, nullptr,
                                       reinterpret_cast<const uint8_t*>(pin), strlen(pin), timeout));
  }
  // Frees both runs mid-test so the PIN list can be checked after a run's end, and nulls the
  // pointers so TearDown does not free them again.
  void finish() {
    wps_run_free(e);
    wps_run_free(r);
    e = r = nullptr;
  }
};

TEST_F(WpsRegistrar, RightPinProvesBothHalvesAndIsUsedUp) {
  addPin("12345670");
  addPin("12345670");  // a second wildcard replaces the first
  // pins() summarises the registrar's PIN list; an empty string means no PIN is left.
  EXPECT_EQ("1/0", registrar.pins());
  start("12345670");
  // A station's M7 holds no access-point settings: the registrar ends with WSC_NACK.
  EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:M7 R:NACK!", pump(e, r));
  EXPECT_EQ("fail msg=11 config_error=0 indication=0", registrar.joined());
  EXPECT_EQ("fail msg=11 config_error=0 indication=0", station.joined());
  // Once both halves are proven the PIN is gone, even before the runs are freed and although the
  // run ends in NACK.
  EXPECT_EQ("", registrar.pins());
  EXPECT_EQ(0, r->pin_half_proven);
  finish();
  EXPECT_EQ("", registrar.pins());
}

// Each PIN shares at most one half with the registrar's "12345670". In "99995670" the first half
// differs, so the station rejects M4 and the PIN stays. In "12349995" only the second half
// differs, so the station rejects M6 after the registrar has proven its first half.
TEST_F(WpsRegistrar, WrongPinHalves) {
  struct Case {
    const char* enrolleePin;
    std::string trace;
    std::string stationNotices;
    std::string registrarNotices;
    std::string pinsAfter;
  };
  const Case cases[] = {
      {"99995670", "E:M1 R:M2 E:M3 R:M4 E:NACK!", "pwauth part=1; fail msg=8 config_error=18 indication=0",
       "fail msg=8 config_error=18 indication=0", "2/0"},
      // The registrar proved its first half with M6: the PIN is gone after a failed second half.
      {"12349995", "E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:NACK!", "pwauth part=2; fail msg=10 config_error=18 indication=0",
       "fail msg=10 config_error=18 indication=0", ""},
  };
  // Lists and notices are cleared for each case so that the previous case's PIN or notices do not
  // carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enrolleePin);
    station.notices.clear();
    registrar.notices.clear();
    wps_registrar_clear_lists(registrar.ctx.registrar);
    addPin("12345670");
    start(c.enrolleePin);
    EXPECT_EQ(c.trace, pump(e, r));
    EXPECT_EQ(c.stationNotices, station.joined());
    EXPECT_EQ(c.registrarNotices, registrar.joined());
    finish();
    EXPECT_EQ(c.pinsAfter, registrar.pins());
  }
}

TEST_F(WpsRegistrar, EachIncomingMessageFailure) {
  struct Case {
    const char* name;
    std::function<void(wps_run*)> before;
    std::function<void(const std::string&, Bytes&)> edit;
    std::string trace;
    std::string registrarNotices;
    std::string stationNotices;
    std::string pinsAfter;
  };
  // Flips one bit of the enrollee's secret nonce while its run is in the given state, just before
  // it builds M5 or M7. The E-S1 or E-S2 it then reveals no longer matches the hash sent in M3. An
  // offset of 0 hits the first nonce; WPS_SECRET_NONCE_LEN hits the second.
  auto flipSnonce = [](int state, size_t at) {
    return [state, at](wps_run* run) {
      if (run->state == state) run->snonce[at] ^= 1;
    };
  };
  // Applies the edit to the named message only.
  auto editOf = [](const char* which, std::function<void(Bytes&)> f) {
    return [which, f](const std::string& name, Bytes& msg) {
      if (name == which) f(msg);
    };
  };
  // For a malformed M1, or an M3 without its nonce or of an unknown type, the registrar fails
  // without replying and keeps the PIN. Authenticator and hash failures instead draw a NACK.
  const Case cases[] = {
      {"M1 without OS Version", nullptr, editOf("M1", [](Bytes& m) { removeAttr(m, WPS_ATTR_OS_VERSION); }),
       "E:M1! (none)", "", "", "1/0"},
      {"M3 with a wrong Authenticator", nullptr, editOf("M3", [](Bytes& m) { m.back() ^= 1; }),
       "E:M1 R:M2 E:M3 R:NACK!", "fail msg=7 config_error=0 indication=0", "fail msg=7 config_error=0 indication=0",
       "2/0"},
      {"M3 without E-Hash2", nullptr, editOf("M3", [](Bytes& m) { removeAttr(m, WPS_ATTR_E_HASH2); }),
       "E:M1 R:M2 E:M3 R:NACK!", "fail msg=7 config_error=0 indication=0", "fail msg=7 config_error=0 indication=0",
       "2/0"},
      {"M3 with another Registrar Nonce", nullptr,
       editOf("M3", [](Bytes& m) { removeAttr(m, WPS_ATTR_REGISTRAR_NONCE); }), "E:M1 R:M2 E:M3! (none)", "", "",
       "2/0"},
      {"M5 revealing another E-S1", flipSnonce(WPS_E_SEND_M5, 0), nullptr, "E:M1 R:M2 E:M3 R:M4 E:M5 R:NACK!",
       "pwauth part=1; fail msg=9 config_error=18 indication=0", "fail msg=9 config_error=18 indication=0", "2/0"},
      {"M5 with a wrong Authenticator", nullptr, editOf("M5", [](Bytes& m) { m.back() ^= 1; }),
       "E:M1 R:M2 E:M3 R:M4 E:M5 R:NACK!", "fail msg=9 config_error=0 indication=0",
       "fail msg=9 config_error=0 indication=0", "2/0"},
      // A wrong second half removes the PIN, so it cannot be tried again.
      {"M7 revealing another E-S2", flipSnonce(WPS_E_SEND_M7, WPS_SECRET_NONCE_LEN), nullptr,
       "E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:M7 R:NACK!", "pwauth part=2; fail msg=11 config_error=18 indication=0",
       "fail msg=11 config_error=18 indication=0", ""},
      {"unknown message type", nullptr, editOf("M3", [](Bytes& m) { m[9] = 0x30; }), "E:M1 R:M2 E:M3! (none)", "", "", "2/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station.notices.clear();
    registrar.notices.clear();
    wps_registrar_clear_lists(registrar.ctx.registrar);
    addPin("12345670");
    start("12345670");
    Hooks hooks;
    hooks.beforeEnrollee = c.before;
    hooks.toRegistrar = c.edit;
    EXPECT_EQ(c.trace, pump(e, r, hooks));
    EXPECT_EQ(c.registrarNotices, registrar.joined());
    EXPECT_EQ(c.stationNotices, station.joined());
    finish();
    EXPECT_EQ(c.pinsAfter, registrar.pins());
  }
}

// Each case leaves the registrar without a PIN it can use for this run: a push-button enrollee, an
// empty list, or an expired PIN. Every case gets M2D.
TEST_F(WpsRegistrar, PushButtonExpiredAndMissingPinsGetM2D) {
  struct Case {
    const char* name;
    bool pbc;
    const char* pin;  // null: no PIN added
    int expiresIn;
    int64_t advance;
  };
  const Case cases[] = {
      {"push button", true, "12345670", 0, 0},
      {"no PIN", false, nullptr, 0, 0},
      {"expired PIN", false, "12345670", 10, 11000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    station.notices.clear();
    wps_registrar_clear_lists(registrar.ctx.registrar);
    if (c.pin) addPin(c.pin, c.expiresIn);
    // Only the expired case moves the clock, so that its PIN's timeout has passed when the run
    // starts.
    wpa_os_advance_rel_time(c.advance);
    start("12345670", nullptr, c.pbc);
    // The station acknowledges M2D; an acknowledgement fails the registrar's run.
    EXPECT_EQ("E:M1 R:M2D E:ACK! (none)", pump(e, r));
    EXPECT_EQ("m2d", station.joined());
    finish();
  }
}

// Both enrollees fail the first half against one wildcard PIN. pins() shows the PIN while each run
// is live, and after the second run is freed the list is empty.
TEST_F(WpsRegistrar, TwoEnrolleesBindOneWildcardPin) {
  WpsDevice second(3);
  addPin("12345670");
  start("99995670");
  EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:NACK!", pump(e, r));
  EXPECT_EQ("2/1", registrar.pins());
  finish();
  EXPECT_EQ("2/0", registrar.pins());
  start("99995670", nullptr, false, &second);
  EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:NACK!", pump(e, r));
  EXPECT_EQ("3/1", registrar.pins());
  finish();
  EXPECT_EQ("", registrar.pins());
  // A PIN bound to a UUID is found only by that enrollee; invalidating it removes it.
  ASSERT_EQ(0, wps_registrar_add_pin(registrar.ctx.registrar, nullptr, second.ctx.uuid,
                                     reinterpret_cast<const uint8_t*>("12345670"), 8, 0));
  // The PIN is bound to the second device, so the station's UUID finds nothing and both calls
  // return -1.
  EXPECT_EQ(-1, wps_registrar_invalidate_pin(registrar.ctx.registrar, station.ctx.uuid));
  EXPECT_EQ(-1, wps_registrar_unlock_pin(registrar.ctx.registrar, station.ctx.uuid));
  EXPECT_EQ(0, wps_registrar_invalidate_pin(registrar.ctx.registrar, second.ctx.uuid));
  EXPECT_EQ("", registrar.pins());
}

// Runs once with a correct Done and once with a Done carrying a changed Enrollee Nonce.
TEST_F(WpsRegistrar, NewSettingsGoOutInM8AndBecomeTheCredential) {
  wps_cred_record settings =
      wpstest::credentialRecord("newlab", WPS_AUTH_WPA2PSK, WPS_ENCR_AES, "new lab passphrase");
  const Bytes apSettings = wpstest::credential("aplab", 0x0022, 0x000c, "current passphrase");
  for (bool wrongNonce : {false, true}) {
    SCOPED_TRACE(wrongNonce);
    registrar.notices.clear();
    registrar.creds.clear();
    wps_registrar_clear_lists(registrar.ctx.registrar);
    addPin("12345670");
    start("12345670", &settings);
    Hooks hooks;
    Bytes m7;
    hooks.toRegistrar = [&](const std::string& name, Bytes& msg) {
      // The station's M7 is replaced by one built with e's keys over the registrar's last message
      // (M6), carrying apSettings, so the registrar sees an access point as enrollee.
      if (name == "M7") msg = m7 = apM7(e, r->last_msg, apSettings.data(), apSettings.size());
    };
    Bytes m8Settings;
    // Plays the access point: it takes M8 in place of the station's run, checks and decrypts it
    // with e's keys, and answers with Done.
    hooks.apEnrollee = [&](const std::string& name, const Bytes& msg, int* op, Bytes* reply) {
      if (name != "M8") return false;
      // The Authenticator covers the previous message plus M8. e's run never saw the replaced M7,
      // so it is set as the previous message here.
      wpstest::useAsPrevious(e, m7.data(), m7.size());
      wps_parse_result attr;
      EXPECT_EQ(0, wps_parse_attributes(msg.data(), msg.size(), &attr));
      EXPECT_EQ(0, wps_check_authenticator(e, attr.authenticator, msg.data(), msg.size()));
      wpa_bytebuf* plain = wps_decrypt_encr_settings(e, attr.encr_settings, attr.encr_settings_len);
      EXPECT_TRUE(plain);
      if (plain) m8Settings = toBytes(plain);
      wpa_bytebuf_release_clear(plain);
      *op = WSC_DONE;
      *reply = doneMsg(e, wrongNonce);
      return true;
    };
    if (!wrongNonce) {
      EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:M7 R:M8 E:DONE.", pump(e, r, hooks));
      EXPECT_EQ("cred newlab; success", registrar.joined());
      ASSERT_EQ(1u, registrar.creds.size());
      EXPECT_EQ(std::string("new lab passphrase"),
                std::string(reinterpret_cast<const char*>(registrar.creds[0].key), registrar.creds[0].key_len));
      EXPECT_EQ(WPS_AUTH_WPA2PSK, registrar.creds[0].auth_type);
      EXPECT_EQ(WPS_ENCR_AES, registrar.creds[0].encr_type);
      EXPECT_EQ(0, memcmp(registrar.creds[0].mac_addr, "\x02\0\0\0\0\x01", 6));  // M7's address
      // After a good Done, the registrar's next message is an ACK.
      int op = 0;
      wpa_bytebuf* ack = wps_run_get_msg(r, &op);
      EXPECT_EQ(WSC_ACK, op);
      wpa_bytebuf_release(ack);
      ASSERT_TRUE(registrar.ctx.registrar->devices);
      EXPECT_STREQ("station", registrar.ctx.registrar->devices->dev.device_name);
    } else {
      // The changed Enrollee Nonce makes the registrar reject Done.
      EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:M7 R:M8 E:DONE!", pump(e, r, hooks));
      EXPECT_EQ("fail msg=15 config_error=0 indication=0", registrar.joined());
    }
    // The decrypted M8: the AP settings of the new credential, then the Key Wrap Authenticator.
    wps_parse_result s;
    // The hook filled m8Settings in both branches, since M8 went out before Done was checked.
    ASSERT_EQ(0, wps_parse_attributes(m8Settings.data(), m8Settings.size(), &s));
    wps_cred_record sent;
    ASSERT_EQ(0, wps_cred_from_credential(&s, &sent));
    EXPECT_EQ("newlab", std::string(reinterpret_cast<const char*>(sent.ssid), sent.ssid_len));
    EXPECT_EQ(0x0020, sent.auth_type);
    EXPECT_TRUE(s.key_wrap_auth);
    finish();
  }
}

// Without new settings, the registrar reads the access point's settings from M7 and reports them
// as a credential, yet its run still ends with NACK.
TEST_F(WpsRegistrar, WithoutNewSettingsTheAccessPointsSettingsAreLearned) {
  addPin("12345670");
  start("12345670");
  const Bytes apSettings = wpstest::credential("aplab", 0x0022, 0x000c, "current passphrase");
  Hooks hooks;
  hooks.toRegistrar = [&](const std::string& name, Bytes& msg) {
    if (name == "M7") msg = apM7(e, r->last_msg, apSettings.data(), apSettings.size());
  };
  EXPECT_EQ("E:M1 R:M2 E:M3 R:M4 E:M5 R:M6 E:M7 R:NACK!", pump(e, r, hooks));
  EXPECT_EQ("cred aplab; fail msg=11 config_error=0 indication=0", registrar.joined());
  ASSERT_EQ(1u, registrar.creds.size());
  // Reduced to the strongest type offered; the raw Credential holds the settings.
  EXPECT_EQ(WPS_AUTH_WPA2PSK, registrar.creds[0].auth_type);
  EXPECT_EQ(WPS_ENCR_AES, registrar.creds[0].encr_type);
  // rawCreds holds the whole Credential attribute, whose 4-octet type and length header is skipped
  // before parsing its contents.
  const Bytes& raw = registrar.rawCreds[0];
  ASSERT_GE(raw.size(), 4u);
  EXPECT_EQ(0x10, raw[0]);
  EXPECT_EQ(0x0E, raw[1]);
  wps_parse_result inner;
  ASSERT_EQ(0, wps_parse_attributes(raw.data() + 4, raw.size() - 4, &inner));
  ASSERT_TRUE(inner.network_key);
  EXPECT_EQ("current passphrase", std::string(reinterpret_cast<const char*>(inner.network_key), inner.network_key_len));
  // The PIN is consumed here as in the first test.
  EXPECT_EQ("", registrar.pins());
}

}  // namespace
