#pragma once
// A watch on the radio's rfkill switch: the switch is the WLAN one whose device is the
// interface's wireless device; its block changes call the handlers from the event loop.
#include <cstdint>

struct rfkill_config {
  void* ctx;
  char ifname[16];
  void (*blocked_cb)(void* ctx);
  void (*unblocked_cb)(void* ctx);
};

struct rfkill_data {
  rfkill_config* cfg;
  int fd;
  int blocked;
  int idx;
};

// Null when the interface has no switch or there is no rfkill device: no watch, no error.
rfkill_data* rfkill_watch_open(rfkill_config* cfg);
void rfkill_watch_close(rfkill_data* rfkill);
int rfkill_watch_blocked(rfkill_data* rfkill);
void rfkill_watch_receive(int sock, void* eloop_ctx, void* sock_ctx);

// The device and the sysfs class folder, "/dev/rfkill" and "/sys/class" unless a test sets
// others (a FIFO and a folder of symbolic links); the texts are copied (up to 255 characters),
// null puts back the default.
void rfkill_watch_set_paths(const char* device, const char* sysfs_class);
