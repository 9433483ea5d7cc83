// Challenge-response primitives of the password methods.
#include "eap_methods/mschap.h"

#include <string.h>

#include "crypto/crypto.h"
#include "utils/os.h"
#include "utils/text.h"

namespace {

// The wipe on every way out of a computation that held secrets.
struct Wiped {
  uint8_t* data;
  size_t len;
  ~Wiped() { wpa_wipe(data, len); }
};

// With hash set, the password argument already is the 16-byte NT hash and is copied as is, with
// len ignored; otherwise the NT hash is computed from the UTF-8 password.
int hashOf(const uint8_t* password, size_t len, int hash, uint8_t* out) {
  if (hash) {
    memcpy(out, password, MSCHAP_HASH_LEN);
    return 0;
  }
  return mschap_nt_password_hash(password, len, out);
}

const uint8_t* userName(const uint8_t* identity, size_t len, size_t* out_len) {
  // An identity such as "DOM\name" gives "name". The result points into identity and is not
  // copied; without a backslash the whole identity is used.
  const void* slash = memchr(identity, '\\', len);
  if (!slash) {
    *out_len = len;
    return identity;
  }
  const uint8_t* user = static_cast<const uint8_t*>(slash) + 1;
  *out_len = len - static_cast<size_t>(user - identity);
  return user;
}

}  // namespace

int chap_md5(uint8_t id, const uint8_t* secret, size_t secret_len, const uint8_t* challenge, size_t challenge_len,
             uint8_t* response) {
  // Hashes the one-byte identifier, then the secret, then the challenge, in a single MD5 pass.
  const uint8_t* addr[3] = {&id, secret, challenge};
  const size_t len[3] = {1, secret_len, challenge_len};
  return crypto_md5_vector(3, addr, len, response);
}

int mschap_utf8_to_ucs2(const uint8_t* utf8, size_t len, uint8_t* out, size_t* chars) {
  size_t n = 0;
  // Each character takes two output bytes. The count is checked before each character, so the
  // 257th character makes the conversion fail.
  for (size_t i = 0; i < len;) {
    if (n == MSCHAP_MAX_PASSWORD_CHARS) return -1;
    const uint8_t c = utf8[i++];
    unsigned value = c;
    if (c & 0x80) {
      // A lead byte 110xxxxx takes one continuation byte, and any other byte with the top bit set
      // takes two; only the low six bits of each continuation byte are kept. C3 A9 gives (0x03 <<
      // 6) | 0x29 = 0xE9, written as E9 00.
      const size_t follow = (c & 0xE0) == 0xC0 ? 1 : 2;
      if (len - i < follow) return -1;
      value = follow == 1 ? (c & 0x1Fu) : (c & 0x0Fu);
      for (size_t k = 0; k < follow; k++) value = (value << 6) | (utf8[i++] & 0x3Fu);
    }
    // Written low byte first, and only the low 16 bits of the value are stored.
    out[2 * n] = static_cast<uint8_t>(value);
    out[2 * n + 1] = static_cast<uint8_t>(value >> 8);
    n++;
  }
  *chars = n;
  return 0;
}

int mschap_nt_password_hash(const uint8_t* password, size_t len, uint8_t* hash) {
  uint8_t ucs2[2 * MSCHAP_MAX_PASSWORD_CHARS];
  Wiped wipe{ucs2, sizeof ucs2};
  size_t chars = 0;
  if (mschap_utf8_to_ucs2(password, len, ucs2, &chars)) return -1;
  const uint8_t* addr = ucs2;
  // MD4 runs over exactly the converted characters, two bytes each, not over the whole buffer.
  const size_t n = 2 * chars;
  return crypto_md4_vector(1, &addr, &n, hash);
}

int mschap_hash_nt_password_hash(const uint8_t* hash, uint8_t* hash_hash) {
  const size_t n = MSCHAP_HASH_LEN;
  return crypto_md4_vector(1, &hash, &n, hash_hash);
}

