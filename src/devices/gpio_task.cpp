// The GPIO device's start sequence, the task "GPio" with its buttons, and the
// supervision pieces of main that read the device.
#include "devices/gpio_task.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <string>

#include "core/process.h"
#include "core/signals.h"
#include "core/utils.h"
#include "devices/hooks.h"
#include "notify/relay.h"
#include "params/addrparam.h"
#include "params/lookup.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/runtime.h"
#include "platform/gpio_port.h"
#include "platform/paths.h"

namespace req = platform::gpioreq;

namespace {

// The variants with one status LED on line 1 and no LED walk.
bool singleLedVariant(uint32_t v) { return v == 209 || v == 212 || v == 271 || v == 283; }

// Products that switch on the ports that have no power parameter.
bool powersUnswitchedPorts(uint32_t product) {
  switch (product) {
    case 326: case 346: case 357: case 365: case 366: case 367: return true;
    default: return false;
  }
}

}  // namespace

// -------------------------------------------------------- start sequence

int GpioDevice::pause(Task* task, int64_t ticks) {
  // With a task, the wait goes through it. Without one, a tick is 10 ms: 150 ticks become 1 s plus
  // 500000000 ns. Each time nanosleep returns nonzero, the remainder it left in ts is slept again.
  if (task) return task->wait(ticks, 0);
  timespec ts{time_t(ticks / 100), long(ticks % 100) * 10000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
  return 1;
}

int GpioDevice::start(Task* task) {
  // A device that is not open starts nothing, returns 0 and leaves started_ false.
  if (!isOpen()) return 0;
  const ProductParams& product = productParams();
  const uint32_t v = product.gpio_hw_project;

  if (!ledController()) {
    // The old interface: its status LED words, and nothing else to set up.
    ioctl(req::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x228)));
    ioctl(req::STATUS_LED, reinterpret_cast<void*>(uintptr_t(0x3000000)));
    // started_ is stored with release order, after the status LED words are written.
    started_.store(true, std::memory_order_release);
    return 1;
  }
  // The display variant skips both capability queries. Any other variant fails the start with 0 if
  // either query fails, before any LED or port is touched, and otherwise keeps the first
  // capability word in ledLines_.
  if (v != GPIO_VARIANT_DISPLAY) {
    uint32_t caps[5] = {};
    uint32_t caps2 = 0;
    if (ioctl(req::LED_CAPS, caps) != 0 || ioctl(req::CAPS2, &caps2) != 0) return 0;
    ledLines_.store(caps[0], std::memory_order_release);
  }

  // The beep sounds only while startCount is 0, and only for products 353, 336 and 349.
  if (startCount.load() == 0 &&
      (product.product_id == 353 || product.product_id == 336 || product.product_id == 349))
    beep(0);

  const int n = int(product.usb_ports_phy);
  // The walk needs a task to pace it, so a start without one, or on a single-LED variant, goes
  // straight to the buttons and ports.
  if (task && !singleLedVariant(v)) {
    // The LED walk: from the middle outwards in the second colour, the
    // spinner turning, back in the first colour, then everything off.
    const int h = n / 2;
    for (int p = 0; p < n; ++p) setPortLed(p, 0, 0);
    for (int i = 0; i < h; ++i) {
      setPortLed(h - 1 - i, 2, 0);
      setPortLed(h + i, 2, 0);
      display_.spin(i);
      pause(task, 10);
    }
    for (int s = h; s < h + 10; ++s) {
      display_.spin(s);
      pause(task, 10);
    }
    for (int i = 0; i < h; ++i) {
      setPortLed(h - 1 - i, 1, 0);
      setPortLed(h + i, 1, 0);
      display_.spin(h + 10 + i);
      pause(task, 10);
    }
    // spin(-1) ends the spinner. After 150 ticks every port LED is cleared, and the display shows
    // the first two characters of disp_def, with a space for each one missing.
    display_.spin(-1);
    pause(task, 150);
    for (int p = 0; p < n; ++p) setPortLed(p, 0, 0);
    const std::string def = params::text("disp_def");
    display_.show(def.size() > 0 ? def[0] : ' ', def.size() > 1 ? def[1] : ' ', 0);
  }

  // Buttons are set up before the ports are powered, and started_ is set only after both.
  setupButtons();
  powerUpPorts(task);
  started_.store(true, std::memory_order_release);
  return 1;
}

