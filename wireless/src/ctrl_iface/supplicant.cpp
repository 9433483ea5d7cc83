// The global record, interface add and removal, the run of the loop and the start routine.
#include "ctrl_iface/supplicant.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "crypto/crypto.h"
#include "crypto/random_pool.h"
#include "drivers/driver.h"
#include "eap/eap_methods.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "supplicant/bgscan.h"
#include "supplicant/bss.h"
#include "supplicant/config.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/events.h"
#include "supplicant/iface_core.h"
#include "supplicant/notify.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/sched_scan.h"
#include "supplicant/wmm_ac.h"
#include "supplicant/wpa_iface.h"
#include "supplicant/wps_supplicant.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"
#include "utils/message.h"

int wpa_debug_level;
int wpa_debug_timestamp;
// A null-terminated table; every scan over it stops at the first null entry, and its indices also
// select slots in the global drv_priv array.
const wpa_driver_interface* const* wpa_driver_table = wpa_drivers;

namespace {

// Interval in seconds of wpa_global_periodic, which re-arms itself every time it runs.
constexpr int kPeriodicSeconds = 10;
// Tested against the capability flags in buildIface; only with it set does an interface keep
// params->p2p_mgmt_parent as its p2pdev_parent.
constexpr uint64_t kDriverFlagDedicatedP2pDevice = 0x20000000;
// Key managements built on a pre-shared key.
constexpr int kPskBasedKeyMgmt = 0xd42;

// A copy of an optional text; false when memory is short.
bool copyText(char** field, const char* text) {
  // A null source leaves the field untouched and counts as success; only a failed strdup returns
  // false.
  if (!text) return true;
  *field = strdup(text);
  return *field != nullptr;
}

// count must be the number of entries in modes; each entry's channel and rate arrays are freed
// before the array itself.
void freeHwModes(wpa_hw_mode* modes, uint16_t count) {
  if (!modes) return;
  for (uint16_t i = 0; i < count; i++) {
    free(modes[i].channels);
    free(modes[i].rates);
  }
  free(modes);
}

// Frees only the global's own strings, the drv_priv array and the record, and touches neither
// interfaces nor the event loop, so it can run before eloop_init.
void freeGlobal(wpa_global_state* global) {
  free(global->pid_file);
  free(global->ctrl_interface);
  free(global->ctrl_interface_group);
  free(global->override_driver);
  free(global->override_ctrl_interface);
  free(global->drv_priv);
  free(global);
}

void signalTerminate(int, void* ctx) { wpa_global_terminate(static_cast<wpa_global_state*>(ctx)); }

// Every interface is reloaded; any failure requests termination of the whole program, but the loop
// still goes on over the remaining interfaces.
void signalReconfigure(int, void* ctx) {
  auto* global = static_cast<wpa_global_state*>(ctx);
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
    if (wpa_iface_reconfigure(iface) < 0) wpa_global_terminate(global);
  }
}

// The radio group of the back-end's radio name: an existing group of that name or a new one.
// Without a name the interface gets a group of its own. 0, or -1 when memory is short.
int joinRadio(wpa_iface* iface) {
  // An empty name from the back-end counts as no name.
  const char* name = iface->driver->query_radio_name ? iface->driver->query_radio_name(iface->drv_priv) : nullptr;
  if (name && !*name) name = nullptr;
  // The group keeps at most 15 characters of the name.
  char bounded[sizeof(wpa_radio_group::name)] = {};
  if (name) wpa_str_copy_bounded(bounded, name, sizeof bounded);
  wpa_radio_group* radio = nullptr;
  // Runs only with a name: the first other interface whose group has the same bounded name shares
  // that group; with no name bounded[0] is zero, so a new unnamed group is made.
  for (wpa_iface* other = iface->global->ifaces; bounded[0] && other && !radio; other = other->next) {
    if (other != iface && other->radio && strcmp(other->radio->name, bounded) == 0) radio = other->radio;
  }
  if (!radio) {
    radio = static_cast<wpa_radio_group*>(wpa_alloc_zeroed(sizeof(wpa_radio_group)));
    if (!radio) return -1;
    memcpy(radio->name, bounded, sizeof radio->name);
    wpa_list_init(&radio->ifaces);
    wpa_list_init(&radio->work);
  }
  // The interface joins at the head of the group's member list, whether the group is new or
  // shared.
  wpa_list_add_head(&radio->ifaces, &iface->radio_link);
  iface->radio = radio;
  return 0;
}

