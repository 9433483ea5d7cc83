// The control interface's transport: the interface and global sockets, the receive paths with
// ATTACH, DETACH and LEVEL, the distribution of messages to monitors and their queues.
#include "ctrl_iface/ctrl_iface.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ctrl_iface/supplicant.h"
#include "drivers/driver.h"
#include "key_machine/machines.h"
#include "supplicant/bgscan.h"
#include "supplicant/config.h"
#include "supplicant/radio.h"
#include "supplicant/rrm.h"
#include "supplicant/scan.h"
#include "supplicant/wpa_iface.h"
#include "utils/eloop.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

const size_t kMaxCommand = 4095;

wpa_global_state* ctrlGlobal;  // the global record whose socket is open (the message fan-out)
wpa_ctrl_iface* openIfaces;    // interface records with a socket, for the flush timer

wpa_ctrl_monitor* monitorOf(wpa_list_link* link) { return reinterpret_cast<wpa_ctrl_monitor*>(link); }
wpa_ctrl_queued* queuedOf(wpa_list_link* link) { return reinterpret_cast<wpa_ctrl_queued*>(link); }
const char* textOf(const wpa_ctrl_queued* q) { return reinterpret_cast<const char*>(q + 1); }

void destInit(wpa_ctrl_dest* dest) {
  dest->sock = -1;
  dest->sndbuf = 0;
  wpa_list_init(&dest->monitors);
  wpa_list_init(&dest->pending);
  dest->pending_count = 0;
  dest->throttle_count = 0;
  dest->sorting = 0;
  dest->last_outq = -1;
  dest->probe = nullptr;
  dest->probe_base = 0;
  dest->probes = 0;
  dest->ticks = 0;
  dest->probe_until = 0;
  dest->floor = 0;
  dest->full_since = 0;
}

wpa_ctrl_queued* queuedNew(wpa_iface* iface, int level, const char* text, size_t len) {
  auto* q = static_cast<wpa_ctrl_queued*>(malloc(sizeof(wpa_ctrl_queued) + len));
  if (!q) return nullptr;
  q->iface = iface;
  q->level = level;
  q->len = len;
  memcpy(q + 1, text, len);
  return q;
}

void freeQueue(wpa_list_link* head) {
  while (!wpa_list_empty(head)) {
    wpa_list_link* link = head->next;
    wpa_list_del(link);
    free(link);
  }
}

// A monitor of the dest removed and freed; the probe no longer waits on it.
void monitorRemove(wpa_ctrl_dest* dest, wpa_ctrl_monitor* m) {
  if (dest->probe == m) dest->probe = nullptr;
  wpa_list_del(&m->list);
  freeQueue(&m->queue);
  free(m);
}

void destClear(wpa_ctrl_dest* dest) {
  while (!wpa_list_empty(&dest->monitors)) monitorRemove(dest, monitorOf(dest->monitors.next));
  freeQueue(&dest->pending);
  dest->pending_count = 0;
}

bool sameAddress(const wpa_ctrl_monitor* m, const sockaddr_un* from, socklen_t fromlen) {
  if (m->addr.sun_family != AF_UNIX || m->addrlen != fromlen) return false;
  const size_t pathLen = fromlen > offsetof(sockaddr_un, sun_path) ? fromlen - offsetof(sockaddr_un, sun_path) : 0;
  return memcmp(m->addr.sun_path, from->sun_path, pathLen) == 0;
}

wpa_ctrl_monitor* findMonitor(wpa_list_link* monitors, const sockaddr_un* from, socklen_t fromlen) {
  for (wpa_list_link* l = monitors->next; l != monitors; l = l->next) {
    if (sameAddress(monitorOf(l), from, fromlen)) return monitorOf(l);
  }
  return nullptr;
}

// The socket's queued output in bytes (sent datagrams its receivers have not read yet), -1 when
// it cannot tell.
int outputQueued(int sock) {
  int outq = 0;
  return ioctl(sock, SIOCOUTQ, &outq) < 0 ? -1 : outq;
}

// The send buffer's size; 0 when it cannot be read.
int sendBuffer(int sock) {
  int sndbuf = 0;
  socklen_t optlen = sizeof sndbuf;
  return getsockopt(sock, SOL_SOCKET, SO_SNDBUF, &sndbuf, &optlen) < 0 ? 0 : sndbuf;
}

