#include "drivers/driver_sim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "supplicant/config.h"
#include "supplicant/stand_ins.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"
#include "utils/text.h"

// Shared by every open sim instance and never reset here, so a test sees the lines of all
// instances in call order.
sim_call_log sim_calls;

namespace {

// Takes the words of a driver_param text into the private record.
void readWords(sim_private* sim, const char* param) {
  // Splits on spaces and tabs and keeps only words that contain '='; empty words, such as those
  // between two spaces, have none and are skipped. A key given twice keeps its last value, and
  // unknown keys are ignored. Example: "radio=phy1 fail=open,read_ssid" sets radio to phy1 and
  // fail to open,read_ssid.
  if (!param) return;
  const std::string text = param;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    const std::string word = text.substr(pos, end - pos);
    // When no separator is found, end is text.size(), so pos goes one past the end and the loop
    // stops.
    pos = end + 1;
    const size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    if (key == "radio")
      wpa_str_copy_bounded(sim->radio, value.c_str(), sizeof sim->radio);
    else if (key == "ifname")
      wpa_str_copy_bounded(sim->ifname, value.c_str(), sizeof sim->ifname);
    else if (key == "flags")
      sim->flags = strtoull(value.c_str(), nullptr, 0);
    else if (key == "fail")
      wpa_str_copy_bounded(sim->fail, value.c_str(), sizeof sim->fail);
    else if (key == "bssid")
      wpa_parse_mac(value.c_str(), sim->bssid);
    else if (key == "ssid")
      wpa_str_copy_bounded(sim->ssid, value.c_str(), sizeof sim->ssid);
  }
}

// Records the call; 1 when the operation is to fail.
bool failing(const sim_private* sim, const char* record, const char* op) {
  const bool knob = wpa_stand_in_record(record);
  // Both the list and the operation are wrapped in commas so that only whole names match. Example:
  // fail="open,read_ssid" becomes ",open,read_ssid,", which contains ",read_ssid," but not
  // ",read,".
  const std::string list = std::string(",") + (sim ? sim->fail : "") + ",";
  return knob || list.find(std::string(",") + op + ",") != std::string::npos;
}

void* simOpen(void* ctx, const char* ifname) {
  // The words are read before the failure check, so a fail=open in driver_param makes this very
  // open fail; the record is then freed and null is returned.
  auto* sim = static_cast<sim_private*>(wpa_alloc_zeroed(sizeof(sim_private)));
  if (!sim) return nullptr;
  sim->ctx = ctx;
  wpa_str_copy_bounded(sim->ifname, ifname, sizeof sim->ifname);
  const auto* iface = static_cast<const wpa_iface*>(ctx);
  // The open context is taken to be the wpa_iface, and its configuration's driver_param supplies
  // the words; with no context or no configuration, only the ifname argument is set.
  if (iface && iface->conf) readWords(sim, iface->conf->driver_param);
  if (failing(sim, "sim.open", "open")) {
    free(sim);
    return nullptr;
  }
  return sim;
}

void simClose(void* priv) {
  wpa_stand_in_record("sim.close");
  free(priv);
}

int simApplyParam(void* priv, const char* param) {
  auto* sim = static_cast<sim_private*>(priv);
  readWords(sim, param);
  return failing(sim, "sim.apply_param", "apply_param") ? -1 : 0;
}

int simQueryCapabilities(void* priv, wpa_driver_capabilities* capa) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.query_capabilities", "query_capabilities")) return -1;
  // Zero-fills first, so every limit the sim does not model stays 0. The flags come from the
  // flags= word, the ciphers are WEP40|WEP104|NONE (0x13), and only open authentication is
  // offered.
  memset(capa, 0, sizeof *capa);
  capa->flags = sim->flags;
  capa->enc = WPA_DRIVER_CAPA_ENC_WEP40 | WPA_DRIVER_CAPA_ENC_WEP104 | WPA_DRIVER_CAPA_ENC_NONE;
  capa->auth = WPA_DRIVER_AUTH_OPEN;
  return 0;
}

const char* simQueryIfname(void* priv) { return static_cast<sim_private*>(priv)->ifname; }

const char* simQueryRadioName(void* priv) { return static_cast<sim_private*>(priv)->radio; }

int simApplyCountry(void* priv, const char*) {
  return failing(static_cast<sim_private*>(priv), "sim.apply_country", "apply_country") ? -1 : 0;
}

int simSetWowlanTriggers(void* priv, wpa_wowlan_triggers*) {
  return failing(static_cast<sim_private*>(priv), "sim.set_wowlan_triggers", "set_wowlan_triggers") ? -1 : 0;
}

std::string mac(const uint8_t* addr) {
  if (!addr) return "-";
  char text[18];
  snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
  return text;
}

