// wps-peer: one WPS protocol run of the supplicant's own code on standard input and output, no
// radio and no EAP, for running it against another implementation's half of the protocol.
//   wps-peer enrollee PIN|pbc
//   wps-peer registrar PIN [SSIDHEX AUTH ENCR KEYHEX]   (AUTH OPEN|WPAPSK|WPA2PSK, ENCR NONE|TKIP|CCMP)
// Input lines "RX <op code> <hex>"; output lines, each flushed: "TX <op code> <hex>" for each
// message built (an enrollee's M1 at once), "NOTICE fail msg=.. config_error=.. indication=..",
// "NOTICE success", "NOTICE pwauth part=..", "NOTICE m2d", "CRED <the mailbox in hex>" after each
// credential, and "END <state>" at the end of the input.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/text.h"
#include "wps/wps_registrar.h"
#include "wps/wps_run.h"

namespace {

std::string hexOf(const uint8_t* data, size_t len) {
  std::string out(len * 2 + 1, '\0');
  wpa_bin_to_hex(out.data(), out.size(), data, len);
  out.resize(len * 2);
  return out;
}

bool fromHex(const char* text, std::vector<uint8_t>* out) {
  const size_t n = strlen(text);
  if (n % 2) return false;
  out->resize(n / 2);
  return n == 0 || wpa_hex_to_bin(text, out->data(), out->size()) == 0;
}

int onCred(void*, const wps_cred_record* cred) {
  wps_cred_mailbox_write(cred);
  uint8_t box[WPS_CRED_RECORD_SIZE];
  wps_cred_mailbox_read(box);
  printf("CRED %s\n", hexOf(box, sizeof box).c_str());
  fflush(stdout);
  return 0;
}

void onEvent(void*, int type, const wps_event_data* data) {
  switch (type) {
    case WPS_EV_FAIL:
      printf("NOTICE fail msg=%d config_error=%u indication=%u\n", data->fail.msg, data->fail.config_error,
             data->fail.error_indication);
      break;
    case WPS_EV_SUCCESS:
      printf("NOTICE success\n");
      break;
    case WPS_EV_PWD_AUTH_FAIL:
      printf("NOTICE pwauth part=%d\n", data->pwd_auth_fail.part);
      break;
    case WPS_EV_M2D:
      printf("NOTICE m2d\n");
      break;
    default:
      return;
  }
  fflush(stdout);
}

void sendNext(wps_run* run) {
  int op = 0;
  wpa_bytebuf* msg = wps_run_get_msg(run, &op);
  if (!msg) return;
  printf("TX %d %s\n", op, hexOf(msg->data, msg->used).c_str());
  fflush(stdout);
  wpa_bytebuf_release(msg);
}

int usage() {
  fprintf(stderr, "usage: wps-peer enrollee PIN|pbc | wps-peer registrar PIN [SSIDHEX AUTH ENCR KEYHEX]\n");
  return 2;
}

int typeOf(const char* word, const char* const* names, const uint16_t* values, size_t n, uint16_t* out) {
  for (size_t i = 0; i < n; i++) {
    if (strcmp(word, names[i]) == 0) {
      *out = values[i];
      return 0;
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const bool registrar = strcmp(argv[1], "registrar") == 0;
  if (!registrar && strcmp(argv[1], "enrollee") != 0) return usage();
  if (registrar && argc != 3 && argc != 7) return usage();
  if (!registrar && argc != 3) return usage();

  // The device as an interface with an empty configuration describes itself.
  wps_device_context wps = {};
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  static const uint8_t kUuid[16] = {0xd4, 0xc4, 0x84, 0x95, 0x1b, 0x46, 0x5f, 0x88,
                                    0x9d, 0xf0, 0x25, 0xaf, 0x35, 0xca, 0x35, 0xf7};
  memcpy(wps.dev.mac_addr, mac, 6);
  memcpy(wps.uuid, kUuid, 16);
  wps.config_methods = wps.dev.config_methods = 0x2108;
  wps.dev.rf_bands = 0x01;
  wps.auth_types = WPS_AUTH_WPAPSK | WPS_AUTH_WPA2PSK;
  wps.encr_types = WPS_ENCR_TKIP | WPS_ENCR_AES;
  wps.cred_cb = onCred;
  wps.event_cb = onEvent;
  wps.registrar = wps_registrar_create(&wps, nullptr);

  const std::string pin = argv[2];
  wps_run_config cfg = {};
  cfg.wps = &wps;
  cfg.registrar = registrar;
  cfg.pbc = !registrar && pin == "pbc";
  if (!cfg.pbc) {
    cfg.pin = reinterpret_cast<const uint8_t*>(pin.data());
    cfg.pin_len = pin.size();
  }
  wps_cred_record settings = {};
  if (argc == 7) {
    std::vector<uint8_t> ssid, key;
    static const char* const kAuth[] = {"OPEN", "WPAPSK", "WPA2PSK"};
    static const uint16_t kAuthValues[] = {WPS_AUTH_OPEN, WPS_AUTH_WPAPSK, WPS_AUTH_WPA2PSK};
    static const char* const kEncr[] = {"NONE", "TKIP", "CCMP"};
    static const uint16_t kEncrValues[] = {WPS_ENCR_NONE, WPS_ENCR_TKIP, WPS_ENCR_AES};
    if (!fromHex(argv[3], &ssid) || ssid.size() > WPS_SSID_MAX_LEN || !fromHex(argv[6], &key) ||
        key.size() > WPS_NETWORK_KEY_MAX_LEN || typeOf(argv[4], kAuth, kAuthValues, 3, &settings.auth_type) ||
        typeOf(argv[5], kEncr, kEncrValues, 3, &settings.encr_type))
      return usage();
    memcpy(settings.ssid, ssid.data(), ssid.size());
    settings.ssid_len = static_cast<uint32_t>(ssid.size());
    memcpy(settings.key, key.data(), key.size());
    settings.key_len = static_cast<uint32_t>(key.size());
    cfg.new_ap_settings = &settings;
  }
  wps_run* run = wps_run_create(&cfg);
  if (!run) return 1;
  if (registrar)
    wps_registrar_add_pin(wps.registrar, nullptr, nullptr, reinterpret_cast<const uint8_t*>(pin.data()), pin.size(),
                          0);
  else
    sendNext(run);

  char line[70000];
  while (fgets(line, sizeof line, stdin)) {
    line[strcspn(line, "\r\n")] = '\0';
    int op = 0;
    char hex[sizeof line];
    hex[0] = '\0';
    std::vector<uint8_t> msg;
    if (strncmp(line, "RX ", 3) != 0 || sscanf(line + 3, "%d %69990s", &op, hex) < 1 || !fromHex(hex, &msg)) continue;
    wps_run_process(run, op, msg.data(), msg.size());
    sendNext(run);
  }
  printf("END %d\n", run->state);
  fflush(stdout);
  wps_run_free(run);
  wps_registrar_free(wps.registrar);
  return 0;
}