// While the monitors are sorted: the output below three quarters of the send buffer, the rest
// kept for replies.
bool roomLeft(const wpa_ctrl_dest* dest) { return outputQueued(dest->sock) < dest->sndbuf / 4 * 3; }

// The socket's unsent output is above half its send buffer; a socket that cannot tell is free.
bool throttled(const wpa_ctrl_dest* dest) {
  const int outq = outputQueued(dest->sock);
  return outq >= 0 && dest->sndbuf > 0 && outq > dest->sndbuf / 2;
}

// One datagram of prefix, level and text to a monitor; 0, or the send's errno.
int sendOne(int sock, const wpa_ctrl_monitor* m, const char* ifname, int level, const char* text, size_t len) {
  char levelText[10];
  const int n = snprintf(levelText, sizeof levelText, "<%d>", level);
  if (n < 0 || static_cast<size_t>(n) >= sizeof levelText) return EINVAL;
  char prefix[7 + 100 + 1];
  int prefixLen = 0;
  if (ifname) prefixLen = snprintf(prefix, sizeof prefix, "IFNAME=%s ", ifname);
  if (prefixLen < 0 || static_cast<size_t>(prefixLen) >= sizeof prefix) return EINVAL;
  iovec io[3] = {{prefix, static_cast<size_t>(prefixLen)},
                 {levelText, static_cast<size_t>(n)},
                 {const_cast<char*>(text), len}};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_un*>(&m->addr);
  msg.msg_namelen = m->addrlen;
  msg.msg_iov = io;
  msg.msg_iovlen = 3;
  if (sendmsg(sock, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
  return errno ? errno : EIO;
}

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

// The one flush timer of the process: at once for held-back messages, else 20 ms after the last
// send that a full receiver refused (a timer already armed stays).
void armFlush(int delayMs) {
  if (delayMs == 0) {
    eloop_remove_timeouts(wpa_ctrl_flush_pending, nullptr, nullptr);
  } else if (eloop_timeout_pending(wpa_ctrl_flush_pending, nullptr, nullptr)) {
    return;
  }
  eloop_add_timeout(0, delayMs * 1000, wpa_ctrl_flush_pending, nullptr, nullptr);
}

// Keeps a message for one monitor; the oldest goes when the queue is full.
void monitorQueue(wpa_ctrl_monitor* m, wpa_iface* iface, int level, const char* text, size_t len) {
  wpa_ctrl_queued* q = queuedNew(iface, level, text, len);
  if (!q) return;
  if (m->queued >= WPA_CTRL_MONITOR_QUEUE_MAX) {
    wpa_list_link* oldest = m->queue.next;
    wpa_list_del(oldest);
    free(oldest);
    m->queued--;
  }
  wpa_list_add_tail(&m->queue, &q->list);
  m->queued++;
}

// A failed send that is not a full receiver: counted, and the monitor dropped after more than
// ten in a row or at once when its socket file is gone or refuses us.
// Returns true when the monitor was dropped.
bool countFailure(wpa_ctrl_dest* dest, wpa_ctrl_monitor* m, int err) {
  m->errors++;
  if (m->errors > 10 || err == ENOENT || err == EPERM) {
    monitorRemove(dest, m);
    return true;
  }
  return false;
}

const char* prefixName(const wpa_iface* iface, bool global) {
  return global && iface ? iface->ifname : nullptr;
}

void sendToMonitors(wpa_ctrl_dest* dest, bool global, wpa_iface* iface, int level, const char* text, size_t len) {
  if (dest->sock < 0) return;
  for (wpa_list_link* l = dest->monitors.next, *next; l != &dest->monitors; l = next) {
    next = l->next;
    wpa_ctrl_monitor* m = monitorOf(l);
    if (level < m->debug_level) continue;
    if (m->queued || (dest->sorting && (m->judged != WPA_CTRL_READS || !roomLeft(dest)))) {
      monitorQueue(m, iface, level, text, len);
      armFlush(20);
      continue;
    }
    const int err = sendOne(dest->sock, m, prefixName(iface, global), level, text, len);
    if (err == 0) {
      m->errors = 0;
    } else if (wouldBlock(err)) {
      monitorQueue(m, iface, level, text, len);
      armFlush(20);
    } else {
      countFailure(dest, m, err);
    }
  }
}

void queuePending(wpa_ctrl_dest* dest, wpa_iface* iface, int level, const char* text, size_t len) {
  if (++dest->throttle_count >= WPA_CTRL_PENDING_MAX && !wpa_list_empty(&dest->pending)) {
    wpa_list_link* oldest = dest->pending.next;
    wpa_list_del(oldest);
    free(oldest);
    dest->pending_count--;
  }
  wpa_ctrl_queued* q = queuedNew(iface, level, text, len);
  if (!q) return;
  wpa_list_add_tail(&dest->pending, &q->list);
  dest->pending_count++;
  armFlush(0);
}

void distribute(wpa_ctrl_dest* dest, bool global, wpa_iface* iface, int level, const char* text, size_t len) {
  if (dest->sock < 0 || wpa_list_empty(&dest->monitors)) return;
  if (wpa_list_empty(&dest->pending) && (dest->sorting || !throttled(dest))) {
    // Sorting: held-back monitors queue the message, the others get it.
    dest->throttle_count = 0;
    sendToMonitors(dest, global, iface, level, text, len);
  } else {
    queuePending(dest, iface, level, text, len);
  }
}

// Sends the head of a monitor's queue; 0, or the send's errno (the monitor may then be gone).
int sendHead(wpa_ctrl_dest* dest, bool global, wpa_ctrl_monitor* m, bool* dropped) {
  wpa_ctrl_queued* q = queuedOf(m->queue.next);
  const int err = sendOne(dest->sock, m, prefixName(q->iface, global), q->level, textOf(q), q->len);
  *dropped = false;
  if (wouldBlock(err)) return err;
  wpa_list_del(&q->list);
  free(q);
  m->queued--;
  if (err == 0) m->errors = 0;
  else *dropped = countFailure(dest, m, err);
  return err;
}

// The held-back messages into the queue of each monitor whose level takes them.
void pendingToMonitors(wpa_ctrl_dest* dest) {
  while (!wpa_list_empty(&dest->pending)) {
    wpa_ctrl_queued* q = queuedOf(dest->pending.next);
    wpa_list_del(&q->list);
    dest->pending_count--;
    for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next)
      if (q->level >= monitorOf(l)->debug_level) monitorQueue(monitorOf(l), q->iface, q->level, textOf(q), q->len);
    free(q);
  }
}

// The throttled socket's monitors apart, one flush tick (20 ms) at a time. Once its output stopped
// draining, the held-back messages go into each monitor's own queue, and the output's floor (its
// least over the ticks since, or since the last monitor was held) stands for what the monitors
// that do not read hold. A probe is one
// message of a monitor's queue sent alone: when the output comes back to the floor within a
// second the monitor reads and its queue is served; otherwise it is held (probed again after 1 s,
// doubling to about half a minute, so a monitor that never reads takes few more datagrams).
// Monitors that read are served while the output stays below three quarters of the send buffer,
// so that replies keep their room; when it stays there for a second, the monitors are judged anew.
void sortMonitors(wpa_ctrl_dest* dest, bool global) {
  const int outq = outputQueued(dest->sock);
  const int room = dest->sndbuf / 4 * 3;
  dest->ticks++;
  const bool stable = dest->last_outq >= 0 && outq >= dest->last_outq;
  dest->last_outq = outq;
  if (dest->sorting && outq < dest->floor) dest->floor = outq;
  if (dest->probe) {
    wpa_ctrl_monitor* m = dest->probe;
    if (outq <= dest->probe_base) {
      m->judged = WPA_CTRL_READS;
      m->held = 0;
      dest->probe = nullptr;
    } else if (static_cast<int>(dest->ticks - dest->probe_until) >= 0) {
      m->judged = WPA_CTRL_HELD;
      m->held++;
      m->next_probe = dest->ticks + (50u << (m->held < 6 ? m->held - 1 : 5));
      dest->probe = nullptr;
      dest->floor = outq;  // the unread probe now lies under the floor too
    }
  }
  if (!dest->sorting) {
    if (!stable) return;
    dest->sorting = 1;
    dest->floor = outq;
    dest->full_since = dest->ticks;
    for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next) {
      monitorOf(l)->judged = WPA_CTRL_UNJUDGED;
      monitorOf(l)->held = 0;
    }
    pendingToMonitors(dest);
  }
  // Served monitors that stopped reading keep the output at the top: judge everyone anew.
  if (outq < room) {
    dest->full_since = dest->ticks;
  } else if (dest->ticks - dest->full_since > 50) {
    dest->full_since = dest->ticks;
    dest->floor = outq;
    dest->probe = nullptr;
    for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next)
      if (monitorOf(l)->judged == WPA_CTRL_READS) monitorOf(l)->judged = WPA_CTRL_UNJUDGED;
  }
  for (wpa_list_link* l = dest->monitors.next, *after; l != &dest->monitors; l = after) {
    after = l->next;
    wpa_ctrl_monitor* m = monitorOf(l);
    bool dropped = false;
    while (m->judged == WPA_CTRL_READS && m->queued && dest->sock >= 0 && outputQueued(dest->sock) < room)
      if (wouldBlock(sendHead(dest, global, m, &dropped)) || dropped) break;
  }
  if (dest->probe || dest->sock < 0) return;
  // The next monitor to probe: unjudged ones first, then held ones whose pause is over.
  wpa_ctrl_monitor* next = nullptr;
  for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next) {
    wpa_ctrl_monitor* m = monitorOf(l);
    if (!m->queued || m->judged == WPA_CTRL_READS) continue;
    if (m->judged == WPA_CTRL_HELD && static_cast<int>(dest->ticks - m->next_probe) < 0) continue;
    if (!next || m->probed < next->probed) next = m;
  }
  if (!next || outputQueued(dest->sock) >= room) return;
  next->probed = ++dest->probes;
  bool dropped = false;
  if (sendHead(dest, global, next, &dropped) == 0) {
    dest->probe = next;
    dest->probe_base = dest->floor;
    dest->probe_until = dest->ticks + 50;
  }
}

