/*
 * Holds up to kSlots slots, each with a plain listener at index 0 and a TLS listener at index 1,
 * all opened for one owner task. Each listener gets an EpollEntry that routes readiness to the
 * shared accept callback. watch turns EPOLLIN on or off for all of them at once, and the
 * destructor closes and deletes every listener through closeAll.
 */
#include "core/listeners.h"

#include <sys/epoll.h>

#include "core/tlsconn.h"

ListenerSlots::ListenerSlots(Task* owner, int (*accept)(EpollEntry*, uint32_t))
    : owner_(owner), accept_(accept) {}

ListenerSlots::~ListenerSlots() { closeAll(); }

void ListenerSlots::open(int slot, NetIf* netIf, int plainPort, int tlsPort) {
  // An out-of-range slot is ignored without a result.
  if (slot < 0 || slot >= kSlots) return;
  const int ports[2] = {plainPort, tlsPort};
  for (int tls = 0; tls < 2; ++tls) {
    Connection* l = Connection::openListener(owner_, ports[tls], netIf, slot);
    // A listener that fails to open is skipped; the other port of the slot is still tried.
    if (!l) continue;
    slots_[slot].listener[tls] = l;
    slots_[slot].entry[tls] = {owner_, accept_, l->fd};
    // While not watching, it is registered with no events, and a later watch(true) arms it.
    owner_->epollAdd(&slots_[slot].entry[tls], watching_ ? uint32_t(EPOLLIN) : 0u);
  }
}

void ListenerSlots::closeAll() {
  for (Slot& s : slots_) {
    for (int tls = 0; tls < 2; ++tls) {
      if (!s.listener[tls]) continue;
      // The listener leaves epoll before its descriptor is closed and the object deleted.
      owner_->epollRemove(s.listener[tls]->fd);
      s.entry[tls] = {};
      s.listener[tls]->close();
      delete s.listener[tls];
      s.listener[tls] = nullptr;
    }
  }
}

Connection* ListenerSlots::find(int fd, bool* tls) const {
  for (const Slot& s : slots_) {
    for (int t = 0; t < 2; ++t) {
      if (s.listener[t] && s.listener[t]->fd == fd) {
        // The index the listener was found at tells the caller whether it is the TLS one.
        if (tls) *tls = t == 1;
        return s.listener[t];
      }
    }
  }
  return nullptr;
}

void ListenerSlots::watch(bool on) {
  // Repeating the current setting does nothing.
  if (on == watching_) return;
  watching_ = on;
  for (Slot& s : slots_)
    for (int tls = 0; tls < 2; ++tls)
      if (s.listener[tls]) owner_->epollModify(&s.entry[tls], on ? uint32_t(EPOLLIN) : 0u);
}
