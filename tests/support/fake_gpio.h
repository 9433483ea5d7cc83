#pragma once
// A GPIO driver for tests: answers from fields the test sets and records
// every request with its words and the time it came.
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/gpio_port.h"

struct FakeGpioPort : platform::GpioPort {
  struct Request {
    unsigned long request;
    std::vector<uint32_t> words;  // the record as the caller passed it (STATUS_LED: the word itself)
    std::chrono::steady_clock::time_point at;
  };

  // Answers.
  bool controller = true;  // the probe fails
  uint32_t ledCaps = 0xffffffff;
  bool capsFail = false;
  uint32_t inputs = 3;
  int card = -1;  // -1: no answer
  uint32_t lit = 0;
  bool buttonDevice = false;
  int buttonFd = 101;  // the descriptor the button device opens as
  uint32_t buttonMask = 1;
  int64_t clock = -1;  // >= 0: the raw tick count TICKS answers (else the system's)

  int open(const char* path, int) override {
    std::string p = path;
    if (p.size() >= 9 && p.compare(p.size() - 9, 9, "/dev/gpio") == 0) return 100;
    if (p.find("/dev/button") != std::string::npos && buttonDevice) return buttonFd;
    errno = ENOENT;
    return -1;
  }
  int close(int) override { return 0; }

  int ioctl(int fd, unsigned long request, void* arg) override {
    namespace r = platform::gpioreq;
    auto* w = static_cast<uint32_t*>(arg);
    size_t size = (request >> 16) & 0x3fff;
    std::lock_guard lock(mutex);
    Request rec{request, {}, std::chrono::steady_clock::now()};
    if (request == r::STATUS_LED)
      rec.words.push_back(uint32_t(reinterpret_cast<uintptr_t>(arg)));
    else if (w != nullptr)
      rec.words.assign(w, w + size / 4);
    log.push_back(rec);
    if (buttonDevice && fd == buttonFd) {
      if (request == r::BUTTON_READ) {
        std::memset(w, 0, 20);
        w[0] = buttonMask;
        return 0;
      }
      return request == r::BUTTON_WRITE ? 0 : fail();
    }
    switch (request) {
      case r::PROBE: return controller ? fail() : (w[0] = 0, 0);
      case r::LED_CAPS:
        if (capsFail) return fail();
        std::memset(w, 0, 20);
        w[0] = ledCaps;
        return 0;
      case r::CAPS2: w[0] = 0; return 0;
      case r::INPUTS: w[0] = inputs; return 0;
      case r::CARD: return card < 0 ? fail() : (w[0] = uint32_t(card), 0);
      case r::PORT_LED: w[0] &= lit; return 0;
      case r::TICKS: {
        uint64_t t = clock >= 0 ? uint64_t(clock) : platform::monotonicTicks();
        std::memcpy(arg, &t, sizeof t);
        return 0;
      }
      default: return 0;
    }
  }

  // The requests of one kind, in order.
  std::vector<Request> requests(unsigned long request) {
    std::lock_guard lock(mutex);
    std::vector<Request> out;
    for (auto& r : log)
      if (r.request == request) out.push_back(r);
    return out;
  }
  std::vector<std::vector<uint32_t>> words(unsigned long request) {
    std::vector<std::vector<uint32_t>> out;
    for (auto& r : requests(request)) out.push_back(r.words);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex);
    log.clear();
  }

  std::mutex mutex;
  std::vector<Request> log;

private:
  static int fail() {
    errno = ENOTTY;
    return -1;
  }
};