// Held-back messages while the socket takes them; then each monitor's queue until its receiver is
// full. True when anything still waits.
bool flushDest(wpa_ctrl_dest* dest, bool global) {
  if (dest->sock >= 0 && throttled(dest)) {
    sortMonitors(dest, global);
    bool waiting = !wpa_list_empty(&dest->pending);
    for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next)
      waiting = waiting || monitorOf(l)->queued;
    return waiting;
  }
  // Free again: every monitor is served as before, a held-back one from its queue first.
  dest->sorting = 0;
  dest->last_outq = -1;
  dest->probe = nullptr;
  while (!wpa_list_empty(&dest->pending) && dest->sock >= 0 && !throttled(dest)) {
    wpa_ctrl_queued* q = queuedOf(dest->pending.next);
    wpa_list_del(&q->list);
    dest->pending_count--;
    sendToMonitors(dest, global, q->iface, q->level, textOf(q), q->len);
    free(q);
  }
  bool waiting = !wpa_list_empty(&dest->pending);
  for (wpa_list_link* l = dest->monitors.next, *next; l != &dest->monitors; l = next) {
    next = l->next;
    wpa_ctrl_monitor* m = monitorOf(l);
    bool dropped = false;
    // A connected receiver takes a whole queue at once: the socket's throttle keeps room for
    // replies.
    while (m->queued && dest->sock >= 0 && !throttled(dest))
      if (wouldBlock(sendHead(dest, global, m, &dropped)) || dropped) break;
    if (!dropped && m->queued) waiting = true;
  }
  return waiting;
}

