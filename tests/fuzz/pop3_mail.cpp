// A POP3 server's side of one mailbox poll through MailClient::pop3Poll and the mail commands of
// the task "Notify", over a server played in memory (mail_script.h) with the task's clock
// stepped. The first byte picks APOP (bit 0) and restricted access (bit 1); the rest is what the
// server writes, cut at each form feed into pieces: each read of the client takes the next piece
// (the greeting, then as a rule one reply per command), an empty piece is silence that times the
// read out, and after the last piece the server has closed. The TAN is fixed; replies,
// parameter sets and the update file go to recorders. The poll must end, no parameter may change
// unless the TAN stands in what the server wrote, and the update file is never longer than the
// input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/utils.h"
#include "fuzz_support.h"
#include "mail_script.h"
#include "notify/notify.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

constexpr char kTan[] = "Fz0TanTanTanTan9";

void set(const char* name, const char* value) {
  if (Param* p = ptable::find(name)) p->set(value, -1);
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

  fuzz::MailScript script;
  script.pieces = fuzz::splitAtFormFeeds(data + 1, size - 1);
  // The TAN as the client reads it: a piece may end in the middle of it.
  std::string written;
  for (const std::string& piece : script.pieces) written += piece;
  const bool hasTan = written.find(kTan) != std::string::npos;

  setMailDialer([&](bool smtp, const IpAddr&, int) -> std::unique_ptr<MailStream> {
    if (smtp) return nullptr;
    return std::make_unique<fuzz::ScriptedMailStream>(script);
  });
  setMailSink([](const std::vector<std::string>&, const std::string&, const std::string&) {
    return 1;
  });
  setUpdateMailSink([&](int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0 || size_t(st.st_size) > size) abort();
    close(fd);
    return -1;
  });
  uint32_t changes;
  {
    fuzz::SteppedMailClock clock;
    NotifyTask task(false, &clock);
    task.pop3Poll();
    changes = task.changeMask.load();
  }
  setMailDialer(nullptr);
  setMailSink(nullptr);
  setUpdateMailSink(nullptr);
  if (changes != 0 && !hasTan) abort();
  return 0;
}