int mschap_challenge_hash(const uint8_t* peer_challenge, const uint8_t* auth_challenge, const uint8_t* username,
                          size_t username_len, uint8_t* challenge) {
  uint8_t digest[SHA1_LEN];
  const uint8_t* addr[3] = {peer_challenge, auth_challenge, username};
  // SHA-1 runs over the peer challenge (16 bytes), the authenticator challenge (16) and the user
  // name; the first 8 bytes of the digest are the challenge.
  const size_t len[3] = {16, 16, username_len};
  if (crypto_sha1_vector(3, addr, len, digest)) return -1;
  memcpy(challenge, digest, MSCHAP_CHAL_LEN);
  return 0;
}

int mschap_challenge_response(const uint8_t* challenge, const uint8_t* hash, uint8_t* response) {
  // The 16-byte hash is padded with five zero bytes to 21 and cut into three 7-byte DES keys. Each
  // key encrypts the same 8-byte challenge, giving the 24-byte response.
  uint8_t zhash[21] = {};
  Wiped wipe{zhash, sizeof zhash};
  memcpy(zhash, hash, MSCHAP_HASH_LEN);
  for (int i = 0; i < 3; i++) {
    if (crypto_des_encrypt_block(challenge, zhash + 7 * i, response + 8 * i)) return -1;
  }
  return 0;
}

int mschap_generate_nt_response(const uint8_t* auth_challenge, const uint8_t* peer_challenge,
                                const uint8_t* username, size_t username_len, const uint8_t* password,
                                size_t password_len, int hash, uint8_t* response) {
  uint8_t challenge[MSCHAP_CHAL_LEN];
  uint8_t pwHash[MSCHAP_HASH_LEN];
  Wiped wipe{pwHash, sizeof pwHash};
  // mschap_challenge_hash takes the peer challenge first, although this function's parameters list
  // the authenticator challenge first.
  if (mschap_challenge_hash(peer_challenge, auth_challenge, username, username_len, challenge) ||
      hashOf(password, password_len, hash, pwHash)) {
    return -1;
  }
  return mschap_challenge_response(challenge, pwHash, response);
}

int mschap_generate_authenticator_response(const uint8_t* password, size_t password_len, int hash,
                                           const uint8_t* peer_challenge, const uint8_t* auth_challenge,
                                           const uint8_t* username, size_t username_len,
                                           const uint8_t* nt_response, uint8_t* response) {
  // Both fixed texts are hashed without their terminators (sizeof minus one).
  static const uint8_t kMagic1[] = "Magic server to client signing constant";
  static const uint8_t kMagic2[] = "Pad to make it do more than one iteration";
  uint8_t pwHash[MSCHAP_HASH_LEN];
  uint8_t hashHash[MSCHAP_HASH_LEN];
  Wiped wipe1{pwHash, sizeof pwHash};
  Wiped wipe2{hashHash, sizeof hashHash};
  uint8_t challenge[MSCHAP_CHAL_LEN];
  if (hashOf(password, password_len, hash, pwHash) || mschap_hash_nt_password_hash(pwHash, hashHash)) return -1;
  // The first SHA-1 covers the hash of the NT hash, the 24-byte NT-Response and the first text.
  // Its 20 bytes are then hashed again with the 8-byte challenge and the second text, and that
  // digest overwrites response.
  const uint8_t* addr1[3] = {hashHash, nt_response, kMagic1};
  const size_t len1[3] = {MSCHAP_HASH_LEN, MSCHAP_NT_RESPONSE_LEN, sizeof kMagic1 - 1};
  if (crypto_sha1_vector(3, addr1, len1, response)) return -1;
  if (mschap_challenge_hash(peer_challenge, auth_challenge, username, username_len, challenge)) return -1;
  const uint8_t* addr2[3] = {response, challenge, kMagic2};
  const size_t len2[3] = {SHA1_LEN, MSCHAP_CHAL_LEN, sizeof kMagic2 - 1};
  return crypto_sha1_vector(3, addr2, len2, response);
}

