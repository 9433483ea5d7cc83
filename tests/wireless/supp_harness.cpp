// supp-harness: runs the supplicant's start routine for one interface, as the program's
// supplicant task will, and writes the supplicant's messages of a level or above to standard
// output as "<level>text" lines, beside the control sockets (--ctrl-dir, --global). Exit status 0 when the start routine returned 0, else 1.
// SIGUSR1 writes a dump of the first interface: "wpa_state=" with the state's name, the 802.1X
// status (verbose) and MIB texts, "msk=" and "eap_session_id=" in hex (empty without keys), and a
// line "END".
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "ctrl_iface/supplicant.h"
#include "eapol_supp/eapol_supp_sm.h"
#include "sim/driver_sim.h"
#include "sim/wext_fake.h"
#include "supplicant/iface_core.h"
#include "utils/eloop.h"
#include "utils/message.h"

namespace {

int printLevel = WPA_MSG_INFO;

// One write per line, so lines of the supplicant never interleave with other output.
void printMessage(void*, int level, int, const char* text, size_t length) {
  if (level < printLevel) return;
  std::string line = "<" + std::to_string(level) + ">";
  line.append(text, length);
  line += '\n';
  ssize_t ignored = write(STDOUT_FILENO, line.data(), line.size());
  (void)ignored;
}

std::string hex(const uint8_t* data, size_t len) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < len; i++) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

// The 64-byte key, or the shorter length the method has.
std::string mskHex(eapol_machine* sm) {
  uint8_t key[64];
  int r = eapol_get_key(sm, key, sizeof key);
  if (r > 0 && r < static_cast<int>(sizeof key)) r = eapol_get_key(sm, key, static_cast<size_t>(r)) == 0 ? r : -1;
  else if (r == 0) r = sizeof key;
  return r > 0 ? hex(key, static_cast<size_t>(r)) : std::string();
}

// Runs in the loop, like every other handler: the texts are read between two events.
void dump(int, void* ctx) {
  auto* global = static_cast<wpa_global_state*>(ctx);
  wpa_iface* iface = global->ifaces;
  std::string out;
  if (iface) {
    out = std::string("wpa_state=") + wpa_state_name(iface->wpa_state) + "\n";
    char text[4096];
    int n = eapol_get_status_text(iface->eapol, text, sizeof text, 1);
    out.append(text, static_cast<size_t>(n > 0 ? n : 0));
    n = eapol_get_mib_text(iface->eapol, text, sizeof text);
    out.append(text, static_cast<size_t>(n > 0 ? n : 0));
    out += "msk=" + mskHex(iface->eapol) + "\n";
    size_t id_len = 0;
    const uint8_t* id = eapol_get_session_id(iface->eapol, &id_len);
    out += "eap_session_id=" + hex(id, id ? id_len : 0) + "\n";
  }
  out += "END\n";
  ssize_t ignored = write(STDOUT_FILENO, out.data(), out.size());
  (void)ignored;
}

void registerDump(wpa_global_state* global) { eloop_register_signal(SIGUSR1, dump, global); }

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"iface", required_argument, nullptr, 'i'},      {"driver", required_argument, nullptr, 'D'},
      {"driver-param", required_argument, nullptr, 'p'}, {"ctrl-dir", required_argument, nullptr, 'C'},
      {"global", required_argument, nullptr, 'g'},     {"config", required_argument, nullptr, 'c'},
      {"bridge", required_argument, nullptr, 'b'},     {"print-level", required_argument, nullptr, 'l'},
      {"fake-wext", required_argument, nullptr, 'w'},  {nullptr, 0, nullptr, 0},
  };
  wpa_start_params params{};
  wpa_iface_params iface{};
  wext_fake* fake = nullptr;
  for (int opt; (opt = getopt_long(argc, argv, "", kOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'i': iface.ifname = optarg; break;
      case 'D': iface.driver = optarg; break;
      case 'p': iface.driver_param = optarg; break;
      case 'C': iface.ctrl_interface = optarg; break;
      case 'g': params.ctrl_interface = optarg; break;
      case 'c': iface.confname = optarg; break;
      case 'b': iface.bridge_ifname = optarg; break;
      case 'l': printLevel = atoi(optarg); break;
      case 'w':
        // `wext` meets the fake kernel in place of the real one.
        if (!(fake = wext_fake_create(optarg))) return 1;
        wext_kernel = wext_fake_kernel(fake);
        break;
      default:
        fprintf(stderr,
                "usage: supp-harness [--iface NAME] [--driver NAMES] [--driver-param TEXT] [--ctrl-dir DIR]\n"
                "                    [--global PATH] [--config FILE] [--bridge NAME] [--print-level N]\n"
                "                    [--fake-wext 'fixture=FILE ctrl=PATH']\n");
        return 1;
    }
  }
  // The harness is its own process: SIGINT and SIGTERM end the supplicant.
  params.register_terminate_signals = 1;
  wpa_driver_table = wpa_test_drivers;
  wpa_set_message_tap(printMessage);
  wpa_global_run_hook = registerDump;
  const int res = supp_start(&params, &iface) == 0 ? 0 : 1;
  wext_fake_free(fake);
  return res;
}
