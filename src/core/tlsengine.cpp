// The hardware crypto engine "devcrypto". Engines have no successor interface in the crypto
// library, so this file alone uses the deprecated one.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/err.h>
#include <openssl/ssl.h>
#ifndef OPENSSL_NO_ENGINE
#include <openssl/engine.h>
#endif

#include <atomic>
#include <cstdio>

#include "core/tlsconn.h"

namespace {

constexpr const char kEngineId[] = "devcrypto";

#ifndef OPENSSL_NO_ENGINE
// Whether the engine was looked for and not found: the look-up is not repeated for every
// context, and each missing-engine line is printed once per process.
std::atomic<bool> engineMissing{false};
std::atomic<bool> serverNoted{false};
std::atomic<bool> clientNoted{false};

ENGINE* findEngine(const char* caller, std::atomic<bool>& noted) {
  ENGINE* engine = engineMissing ? nullptr : ENGINE_by_id(kEngineId);
  if (!engine) {
    engineMissing = true;
    // The failed look-up leaves its reasons in the queue; they are not this caller's errors.
    ERR_clear_error();
    if (!noted.exchange(true)) fprintf(stderr, "%s() can not find engine Id: %s\n", caller, kEngineId);
  }
  return engine;
}
#endif

}  // namespace

void InitHwEngineServerSSL() {
#ifndef OPENSSL_NO_ENGINE
  OPENSSL_init_crypto(OPENSSL_INIT_ENGINE_CRYPTODEV, nullptr);
  ENGINE* engine = findEngine("InitHwEngineServerSSL", serverNoted);
  if (!engine) return;
  const bool ok = ENGINE_init(engine) == 1;
  if (!ok || ENGINE_register_complete(engine) != 1 ||
      ENGINE_set_default(engine, ENGINE_METHOD_ALL & ~ENGINE_METHOD_RAND) != 1) {
    fprintf(stderr, "%s() can not activate engine: %s\n", "InitHwEngineServerSSL", kEngineId);
    ERR_clear_error();
  }
  if (ok) ENGINE_finish(engine);
  ENGINE_free(engine);
#endif
}

void EnableHwEngineClientSSL(SSL_CTX* context) {
#ifndef OPENSSL_NO_ENGINE
  ENGINE* engine = findEngine("EnableHwEngineClientSSL", clientNoted);
  if (!engine) return;
  if (SSL_CTX_set_client_cert_engine(context, engine) != 1) {
    fprintf(stderr, "%s() can not activate engine: %s\n", "EnableHwEngineClientSSL", kEngineId);
    ERR_clear_error();
  }
  ENGINE_free(engine);
#else
  (void)context;
#endif
}
