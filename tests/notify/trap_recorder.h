#pragma once
// A trap sender that records each trap: generic and specific number and every binding's
// identifier, type and value. Each event trap also goes into mailCalls() as "eventTrap" with
// its kind, so that its order among the task's other calls shows.
#include <mutex>
#include <vector>

#include "notify/mailclient.h"
#include "notify/traps.h"

struct RecordedTrap {
  int generic;
  int specific;
  std::vector<TrapBinding> bindings;
};

class TrapRecorder : public TrapSender {
 public:
  void sendEventTrap(const std::vector<TrapBinding>& bindings) override {
    {
      std::lock_guard lock(mutex_);
      traps_.push_back({6, 51, bindings});
    }
    const uint32_t kind = bindings.empty() ? 0 : uint32_t(bindings[0].integer);
    mailCalls().add({"eventTrap", kind, 0, {}});
  }
  void sendGenericTrap(int generic, int specific) override {
    std::lock_guard lock(mutex_);
    traps_.push_back({generic, specific, {}});
  }
  std::vector<RecordedTrap> traps() {
    std::lock_guard lock(mutex_);
    return traps_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    traps_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<RecordedTrap> traps_;
};
