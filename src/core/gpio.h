#pragma once
// The appliance's GPIO device (/dev/gpio): one process-wide object that
// serialises every driver request under its mutex and supplies the tick count.
// It drives the port LEDs, the status and wireless LEDs, the output lines (USB
// port power, relay, beeper) and the two-character display of the hardware
// variant 278, and reads the power inputs and the memory-card presence.
//
// Lock order: the display lock and the relay lock come before the device
// mutex, which is a leaf: nothing else is taken while it is held.
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform { class GpioPort; }
class GpioDevice;
class Task;

// Output lines besides the USB port power (line n = port n, 0-based).
constexpr int GPIO_LINE_RELAY = 29;  // active low
constexpr int GPIO_LINE_BEEPER_278 = 31;
constexpr int GPIO_LINE_BEEPER = 0;

// The hardware variant (product identity's gpio_hw_project) with the display
// and the LED matrix.
constexpr uint32_t GPIO_VARIANT_DISPLAY = 278;

// The two-character segment display. It keeps a list of up to 8 active codes
// that the two-second refresh shows in turn with the default text.
class SegmentDisplay {
public:
  // Flags of show.
  static constexpr uint32_t DOT_SECOND = 0x01;  // dot after the second character
  static constexpr uint32_t DOT_FIRST = 0x02;   // dot after the first character
  static constexpr uint32_t ADD = 0x04;         // enter the code into the list
  static constexpr uint32_t REMOVE = 0x08;      // remove it from the list; writes nothing
  static constexpr uint32_t STICKY = 0x10;      // from now on only sticky codes are shown
  static constexpr uint32_t PATTERN_SLOW = 0x20;
  static constexpr uint32_t PATTERN_FAST = 0x40;

  constexpr explicit SegmentDisplay(GpioDevice* device) : device_(device) {}
  SegmentDisplay(const SegmentDisplay&) = delete;
  SegmentDisplay& operator=(const SegmentDisplay&) = delete;

  // Shows (or adds, removes) a code; 1 done, 0 refused or the write failed.
  // Callers hold no parameter lock (the code list is published in disp_erVals).
  int show(char first, char second, uint32_t flags);
  // The spinner of the LED matrix: steps 0, 1, 2, ... turn it; -1 ends it.
  void spin(int step);
  // The two-second pass of main: power inputs, power and card beeps, rotation.
  void refresh();

  // State flags: 0x01 and 0x02 power inputs 1 and 2 missing, 0x10 sticky.
  uint32_t state();

private:
  struct Entry {
    char first = 0;  // 0: free
    char second = 0;
    uint32_t flags = 0;
  };
  int showLocked(char first, char second, uint32_t flags);
  void publishCodes();

  std::mutex mutex_;  // entries, state, index and count
  Entry entries_[8];
  uint32_t state_ = 0;
  int current_ = -1;
  int added_ = 0;  // codes added since the last sticky show; removals do not count down
  GpioDevice* device_;
};

class GpioDevice {
public:
  using Clock = uint64_t (*)();

  // A closed device on the process's port; the port is looked up on first use.
  constexpr GpioDevice() : display_(this) {}
  // A device on a given port and fallback clock (tests).
  GpioDevice(platform::GpioPort* port, Clock fallback)
      : port_(port), fallback_(fallback), display_(this) {}
  // Waits for a beep that is still sounding (its thread uses the device).
  ~GpioDevice();
  GpioDevice(const GpioDevice&) = delete;
  GpioDevice& operator=(const GpioDevice&) = delete;

  // Tests: the driver behind this device from its next open on (call it while closed).
  void usePort(platform::GpioPort* port) {
    std::lock_guard lock(mutex_);
    port_ = port;
  }

  // Opens /dev/gpio read-write; true when the descriptor is valid. The LED
  // hardware is probed here, once, so that every later reader agrees on it.
  bool open();
  // Closes the device (LEDs to their stop pattern first); 1 when it was open, else 0.
  int close();
  bool isOpen() const;

