#pragma once
// Power-off periods of the USB ports: a port is switched off now and main's
// supervision loop switches it on again once its time is over.
#include <cstdint>

// Switches port portIndex (0..19) off for ticks; arming it again moves the end.
// Indexes above 19 are ignored.
void armPowerTimer(int portIndex, int64_t ticks);