int mschap_nt_challenge_response(const uint8_t* challenge, const uint8_t* password, size_t password_len,
                                 uint8_t* response) {
  uint8_t pwHash[MSCHAP_HASH_LEN];
  Wiped wipe{pwHash, sizeof pwHash};
  if (mschap_nt_password_hash(password, password_len, pwHash)) return -1;
  return mschap_challenge_response(challenge, pwHash, response);
}

int mschap_get_master_key(const uint8_t* hash_hash, const uint8_t* nt_response, uint8_t* master_key) {
  static const uint8_t kMagic[] = "This is the MPPE Master Key";
  uint8_t digest[SHA1_LEN];
  Wiped wipe{digest, sizeof digest};
  // The master key is the first 16 bytes of SHA-1 over the hash of the NT hash, the NT-Response
  // and the text; the full digest is wiped on return.
  const uint8_t* addr[3] = {hash_hash, nt_response, kMagic};
  const size_t len[3] = {MSCHAP_HASH_LEN, MSCHAP_NT_RESPONSE_LEN, sizeof kMagic - 1};
  if (crypto_sha1_vector(3, addr, len, digest)) return -1;
  memcpy(master_key, digest, MSCHAP_MASTER_KEY_LEN);
  return 0;
}

int mschap_get_asymmetric_start_key(const uint8_t* master_key, uint8_t* key, size_t len, int send, int server) {
  static const uint8_t kMagic2[] =
      "On the client side, this is the send key; on the server side, it is the receive key.";
  static const uint8_t kMagic3[] =
      "On the client side, this is the receive key; on the server side, it is the send key.";
  static const uint8_t kPad1[40] = {};
  static const uint8_t kPad2[40] = {0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2,
                                    0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2,
                                    0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2, 0xF2};
  // SHA-1 yields only 20 bytes, so a longer request fails before any hashing.
  if (len > SHA1_LEN) return -1;
  // The client's send key and the server's receive key use the same text, so both ends derive
  // matching keys; the other two combinations use the second text.
  const uint8_t* magic = (send && !server) || (!send && server) ? kMagic2 : kMagic3;
  uint8_t digest[SHA1_LEN];
  Wiped wipe{digest, sizeof digest};
  const uint8_t* addr[4] = {master_key, kPad1, magic, kPad2};
  // Both texts are the same length, so kMagic2's length serves for either choice.
  const size_t lens[4] = {MSCHAP_MASTER_KEY_LEN, sizeof kPad1, sizeof kMagic2 - 1, sizeof kPad2};
  if (crypto_sha1_vector(4, addr, lens, digest)) return -1;
  memcpy(key, digest, len);
  return 0;
}

int mschap_new_password_encrypted_with_old_hash(const uint8_t* new_password, size_t new_len,
                                                const uint8_t* old_password, size_t old_len, int old_hash,
                                                uint8_t* block) {
  uint8_t pwHash[MSCHAP_HASH_LEN];
  Wiped wipe{pwHash, sizeof pwHash};
  uint8_t ucs2[2 * MSCHAP_MAX_PASSWORD_CHARS];
  Wiped wipe2{ucs2, sizeof ucs2};
  size_t chars = 0;
  if (hashOf(old_password, old_len, old_hash, pwHash) || mschap_utf8_to_ucs2(new_password, new_len, ucs2, &chars))
    return -1;
  const size_t bytes = 2 * chars;
  const size_t offset = 512 - bytes;
  // The new password's bytes sit at the end of the first 512 bytes, with random bytes before them;
  // a 3-character password (6 bytes) gets 506 random bytes.
  if (offset > 0 && wpa_os_random_bytes(block, offset)) return -1;
  memcpy(block + offset, ucs2, bytes);
  // After the password come its byte length, little-endian, in bytes 512 and 513, and then two
  // zero bytes. RC4 keyed with the old password's hash then encrypts all 516 bytes in place.
  block[512] = static_cast<uint8_t>(bytes);
  block[513] = static_cast<uint8_t>(bytes >> 8);
  block[514] = block[515] = 0;
  if (crypto_rc4_skip(pwHash, MSCHAP_HASH_LEN, 0, block, MSCHAP_PASSWORD_BLOCK_LEN)) {
    // On failure the partly built block is wiped, so no plain-text password remains in it.
    wpa_wipe(block, MSCHAP_PASSWORD_BLOCK_LEN);
    return -1;
  }
  return 0;
}

