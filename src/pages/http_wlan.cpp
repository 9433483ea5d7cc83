// The wireless LAN page and the root certificate choice it shares with the security pages.
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "core/files.h"
#include "core/task.h"
#include "core/utils.h"
#include "maint/certstore.h"
#include "net/wifi.h"
#include "net/wlan.h"
#include "pages/http.h"
#include "pages/pages.h"
#include "pages/pagetext.h"
#include "params/lookup.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "web/access.h"

namespace {

// A CA file's name: eight hexadecimal digits and ".0".
bool isCaFileName(const char* name) {
  // The length test comes first so name[8] and name[9] stay in bounds; "0a1b2c3d.0" passes, while
  // "0a1b2c3d.1" or any name of nine or eleven characters fails.
  if (!name || strlen(name) != 10 || name[8] != '.' || name[9] != '0') return false;
  for (int i = 0; i < 8; ++i)
    if (!isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Asks the supplicant for a scan: true when the request went out.
bool requestScan() {
  ControlClient client(Task::current());
  if (!client.connect("wlan0", 1)) return false;
  char reply[128];
  // The reply is not examined: only a failed connect makes the result false.
  wpaCtrlRequest(client.socket(), "SCAN", 4, reply, sizeof reply);
  return true;
}

}  // namespace

// Publishes the root choices as numbered variables Root_n, EAProot_n (the chosen row) and OHash_n,
// with their count in Root#, and always returns 1.
int listRootCas(HttpConnection& request) {
  DirList list;
  const int count = list.scanByName(platform::path("/flash").c_str());
  const std::string root = platform::path("/flash/cert_root.pem");
  int n = 0;
  // A root link smaller than 512 bytes counts as no root in use, so row 1 is the "---" choice,
  // marked as chosen.
  if (fileSize(root.c_str()) < 512) {
    request.setVarAt("Root_", 1, "---");
    request.setVarAt("EAProot_", 1, "1");
    n = 1;
  }
  for (int i = 0; i < count; ++i) {
    const char* name = list.entryName(i);
    if (!isCaFileName(name)) continue;
    const std::string path = std::string("/flash/") + name;
    // Tested before loading so that a broken file can take the root link with it.
    const bool linked = isLinkTo(root.c_str(), platform::path(path).c_str());
    if (!loadCertInfo(9, path.c_str())) {
      // A broken CA file goes, and the root link with it when it pointed there.
      if (linked) removeCertFile(8);
      removeCertFile(9, path.c_str());
      continue;
    }
    // Only self-signed certificates (subject hash equal to issuer hash) become rows; other valid
    // CA files stay on flash unlisted.
    if (certSubjectHash.load() != certIssuerHash.load()) continue;
    ++n;
    if (linked) request.setVarAt("EAProot_", n, "1");
    char cn[256];
    if (certAttributeText(9, "cn", cn, sizeof cn) > 0) setEscapedAt(request, "Root_", n, cn);
    // Eight zero-padded hex digits, e.g. a hash of 0x1a2b3c gives "001a2b3c".
    request.setVarAtf("OHash_", n, "%08lx", certSubjectHash.load());
  }
  request.setVarNumber("Root#", n);
  list.clear();
  return 1;
}

void chooseRootCa(HttpConnection& request) {
  const char* choice = request.formArg("EAProot");
  if (!choice) return;
  // At most ten characters, the length of a CA file name: "0a1b2c3d.0x" becomes "0a1b2c3d.0".
  const std::string name(choice, strnlen(choice, 10));
  // "---", no root certificate: an empty value (".0" from a form that appended the suffix
  // to the empty hash).
  if (name.empty() || name == ".0") {
    removeCertFile(CERT_ROOT);
    request.setVar("HeadInfo", getmuText("No root certificate is in use."), 0);
    return;
  }
  const std::string path = "/flash/" + name;
  // The checks stop at the first failure, so linking is tried only for a well-formed, non-empty CA
  // file; success sets no message.
  if (!isCaFilePath(path.c_str()) || fileSize(platform::path(path).c_str()) <= 0 ||
      !linkRootCert(path.c_str()))
    request.setVar("HeadInfo", getmuText("The root certificate could not be set."), 0);
}

int wlanPage(HttpConnection& request) {
  // Applied before the form and before listRootCas, so the list shown already marks the new root.
  chooseRootCa(request);
  const int r = submitForm(request);
  if (r != 1) return r;
  // With a scan sent and a web manager present, the reply is a wait message that refreshes back to
  // this page (delay 6); otherwise the page is drawn as usual.
  if (request.formArg("scanNow") && requestScan()) {
    if (WebAccessManager* manager = webManager.load()) {
      manager->setRefreshToCurrentPage(request);
      request.refreshDelay = 6;
      return manager->showMessage(request, getmuText("Please wait..."));
    }
  }

  readWifiInfo();
  // Start-up keeps wifi_onair on every product, also where the page does not list it.
  Param* onAirParam = ptable::findAny("wifi_onair");
  const bool onAir = onAirParam && onAirParam->isOn();
  request.setVar("wifi_curstat", wifiModeName(), 0);
  request.setVarEscaped("wifi_curname", wifiEssid().c_str());
  request.setVar("wifi_curspeed", onAir ? wifiBitRate().c_str() : "---", 0);
  if (wifiMode() == 1) {
    // Ad hoc: a fixed picture, written without quotes.
    request.setVar("wifi_levpic", "/pics/wlan060.png", 0);
  } else {
    const int level = onAir ? wifiLinkQuality() : 0;
    if (onAir) request.setVarNumber("wifi_curlevel", level);
    else request.setVar("wifi_curlevel", "---", 0);
    // Quality rounds to the nearest multiple of 20: 47 gives (57)/20*20 = 40, "/pics/wlan040.png";
    // off air gives wlan000. Unlike the ad hoc case, the value carries its quotes.
    request.setVarf("wifi_levpic", "\"/pics/wlan%03d.png\"", (level + 10) / 20 * 20);
  }
  request.setVarEscaped("wifi_manu", wifiDriverName("wlan0").c_str());

  int b = 0;
  // The list stays locked for the whole walk; b counts its entries for wifilname#.
  lockScanList(true);
  for (const WifiScanEntry* e = wifiScanList; e; e = e->next) {
    ++b;
    // Empty flags become null, which shows "ERROR" as the encryption and counts as infrastructure.
    const char* flags = e->flags.empty() ? nullptr : e->flags.c_str();
    request.setVarAtf("wifilpic_", b, "\"/pics/wlan%03d.png\"", wifiPictureLevel(e->level));
    setEscapedAt(request, "wifilname_", b, e->ssid);
    setEscapedAt(request, "wifiltitle_", b,
                 std::string(getmuText("Copy configuration data of:")) + " " + e->bssid);
    setEscapedAt(request, "wifilcrypt_", b, flags ? e->flags : "ERROR");
    const bool adhoc = flags && strstr(flags, "IBSS");
    char type[96];
    // Channel 6 with frequency text "2437" gives "Infrastructure [6 / 2437]".
    snprintf(type, sizeof type, "%s [%d / ", adhoc ? "AdHoc" : "Infrastructure", e->channel);
    setEscapedAt(request, "wifiltype_", b, type + e->freq + "]");
    request.setVarAt("wifilset_", b, wifiSetting(e->ssid.c_str(), flags, e->channel).c_str());
  }
  lockScanList(false);
  request.setVarNumber("wifilname#", b);
  return listRootCas(request);
}
