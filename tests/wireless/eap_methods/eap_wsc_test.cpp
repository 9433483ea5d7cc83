// EAP-WSC: the role from the identity, the phase1 settings, fragmentation and reassembly, and an
// enrollee against the registrar through two method instances, the test relaying the payloads.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"
#include "wireless/eap_peer/eapol_stub.h"
#include "wireless/wps/wps_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
using supptest::EapolStub;
using wpstest::WpsDevice;

const char kEnrollee[] = "WFA-SimpleConfig-Enrollee-1-0";
const char kRegistrar[] = "WFA-SimpleConfig-Registrar-1-0";

// One EAP-WSC instance on an EAP peer of its own, with the network's identity, phase1 and
// fragment size.
struct WscSide {
  std::string identity;
  std::string phase1;
  eap_peer_config config{};
  std::unique_ptr<EapolStub> stub;
  const eap_method_desc* method = nullptr;
  void* priv = nullptr;
  eap_method_result ret{};
  uint8_t id = 1;

  WscSide(WpsDevice* dev, const std::string& ident, const std::string& p1, int fragmentSize)
      : identity(ident), phase1(p1) {
    // The config keeps pointers into this object's identity and phase1 strings, so those two
    // fields are declared before config and must outlive the method instance that reads them.
    config.identity = reinterpret_cast<uint8_t*>(identity.data());
    config.identity_len = identity.size();
    config.phase1 = phase1.data();
    config.fragment_size = fragmentSize;
    stub = std::make_unique<EapolStub>(&config);
    // A null device leaves the peer without a WPS context; the last check of the first test shows
    // init then returns no state, even for a valid enrollee identity and PIN.
    stub->sm->wps = dev ? &dev->ctx : nullptr;
    method = eap_find_method(EAP_VENDOR_WFA, EAP_WFA_TYPE_WSC);
    // If the method is not registered, priv stays null, and the tests read a null priv as "no
    // instance made".
    if (method) priv = method->init(stub->sm);
  }
  ~WscSide() {
    // Deinit runs in the destructor body, before the stub and the strings it points into are
    // destroyed.
    if (priv) method->deinit(stub->sm, priv);
  }

  // The request's payload (op code, flags, ...) in; the response's payload out, empty when none.
  Bytes process(const Bytes& payload) {
    // Twelve octets of header: code, identifier, two length octets, then the expanded type, three
    // vendor octets and four vendor-type octets. The response's payload is taken from the same
    // offset 12.
    Bytes req = {EAP_CODE_REQUEST, id, 0, 0, 254, 0x00, 0x37, 0x2a, 0, 0, 0, 1};
    req.insert(req.end(), payload.begin(), payload.end());
    // The length is written only after the payload is appended, so it covers header and payload:
    // the payload {WSC_START, 0} gives 14, so req[2] is 0 and req[3] is 14.
    req[2] = static_cast<uint8_t>(req.size() >> 8);
    req[3] = static_cast<uint8_t>(req.size());
    wpa_bytebuf* in = wpa_bytebuf_from_data(req.data(), req.size());
    // The result is cleared before each call so that ignore and methodState describe only this
    // request.
    ret = {};
    wpa_bytebuf* out = method->process(stub->sm, priv, &ret, in);
    wpa_bytebuf_release(in);
    Bytes resp;
    if (out) {
      EXPECT_EQ(EAP_CODE_RESPONSE, out->data[0]);
      EXPECT_EQ(id, out->data[1]);
      // The response's own length field must equal the octets actually used in its buffer.
      EXPECT_EQ(out->used, static_cast<size_t>(out->data[2] << 8 | out->data[3]));
      resp.assign(out->data + 12, out->data + out->used);
    }
    wpa_bytebuf_release(out);
    // Each request gets a new identifier, and the next response must echo it.
    id++;
    return resp;
  }
};

class EapWsc : public ::testing::Test {
 protected:
  // Every test registers the methods afresh, and TearDown unregisters them, so each test starts
  // from an empty registry.
  void SetUp() override { ASSERT_EQ(0, eap_register_all_methods()); }
  void TearDown() override { eap_methods_unregister_all(); }
};

