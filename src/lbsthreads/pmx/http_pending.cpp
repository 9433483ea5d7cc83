// Pages whose handlers are still to come: until then each answers like a row without handler,
// so the page shows its template as it stands (or is not found while it has none).
#include "lbsthreads/pmx/http.h"

int authenticationPage(HttpConnection&) { return 1; }
int certificatePage(HttpConnection&) { return 1; }
int devaccPage(HttpConnection&) { return 1; }
int certGenerate(HttpConnection&) { return 1; }
int certUpload(HttpConnection&) { return 1; }
int showCertPage(HttpConnection&) { return 1; }
int showCaPage(HttpConnection&) { return 1; }
int cleanCerts(HttpConnection&) { return 1; }
