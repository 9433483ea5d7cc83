/*
 * Runs a WPA supplicant for one interface and drives it through its control interface.
 * WpaSupplicantTask blocks in supp_run. Each other thread opens its own ControlClient datagram
 * socket and retries the connect while the supplicant is still opening its socket.
 * configureNetwork, called by WpaCfg about three seconds after it starts, turns the parameters
 * from networkSettings into ADD_NETWORK, SET_NETWORK and ENABLE_NETWORK requests. WLanTask
 * attaches to the supplicant and passes each event line to prefix handlers, which refresh the scan
 * list, set the LED and apply a received WPS credential. The threads share the WlanNetwork under
 * its mutex and the WPS progress in the atomic wpsState.
 */
#include "net/wlan.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/buffer.h"
#include "core/connection.h"
#include "core/files.h"
#include "core/gpio.h"
#include "core/signals.h"
#include "core/ticks.h"
#include "maint/certstore.h"
#include "net/netif.h"
#include "net/netparams.h"
#include "net/wifi.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "platform/paths.h"
#include "platform/wext_port.h"

// The supplicant's door.
#include "supp_entry.h"

// Atomic because startWps sets it on one thread while WLan's event handlers set and read it on
// another.
std::atomic<int> wpsState{0};

namespace {

// The largest reply of the supplicant's control interface.
constexpr int kReplyMax = 4096;
// An event line as the client reads it.
constexpr int kEventMax = 1024;
// A request of SET_NETWORK, terminator included.
constexpr int kSetNetworkMax = 256;
// A scan list longer than this is a supplicant that never says EOF.
constexpr int kScanEntriesMax = 512;

// A pause between attempts: a framework wait in a task (a terminate ends it), a sleep outside.
void pause(int64_t ticks) {
  // Outside a task each tick is slept as 10000 microseconds, so pause(5) sleeps 50 ms.
  if (Task* task = Task::current()) task->wait(ticks, -1);
  else usleep(useconds_t(ticks) * 10000);
}

// A parameter's value: a list's value text, a text parameter's own text (also one the pages
// show masked, as the keys and passwords), a number's digits.
std::string paramText(const char* name) {
  // Returns an empty string for an unknown name, so a missing parameter sends an empty quoted
  // value rather than failing.
  Param* p = ptable::find(name);
  if (!p) return {};
  if (auto* text = dynamic_cast<StringParam*>(p)) return text->text();
  // A list without a current value yields an empty string instead of a null pointer.
  if (auto* list = dynamic_cast<P3List*>(p)) return list->value() ? list->value() : "";
  // Any other parameter type is rendered through getText, cut at 299 characters.
  char text[300];
  p->getText(text, sizeof text);
  return text;
}

bool paramSet(const char* name, const char* text, int length) {
  Param* p = ptable::find(name);
  // False for an unknown name as well as for a value that set rejects, so callers cannot tell the
  // two apart.
  return p != nullptr && p->set(text, length) != 0;
}

// quoted("ssid", "Home") gives: ssid "Home". The value is placed between the quotes as it is.
std::string quoted(const char* key, const std::string& value) { return std::string(key) + " \"" + value + "\""; }

bool isAnyOf(const std::string& value, std::initializer_list<const char*> options) {
  for (const char* o : options)
    if (value == o) return true;
  return false;
}

// The wired block is served by lanNetIf and the wireless one by wlanNetIf.
NetIf& interfaceOf(const WlanNetwork& network) { return network.wireless ? wlanNetIf : lanNetIf; }

}  // namespace

// ------------------------------------------------------------------ requests

int wpaCommand(Socket& socket, const char* request, int length) {
  // Sixteen bytes are enough, since only a reply of exactly three bytes can pass.
  char reply[16];
  const int n = wpaCtrlRequest(socket, request, length, reply, sizeof reply);
  // Only the three bytes "OK\n" count as success. "FAIL\n", an "OK" with no newline, or a failed
  // request (n not 3) all give -1.
  return n == 3 && memcmp(reply, "OK\n", 3) == 0 ? 0 : -1;
}

int wpaSetNetwork(Socket& socket, const char* networkId, const char* format, ...) {
  char request[kSetNetworkMax];
  // With id "3" the prefix is "SET_NETWORK 3 " (14 characters), which leaves 241 characters for
  // the setting before the 256-byte buffer is full.
  int used = snprintf(request, sizeof request, "SET_NETWORK %s ", networkId);
  if (used < 0 || used >= int(sizeof request)) return -1;
  va_list args;
  va_start(args, format);
  // more is the length the setting would have needed, so an overflow shows as used + more >= 256
  // even though vsnprintf wrote fewer bytes.
  const int more = vsnprintf(request + used, sizeof request - size_t(used), format, args);
  va_end(args);
  // A setting cut short would configure something else than asked: refused like a FAIL.
  if (more < 0 || used + more >= int(sizeof request)) return -1;
  // The length sent excludes the terminator, matching what snprintf counted.
  return wpaCommand(socket, request, used + more);
}