TEST_F(EapWsc, RoleFromIdentityAndSettingsFromPhase1) {
  WpsDevice dev(1, true);
  const std::string hash40(40, 'a');
  struct Case {
    const char* identity;
    std::string phase1;
    bool made;
  };
  const Case cases[] = {
      {kEnrollee, "pin=12345670", true},
      {kEnrollee, "pbc=1", true},
      {kEnrollee, "pin=nfc-pw", true},
      {kEnrollee, "dev_pw_id=7", true},
      {kEnrollee, "pin=1", true},  // any PIN text as it stands, no checksum here
      {kEnrollee, "", false},
      {kEnrollee, "dev_pw_id=5", false},
      {"WFA-SimpleConfig-Enrollee-1-0x", "pin=12345670", false},
      {"WFA-SimpleConfig-Enrollee-1-", "pin=12345670", false},
      {kEnrollee, "pbc=1 pkhash=" + hash40, true},
      {kEnrollee, "pbc=1 pkhash=" + hash40 + "a", false},
      {kEnrollee, "pbc=1 pkhash=" + std::string(39, 'a') + "g", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK new_encr=CCMP new_key=6b6b6b6b6b6b6b6b", true},
      {kRegistrar, "pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK new_encr=CCMP", true},
      {kRegistrar, "pin=12345670 new_ssid=6e65776c616 new_auth=WPA2PSK new_encr=CCMP", false},
      {kRegistrar, "pin=12345670 new_ssid=" + std::string(66, '6') + " new_auth=OPEN new_encr=NONE", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65 new_auth=SHARED new_encr=CCMP", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65 new_auth=OPEN", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65 new_auth=OPEN new_encr=WEP", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65 new_auth=WPAPSK new_encr=TKIP new_key=6b6", false},
      {kRegistrar, "pin=12345670 new_ssid=6e65 new_auth=WPAPSK new_encr=TKIP new_key=" + std::string(130, '6'), false},
  };
  // Every case builds and destroys an instance on the same device, so the registrar cases leave
  // their PINs on dev, which the check after the loop reads.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.identity) + " / " + c.phase1);
    WscSide side(&dev, c.identity, c.phase1, 0);
    EXPECT_EQ(c.made, side.priv != nullptr);
    if (c.made) {
      // Each instance that is made sets the peer state machine's ClientTimeout to 30.
      EXPECT_EQ(30, side.stub->sm->ClientTimeout);
    }
  }
  // A registrar instance adds its PIN as a wildcard (which replaces an unbound one).
  EXPECT_EQ("1/0", dev.pins());
  WscSide noContext(nullptr, kEnrollee, "pin=12345670", 0);
  EXPECT_FALSE(noContext.priv);
}

TEST_F(EapWsc, FragmentsOfTheOutgoingMessage) {
  WpsDevice dev(1);
  WscSide whole(&dev, kEnrollee, "pin=12345670", 0);
  // The payload is an op code and a flags octet; anything other than WSC_Start to a fresh enrollee
  // is ignored with no response.
  EXPECT_TRUE(whole.process({WSC_ACK, 0}).empty());  // only WSC_Start starts an enrollee
  EXPECT_EQ(1, whole.ret.ignore);
  const Bytes m1 = whole.process({WSC_START, 0});
  ASSERT_GT(m1.size(), 100u);
  EXPECT_EQ(WSC_MSG, m1[0]);
  EXPECT_EQ(0, m1[1]);
  // len counts M1 without its op code and flags octets; an M1 of 300 octets gives a len of 298.
  const size_t len = m1.size() - 2;

  // Room for the message and two octets of header goes whole; one octet less takes two fragments.
  WscSide fits(&dev, kEnrollee, "pin=12345670", static_cast<int>(len + 2));
  const Bytes one = fits.process({WSC_START, 0});
  EXPECT_EQ(len + 2, one.size());
  EXPECT_EQ(0, one[1]);
  // With len + 1, the first fragment spends four octets on op code, flags 0x03 and the two-octet
  // total length, so it carries len - 3 octets of message. The second fragment carries the last 3
  // octets plus op code and flags, 5 octets in all.
  WscSide cut(&dev, kEnrollee, "pin=12345670", static_cast<int>(len + 1));
  const Bytes first = cut.process({WSC_START, 0});
  ASSERT_EQ(len + 1, first.size());
  EXPECT_EQ(WSC_MSG, first[0]);
  EXPECT_EQ(0x03, first[1]);
  // The length field announces the whole message, not just this fragment's share.
  EXPECT_EQ(len, static_cast<size_t>(first[2] << 8 | first[3]));
  EXPECT_EQ(EAP_METHOD_MAY_CONT, cut.ret.methodState);
  EXPECT_TRUE(cut.process({WSC_MSG, 0}).empty());  // only WSC_FRAG_ACK while a fragment is out
  EXPECT_EQ(1, cut.ret.ignore);
  const Bytes second = cut.process({WSC_FRAG_ACK, 0});
  ASSERT_EQ(5u, second.size());
  EXPECT_EQ(0, second[1]);

  // A fragment size below 64 counts as 64.
  WscSide tiny(&dev, kEnrollee, "pin=12345670", 10);
  EXPECT_EQ(64u, tiny.process({WSC_START, 0}).size());
}

