#pragma once
// The control interface: one local datagram socket per interface and one global socket, a
// command per datagram answered with one reply datagram, and monitors that receive the
// supplicant's messages as "<level>text" lines (on the global socket prefixed with "IFNAME=" and
// the interface name). Everything runs in the supplicant's thread inside its event loop.
//
// A monitor that reads too slowly never costs the socket: a message its socket cannot take now
// waits in that monitor's own queue (at most WPA_CTRL_MONITOR_QUEUE_MAX messages, the oldest
// dropped first) and the 20 ms flush retries it, in order. A reply that cannot be sent is lost.
// A client connected to the socket may hold unread datagrams up to the socket's whole send
// buffer (the kernel charges them to the sender); once the socket stays throttled with nothing
// draining, the flush tries each monitor alone with one message of its queue: one that leaves it
// unread for a second is held back (its messages wait in its own queue), the others are served
// meanwhile, and everyone is served as before once the socket is free again.
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

#include "supplicant/wpa_iface.h"

struct wpa_global_state;
struct wpa_network;
struct wpa_text_buf;

enum { WPA_CTRL_MONITOR_QUEUE_MAX = 2000, WPA_CTRL_PENDING_MAX = 2000 };

struct wpa_ctrl_queued {
  wpa_list_link list;  // first: the link is the entry
  wpa_iface* iface;    // the interface the message is about (the global socket's prefix)
  int level;
  size_t len;  // the text follows the record
};

struct wpa_ctrl_monitor {
  wpa_list_link list;  // first
  sockaddr_un addr;
  socklen_t addrlen;
  int debug_level;
  int errors;        // consecutive failed sends
  wpa_list_link queue;  // messages the socket could not take yet, oldest first
  size_t queued;
  // While the socket is sorted: WPA_CTRL_UNJUDGED, WPA_CTRL_READS (served) or WPA_CTRL_HELD (it
  // left a probe unread: its messages wait in its queue, probed again after a growing pause).
  int judged;
  unsigned probed;      // the dest's probe count at its last probe (the round's order)
  unsigned held;        // probes left unread in a row
  unsigned next_probe;  // the dest's flush tick of its next probe while held
};

enum { WPA_CTRL_UNJUDGED = 0, WPA_CTRL_READS = 1, WPA_CTRL_HELD = 2 };

// The monitors and the messages held back while the socket is throttled.
struct wpa_ctrl_dest {
  int sock;  // -1: no socket
  int sndbuf;  // its send buffer's size, read once when it opens (0: unknown)
  wpa_list_link monitors;
  wpa_list_link pending;
  size_t pending_count;
  unsigned throttle_count;
  // While throttled: whether the readers have drained (the monitors are then served apart), the
  // queued byte count at the last flush and its least since the sorting began, the monitor
  // probed alone with the count it must come back to and the tick its time ends, the probes sent,
  // the flush ticks and the tick since which the output stays at the top.
  int sorting;
  int last_outq;
  int floor;
  wpa_ctrl_monitor* probe;
  int probe_base;
  unsigned probe_until;
  unsigned probes;
  unsigned ticks;
  unsigned full_since;
};

struct wpa_ctrl_iface {
  wpa_iface* iface;
  wpa_ctrl_dest dest;
  char* path;  // the socket file this record bound, or null
  char* dir;   // the directory it lives in
  wpa_ctrl_iface* next_open;  // the records with a socket
};

struct wpa_ctrl_iface_global {
  wpa_global_state* global;
  wpa_ctrl_dest dest;
  char* path;  // the socket file, null for an abstract socket
};

wpa_ctrl_iface* wpa_ctrl_iface_create(wpa_iface* iface);
void wpa_ctrl_iface_free(wpa_ctrl_iface* ctrl);
void wpa_ctrl_iface_wait_attach(wpa_ctrl_iface* ctrl);
wpa_ctrl_iface_global* wpa_ctrl_iface_global_create(wpa_global_state* global);
void wpa_ctrl_iface_global_free(wpa_ctrl_iface_global* ctrl);

// The supplicant's message callback while a control socket is open.
void wpa_ctrl_message_callback(void* context, int level, int type, const char* text, size_t len);

// 0 when added, -1 when memory is short.
int wpa_ctrl_monitor_attach(wpa_list_link* monitors, const sockaddr_un* from, socklen_t fromlen);
// 0, -1 when the address is not attached.
int wpa_ctrl_monitor_detach(wpa_ctrl_dest* dest, const sockaddr_un* from, socklen_t fromlen);
int wpa_ctrl_monitor_set_level(wpa_list_link* monitors, const sockaddr_un* from, socklen_t fromlen,
                               const char* level);

// The flush timer: held-back messages, then each monitor's own queue; re-armed at 20 ms while any
// message waits.
void wpa_ctrl_flush_pending(void* eloop_ctx, void* user_ctx);