// The socket starts without a descriptor (fd -1); connect opens it lazily.
ControlClient::ControlClient(Task* owner) : socket_(new Socket(owner, nullptr, -1)) {}

ControlClient::~ControlClient() { close(); }

bool ControlClient::connect(const char* ifname, int attempts) {
  // The path is fixed under /var/wifi/, so connect("wlan0", n) targets /var/wifi/wlan0.
  const std::string path = std::string("/var/wifi/") + ifname;
  for (int i = 0; i < attempts; ++i) {
    // There is no pause before the first try, so a connect with attempts 10 waits at most nine
    // seconds between the ten tries.
    if (i > 0) pause(TICKS_PER_SECOND);
    // A socket opened by an earlier attempt is reused. Only a missing descriptor is reopened and
    // its bound path recorded again.
    if (socket_->fd < 0) {
      if (!socket_->openUnixDatagram(nullptr)) continue;
      sockaddr_un addr{};
      socklen_t length = sizeof addr;
      // getsockname reports the automatic path the socket was bound to. That path is kept in
      // bound_ so close can unlink it. A length no longer than sun_family means there is no path
      // to record.
      if (getsockname(socket_->fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
          length > sizeof addr.sun_family)
        bound_.assign(addr.sun_path, strnlen(addr.sun_path, length - sizeof addr.sun_family));
    }
    if (socket_->connectUnix(path.c_str())) return true;
  }
  // After the last failure the socket and its file are released, so a failed connect leaves
  // nothing bound.
  close();
  return false;
}

void ControlClient::close() {
  socket_->close();
  // bound_ is cleared after the unlink, so a second close (for instance close followed by the
  // destructor) does not unlink again.
  if (!bound_.empty()) unlink(bound_.c_str());
  bound_.clear();
}

// ------------------------------------------------------------ network block

int channelOfFrequency(int mhz) {
  // Channel 14 is the only one off the 5 MHz grid.
  if (mhz == 2484) return 14;
  // 2437 MHz gives (2437-2412)/5+1 = 6. A value off the grid, such as 2413, or anything outside
  // the range, such as 5180, gives 0.
  if (mhz >= 2412 && mhz <= 2472 && (mhz - 2412) % 5 == 0) return (mhz - 2412) / 5 + 1;
  return 0;
}

namespace {

int frequencyOfChannel(int channel) {
  if (channel == 14) return 2484;
  // This is the inverse of channelOfFrequency for channels 1 to 13 plus 14. Channel 3 gives
  // 2412+10 = 2422, and channel 0 or 15 gives 0.
  return channel >= 1 && channel <= 13 ? 2412 + 5 * (channel - 1) : 0;
}

void addIdentityAndCerts(std::vector<std::string>& out, const std::string& type) {
  // For TLS the identity is replaced by the certificate's CN attribute. That happens only when
  // both certificate infos load with result 1, and the loaded request is released right after
  // reading.
  std::string identity = paramText("auth_name");
  if (type == "TLS" && loadCertInfo(CERT_SELF) == 1 && loadCertInfo(CERT_IMPORTED) == 1) {
    identity = CertRequest::attribute(CertRequest::CN);
    CertRequest::release();
  }
  out.push_back(quoted("identity", identity));
  // The password is added only when auth_pwd has a value.
  if (params::hasValue("auth_pwd")) out.push_back(quoted("password", paramText("auth_pwd")));

  const std::string caCert = platform::path("/flash/cert_root.pem");
  const std::string clientCert = platform::path("/flash/cert_fsrv.pem");
  const std::string privateKey = platform::path("/flash/cert_fpkey.pem");
  // FAST sends no ca_cert. The client certificate and private key are sent only for TLS.
  if (type != "FAST") {
    // ca_cert needs a file size above zero, while the client certificate and key are added for any
    // size of zero or more.
    if (fileSize(caCert.c_str()) > 0) out.push_back(quoted("ca_cert", caCert));
    if (type == "TLS") {
      if (fileSize(clientCert.c_str()) >= 0) out.push_back(quoted("client_cert", clientCert));
      if (fileSize(privateKey.c_str()) >= 0) out.push_back(quoted("private_key", privateKey));
    }
  }
  // An ETLS inner method adds the phase-2 certificate set whatever the outer method is.
  if (params::listIs("auth_intern", "ETLS")) {
    if (fileSize(caCert.c_str()) >= 0) out.push_back(quoted("ca_cert2", caCert));
    if (fileSize(clientCert.c_str()) >= 0) out.push_back(quoted("client_cert2", clientCert));
    if (fileSize(privateKey.c_str()) >= 0) out.push_back(quoted("private_key2", privateKey));
  }
}

}  // namespace

std::vector<std::string> networkSettings(bool wireless) {
  std::vector<std::string> out;
  const std::string e = paramText("wifi_encrypt");
  const std::string t = paramText("auth_typ");
  // "Auto" (WPA or WPA2, either cipher) is a WPA choice as well: without it the key would be
  // left out and the network configured open.
  const bool wpa = isAnyOf(e, {"TKIP", "AES", "TKIP2", "AES2", "AESTKIP", "AESTKIP2", "Auto"});
  const bool wep = isAnyOf(e, {"WepOpen", "WepShared"});
  // An auth type of "---" or an empty one means no 802.1X method. Wireless then uses PSK or NONE.
  const bool auth = t != "---" && !t.empty();

  // This priority goes first. A WEP block sends "priority 5" later, after it.
  out.push_back("priority 10");
  // The wired interface gets 802.1X key management with no ssid, mode or cipher settings, only the
  // eap settings further down.
  if (!wireless) {
    out.push_back("key_mgmt IEEE8021X");
    out.push_back("eapol_flags 0");
  } else {
    if (!auth) {
      // For example wifi_encrypt "AES2" with auth "---" gives key_mgmt WPA-PSK, then group and
      // pairwise CCMP, proto RSN and the psk.
      out.push_back(wpa ? "key_mgmt WPA-PSK" : "key_mgmt NONE");
    } else if (wpa) {
      out.push_back("key_mgmt WPA-EAP");
      out.push_back("eapol_flags 3");
    } else {
      out.push_back("key_mgmt IEEE8021X");
      out.push_back(wep ? "eapol_flags 3" : "eapol_flags 0");
    }
    out.push_back(quoted("ssid", paramText("wifi_name")));
    out.push_back("scan_ssid 1");
    out.push_back(params::listIs("wifi_mode", "adhoc") ? "mode 1" : "mode 0");
    if (wep) {
      for (int k = 1; k <= 4; ++k) {
        Param* key = params::member("wifi_wkey", k);
        if (!key || !key->hasValue()) continue;
        const std::string value = static_cast<StringParam*>(key)->text();
        // A key of 10 or 26 characters is sent unquoted, which the supplicant reads as hex. Any
        // other length is quoted and taken as text.
        const bool bare = value.size() == 10 || value.size() == 26;
        out.push_back("wep_key" + std::to_string(k - 1) + (bare ? " " + value : " \"" + value + "\""));
      }
      // wifi_keyid counts keys from 1 while wep_tx_keyidx counts from 0, so key 1 becomes index 0.
      out.push_back("wep_tx_keyidx " + std::to_string(params::intValue("wifi_keyid") - 1));
      out.push_back("priority 5");
    }
    if (e == "WepShared") out.push_back("auth_alg SHARED");
    if (isAnyOf(e, {"Auto", "AESTKIP", "AESTKIP2"})) {
      out.push_back("group CCMP TKIP");
      out.push_back("pairwise CCMP TKIP");
    } else if (isAnyOf(e, {"TKIP", "TKIP2"})) {
      out.push_back("group TKIP");
      out.push_back("pairwise TKIP");
    } else if (isAnyOf(e, {"AES", "AES2"})) {
      out.push_back("group CCMP");
      out.push_back("pairwise CCMP");
    } else if (wep) {
      out.push_back("group WEP104 WEP40");
    }
    // Auto allows both protocols. The suffix "2" selects RSN only and the plain names select WPA
    // only.
    if (e == "Auto") out.push_back("proto WPA RSN");
    else if (isAnyOf(e, {"TKIP", "AES", "AESTKIP"})) out.push_back("proto WPA");
    else if (isAnyOf(e, {"TKIP2", "AES2", "AESTKIP2"})) out.push_back("proto RSN");
    if (wpa && params::hasValue("wifi_psk")) {
      const std::string psk = paramText("wifi_psk");
      // A 64-character psk is sent unquoted as a raw key, and a shorter one is quoted as a
      // passphrase.
      out.push_back(psk.size() == 64 ? "psk " + psk : quoted("psk", psk));
    }
  }
  // "MD5" and the other methods are alternatives: one "eap" setting.
  if (t == "MD5") {
    // MD5 always sends its identity and password, even when they are empty, and does not use the
    // certificate helper.
    out.push_back(wireless ? "eap MD5 LEAP" : "eap MD5");
    out.push_back(quoted("identity", paramText("auth_name")));
    out.push_back(quoted("password", paramText("auth_pwd")));
  } else if (auth) {
    // The auth type is passed through unchanged, so "PEAP" is sent as "eap PEAP".
    out.push_back("eap " + t);
    // Only FAST names a PAC file, under /var/cert_pac below the path root.
    if (t == "FAST") out.push_back(quoted("pac_file", platform::path("/var/cert_pac")));
    addIdentityAndCerts(out, t);
  }
  const std::string outer = paramText("auth_extern");
  if (outer == "PLABEL0") out.push_back("phase1 \"peaplabel=0\"");
  else if (outer == "PLABEL1") out.push_back("phase1 \"peaplabel=1\"");
  else if (outer == "PVER0") out.push_back("phase1 \"peapver=0\"");
  else if (outer == "PVER1") out.push_back("phase1 \"peapver=1\"");
  else if (outer == "FPROV1") out.push_back("phase1 \"fast_provisioning=2\"");
  // No inner choice leaves the method's own inner default; CHAP is the non-EAP CHAP.
  const std::string inner = paramText("auth_intern");
  // The checks are exclusive, so at most one phase2 setting is sent.
  if (inner == "PAP") out.push_back("phase2 \"auth=PAP\"");
  else if (inner == "CHAP") out.push_back("phase2 \"auth=CHAP\"");
  else if (inner == "MSCHAP2") out.push_back("phase2 \"autheap=MSCHAPV2\"");
  else if (inner == "EMD5") out.push_back("phase2 \"autheap=MD5\"");
  else if (inner == "ETLS") out.push_back("phase2 \"autheap=TLS\"");
  if (params::hasValue("auth_ano_name")) out.push_back(quoted("anonymous_identity", paramText("auth_ano_name")));
  // An addon line is sent verbatim as one more SET_NETWORK setting, after all generated ones.
  if (params::hasValue("auth_wpa_addon")) out.push_back(paramText("auth_wpa_addon"));
  return out;
}

int configureNetwork(WlanNetwork& network) {
  // The LED goes off while the block is rebuilt; onWpaConnected sets it again.
  gpioDevice.setWlanLed(0);
  ControlClient client(Task::current());
  if (!client.connect(network.ifname(), 10)) return -1;
  Socket& socket = client.socket();

  char reply[64];
  // The reply to ADD_NETWORK is the new id followed by a newline. A reply with no newline aborts
  // with -1.
  const int n = wpaCtrlRequest(socket, "ADD_NETWORK", 11, reply, sizeof reply);
  const char* feed = n > 0 ? static_cast<const char*>(memchr(reply, '\n', size_t(n))) : nullptr;
  if (!feed) return -1;
  std::string id(reply, size_t(feed - reply));
  // The id is cut to 15 characters, matching WlanNetwork::networkId.
  if (id.size() > 15) id.resize(15);
  const bool adhoc = network.wireless && params::listIs("wifi_mode", "adhoc");
  {
    // The new id is published with configured and adhoc cleared before any setting is sent, so
    // readers see an unconfigured block until the end.
    std::lock_guard<std::mutex> lock(network.mutex);
    network.networkId = id;
    network.configured = false;
    network.adhoc = false;
    if (network.wireless) network.ssid = paramText("wifi_name");
  }

  for (const std::string& setting : networkSettings(network.wireless))
    if (wpaSetNetwork(socket, id.c_str(), "%s", setting.c_str()) != 0) return 0;

  char scratch[64];
  if (!network.wireless) {
    // The replies to AP_SCAN and ENABLE_NETWORK are read into scratch and not checked.
    wpaCtrlRequest(socket, "AP_SCAN 0", 9, scratch, sizeof scratch);
  } else if (adhoc) {
    wpaCtrlRequest(socket, "AP_SCAN 1", 9, scratch, sizeof scratch);
    Param* channel = ptable::find("wifi_channel");
    // Without a wifi_channel value the ad-hoc network uses channel 3, which is 2422 MHz.
    const int number = channel && channel->hasValue() ? params::intValue("wifi_channel") : 3;
    if (wpaSetNetwork(socket, id.c_str(), "frequency %d", frequencyOfChannel(number)) != 0) return 0;
    wpaCtrlRequest(socket, "AP_SCAN 1", 9, scratch, sizeof scratch);
  } else {
    // Roaming adds a background-scan setting. A refusal here also leaves the block disabled.
    if (params::isOn("wifi_roaming") && wpaSetNetwork(socket, id.c_str(), "bgscan \"simple:30:-65:300\"") != 0)
      return 0;
    wpaCtrlRequest(socket, "AP_SCAN 1", 9, scratch, sizeof scratch);
  }
  const std::string enable = "ENABLE_NETWORK " + id;
  wpaCtrlRequest(socket, enable.c_str(), int(enable.size()), scratch, sizeof scratch);
  // configured and adhoc are set together under the lock, only after ENABLE_NETWORK was sent.
  std::lock_guard<std::mutex> lock(network.mutex);
  network.configured = true;
  network.adhoc = adhoc;
  return 1;
}

// -------------------------------------------------------------- scan list

void parseBssLine(WifiScanEntry& entry, const char* line, int length) {
  // A negative length is treated as empty, and a line with no '=' is ignored.
  const char* eq = static_cast<const char*>(memchr(line, '=', size_t(length > 0 ? length : 0)));
  if (!eq) return;
  const std::string key(line, size_t(eq - line));
  const std::string value(eq + 1, size_t(line + length - eq - 1));
  if (key == "bssid") {
    entry.bssid = value;
  } else if (key == "freq") {
    entry.freq = value;
    // The channel is derived together with freq, so "freq=2437" also sets channel 6.
    entry.channel = channelOfFrequency(atoi(value.c_str()));
  } else if (key == "capabilities") {
    entry.capabilities = value;
  } else if (key == "level") {
    entry.level = atoi(value.c_str());
  } else if (key == "flags") {
    entry.flags = value;
  } else if (key == "ssid") {
    entry.ssid = value;
  } else if (key == "ie") {
    // Hex needs two digits per byte, so an odd length or a failed conversion keeps the previous
    // ie.
    if (value.size() % 2) return;
    std::string bytes(value.size() / 2, '\0');
    if (supp_hex_to_bin(value.data(), reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()) < 0) return;
    // The decoded bytes are followed by two zero bytes. "ie=dd05" therefore stores 0xdd, 0x05, 0,
    // 0.
    bytes.append(2, '\0');
    entry.ie = std::move(bytes);
  }
}

void parseBssReply(WifiScanEntry& entry, const char* reply, int length) {
  int start = 0;
  // The loop runs to i == length so that a last line without a newline is still parsed. CR LF
  // pairs produce empty segments, which are skipped.
  for (int i = 0; i <= length; ++i) {
    if (i == length || reply[i] == '\n' || reply[i] == '\r') {
      if (i > start) parseBssLine(entry, reply + start, i - start);
      start = i + 1;
    }
  }
}

// ------------------------------------------------------------ credentials

int applyWpsCredential(const uint8_t record[128], const std::string& connectedSsid) {
  uint32_t ssidLength, keyLength;
  uint16_t authType, encrType;
  // The fields are copied in host byte order from fixed offsets: the SSID starts at 0, its length
  // is at 32, authType at 36, encrType at 38, the key index at 40, the key at 41 and its length at
  // 108.
  memcpy(&ssidLength, record + 32, 4);
  memcpy(&authType, record + 36, 2);
  memcpy(&encrType, record + 38, 2);
  // A key index of 0 is read as 1.
  const int keyIndex = record[40] == 0 ? 1 : record[40];
  memcpy(&keyLength, record + 108, 4);
  // An empty SSID is the mailbox before any credential arrived.
  if (ssidLength == 0 || ssidLength > 32 || keyLength > 64 || keyIndex > 4) {
    printf("ERR: malformed WPS credential\n");
    return -1;
  }
  const std::string ssid(reinterpret_cast<const char*>(record), ssidLength);
  const std::string key(reinterpret_cast<const char*>(record + 41), keyLength);
  // The credential is applied only on the network that was actually joined. An empty connected
  // SSID, from a failed lookup, never matches.
  if (connectedSsid != ssid) {
    printf("ERR: Connected not to desired AP\n");
    return -1;
  }
  paramSet("wifi_mode", "infra", -1);
  paramSet("wifi_name", ssid.data(), int(ssid.size()));
  const bool wep = encrType & 0x02;
  const bool tkipOrAes = encrType & (0x04 | 0x08);
  const char* encrypt = nullptr;
  // The later checks override the earlier ones. With authType 0x21 and encrType 0x0A, wep gives
  // "WepOpen" first, and 0x20 with tkipOrAes then makes it "AESTKIP2". With no match, wifi_encrypt
  // keeps its old value.
  if (encrType == 0x01) encrypt = "---";
  if ((authType & 0x01) && wep) encrypt = "WepOpen";
  if ((authType & 0x04) && wep) encrypt = "WepShared";
  if ((authType & (0x02 | 0x08)) && tkipOrAes) encrypt = "AESTKIP";
  if ((authType & (0x10 | 0x20)) && tkipOrAes) encrypt = "AESTKIP2";
  if (encrypt) paramSet("wifi_encrypt", encrypt, -1);
  if (wep) {
    const std::string index = std::to_string(keyIndex);
    paramSet("wifi_keyid", index.c_str(), -1);
    // The WEP key goes into the wifi_wkey member at the credential's key index, skipped when that
    // member does not exist.
    if (Param* slot = params::member("wifi_wkey", keyIndex)) slot->set(key.data(), int(key.size()));
  }
  if (authType & (0x02 | 0x20)) paramSet("wifi_psk", key.data(), int(key.size()));
  // The parameter file is written only when resetModified reports a change that needs saving.
  if (resetModified() & CHG_SAVE) ptable::save(platform::path("/etc/params.dat").c_str());
  return 1;
}

uint32_t wpsDefaultPin(const uint8_t mac[6]) {
  // Bytes 12 34 56 (hex) give 1193046. The digits from the right are 6,4,0,3,9,1,1, weighted
  // 3,1,3,1,3,1,3, which sums to 56. The check digit is (10-6)%10 = 4, so the PIN is 11930464.
  uint32_t pin = ((uint32_t(mac[3]) << 16) | (uint32_t(mac[4]) << 8) | mac[5]) % 10000000;
  // Weights 3, 1, 3, ... over the seven digits from the right.
  uint32_t accum = 0;
  uint32_t value = pin;
  for (int digit = 0; digit < 7; ++digit, value /= 10) accum += (value % 10) * (digit % 2 ? 1 : 3);
  // The result has at most eight digits. startWps pads it to eight with leading zeros.
  return pin * 10 + (10 - accum % 10) % 10;
}

// ---------------------------------------------------------------- WLan

WLanTask::WLanTask(bool wireless)
    : Task("WLan"), network_(std::make_shared<WlanNetwork>(wireless)), control_(new ControlClient(this)) {}

WLanTask::~WLanTask() = default;

void WLanTask::addEventHandler(const char* prefix, EventCallback callback, void* user) {
  // Inserting at the front means the handler registered last is tried first.
  handlers_.insert(handlers_.begin(), Handler{prefix, callback, user});
}

void WLanTask::registerHandlers() {
  addEventHandler("<3>CTRL-EVENT-SCAN-RESULTS", onScanResults, this);
  addEventHandler("<3>CTRL-EVENT-CONNECTED", onWpaConnected, this);
  addEventHandler("<3>CTRL-EVENT-DISCONNECTED", onWpaDisconnected, this);
  addEventHandler("<3>WPS-CRED-RECEIVED", onWpsCredReceived, this);
  addEventHandler("<3>WPS-TIMEOUT", onWpsFailed, this);
  addEventHandler("<3>WPS-FAIL", onWpsFailed, this);
}

void WLanTask::dispatchEvent(const char* line, int length) {
  for (const Handler& h : handlers_) {
    // Every handler whose prefix matches is called, not just the first. A line shorter than a
    // prefix never matches it.
    if (size_t(length) >= h.prefix.size() && memcmp(line, h.prefix.data(), h.prefix.size()) == 0)
      h.callback(line, length, h.user);
  }
}

void WLanTask::run() {
  // If the control socket cannot be reached in ten tries, the task ends and no events are handled.
  if (!control_->connect(network_->ifname(), 10)) return;
  Socket& socket = control_->socket();
  char reply[64];
  // ATTACH subscribes this socket to event lines. Its reply is not checked.
  wpaCtrlRequest(socket, "ATTACH", 6, reply, sizeof reply);
  registerHandlers();
  // Room for any datagram of the supplicant; the line handed on is at most 1024 bytes.
  Buffer event;
  event.alloc(kReplyMax + 1);
  for (;;) {
    int error = 0;
    // wait4read's timeout is passed as 200, and the loop simply retries after it.
    if (!wait4read(&socket, 200, &error, true)) continue;
    const int n = socket.receive(event, 0);
    if (n < 0) wait(TICKS_PER_SECOND, -1);  // a supplicant gone away: no busy loop
    if (n <= 0) continue;
    // Lines longer than kEventMax are cut to 1024 bytes before dispatch.
    dispatchEvent(event.cursor, n < kEventMax ? n : kEventMax);
  }
}

void WLanTask::onScanResults(const char*, int, void*) {
  ControlClient client(Task::current());
  // The interface and the single try are fixed here, unlike the other handlers, which use the
  // network's ifname.
  if (!client.connect("wlan0", 1)) return;
  Socket& socket = client.socket();
  // The new list is built outside the lock; the page sees the old one or the new one whole.
  WifiScanEntry* head = nullptr;
  WifiScanEntry** tail = &head;
  std::vector<char> reply(kReplyMax + 1);
  // Entries are requested as BSS 0, BSS 1 and so on until EOF, an empty or failed reply, or 512
  // entries.
  for (int index = 0; index < kScanEntriesMax; ++index) {
    char request[16];
    const int length = snprintf(request, sizeof request, "BSS %d", index);
    const int n = wpaCtrlRequest(socket, request, length, reply.data(), int(reply.size()));
    if (n <= 0 || strncmp(reply.data(), "EOF", 3) == 0) break;
    auto* entry = new WifiScanEntry;
    parseBssReply(*entry, reply.data(), n);
    *tail = entry;
    tail = &entry->next;
  }
  lockScanList(true);
  WifiScanEntry* old = wifiScanList;
  wifiScanList = head;
  lockScanList(false);
  // The old list is freed only after the new one has been swapped in under the lock.
  while (old) {
    WifiScanEntry* next = old->next;
    delete old;
    old = next;
  }
}

void WLanTask::onWpaConnected(const char* line, int length, void* user) {
  auto* self = static_cast<WLanTask*>(user);
  const WlanNetwork& network = *self->network_;
  TaskMessage renew;
  renew.code = MSG_RENEW_LEASE;
  // A connection triggers a lease renewal by the Bootp task and a gratuitous ARP for ip_addr,
  // before the SSID is looked up.
  Task::sendByName("Bootp", renew);
  interfaceOf(network).sendGratuitousArp(netparams::address("ip_addr"));

  std::string ssid;
  static const char kMarker[] = "Connection to ";
  const std::string text(line, size_t(length));
  const size_t at = text.find(kMarker);
  // Lines of 30 characters or fewer are not searched for a BSSID.
  if (at != std::string::npos && length > 30) {
    char request[22];
    // request holds "BSS " plus 17 more characters, which is the length of a colon-separated MAC.
    // n counts the full text, so requestLength is clamped to 21 bytes.
    const int n = snprintf(request, sizeof request, "BSS %s", text.c_str() + at + sizeof kMarker - 1);
    const int requestLength = n < int(sizeof request) ? n : int(sizeof request) - 1;
    // A socket of its own: on the attached one an event could arrive before the reply.
    ControlClient client(Task::current());
    std::vector<char> reply(kReplyMax + 1);
    if (client.connect(network.ifname(), 1)) {
      const int got = wpaCtrlRequest(client.socket(), request, requestLength, reply.data(), int(reply.size()));
      const char* found = got > 0 ? strstr(reply.data(), "\nssid=") : nullptr;
      if (found) {
        found += 6;
        const size_t end = strcspn(found, "\r\n");
        // The SSID is taken from the "ssid=" line of the BSS reply, up to CR or LF, and capped at
        // 99 characters.
        ssid.assign(found, end < 99 ? end : 99);
      }
    }
  }
  printf("Connected to %s\n", ssid.c_str());

  if (wpsState.load() == 2) {
    uint8_t record[SUPP_CREDENTIAL_SIZE];
    // If the credential cannot be read, the handler returns here: wpsState stays 2 and the LED is
    // left as it is.
    if (supp_credential_read(record) != 0) return;
    if (applyWpsCredential(record, ssid) == 1) {
      // A stored credential starts a ShutDownTask(1). The task is deleted if it cannot start.
      auto* shutDown = new ShutDownTask(1);
      if (shutDown->start(TASK_STACK) < 0) delete shutDown;
    }
    wpsState = 0;
  }

  bool isAdhoc;
  {
    std::lock_guard<std::mutex> lock(self->network_->mutex);
    isAdhoc = self->network_->adhoc;
  }
  // The LED shows 0 when the joined SSID is not wifi_name (an unknown SSID included), 1 for ad hoc
  // and 2 for infrastructure.
  if (paramText("wifi_name") != ssid) {
    gpioDevice.setWlanLed(0);
  } else if (isAdhoc) {
    gpioDevice.setWlanLed(1);
  } else {
    gpioDevice.setWlanLed(2);
    // A successful infrastructure connection turns the push-button trigger off again.
    if (params::isOn("btn_wps_pbc")) paramSet("btn_wps_pbc", "off", -1);
  }
}

void WLanTask::onWpaDisconnected(const char*, int, void*) { gpioDevice.setWlanLed(0); }

void WLanTask::onWpsCredReceived(const char*, int, void*) { wpsState = 2; }

void WLanTask::onWpsFailed(const char*, int, void*) {
  gpioDevice.setWlanLed(0);
  wpsState = 0;
}

// -------------------------------------------------------------- WpaCfg

WpaCfgTask::WpaCfgTask(WLanTask& wlan, bool skip) : Task("WpaCfg"), network_(wlan.network()), skip_(skip) {}

void WpaCfgTask::run() {
  // The supplicant gets three seconds to open its control socket.
  const int64_t until = nowTicks() + 3 * TICKS_PER_SECOND;
  while (nowTicks() < until) wait(until - nowTicks(), -1);
  // With skip set, the task only waits and configures nothing.
  if (!skip_) configureNetwork(*network_);
}

// -------------------------------------------------------------- WpaWps

int WpaWpsTask::startWps() {
  ControlClient client(Task::current());
  if (!client.connect("wlan0", 1)) return -1;
  Socket& socket = client.socket();
  char reply[64];
  // AP_SCAN's reply is not checked. Only the WPS request must be answered "OK\n".
  wpaCtrlRequest(socket, "AP_SCAN 1", 9, reply, sizeof reply);
  char request[32];
  // With pin 17 the request is "WPS_PIN any 00000017".
  const int length = pushButton_ ? snprintf(request, sizeof request, "WPS_PBC")
                                 : snprintf(request, sizeof request, "WPS_PIN any %08u", pin_);
  if (wpaCommand(socket, request, length) != 0) return -1;
  gpioDevice.setWlanLed(3);
  wpsState = 1;
  return 0;
}

void WpaWpsTask::run() {
  // The push-button start runs only while btn_wps_pbc is on, and its result is not used.
  if (params::isOn("btn_wps_pbc")) startWps();
}

void startWpsButton() {
  // The PIN is derived from the product's first Ethernet address, although push-button mode sends
  // WPS_PBC and never uses it.
  auto* task = new WpaWpsTask(true, wpsDefaultPin(productParams().ethaddr0));
  // A task that fails to start is deleted here, since nothing else holds it.
  if (task->start(TASK_STACK) < 0) delete task;
}

// ------------------------------------------------------- WPA Supplicant

namespace {

std::atomic<bool> supplicantStarted{false};

// The task's pipe, watched by the supplicant's loop: a terminate ends the run in order, anything
// else is read and dropped.
int supplicantPipeStop(int sock) {
  TaskMessage msg;
  // One whole TaskMessage is read per wakeup.
  const ssize_t n = read(sock, &msg, sizeof msg);
  // A terminate, or a pipe that can no longer be read: either way the run ends.
  return n != ssize_t(sizeof msg) || (msg.code & MSG_TERMINATE);
}

}  // namespace

WpaSupplicantTask::WpaSupplicantTask(bool wireless, const char* ifname) : Task("WPA Supplicant"), wireless_(wireless) {
  // The name is copied and cut to 31 characters. A null name becomes empty.
  snprintf(ifname_, sizeof ifname_, "%s", ifname ? ifname : "");
}

WpaSupplicantTask::~WpaSupplicantTask() = default;

void WpaSupplicantTask::run() {
  // Wired setups, or wireless with wifi off, bring up the LAN address first. Otherwise the task
  // waits 50 ticks.
  if (!wireless_ || !params::isOn("wifi")) lanNetIf.setupIp();
  else wait(50, -1);
  // This call blocks until the supplicant's loop ends, either on a terminate message or when the
  // pipe fails.
  startSupplicant(ifname_, wireless_, pipeFd());
}

int startSupplicant(const char* ifname, bool wireless, int pipeFd) {
  // These strings stay alive for the whole supp_run call because params holds pointers into them.
  const std::string globalPath = platform::path("/var/wpactrl");
  const std::string ctrlDir = platform::path("/var/wifi");
  const std::string name = ifname;
  supp_run_params params{};
  params.global_ctrl = globalPath.c_str();
  params.ctrl_dir = ctrlDir.c_str();
  params.debug_file = "/dev/klogdrv";
  params.ifname = name.c_str();
  params.driver = wireless ? "ralink,wext" : "wired";
  params.watch_fd = pipeFd;
  params.stop = supplicantPipeStop;
  // The simulated platform may run the wireless start on the test back-ends.
  platform::WlanSimSettings sim;
  // On the simulated platform, a non-empty driver in the simulation settings replaces the real
  // driver. driver_param is left null when empty.
  if (wireless && platform::simulated() && platform::readWlanSimSettings(sim) && !sim.driver.empty()) {
    params.test_drivers = 1;
    params.driver = sim.driver.c_str();
    params.driver_param = sim.driverParam.empty() ? nullptr : sim.driverParam.c_str();
  }
  printf("************ start wpa supplicant *******************\n");
  fflush(stdout);
  return supp_run(&params);
}

int startWpaSupplicant(bool wireless, const char* ifname) {
  // The flag is set before the start and stays set whatever the start returns, so every later call
  // returns 0.
  if (supplicantStarted.exchange(true)) return 0;
  auto* task = new WpaSupplicantTask(wireless, ifname);
  const int id = task->start(TASK_STACK);
  // If the start fails, the task is freed here and -1 is returned.
  if (id < 0) delete task;
  return id;
}