// Before a socket closes: what its monitors are still owed goes out, the held-back messages
// included, and the monitors get the time to read it (a connected monitor loses what it has not
// read when the socket closes). It waits while they keep reading, until nothing is left unread,
// or 100 ms in which no monitor took or read a datagram, or 2 s in all; a monitor that reads
// nothing costs the 100 ms.
void drainBeforeClose(wpa_ctrl_dest* dest, bool global) {
  if (dest->sock < 0 || wpa_list_empty(&dest->monitors)) return;
  pendingToMonitors(dest);
  int lastOutq = outputQueued(dest->sock);
  for (int waitedMs = 0, quietMs = 0; waitedMs < 2000 && quietMs < 100; waitedMs += 5) {
    bool sent = false, left = false;
    for (wpa_list_link* l = dest->monitors.next, *next; l != &dest->monitors; l = next) {
      next = l->next;
      wpa_ctrl_monitor* m = monitorOf(l);
      bool dropped = false;
      while (m->queued) {
        const int err = sendHead(dest, global, m, &dropped);
        if (wouldBlock(err) || dropped) break;
        sent = sent || err == 0;
      }
      left = left || (!dropped && m->queued);
    }
    const int outq = outputQueued(dest->sock);
    if (!left && outq <= 0) return;
    quietMs = sent || outq < lastOutq ? 0 : quietMs + 5;
    lastOutq = outq;
    wpa_os_sleep(0, 5000);
  }
}