void leaveRadio(wpa_iface* iface) {
  wpa_radio_group* radio = iface->radio;
  if (!radio) return;
  // This interface's pending works are removed before it unlinks; the last member to leave cancels
  // the group's start and frees it.
  wpa_radio_remove_works(iface, nullptr, 0);
  wpa_list_del(&iface->radio_link);
  iface->radio = nullptr;
  if (wpa_list_empty(&radio->ifaces)) {
    wpa_radio_cancel_start(radio);
    free(radio);
  }
}

// Finds the first back-end of the names text that the table holds; -1 when none matches.
int matchDriver(const char* names) {
  // names is comma-separated and tried left to right, e.g. "a,b" checks "a" and then "b"; the
  // length test makes a name match only in full, never as a prefix.
  const wpa_driver_interface* const* table = wpa_driver_table;
  for (const char* pos = names; pos;) {
    const char* comma = strchr(pos, ',');
    const size_t len = comma ? static_cast<size_t>(comma - pos) : strlen(pos);
    for (int i = 0; table[i]; i++) {
      if (strlen(table[i]->name) == len && strncmp(table[i]->name, pos, len) == 0) return i;
    }
    pos = comma ? comma + 1 : nullptr;
  }
  return -1;
}

void selectDriver(wpa_iface* iface, int index) {
  iface->driver = wpa_driver_table[index];
  // The global drv_priv array has one slot per table entry, so the same index picks this
  // back-end's global context.
  iface->global_drv_priv = iface->global->drv_priv ? iface->global->drv_priv[index] : nullptr;
}

// Selects and opens the back-end. A back-end that opens to null drops the names up to and
// including the first comma and the matching starts again with the rest.
int openDriver(wpa_iface* iface, const char* names) {
  // With no names, the first table entry is used.
  if (!names) {
    if (!wpa_driver_table[0]) return -1;
    names = wpa_driver_table[0]->name;
  }
  const char* rest = names;
  for (;;) {
    // Each round matches against rest; e.g. with "a,b" where "a" opens to null, rest becomes "b"
    // and the next round selects "b".
    const int index = matchDriver(rest);
    if (index < 0) {
      wpa_message(iface, WPA_MSG_ERROR, "Unsupported driver '%s'", names);
      return -1;
    }
    selectDriver(iface, index);
    const wpa_driver_interface* drv = iface->driver;
    // open_with_global is preferred; a back-end with neither opener leaves drv_priv null, which is
    // handled as a failed open.
    if (drv->open_with_global)
      iface->drv_priv = drv->open_with_global(iface, iface->ifname, iface->global_drv_priv);
    else if (drv->open)
      iface->drv_priv = drv->open(iface, iface->ifname);
    if (iface->drv_priv) return 0;
    const char* comma = strchr(rest, ',');
    if (!comma) {
      wpa_message(iface, WPA_MSG_ERROR, "Failed to initialize driver interface");
      return -1;
    }
    rest = comma + 1;
  }
}

// Returns 3 as soon as any mode has vht_capab, otherwise 2 if any mode has bit 0x2 in ht_capab,
// otherwise 1 if any ht_capab is non-zero; e.g. ht_capab 0x1 then 0x2 gives 1 and then 2.
int modeLevel(const wpa_hw_mode* modes, uint16_t count) {
  int level = 0;
  for (uint16_t i = 0; i < count; i++) {
    if (modes[i].vht_capab) return 3;
    if (modes[i].ht_capab & 0x2)
      level = 2;
    else if (modes[i].ht_capab && level < 1)
      level = 1;
  }
  return level;
}

