// The traditional DES crypt of the port keys. OpenSSL 3 keeps it only as a
// deprecated call; this file alone uses it. Unlike crypt(3) it takes every
// character of the salt alphabet, "+" included.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstring>

#include "usbserver/access.h"

int desCrypt(const char* key, const char salt[2], char out[14]) {
  const char saltText[3] = {salt[0], salt[1], 0};
  // DES_fcrypt writes into the caller's storage: concurrent checks share nothing.
  return DES_fcrypt(key, saltText, out) != nullptr && std::strlen(out) == 13 ? 1 : 0;
}