int mschap_old_hash_encrypted_with_new_hash(const uint8_t* new_password, size_t new_len,
                                            const uint8_t* old_password, size_t old_len, int old_hash,
                                            uint8_t* encrypted) {
  uint8_t oldHash[MSCHAP_HASH_LEN];
  uint8_t newHash[MSCHAP_HASH_LEN];
  Wiped wipe1{oldHash, sizeof oldHash};
  Wiped wipe2{newHash, sizeof newHash};
  if (hashOf(old_password, old_len, old_hash, oldHash) || mschap_nt_password_hash(new_password, new_len, newHash))
    return -1;
  // The old hash is encrypted in two 8-byte halves, each under a DES key taken from bytes 0-6 and
  // 7-13 of the new hash.
  if (crypto_des_encrypt_block(oldHash, newHash, encrypted) ||
      crypto_des_encrypt_block(oldHash + 8, newHash + 7, encrypted + 8)) {
    return -1;
  }
  return 0;
}

int mschap_mschapv2_compute(const uint8_t* identity, size_t identity_len, const uint8_t* password,
                            size_t password_len, int hash, const uint8_t* auth_challenge,
                            const uint8_t* peer_challenge, uint8_t* nt_response, uint8_t* auth_response,
                            uint8_t* master_key) {
  size_t userLen = 0;
  const uint8_t* user = userName(identity, identity_len, &userLen);
  uint8_t pwHash[MSCHAP_HASH_LEN];
  uint8_t hashHash[MSCHAP_HASH_LEN];
  Wiped wipe1{pwHash, sizeof pwHash};
  Wiped wipe2{hashHash, sizeof hashHash};
  // The NT-Response is computed first because the authenticator response and the master key both
  // take it as input. The first failing step ends the chain with -1, and outputs written by
  // earlier steps stay written.
  if (mschap_generate_nt_response(auth_challenge, peer_challenge, user, userLen, password, password_len, hash,
                                  nt_response) ||
      mschap_generate_authenticator_response(password, password_len, hash, peer_challenge, auth_challenge, user,
                                             userLen, nt_response, auth_response) ||
      hashOf(password, password_len, hash, pwHash) || mschap_hash_nt_password_hash(pwHash, hashHash) ||
      mschap_get_master_key(hashHash, nt_response, master_key)) {
    return -1;
  }
  return 0;
}

int mschap_verify_authenticator_response(const uint8_t* auth_response, const uint8_t* message, size_t len) {
  uint8_t received[MSCHAP_AUTH_RESPONSE_LEN];
  char digits[2 * MSCHAP_AUTH_RESPONSE_LEN + 1];
  // The message must hold "S=" and 40 hex digits, and bytes after them are not examined. The
  // digits are copied into a terminated buffer for wpa_hex_to_bin.
  if (len < 2 + 2 * MSCHAP_AUTH_RESPONSE_LEN || message[0] != 'S' || message[1] != '=') return -1;
  memcpy(digits, message + 2, 2 * MSCHAP_AUTH_RESPONSE_LEN);
  digits[2 * MSCHAP_AUTH_RESPONSE_LEN] = 0;
  if (wpa_hex_to_bin(digits, received, sizeof received)) return -1;
  // Compares all 20 bytes in constant time.
  return wpa_const_time_compare(received, auth_response, sizeof received) == 0 ? 0 : -1;
}
