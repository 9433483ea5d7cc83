// The global command processor: interfaces added, removed and listed, commands routed to one
// interface with "IFNAME=", and the supplicant as a whole.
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
#include "utils/text.h"

namespace {

// Fixed capacity of every reply buffer the global processor allocates; STATUS stops adding
// interface lines at the first one that wpa_text_add does not accept.
const size_t kReplySize = 2048;

// "INTERFACE_ADD " fields split at tabs: name, configuration, drivers, control directory,
// driver_param, bridge, then "create" and a type. 0 or -1.
int interfaceAdd(wpa_global_state* global, char* text, wpa_text_buf*) {
  // Splits the text in place at tabs into at most eight fields, e.g. "wlan0\t/etc/w.conf\tnl"
  // gives fields 0 to 2 and leaves 3 to 7 null; anything after an eighth tab is cut off and
  // ignored.
  char* fields[8] = {};
  int count = 0;
  for (char* p = text; p && count < 8; count++) {
    fields[count] = p;
    p = strchr(p, '\t');
    if (p) *p++ = '\0';
  }
  // Absent and empty fields both read as null, so "wlan0\t\tnl" leaves the configuration null
  // while the back-end list is "nl".
  auto field = [&](int i) -> const char* { return fields[i] && *fields[i] ? fields[i] : nullptr; };
  if (!field(0)) return -1;
  // The "create" field is checked first and the type only after it: an absent type, "sta" or "ap"
  // passes this check, and anything else fails here.
  if (field(6)) {
    if (strcmp(field(6), "create") != 0) return -1;
    if (field(7) && strcmp(field(7), "sta") != 0 && strcmp(field(7), "ap") != 0) return -1;
    // No back-end of this program creates virtual interfaces, so "create" always fails.
    return -1;
  }
  // A name already in the global list is refused before anything is allocated.
  if (wpa_global_find_iface(global, field(0))) return -1;
  // Zero-initialised, so members not set below, such as confanother and p2p_mgmt_parent, stay
  // null; the null parent passed below makes the new interface its own parent.
  wpa_iface_params params{};
  params.ifname = field(0);
  params.confname = field(1);
  params.driver = field(2);
  params.ctrl_interface = field(3);
  params.driver_param = field(4);
  params.bridge_ifname = field(5);
  // On failure wpa_global_add_iface has already torn the half-built interface down, so nothing is
  // left to free here.
  return wpa_global_add_iface(global, &params, nullptr) ? 0 : -1;
}

// The whole argument text is the name; the removal passes terminate 0, so the removed interface
// sends no terminating event.
int interfaceRemove(wpa_global_state* global, char* name, wpa_text_buf*) {
  wpa_iface* iface = wpa_global_find_iface(global, name);
  if (!iface) return -1;
  return wpa_global_remove_iface(global, iface, 0) < 0 ? -1 : 0;
}

// "DUP_NETWORK " source interface, target interface, source id, target id and key.
int dupNetwork(wpa_global_state* global, char* text, wpa_text_buf*) {
  // Cuts four words at the first four spaces and leaves the rest of the text, spaces included, as
  // the fifth word; fewer than four spaces fails with -1.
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
  // atoi turns a non-numeric id into 0, so "x" looks up network 0.
  wpa_network* source = wpa_config_get_network(from->conf, atoi(words[2]));
  wpa_network* target = wpa_config_get_network(to->conf, atoi(words[3]));
  if (!source || !target) return -1;
  // The field is read as text from the source network and written through the same setter that
  // per-interface commands use; the copy is wiped and freed whatever the setter returns.
  char* value = wpa_network_get_field(source, words[4]);
  if (!value) return -1;
  const int r = wpa_ctrl_set_network_value(to, target, words[4], value);
  wpa_clear_free_string(value);
  return r;
}

int globalStatus(wpa_global_state* global, char*, wpa_text_buf* reply) {
  // One "ifname=" and "address=" pair per interface, in list order; the newest interface comes
  // first because adds prepend.
  for (wpa_iface* iface = global->ifaces; iface; iface = iface->next) {
    const uint8_t* a = iface->own_addr;
    if (wpa_text_add(reply, "ifname=%s\naddress=%02x:%02x:%02x:%02x:%02x:%02x\n", iface->ifname, a[0], a[1], a[2],
                     a[3], a[4], a[5]))
      break;
  }
  return 0;
}

// The result of wpa_text_add becomes the handler result.
int ping(wpa_global_state*, char*, wpa_text_buf* reply) { return wpa_text_add(reply, "PONG\n"); }

// Accepts the command and succeeds with an empty reply.
int nothing(wpa_global_state*, char*, wpa_text_buf*) { return 0; }

// Recognises the command but always fails it, so SET never changes anything.
int refused(wpa_global_state*, char*, wpa_text_buf*) { return -1; }

int interfaces(wpa_global_state* global, char* params, wpa_text_buf* reply) {
  // The listing is written straight into the reply buffer, and its return value becomes the reply
  // length.
  reply->len = static_cast<size_t>(wpa_ctrl_iface_list_ifaces(global, params, reply->buf, reply->size));
  return 0;
}

// Only stops the event loop; the teardown happens after eloop_run returns in wpa_global_run's
// caller.
int terminate(wpa_global_state* global, char*, wpa_text_buf*) {
  wpa_global_terminate(global);
  return 0;
}

int suspend(wpa_global_state* global, char*, wpa_text_buf*) {
  wpa_global_suspend(global);
  return 0;
}

int resume(wpa_global_state* global, char*, wpa_text_buf*) {
  wpa_global_resume(global);
  return 0;
}

// Searched in order, and the first entry whose name and argument rule wpa_ctrl_command_args
// accepts handles the command.
const wpa_ctrl_global_command kCommands[] = {
    {"PING", WPA_CTRL_ARG_NONE, ping, WPA_CTRL_REPLY_OK},
    {"INTERFACE_ADD", WPA_CTRL_ARG_BLANK, interfaceAdd, WPA_CTRL_REPLY_OK},
    {"INTERFACE_REMOVE", WPA_CTRL_ARG_BLANK, interfaceRemove, WPA_CTRL_REPLY_OK},
    // No back-end of this program lists interfaces.
    {"INTERFACE_LIST", WPA_CTRL_ARG_NONE, nothing, WPA_CTRL_REPLY_TEXT},
    {"INTERFACES", WPA_CTRL_ARG_RAW, interfaces, WPA_CTRL_REPLY_TEXT},
    {"TERMINATE", WPA_CTRL_ARG_NONE, terminate, WPA_CTRL_REPLY_OK},
    {"SUSPEND", WPA_CTRL_ARG_NONE, suspend, WPA_CTRL_REPLY_OK},
    {"RESUME", WPA_CTRL_ARG_NONE, resume, WPA_CTRL_REPLY_OK},
    {"SET", WPA_CTRL_ARG_BLANK, refused, WPA_CTRL_REPLY_OK},
    {"DUP_NETWORK", WPA_CTRL_ARG_BLANK, dupNetwork, WPA_CTRL_REPLY_OK},
    {"STATUS", WPA_CTRL_ARG_NONE, globalStatus, WPA_CTRL_REPLY_TEXT},
    {"RELOG", WPA_CTRL_ARG_RAW, nothing, WPA_CTRL_REPLY_OK},
};

}  // namespace

