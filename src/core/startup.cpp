#include "core/startup.h"

#include "core/signals.h"

void startUp() {
  // From here SIGINT and SIGTERM stop the process in order, SIGPIPE only prints.
  installStopHandlers();
}

void superviseDevices() {}

void cleanUpDevices() {}
