#pragma once
// The appliance's start-up sequence, the device work of each supervision pass,
// and the device clean-up: the three stretches of main's frame.

void startUp();
void superviseDevices();
void cleanUpDevices();