// Drops the global socket's held-back messages about an interface that goes away.
void forgetIface(wpa_ctrl_dest* dest, const wpa_iface* iface) {
  auto drop = [iface](wpa_list_link* head, size_t* count) {
    for (wpa_list_link* l = head->next, *next; l != head; l = next) {
      next = l->next;
      if (queuedOf(l)->iface != iface) continue;
      wpa_list_del(l);
      free(l);
      (*count)--;
    }
  };
  drop(&dest->pending, &dest->pending_count);
  for (wpa_list_link* l = dest->monitors.next; l != &dest->monitors; l = l->next)
    drop(&monitorOf(l)->queue, &monitorOf(l)->queued);
}

// Binds a datagram socket to a path; a path another process serves is left alone. The socket, or
// -1. *bound tells whether the file is ours to remove.
int bindPath(const sockaddr_un* addr, socklen_t addrlen, bool* bound) {
  *bound = false;
  const int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  if (bind(sock, reinterpret_cast<const sockaddr*>(addr), addrlen) == 0) {
    *bound = addr->sun_path[0] != '\0';
    return sock;
  }
  if (addr->sun_path[0] != '\0') {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const bool served = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(addr), addrlen) == 0;
    if (probe >= 0) close(probe);
    if (!served && unlink(addr->sun_path) == 0 &&
        bind(sock, reinterpret_cast<const sockaddr*>(addr), addrlen) == 0) {
      *bound = true;
      return sock;
    }
  }
  close(sock);
  return -1;
}

// A group by name, else as a whole decimal number; -1 when neither.
int groupId(const char* text, gid_t* gid) {
  if (const group* g = getgrnam(text)) {
    *gid = g->gr_gid;
    return 0;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long id = strtoul(text, &end, 10);
  if (errno || end == text || *end) return -1;
  *gid = static_cast<gid_t>(id);
  return 0;
}

void receiveIface(int sock, void* eloop_ctx, void* sock_ctx);
void receiveGlobal(int sock, void* eloop_ctx, void* sock_ctx);

// The interface socket per the configuration's ctrl_interface; 0 or -1 (nothing left behind).
int openIfaceSocket(wpa_ctrl_iface* ctrl) {
  wpa_iface* iface = ctrl->iface;
  const char* conf = iface->conf->ctrl_interface;
  char* dir = nullptr;
  const char* groupText = nullptr;
  if (strncmp(conf, "DIR=", 4) == 0) {
    const char* g = strstr(conf, " GROUP=");
    dir = g ? strndup(conf + 4, static_cast<size_t>(g - conf - 4)) : strdup(conf + 4);
    if (g) groupText = g + 7;
  } else {
    dir = strdup(conf);
    groupText = iface->conf->ctrl_interface_group;
  }
  if (!dir) return -1;
  int sock = -1;
  bool bound = false;
  char* path = nullptr;
  gid_t gid = 0;
  sockaddr_un addr{};
  const size_t pathLen = strlen(dir) + 1 + strlen(iface->ifname);
  if (mkdir(dir, 0770) < 0 && errno != EEXIST) goto fail;
  if (groupText) {
    if (groupId(groupText, &gid) < 0 || chown(dir, static_cast<uid_t>(-1), gid) < 0 || chmod(dir, 0750) < 0)
      goto fail;
  }
  if (pathLen > 107) goto fail;
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s/%s", dir, iface->ifname);
  sock = bindPath(&addr, sizeof addr, &bound);
  if (sock < 0) goto fail;
  if (groupText && chown(addr.sun_path, static_cast<uid_t>(-1), gid) < 0) goto fail;
  if (chmod(addr.sun_path, 0770) < 0) goto fail;
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) < 0) goto fail;
  if (eloop_register_reader(sock, receiveIface, ctrl, nullptr) < 0) goto fail;
  if (!(path = strdup(addr.sun_path))) {
    eloop_unregister_reader(sock);
    goto fail;
  }
  ctrl->dest.sock = sock;
  ctrl->dest.sndbuf = sendBuffer(sock);
  ctrl->path = path;
  ctrl->dir = dir;
  wpa_set_message_callback(wpa_ctrl_message_callback);
  return 0;