void GpioDevice::setupButtons() {
  // All ones unless the button device answers: then every button is tried.
  uint32_t record[5] = {0xffffffff, 0, 0, 0, 0};
  // /dev/button is tried first, then /dev/button0.
  int fd = port()->open(platform::path("/dev/button").c_str(), O_RDWR);
  if (fd < 0) fd = port()->open(platform::path("/dev/button0").c_str(), O_RDWR);
  bool read = false;
  if (fd >= 0) {
    read = port()->ioctl(fd, req::BUTTON_READ, record) == 0;
    if (read) {
      // After a successful read, words 2 and 3 of the record are set to 5000 and 5050 and written
      // back; the result of that write is not checked.
      record[2] = 5000;
      record[3] = 5050;
      port()->ioctl(fd, req::BUTTON_WRITE, record);
    }
    port()->close(fd);
  }
  // The mask changes only when the read worked, or when no device opened (then it is all ones). An
  // opened device whose read failed leaves the earlier mask.
  if (read || fd < 0) buttonMask_.store(record[0], std::memory_order_release);
}

void GpioDevice::powerUpPorts(Task* task) {
  // About four ports at a time, half a second apart.
  const ProductParams& product = productParams();
  const int n = int(product.usb_ports_phy);
  // With 10 ports, groups is 2: ports 0, 2, 4, 6 and 8 are switched, then a 50-tick pause, then 1,
  // 3, 5, 7 and 9 and another pause. Up to 7 ports make a single group.
  const int groups = n / 4 > 1 ? n / 4 : 1;
  for (int k = 0; k < groups; ++k) {
    for (int p = k; p < n; p += groups) {
      // The power parameter is zem_poff_ with the 1-based port number. When it exists, the output
      // is set to whether isOff() is nonzero. Otherwise only the listed products switch the port
      // on, and other products leave it untouched.
      if (Param* off = ptable::find("zem_poff_", 9, uint32_t(p + 1)))
        setOutput(p, off->isOff() != 0);
      else if (powersUnswitchedPorts(product.product_id))
        setOutput(p, true);
    }
    pause(task, 50);
  }
  // The relay is set from relay_on only with the relay feature and relay_ctrl set to fix, and only
  // under the relay lock.
  if ((swFeatures() & FEATURE_RELAY) && params::listIs("relay_ctrl", "fix")) {
    std::lock_guard lock(relayLock());
    setRelay(params::isOn("relay_on"));
  }
}

// ------------------------------------------------------------- GpioTask

GpioTask::GpioTask(GpioDevice& device) : Task("GPio"), device_(device) {}

GpioTask::~GpioTask() {
  for (int i = 0; i < 4; ++i) {
    // Slots that never opened hold -1 and are skipped; each closed slot is set back to -1.
    if (buttonFds_[i] < 0) continue;
    epollRemove(buttonFds_[i]);
    ::close(buttonFds_[i]);
    buttonFds_[i] = -1;
  }
}

void GpioTask::run() {
  // The start sequence runs with this task, so its pauses are task waits.
  device_.start(this);

  auto* ip = static_cast<Ip4Address*>(ptable::find("ip_addr"));
  // A missing ip_addr parameter, an unset value and a link-local address all count as no address.
  if (ip == nullptr || !ip->hasValue() || ip->isLinkLocal())
    device_.showAddressMissing();
  else
    device_.showAddressOk();

  const uint32_t mask = device_.buttonMask();
  // With mask 0, exit() is called before any button device is opened.
  if (mask == 0) exit();
  for (int n = 0; n < 4; ++n) {
    // Bit n selects /dev/buttonN; of the all-ones mask only bits 0 to 3 are looked at.
    if (!(mask & (1u << n))) continue;
    // Non-blocking: a wake-up without data never holds the task in read.
    std::string name = platform::path("/dev/button" + std::to_string(n));
    buttonFds_[n] = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // The entry is filled even when open failed, but only an open descriptor joins the epoll set.
    buttons_[n] = EpollEntry{this, buttonCallback, buttonFds_[n]};
    if (buttonFds_[n] >= 0) epollAdd(&buttons_[n], EPOLLIN);
  }
  // From here the task only serves epoll callbacks, with a timeout of 6000 per wait; the loop
  // never ends.
  for (;;) epollWait(6000);
}

int GpioTask::buttonCallback(EpollEntry* entry, uint32_t) {
  auto* self = entry ? static_cast<GpioTask*>(entry->owner) : nullptr;
  if (self == nullptr) return -1;
  int slot = -1;
  // The slot is found by matching the entry's descriptor against the open ones; an unknown
  // descriptor gets -1.
  for (int i = 0; i < 4; ++i)
    if (self->buttonFds_[i] >= 0 && self->buttonFds_[i] == entry->fd) slot = i;
  if (slot < 0) return -1;
  char bytes[32];
  // A read returns at most 32 bytes. A result of 0 or an error, such as EAGAIN on the non-blocking
  // descriptor, is ignored, and the callback still returns 0.
  ssize_t n = ::read(entry->fd, bytes, sizeof bytes);
  if (n > 0) self->handlePresses(slot, bytes, int(n));
  return 0;
}

