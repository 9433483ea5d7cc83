// key-station: the key machine alone on an interface's EAPOL socket, as if just associated with an
// access point, for the key side of tools/eap-rig over a veth pair (no radio, no association).
//   key-station --iface IF --bssid MAC --ap-ie HEX [--proto rsn|wpa] [--pairwise ccmp|tkip]
//               [--group ccmp|tkip|none] --ssid TEXT --passphrase TEXT
// Standard output, a line each: the machine's messages as "<level>text", "KEY alg=N addr=MAC idx=N
// tx=N seq=HEX key=HEX" for each key it installs, "STATE n", "DEAUTH reason" (frames are
// ignored from then on), "READY" once the
// machine waits for message 1; SIGUSR1 prints its MIB text and "END". SIGTERM ends it.
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "supplicant/wpa_iface.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wireless/key_machine/eapol_frame.h"

namespace {

struct Station {
  l2_packet_data* l2 = nullptr;
  wpa_key_machine* sm = nullptr;
  uint8_t bssid[6] = {};
  int state = WPA_ASSOCIATED;
  int network = 1;  // any non-null handle
  bool left = false;  // deauthenticated: no frames reach the machine any more
};
Station st;

// Each byte becomes two lowercase hex digits, so n bytes give 2n characters and zero bytes give an
// empty string; for example {0x0a, 0xff} gives "0aff".
std::string hexOf(const uint8_t* p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

// A null address prints "-" in place of a MAC, so the KEY line keeps the same number of fields.
std::string macOf(const uint8_t* a) {
  if (!a) return "-";
  char b[18];
  snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  return b;
}

// An unknown name exits with status 2, the same status as a usage error. "none" is parsed for
// either cipher, though the usage text offers it only for the group cipher.
unsigned cipherOf(const char* name) {
  if (!strcmp(name, "ccmp")) return WPA_CIPHER_CCMP;
  if (!strcmp(name, "tkip")) return WPA_CIPHER_TKIP;
  if (!strcmp(name, "none")) return WPA_CIPHER_GTK_NOT_USED;
  fprintf(stderr, "key-station: unknown cipher %s\n", name);
  exit(2);
}

// The table starts zeroed, so any callback not set here stays null. The callbacks reach the shared
// state through the global st rather than their ctx argument.
wpa_key_machine_callbacks* callbacks() {
  auto* cb = static_cast<wpa_key_machine_callbacks*>(wpa_alloc_zeroed(sizeof(wpa_key_machine_callbacks)));
  cb->ctx = &st;
  cb->set_state = [](void*, int s) {
    st.state = s;
    printf("STATE %d\n", s);
  };
  cb->get_state = [](void*) { return st.state; };
  // Setting left makes onFrame drop every later frame before it reaches the machine.
  cb->deauthenticate = [](void*, int reason) {
    printf("DEAUTH %d\n", reason);
    st.state = WPA_DISCONNECTED;
    st.left = true;
  };
  // Each key install becomes one KEY line and always reports success; nothing is handed to a
  // kernel.
  cb->set_key = [](void*, int alg, const uint8_t* addr, int idx, int tx, const uint8_t* seq, size_t seq_len,
                   const uint8_t* key, size_t key_len) {
    printf("KEY alg=%d addr=%s idx=%d tx=%d seq=%s key=%s\n", alg, macOf(addr).c_str(), idx, tx,
           hexOf(seq, seq_len).c_str(), hexOf(key, key_len).c_str());
    return 0;
  };
  cb->get_network = [](void*) { return reinterpret_cast<wpa_network*>(&st.network); };
  cb->get_bssid = [](void*, uint8_t* bssid) {
    memcpy(bssid, st.bssid, 6);
    return 0;
  };
  // Any negative transmit result becomes -1, and every other result becomes 0.
  cb->send_l2 = [](void*, const uint8_t* dest, uint16_t proto, const uint8_t* buf, size_t len) {
    return l2_packet_transmit(st.l2, dest, proto, buf, len) < 0 ? -1 : 0;
  };
  cb->get_beacon_ie = [](void*) { return -1; };
  cb->cancel_auth_timeout = [](void*) {};
  cb->alloc_eapol = supptest::allocEapolFrame;
  return cb;
}

// The flush pushes out every line the machine printed while handling this frame before the loop
// waits for the next one.
void onFrame(void*, const uint8_t* src, const uint8_t* buf, size_t len) {
  if (st.left) return;
  wpa_receive_eapol_key(st.sm, src, buf, len);
  fflush(stdout);
}

// SIGUSR1 dumps the MIB and keeps running. Any other signal that reaches here comes from the
// terminate registration and stops the loop, so main can free everything.
void onSignal(int sig, void*) {
  if (sig == SIGUSR1) {
    char mib[4096];
    int n = wpa_get_mib_text(st.sm, mib, sizeof mib);
    // A zero or negative count prints no MIB text, only END.
    printf("%.*sEND\n", n > 0 ? n : 0, mib);
    fflush(stdout);
    return;
  }
  eloop_terminate();
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: key-station --iface IF --bssid MAC --ap-ie HEX [--proto rsn|wpa] [--pairwise ccmp|tkip]\n"
          "                   [--group ccmp|tkip|none] --ssid TEXT --passphrase TEXT\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"iface", required_argument, nullptr, 'i'},      {"bssid", required_argument, nullptr, 'b'},
      {"ap-ie", required_argument, nullptr, 'e'},      {"proto", required_argument, nullptr, 'p'},
      {"pairwise", required_argument, nullptr, 'c'},   {"group", required_argument, nullptr, 'g'},
      {"ssid", required_argument, nullptr, 's'},       {"passphrase", required_argument, nullptr, 'k'},
      {nullptr, 0, nullptr, 0}};
  const char *iface = nullptr, *bssid = nullptr, *ap_ie = nullptr, *ssid = nullptr, *passphrase = nullptr;
  const char *proto = "rsn", *pairwise = "ccmp", *group = "ccmp";
  // The empty short-option string means only long options are accepted. Any unknown option or
  // missing argument goes to usage.
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'i': iface = optarg; break;
      case 'b': bssid = optarg; break;
      case 'e': ap_ie = optarg; break;
      case 'p': proto = optarg; break;
      case 'c': pairwise = optarg; break;
      case 'g': group = optarg; break;
      case 's': ssid = optarg; break;
      case 'k': passphrase = optarg; break;
      default: usage();
    }
  }
  // The vector is sized before validation. An odd-length hex string is rejected just below, and
  // "30140100" gives 4 bytes.
  std::vector<uint8_t> ie(ap_ie ? strlen(ap_ie) / 2 : 0);
  // Short-circuit order matters here. The hex is decoded only after ap_ie is known to be non-null
  // and of even length, and the bssid is parsed straight into st.bssid.
  if (!iface || !bssid || !ap_ie || !ssid || !passphrase || wpa_parse_mac(bssid, st.bssid) < 0 ||
      strlen(ap_ie) % 2 || wpa_hex_to_bin(ap_ie, ie.data(), ie.size()) < 0)
    usage();
  // Line buffering sends each output line to a pipe reader as soon as it is complete.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  wpa_set_message_callback([](void*, int level, int, const char* text, size_t len) {
    printf("<%d>%.*s\n", level, static_cast<int>(len), text);
  });
  if (eloop_init() < 0) return 1;
  st.l2 = l2_packet_open(iface, nullptr, L2_PACKET_ETH_P_EAPOL, onFrame, nullptr, 0);
  st.sm = wpa_key_machine_create(callbacks());
  // Either failure gets the same message, even when only creating the machine failed.
  if (!st.l2 || !st.sm) {
    fprintf(stderr, "key-station: cannot open %s\n", iface);
    return 1;
  }
  uint8_t own[6];
  l2_packet_own_addr(st.l2, own);
  wpa_set_own_address(st.sm, own);
  // Any protocol other than "wpa" selects RSN, so a misspelling gives RSN rather than an error.
  const bool rsn = strcmp(proto, "wpa") != 0;
  wpa_set_parameter(st.sm, WPA_PARAM_PROTO, rsn ? WPA_PROTO_RSN : WPA_PROTO_WPA);
  wpa_set_parameter(st.sm, WPA_PARAM_PAIRWISE, cipherOf(pairwise));
  wpa_set_parameter(st.sm, WPA_PARAM_GROUP, cipherOf(group));
  wpa_set_parameter(st.sm, WPA_PARAM_KEY_MGMT, WPA_KEY_MGMT_PSK);
  wpa_km_network_settings settings{};
  settings.network = reinterpret_cast<wpa_network*>(&st.network);
  wpa_set_network_config(st.sm, &settings);
  uint8_t own_ie[64];
  size_t own_ie_len = sizeof own_ie;
  if (wpa_generate_own_ie(st.sm, own_ie, &own_ie_len) < 0) return 1;
  // The access point's IE goes to whichever setter matches the chosen protocol.
  if (rsn)
    wpa_set_ap_rsn_ie(st.sm, ie.data(), ie.size());
  else
    wpa_set_ap_wpa_ie(st.sm, ie.data(), ie.size());
  wpa_notify_associated(st.sm, st.bssid);
  uint8_t pmk[32];
  // The PSK derivation is PBKDF2-SHA1 over the passphrase, with the SSID as salt, 4096 iterations
  // and a 32-byte output. An empty SSID gives an empty salt.
  if (crypto_pbkdf2_sha1(passphrase, reinterpret_cast<const uint8_t*>(ssid), strlen(ssid), 4096, pmk, 32) < 0)
    return 1;
  wpa_set_pmk(st.sm, pmk, sizeof pmk, nullptr);
  eloop_register_signal(SIGUSR1, onSignal, nullptr);
  eloop_register_terminate_signals(onSignal, nullptr);
  // READY carries the station's own MAC and is printed after the signal handlers are registered,
  // so a reader may signal as soon as it sees it.
  printf("READY %s\n", macOf(own).c_str());
  eloop_run();
  // These steps are reached only after a terminate signal ends eloop_run.
  wpa_key_machine_free(st.sm);
  l2_packet_close(st.l2);
  eloop_destroy();
  return 0;
}
