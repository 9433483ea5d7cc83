#include "core/startup.h"

#include <string>
#include <sys/stat.h>

#include "core/files.h"
#include "core/signals.h"
#include "core/utils.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "usbserver/usbport.h"

namespace {

// Writeback after one second: the flash must not lag far behind the parameters.
void setDirtyWriteback() {
  // The simulated appliance keeps its kernel settings under its own root.
  if (platform::simulated()) {
    std::string dir;
    for (const char* part : {"/proc", "/sys", "/vm"}) {
      dir += part;
      mkdir(platform::path(dir).c_str(), 0755);
    }
  }
  for (const char* file : {"/proc/sys/vm/dirty_expire_centisecs", "/proc/sys/vm/dirty_writeback_centisecs"}) {
    const std::string path = platform::simulated() ? platform::path(file) : std::string(file);
    writeTextFile(path.c_str(), "100");
  }
}

}  // namespace

void startUp() {
  // Translations and the parameter table exist before any task runs.
  initTranslations();
  ptable::build();

  // The simulated USB host comes with the devices plugged at power-up and its
  // control socket (./dev usb).
  if (platform::simulated()) {
    platform::simUsb().plugDefaults();
    addPortTableCommand();
    platform::simUsb().startControl();
  }

  setDirtyWriteback();

  // From here SIGINT and SIGTERM stop the process in order, SIGPIPE only prints.
  installStopHandlers();

  // The web templates, translations and the USB ID list.
  if (!mountRomfs()) {
    unmountRomfs();
    mountRomfs();
  }
}

void superviseDevices() {}

void cleanUpDevices() {
  if (platform::simulated()) platform::simUsb().stopControl();
  // Also installs an image an update left, for the next start.
  unmountRomfs();
}
