#include "core/startup.h"

#include <cstdint>

#include "core/gpio.h"
#include "core/gpio_task.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "maint/product.h"
#include "notify/notify.h"
#include "notify/relay.h"
#include "params/lookup.h"
#include "params/ptable.h"
#include "platform/gpio_port.h"

namespace {

// Supervision state of main's loop.
int64_t lastSecondTick = 0;   // the last once-a-second pass
int displayCadence = 0;       // the display refresh runs every second pass
int cardPresence = 0;         // product 337's card reader
uint32_t powerInputs = 0;     // the relay model's event inputs

template <typename T>
void startTask(T* task, int stackSize) {
  if (task->start(stackSize) < 0) delete task;
}

}  // namespace

void startUp() {
  // Translations and the parameter table exist before any task runs.
  initTranslations();
  ptable::build();

  // The front panel and its buttons.
  if (gpioDevice.open()) startTask(new GpioTask(gpioDevice), TASK_STACK);

  // From here SIGINT and SIGTERM stop the process in order, SIGPIPE only prints.
  installStopHandlers();

  // The old LED interface has only its status LED words.
  if (!gpioDevice.ledController()) {
    gpioDevice.ioctl(platform::gpioreq::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x228)));
    gpioDevice.ioctl(platform::gpioreq::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x3000000)));
  }

  // Services. There is no SNMP agent yet, so no trap target either.
  if (params::swFeatures() & params::kFeatureMail) startTask(new NotifyTask(false), TASK_STACK);

  relayOnEvent(RELAY_RESTART);
  lastSecondTick = nowTicks();
}

void superviseDevices() {
  const int64_t now = nowTicks();
  const bool secondPassed = now - lastSecondTick >= 101;
  if (secondPassed && productParams().product_id == 337) watchCardReader(gpioDevice, cardPresence);
  if (secondPassed) {
    if (++displayCadence >= 2) {
      gpioDevice.display()->refresh();
      displayCadence = 0;
    }
    if ((params::swFeatures() & params::kFeatureRelay) && params::listIs("relay_ctrl", "eve"))
      watchPowerInputs(gpioDevice, powerInputs);
    lastSecondTick = now;
  }
}

void cleanUpDevices() { gpioDevice.close(); }
