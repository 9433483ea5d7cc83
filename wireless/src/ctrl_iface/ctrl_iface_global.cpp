// The global command processor: interfaces added, removed and listed, commands routed to one
// interface with "IFNAME=", and the supplicant as a whole.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ctrl_iface/ctrl_iface.h"
#include "ctrl_iface/supplicant.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config.h"
#include "supplicant/config_network.h"
#include "supplicant/iface_core.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "utils/os.h"

namespace {

const size_t kReplySize = 2048;

// "INTERFACE_ADD " fields split at tabs: name, configuration, drivers, control directory,
// driver_param, bridge, then "create" and a type. 0 or -1.
int interfaceAdd(wpa_global_state* global, char* text) {
  char* fields[8] = {};
  int count = 0;
  for (char* p = text; p && count < 8; count++) {
    fields[count] = p;
    p = strchr(p, '\t');
    if (p) *p++ = '\0';
  }
  auto field = [&](int i) -> const char* { return fields[i] && *fields[i] ? fields[i] : nullptr; };
  if (!field(0)) return -1;
  if (field(6)) {
    if (strcmp(field(6), "create") != 0) return -1;
    if (field(7) && strcmp(field(7), "sta") != 0 && strcmp(field(7), "ap") != 0) return -1;
    // No back-end of this program creates virtual interfaces, so "create" always fails.
    return -1;
  }
  if (wpa_global_find_iface(global, field(0))) return -1;
  wpa_iface_params params{};
  params.ifname = field(0);
  params.confname = field(1);
  params.driver = field(2);
  params.ctrl_interface = field(3);
  params.driver_param = field(4);
  params.bridge_ifname = field(5);
  return wpa_global_add_iface(global, &params, nullptr) ? 0 : -1;
}

int interfaceRemove(wpa_global_state* global, const char* name) {
  wpa_iface* iface = wpa_global_find_iface(global, name);
  if (!iface) return -1;
  return wpa_global_remove_iface(global, iface, 0);
}

// "DUP_NETWORK " source interface, target interface, source id, target id and key.
int dupNetwork(wpa_global_state* global, char* text) {
  char* words[5];
  for (int i = 0; i < 5; i++) {
    words[i] = text;
    if (i < 4) {
      text = strchr(text, ' ');
      if (!text) return -1;
      *text++ = '\0';
    }
  }
  wpa_iface* from = wpa_global_find_iface(global, words[0]);
  wpa_iface* to = wpa_global_find_iface(global, words[1]);
  if (!from || !to || !from->conf || !to->conf) return -1;
  wpa_network* source = wpa_config_get_network(from->conf, atoi(words[2]));
  wpa_network* target = wpa_config_get_network(to->conf, atoi(words[3]));
  if (!source || !target) return -1;
  char* value = wpa_network_get_field(source, words[4]);
  if (!value) return -1;
  const int r = wpa_ctrl_set_network_value(to, target, words[4], value);
  wpa_clear_free_string(value);
  return r;
}

int globalStatus(wpa_global_state* global, char* buf, size_t size) {
  size_t len = 0;
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
    const uint8_t* a = iface->own_addr;
    const int n = snprintf(buf + len, size - len, "ifname=%s\naddress=%02x:%02x:%02x:%02x:%02x:%02x\n",
                           iface->ifname, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (n < 0 || static_cast<size_t>(n) >= size - len) break;
    len += static_cast<size_t>(n);
  }
  buf[len] = '\0';
  return static_cast<int>(len);
}

}  // namespace

char* wpa_ctrl_iface_global_process(wpa_global_state* global, char* cmd, size_t* reply_len) {
  if (strncmp(cmd, "IFNAME=", 7) == 0) {
    if (char* blank = strchr(cmd + 7, ' ')) {
      *blank = '\0';
      wpa_iface* iface = wpa_global_find_iface(global, cmd + 7);
      if (iface) return wpa_ctrl_iface_process(iface, blank + 1, reply_len);
      char* miss = strdup("FAIL-NO-IFNAME-MATCH\n");
      *reply_len = miss ? strlen(miss) : 1;
      return miss;
    }
  }
  char* buf = static_cast<char*>(malloc(kReplySize));
  if (!buf) {
    *reply_len = 1;
    return nullptr;
  }
  int len = -2;  // -1 FAIL, -2 "OK\n", -3 unknown; else the text's length
  if (strcmp(cmd, "PING") == 0) {
    len = snprintf(buf, kReplySize, "PONG\n");
  } else if (strncmp(cmd, "INTERFACE_ADD ", 14) == 0) {
    len = interfaceAdd(global, cmd + 14) < 0 ? -1 : -2;
  } else if (strncmp(cmd, "INTERFACE_REMOVE ", 17) == 0) {
    len = interfaceRemove(global, cmd + 17) < 0 ? -1 : -2;
  } else if (strcmp(cmd, "INTERFACE_LIST") == 0) {
    len = 0;  // no back-end of this program lists interfaces
  } else if (strncmp(cmd, "INTERFACES", 10) == 0) {
    len = wpa_ctrl_iface_list_ifaces(global, cmd + 10, buf, kReplySize);
  } else if (strcmp(cmd, "TERMINATE") == 0) {
    wpa_global_terminate(global);
  } else if (strcmp(cmd, "SUSPEND") == 0) {
    wpa_global_suspend(global);
  } else if (strcmp(cmd, "RESUME") == 0) {
    wpa_global_resume(global);
  } else if (strncmp(cmd, "SET ", 4) == 0) {
    len = -1;
  } else if (strncmp(cmd, "DUP_NETWORK ", 12) == 0) {
    len = dupNetwork(global, cmd + 12) < 0 ? -1 : -2;
  } else if (strcmp(cmd, "STATUS") == 0) {
    len = globalStatus(global, buf, kReplySize);
  } else if (strncmp(cmd, "RELOG", 5) == 0) {
  } else {
    len = -3;
  }
  const char* fixed = len == -1 ? "FAIL\n" : len == -2 ? "OK\n" : len == -3 ? "UNKNOWN COMMAND\n" : nullptr;
  if (fixed) len = snprintf(buf, kReplySize, "%s", fixed);
  *reply_len = static_cast<size_t>(len);
  return buf;
}