// The command processors. A heap reply (free()) and its length; null with length 1 when the reply
// buffer could not be allocated (answered "FAIL\n"). The command text may be changed.
char* wpa_ctrl_iface_process(wpa_iface* iface, char* command, size_t* reply_len);
char* wpa_ctrl_iface_global_process(wpa_global_state* global, char* command, size_t* reply_len);

// A network value set as SET_NETWORK sets it, with its follow-up steps (PMKSA entries, cached
// session, PSK, priority groups); 0 or -1.
int wpa_ctrl_set_network_value(wpa_iface* iface, wpa_network* network, const char* key, const char* value);

// The lines of INTERFACES (the text after the command name decides the "ctrl" form) into
// buf; the length written.
int wpa_ctrl_iface_list_ifaces(wpa_global_state* global, const char* input, char* buf, size_t size);

// SCAN_RESULTS: the header and a line per BSS entry in id order, up to the first that does not fit.
size_t wpa_ctrl_iface_scan_results(wpa_iface* iface, char* buf, size_t size);
// BSS with its selector and optional " MASK=hex" (the text after "BSS "): the selected entries'
// fields, whole entries only; 0 bytes when the selector finds no entry.
size_t wpa_ctrl_iface_bss(wpa_iface* iface, const char* params, char* buf, size_t size);

// ---- Command tables.
//
// Each processor reads its commands from tables in order, the first whose name and argument rule
// fit the command text taking it; a text none takes is answered "UNKNOWN COMMAND\n".

// How the text after a command's name must look.
enum wpa_ctrl_arg_rule {
  WPA_CTRL_ARG_NONE,      // nothing: the name alone
  WPA_CTRL_ARG_BLANK,     // a blank, then the argument (which may be empty)
  WPA_CTRL_ARG_OPTIONAL,  // nothing (an empty argument), or a blank and the argument
  WPA_CTRL_ARG_RAW,       // anything: the argument is the rest of the text, directly after the name
};

// What a handler returns: WPA_CTRL_DONE (or any value above it) for the reply it wrote, or one of
// the fixed replies.
enum {
  WPA_CTRL_DONE = 0,
  WPA_CTRL_FAIL = -1,     // "FAIL\n"
  WPA_CTRL_UNKNOWN = -2,  // "UNKNOWN COMMAND\n"
  WPA_CTRL_BUSY = -3,     // "FAIL-BUSY\n"
};

// How a command's written reply goes out when it is empty.
enum wpa_ctrl_reply_kind {
  WPA_CTRL_REPLY_OK,    // answered "OK\n"
  WPA_CTRL_REPLY_TEXT,  // as it stands: the reply is the command's text
};

// One interface command: the handler gets the argument (which it may change) and the reply.
struct wpa_ctrl_iface_command {
  const char* name;
  int arg_rule;  // wpa_ctrl_arg_rule
  int (*handler)(wpa_iface* iface, char* args, wpa_text_buf* reply);
  int reply;  // wpa_ctrl_reply_kind
};

// One global command.
struct wpa_ctrl_global_command {
  const char* name;
  int arg_rule;
  int (*handler)(wpa_global_state* global, char* args, wpa_text_buf* reply);
  int reply;
};

// The argument of a command text that names the command in its argument rule, or null.
char* wpa_ctrl_command_args(char* text, const char* name, int arg_rule);
// A processor's last step: the fixed reply of a handler's result written over the reply, and an
// empty reply of the WPA_CTRL_REPLY_OK kind answered "OK\n".
void wpa_ctrl_finish_reply(int result, int reply_kind, wpa_text_buf* reply);

// The commands for credentials, capabilities and driver functions, radio works, vendor elements,
// radio measurement, traffic streams and FLUSH: the interface processor reads them after its own.
extern const wpa_ctrl_iface_command wpa_ctrl_iface_func_commands[];
extern const size_t wpa_ctrl_iface_func_command_count;
// The SET names the command handles itself; 0, -1, or -2 for any other name.
int wpa_ctrl_iface_set_own(wpa_iface* iface, const char* name, char* value);
// The enabled channels of the interface's modes that a frequency-range text ("2412-2462,5180")
// holds, zero-terminated; null for a bad text or when none is supported.
int* wpa_ctrl_iface_supported_freqs(wpa_iface* iface, const char* text);
// An SSID in hex up to the next blank (an even count of at most 64 digits); the digits read, or -1.
int wpa_ctrl_ssid_hex_word(const char* text, wpa_ssid_entry* out);
// FLUSH: the interface back to its start state.
void wpa_ctrl_iface_flush(wpa_iface* iface);
// The neighbour report of NEIGHBOR_REP_REQUEST (null: none came): one event per neighbour.
void wpa_ctrl_neighbor_report_cb(void* ctx, struct wpa_bytebuf* report);
