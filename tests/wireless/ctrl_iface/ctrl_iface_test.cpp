// The control interface over real datagram sockets in a temporary directory, with the supplicant
// in this process on the `sim` back-end (ports of the test's own namespace): the interface and
// global command tables, monitors and their levels, a monitor that reads nothing, the opening of
// sockets and their removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ctrl_iface/ctrl_iface.h"
#include "ctrl_iface/supplicant.h"
#include "eap/eap_methods.h"
#include "key_machine/machines.h"
#include "sim/driver_sim.h"
#include "supplicant/config.h"
#include "supplicant/radio.h"
#include "supplicant/scan.h"
#include "support/files.h"
#include "support/netns.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "wps/wps_common.h"
#include "wps/wps_registrar.h"

namespace {

// Timeout handler that ends the running eloop_run; it ignores both context pointers, as pump
// passes none.
void stopLoop(void*, void*) { eloop_terminate(); }

// Runs the supplicant's loop for a moment.
void pump(int ms = 5) {
  // The timeout is given as 0 and ms*1000 (5 ms gives 5000), so the loop serves whatever socket
  // events are due until it fires and then returns. The supplicant runs in this process, so its
  // replies and monitor messages go out only while this loop runs.
  eloop_add_timeout(0, ms * 1000, stopLoop, nullptr, nullptr);
  eloop_run();
}

// A client with its own bound socket, as a reply needs a bound sender.
class Client {
 public:
  // connected: the socket connected to the server, as the usual clients do (the kernel then
  // lets the server's datagrams wait in it up to the server's whole send buffer).
  Client(const std::string& own, const std::string& server, bool connected = false) : own_(own) {
    // A datagram socket of the Unix family, so each send and receive is one whole command or
    // reply.
    sock_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // snprintf cuts a path longer than sun_path rather than writing past it.
    snprintf(a.sun_path, sizeof a.sun_path, "%s", own.c_str());
    // A file left at this path by an earlier client would make bind fail, so it is removed first.
    unlink(own.c_str());
    bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server_.sun_family = AF_UNIX;
    snprintf(server_.sun_path, sizeof server_.sun_path, "%s", server.c_str());
    // sendto in send still passes server_, so sending works the same whether or not the socket is
    // connected.
    if (connected) connect(sock_, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
  }
  // Closing also unlinks the bound path, so a later Client may bind the same name.
  ~Client() { close(); }
  // Safe to call twice: sock_ becomes -1 after the first close, so a descriptor number reused
  // elsewhere is never closed again. Tests call it early to make a monitor vanish without DETACH.
  void close() {
    if (sock_ >= 0) ::close(sock_);
    sock_ = -1;
    unlink(own_.c_str());
  }
  void send(const std::string& text) {
    sendto(sock_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
  }
  // The next datagram, pumping the loop meanwhile; "<none>" after a generous wait.
  std::string next(int limitMs = 10000) {
    // Each round tries one non-blocking recv and then pumps for 5 ms, so the default limit of
    // 10000 allows up to 2000 rounds. Pumping is needed because the reply is only produced while
    // the loop runs.
    for (int waited = 0; waited < limitMs; waited += 5) {
      // A datagram longer than 8192 bytes is cut to the buffer size by recv.
      char buf[8192];
      const ssize_t n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      // n == 0 is an empty datagram and yields "", which is how the tables expect empty replies
      // such as the one to "BSS 0".
      if (n >= 0) return std::string(buf, static_cast<size_t>(n));
      pump();
    }
    return "<none>";
  }
  // The next datagram without pumping the loop, for a reader beside it; "<none>" after limitMs.
  std::string wait(int limitMs) {
    // poll blocks up to limitMs without running the loop, so this can be called from another
    // thread while the main thread is inside the supplicant.
    pollfd p{sock_, POLLIN, 0};
    char buf[8192];
    const ssize_t n = poll(&p, 1, limitMs) == 1 ? recv(sock_, buf, sizeof buf, MSG_DONTWAIT) : -1;
    return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "<none>";
  }
  // Nothing arrives within a short while.
  bool quiet() {
    // Pumping first lets the supplicant send anything it already owes; then a single non-blocking
    // recv decides. True only when nothing is waiting.
    pump(30);
    char buf[8192];
    return recv(sock_, buf, sizeof buf, MSG_DONTWAIT) < 0;
  }
  // next returns whatever datagram comes first, so on an attached monitor a pending event would be
  // read instead of the reply; the tests drain events before a monitor issues a request.
  std::string request(const std::string& text) {
    send(text);
    return next();
  }

 private:
  // Path this client is bound to; close unlinks it.
  std::string own_;
  // -1 once closed; close checks this before closing.
  int sock_ = -1;
  // Destination for every send, and for connect when connected is set.
  sockaddr_un server_{};
};

// Each test gets a fresh supplicant with the global socket at globalPath and sim0's socket at
// ctrlDir/sim0, torn down again in TearDown.
class CtrlIface : public ::testing::Test {
 protected:
  void SetUp() override {
    // Creating links and adding addresses needs its own network namespace, which needs root.
    ASSERT_TRUE(pmxtest::ownNetns()) << "needs root";
    // A function-local static runs the lambda once per process, so the veth pairs sim0/sim0p and
    // sim1/sim1p are created once and shared by every test. The cached result means a failed
    // creation fails each later test too.
    static const bool ports = [] {
      for (const char* name : {"sim0", "sim1"})
        if (pmxtest::sh(std::string("ip link add ") + name + " type veth peer name " + name + "p") != 0) return false;
      return true;
    }();
    ASSERT_TRUE(ports);
    // The test driver table lets the name "sim" resolve; TearDown puts the normal table back.
    wpa_driver_table = wpa_test_drivers;
    ctrlDir = dir + "/ctrl";
    globalPath = dir + "/global";
    startSupplicant();
  }
  // The supplicant with its global socket and the interface sim0 with its own.
  void startSupplicant() {
    // Only ctrl_interface is set, so the global socket is opened at globalPath.
    wpa_start_params params{};
    params.ctrl_interface = globalPath.c_str();
    global = wpa_global_init(&params);
    ASSERT_NE(global, nullptr);
    wpa_iface_params p{};
    p.ifname = "sim0";
    p.driver = "sim";
    p.ctrl_interface = ctrlDir.c_str();
    // sim0 uses driver "sim" and ctrlDir, so its socket appears at ifacePath(); the third argument
    // is passed as null.
    iface = wpa_global_add_iface(global, &p, nullptr);
    ASSERT_NE(iface, nullptr);
  }
  void TearDown() override {
    // Tests that deinit the supplicant themselves re-create an empty global before returning, so
    // this always has a state to free.
    wpa_global_deinit(global);
    wpa_driver_table = wpa_drivers;
  }
  std::string ifacePath(const char* name = "sim0") { return ctrlDir + "/" + name; }
  // temp must be declared before dir: members initialise in declaration order, and dir reads
  // temp.path().
  const pmxtest::TempDir temp{"ctrl_iface_"};
  const std::string dir = temp.path();
  std::string ctrlDir, globalPath;
  // ASlowMonitorGetsEveryLineBeforeTheSocketCloses sets this to nullptr after freeing it and uses
  // that to know a restart is needed.
  wpa_global_state* global = nullptr;
  wpa_iface* iface = nullptr;
};

struct Exchange {
  std::string command;
  std::string reply;
};

// Rows run in order against one supplicant, so later rows rely on state left by earlier ones
// (network ids, settings). EXPECT rather than ASSERT keeps the rest of the table running after a
// mismatch, and SCOPED_TRACE names the failing command.
void runTable(Client& client, const std::vector<Exchange>& table) {
  for (const Exchange& e : table) {
    SCOPED_TRACE(e.command);
    EXPECT_EQ(client.request(e.command), e.reply);
  }
}

TEST_F(CtrlIface, InterfaceCommandsAnswerAsTheDispatchTableSays) {
  Client c(dir + "/c1", ifacePath());
  const std::string header = "network id / ssid / bssid / flags\n";
  // Command names match case-sensitively ("ping" is unknown). ADD_NETWORK hands out ids 0 then 1.
  // After DUP_NETWORK, "LIST_NETWORKS LAST_ID=0" shows only network 1 and "LAST_ID=1" shows only
  // the header. A BSSID of all zeros puts "any" back, and the DISABLED flag goes with
  // ENABLE_NETWORK. A WPS PIN is accepted with or without a dash, in 4 or 8 digits; 6 or 9 digits
  // fail.
  runTable(c, {
                  {"PING", "PONG\n"},
                  {"PINGX", "UNKNOWN COMMAND\n"},
                  {"ping", "UNKNOWN COMMAND\n"},
                  {"IFNAME", "sim0"},
                  {"RELOG", "OK\n"},
                  {"NOTE anything", "OK\n"},
                  {"GET version", "2.6"},
                  {"GET tls_library", std::string("OpenSSL build=") + OPENSSL_VERSION_TEXT +
                                          " run=" + OpenSSL_version(OPENSSL_VERSION)},
                  {"LIST_NETWORKS", header},
                  {"ADD_NETWORK", "0\n"},
                  {"LIST_NETWORKS", header + "0\t\tany\t[DISABLED]\n"},
                  {"SET_NETWORK 0 ssid", "FAIL\n"},
                  {"SET_NETWORK 0 ssid \"two words\"", "OK\n"},
                  {"GET_NETWORK 0 ssid", "\"two words\""},
                  {"SET_NETWORK 0 password \"secret\"", "OK\n"},
                  {"GET_NETWORK 0 password", "*"},
                  {"GET_NETWORK 0 nosuchkey", "FAIL\n"},
                  {"GET_NETWORK 7 ssid", "FAIL\n"},
                  {"SET_NETWORK 7 ssid \"x\"", "FAIL\n"},
                  {"BSSID 0 02:00:00:00:00:01", "OK\n"},
                  {"LIST_NETWORKS", header + "0\ttwo words\t02:00:00:00:00:01\t[DISABLED]\n"},
                  {"BSSID 0 00:00:00:00:00:00", "OK\n"},
                  {"BSSID 0 nonsense", "FAIL\n"},
                  {"ADD_NETWORK", "1\n"},
                  {"DUP_NETWORK 0 1 ssid", "OK\n"},
                  {"GET_NETWORK 1 ssid", "\"two words\""},
                  {"LIST_NETWORKS LAST_ID=0", header + "1\ttwo words\tany\t[DISABLED]\n"},
                  {"LIST_NETWORKS LAST_ID=1", header},
                  {"REMOVE_NETWORK 1", "OK\n"},
                  {"REMOVE_NETWORK 1", "FAIL\n"},
                  {"ENABLE_NETWORK 9", "FAIL\n"},
                  {"ENABLE_NETWORK 0 no-connect", "OK\n"},
                  {"LIST_NETWORKS", header + "0\ttwo words\tany\t\n"},
                  {"DISABLE_NETWORK 0", "OK\n"},
                  {"AP_SCAN 3", "FAIL\n"},
                  {"AP_SCAN -1", "FAIL\n"},
                  {"AP_SCAN 1", "OK\n"},
                  {"AP_SCAN 1", "OK\n"},
                  {"SCAN_INTERVAL -1", "FAIL\n"},
                  {"SCAN_INTERVAL 5", "OK\n"},
                  {"BSS_EXPIRE_AGE 9", "FAIL\n"},
                  {"BSS_EXPIRE_AGE 10", "OK\n"},
                  {"BSS_EXPIRE_COUNT 0", "FAIL\n"},
                  {"BSS 0", ""},
                  {"BSS 02:00:00:00:00:09", ""},
                  {"ROAM 02:00:00:00:00:09", "FAIL\n"},  // no current network
                  {"SCAN_RESULTS", "bssid / frequency / signal level / flags / ssid\n"},
                  {"BLACKLIST 02:00:00:00:00:02", "OK\n"},
                  {"BLACKLIST", "02:00:00:00:00:02\n"},
                  {"BLACKLIST clear", "OK\n"},
                  {"BLACKLIST", "OK\n"},
                  {"BLACKLIST xx", "FAIL\n"},
                  {"LOG_LEVEL DEBUG 1", "OK\n"},
                  {"LOG_LEVEL", "Current level: DEBUG\nTimestamp: 1\n"},
                  {"LOG_LEVEL LOUD", "FAIL\n"},
                  {"SET EAPOL::heldPeriod 5", "OK\n"},
                  {"SET nosuchkey 1", "FAIL\n"},
                  {"SET novalue", "FAIL\n"},
                  {"SET country DE", "OK\n"},
                  {"GET country", "DE"},
                  {"STA_AUTOCONNECT 0", "OK\n"},
                  {"CTRL-RSP-IDENTITY-0:bob", "OK\n"},
                  {"CTRL-RSP-IDENTITY-9:bob", "FAIL\n"},
                  {"CTRL-RSP-NOPE-0:x", "FAIL\n"},
                  {"CTRL-RSP-IDENTITY", "FAIL\n"},
                  {"LOGOFF", "OK\n"},
                  {"LOGON", "OK\n"},
                  {"INTERFACES", "sim0\n"},
                  {"INTERFACES ctrl", "sim0 ctrl_iface=" + ctrlDir + "\n"},
                  {"INTERFACE_LIST", ""},
                  {"RECONFIGURE", "FAIL\n"},
                  {"REATTACH", "FAIL\n"},
                  {"WPS_PBCX", "UNKNOWN COMMAND\n"},
                  {"WPS_CHECK_PIN 1234-5670", "12345670"},
                  {"WPS_CHECK_PIN 12345671", "FAIL-CHECKSUM\n"},
                  {"WPS_CHECK_PIN 1234", "1234"},
                  {"WPS_CHECK_PIN 123456", "FAIL\n"},
                  {"WPS_CHECK_PIN 123456789", "FAIL\n"},
                  {"WPS_CHECK_PIN 0000-0000", "00000000"},
                  {"PMKSA", "Index / AA / PMKID / expiration (in seconds) / opportunistic\n"},
                  {"PMKSA_FLUSH", "OK\n"},
                  {"REAUTHENTICATE", "OK\n"},
                  {"PREAUTH 02:00:00:00:0a", "FAIL\n"},
                  {"SET dot11RSNAConfigPMKLifetime 0", "FAIL\n"},
                  {"SET dot11RSNAConfigPMKReauthThreshold 101", "FAIL\n"},
                  {"SET dot11RSNAConfigSATimeout 30", "OK\n"},
                  {"SET dot11rsnaconfigpmklifetime 600", "OK\n"},
                  {"SET wps_fragment_size 10", "OK\n"},
                  {"ERP_FLUSH", "OK\n"},
                  {"DETACH", "FAIL\n"},
                  {"LEVEL 2", "FAIL\n"},
              });
  // "STA_AUTOCONNECT 0" in the table leaves this flag at 1: the value is the inverse of the
  // argument.
  EXPECT_EQ(iface->auto_reconnect_disabled, 1);
  // The MIB reply is checked piece by piece, as a whole-text match would depend on every counter.
  const std::string mib = c.request("MIB");
  // The key machine's lines, with the values set above, before the 802.1X machine's.
  EXPECT_EQ(mib.rfind("dot11RSNAOptionImplemented=TRUE\n", 0), 0u) << mib;
  // 600 comes from the lower-case SET, so these names match without regard to case; the threshold
  // stays at 70 because 101 was refused.
  EXPECT_NE(mib.find("dot11RSNAConfigPMKLifetime=600\ndot11RSNAConfigPMKReauthThreshold=70\n"), std::string::npos);
  EXPECT_NE(mib.find("dot11RSNAConfigSATimeout=30\n"), std::string::npos);
  EXPECT_LT(mib.find("dot11RSNA4WayHandshakeFailures=0\n"), mib.find("dot1xSuppPaeState="));
  EXPECT_NE(mib.find("dot1xSuppPaeState="), std::string::npos) << mib;
  // 5 was set through "SET EAPOL::heldPeriod 5" in the table.
  EXPECT_NE(mib.find("dot1xSuppHeldPeriod=5\n"), std::string::npos) << mib;
  // Kept as the reference reply for the overlong commands at the end of the test.
  const std::string status = c.request("STATUSX");
  EXPECT_EQ(status.rfind("wpa_state=DISCONNECTED\naddress=", 0), 0u) << status;
  // The interface's WPS UUID ends the reply; WPS_PIN get makes a PIN whose last digit is its checksum.
  const size_t uuidAt = status.find("\nuuid=");
  ASSERT_NE(uuidAt, std::string::npos) << status;
  // 6 characters for "\nuuid=", 36 for the UUID text and 1 for the closing newline must reach
  // exactly the end of the reply, so the uuid line is last.
  EXPECT_EQ(uuidAt + 6 + 36 + 1, status.size()) << status;
  const std::string pin = c.request("WPS_PIN get");
  ASSERT_EQ(8u, pin.size()) << pin;
  // std::stoul reads the eight digits as a number for the checksum check.
  EXPECT_EQ(1, wps_pin_checksum_valid(static_cast<unsigned>(std::stoul(pin))));
  // The address is added in the test's namespace so that STATUS reports ip_address between
  // wpa_state and address.
  ASSERT_EQ(pmxtest::sh("ip addr add 192.0.2.7/24 dev sim0"), 0);
  EXPECT_NE(c.request("STATUS").find("wpa_state=DISCONNECTED\nip_address=192.0.2.7\naddress="), std::string::npos);
  // Removed again because the link sim0 outlives this test and is shared with the others.
  pmxtest::sh("ip addr del 192.0.2.7/24 dev sim0");
  EXPECT_EQ(c.request("STATUS-DRIVER"), "FAIL\n");  // sim has no status text
  // Associated: the key machine's suites before the state.
  iface->wpa_state = WPA_COMPLETED;
  wpa_set_parameter(iface->wpa, WPA_PARAM_PROTO, WPA_PROTO_RSN);
  wpa_set_parameter(iface->wpa, WPA_PARAM_PAIRWISE, WPA_CIPHER_CCMP);
  wpa_set_parameter(iface->wpa, WPA_PARAM_GROUP, WPA_CIPHER_CCMP);
  wpa_set_parameter(iface->wpa, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_PSK);
  EXPECT_NE(c.request("STATUS").find("pairwise_cipher=CCMP\ngroup_cipher=CCMP\nkey_mgmt=WPA2-PSK\nwpa_state=COMPLETED\n"),
            std::string::npos);
  iface->wpa_state = WPA_DISCONNECTED;
  // "bob" was stored by the table's "CTRL-RSP-IDENTITY-0:bob".
  EXPECT_EQ(c.request("GET_NETWORK 0 identity"), "\"bob\"");
  // The longest command is taken whole; a longer datagram is cut to it.
  for (size_t length : {4095u, 6000u}) EXPECT_EQ(c.request("STATUS" + std::string(length - 6, 'x')), status);
}

// The commands that pass their arguments to a back-end operation fail where the back-end lacks
// it; the rest work without a radio.
TEST_F(CtrlIface, DriverFunctionsCredentialsElementsAndSettingsWithoutARadio) {
  // m is attached so the events raised by the tables can be checked afterwards.
  Client c(dir + "/c1", ifacePath()), m(dir + "/m1", ifacePath());
  EXPECT_EQ(m.request("ATTACH"), "OK\n");
  char names[256];
  // The method names are filled into a 256-byte buffer, which is the expected reply to
  // "GET_CAPABILITY eap".
  eap_method_names_list(names, sizeof names);
  // Three bits: 0x10 + 0x8000000 + 0x200000000000 (2^45) = 0x200008000010, which DRIVER_FLAGS
  // prints as 16 hex digits followed by one name per bit.
  iface->drv_flags = 0x8000000ULL | 0x10ULL | (1ULL << 45);
  // Worked cases in this table: lci takes hex text, 510 characters being 255 bytes, while 512
  // characters (256 bytes) and the odd "abc" are refused. A blob needs an even hex length ("0a0"
  // fails), and "Blob" is not "blob". VENDOR_ELEM accepts frame 14 but not 15, refuses an element
  // whose length byte disagrees with its data, and "*" removes all of frame 2.
  runTable(c, {
                  {"GET_CAPABILITY eap", names},
                  {"GET_CAPABILITY " + std::string(30, 'x'), "FAIL\n"},
                  {"GET_CAPABILITY nosuchname", "FAIL\n"},
                  {"GET_CAPABILITY pairwise loose", "FAIL\n"},
                  // sim's capabilities: WEP40, WEP104 and none, open authentication
                  {"GET_CAPABILITY pairwise", "NONE"},
                  {"GET_CAPABILITY group strict", "NONE WEP104 WEP40"},
                  {"GET_CAPABILITY key_mgmt", "NONE IEEE8021X"},
                  {"GET_CAPABILITY auth_alg", "OPEN"},
                  {"GET_CAPABILITY modes", "IBSS"},
                  {"GET_CAPABILITY channels", ""},
                  {"DRIVER_FLAGS", "0000200008000010:\nWIRED\nIBSS\nUNKNOWN\n"},
                  {"SIGNAL_POLL", "FAIL\n"},
                  {"SIGNAL_MONITOR THRESHOLD=-70 HYSTERESIS=4", "FAIL\n"},
                  {"PKTCNT_POLL", "FAIL\n"},
                  {"VENDOR 1374 1 00", "FAIL\n"},
                  {"VENDOR 1374", "FAIL\n"},
                  {"GET_PREF_FREQ_LIST STATION", "FAIL\n"},
                  {"GET_PREF_FREQ_LIST MESH", "FAIL\n"},
                  {"SET ampdu 1", "FAIL\n"},
                  {"SET ps 1", "FAIL\n"},
                  {"SET radio_disabled 1", "FAIL\n"},
                  {"SET setband 5G", "OK\n"},
                  {"SET setband 6G", "FAIL\n"},
                  {"SET uapsd 1,0,1", "FAIL\n"},
                  {"SET uapsd 1,0,1,1", "OK\n"},
                  {"SET no_keep_alive 1", "OK\n"},
                  {"SET bssid_filter 02:00:00:00:00:01 02:00:00:00:00:02", "OK\n"},
                  {"SET bssid_filter 02:00:00:00:00:03 nonsense", "FAIL\n"},
                  {"SET disallow_aps bssid 02-00-00-00-00-07 ssid 6162", "OK\n"},
                  {"SET disallow_aps ssid 616", "FAIL\n"},
                  {"SET disallow_aps anything", "FAIL\n"},
                  {"SET blob cert 0a0", "FAIL\n"},
                  {"SET blob cert 0a0b", "OK\n"},
                  {"SET Blob cert 0a0b", "FAIL\n"},
                  {"SET lci " + std::string(510, 'a'), "OK\n"},
                  {"SET lci " + std::string(512, 'a'), "FAIL\n"},
                  {"SET lci abc", "FAIL\n"},
                  // vendor elements
                  {"VENDOR_ELEM_ADD 13 dd0411223344", "OK\n"},
                  {"VENDOR_ELEM_GET 13", "dd0411223344"},
                  {"VENDOR_ELEM_ADD 13 dd0455667788", "OK\n"},
                  {"VENDOR_ELEM_GET 13", "dd0411223344dd0455667788"},
                  {"VENDOR_ELEM_ADD 13 dd05112233", "FAIL\n"},
                  {"VENDOR_ELEM_ADD 13 dd041122334", "FAIL\n"},
                  {"VENDOR_ELEM_ADD 15 dd0411223344", "FAIL\n"},
                  {"VENDOR_ELEM_ADD 13 ", "OK\n"},
                  {"VENDOR_ELEM_REMOVE 13 dd0411223344", "OK\n"},
                  {"VENDOR_ELEM_GET 13", "dd0455667788"},
                  {"VENDOR_ELEM_REMOVE 13 dd0411223344", "FAIL\n"},
                  {"VENDOR_ELEM_REMOVE 13 dd0455667788", "OK\n"},
                  {"VENDOR_ELEM_GET 13", ""},
                  {"VENDOR_ELEM_REMOVE 13 dd0455667788", "FAIL\n"},
                  {"VENDOR_ELEM_GET 14", ""},
                  {"VENDOR_ELEM_GET 15", "FAIL\n"},
                  {"VENDOR_ELEM_ADD 2 dd03aabbcc", "OK\n"},
                  {"VENDOR_ELEM_REMOVE 2 *", "OK\n"},
                  {"VENDOR_ELEM_GET 2", ""},
                  // credentials
                  {"LIST_CREDS", "cred id / realm / username / domain / imsi\n"},
                  {"ADD_CRED", "0\n"},
                  {"SET_CRED 0 realm \"example.com\"", "OK\n"},
                  {"SET_CRED 0 nosuchkey 1", "FAIL\n"},
                  {"SET_CRED 4 realm \"x\"", "FAIL\n"},
                  {"LIST_CREDS", "cred id / realm / username / domain / imsi\n0\texample.com\t\t\t\n"},
                  {"GET_CRED 0 nosuchkey", "FAIL\n"},
                  {"REMOVE_CRED 4", "FAIL\n"},
                  // traffic streams and measurement need an association
                  {"WMM_AC_STATUS", "Not associated to a WMM AP, WMM AC is Disabled\n"},
                  {"WMM_AC_ADDTS tsid=1 up=6 downlink", "FAIL\n"},
                  {"WMM_AC_ADDTS tsid=1 sideways", "FAIL\n"},
                  {"WMM_AC_DELTS 1", "FAIL\n"},
                  {"NEIGHBOR_REP_REQUEST", "FAIL\n"},
                  {"NEIGHBOR_REP_REQUEST ssid=\"lab\" lci civic", "FAIL\n"},
                  {"RADIO_WORK done 7", "FAIL\n"},
                  {"RADIO_WORK nonsense", "FAIL\n"},
                  {"RADIO_WORK show", ""},
              });
  // "SET setband 5G" gave 1.
  EXPECT_EQ(iface->setband, 1);
  // "1,0,1,1" sets bits 0, 2 and 3: 1 + 4 + 8 = 13 = 0xd.
  EXPECT_EQ(iface->sta_uapsd, 0xd);
  // The "nonsense" list was refused whole, so the two earlier entries remain.
  EXPECT_EQ(iface->bssid_filter_count, 2u);  // the refused list kept the old one
  EXPECT_EQ(iface->disallow_aps_bssid_count, 1u);
  // One BSSID and one SSID, the hex "6162"; "616" was refused for its odd length.
  EXPECT_EQ(iface->disallow_aps_ssid_count, 1u);
  // 510 hex characters make 255 bytes; the 512-character value was refused and left this one.
  EXPECT_EQ(wpa_bytebuf_len(iface->lci), 255u);
  EXPECT_EQ(iface->vendor_elem[13], nullptr);  // emptied by the removal
  const wpa_config_blob* blob = wpa_config_find_blob(iface->conf, "cert");
  ASSERT_NE(blob, nullptr);
  // "0a0b" decodes to 2 bytes.
  EXPECT_EQ(blob->len, 2u);
  // An empty quoted value clears lci to null rather than storing zero bytes.
  EXPECT_EQ(c.request("SET lci \"\""), "OK\n");
  EXPECT_EQ(iface->lci, nullptr);

  // A radio work with its start and time-out events; a second one ended by its id.
  std::vector<std::string> events;
  // Drains the monitor with a 200 ms limit per datagram, collecting every event raised so far.
  for (std::string line; (line = m.next(200)) != "<none>";) events.push_back(line);
  EXPECT_EQ(events, (std::vector<std::string>{"<3>CRED-ADDED 0", "<3>CRED-MODIFIED 0 realm"}));
  // The reply is the new work's id, counting from 1 here.
  EXPECT_EQ(c.request("RADIO_WORK add x timeout=1"), "1");
  // The radio is idle, so the work starts at once.
  EXPECT_EQ(m.next(), "<3>EXT-RADIO-WORK-START 1");
  // A work added without freq shows 0 in that field.
  EXPECT_EQ(c.request("RADIO_WORK show").rfind("ext:x@sim0:0:1:", 0), 0u);
  // timeout=1 ends the work by itself; next waits up to 10 s, well beyond that.
  EXPECT_EQ(m.next(), "<3>EXT-RADIO-WORK-TIMEOUT 1");
  EXPECT_EQ(c.request("RADIO_WORK show"), "");
  EXPECT_EQ(c.request("RADIO_WORK add y freq=2412"), "2");
  EXPECT_EQ(m.next(), "<3>EXT-RADIO-WORK-START 2");
  // freq=2412 shows up in the same field that held 0 above.
  EXPECT_EQ(c.request("RADIO_WORK show").rfind("ext:y@sim0:2412:1:", 0), 0u);
  EXPECT_EQ(c.request("RADIO_WORK done 2"), "OK\n");
  EXPECT_EQ(c.request("RADIO_WORK show"), "");
  // This work is still pending when the test ends and is dropped when TearDown removes the
  // interface.
  EXPECT_EQ(c.request("RADIO_WORK add z"), "3");  // left to the interface's removal

  // FLUSH: networks, credentials, blobs and lists gone, the key machine's values back, a WPS run
  // ended and the registrar's PINs forgotten.
  EXPECT_EQ(c.request("ADD_NETWORK"), "0\n");
  // Raised to 30 so that FLUSH's return to 60 can be seen in the MIB below.
  EXPECT_EQ(c.request("SET dot11RSNAConfigSATimeout 30"), "OK\n");
  // Starts a WPS run, which FLUSH must end.
  EXPECT_EQ(c.request("WPS_PIN any 12345670"), "12345670");
  ASSERT_EQ(wps_registrar_add_pin(iface->wps->registrar, nullptr, nullptr,
                                  reinterpret_cast<const uint8_t*>("12345670"), 8, 0),
            0);
  // After FLUSH, the lists that were filled above all answer with only their header or an empty
  // reply.
  runTable(c, {
                  {"FLUSH", "OK\n"},
                  {"LIST_NETWORKS", "network id / ssid / bssid / flags\n"},
                  {"LIST_CREDS", "cred id / realm / username / domain / imsi\n"},
                  {"PMKSA", "Index / AA / PMKID / expiration (in seconds) / opportunistic\n"},
                  {"WMM_AC_STATUS", "Not associated to a WMM AP, WMM AC is Disabled\n"},
                  {"NEIGHBOR_REP_REQUEST", "FAIL\n"},
                  {"RADIO_WORK show", ""},
              });
  EXPECT_EQ(wpa_config_find_blob(iface->conf, "cert"), nullptr);
  EXPECT_EQ(iface->disallow_aps_bssid_count, 0u);
  // FLUSH does not clear the filter set in the first table.
  EXPECT_EQ(iface->bssid_filter_count, 2u);  // the filter stays
  EXPECT_EQ(iface->no_keep_alive, 0);
  EXPECT_EQ(iface->set_sta_uapsd, 0);
  EXPECT_EQ(iface->wps_ap_tracking, 0);
  EXPECT_EQ(iface->wps->registrar->pins, nullptr);
  const std::string mib = c.request("MIB");
  EXPECT_EQ(mib.rfind("dot11RSNAOptionImplemented=TRUE\n", 0), 0u) << mib;
  // 60 replaces the 30 set before FLUSH.
  EXPECT_NE(mib.find("dot11RSNAConfigSATimeout=60\n"), std::string::npos) << mib;
  EXPECT_NE(mib.find("dot1xSuppPaeState="), std::string::npos) << mib;

  // A back-end whose capabilities are not known: the defaults, or nothing with "strict"; removing
  // all credentials of an empty list succeeds.
  iface->drv_capa_known = 0;
  // With drv_capa_known cleared, each query reports fixed defaults, and "strict" reports nothing.
  // "REMOVE_CRED all" succeeds although FLUSH left no credentials.
  runTable(c, {
                  {"GET_CAPABILITY pairwise", "CCMP TKIP NONE"},
                  {"GET_CAPABILITY pairwise strict", ""},
                  {"GET_CAPABILITY group", "CCMP TKIP WEP104 WEP40"},
                  {"GET_CAPABILITY group_mgmt", ""},
                  {"GET_CAPABILITY key_mgmt", "WPA-PSK WPA-EAP IEEE8021X WPA-NONE NONE"},
                  {"GET_CAPABILITY proto", "RSN WPA"},
                  {"GET_CAPABILITY auth_alg strict", ""},
                  {"GET_CAPABILITY auth_alg", "OPEN SHARED LEAP"},
                  {"GET_CAPABILITY modes", "IBSS AP"},
                  {"REMOVE_CRED all", "OK\n"},
              });
}

// MAC_RAND_SCAN's words against the kinds the back-end supports, and SET pno's start and stop of
// the offload (its back-end answers as the sim does with a fixture that offers scheduled scans).
TEST_F(CtrlIface, RandomAddressKindsAndTheOffloadSetting) {
  Client c(dir + "/c1", ifacePath());
  // Two kinds are marked supported; the pno row in the table fails because its kind is not among
  // them.
  iface->mac_rand_supported = 0x1 | 0x2;
  // The sched row needs both addr and mask: without mask it fails, as do addr 03:…, mask fe:… and
  // a five-byte addr. The kind word and "enable" match regardless of case ("SCAN Enable=0"), and
  // enable only takes 0 or 1.
  runTable(c, {
                  {"MAC_RAND_SCAN scan enable=1", "OK\n"},
                  {"MAC_RAND_SCAN sched enable=1 addr=02:00:00:00:00:00 mask=ff:ff:ff:00:00:00", "OK\n"},
                  {"MAC_RAND_SCAN pno enable=1", "FAIL\n"},  // not supported
                  {"MAC_RAND_SCAN sched enable=1 addr=02:00:00:00:00:00", "FAIL\n"},
                  {"MAC_RAND_SCAN sched enable=1 addr=03:00:00:00:00:00 mask=ff:ff:ff:00:00:00", "FAIL\n"},
                  {"MAC_RAND_SCAN sched enable=1 addr=02:00:00:00:00:00 mask=fe:ff:ff:00:00:00", "FAIL\n"},
                  {"MAC_RAND_SCAN sched enable=1 addr=02:00:00:00:00 mask=ff:ff:ff:00:00:00", "FAIL\n"},
                  {"MAC_RAND_SCAN enable=1", "FAIL\n"},
                  {"MAC_RAND_SCAN scan enable=2", "FAIL\n"},
                  {"MAC_RAND_SCAN scan", "FAIL\n"},
                  {"MAC_RAND_SCAN scan sideways enable=1", "FAIL\n"},
                  {"MAC_RAND_SCAN SCAN Enable=0", "OK\n"},
                  {"MAC_RAND_SCAN", "UNKNOWN COMMAND\n"},
                  {"SET pno 1", "FAIL\n"},  // no scheduled scans without a fixture
                  {"SET pno 0", "OK\n"},    // nothing to stop
              });
  ASSERT_NE(iface->scan, nullptr);
  // Scan was enabled and then disabled by "SCAN Enable=0", leaving only the bit for sched.
  EXPECT_EQ(iface->scan->mac_rand, 0x2u);
  // Six address bytes followed by six mask bytes, as given in the sched row.
  const uint8_t sched[12] = {0x02, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0, 0, 0};
  EXPECT_EQ(memcmp(iface->scan->mac_rand_addr[1], sched, 12), 0);
  // "all" turns off every kind at once, so no bit is left.
  EXPECT_EQ(c.request("MAC_RAND_SCAN all enable=0"), "OK\n");
  EXPECT_EQ(iface->scan->mac_rand, 0u);

  const std::string fixture = dir + "/sched.fixture";
  // The fixture file's one line gives the sim back-end its capabilities for scheduled scans.
  FILE* f = fopen(fixture.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("caps max_ssids=1 sched=4:4:2:3600:100\n", f);
  fclose(f);
  // The back-end reads "fixture=<path>"; 0 means it took the file.
  ASSERT_EQ(iface->driver->apply_param(iface->drv_priv, ("fixture=" + fixture).c_str()), 0);
  // The interface's own copies of the scheduled-scan limits are set by hand, as here nothing else
  // updates them from the fixture.
  iface->sched_scan_supported = 1;
  iface->max_sched_scan_ssids = 4;
  iface->max_match_sets = 4;
  // No network is enabled yet, so there is nothing to look for.
  EXPECT_EQ(c.request("SET pno 1"), "FAIL\n");  // no network to look for
  EXPECT_EQ(c.request("ADD_NETWORK"), "0\n");
  EXPECT_EQ(c.request("SET_NETWORK 0 ssid \"n1\""), "OK\n");
  EXPECT_EQ(c.request("SET_NETWORK 0 key_mgmt NONE"), "OK\n");
  EXPECT_EQ(c.request("ENABLE_NETWORK 0 no-connect"), "OK\n");
  EXPECT_EQ(c.request("SET pno 1 freq=2412"), "FAIL\n");  // the radio lists no channel
  // Succeeds once network 0 is enabled.
  EXPECT_EQ(c.request("SET pno 1"), "OK\n");
  EXPECT_TRUE(iface->pno);
  // A second start while one already runs is answered with OK.
  EXPECT_EQ(c.request("SET pno 1"), "OK\n");  // runs already
  EXPECT_EQ(c.request("SET pno 0"), "OK\n");
  EXPECT_FALSE(iface->pno);
}

// The id at the start of LIST_NETWORKS's first network line.
std::string secondId(const std::string& list) {
  // Skips the header line; if there is no newline, npos + 1 wraps to 0 and the first line is read.
  // For "network id / …\n3\tx\t…" the result is "3".
  const size_t start = list.find('\n') + 1;
  return list.substr(start, list.find('\t', start) - start);
}

// The WPS starts answer as the own client expects; each start leaves one temporary WPS network
// with its phase1, and a PIN too long for it fails the start and adds none.
TEST_F(CtrlIface, WpsStartsAnswerAndLeaveOneTemporaryNetwork) {
  // An unconnected client, which is enough for request and reply.
  Client c(dir + "/c1", ifacePath());
  // 200 digits, far longer than any PIN the start accepts.
  const std::string longPin(200, '1');
  struct Case {
    std::string command, reply, phase1;  // phase1 empty: no WPS network afterwards
  };
  // Each successful start replaces the previous WPS network, so the list always holds the header
  // and at most one line. The refused WPS_PBC and WPS_REG rows leave the network of the row before
  // them in place, hence the repeated phase1. WPS_REG with new_ssid and new_auth but without
  // new_encr and new_key fails. WPS_CANCEL removes the network.
  const std::vector<Case> cases = {
      {"WPS_PBC", "OK\n", "\"pbc=1\""},
      {"WPS_PBC any", "OK\n", "\"pbc=1\""},
      {"WPS_PBC 02:00:00:00:01:02", "OK\n", "\"pbc=1\""},
      {"WPS_PBC 02:00:00", "FAIL\n", "\"pbc=1\""},  // refused before anything changes
      {"WPS_PIN any 12345670", "12345670", "\"pin=12345670 dev_pw_id=0\""},
      {"WPS_PIN 02:00:00:00:01:02 1234", "1234", "\"pin=1234 dev_pw_id=0\""},
      {"WPS_PIN any " + longPin, "FAIL\n", ""},
      {"WPS_REG 02:00:00:00:01:02 12345670", "OK\n", "\"pin=12345670\""},
      {"WPS_REG 02:00:00:00:01:02 12345670 6e65776c6162 WPA2PSK CCMP 6b6579", "OK\n",
       "\"pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK new_encr=CCMP new_key=6b6579\""},
      {"WPS_REG 02:00:00:00:01:02 12345670 6e65776c6162 WPA2PSK", "FAIL\n",
       "\"pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK new_encr=CCMP new_key=6b6579\""},
      {"WPS_REG any 12345670", "FAIL\n",
       "\"pin=12345670 new_ssid=6e65776c6162 new_auth=WPA2PSK new_encr=CCMP new_key=6b6579\""},
      {"WPS_CANCEL", "OK\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    EXPECT_EQ(c.request(k.command), k.reply);
    const std::string list = c.request("LIST_NETWORKS");
    // Counting newlines: the header alone gives 1, the header plus one network gives 2.
    const size_t lines = static_cast<size_t>(std::count(list.begin(), list.end(), '\n'));
    EXPECT_EQ(lines, k.phase1.empty() ? 1u : 2u) << list;
    if (!k.phase1.empty()) {
      EXPECT_EQ(c.request("GET_NETWORK " + secondId(list) + " phase1"), k.phase1);
    }
  }
  // A made PIN: eight digits whose checksum holds, in the network's phase1.
  const std::string pin = c.request("WPS_PIN any");
  ASSERT_EQ(8u, pin.size()) << pin;
  EXPECT_EQ(1, wps_pin_checksum_valid(static_cast<unsigned>(std::stoul(pin))));
  const std::string id = secondId(c.request("LIST_NETWORKS"));
  EXPECT_EQ(c.request("GET_NETWORK " + id + " phase1"), "\"pin=" + pin + " dev_pw_id=0\"");
  EXPECT_EQ(c.request("GET_NETWORK " + id + " key_mgmt"), "WPS");
  EXPECT_EQ(c.request("GET_NETWORK " + id + " identity"), "\"WFA-SimpleConfig-Enrollee-1-0\"");
}

TEST_F(CtrlIface, GlobalCommandsAddRouteListAndRemoveInterfaces) {
  // All commands here go through the global socket; "IFNAME=<name> " routes the rest of the line
  // to that interface.
  Client g(dir + "/g1", globalPath);
  // INTERFACE_ADD takes tab-separated fields: name, an empty field, the driver and the control
  // directory. Adding sim1 twice fails the second time, and so does an empty name. INTERFACES
  // lists the newest interface first. DUP_NETWORK fails at this point because neither interface
  // has network 0 yet. "SET ap_scan 1" is refused on the global socket.
  runTable(g, {
                  {"PING", "PONG\n"},
                  {"IFNAME=sim0 PING", "PONG\n"},
                  {"IFNAME=sim0 IFNAME", "sim0"},
                  {"IFNAME=nope PING", "FAIL-NO-IFNAME-MATCH\n"},
                  {"IFNAME=sim0", "UNKNOWN COMMAND\n"},
                  {"SET ap_scan 1", "FAIL\n"},
                  {"INTERFACE_LIST", ""},
                  {"INTERFACE_ADD sim1\t\tsim\t" + ctrlDir, "OK\n"},
                  {"INTERFACE_ADD sim1\t\tsim\t" + ctrlDir, "FAIL\n"},
                  {"INTERFACE_ADD \t\tsim", "FAIL\n"},
                  {"INTERFACE_ADD simv\t\tsim\t\t\t\tcreate\tsta", "FAIL\n"},
                  {"INTERFACE_ADD simv\t\tsim\t\t\t\tmake", "FAIL\n"},
                  {"INTERFACES", "sim1\nsim0\n"},
                  {"IFNAME=sim1 IFNAME", "sim1"},
                  {"DUP_NETWORK sim0 sim1 0 0 ssid", "FAIL\n"},
                  {"RELOG", "OK\n"},
                  {"SUSPEND", "OK\n"},
                  {"RESUME", "OK\n"},
                  {"SOMETHING", "UNKNOWN COMMAND\n"},
              });
  struct stat st;
  // The added interface opened its own socket under ctrlDir.
  EXPECT_EQ(stat(ifacePath("sim1").c_str(), &st), 0);
  const std::string status = g.request("STATUS");
  // STATUS gives one block per interface, newest (sim1) first.
  EXPECT_EQ(status.rfind("ifname=sim1\naddress=", 0), 0u) << status;
  EXPECT_NE(status.find("\nifname=sim0\naddress="), std::string::npos) << status;

  EXPECT_EQ(g.request("IFNAME=sim0 ADD_NETWORK"), "0\n");
  // Each interface numbers its networks from 0 on its own.
  EXPECT_EQ(g.request("IFNAME=sim1 ADD_NETWORK"), "0\n");
  EXPECT_EQ(g.request("IFNAME=sim0 SET_NETWORK 0 identity \"alice\""), "OK\n");
  // Copies the identity of sim0's network 0 into sim1's network 0.
  EXPECT_EQ(g.request("DUP_NETWORK sim0 sim1 0 0 identity"), "OK\n");
  EXPECT_EQ(g.request("IFNAME=sim1 GET_NETWORK 0 identity"), "\"alice\"");
  // An unknown interface name makes the copy fail.
  EXPECT_EQ(g.request("DUP_NETWORK sim0 nope 0 0 identity"), "FAIL\n");

  EXPECT_EQ(g.request("INTERFACE_REMOVE sim1"), "OK\n");
  // Removing the interface also removes its socket file.
  EXPECT_NE(stat(ifacePath("sim1").c_str(), &st), 0);
  EXPECT_EQ(g.request("INTERFACE_REMOVE sim1"), "FAIL\n");
  EXPECT_EQ(g.request("INTERFACES"), "sim0\n");
}

TEST_F(CtrlIface, MonitorsReceiveTheirLevelsWithPrefixesUntilDetached) {
  // m watches sim0's socket, gm the global one.
  Client m(dir + "/m1", ifacePath()), gm(dir + "/m2", globalPath);
  EXPECT_EQ(m.request("ATTACH"), "OK\n");
  EXPECT_EQ(gm.request("ATTACH"), "OK\n");
  // LEVEL is not a command on the global socket.
  EXPECT_EQ(gm.request("LEVEL 0"), "UNKNOWN COMMAND\n");  // no levels on the global socket
  // At the default level the INFO line reaches both monitors as "<3>", while the DEBUG line
  // reaches neither.
  wpa_message(iface, WPA_MSG_INFO, "CTRL-EVENT-ONE x");
  wpa_message(iface, WPA_MSG_DEBUG, "debug line");
  EXPECT_EQ(m.next(), "<3>CTRL-EVENT-ONE x");
  // The global monitor's copy carries the interface name before the level.
  EXPECT_EQ(gm.next(), "IFNAME=sim0 <3>CTRL-EVENT-ONE x");
  EXPECT_TRUE(m.quiet());
  EXPECT_TRUE(gm.quiet());

  // Level 0 admits the EXCESSIVE message, which arrives as "<0>".
  EXPECT_EQ(m.request("LEVEL 0"), "OK\n");
  wpa_message(iface, WPA_MSG_EXCESSIVE, "everything");
  EXPECT_EQ(m.next(), "<0>everything");
  // ERROR arrives as "<5>", below 6, so this monitor now drops it.
  EXPECT_EQ(m.request("LEVEL 6"), "OK\n");
  wpa_message(iface, WPA_MSG_ERROR, "silenced");
  EXPECT_TRUE(m.quiet());

  // Attached twice, listed twice; one DETACH takes one entry.
  EXPECT_EQ(m.request("ATTACH"), "OK\n");
  // Two entries for one address: the newer one is at the default level and passes "twice", the
  // older one stays at 6.
  wpa_message(iface, WPA_MSG_INFO, "twice");
  EXPECT_EQ(m.next(), "<3>twice");
  EXPECT_TRUE(m.quiet());  // the first entry is still at level 6
  EXPECT_EQ(m.request("LEVEL 3"), "OK\n");  // the newest entry is found first
  // Each DETACH takes one of the two entries; the third finds none.
  EXPECT_EQ(m.request("DETACH"), "OK\n");
  EXPECT_EQ(m.request("DETACH"), "OK\n");
  EXPECT_EQ(m.request("DETACH"), "FAIL\n");
  // With no entry left, the interface monitor receives nothing.
  wpa_message(iface, WPA_MSG_ERROR, "after");
  EXPECT_TRUE(m.quiet());
  // The global monitor (level 3) had all of them but the excessive line.
  for (const char* line : {"<5>silenced", "<3>twice", "<5>after"}) EXPECT_EQ(gm.next(), std::string("IFNAME=sim0 ") + line);

  // A monitor that goes away without DETACH is dropped at the first send.
  gm.close();
  wpa_message(iface, WPA_MSG_INFO, "gone");
  // One failed send removes that monitor from the global socket's list.
  EXPECT_TRUE(wpa_list_empty(&global->ctrl_iface->dest.monitors));
}

TEST_F(CtrlIface, AMonitorThatReadsNothingCostsNeitherTheSocketNorItsOrder) {
  struct stat before, after;
  // The inode and change time are taken now so the test can show afterwards that the socket file
  // was never recreated.
  ASSERT_EQ(stat(ifacePath().c_str(), &before), 0);
  Client slow(dir + "/slow", ifacePath()), other(dir + "/other", ifacePath());
  EXPECT_EQ(slow.request("ATTACH"), "OK\n");
  // Level 2 makes "slow" receive the lines the SCAN_INTERVAL commands raise, which it does not
  // read for now.
  EXPECT_EQ(slow.request("LEVEL 2"), "OK\n");
  // Every command must still get its reply while "slow" reads nothing.
  for (int n = 1; n <= 50; n++) EXPECT_EQ(other.request("SCAN_INTERVAL " + std::to_string(n)), "OK\n");
  EXPECT_EQ(other.request("PING"), "PONG\n");
  ASSERT_EQ(stat(ifacePath().c_str(), &after), 0);
  // The same inode and change time mean the socket file was neither removed nor made anew.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
  // All 50 lines reach "slow" in order once it reads.
  for (int n = 1; n <= 50; n++) EXPECT_EQ(slow.next(), "<2>Setting scan interval: " + std::to_string(n) + " sec");
  EXPECT_EQ(slow.request("PING"), "PONG\n");

  // The monitor's own queue keeps the newest 2000 in order.
  const int total = WPA_CTRL_MONITOR_QUEUE_MAX + 300;
  for (int n = 1; n <= total; n++) wpa_message(iface, WPA_MSG_INFO, "line %d", n);
  std::vector<int> got;
  // "<3>line " is 8 characters, so atoi reads the number that follows.
  for (std::string line; (line = slow.next(2000)) != "<none>";) got.push_back(atoi(line.c_str() + 8));
  ASSERT_FALSE(got.empty());
  // The last line is the newest one sent.
  EXPECT_EQ(got.back(), total);
  EXPECT_GE(got.size(), static_cast<size_t>(WPA_CTRL_MONITOR_QUEUE_MAX));
  // Between the queue size and the total: some lines were dropped, but not the newest.
  EXPECT_LT(got.size(), static_cast<size_t>(total));
  // Strictly increasing: no line repeated or reordered.
  for (size_t i = 1; i < got.size(); i++) ASSERT_LT(got[i - 1], got[i]);
  // The socket still answers after the overflow.
  EXPECT_EQ(other.request("PING"), "PONG\n");
}

// Connected monitors: one that never reads would hold the whole send buffer, which held every
// other monitor's messages back. The reader gets each message while the other reads nothing; that
// one gets all of them in order once it reads.
TEST_F(CtrlIface, AConnectedMonitorThatReadsNothingHoldsNoOtherMonitorBack) {
  // Both monitors are connected, which the existing comment above the constructor connects to the
  // whole send buffer.
  Client silent(dir + "/silent", ifacePath(), true), reader(dir + "/reader", ifacePath(), true);
  ASSERT_EQ(silent.request("ATTACH"), "OK\n");
  ASSERT_EQ(reader.request("ATTACH"), "OK\n");
  const std::string filler(1500, 'x');
  // 600 lines of over 1500 bytes each, about 900 KB in all.
  const int total = 600;  // well over the send buffer
  for (int n = 1; n <= total; n++) {
    wpa_message(iface, WPA_MSG_INFO, "line %d %s", n, filler.c_str());
    // Each line is sent and must reach the reader within 5 s before the next one, however much
    // "silent" has left unread.
    ASSERT_EQ(reader.next(5000), "<3>line " + std::to_string(n) + " " + filler) << n;
  }
  // While it catches up, replies keep their room in the send buffer.
  std::vector<int> got;
  // Reads until 3 s pass with nothing new.
  for (std::string line; (line = silent.next(3000)) != "<none>";) {
    got.push_back(atoi(line.c_str() + 8));
    if (got.size() % 100 == 0) {
      // Every 100 lines a request must still get its reply.
      ASSERT_EQ(reader.request("PING"), "PONG\n") << got.size();
    }
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(total));
  // Every line from 1 to 600 arrives, none lost and in order.
  for (int n = 1; n <= total; n++) ASSERT_EQ(got[n - 1], n);
  wpa_message(iface, WPA_MSG_INFO, "after");
  EXPECT_EQ(silent.next(), "<3>after");
  // Both monitors still get new lines after the backlog.
  EXPECT_EQ(reader.next(), "<3>after");
}

TEST_F(CtrlIface, TerminateRepliesAndEndsTheLoopThenTheSocketFilesGo) {
  Client c(dir + "/c1", ifacePath()), m(dir + "/m1", ifacePath());
  EXPECT_EQ(m.request("ATTACH"), "OK\n");
  // Sent without waiting, since the reply comes only once the loop runs.
  c.send("TERMINATE");
  // Returns only when TERMINATE ends the loop; if the command were not handled this would not
  // return.
  eloop_run();  // ends by the command itself
  // The reply was sent before the loop ended.
  EXPECT_EQ(c.next(100), "OK\n");
  wpa_global_deinit(global);
  // The event ends in a space because nothing follows its name.
  EXPECT_EQ(m.next(100), "<3>CTRL-EVENT-TERMINATING ");
  struct stat st;
  EXPECT_NE(stat(ifacePath().c_str(), &st), 0);
  // The control directory is removed once its last socket is gone.
  EXPECT_NE(stat(ctrlDir.c_str(), &st), 0);  // the emptied directory goes too
  EXPECT_NE(stat(globalPath.c_str(), &st), 0);
  wpa_start_params params{};
  // Empty params give a global without a control socket, which TearDown can free.
  global = wpa_global_init(&params);  // for the fixture's teardown
}

// A monitor that reads slowly (a busy machine) gets every line it was owed, the terminating line
// last, before the interface's socket closes: an unconnected one had lines waiting in its queue
// here, a connected one lost what it had not read when the socket closed.
TEST_F(CtrlIface, ASlowMonitorGetsEveryLineBeforeTheSocketCloses) {
  // One pass with an unconnected monitor, one with a connected monitor, each against a fresh
  // supplicant.
  for (const bool connected : {false, true}) {
    SCOPED_TRACE(connected ? "connected" : "unconnected");
    // The first pass freed the supplicant and set global to nullptr, so the second starts a new
    // one.
    if (!global) {
      ASSERT_NO_FATAL_FAILURE(startSupplicant());
    }
    // The first pass's Client was destroyed at the end of its iteration and unlinked "/slow", so
    // the path is free to bind again.
    Client m(dir + "/slow", ifacePath(), connected);
    ASSERT_EQ(m.request("ATTACH"), "OK\n");
    const int lines = 150;
    // All 150 lines are queued before anyone reads.
    for (int n = 1; n <= lines; n++) wpa_message(iface, WPA_MSG_INFO, "line %d", n);
    std::vector<std::string> got;
    // Reads until the terminating line or 5 s of silence, sleeping 1 ms per line to read slowly.
    std::thread reader([&] {
      for (std::string line; (line = m.wait(5000)) != "<none>";) {
        got.push_back(line);
        if (line == "<3>CTRL-EVENT-TERMINATING ") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Runs on the main thread while the reader drains the socket beside it.
    wpa_global_deinit(global);
    // Marks the supplicant as gone for the next pass and for the re-creation below.
    global = nullptr;
    // Joined before got is read, as the reader thread writes to it.
    reader.join();
    // 150 lines plus the terminating line, with nothing dropped.
    ASSERT_EQ(got.size(), static_cast<size_t>(lines) + 1);
    for (int n = 1; n <= lines; n++) ASSERT_EQ(got[n - 1], "<3>line " + std::to_string(n));
    EXPECT_EQ(got.back(), "<3>CTRL-EVENT-TERMINATING ");
  }
  wpa_start_params params{};
  global = wpa_global_init(&params);  // for the fixture's teardown
}

TEST_F(CtrlIface, SocketsOpenOnlyWhereTheyMayAndNeverStealAServedPath) {
  // A second supplicant on the served global path fails instead of taking it.
  wpa_global_state other{};
  // A second global state pointing at the path the fixture's supplicant already serves.
  other.ctrl_interface = const_cast<char*>(globalPath.c_str());
  // Creation fails, and the served socket still answers below.
  EXPECT_EQ(wpa_ctrl_iface_global_create(&other), nullptr);
  Client g(dir + "/g1", globalPath);
  EXPECT_EQ(g.request("PING"), "PONG\n");

  // The path limit counts the directory, the slash and the name: 107 at most.
  const std::string longDir = dir + "/" + std::string(100 - dir.size() - 1, 'd');
  ASSERT_EQ(longDir.size(), 100u);
  struct Case {
    const char* name;
    bool opens;
  } cases[] = {{"wlan0", true}, {"eightchr", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only ifname, conf and global are filled in.
    wpa_iface fake{};
    snprintf(fake.ifname, sizeof fake.ifname, "%s", c.name);
    // The configuration is made from the directory text alone.
    fake.conf = wpa_configuration_create(longDir.c_str(), nullptr);
    fake.global = global;
    wpa_ctrl_iface* ctrl = wpa_ctrl_iface_create(&fake);
    EXPECT_EQ(ctrl != nullptr, c.opens);
    struct stat st;
    // The socket file exists exactly when creation succeeded.
    EXPECT_EQ(stat((longDir + "/" + c.name).c_str(), &st) == 0, c.opens);
    if (ctrl) {
      // Without a GROUP setting the socket file gets mode 0770.
      EXPECT_EQ(st.st_mode & 0777, 0770u);
      fake.ctrl_iface = ctrl;
      // ctrl_iface is set before the free; after it the socket file must be gone.
      wpa_ctrl_iface_free(ctrl);
      EXPECT_NE(stat((longDir + "/" + c.name).c_str(), &st), 0);
    }
    wpa_configuration_free(fake.conf);
  }

  // "DIR=... GROUP=..." with a numeric group sets the directory's group and mode.
  const std::string groupDir = dir + "/grouped";
  // A numeric group is used as the gid without a lookup.
  const std::string text = "DIR=" + groupDir + " GROUP=4321";
  wpa_iface fake{};
  snprintf(fake.ifname, sizeof fake.ifname, "x0");
  fake.conf = wpa_configuration_create(text.c_str(), nullptr);
  fake.global = global;
  wpa_ctrl_iface* ctrl = wpa_ctrl_iface_create(&fake);
  ASSERT_NE(ctrl, nullptr);
  struct stat st;
  ASSERT_EQ(stat(groupDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 4321u);
  // A directory made with a group gets mode 0750.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((groupDir + "/x0").c_str(), &st), 0);
  // The socket file gets the same group.
  EXPECT_EQ(st.st_gid, 4321u);
  fake.ctrl_iface = ctrl;
  wpa_ctrl_iface_free(ctrl);
  wpa_configuration_free(fake.conf);
  // A group name that does not resolve makes creation fail.
  fake.conf = wpa_configuration_create(("DIR=" + groupDir + " GROUP=no such group").c_str(), nullptr);
  EXPECT_EQ(wpa_ctrl_iface_create(&fake), nullptr);
  wpa_configuration_free(fake.conf);
}

}  // namespace
