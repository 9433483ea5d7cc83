// The server's side of one mail delivery, greeting to QUIT, through MailClient::sendMail over a
// server played in memory (mail_script.h) with the client's clock stepped. The first byte picks
// STARTTLS (bit 0) and AUTH LOGIN (bit 1); the rest is what the server writes, cut at each form
// feed into pieces: each read of the client takes the next piece, an empty piece is silence
// that times the read out, and after the last piece the server has closed. A STARTTLS the input
// accepts then fails its handshake. The client must end, write nothing after STARTTLS, and the
// end of the data at most once.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/buffer.h"
#include "fuzz_support.h"
#include "mail_script.h"
#include "notify/mailclient.h"
#include "params/param.h"
#include "params/ptable.h"

namespace {

void set(const char* name, const char* value) {
  if (Param* p = ptable::find(name)) p->set(value, -1);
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

  fuzz::MailScript script;
  script.pieces = fuzz::splitAtFormFeeds(data + 1, size - 1);
  setMailDialer([&](bool, const IpAddr&, int) {
    return std::make_unique<fuzz::ScriptedMailStream>(script);
  });
  {
    fuzz::SteppedMailClock clock;
    MailClient client(&clock);
    Buffer subject, body;
    subject.alloc(16);
    subject.appendf("Restart");
    body.alloc(64);
    body.appendf("line\r\n.\r\nQUIT\r\n");
    const char* const to[] = {"ops@peer.test", nullptr};
    client.sendMail(to, subject, body);
  }
  setMailDialer(nullptr);

  // After STARTTLS only the handshake may follow, which the server cannot complete.
  std::string& heard = script.heard;
  const size_t tls = heard.find("STARTTLS\r\n");
  if (tls != std::string::npos ? heard.size() != tls + 10 : script.tlsAsked) abort();
  size_t ends = 0;
  for (size_t at = heard.find("\r\n.\r\n"); at != std::string::npos;
       at = heard.find("\r\n.\r\n", at + 1))
    ++ends;
  if (ends > 1) abort();
  return 0;
}
