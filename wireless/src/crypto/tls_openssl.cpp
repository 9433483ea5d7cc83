// The TLS contexts, for now without a library behind them: a context records its settings and
// offers no connection, so the peer can be created and freed while no TLS-based method runs.
#include "crypto/tls.h"

#include "utils/os.h"

struct tls_ctx_handle {
  tls_event_fn event_cb;
  void* cb_ctx;
  int cert_in_cb;
};

tls_ctx_handle* tls_context_create(const tls_init_settings* settings) {
  auto* handle = static_cast<tls_ctx_handle*>(wpa_alloc_zeroed(sizeof(tls_ctx_handle)));
  if (!handle) return nullptr;
  if (settings) {
    handle->event_cb = settings->event_cb;
    handle->cb_ctx = settings->cb_ctx;
    handle->cert_in_cb = settings->cert_in_cb;
  }
  return handle;
}

void tls_context_free(tls_ctx_handle* handle) { wpa_clear_free(handle, sizeof(tls_ctx_handle)); }
