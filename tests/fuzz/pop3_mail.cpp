// A POP3 server's side of one mailbox poll through MailClient::pop3Poll and the mail commands of
// the task "Notify", over a socket pair. The first byte picks APOP (bit 0) and restricted access
// (bit 1); the rest is what the server writes, cut at each form feed into pieces: the greeting,
// then one piece after each command the client sends (or after 50 ms of silence); the server
// closes after the last. The TAN is fixed; replies, parameter sets and the update file go to
// recorders. The poll must end, no parameter may change unless the TAN stands in the input, and
// the update file is never longer than the input.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/utils.h"
#include "fuzz_support.h"
#include "notify/notify.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

constexpr char kTan[] = "Fz0TanTanTanTan9";

void set(const char* name, const char* value) {
  if (Param* p = ptable::find(name)) p->set(value, -1);
}

void serve(int fd, const std::vector<std::string>& pieces) {
  char chunk[4096];
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) {
      // The next piece answers the next command, or the silence of a client that waits.
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) > 0 && read(fd, chunk, sizeof chunk) <= 0) break;
    }
    if (!pieces[i].empty() && send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0)
      break;
  }
  shutdown(fd, SHUT_WR);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0 || read(fd, chunk, sizeof chunk) <= 0) break;
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = [] {
    // The update file is an anonymous file in the appliance's /tmp.
    mkdir((fuzz::root() + "/tmp").c_str(), 0700);
    atexit(ptable::destroyAll);
    return true;
  }();
  (void)ready;
  set("pop3", "on");
  set("pop3_srv", "192.0.2.1");
  set("pop3_usr", "dev");
  set("pop3_pwd", "tanstaaf");
  set("pop3_port", "110");
  set("pop3_limit", "8192");
  set("pop3_sec", data[0] & 1 ? "1" : "0");
  set("sessKeys", data[0] & 2 ? "on" : "off");
  std::memcpy(tanBuffer, kTan, sizeof kTan);

  const std::vector<std::string> pieces = fuzz::splitAtFormFeeds(data + 1, size - 1);
  const bool hasTan = memmem(data, size, kTan, sizeof kTan - 1) != nullptr;

  std::thread server;
  setMailDialer([&](bool smtp, const IpAddr&, int) {
    if (smtp) return -1;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    server = std::thread(serve, sv[1], std::cref(pieces));
    return sv[0];
  });
  setMailSink([](const std::vector<std::string>&, const std::string&, const std::string&) {
    return 1;
  });
  setMailUpdateHook([&](int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || size_t(st.st_size) > size) abort();
    close(fd);
    return -1;
  });
  uint32_t changes;
  {
    NotifyTask task(false);
    task.pop3Poll();
    changes = task.changeMask.load();
  }
  if (server.joinable()) server.join();
  setMailDialer(nullptr);
  setMailSink(nullptr);
  setMailUpdateHook(nullptr);
  if (changes != 0 && !hasTan) abort();
  return 0;
}
