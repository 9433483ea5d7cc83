// Pages whose handlers are still to come: until then each answers like a row without handler,
// so the page shows its template as it stands (or is not found while it has none).
#include "lbsthreads/pmx/http.h"

int devaccPage(HttpConnection&) { return 1; }