fail:
  if (sock >= 0) close(sock);
  if (bound) unlink(addr.sun_path);
  free(dir);
  return -1;
}

int openGlobalSocket(wpa_ctrl_iface_global* ctrl) {
  wpa_global_state* global = ctrl->global;
  const char* path = global->ctrl_interface;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t addrlen = sizeof addr;
  const bool abstract = strncmp(path, "@abstract:", 10) == 0;
  if (abstract) {
    strncpy(addr.sun_path + 1, path + 10, sizeof addr.sun_path - 2);
  } else {
    strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  }
  bool bound = false;
  const int sock = bindPath(&addr, addrlen, &bound);
  if (sock < 0) return -1;
  char* own = nullptr;
  if (!abstract) {
    gid_t gid = 0;
    if (global->ctrl_interface_group) {
      if (groupId(global->ctrl_interface_group, &gid) < 0 || chown(addr.sun_path, static_cast<uid_t>(-1), gid) < 0 ||
          chmod(addr.sun_path, 0770) < 0)
        goto fail;
    } else if (chmod(addr.sun_path, 0700) < 0) {
      goto fail;
    }
    if (!(own = strdup(addr.sun_path))) goto fail;
  }
  if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) < 0 ||
      eloop_register_reader(sock, receiveGlobal, ctrl, nullptr) < 0)
    goto fail;
  ctrl->dest.sock = sock;
  ctrl->dest.sndbuf = sendBuffer(sock);
  ctrl->path = own;
  ctrlGlobal = global;
  wpa_set_message_callback(wpa_ctrl_message_callback);
  return 0;
fail:
  free(own);
  close(sock);
  if (bound) unlink(addr.sun_path);
  return -1;
}

// One datagram and its sender; the length, or -1.
ssize_t readCommand(int sock, char* buf, sockaddr_un* from, socklen_t* fromlen) {
  *fromlen = sizeof *from;
  memset(from, 0, sizeof *from);
  const ssize_t n = recvfrom(sock, buf, kMaxCommand, 0, reinterpret_cast<sockaddr*>(from), fromlen);
  if (n < 0) return -1;
  buf[n] = '\0';
  return n;
}

// The reply to its sender; true when sent. A reply that cannot go is lost.
bool sendReply(int sock, const char* reply, size_t len, const sockaddr_un* to, socklen_t tolen) {
  return sendto(sock, reply, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(to), tolen) >= 0;
}

