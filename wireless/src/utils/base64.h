#pragma once
// Base64 with line feeds after every 72 characters, as the supplicant writes and reads it.
#include <cstddef>
#include <cstdint>

// A new terminated text (free()); its length without the NUL in *out_len; null on failure.
char* wpa_base64_encode(const uint8_t* data, size_t len, size_t* out_len);
// Characters outside the alphabet and "=" are ignored. A new buffer (free()) or null.
uint8_t* wpa_base64_decode(const char* text, size_t len, size_t* out_len);
