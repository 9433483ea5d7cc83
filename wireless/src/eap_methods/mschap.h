#pragma once
// Challenge-response primitives of the password methods: CHAP (RFC 1994), MS-CHAPv1's response
// (RFC 2433), MS-CHAPv2 (RFC 2759) and its MPPE start keys (RFC 3079). MD4, DES and RC4 come from
// the supplicant's "legacy" provider; without it these fail. Every operation returns 0 or -1.
#include <cstddef>
#include <cstdint>

enum {
  CHAP_MD5_LEN = 16,
  MSCHAP_HASH_LEN = 16,
  MSCHAP_CHAL_LEN = 8,
  MSCHAP_NT_RESPONSE_LEN = 24,
  MSCHAP_AUTH_RESPONSE_LEN = 20,
  MSCHAP_MASTER_KEY_LEN = 16,
  MSCHAP_MAX_PASSWORD_CHARS = 256,
  MSCHAP_PASSWORD_BLOCK_LEN = 516,
};

// CHAP (RFC 1994): MD5(identifier ‖ secret ‖ challenge) into 16 bytes.
int chap_md5(uint8_t id, const uint8_t* secret, size_t secret_len, const uint8_t* challenge, size_t challenge_len,
             uint8_t* response);

// UTF-8 into UCS-2 little-endian (out: room for 2 * 256 bytes); *chars receives the count.
int mschap_utf8_to_ucs2(const uint8_t* utf8, size_t len, uint8_t* out, size_t* chars);
int mschap_nt_password_hash(const uint8_t* password, size_t len, uint8_t* hash);
int mschap_hash_nt_password_hash(const uint8_t* hash, uint8_t* hash_hash);
int mschap_challenge_hash(const uint8_t* peer_challenge, const uint8_t* auth_challenge, const uint8_t* username,
                          size_t username_len, uint8_t* challenge);
int mschap_challenge_response(const uint8_t* challenge, const uint8_t* hash, uint8_t* response);
// From the password, or (hash set) from its 16-byte NT hash.
int mschap_generate_nt_response(const uint8_t* auth_challenge, const uint8_t* peer_challenge,
                                const uint8_t* username, size_t username_len, const uint8_t* password,
                                size_t password_len, int hash, uint8_t* response);
int mschap_generate_authenticator_response(const uint8_t* password, size_t password_len, int hash,
                                           const uint8_t* peer_challenge, const uint8_t* auth_challenge,
                                           const uint8_t* username, size_t username_len,
                                           const uint8_t* nt_response, uint8_t* response);
int mschap_nt_challenge_response(const uint8_t* challenge, const uint8_t* password, size_t password_len,
                                 uint8_t* response);
int mschap_get_master_key(const uint8_t* hash_hash, const uint8_t* nt_response, uint8_t* master_key);
// len at most 20; send selects the send key, server the authenticator's side.
int mschap_get_asymmetric_start_key(const uint8_t* master_key, uint8_t* key, size_t len, int send, int server);
// The 516-byte block: the new password in UCS-2 at the end of 512 random-led bytes, its byte
// length, RC4-encrypted with the old password's hash (old is the hash itself when old_hash).
int mschap_new_password_encrypted_with_old_hash(const uint8_t* new_password, size_t new_len,
                                                const uint8_t* old_password, size_t old_len, int old_hash,
                                                uint8_t* block);
int mschap_old_hash_encrypted_with_new_hash(const uint8_t* new_password, size_t new_len,
                                            const uint8_t* old_password, size_t old_len, int old_hash,
                                            uint8_t* encrypted);
// One MS-CHAPv2 exchange: NT-Response, authenticator response and master key. The user name is
// the identity after its first '\'.
int mschap_mschapv2_compute(const uint8_t* identity, size_t identity_len, const uint8_t* password,
                            size_t password_len, int hash, const uint8_t* auth_challenge,
                            const uint8_t* peer_challenge, uint8_t* nt_response, uint8_t* auth_response,
                            uint8_t* master_key);
// 0 when the message (at least 42 bytes) starts "S=" and 40 hex digits equal to the response.
int mschap_verify_authenticator_response(const uint8_t* auth_response, const uint8_t* message, size_t len);