// ATTACH, DETACH or the command processor; the reply is sent and the command text cleared.
// attached tells whether this was an ATTACH whose reply went out.
template <typename Process>
void answer(int sock, wpa_ctrl_dest* dest, bool allowLevel, Process process, bool* attached) {
  wpa_list_link* monitors = &dest->monitors;
  char buf[kMaxCommand + 1];
  sockaddr_un from;
  socklen_t fromlen;
  *attached = false;
  const ssize_t n = readCommand(sock, buf, &from, &fromlen);
  if (n < 0) return;
  const char* reply = nullptr;
  size_t replyLen = 0;
  char* heap = nullptr;
  bool isAttach = false;
  if (strcmp(buf, "ATTACH") == 0) {
    isAttach = wpa_ctrl_monitor_attach(monitors, &from, fromlen) == 0;
    reply = isAttach ? "OK\n" : "FAIL\n";
  } else if (strcmp(buf, "DETACH") == 0) {
    reply = wpa_ctrl_monitor_detach(dest, &from, fromlen) == 0 ? "OK\n" : "FAIL\n";
  } else if (allowLevel && strncmp(buf, "LEVEL ", 6) == 0) {
    reply = wpa_ctrl_monitor_set_level(monitors, &from, fromlen, buf + 6) == 0 ? "OK\n" : "FAIL\n";
  } else {
    heap = process(buf, &replyLen);
    wpa_wipe(buf, sizeof buf);
    reply = heap;
  }
  if (!reply) reply = "FAIL\n";
  if (!heap || !replyLen) replyLen = heap ? 0 : strlen(reply);
  const bool sent = sendReply(sock, reply, replyLen, &from, fromlen);
  free(heap);
  if (isAttach && !sent) {
    // The client never learnt of its ATTACH: undo it (the new entry is the list's head).
    monitorRemove(dest, monitorOf(monitors->next));
  }
  *attached = isAttach && sent;
}

void receiveIface(int sock, void* eloop_ctx, void*) {
  auto* ctrl = static_cast<wpa_ctrl_iface*>(eloop_ctx);
  wpa_iface* iface = ctrl->iface;
  bool attached = false;
  answer(sock, &ctrl->dest, true,
         [iface](char* text, size_t* len) { return wpa_ctrl_iface_process(iface, text, len); }, &attached);
  if (attached && iface->eapol) eapol_resend_pending_requests(iface->eapol);
}

void receiveGlobal(int sock, void* eloop_ctx, void*) {
  auto* ctrl = static_cast<wpa_ctrl_iface_global*>(eloop_ctx);
  wpa_global_state* global = ctrl->global;
  bool attached = false;
  answer(sock, &ctrl->dest, false,
         [global](char* text, size_t* len) { return wpa_ctrl_iface_global_process(global, text, len); }, &attached);
}

}  // namespace

int wpa_ctrl_monitor_attach(wpa_list_link* monitors, const sockaddr_un* from, socklen_t fromlen) {
  auto* m = static_cast<wpa_ctrl_monitor*>(wpa_alloc_zeroed(sizeof(wpa_ctrl_monitor)));
  if (!m) return -1;
  memcpy(&m->addr, from, fromlen < sizeof m->addr ? fromlen : sizeof m->addr);
  m->addrlen = fromlen;
  m->debug_level = WPA_MSG_INFO;
  wpa_list_init(&m->queue);
  wpa_list_add_head(monitors, &m->list);
  return 0;
}

int wpa_ctrl_monitor_detach(wpa_ctrl_dest* dest, const sockaddr_un* from, socklen_t fromlen) {
  wpa_ctrl_monitor* m = findMonitor(&dest->monitors, from, fromlen);
  if (!m) return -1;
  monitorRemove(dest, m);
  return 0;
}

int wpa_ctrl_monitor_set_level(wpa_list_link* monitors, const sockaddr_un* from, socklen_t fromlen,
                               const char* level) {
  wpa_ctrl_monitor* m = findMonitor(monitors, from, fromlen);
  if (!m) return -1;
  m->debug_level = atoi(level);
  return 0;
}

void wpa_ctrl_message_callback(void* context, int level, int, const char* text, size_t len) {
  auto* iface = static_cast<wpa_iface*>(context);
  wpa_global_state* global = iface ? iface->global : ctrlGlobal;
  if (global && global->ctrl_iface) distribute(&global->ctrl_iface->dest, true, iface, level, text, len);
  if (iface && iface->ctrl_iface) distribute(&iface->ctrl_iface->dest, false, iface, level, text, len);
}

void wpa_ctrl_flush_pending(void*, void*) {
  bool waiting = false;
  if (ctrlGlobal && ctrlGlobal->ctrl_iface) waiting = flushDest(&ctrlGlobal->ctrl_iface->dest, true);
  for (wpa_ctrl_iface* ctrl = openIfaces; ctrl; ctrl = ctrl->next_open)
    waiting = flushDest(&ctrl->dest, false) || waiting;
  if (waiting) eloop_add_timeout(0, 20000, wpa_ctrl_flush_pending, nullptr, nullptr);
}

