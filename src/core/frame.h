#pragma once
// main's frame: entry, supervision loop and exit with the restart mode. The
// appliance fills its three stretches; test programs fill them with their own.

struct MainStretches {
  void (*startUp)() = nullptr;    // brings the services up
  void (*supervise)() = nullptr;  // device work of each loop pass
  void (*cleanUp)() = nullptr;    // releases the devices after the loop
};

// Runs the process's whole life and returns the restart mode. When tasks are
// still alive after the loop it ends the process itself, freeing nothing.
int runMain(const MainStretches& stretches);
