// The two-character segment display of the variant 278 and its two-second
// refresh (power inputs, beeps, rotation of the active codes).
#include <cstdio>
#include <string>

#include "core/gpio.h"
#include "core/hooks.h"
#include "platform/gpio_port.h"

namespace req = platform::gpioreq;

namespace {

// The low two bits of state_ hold one bit per power input that reads as missing; refresh sets bit
// 0 when input bit 0 is clear and bit 1 when input bit 1 is clear.
constexpr uint32_t kPowerFlags = 0x03;
// Either bit makes showLocked edit the code list; both are masked out before an entry's flags are
// stored, so when refresh replays a stored entry it only shows it and does not touch the list
// again.
constexpr uint32_t kListFlags = SegmentDisplay::ADD | SegmentDisplay::REMOVE;


}  // namespace

uint32_t SegmentDisplay::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

// The public entry takes the lock; refresh already holds mutex_ and calls showLocked directly.
int SegmentDisplay::show(char first, char second, uint32_t flags) {
  std::lock_guard lock(mutex_);
  return showLocked(first, second, flags);
}

int SegmentDisplay::showLocked(char first, char second, uint32_t flags) {
  uint32_t dot1 = ((state_ | flags) & DOT_FIRST) ? '.' : 0;
  uint32_t dot0 = ((state_ | flags) & DOT_SECOND) ? '.' : 0;
  // The first character goes in the top byte, its dot in the next, then the second character and
  // its dot: show('E', '1', 0) with no dot bits set gives 0x45003100.
  uint32_t record[5] = {uint32_t(uint8_t(first)) << 24 | dot1 << 16 | uint32_t(uint8_t(second)) << 8 | dot0,
                        0, 0, 0, 0};
  // PATTERN_FAST wins when both pattern bits are set; with neither, the four trailing words stay
  // zero.
  if (flags & PATTERN_FAST) {
    record[1] = 28, record[2] = 31, record[3] = 1, record[4] = 50;
  } else if (flags & PATTERN_SLOW) {
    record[1] = 11, record[2] = 15, record[3] = 1, record[4] = 200;
  }
  // While STICKY is in state_, only another sticky call gets through; the others write nothing,
  // leave the list alone and still return 1.
  if (!GpioDevice::hasDisplay() || ((state_ & STICKY) && !(flags & STICKY))) return 1;

  int result = 1;
  // A REMOVE call writes no record; otherwise the result is 1 only when the ioctl returns 0.
  if (!(flags & REMOVE)) result = device_->ioctl(req::DISPLAY, record) == 0 ? 1 : 0;
  // A sticky call resets the rotation counters; refresh returns early from then on.
  if (flags & STICKY) {
    added_ = 0;
    current_ = -1;
    state_ |= STICKY;
  }
  // The scan remembers the lowest empty slot, marked by first == 0, in case the code is new.
  if (flags & kListFlags) {
    int free = -1;
    for (int i = 0; i < 8; ++i) {
      Entry& e = entries_[i];
      if (e.first == 0) {
        if (free < 0) free = i;
        continue;
      }
      // A known code is emptied or given the new flags, and 1 comes back before the ioctl result
      // is used or the codes are published.
      if (e.first == first && e.second == second) {
        if (flags & REMOVE)
          e = Entry{};
        else
          e.flags = flags & ~kListFlags;
        return 1;
      }
    }
    // Removing an absent code, a full table of eight, or a first character of 0 returns 0 and
    // publishes nothing.
    if ((flags & REMOVE) || free < 0 || first == 0) return 0;
    // added_ only grows here and is reset by a sticky call; refresh only checks that it is
    // non-zero.
    entries_[free] = Entry{first, second, flags & ~kListFlags};
    ++added_;
  }
  publishCodes();
  return result;
}

// The active codes as the status parameter shows them: "E1, E5".
void SegmentDisplay::publishCodes() {
  // Runs with mutex_ held, so the displayCodes hook is called under the display lock; an entry
  // with no second character adds one character only.
  std::string text;
  for (const Entry& e : entries_) {
    if (e.first == 0) continue;
    if (!text.empty()) text += ", ";
    text += e.first;
    if (e.second) text += e.second;
  }
  if (coreHooks().displayCodes) coreHooks().displayCodes(text);
}

void SegmentDisplay::spin(int step) {
  if (!GpioDevice::hasDisplay()) return;
  static const uint32_t kSteps[4] = {0x1200, 0x0c00, 0x00c0, 0x2100};
  uint32_t record[9] = {};
  uint32_t word = 0x7fff7fff;
  if (step != -1) {
    // The double modulo keeps negative steps in range: step -3 gives ((-3 % 4) + 4) % 4 = 1.
    uint32_t t = kSteps[((step % 4) + 4) % 4];
    word = ~(t | t << 16);
  }
  // Only words 2 and 5 carry the pattern; this path takes no lock.
  record[2] = record[5] = word;
  device_->ioctl(req::MATRIX, record);
}

void SegmentDisplay::refresh() {
  // Settings first: no parameter lock is taken under the display lock here.
  const DisplaySettings settings = coreHooks().displaySettings ? coreHooks().displaySettings() : DisplaySettings{};
  const bool showPower = settings.showPower;
  const std::string& def = settings.idleText;
  // Missing idle characters become spaces: "" shows two spaces, "A" shows 'A' and a space.
  const char defFirst = def.size() > 0 ? def[0] : ' ';
  const char defSecond = def.size() > 1 ? def[1] : ' ';

  uint32_t inputs = 0;
  bool powerChanged = false;
  bool powerMissing = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ & STICKY) return;
    // Inputs that cannot be read leave the power state as it was: a closed
    // device is no power failure.
    if (device_->ioctl(req::INPUTS, &inputs) == 0) {
      // Example: inputs 0b10 has bit 0 clear, so flags is 1 and bit 0 of state_ marks a missing
      // input.
      uint32_t flags = (inputs & 1 ? 0 : 1) | (inputs & 2 ? 0 : 2);
      if (flags != (state_ & kPowerFlags)) {
        state_ = (state_ & ~kPowerFlags) | flags;
        powerChanged = true;
        // E1 is added with the missing bits and the slow pattern, and removed once both inputs are
        // back.
        if (showPower) showLocked('E', '1', flags ? flags | ADD | PATTERN_SLOW : REMOVE);
      }
    }
    // Taken from state_, so a failed read keeps reporting the last known power state.
    powerMissing = (state_ & kPowerFlags) != 0;

    // Rotation: the next active code after the current one, then the default text.
    int next = -1;
    // Slots 0 and 3 active, starting from current_ -1: slot 0, then 3, then the idle text with
    // current_ -1, then slot 0 again.
    if (added_ > 0) {
      for (int i = current_ + 1; i < 8; ++i) {
        if (entries_[i].first != 0) {
          next = i;
          break;
        }
      }
    }
    if (next >= 0)
      showLocked(entries_[next].first, entries_[next].second, entries_[next].flags);
    else
      showLocked(defFirst, defSecond, 0);
    current_ = next;
  }

  // Called after the lock is released, with the raw input word.
  if (powerChanged && coreHooks().powerInputsChanged) coreHooks().powerInputsChanged(inputs);
  // The beep repeats on every refresh while a condition holds.
  if (settings.beeper && ((powerMissing && settings.beepPower) || (!settings.cardReady && settings.beepCard)))
    device_->beep(0);
}
