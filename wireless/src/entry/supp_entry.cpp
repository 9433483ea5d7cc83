// The program's door: its run of the supplicant, the credential mailbox and the hex fields.
#include "entry/supp_entry.h"

#include "ctrl_iface/supplicant.h"
#include "sim/driver_sim.h"
#include "utils/eloop.h"
#include "utils/os.h"
#include "utils/text.h"
#include "wps/wps_cred.h"

static_assert(int(SUPP_CREDENTIAL_SIZE) == int(WPS_CRED_RECORD_SIZE));

namespace {

// The watched descriptor as one of the loop's readers: when the caller's stop says so the loop
// ends in order.
void watchReader(int sock, void* eloop_ctx, void* sock_ctx) {
  const auto* params = static_cast<const supp_run_params*>(sock_ctx);
  if (!params->stop(sock)) return;
  eloop_unregister_reader(sock);
  wpa_global_terminate(static_cast<wpa_global_state*>(eloop_ctx));
}

}  // namespace

int supp_run(const supp_run_params* params) {
  if (wpa_os_startup()) return -1;
  wpa_start_params start{};
  start.ctrl_interface = params->global_ctrl;
  start.debug_file_path = params->debug_file;
  wpa_iface_params iface{};
  iface.ctrl_interface = params->ctrl_dir;
  iface.driver = params->driver;
  iface.driver_param = params->driver_param;
  iface.ifname = params->ifname;
  if (params->test_drivers) wpa_driver_table = wpa_test_drivers;
  wpa_global_state* global = wpa_global_init(&start);
  if (!global) {
    wpa_os_shutdown();
    return -1;
  }
  if (!wpa_global_add_iface(global, &iface, nullptr)) {
    wpa_global_deinit(global);
    wpa_os_shutdown();
    return -1;
  }
  const bool watched = params->watch_fd >= 0 && params->stop;
  if (watched) eloop_register_reader(params->watch_fd, watchReader, global, const_cast<supp_run_params*>(params));
  const int result = wpa_global_run(global);
  if (watched) eloop_unregister_reader(params->watch_fd);
  wpa_global_deinit(global);
  wpa_os_shutdown();
  return result;
}

int supp_credential_read(uint8_t* record) { return wps_cred_mailbox_read(record); }

int supp_hex_to_bin(const char* hex, uint8_t* out, size_t n) { return wpa_hex_to_bin(hex, out, n); }
