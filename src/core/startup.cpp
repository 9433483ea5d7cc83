#include "core/startup.h"

#include "core/signals.h"
#include "core/utils.h"
#include "params/ptable.h"

void startUp() {
  // Translations and the parameter table exist before any task runs.
  initTranslations();
  ptable::build();

  // From here SIGINT and SIGTERM stop the process in order, SIGPIPE only prints.
  installStopHandlers();
}

void superviseDevices() {}

void cleanUpDevices() {}
