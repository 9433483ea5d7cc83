// Test triggers on the simulated control channel (./dev usb ...), standing in for the
// certificate pages and the mail client: the web page's generate and PKCS#12 upload, and the
// mail client's S/MIME call.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "maint/certgen.h"
#include "maint/smime.h"
#include "platform/paths.h"
#include "platform/usb_sim.h"

namespace {

using Args = std::vector<std::string>;

// As the certificate page does: refused while a generation runs; attributes emptied, those
// named set, kind 0 (self) or 6 (req) submitted; on success the key bits (2048 unless given)
// stored and the generator started. The submit result. "cert hold" keeps a started generation
// waiting until "cert release".
std::string certCommand(const Args& a) {
  if (a.size() == 2 && a[1] == "state") return std::to_string(certGeneratorState.load()) + "\n";
  if (a.size() == 2 && (a[1] == "hold" || a[1] == "release")) {
    holdCertGenerator(a[1] == "hold");
    return "ok\n";
  }
  if (a.size() < 2 || (a[1] != "self" && a[1] != "req"))
    return "error: usage: cert self|req NAME=VALUE... | cert state | cert hold|release\n";
  if (certGeneratorState.load() != CERTGEN_IDLE && !certGeneratorDone())
    return "error: the certificate is being generated\n";
  CertRequest::instance();
  CertRequest::clearAttributes();
  int bits = CertRequest::kDefaultKeyBits;
  for (size_t i = 2; i < a.size(); ++i) {
    const size_t eq = a[i].find('=');
    const std::string name = a[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : a[i].substr(eq + 1);
    if (name == "bits") {
      bits = atoi(value.c_str());
      continue;
    }
    const int idx = certAttributeIndex(name.c_str());
    if (idx < 0) return "error: no attribute " + name + "\n";
    CertRequest::setAttribute(idx, value.c_str(), int(value.size()));
  }
  const int result = CertRequest::submit(a[1] == "req" ? CERT_REQUEST : 0);
  if (result) {
    CertRequest::setKeyBits(bits);
    startCertGenerator();
  }
  return std::to_string(result) + "\n";
}

std::string pkcs12Command(const Args& a) {
  if (a.size() != 2 && a.size() != 3) return "error: usage: pkcs12 PATH [PASSPHRASE]\n";
  int fd = open(platform::path(a[1]).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "error: cannot open " + a[1] + "\n";
  const int result = importPkcs12(&fd, a.size() == 3 ? a[2].c_str() : "");
  if (fd >= 0) close(fd);
  return std::to_string(result) + "\n";
}

// The mail client's call: the body in a Buffer, an empty output Buffer.
std::string smimeCommand(const Args& a) {
  if (a.size() != 3) return "error: usage: smime IN OUT\n";
  std::ifstream file(platform::path(a[1]), std::ios::binary);
  if (!file) return "error: cannot open " + a[1] + "\n";
  std::ostringstream text;
  text << file.rdbuf();
  const std::string body = text.str();
  Buffer in, out;
  if (!in.alloc(int(body.size()))) return "error: no memory\n";
  body.copy(in.cursor, body.size());
  in.length = int(body.size());
  const int result = smimeWrap(nullptr, &in, &out, nullptr);
  if (result) {
    std::ofstream(platform::path(a[2]), std::ios::binary).write(out.cursor, out.length);
  }
  return std::to_string(result) + "\n";
}

}  // namespace

void addCertCommands() {
  platform::SimUsbHost& host = platform::simUsb();
  host.addCommand("cert", certCommand);
  host.addCommand("pkcs12", pkcs12Command);
  host.addCommand("smime", smimeCommand);
}