void copyCapabilities(wpa_iface* iface, const wpa_driver_capabilities& capa) {
  iface->drv_flags = capa.flags;
  iface->drv_enc = capa.enc;
  iface->drv_auth = capa.auth;
  iface->drv_key_mgmt = capa.key_mgmt;
  iface->max_scan_ssids = capa.max_scan_ssids;
  iface->sched_scan_supported = capa.sched_scan_supported;
  iface->max_sched_scan_ssids = capa.max_sched_scan_ssids;
  iface->max_match_sets = capa.max_match_sets;
  iface->max_sched_scan_plans = capa.max_sched_scan_plans;
  iface->max_sched_scan_plan_interval = capa.max_sched_scan_plan_interval;
  iface->max_sched_scan_plan_iterations = capa.max_sched_scan_plan_iterations;
  iface->max_stations = capa.max_stations;
  iface->probe_resp_offloads = capa.probe_resp_offloads;
  // A zero from the back-end becomes a default: 1000 for remain-on-channel and 1 for concurrent
  // channels.
  iface->max_remain_on_chan = capa.max_remain_on_chan ? capa.max_remain_on_chan : 1000;
  iface->num_multichan_concurrent = capa.num_multichan_concurrent ? capa.num_multichan_concurrent : 1;
  iface->rrm_flags = capa.rrm_flags;
  iface->wmm_ac_supported = capa.wmm_ac_supported != 0;
  iface->wowlan_capa = capa.wowlan_triggers;
  iface->mac_rand_supported = capa.mac_addr_rand_scan_supported;
  // Marks the capabilities as read; setWowlanTriggers does nothing until this is set.
  iface->drv_capa_known = 1;
}

// The three dot11RSNAConfig values go to the key machine when they are non-zero.
int setRsnaParameters(wpa_iface* iface) {
  // Pointers to members let one loop read each of the three configuration fields.
  static const struct {
    int id;
    const char* name;
    int wpa_configuration::* value;
  } kParams[] = {
      {RSNA_PMK_LIFETIME, "dot11RSNAConfigPMKLifetime", &wpa_configuration::dot11RSNAConfigPMKLifetime},
      {RSNA_PMK_REAUTH_THRESHOLD, "dot11RSNAConfigPMKReauthThreshold",
       &wpa_configuration::dot11RSNAConfigPMKReauthThreshold},
      {RSNA_SA_TIMEOUT, "dot11RSNAConfigSATimeout", &wpa_configuration::dot11RSNAConfigSATimeout},
  };
  for (const auto& p : kParams) {
    const int value = iface->conf->*p.value;
    // A zero value is skipped; a non-zero return from wpa_set_parameter fails the whole add.
    if (value && wpa_set_parameter(iface->wpa, p.id, static_cast<unsigned>(value))) {
      wpa_message(iface, WPA_MSG_ERROR, "Invalid WPA parameter value for %s", p.name);
      return -1;
    }
  }
  return 0;
}

int readConfiguration(wpa_iface* iface, const wpa_iface_params* params, const char* ctrl_interface) {
  // Without a file name a fresh configuration is built from the control directory and
  // driver_param, and confanother is ignored.
  if (!params->confname) {
    iface->conf = wpa_configuration_create(ctrl_interface, params->driver_param);
    return iface->conf ? 0 : -1;
  }
  // The absolute path is kept in iface->confname, which wpa_iface_reconfigure reads again later.
  iface->confname = wpa_os_absolute_path(params->confname);
  if (!iface->confname || !(iface->conf = wpa_config_read(iface->confname, nullptr))) return -1;
  // The second file is read into the same configuration, on top of the first.
  if (params->confanother) {
    if (!(iface->confanother = wpa_os_absolute_path(params->confanother)) ||
        !wpa_config_read(iface->confanother, iface->conf))
      return -1;
  }
  wpa_configuration* conf = iface->conf;
  // A control directory passed in replaces the file's; with none, a P2P management child gets no
  // control directory at all.
  if (ctrl_interface) {
    free(conf->ctrl_interface);
    if (!(conf->ctrl_interface = strdup(ctrl_interface))) return -1;
  } else if (params->p2p_mgmt_parent) {
    free(conf->ctrl_interface);
    conf->ctrl_interface = nullptr;
  }
  if (params->driver_param) {
    free(conf->driver_param);
    if (!(conf->driver_param = strdup(params->driver_param))) return -1;
  }
  return 0;
}

int setWowlanTriggers(wpa_iface* iface) {
  if (!iface->drv_capa_known || !iface->conf->wowlan_triggers) return 0;
  // An unknown word, or one the back-end does not support, fails the add.
  wpa_wowlan_triggers* triggers = wpa_parse_wowlan_triggers(iface->conf->wowlan_triggers, &iface->wowlan_capa);
  if (!triggers) return -1;
  // When triggers are configured, a back-end without a setter fails the add.
  const int ret = iface->driver->set_wowlan_triggers
                      ? iface->driver->set_wowlan_triggers(iface->drv_priv, triggers)
                      : -1;
  free(triggers);
  return ret < 0 ? -1 : 0;
}

