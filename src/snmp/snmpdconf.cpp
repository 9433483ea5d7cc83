// The agent's configuration file, written from the parameters.
#include "snmp/snmpdconf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/files.h"
#include "notify/notify.h"
#include "params/lookup.h"
#include "params/product.h"
#include "platform/paths.h"
#include "snmp/mib.h"

// Stays -1 until set, so the agentaddress lines would read "udp:-1" if the file were written
// earlier.
int snmpPort = -1;
uint8_t trapSinkConfigured = 0;

namespace {

// Only a space or a tab counts as a blank; other white space passes.
bool hasBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

P3List* list(const char* name) { return static_cast<P3List*>(ptable::find(name)); }

// A missing list counts as matching no value.
bool listIs(P3List* p, const char* value) { return p != nullptr && p->is(value); }

const char* displayText(P3List* p) { return p ? p->displayText() : ""; }

// The SNMPv3 block of one user whose parameters begin with prefix ("admin_", "any_"): a
// createUser line and the line granting its access; nothing without rights or name.
std::string userBlock(const std::string& prefix) {
  // Only "readwrite" and "readonly" give a block; any other value, or no such list, leaves the
  // user out.
  P3List* rights = list((prefix + "rights").c_str());
  const char* access = listIs(rights, "readwrite") ? "rwuser"
                       : listIs(rights, "readonly") ? "rouser"
                                                    : nullptr;
  if (access == nullptr || !params::hasValue((prefix + "name").c_str())) return "";
  const std::string name = params::text((prefix + "name").c_str());
  // The name is quoted here only when it needs to be, but always quoted on the access line below.
  std::string out = "createUser " + snmpdConfWord(name, '"', false);
  const char* level = "noauth";
  // Without a password the createUser line holds only the name and the level stays noauth.
  if (params::hasValue((prefix + "pwd").c_str())) {
    out += std::string(" ") + displayText(list((prefix + "hash").c_str())) + " " +
           snmpdConfWord(params::text((prefix + "pwd").c_str()), '\'', true);
    P3List* cipher = list((prefix + "cipher").c_str());
    level = "auth";
    // Only "---" means no privacy; a missing cipher list also takes this branch and writes an
    // empty cipher word.
    if (!listIs(cipher, "---")) {
      // An empty or short passphrase is written as it is: the library then refuses the user.
      out += std::string(" ") + displayText(cipher) + " " +
             snmpdConfWord(params::text((prefix + "passphrase").c_str()), '\'', true) + " ";
      level = "priv";
    }
  }
  // For example, name admin with rights readwrite, no password: "createUser admin", then "rwuser
  // "admin" noauth".
  return out + "\n" + access + " " + snmpdConfWord(name, '"', true) + " " + level + "\n";
}

// snprintf returns the length it wanted, so a result of 600 characters is cut to the 511 that fit
// in the buffer; a negative return gives an empty string.
std::string format(const char* fmt, auto... args) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, fmt, args...);
  return std::string(buffer, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof buffer - 1));
}

}  // namespace

// For example, a"b with quote '"' becomes "a\"b"; an empty text with quoted false comes back
// empty, not as two quotes.
std::string snmpdConfWord(const std::string& text, char quote, bool quoted) {
  if (!quoted && text.find_first_of(" \t'\"\\") == std::string::npos) return text;
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote || c == '\\') out += '\\';
    out += c;
  }
  return out + quote;
}

std::string snmpdConfText(int counters[2], uint8_t* trapSink) {
  // The same switch adds the udp6 transport and the IPv6 community line.
  const bool ipv6 = params::isOn("ipv6");
  // With snmpPort 161 and ipv6 on: "agentaddress udp:161,udp6:161".
  std::string out = format("agentaddress udp:%d", snmpPort);
  out += ipv6 ? format(",udp6:%d\n", snmpPort) : "\n";

  if (params::isOn("snmpv3")) out += userBlock("admin_") + userBlock("any_");

  if (params::isOn("snmpv1")) {
    // snmpv1_ronly on gives rocommunity, off gives rwcommunity; the padding lines the community up
    // with the six-suffixed line.
    const char letter = params::isOn("snmpv1_ronly") ? 'o' : 'w';
    const std::string community = snmpdConfWord(params::text("snmpv1_community"), '"', false);
    out += format("r%ccommunity  ", letter) + community + "\n";
    if (ipv6) out += format("r%ccommunity6 ", letter) + community + "\n";
  }

  for (int target = 1; target <= 2; ++target) {
    // Set first, so every path that skips the target leaves -1.
    counters[target - 1] = -1;
    Param* to = params::member("trapto_", target);
    Param* community = params::member("trapcommu_", target);
    if (!to || !community || !to->hasValue() || !community->hasValue()) continue;
    const std::string text = static_cast<StringParam*>(community)->text();
    // The library splits a trapsink line on blanks and takes no quotes there.
    if (hasBlank(text)) {
      std::fprintf(stderr, "writeSnmpdConf: trapcommu_%d has a blank: no trap sink %d\n", target,
                   target);
      continue;
    }
    char address[64];
    to->getText(address, sizeof address);
    out += std::string("trapsink ") + address + " " + text + "\n";
    counters[target - 1] = 0;
    *trapSink = 1;
  }

  // With E 32473 this writes .1.3.6.1.4.1.32473.1.1.
  out += format("sysObjectID .1.3.6.1.4.1.%u.1.1\n", unsigned(kEnterpriseNumber));
  const ProductParams& product = productParams();
  // The name is written without quotes as the rest of the line.
  const std::string sysName =
      params::hasValue("sys_name") ? params::text("sys_name") : product.default_name;
  out += "sysName     " + sysName + "\n";
  char serial[32];
  formatSerialNumber(product, serial, sizeof serial);
  const SoftwareInfo& software = softwareInfo();
  out += format("sysDescr    Kor %s; SN %s, HW %d.%d, FW %d, SW %d.%d.%d\n", product.product_name,
                serial, int(product.hw_major), int(product.hw_minor),
                int(firmwareParams().firmware_version), int(software.version),
                int(software.release), int(software.subrelease));
  if (params::hasValue("sys_contact")) out += "sysContact  " + params::text("sys_contact") + "\n";
  // The sys_descr parameter fills sysLocation; sysDescr is the line built above.
  if (params::hasValue("sys_descr")) out += "sysLocation " + params::text("sys_descr") + "\n";
  return out;
}

int writeSnmpdConf(uint8_t& trapSink) {
  int counters[2];
  // A copy, so a failed write leaves the caller's flag as it was.
  uint8_t sink = trapSink;
  const std::string text = snmpdConfText(counters, &sink);
  const std::string path = platform::path("/var/snmpd.conf");
  const std::string temporary = path + ".tmp";
  // A leftover temporary file would otherwise make the exclusive create fail.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::fprintf(stderr, "writeSnmpdConf %s: %s\n", temporary.c_str(), std::strerror(errno));
    return 0;
  }
  const bool wrote = writeAll(fd, text.data(), text.size());
  // close is checked even after a failed write, and both must succeed.
  const bool written = close(fd) == 0 && wrote;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    // When errno is 0 the message shows the text of EIO.
    std::fprintf(stderr, "writeSnmpdConf %s: %s\n", path.c_str(), std::strerror(errno ? errno : EIO));
    unlink(temporary.c_str());
    return 0;
  }
  // Counters are published only once the new file is in place.
  for (int i = 0; i < 2; ++i) trapsOut[i] = counters[i];
  trapSink = sink;
  return 1;
}
