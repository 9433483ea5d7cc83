#pragma once
// Challenge-response primitives of the password methods.
#include <cstddef>
#include <cstdint>

enum { CHAP_MD5_LEN = 16 };

// CHAP (RFC 1994): MD5(identifier ‖ secret ‖ challenge) into 16 bytes; 0 or -1.
int chap_md5(uint8_t id, const uint8_t* secret, size_t secret_len, const uint8_t* challenge, size_t challenge_len,
             uint8_t* response);