void GpioTask::handlePresses(int slot, const char* bytes, int n) {
  bool reset = false;
  bool other = false;
  int examined = 0;
  // Every byte before n or the first zero byte is counted, including bytes other than '0' and '1'.
  // For "10x", both kinds are seen and examined is 3.
  for (; examined < n && bytes[examined] != 0; ++examined) {
    if (bytes[examined] == '0') {
      device_.countPress(slot, 0);
      other = true;
    } else if (bytes[examined] == '1') {
      device_.countPress(slot, 1);
      reset = true;
    }
  }
  if (examined == 0) return;
  if (auto* count = static_cast<IntParam*>(ptable::find("button_cnt"))) {
    // The sum is taken in 64 bits, so button_cnt is raised only while it stays within int32; past
    // that it keeps its value.
    int64_t sum = int64_t(count->value()) + examined;
    if (sum <= INT32_MAX) count->setInRange(int32_t(sum));
  }

  // A reset press wins over an other-kind press in the same read, so WPS is then not started.
  if (reset) {
    device_.beep(0);
    for (int p = 0; p < 32; ++p) device_.setPortLed(p, 2, 6);
    // The shutdown task is created before the factory reset but started only after it and after
    // restartMode is chosen. The mode is 2 for every variant except the display one, which keeps
    // its value. If the start fails, the task is deleted and the reset stays done.
    auto* shutDown = new ShutDownTask(1);
    ptable::factoryReset();
    if (productParams().gpio_hw_project != GPIO_VARIANT_DISPLAY) restartMode = 2;
    if (shutDown->start(TASK_STACK) < 0) delete shutDown;
  }
  // The other kind of press on product 357 starts push-button WPS.
  else if (other && productParams().usbtable_product_id == 357 && deviceHooks().wpsButton)
    deviceHooks().wpsButton();
}

namespace {
// Written once by wireProgram before the first thread; read by every thread afterwards.
DeviceHooks g_hooks;
}  // namespace

// Copies the hooks into g_hooks; deviceHooks hands out a reference to that copy.
void setDeviceHooks(const DeviceHooks& hooks) { g_hooks = hooks; }

const DeviceHooks& deviceHooks() { return g_hooks; }

// ---------------------------------------------------- main's supervision

void watchCardReader(GpioDevice& device, int& lastPresence) {
  uint32_t presence = 0;
  // A failed query changes neither the parameters nor the LED.
  if (device.ioctl(req::CARD, &presence) != 0) return;
  const int present = presence != 0;
  // The port-1 entries of the four parameters are written only when presence changes. Since
  // lastPresence starts at 0, an absent card on the first call writes nothing.
  if (present != lastPresence) {
    const char* values[4] = {"CardReader", "MemoryCard", "?", getmuText("Available")};
    const char* names[4] = {"usb_manu_", "usb_prod_", "usb_sern_", "usb_owner_"};
    for (int i = 0; i < 4; ++i) {
      Param* p = ptable::find(names[i], int(std::strlen(names[i])), 1);
      const char* value = present ? values[i] : "-";
      if (p) p->set(value, -1);
    }
    lastPresence = present;
  }
  // The LED is rewritten on every call: off without a card, and with one the current colour, or 1
  // while that colour is 0.
  int colour = 0;
  if (present) {
    colour = device.getPortLed(0);
    if (colour == 0) colour = 1;
  }
  device.setPortLed(0, colour, 0);
}

void watchPowerInputs(GpioDevice& device, uint32_t& lastInputs) {
  uint32_t inputs = 0;
  if (device.ioctl(req::INPUTS, &inputs) != 0) return;
  // Only the two low bits count. Example: lastInputs 01 and inputs 10 give changed 11, so power 1
  // goes off and power 2 comes on.
  inputs &= 3;
  const uint32_t changed = inputs ^ lastInputs;
  // A set bit is power present: established, a cleared one interrupted.
  if (changed & 1) relayOnEvent(inputs & 1 ? RELAY_POWER1_ON : RELAY_POWER1_OFF);
  if (changed & 2) relayOnEvent(inputs & 2 ? RELAY_POWER2_ON : RELAY_POWER2_OFF);
  lastInputs = inputs;
}
