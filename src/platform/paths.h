#pragma once
// Where the appliance's own files live, and which platform it runs on.
#include <string>
#include <string_view>

namespace platform {

// The folder that holds the appliance's own paths: PMX_ROOT, or "/" when unset.
const std::string& root();

// An appliance-owned absolute path ("/etc/params.dat", "/dev/gpio") under the root.
// System files (/proc/self, /sys/class/net, ...) are opened by their real names.
std::string path(std::string_view absolute);

// True when PMX_SIM=1: stand-ins replace the hardware this machine lacks.
bool simulated();

// For tests, before any task runs.
void setRoot(std::string root);
void setSimulated(bool on);

}  // namespace platform