// Keeps the line of a call with its arguments; the result of the operation.
int logged(sim_private* sim, const char* record, const char* op, const std::string& line) {
  // Only the first 64 lines are kept, each cut to fit its 96-byte slot; count keeps rising past
  // 64, so a test can tell that calls were dropped.
  if (sim_calls.count < 64) wpa_str_copy_bounded(sim_calls.lines[sim_calls.count], line.c_str(), 96);
  sim_calls.count++;
  return failing(sim, record, op) ? -1 : 0;
}

int simReadBssid(void* priv, uint8_t* bssid) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.read_bssid", "read_bssid")) return -1;
  memcpy(bssid, sim->bssid, 6);
  return 0;
}

int simReadSsid(void* priv, uint8_t* ssid) {
  auto* sim = static_cast<sim_private*>(priv);
  if (failing(sim, "sim.read_ssid", "read_ssid")) return -1;
  // Returns the SSID length and writes no terminator; with no ssid= word the length is 0 and
  // nothing is copied.
  size_t len = strlen(sim->ssid);
  memcpy(ssid, sim->ssid, len);
  return static_cast<int>(len);
}

int simInstallKey(const char*, void* priv, int alg, const uint8_t* addr, int key_idx, int, const uint8_t*, size_t,
                  const uint8_t*, size_t key_len) {
  // Example line: "install_key 3 02:00:00:00:01:02 1 16" (CCMP, that address, index 1, 16-byte
  // key); a null address prints "-".
  return logged(static_cast<sim_private*>(priv), "sim.install_key", "install_key",
                "install_key " + std::to_string(alg) + " " + mac(addr) + " " + std::to_string(key_idx) + " " +
                    std::to_string(key_len));
}

int simSendDeauth(void* priv, const uint8_t* addr, uint16_t reason) {
  return logged(static_cast<sim_private*>(priv), "sim.send_deauth", "send_deauth",
                "send_deauth " + mac(addr) + " " + std::to_string(reason));
}

int simSetMacAddr(void* priv, const uint8_t* addr) {
  return logged(static_cast<sim_private*>(priv), "sim.set_mac_addr", "set_mac_addr", "set_mac_addr " + mac(addr));
}

int simSetLinkState(void* priv, int state) {
  return logged(static_cast<sim_private*>(priv), "sim.set_link_state", "set_link_state",
                "set_link_state " + std::to_string(state));
}

int simSetAddrProtection(void* priv, const uint8_t* addr, int protect_type, int key_type) {
  return logged(static_cast<sim_private*>(priv), "sim.set_addr_protection", "set_addr_protection",
                "set_addr_protection " + mac(addr) + " " + std::to_string(protect_type) + " " +
                    std::to_string(key_type));
}

int simPmkidAdd(void* priv, const uint8_t* bssid, const uint8_t*) {
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_add", "pmkid_add", "pmkid_add " + mac(bssid));
}

int simPmkidRemove(void* priv, const uint8_t* bssid, const uint8_t*) {
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_remove", "pmkid_remove", "pmkid_remove " + mac(bssid));
}

int simPmkidFlush(void* priv) {
  return logged(static_cast<sim_private*>(priv), "sim.pmkid_flush", "pmkid_flush", "pmkid_flush");
}

int simSetTkipCountermeasures(void* priv, int enabled) {
  return logged(static_cast<sim_private*>(priv), "sim.set_tkip_countermeasures", "set_tkip_countermeasures",
                "set_tkip_countermeasures " + std::to_string(enabled));
}

}  // namespace

// Only the operations listed here exist for the core; every other entry stays null, which callers
// treat as absent.
const wpa_driver_interface wpa_driver_sim_ops = {
    .name = "sim",
    .description = "Simulated back-end for tests",
    .read_bssid = simReadBssid,
    .read_ssid = simReadSsid,
    .install_key = simInstallKey,
    .open = simOpen,
    .close = simClose,
    .apply_param = simApplyParam,
    .set_tkip_countermeasures = simSetTkipCountermeasures,
    .send_deauth = simSendDeauth,
    .pmkid_add = simPmkidAdd,
    .pmkid_remove = simPmkidRemove,
    .pmkid_flush = simPmkidFlush,
    .query_capabilities = simQueryCapabilities,
    .query_ifname = simQueryIfname,
    .set_link_state = simSetLinkState,
    .set_addr_protection = simSetAddrProtection,
    .apply_country = simApplyCountry,
    .query_radio_name = simQueryRadioName,
    .set_wowlan_triggers = simSetWowlanTriggers,
    .set_mac_addr = simSetMacAddr,
};

// Ends with a null pointer like the program's table, so code that walks wpa_drivers can walk this
// one instead.
const wpa_driver_interface* const wpa_test_drivers[] = {&wpa_driver_wext_ops, &wpa_driver_wired_ops,
                                                        &wpa_driver_sim_ops, nullptr};
