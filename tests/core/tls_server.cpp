// A small server on the connection layer, for tests with real TLS peers. Started by the
// sandbox as the appliance program: it loads /etc/params.dat, listens on every interface slot
// (zem_port plain, zem_sslport TLS) and runs one echoing task per connection. A line "info"
// is answered with the connection's cipher texts instead of the echo.
//
// Standard error: "listen SLOT plain|tls PORT" per listener, "ready" once they are open,
// "echo ID start plain|tls", "echo ID handshake failed", "echo ID end RESULT",
// "reloaded" after SIGHUP (parameters read again, listeners rebuilt).
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "app/wiring.h"
#include "core/buffer.h"
#include "core/frame.h"
#include "core/signals.h"
#include "core/task.h"
#include "core/tlsconn.h"
#include "net/netif.h"
#include "params/pfile.h"
#include "params/product.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "platform/paths.h"

namespace {

// Startup builds the parameter table, loads the stored parameters, opens the LAN interface socket
// and starts one ListenerTask. That task opens a plain and a TLS listener per slot and registers
// each in its epoll set. The accept callback looks up the slot by descriptor and hands each
// accepted connection to a new EchoTask. The signal handler only raises reloadAsked;
// superviseServer reloads the parameters and broadcasts MSG_NETWORK_CHANGED, which makes the
// listener task close and reopen all listeners after its current wait returns.
std::atomic<bool> reloadAsked{false};

// A missing parameter reads as 0, which is then passed on as a port. The cast assumes the named
// entry is an IntParam.
int intParam(const char* name) {
  auto* p = static_cast<IntParam*>(ptable::find(name));
  return p ? p->value() : 0;
}

class EchoTask : public Task {
public:
  explicit EchoTask(Connection* c) : Task("Echo"), conn_(c) {}
  // The task owns its connection and deletes it, including when start() fails and the task is
  // deleted.
  ~EchoTask() override { delete conn_; }

protected:
  void run() override {
    conn_->owner = this;
    // The TLS handshake runs in this per-connection task, so a client that never sends its hello
    // holds up only this task.
    if (conn_->tlsPending && !tlsAccept(conn_)) {
      fprintf(stderr, "echo %d handshake failed\n", id());
      conn_->close();
      return;
    }
    fprintf(stderr, "echo %d start %s\n", id(), conn_->tls ? "tls" : "plain");
    Buffer b;
    int n;
    for (;;) {
      n = conn_->readAlloc(b, -1);
      // A read of 0 is retried; a negative result ends the loop and is logged as the end result.
      if (n == 0) continue;
      if (n < 0) break;
      // Only the first four bytes of one read are compared, so any line starting with "info" gets
      // the cipher answer instead of the echo.
      if (n >= 4 && memcmp(b.cursor, "info", 4) == 0) {
        char full[140] = {}, shortText[100] = {};
        Connection::tlsCipherInfo(conn_, full, sizeof full);
        // This is the same call as above, with a 100-byte buffer instead of 140; only the buffer
        // size separates the short text from the full one.
        Connection::tlsCipherInfo(conn_, shortText, sizeof shortText);
        std::string reply = std::string("version=") + conn_->tlsVersionName() + "\nshort=" +
                            shortText + "\nfull=" + full + "\n";
        conn_->writeAll(reply.data(), int(reply.size()), 0);
        continue;
      }
      if (conn_->writeAll(b.cursor, n, 0) != n) break;
    }
    fprintf(stderr, "echo %d end %d\n", id(), n);
    conn_->close();
  }

private:
  Connection* conn_;
};

class ListenerTask : public Task {
public:
  ListenerTask() : Task("TlsSrv") {}
  ~ListenerTask() override { closeAll(); }

protected:
  void run() override {
    open();
    for (;;) {
      // The rebuild is done here, between waits, rather than in onMessage.
      epollWait(5000);
      if (rebuild_) {
        rebuild_ = false;
        closeAll();
        open();
        fprintf(stderr, "reloaded\n");
      }
    }
  }
  int onMessage(TaskMessage& msg) override {
    if (msg.code & MSG_NETWORK_CHANGED) rebuild_ = true;
    return int(msg.code);
  }

private:
  struct Slot {
    Connection* listener[2] = {nullptr, nullptr};
    EpollEntry entry[2];
  };
  static constexpr int kSlots = 22;

  void open() {
    // A 4-port model gives slots 0 to 5; kSlots caps the count at 22.
    const int slots = int(productParams().usb_ports_phy) + 2;
    for (int s = 0; s < slots && s < kSlots; ++s) {
      for (int tls = 0; tls < 2; ++tls) {
        const int port = intParam(tls ? "zem_sslport" : "zem_port");
        Connection* l = Connection::openListener(this, port, &lanNetIf, s);
        if (!l) continue;
        slots_[s].listener[tls] = l;
        slots_[s].entry[tls] = {this, tls ? acceptTls : acceptPlain, l->fd};
        epollAdd(&slots_[s].entry[tls], EPOLLIN);
        fprintf(stderr, "listen %d %s %d\n", s, tls ? "tls" : "plain", port);
      }
    }
    fprintf(stderr, "ready\n");
  }
  void closeAll() {
    for (Slot& s : slots_) {
      for (int tls = 0; tls < 2; ++tls) {
        if (!s.listener[tls]) continue;
        // The descriptor leaves the epoll set before the listener is closed and deleted.
        epollRemove(s.listener[tls]->fd);
        s.listener[tls]->close();
        delete s.listener[tls];
        s.listener[tls] = nullptr;
      }
    }
  }
  static int acceptPlain(EpollEntry* e, uint32_t) { return accept(e, false); }
  static int acceptTls(EpollEntry* e, uint32_t) { return accept(e, true); }
  static int accept(EpollEntry* e, bool tls) {
    auto* self = static_cast<ListenerTask*>(e->owner);
    for (Slot& s : self->slots_) {
      // A callback's entry is matched to its listener by descriptor, within the plain or TLS
      // column.
      if (!s.listener[tls] || s.listener[tls]->fd != e->fd) continue;
      if (Connection* c = s.listener[tls]->accept(tls)) {
        auto* echo = new EchoTask(c);
        if (echo->start(TASK_STACK) < 0) delete echo;
      }
      break;
    }
    return 0;
  }

  Slot slots_[kSlots];
  bool rebuild_ = false;
};

void loadParams() { ptable::load(platform::path("/etc/params.dat").c_str()); }

void startServer() {
  wireProgram();
  ptable::build();
  loadParams();
  setRuntimeEnv();
  installStopHandlers();
  signal(SIGHUP, [](int) { reloadAsked = true; });
  seedTlsRandom(0);
  lanNetIf.setName("eth0");
  lanNetIf.openSocket();
  auto* listener = new ListenerTask;
  if (listener->start(TASK_STACK) < 0) delete listener;
}

void superviseServer() {
  // exchange clears the flag as it reads it, so a SIGHUP arriving during the reload is kept for
  // the next call.
  if (!reloadAsked.exchange(false)) return;
  loadParams();
  TaskMessage msg;
  msg.code = MSG_NETWORK_CHANGED;
  Task::broadcast(msg);
}

}  // namespace

int main() { return runMain({startServer, superviseServer, nullptr}); }
