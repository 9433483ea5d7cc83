/*
 * Drives the status LED by mapping a pattern kind to a byte sequence and writing one value per
 * step as an LED word. step chooses the kind again every fifth call, or every call while
 * testPatternCount is above zero. run calls step every 25 ticks, and unknown kinds show the
 * no-address pattern.
 */
#include "core/blinker.h"

#include <cstdint>

#include "core/signals.h"
#include "core/ticks.h"
#include "platform/gpio_port.h"

namespace {

constexpr int64_t kStepTicks = 25;  // 250 ms
constexpr uint32_t kLineBits = 0x3000000;

struct Pattern {
  const uint8_t* values;
  int length;
};

constexpr uint8_t kConnected[] = {1};
constexpr uint8_t kRoutable[] = {0, 0, 0, 1, 0, 1};
constexpr uint8_t kNoAddress[] = {0, 0, 0, 1, 0, 1, 0, 1};
constexpr uint8_t kTest[] = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0};

Pattern pattern(int kind) {
  switch (kind) {
    case BLINK_CONNECTED: return {kConnected, sizeof kConnected};
    case BLINK_ROUTABLE: return {kRoutable, sizeof kRoutable};
    case BLINK_TEST: return {kTest, sizeof kTest};
    default: return {kNoAddress, sizeof kNoAddress};
  }
}

}  // namespace

BlinkerTask::BlinkerTask(int (*statusKind)(), GpioDevice& device)
    : Task("Blinker"), statusKind_(statusKind), device_(device) {}

uint32_t BlinkerTask::step() {
  const int32_t old = stepCounter_++;
  // stepCounter_ starts at 4, so the first step already chooses a kind. After that, old runs 0 to
  // 4 and the choice repeats at 4.
  if (old > 3 || testPatternCount.load() > 0) {
    int kind;
    if (testPatternCount.load() > 0) {
      kind = BLINK_TEST;
      testPatternCount.fetch_sub(1);
    } else {
      kind = statusKind_ ? statusKind_() : BLINK_NO_ADDRESS;
    }
    if (kind != lastKind_) {
      lastKind_ = kind;
      position_ = 0;
    }
    stepCounter_ = 0;
  }
  const Pattern p = pattern(lastKind_);
  if (position_ >= p.length) position_ = 0;
  // Example: value 1 gives 0x4000000 | 0x3000000 = 0x7000000; value 0 gives 0x3000000.
  const uint32_t word = uint32_t(p.values[position_]) << 26 | kLineBits;
  device_.ioctl(platform::gpioreq::STATUS_LED, reinterpret_cast<void*>(uintptr_t(word)));
  position_ = (position_ + 1) % p.length;
  return word;
}

void BlinkerTask::run() {
  installTestSignal();
  for (;;) {
    step();
    // The framework's wait: messages are handled meanwhile, the terminate message ends the
    // thread, and the time left after a waking message is waited for as well.
    const int64_t end = nowTicks() + kStepTicks;
    // A waking message ends wait early, so left is computed again against the fixed end.
    for (int64_t left = kStepTicks; left > 0; left = end - nowTicks()) wait(left, 0);
  }
}
