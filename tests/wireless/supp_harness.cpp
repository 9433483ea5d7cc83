// supp-harness: runs the supplicant's start routine for one interface, as the program's
// supplicant task will, and writes the supplicant's messages of a level or above to standard
// output as "<level>text" lines. Exit status 0 when the start routine returned 0, else 1.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "drivers/driver_sim.h"
#include "supplicant/supplicant.h"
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

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {
      {"iface", required_argument, nullptr, 'i'},      {"driver", required_argument, nullptr, 'D'},
      {"driver-param", required_argument, nullptr, 'p'}, {"ctrl-dir", required_argument, nullptr, 'C'},
      {"global", required_argument, nullptr, 'g'},     {"config", required_argument, nullptr, 'c'},
      {"bridge", required_argument, nullptr, 'b'},     {"print-level", required_argument, nullptr, 'l'},
      {nullptr, 0, nullptr, 0},
  };
  wpa_start_params params{};
  wpa_iface_params iface{};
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
      default:
        fprintf(stderr,
                "usage: supp-harness [--iface NAME] [--driver NAMES] [--driver-param TEXT] [--ctrl-dir DIR]\n"
                "                    [--global PATH] [--config FILE] [--bridge NAME] [--print-level N]\n");
        return 1;
    }
  }
  // The harness is its own process: SIGINT and SIGTERM end the supplicant.
  params.register_terminate_signals = 1;
  wpa_driver_table = wpa_test_drivers;
  wpa_set_message_callback(printMessage);
  return wpa_supplicant_start(&params, &iface) == 0 ? 0 : 1;
}
