// The server's side of one mail delivery, greeting to QUIT, through MailClient::sendMail over a
// socket pair. The first byte picks STARTTLS (bit 0) and AUTH LOGIN (bit 1); the rest is what
// the server writes, cut at each form feed into pieces: the server writes its next piece once
// the client has written something, or after 100 ms of silence, and closes after the last. A
// STARTTLS the input accepts then fails its handshake. The client must end, send nothing but a
// handshake after STARTTLS, and the end of the data at most once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "notify/mailclient.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

struct Client : MailClient {};

void set(const char* name, const char* value) {
  if (Param* p = ptable::find(name)) p->set(value, -1);
}

void serve(int fd, const std::vector<std::string>& pieces, std::string& heard) {
  char chunk[4096];
  for (const std::string& piece : pieces) {
    if (!piece.empty() && send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      heard.append(chunk, size_t(n));
    }
  }
  shutdown(fd, SHUT_WR);
  // What the client still says until it closes.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    heard.append(chunk, size_t(n));
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool ready = [] {
    set("smtp_srv", "192.0.2.1");
    set("ip_addr", "192.0.2.10");
    set("smtp_usr", "dev");
    set("smtp_pwd", "secret");
    set("smtp_sender", "pmx@appliance.test");
    atexit(ptable::destroyAll);  // the table lives for the process; freed for the leak check
    return true;
  }();
  (void)ready;
  set("smtp_ssl", data[0] & 1 ? "on" : "off");
  set("smtp_auth", data[0] & 2 ? "on" : "off");

  const std::vector<std::string> pieces = fuzz::splitAtFormFeeds(data + 1, size - 1);

  std::string heard;
  std::thread server;
  setMailDialer([&](bool, const IpAddr&, int) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
    server = std::thread(serve, sv[1], std::cref(pieces), std::ref(heard));
    return sv[0];
  });
  {
    Client client;
    Buffer subject, body;
    subject.alloc(16);
    subject.appendf("Restart");
    body.alloc(64);
    body.appendf("line\r\n.\r\nQUIT\r\n");
    const char* const to[] = {"ops@peer.test", nullptr};
    client.sendMail(to, subject, body);
  }
  if (server.joinable()) server.join();
  setMailDialer(nullptr);

  // After STARTTLS only a handshake record may follow.
  const size_t tls = heard.find("STARTTLS\r\n");
  if (tls != std::string::npos) {
    const std::string after = heard.substr(tls + 10);
    if (!after.empty() && static_cast<unsigned char>(after[0]) != 0x16) abort();
    heard.resize(tls);
  }
  size_t ends = 0;
  for (size_t at = heard.find("\r\n.\r\n"); at != std::string::npos;
       at = heard.find("\r\n.\r\n", at + 1))
    ++ends;
  if (ends > 1) abort();
  return 0;
}