  // The driver request under the device mutex; -1 when the device is not open.
  int ioctl(unsigned long request, void* arg);

  // 10 ms ticks since the first reading in the process.
  int64_t ticks();

  // Output line (0..31) on or off; 1 when the driver took it.
  int setOutput(int line, bool on);
  // The relay (products with the relay feature only); line 29 is active low.
  int setRelay(bool on);
  // Kind 1: one long tone, 2: two short tones, else one short tone. A beep
  // while another sounds changes the sounding one. 1 when it sounds.
  int beep(int kind);
  // Port LED (port 0-based) in colour 0 off, 1 first, 2 second, 3 both;
  // blinking at frequency Hz, steady for 0. 1 when sent.
  int setPortLed(int port, int colour, int frequency);
  // The colour a port LED shows: 0..3.
  int getPortLed(int port);
  // One short flash of LED line 0 (USB traffic); nothing is sent while the last one is lit.
  int blinkActivity();
  int showAddressOk();
  int showAddressMissing();
  // Kind 2 steady, 1 and 3 two blink patterns, else off.
  int setWlanLed(int kind);

  // The start sequence (LED walk, buttons, port power, relay), with waits in
  // the task, or sleeps when task is null. 1 when it ran to the end.
  int start(Task* task);

  SegmentDisplay* display() { return &display_; }
  // Whether this hardware variant has the display (the other variants ignore it).
  static bool hasDisplay();

  // Decided when the device opens: the LED controller (1) or the old single
  // status-LED interface (0).
  bool ledController() const { return ledController_.load(std::memory_order_acquire); }
  uint32_t ledLines() const { return ledLines_.load(std::memory_order_acquire); }
  uint32_t buttonMask() const { return buttonMask_.load(std::memory_order_acquire); }
  bool started() const { return started_.load(std::memory_order_acquire); }

  // Presses of button 0..3 reported as '0' (kind 0) and as '1' (kind 1).
  uint32_t presses(int button, int kind) const;
  void countPress(int button, int kind);

  // Held around every switch of the relay together with its bookkeeping.
  std::mutex& relayLock() { return relayMutex_; }

private:
  platform::GpioPort* port();
  int64_t sinceBase(uint64_t raw);
  void switchToFallback();
  int ledRequest(uint32_t lines, uint32_t value, uint32_t pattern, uint32_t repeat, uint32_t step);
  bool portLedLines(int port, uint32_t* first, uint32_t* second);
  int pause(Task* task, int64_t ticks);
  void setupButtons();
  void powerUpPorts(Task* task);
  static void* beeperMain(void* device);

  platform::GpioPort* port_ = nullptr;
  Clock fallback_ = nullptr;  // nullptr: the kernel's monotonic clock
  mutable std::mutex mutex_;
  int fd_ = -1;

  // Tick state; readers on any thread, no lock.
  std::atomic<bool> onFallback_{false};
  std::atomic<uint64_t> base_{0};      // first non-zero raw reading; 0 while none
  std::atomic<int64_t> lastTicks_{0};  // the last result, for a seamless switch of source

  std::atomic<bool> ledController_{false};
  std::atomic<uint32_t> ledLines_{0};
  std::atomic<uint32_t> buttonMask_{0};
  std::atomic<bool> started_{false};
  // The activity flash is lit until this tick.
  static constexpr int64_t kFlashTicks = 20;
  std::atomic<int64_t> flashUntil_{0};
  std::atomic<uint32_t> presses_[4][2] = {};

  // The beeper: one thread at a time sounds the tones the fields describe.
  std::atomic<int> toneMs_{0};
  std::atomic<int> toneCount_{0};
  std::atomic<int> beeperLine_{0};
  std::atomic<bool> beeping_{false};

  std::mutex relayMutex_;
  SegmentDisplay display_;
};

// The one device of the process.
extern constinit GpioDevice gpioDevice;
