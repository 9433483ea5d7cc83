/*
 * Defines the process-wide atomics declared in process.h, each with its starting value.
 */
#include "core/process.h"

std::atomic<int> startCount{-1};
std::atomic<int> restartMode{0};
std::atomic<int> shutdownCount{0};
std::atomic<int> sigIntCount{0};
std::atomic<bool> shutdownSignalled{false};