// Steps 2 to 16 of an add; any failure leaves the half-built interface to the caller's teardown.
int buildIface(wpa_iface* iface, const wpa_iface_params* params) {
  wpa_global_state* global = iface->global;
  // Global overrides take precedence over the per-add back-end and control directory.
  const char* driver = global->override_driver ? global->override_driver : params->driver;
  const char* ctrl_interface =
      global->override_ctrl_interface ? global->override_ctrl_interface : params->ctrl_interface;

  if (readConfiguration(iface, params, ctrl_interface)) return -1;

  // Names that do not fit the fixed arrays are refused instead of truncated.
  if (!params->ifname || strlen(params->ifname) >= sizeof iface->ifname) return -1;
  if (params->bridge_ifname && strlen(params->bridge_ifname) >= sizeof iface->bridge_ifname) return -1;
  wpa_str_copy_bounded(iface->ifname, params->ifname, sizeof iface->ifname);
  if (params->bridge_ifname) wpa_str_copy_bounded(iface->bridge_ifname, params->bridge_ifname, sizeof iface->bridge_ifname);

  if (wpa_iface_scan_init(iface)) return -1;
  if (openDriver(iface, driver)) return -1;
  const wpa_driver_interface* drv = iface->driver;
  if (drv->apply_param && drv->apply_param(iface->drv_priv, iface->conf->driver_param) < 0) {
    wpa_message(iface, WPA_MSG_ERROR, "Driver interface rejected driver_param '%s'",
                iface->conf->driver_param ? iface->conf->driver_param : "");
    return -1;
  }
  // The back-end may report a different name, which replaces the one given.
  if (drv->query_ifname) {
    const char* name = drv->query_ifname(iface->drv_priv);
    if (name && strcmp(name, iface->ifname) != 0) wpa_str_copy_bounded(iface->ifname, name, sizeof iface->ifname);
  }
  // Comes after the open because the radio name is queried from the opened back-end.
  if (joinRadio(iface)) return -1;

  if (wpa_iface_attach_key_machine(iface)) return -1;
  wpa_set_interface_names(iface->wpa, iface->ifname, iface->bridge_ifname[0] ? iface->bridge_ifname : nullptr);
  wpa_set_fast_reauth(iface->wpa, iface->conf->fast_reauth);
  if (setRsnaParameters(iface)) return -1;

  if (drv->query_hw_modes) {
    iface->hw_modes = drv->query_hw_modes(iface->drv_priv, &iface->num_hw_modes, &iface->hw_flags);
    if (iface->hw_modes) iface->mode_level = modeLevel(iface->hw_modes, iface->num_hw_modes);
  }
  wpa_driver_capabilities capa{};
  // Capabilities are copied only when the query succeeds; otherwise those fields keep their zeroed
  // values and drv_capa_known stays 0.
  if (drv->query_capabilities && drv->query_capabilities(iface->drv_priv, &capa) == 0) {
    copyCapabilities(iface, capa);
    if (capa.flags & kDriverFlagDedicatedP2pDevice) iface->p2pdev_parent = params->p2p_mgmt_parent;
  }

  if (wpa_iface_driver_init(iface)) return -1;
  const char* country = iface->conf->country;
  // The first two characters of the configured country go to the back-end as a two-letter code; a
  // rejection fails the add.
  if (country[0] && country[1] && drv->apply_country) {
    const char alpha2[3] = {country[0], country[1], 0};
    if (drv->apply_country(iface->drv_priv, alpha2)) return -1;
  }

  if (wps_interface_init(iface)) return -1;
  // EAPOL comes after WPS, and the key machine is then linked to it; the control interface exists
  // and is marked ready before the BSS table starts.
  if (wpa_iface_attach_eapol_machine(iface)) return -1;
  wpa_set_eapol_machine(iface->wpa, iface->eapol);
  if (!(iface->ctrl_iface = wpa_ctrl_iface_create(iface))) return -1;
  iface->ctrl_iface_ready = 1;
  wpa_bss_init(iface);

  if (setWowlanTriggers(iface)) return -1;
  if (wpa_iface_set_ext_password(iface)) return -1;
  wpa_rrm_reset(iface);
  wpa_parse_sched_scan_plans(iface, iface->conf->sched_scan_plans);
  wpa_iface_set_default_scan_ies(iface);

  // Interfaces with a p2pdev_parent are not announced, and neither are their networks.
  if (!iface->p2pdev_parent) {
    wpa_notify_iface_added(iface);
    for (wpa_network* network = iface->conf->networks; network; network = network->next)
      wpa_notify_network_added(iface, network);
  }
  return 0;
}

}  // namespace

