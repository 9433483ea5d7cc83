#pragma once
// The simulated /dev/gpio: answers the driver's requests from its own state.
#include "platform/gpio_port.h"

namespace platform {

// Driver request numbers the stand-in answers.
constexpr unsigned long GPIO_GET_TICKS = 0x80080acb;  // 8-byte tick count, 10 ms units

class SimGpioPort final : public GpioPort {
public:
  int open(const char* path, int flags) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  int close(int fd) override;
};

}  // namespace platform