char* wpa_ctrl_iface_global_process(wpa_global_state* global, char* cmd, size_t* reply_len) {
  // "IFNAME=wlan0 STATUS" has its first space replaced by a terminator, and "STATUS" goes to that
  // interface's processor, which returns its own buffer; without a space the text falls through to
  // the global table.
  if (strncmp(cmd, "IFNAME=", 7) == 0) {
    if (char* blank = strchr(cmd + 7, ' ')) {
      *blank = '\0';
      wpa_iface* iface = wpa_global_find_iface(global, cmd + 7);
      if (iface) return wpa_ctrl_iface_process(iface, blank + 1, reply_len);
      // An unknown interface gets a duplicated fixed reply; if the copy fails, null is returned
      // with length 1.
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
  wpa_text_buf reply{buf, kReplySize, 0};
  buf[0] = '\0';
  // Stays WPA_CTRL_UNKNOWN when no entry matches; wpa_ctrl_finish_reply turns the result and reply
  // kind into the final text in the buffer.
  int result = WPA_CTRL_UNKNOWN;
  int kind = WPA_CTRL_REPLY_OK;
  for (const wpa_ctrl_global_command& c : kCommands) {
    if (char* args = wpa_ctrl_command_args(cmd, c.name, c.arg_rule)) {
      result = c.handler(global, args, &reply);
      kind = c.reply;
      break;
    }
  }
  wpa_ctrl_finish_reply(result, kind, &reply);
  *reply_len = reply.len;
  return buf;
}