wpa_global_state* wpa_global_init(const wpa_start_params* params) {
  // EAP methods are registered before anything is allocated; a registration failure returns null.
  if (!params || eap_register_all_methods()) return nullptr;
  auto* global = static_cast<wpa_global_state*>(wpa_alloc_zeroed(sizeof(wpa_global_state)));
  if (!global) return nullptr;
  wpa_list_init(&global->spare_lists[0]);
  wpa_list_init(&global->spare_lists[1]);
  global->daemonize = params->daemonize;
  global->wait_for_monitor = params->wait_for_monitor;
  // Debug settings go both into the record and into the file-wide variables.
  global->debug_level = wpa_debug_level = params->debug_level;
  global->debug_flag = params->debug_flag;
  global->debug_timestamp = wpa_debug_timestamp = params->debug_timestamp;
  global->run_without_iface = params->run_without_iface;
  global->register_terminate_signals = params->register_terminate_signals;
  if (!copyText(&global->pid_file, params->pid_file) || !copyText(&global->ctrl_interface, params->ctrl_interface) ||
      !copyText(&global->ctrl_interface_group, params->ctrl_interface_group) ||
      !copyText(&global->override_driver, params->override_driver) ||
      !copyText(&global->override_ctrl_interface, params->override_ctrl_interface)) {
    // Before eloop_init only the record and the methods are undone, not a full wpa_global_deinit.
    freeGlobal(global);
    eap_methods_unregister_all();
    return nullptr;
  }
  eloop_init();
  wpa_driver_event_sink = wpa_iface_driver_event;
  wpa_driver_param_source = wpa_iface_driver_param;
  random_pool_init(params->entropy_file);
  global->ctrl_iface = wpa_ctrl_iface_global_create(global);
  // Counts the table so drv_priv has one zeroed slot per back-end.
  size_t count = 0;
  while (wpa_driver_table[count]) count++;
  global->drv_count = count;
  global->drv_priv = static_cast<void**>(wpa_alloc_array(count, sizeof(void*)));
  if (!global->ctrl_iface || !global->drv_priv) {
    wpa_global_deinit(global);
    return nullptr;
  }
  // Failures from here on, including the first periodic timer, go through the full
  // wpa_global_deinit.
  if (wpa_notify_supplicant_initialized(global) ||
      eloop_add_timeout(kPeriodicSeconds, 0, wpa_global_periodic, global, nullptr)) {
    wpa_global_deinit(global);
    return nullptr;
  }
  return global;
}

wpa_iface* wpa_global_add_iface(wpa_global_state* global, const wpa_iface_params* params, wpa_iface* parent) {
  if (!global || !params) return nullptr;
  auto* iface = static_cast<wpa_iface*>(wpa_alloc_zeroed(sizeof(wpa_iface)));
  if (!iface) return nullptr;
  iface->scan_req = 1;
  iface->new_connection = 1;
  iface->scan_interval = 5;
  // A top-level interface is its own parent, and its P2P device reference starts equal to its
  // parent.
  iface->parent = parent ? parent : iface;
  iface->p2pdev = iface->parent;
  iface->global = global;
  wpa_list_init(&iface->radio_link);
  wpa_list_init(&iface->bss);
  wpa_list_init(&iface->bss_id);
  wpa_list_init(&iface->blacklist);
  wpa_list_init(&iface->bss_tmp_disallowed);
  // A failed build is torn down without a removal notification and without a terminating message.
  if (buildIface(iface, params)) {
    wpa_iface_deinit(iface, 0, 0);
    return nullptr;
  }
  // Prepending makes the list order newest first.
  iface->next = global->ifaces;
  global->ifaces = iface;
  wpa_iface_set_state(iface, WPA_DISCONNECTED);
  return iface;
}

