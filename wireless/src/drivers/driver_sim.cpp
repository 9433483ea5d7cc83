#include "drivers/driver_sim.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "supplicant/config.h"
#include "supplicant/stand_ins.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"

namespace {

// Takes the words of a driver_param text into the private record.
void readWords(sim_private* sim, const char* param) {
  if (!param) return;
  const std::string text = param;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t end = std::min(text.find_first_of(" \t", pos), text.size());
    const std::string word = text.substr(pos, end - pos);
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
  }
}

// Records the call; 1 when the operation is to fail.
bool failing(const sim_private* sim, const char* record, const char* op) {
  const bool knob = wpa_stand_in_record(record);
  const std::string list = std::string(",") + (sim ? sim->fail : "") + ",";
  return knob || list.find(std::string(",") + op + ",") != std::string::npos;
}

void* simOpen(void* ctx, const char* ifname) {
  auto* sim = static_cast<sim_private*>(wpa_alloc_zeroed(sizeof(sim_private)));
  if (!sim) return nullptr;
  sim->ctx = ctx;
  wpa_str_copy_bounded(sim->ifname, ifname, sizeof sim->ifname);
  const auto* iface = static_cast<const wpa_iface*>(ctx);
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

}  // namespace

const wpa_driver_interface wpa_driver_sim_ops = {
    .name = "sim",
    .description = "Simulated back-end for tests",
    .open = simOpen,
    .close = simClose,
    .apply_param = simApplyParam,
    .query_capabilities = simQueryCapabilities,
    .query_ifname = simQueryIfname,
    .apply_country = simApplyCountry,
    .query_radio_name = simQueryRadioName,
    .set_wowlan_triggers = simSetWowlanTriggers,
};

const wpa_driver_interface* const wpa_test_drivers[] = {&wpa_driver_wext_ops, &wpa_driver_wired_ops,
                                                        &wpa_driver_sim_ops, nullptr};