wpa_ctrl_iface* wpa_ctrl_iface_create(wpa_iface* iface) {
  auto* ctrl = static_cast<wpa_ctrl_iface*>(wpa_alloc_zeroed(sizeof(wpa_ctrl_iface)));
  if (!ctrl) return nullptr;
  ctrl->iface = iface;
  destInit(&ctrl->dest);
  if (iface->conf && iface->conf->ctrl_interface) {
    if (openIfaceSocket(ctrl) < 0) {
      free(ctrl);
      return nullptr;
    }
    ctrl->next_open = openIfaces;
    openIfaces = ctrl;
  }
  return ctrl;
}

void wpa_ctrl_iface_free(wpa_ctrl_iface* ctrl) {
  if (!ctrl) return;
  for (wpa_ctrl_iface** link = &openIfaces; *link; link = &(*link)->next_open) {
    if (*link == ctrl) {
      *link = ctrl->next_open;
      break;
    }
  }
  if (ctrl->dest.sock >= 0) {
    eloop_unregister_reader(ctrl->dest.sock);
    drainBeforeClose(&ctrl->dest, false);
    close(ctrl->dest.sock);
  }
  if (ctrl->path) unlink(ctrl->path);
  if (ctrl->dir) rmdir(ctrl->dir);
  free(ctrl->path);
  free(ctrl->dir);
  destClear(&ctrl->dest);
  if (ctrlGlobal && ctrlGlobal->ctrl_iface) {
    // The global monitors' messages about the interface name it: they go out while it exists.
    drainBeforeClose(&ctrlGlobal->ctrl_iface->dest, true);
    forgetIface(&ctrlGlobal->ctrl_iface->dest, ctrl->iface);
  }
  if (ctrl->iface && ctrl->iface->ctrl_iface == ctrl) ctrl->iface->ctrl_iface = nullptr;
  if (!openIfaces && !ctrlGlobal) eloop_remove_timeouts(wpa_ctrl_flush_pending, nullptr, nullptr);
  free(ctrl);
}

void wpa_ctrl_iface_wait_attach(wpa_ctrl_iface* ctrl) {
  if (!ctrl || ctrl->dest.sock < 0) return;
  for (;;) {
    if (eloop_wait_for_read(ctrl->dest.sock) < 0) return;
    char buf[256];
    sockaddr_un from{};
    socklen_t fromlen = sizeof from;
    const ssize_t n = recvfrom(ctrl->dest.sock, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return;
    }
    buf[n] = '\0';
    const bool attached = strcmp(buf, "ATTACH") == 0 && wpa_ctrl_monitor_attach(&ctrl->dest.monitors, &from, fromlen) == 0;
    const char* reply = attached ? "OK\n" : "FAIL\n";
    sendReply(ctrl->dest.sock, reply, strlen(reply), &from, fromlen);
    if (attached) return;
  }
}

wpa_ctrl_iface_global* wpa_ctrl_iface_global_create(wpa_global_state* global) {
  auto* ctrl = static_cast<wpa_ctrl_iface_global*>(wpa_alloc_zeroed(sizeof(wpa_ctrl_iface_global)));
  if (!ctrl) return nullptr;
  ctrl->global = global;
  destInit(&ctrl->dest);
  if (global->ctrl_interface && openGlobalSocket(ctrl) < 0) {
    free(ctrl);
    return nullptr;
  }
  return ctrl;
}

void wpa_ctrl_iface_global_free(wpa_ctrl_iface_global* ctrl) {
  if (!ctrl) return;
  if (ctrl->dest.sock >= 0) {
    eloop_unregister_reader(ctrl->dest.sock);
    drainBeforeClose(&ctrl->dest, true);
    close(ctrl->dest.sock);
  }
  if (ctrl->path) unlink(ctrl->path);
  free(ctrl->path);
  destClear(&ctrl->dest);
  if (ctrlGlobal == ctrl->global) ctrlGlobal = nullptr;
  if (ctrl->global && ctrl->global->ctrl_iface == ctrl) ctrl->global->ctrl_iface = nullptr;
  if (!openIfaces && !ctrlGlobal) eloop_remove_timeouts(wpa_ctrl_flush_pending, nullptr, nullptr);
  free(ctrl);
}