void wpa_iface_deinit(wpa_iface* iface, int notify, int terminate) {
  wpa_global_state* global = iface->global;
  // Interfaces that lean on this one: their device reference falls back to their own parent,
  // and the ones it is the parent of go first.
  if (global) {
    // First every other interface that uses this one as its P2P device falls back to its own
    // parent.
    for (wpa_iface* other = global->ifaces; other; other = other->next) {
      if (other != iface && other->p2pdev == iface) other->p2pdev = other->parent;
    }
    // Children are searched again from the head after each removal, because every removal changes
    // the list.
    for (;;) {
      wpa_iface* child = nullptr;
      for (wpa_iface* other = global->ifaces; other && !child; other = other->next) {
        if (other != iface && other->parent == iface) child = other;
      }
      if (!child) break;
      wpa_global_remove_iface(global, child, terminate);
    }
  }

  iface->disconnected = 1;
  const wpa_driver_interface* drv = iface->driver;
  // drv_priv is set only once the back-end opened, so deauthentication, countermeasures and key
  // clearing run only then.
  if (iface->drv_priv) {
    wpa_iface_deauth(iface, 3);
    if (drv->set_tkip_countermeasures) drv->set_tkip_countermeasures(iface->drv_priv, 0);
    wpa_iface_clear_keys(iface, nullptr);
  }

  bgscan_deinit(iface);
  if (iface->wpa) wpa_set_smartcard_context(iface->wpa, nullptr);
  if (iface->eapol) eapol_set_smartcard_context(iface->eapol, nullptr);
  l2_packet_close(iface->l2);
  iface->l2 = nullptr;
  l2_packet_close(iface->l2_br);
  iface->l2_br = nullptr;
  if (iface->conf) {
    for (wpa_network* network = iface->conf->networks; network; network = network->next)
      wpa_notify_network_removed(iface, network);
  }
  free(iface->confname);
  iface->confname = nullptr;
  free(iface->confanother);
  iface->confanother = nullptr;

  // EAPOL is detached from the key machine before it is freed, so the key machine keeps no
  // reference to freed memory.
  if (iface->eapol) {
    if (iface->wpa) wpa_set_eapol_machine(iface->wpa, nullptr);
    eapol_machine_free(iface->eapol);
    iface->eapol = nullptr;
  }
  if (iface->wpa) rsn_preauth_stop(iface->wpa);
  wmm_ac_deinit(iface);
  wmm_ac_free(iface);
  wpa_rrm_deinit(iface);
  if (iface->wpa) {
    rsn_clear_preauth_candidates(iface->wpa);
    wpa_key_machine_free(iface->wpa);
    iface->wpa = nullptr;
  }

  wpa_bssid_blacklist_clear(iface);
  wpa_bss_deinit(iface);
  wpa_iface_cancel_auth_timeout(iface);
  wpa_iface_cancel_scan_request(iface);
  if (iface->wps) wps_interface_deinit(iface);
  wpa_bytebuf_release(iface->pending_eapol_rx);
  iface->pending_eapol_rx = nullptr;
  wpa_iface_stop_sched_scan(iface);
  wpa_iface_sched_scan_deinit(iface);
  wpa_iface_events_deinit(iface);
  wpa_iface_scan_deinit(iface);
  free(iface->next_scan_freqs);
  free(iface->manual_scan_freqs);
  free(iface->manual_sched_scan_freqs);
  iface->next_scan_freqs = iface->manual_scan_freqs = iface->manual_sched_scan_freqs = nullptr;
  wpa_iface_clear_mac_rand(iface, ~0u);
  if (iface->radio) wpa_radio_remove_works(iface, "gas-query", 0);
  iface->ctrl_iface_ready = 0;
  freeHwModes(iface->hw_modes, iface->num_hw_modes);
  iface->hw_modes = nullptr;
  free(iface->bssid_filter);
  free(iface->disallow_aps_bssid);
  free(iface->disallow_aps_ssid);
  free(iface->last_scan_res);
  for (wpa_bytebuf*& elem : iface->vendor_elem) {
    wpa_bytebuf_release(elem);
    elem = nullptr;
  }
  free(iface->sched_scan_plans);
  wpa_bytebuf_release(iface->lci);
  wpa_bytebuf_release(iface->ext_pw_name);
  wpa_bytebuf_release(iface->ext_pw_value);

  // The radio group is left before the back-end closes.
  leaveRadio(iface);

  // The back-end closes only after everything above that calls it has been torn down.
  if (iface->drv_priv) {
    if (drv->close) drv->close(iface->drv_priv);
    iface->drv_priv = nullptr;
  }
  if (notify) wpa_notify_iface_removed(iface);
  if (terminate) wpa_message_ctrl_only(iface, WPA_MSG_INFO, "CTRL-EVENT-TERMINATING ");

  // The control interface and configuration go last, then the record itself.
  if (iface->ctrl_iface) wpa_ctrl_iface_free(iface->ctrl_iface);
  if (iface->conf) wpa_configuration_free(iface->conf);
  free(iface);
}

