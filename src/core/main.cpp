/*
 * Runs the program by handing runMain the start-up, supervision and clean-up steps.
 */
#include "core/frame.h"
#include "core/startup.h"

int main() { return runMain({startUp, superviseDevices, cleanUpDevices}); }
