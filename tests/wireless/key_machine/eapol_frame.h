#pragma once
// The layer-2 side's EAPOL frame allocation for key-machine tests and fuzz targets: a version-2
// header of type and body length, the body copied in when given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace supptest {

inline uint8_t* allocEapolFrame(void*, uint8_t type, const void* data, uint16_t data_len, size_t* msg_len,
                                void** data_pos) {
  auto* msg = static_cast<uint8_t*>(calloc(1, 4u + data_len));
  if (!msg) return nullptr;
  msg[0] = 2;
  msg[1] = type;
  msg[2] = static_cast<uint8_t>(data_len >> 8);
  msg[3] = static_cast<uint8_t>(data_len);
  if (data) memcpy(msg + 4, data, data_len);
  *msg_len = 4u + data_len;
  *data_pos = msg + 4;
  return msg;
}

}  // namespace supptest