int wpa_global_remove_iface(wpa_global_state* global, wpa_iface* iface, int terminate) {
  // Walks the next links to find and unlink the interface; an interface not in the list returns -1
  // and is not torn down.
  wpa_iface** link = &global->ifaces;
  while (*link && *link != iface) link = &(*link)->next;
  if (!*link) return -1;
  *link = iface->next;
  // Any held reference to the interface is cleared before it is freed.
  for (wpa_iface*& held : global->held_iface) {
    if (held == iface) held = nullptr;
  }
  wpa_iface_deinit(iface, 1, terminate);
  return 0;
}

wpa_iface* wpa_global_find_iface(wpa_global_state* global, const char* ifname) {
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
    // Exact string match; the first interface in list order wins.
    if (strcmp(iface->ifname, ifname) == 0) return iface;
  }
  return nullptr;
}

// When set, called once just before the event loop starts.
void (*wpa_global_run_hook)(wpa_global_state* global) = nullptr;

int wpa_global_run(wpa_global_state* global) {
  // A failure to daemonize returns before any signal is registered or the loop starts.
  if (global->daemonize && wpa_os_daemonize(global->pid_file)) return -1;
  if (global->wait_for_monitor) {
    for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
      // Waits for a monitor to attach to each interface that has a control interface and no
      // p2pdev_parent.
      if (iface->ctrl_iface && !iface->p2pdev_parent) wpa_ctrl_iface_wait_attach(iface->ctrl_iface);
    }
  }
  if (global->register_terminate_signals) eloop_register_terminate_signals(signalTerminate, global);
  eloop_register_reconfig_signal(signalReconfigure, global);
  if (wpa_global_run_hook) wpa_global_run_hook(global);
  // Blocks until eloop_terminate is called.
  eloop_run();
  return 0;
}

void wpa_global_deinit(wpa_global_state* global) {
  if (!global) return;
  // The periodic timer goes first; each interface is then removed with terminate set, so each one
  // sends the terminating event.
  eloop_remove_timeouts(wpa_global_periodic, global, nullptr);
  while (global->ifaces) wpa_global_remove_iface(global, global->ifaces, 1);
  if (global->ctrl_iface) wpa_ctrl_iface_global_free(global->ctrl_iface);
  wpa_notify_supplicant_deinit(global);
  eap_methods_unregister_all();
  free(global->drv_priv);
  global->drv_priv = nullptr;
  random_pool_deinit();
  crypto_global_deinit();
  eloop_destroy();
  // The pid file is removed only when one was configured.
  if (global->pid_file) wpa_os_remove_pid_file(global->pid_file);
  freeGlobal(global);
}

void wpa_global_terminate(wpa_global_state* global) {
  // Returns at once; the loop stops later and the caller then runs the teardown.
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) wps_stub_zero(iface);
  eloop_terminate();
}

