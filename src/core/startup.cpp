#include "core/startup.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

#include "core/files.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/utils.h"
#include "params/pfile.h"
#include "params/ptable.h"
#include "params/runtime.h"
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

  // The saved configuration, then the model's rules over it: the rules hide
  // what this model lacks, so such values are read but not written back.
  const std::string paramFile = platform::path("/etc/params.dat");
  ptable::load(paramFile.c_str());
  setRuntimeEnv();

  // The simulated USB host comes with the devices plugged at power-up and its
  // control socket (./dev usb).
  if (platform::simulated()) {
    platform::simUsb().plugDefaults();
    addPortTableCommand();
    platform::simUsb().startControl();
  }

  setDirtyWriteback();

  // Count the start. The first collection also applies the side effects of
  // every loaded value that differs from its default.
  if (auto* life = static_cast<IntParam*>(ptable::find("life"))) {
    const int32_t starts = life->value();
    if (starts < INT32_MAX) life->setInRange(starts + 1);
  }
  if (resetModified() & CHG_SAVE) ptable::save(paramFile.c_str());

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
  // Tasks still running may hold parameters: the frame then ends the process
  // without freeing anything, and so does this.
  if (Task::count() == 0) ptable::destroyAll();
}
