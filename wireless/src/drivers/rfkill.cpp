// The rfkill watch.
#include "drivers/rfkill.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/eloop.h"
#include "utils/os.h"

namespace {

// These paths are module-wide and shared by every watch, so set them before rfkill_watch_open.
char devicePath[256] = "/dev/rfkill";
char sysfsClass[256] = "/sys/class";

// The kernel's rfkill event values and its 8-byte record: a 4-byte index, then type, op, soft and
// hard, one byte each.
enum { kOpAdd = 0, kOpChange = 2, kTypeWlan = 1, kEventLen = 8 };

struct Event {
  uint32_t idx;
  uint8_t type;
  uint8_t op;
  uint8_t soft;
  uint8_t hard;
};

// Any read that does not return exactly 8 bytes fails, including the EAGAIN at the end of the
// non-blocking queue. The index is copied in host byte order.
int readEvent(int fd, Event* ev) {
  uint8_t buf[kEventLen];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n != kEventLen) return -1;
  memcpy(&ev->idx, buf, 4);
  ev->type = buf[4];
  ev->op = buf[5];
  ev->soft = buf[6];
  ev->hard = buf[7];
  return 0;
}

}  // namespace

void rfkill_watch_set_paths(const char* device, const char* sysfs_class) {
  wpa_str_copy_bounded(devicePath, device ? device : "/dev/rfkill", sizeof devicePath);
  wpa_str_copy_bounded(sysfsClass, sysfs_class ? sysfs_class : "/sys/class", sizeof sysfsClass);
}

rfkill_data* rfkill_watch_open(rfkill_config* cfg) {
  char path[512];
  char phy[PATH_MAX];
  snprintf(path, sizeof path, "%s/net/%s/phy80211", sysfsClass, cfg->ifname);
  // An interface without a phy80211 link has no switch to follow, so there is no watch.
  if (!realpath(path, phy)) return nullptr;
  int fd = open(devicePath, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  auto* rfkill = static_cast<rfkill_data*>(wpa_alloc_zeroed(sizeof(rfkill_data)));
  if (!rfkill) {
    close(fd);
    return nullptr;
  }
  rfkill->cfg = cfg;
  rfkill->fd = fd;
  rfkill->idx = -1;
  Event ev;
  // Drains every event queued at open. The first WLAN add whose device resolves to the interface's
  // wireless device wins; later events are still read, so the queue is empty before the reader is
  // registered.
  while (readEvent(fd, &ev) == 0) {
    if (rfkill->idx >= 0 || ev.op != kOpAdd || ev.type != kTypeWlan) continue;
    char device[PATH_MAX];
    snprintf(path, sizeof path, "%s/rfkill/rfkill%u/device", sysfsClass, ev.idx);
    if (!realpath(path, device) || strcmp(device, phy) != 0) continue;
    rfkill->idx = static_cast<int>(ev.idx);
    rfkill->blocked = ev.soft || ev.hard;
  }
  // A watch is kept only when a matching switch was found and the reader could be registered.
  if (rfkill->idx < 0 || eloop_register_reader(fd, rfkill_watch_receive, rfkill, nullptr) < 0) {
    close(fd);
    free(rfkill);
    return nullptr;
  }
  return rfkill;
}

// Reads one event per wake-up. Only a change to the matched switch counts, and the handlers run
// only when the combined soft or hard block actually flips.
void rfkill_watch_receive(int sock, void* eloop_ctx, void*) {
  auto* rfkill = static_cast<rfkill_data*>(eloop_ctx);
  Event ev;
  if (readEvent(sock, &ev) < 0) return;
  if (ev.op != kOpChange || static_cast<int>(ev.idx) != rfkill->idx) return;
  int blocked = ev.soft || ev.hard;
  if (blocked == rfkill->blocked) return;
  rfkill->blocked = blocked;
  if (blocked) {
    if (rfkill->cfg->blocked_cb) rfkill->cfg->blocked_cb(rfkill->cfg->ctx);
  } else if (rfkill->cfg->unblocked_cb) {
    rfkill->cfg->unblocked_cb(rfkill->cfg->ctx);
  }
}

void rfkill_watch_close(rfkill_data* rfkill) {
  if (!rfkill) return;
  eloop_unregister_reader(rfkill->fd);
  close(rfkill->fd);
  free(rfkill);
}

// A null watch counts as not blocked.
int rfkill_watch_blocked(rfkill_data* rfkill) { return rfkill ? rfkill->blocked : 0; }