int wpa_iface_reconfigure(wpa_iface* iface) {
  // Only configurations read from a file can be reloaded; the new one is parsed fully before the
  // old one is touched.
  if (!iface->confname) return -1;
  wpa_configuration* conf = wpa_config_read(iface->confname, nullptr);
  if (!conf) {
    wpa_message(iface, WPA_MSG_ERROR, "Failed to parse the configuration file '%s' - exiting", iface->confname);
    return -1;
  }
  if (iface->confanother && !wpa_config_read(iface->confanother, conf)) {
    wpa_message(iface, WPA_MSG_ERROR, "Failed to parse the configuration file '%s' - exiting", iface->confanother);
    wpa_configuration_free(conf);
    return -1;
  }
  // Every parameter is marked changed so that wpa_iface_update_config applies all of them.
  conf->changed_parameters = ~0u;

  wpa_configuration* old = iface->conf;
  // True when only one configuration has a control directory or both have different ones, e.g. old
  // "/run/a" and new null.
  const bool reconf_ctrl = (!conf->ctrl_interface) != (!old->ctrl_interface) ||
                           (conf->ctrl_interface && strcmp(conf->ctrl_interface, old->ctrl_interface) != 0);
  if (iface->eapol) eapol_invalidate_cached_session(iface->eapol);
  if (iface->current_ssid) {
    // The flag is set only when the state had reached authenticating before the deauthentication.
    if (iface->wpa_state >= WPA_AUTHENTICATING) iface->flags2 |= WPA_IFACE_OWN_DISCONNECT_REQ;
    wpa_iface_deauth(iface, 3);
  }
  // Any key management bit in kPskBasedKeyMgmt clears the EAP success flag.
  if (iface->key_mgmt & kPskBasedKeyMgmt) eapol_set_eap_success(iface->eapol, 0);
  if (iface->eapol) eapol_set_config(iface->eapol, nullptr, nullptr);
  wpa_set_network_config(iface->wpa, nullptr);
  wpa_pmksa_cache_flush(iface->wpa);
  wpa_set_fast_reauth(iface->wpa, old->fast_reauth);
  rsn_preauth_stop(iface->wpa);
  // The networks of the old configuration go with it.
  iface->current_ssid = iface->last_ssid = iface->next_ssid = iface->bgscan_ssid = nullptr;
  // Saved before the old configuration is freed, for the comparison below.
  const int old_ap_scan = old->ap_scan;
  wpa_configuration_free(old);
  iface->conf = conf;
  if (old_ap_scan != conf->ap_scan) wpa_notify_ap_scan_changed(iface);
  if (reconf_ctrl) {
    if (iface->ctrl_iface) wpa_ctrl_iface_free(iface->ctrl_iface);
    iface->ctrl_iface = wpa_ctrl_iface_create(iface);
  }
  wpa_iface_update_config(iface);
  wpa_iface_clear_cipher_state(iface);
  wpa_iface_set_state(iface, WPA_DISCONNECTED);
  // A scan with reassociation is requested only when at least one network is enabled.
  bool enabled = false;
  for (wpa_network* network = conf->networks; network && !enabled; network = network->next)
    enabled = !network->disabled;
  if (enabled) {
    iface->reassociate = 1;
    wpa_iface_request_scan(iface, 0, 0);
  }
  return 0;
}

void wpa_global_periodic(void* eloop_ctx, void*) {
  auto* global = static_cast<wpa_global_state*>(eloop_ctx);
  // Re-armed before the work; each interface then flushes BSS entries older than its own
  // configured age.
  eloop_add_timeout(kPeriodicSeconds, 0, wpa_global_periodic, global, nullptr);
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next)
    wpa_bss_flush_by_age(iface, static_cast<int>(iface->conf->bss_expiration_age));
}

int supp_start(const wpa_start_params* params, const wpa_iface_params* iface_params) {
  if (wpa_os_startup()) return -1;
  wpa_global_state* global = wpa_global_init(params);
  if (!global) return -1;
  // An interface is added only with a name and either a configuration file or a control directory.
  const bool has_iface = iface_params && iface_params->ifname &&
                         (iface_params->confname || iface_params->ctrl_interface);
  if (has_iface) {
    if (!wpa_global_add_iface(global, iface_params, nullptr)) {
      wpa_global_deinit(global);
      wpa_os_shutdown();
      return -1;
    }
  } else if (!global->ctrl_interface && !global->run_without_iface) {
    printf("Usage: an interface with a configuration file or a control directory, or a global control path\n"
           "Back-ends:\n");
    for (size_t i = 0; wpa_driver_table[i]; i++)
      printf("  %s = %s\n", wpa_driver_table[i]->name, wpa_driver_table[i]->description);
    fflush(stdout);
    wpa_global_deinit(global);
    wpa_os_shutdown();
    return -1;
  }
  // The loop's result is returned after the teardown and the platform shutdown.
  const int ret = wpa_global_run(global);
  wpa_global_deinit(global);
  wpa_os_shutdown();
  return ret;
}
