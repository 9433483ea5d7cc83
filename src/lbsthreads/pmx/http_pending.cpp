// Pages whose handlers are still to come: until then each answers like a row without handler,
// so the page shows its template as it stands (or is not found while it has none).
#include "lbsthreads/pmx/http.h"

int submitForm(HttpConnection&) { return 1; }
int startPage(HttpConnection&) { return 1; }
int ipv4Page(HttpConnection&) { return 1; }
int ip4vlanPage(HttpConnection&) { return 1; }
int ipv6Page(HttpConnection&) { return 1; }
int wlanPage(HttpConnection&) { return 1; }
int bonjourPage(HttpConnection&) { return 1; }
int usbTablePage(HttpConnection&) { return 1; }
int timePage(HttpConnection&) { return 1; }
int emailPage(HttpConnection&) { return 1; }
int notifyPage(HttpConnection&) { return 1; }
int relayPage(HttpConnection&) { return 1; }
int sdcardPage(HttpConnection&) { return 1; }
int restartAction(HttpConnection&) { return 1; }
int resetAction(HttpConnection&) { return 1; }
int setParamsUpload(HttpConnection&) { return 1; }
int showParamsPage(HttpConnection&) { return 1; }
int sslPage(HttpConnection&) { return 1; }
int authenticationPage(HttpConnection&) { return 1; }
int certificatePage(HttpConnection&) { return 1; }
int devaccPage(HttpConnection&) { return 1; }
int certGenerate(HttpConnection&) { return 1; }
int certUpload(HttpConnection&) { return 1; }
int showCertPage(HttpConnection&) { return 1; }
int showCaPage(HttpConnection&) { return 1; }
int cleanCerts(HttpConnection&) { return 1; }