TEST_F(EapWsc, ReassemblyAndMalformedRequests) {
  WpsDevice dev(2, true);
  WscSide reg(&dev, kRegistrar, "pin=12345670", 0);
  ASSERT_TRUE(reg.priv);
  struct Case {
    const char* name;
    Bytes payload;
    Bytes answer;  // empty: ignored
  };
  // 0xc350 announces 50000 octets in total while only 3 are carried, so reassembly starts and the
  // instance answers with WSC_FRAG_ACK.
  Bytes big50000 = {WSC_MSG, 0x03, 0xc3, 0x50, 1, 2, 3};
  // The cases run in order on one instance: the early ones must leave no partial message, and the
  // last two build on the first fragment.
  const Case cases[] = {
      {"short payload", {WSC_MSG}, {}},
      {"length flag without a length", {WSC_MSG, 0x02, 0}, {}},
      {"op code out of range", {7, 0}, {}},
      {"WSC_Start to a running method", {WSC_START, 0}, {}},
      {"more fragments without a length", {WSC_MSG, 0x01, 1, 2}, {}},
      {"length above 50000", {WSC_MSG, 0x03, 0xc3, 0x51, 1}, {}},
      {"length below the octets carried", {WSC_MSG, 0x03, 0, 1, 1, 2}, {}},
      {"first fragment of 50000", big50000, {WSC_FRAG_ACK, 0}},
      {"another op code in the train", {WSC_NACK, 0x01, 4}, {}},
      {"next fragment", {WSC_MSG, 0x01, 4, 5}, {WSC_FRAG_ACK, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.answer, reg.process(c.payload));
    // A case that is ignored must set ignore, and a case that is answered must clear it.
    EXPECT_EQ(c.answer.empty() ? 1 : 0, reg.ret.ignore);
  }
  // A fragment beyond the announced length: the method fails and ignores it; the next request
  // is answered from the run, which has no message for it.
  Bytes over = {WSC_MSG, 0x01};
  over.resize(2 + 50000, 0);
  EXPECT_TRUE(reg.process(over).empty());
  EXPECT_EQ(1, reg.ret.ignore);
}

// Relays the two instances' payloads until one sends its last message, which the other still
// takes. The count of fragment acknowledgements and the largest payload are kept.
struct Relay {
  int fragAcks = 0;
  size_t largest = 0;
  std::string lastOps;

  void run(WscSide& enrollee, WscSide& registrar) {
    Bytes payload = {WSC_START, 0};
    WscSide* to = &enrollee;
    // Capping the loop at 200 steps keeps a pair that never finishes from hanging the test.
    for (int step = 0; step < 200; step++) {
      WscSide* other = to == &enrollee ? &registrar : &enrollee;
      const Bytes out = to->process(payload);
      // An empty response means the side ignored the payload or had nothing to send, so the run
      // ends there.
      if (out.empty()) return;
      largest = std::max(largest, out.size());
      if (out[0] == WSC_FRAG_ACK) fragAcks++;
      lastOps += std::to_string(out[0]);
      // The finishing side's last message still goes to the other side, whose answer is dropped.
      if (to->ret.methodState == EAP_METHOD_DONE) {
        other->process(out);
        return;
      }
      payload = out;
      to = other;
    }
  }
};

TEST_F(EapWsc, EnrolleeAgainstRegistrar) {
  struct Case {
    const char* name;
    std::string enrolleePhase1;
    int enrolleeFragment;
    int registrarFragment;
    std::string station;
    std::string registrar;
    std::string pins;  // after both instances are gone
  };
  // Both right-PIN cases expect this same text from the station and from the registrar.
  const std::string nack11 = "fail msg=11 config_error=0 indication=0";
  const Case cases[] = {
      {"right PIN, small fragments from the enrollee", "pin=12345670", 100, 1400, nack11, nack11, ""},
      {"right PIN, small fragments from the registrar", "pin=12345670", 1400, 100, nack11, nack11, ""},
      {"wrong first half", "pin=99995670", 100, 100, "pwauth part=1; fail msg=8 config_error=18 indication=0",
       "fail msg=8 config_error=18 indication=0", "2/0"},
      {"wrong second half", "pin=12349995", 1400, 1400, "pwauth part=2; fail msg=10 config_error=18 indication=0",
       "fail msg=10 config_error=18 indication=0", ""},
      {"push button gets M2D", "pbc=1", 1400, 1400, "m2d", "", "1/0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WpsDevice station(1);
    WpsDevice registrar(2, true);
    Relay relay;
    {
      WscSide e(&station, kEnrollee, c.enrolleePhase1, c.enrolleeFragment);
      WscSide r(&registrar, kRegistrar, "pin=12345670", c.registrarFragment);
      ASSERT_TRUE(e.priv && r.priv);
      relay.run(e, r);
      EXPECT_EQ(c.station, station.joined());
      EXPECT_EQ(c.registrar, registrar.joined());
      // No relayed payload may exceed the larger of the two fragment sizes; with 1400 and 100,
      // that bound is 1400.
      EXPECT_LE(relay.largest, static_cast<size_t>(std::max(c.enrolleeFragment, c.registrarFragment)));
      // Fragment acknowledgements must appear exactly when one side uses 100-octet fragments.
      EXPECT_EQ(c.enrolleeFragment == 100 || c.registrarFragment == 100, relay.fragAcks > 0);
    }
    EXPECT_EQ(c.pins, registrar.pins());
  }
}

}  // namespace
