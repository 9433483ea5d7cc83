/*
 * Hands the frame the start-up, supervision and clean-up stages.
 */
#include "app/startup.h"
#include "core/frame.h"

int main() { return runMain({startUp, superviseDevices, cleanUpDevices}); }
