// The driver flag names, bit 0 first.
#include "drivers/driver_flags.h"

#include <cstdio>

namespace {

// The index of each name is its bit number, so the table must keep this order: 42 names cover bits
// 0 to 41, and the bits above have none.
const char* const kFlagNames[] = {
    // bits 0..31
    "DRIVER_IE", "SET_KEYS_AFTER_ASSOC", "DFS_OFFLOAD", "4WAY_HANDSHAKE", "WIRED", "SME", "AP",
    "SET_KEYS_AFTER_ASSOC_DONE", "HT_2040_COEX", "P2P_CONCURRENT", "P2P_DEDICATED_INTERFACE", "P2P_CAPABLE",
    "AP_TEARDOWN_SUPPORT", "P2P_MGMT_AND_NON_P2P", "SANE_ERROR_CODES", "OFFCHANNEL_TX", "EAPOL_TX_STATUS",
    "DEAUTH_TX_STATUS", "BSS_SELECTION", "TDLS_SUPPORT", "TDLS_EXTERNAL_SETUP", "PROBE_RESP_OFFLOAD", "AP_UAPSD",
    "INACTIVITY_TIMER", "AP_MLME", "SAE", "OBSS_SCAN", "IBSS", "RADAR", "DEDICATED_P2P_DEVICE", "QOS_MAPPING",
    "AP_CSA",
    // bits 32..41
    "MESH", "ACS_OFFLOAD", "KEY_MGMT_OFFLOAD", "TDLS_CHANNEL_SWITCH", "HT_IBSS", "VHT_IBSS", "SUPPORT_HW_MODE_ANY",
    "OFFCHANNEL_SIMULTANEOUS", "FULL_AP_CLIENT_STATE", "P2P_LISTEN_OFFLOAD",
};

}  // namespace

const char* wpa_driver_flag_name(uint64_t flag) {
  for (size_t bit = 0; bit < sizeof kFlagNames / sizeof kFlagNames[0]; bit++) {
    // Only an exact single-bit match returns a name: 0x30 has two bits set, matches no entry and
    // falls through to UNKNOWN.
    if (flag == (uint64_t{1} << bit)) return kFlagNames[bit];
  }
  return "UNKNOWN";
}

int wpa_driver_flags_text(uint64_t flags, char* buf, size_t size) {
  if (!size) return 0;
  // Example: flags 0x30 gives "0000000000000030:\nWIRED\nSME\n", the header line followed by bits
  // 4 and 5.
  int n = snprintf(buf, size, "%016llX:\n", static_cast<unsigned long long>(flags));
  // When even the header does not fit, the buffer is left empty and 0 is returned.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return 0;
  }
  size_t len = static_cast<size_t>(n);
  for (unsigned bit = 0; bit < 64; bit++) {
    const uint64_t flag = uint64_t{1} << bit;
    if (!(flags & flag)) continue;
    n = snprintf(buf + len, size - len, "%s\n", wpa_driver_flag_name(flag));
    // A name that would be cut off is dropped: the text ends after the last whole line, and later
    // bits are not tried.
    if (n < 0 || static_cast<size_t>(n) >= size - len) {
      buf[len] = '\0';
      break;
    }
    len += static_cast<size_t>(n);
  }
  return static_cast<int>(len);
}
