#pragma once
// The supplicant's test rig: an interface record on a back-end (the `sim` one, as a rule) with a
// configuration of its own and its key and 802.1X machines, the back-ends' events and
// driver_param source put to the interface core. The wireless unit tests' interface fixture
// (tests/wireless/supplicant/iface_fixture.h) and the supplicant's fuzz targets build on it.
#include <cstdlib>
#include <cstring>

#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "l2_packet/l2_packet.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/eapol_glue.h"
#include "supplicant/events.h"
#include "supplicant/iface_core.h"
#include "supplicant/networks.h"
#include "utils/bytebuf.h"
#include "utils/eloop.h"

namespace supprig {

// The back-ends' events to the interface core's dispatcher and their driver_param words from the
// interface's configuration, as the supplicant's start sets them.
inline void connectBackEnds() {
  wpa_driver_event_sink = wpa_iface_driver_event;
  wpa_driver_param_source = wpa_iface_driver_param;
}

struct Rig {
  wpa_configuration* conf = nullptr;
  wpa_iface iface{};

  // The event loop, a configuration (ap_scan 1, with that driver_param) and the record on `driver`
  // as `ifname`, not opened yet; false when the loop or the configuration cannot be made.
  bool prepare(const wpa_driver_interface* driver, const char* ifname, const char* driver_param = nullptr) {
    connectBackEnds();
    if (eloop_init() != 0) return false;
    conf = wpa_configuration_create(nullptr, driver_param);
    if (!conf) return false;
    conf->ap_scan = 1;
    iface.conf = conf;
    iface.driver = driver;
    strcpy(iface.ifname, ifname);
    iface.new_connection = 1;
    iface.keys_cleared = ~0u;
    return true;
  }

  // Opens the back-end for the record and attaches the key and 802.1X machines; false when one
  // of them fails.
  bool open() {
    iface.drv_priv = iface.driver->open ? iface.driver->open(&iface, iface.ifname) : nullptr;
    if (iface.driver->open && !iface.drv_priv) return false;
    return wpa_iface_attach_key_machine(&iface) == 0 && wpa_iface_attach_eapol_machine(&iface) == 0;
  }

  // A new enabled network with an SSID, in list order.
  wpa_network* addNetwork(const char* ssid, int key_mgmt = WPA_KEY_MGMT_NONE) {
    wpa_network* n = wpa_config_new_network(conf);
    wpa_network_set_defaults(n);
    n->ssid = reinterpret_cast<uint8_t*>(strdup(ssid));
    n->ssid_len = strlen(ssid);
    n->key_mgmt = key_mgmt;
    n->disabled = 0;
    return n;
  }

  // The back-end closed by `close` (its open's match), the EAPOL socket, the machines and what the
  // connection core left on the record.
  void closeMachines(void (*close)(void* priv)) {
    if (close) close(iface.drv_priv);
    l2_packet_close(iface.l2);
    eapol_machine_free(iface.eapol);
    wpa_key_machine_free(iface.wpa);
    wpa_bssid_blacklist_clear(&iface);
    wpa_bytebuf_release(iface.pending_eapol_rx);
    free(iface.next_scan_freqs);
  }

  // The configuration and the event loop.
  void finish() {
    wpa_configuration_free(conf);
    eloop_destroy();
  }
};

}  // namespace supprig
