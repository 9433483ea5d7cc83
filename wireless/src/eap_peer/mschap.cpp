// Challenge-response primitives of the password methods.
#include "eap_peer/mschap.h"

#include "crypto/crypto.h"

int chap_md5(uint8_t id, const uint8_t* secret, size_t secret_len, const uint8_t* challenge, size_t challenge_len,
             uint8_t* response) {
  // The identifier byte, the secret and the challenge are hashed in that order as one MD5 input,
  // so swapping any of them changes the response.
  const uint8_t* addr[3] = {&id, secret, challenge};
  const size_t len[3] = {1, secret_len, challenge_len};
  return crypto_md5_vector(3, addr, len, response);
}
