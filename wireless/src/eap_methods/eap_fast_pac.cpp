// EAP-FAST's PAC list and its text and binary forms.
#include "eap_methods/eap_fast_pac.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "eap/eap_common.h"
#include "eap/eap_config.h"
#include "utils/bytebuf.h"
#include "utils/os.h"
#include "utils/text.h"

namespace {

// The first line of every text PAC file; the text parser rejects input whose first line, after any
// carriage return is cut, differs from it.
const char kHeader[] = "EAP-FAST PAC file - version 1";
const char kBlobPrefix[] = "blob://";
const uint8_t kBinaryMagic[4] = {0x6A, 0xE4, 0x92, 0x0C};
// A binary file opens with the four magic bytes and two zero bytes (6). Each entry then holds a
// 2-byte type, the 32-byte PAC-Key, a 2-byte PAC-Opaque length, the opaque bytes, a 2-byte
// PAC-Info length and the info bytes, so the smallest entry is 2+32+2+2 = 38 bytes.
enum { BINARY_HEADER_LEN = 6, BINARY_ENTRY_MIN = 38 };

// Replaces a data block with a copy (an empty value leaves none).
int setField(uint8_t** field, size_t* field_len, const uint8_t* data, size_t len) {
  // The copy is made before the old block is freed, so a failed allocation leaves the field as it
  // was. A zero length stores a null pointer with length 0.
  uint8_t* copy = nullptr;
  if (len) {
    copy = static_cast<uint8_t*>(malloc(len));
    if (!copy) return -1;
    memcpy(copy, data, len);
  }
  free(*field);
  *field = copy;
  *field_len = len;
  return 0;
}

// An even number of hex digits into a new block; -1 for anything else.
int parseHex(const char* value, uint8_t** field, size_t* field_len) {
  // A null value, as for a line with no '=', is rejected. An empty value empties the field instead
  // of failing.
  if (!value) return -1;
  const size_t digits = strlen(value);
  if (digits % 2) return -1;
  uint8_t* out = nullptr;
  if (digits) {
    out = static_cast<uint8_t*>(malloc(digits / 2));
    // Half the digit count is the byte count: "0a1b" gives 2 bytes. The old block is freed only
    // after a successful conversion.
    if (!out || wpa_hex_to_bin(value, out, digits / 2)) {
      free(out);
      return -1;
    }
  }
  free(*field);
  *field = out;
  *field_len = digits / 2;
  return 0;
}

// Walks to the null link at the tail so entries keep their file order, at the cost of a full walk
// per append.
void append(eap_fast_pac** list, eap_fast_pac* entry) {
  while (*list) list = &(*list)->next;
  *list = entry;
}

// The A-ID and A-ID-Info attributes of a PAC-Info; the last of each wins and an attribute
// running past the end ends the walk. As in the tunnel, the type's top bit is no part of it:
// servers mark the A-ID mandatory.
int takeInfoAttributes(eap_fast_pac* pac) {
  const uint8_t* pos = pac->pac_info;
  size_t left = pac->pac_info_len;
  while (left >= 4) {
    // Masking with 0x7fff drops only the top bit, so a type of 0x8004 compares as 0x0004.
    const unsigned type = ((pos[0] << 8) | pos[1]) & 0x7fff;
    const size_t len = (static_cast<size_t>(pos[2]) << 8) | pos[3];
    // Compared as len > left - 4 rather than len + 4 > left; the loop guard keeps left at 4 or
    // more, so the subtraction cannot wrap.
    if (len > left - 4) break;
    if (type == PAC_INFO_A_ID && setField(&pac->a_id, &pac->a_id_len, pos + 4, len)) return -1;
    if (type == PAC_INFO_A_ID_INFO && setField(&pac->a_id_info, &pac->a_id_info_len, pos + 4, len)) return -1;
    pos += 4 + len;
    left -= 4 + len;
  }
  return 0;
}

bool printable(const uint8_t* data, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (data[i] < 0x20 || data[i] > 0x7E) return false;
  }
  return true;
}

int appendText(wpa_bytebuf** buf, const char* text, size_t len) {
  // Room is reserved first so that the append cannot run past the buffer; a failed reserve leaves
  // the buffer unchanged.
  if (wpa_bytebuf_reserve(buf, len)) return -1;
  wpa_bytebuf_append_data(*buf, text, len);
  return 0;
}
int appendText(wpa_bytebuf** buf, const char* text) { return appendText(buf, text, strlen(text)); }

// "NAME=HEX\n", and "NAME-txt=RAW\n" after it when asked for and the value is printable: a line
// end or a zero byte in the raw copy would break the next load.
int appendField(wpa_bytebuf** buf, const char* name, const uint8_t* data, size_t len, bool raw) {
  if (!data || !len) return 0;
  // The hex form needs 2 * len digits plus the terminator that wpa_bin_to_hex writes: 3 bytes take
  // 7 bytes of room.
  if (appendText(buf, name) || appendText(buf, "=") || wpa_bytebuf_reserve(buf, 2 * len + 1)) return -1;
  char* hex = reinterpret_cast<char*>(wpa_bytebuf_extend(*buf, 2 * len + 1));
  wpa_bin_to_hex(hex, 2 * len + 1, data, len);
  // The terminator slot becomes the line end, so 3 bytes add six digits and '\n' with nothing left
  // over.
  hex[2 * len] = '\n';  // in place of the terminator
  if (raw && printable(data, len)) {
    if (appendText(buf, name) || appendText(buf, "-txt=") ||
        appendText(buf, reinterpret_cast<const char*>(data), len) || appendText(buf, "\n")) {
      return -1;
    }
  }
  return 0;
}

// The stored bytes of pac_file: a copy of the blob or the file's contents; null when there is
// no such blob or the file cannot be read.
uint8_t* readStored(eap_peer_machine* sm, const char* pac_file, size_t* len) {
  *len = 0;
  if (strncmp(pac_file, kBlobPrefix, sizeof kBlobPrefix - 1) == 0) {
    const wpa_config_blob* blob = eap_get_blob(sm, pac_file + sizeof kBlobPrefix - 1);
    if (!blob) return nullptr;
    // At least one byte is allocated so that an empty blob still returns a non-null pointer, which
    // load treats as present and empty, not as absent.
    auto* copy = static_cast<uint8_t*>(malloc(blob->len ? blob->len : 1));
    if (!copy) return nullptr;
    if (blob->len) memcpy(copy, blob->data, blob->len);
    *len = blob->len;
    return copy;
  }
  return reinterpret_cast<uint8_t*>(wpa_os_read_file(pac_file, len));
}

int writeAll(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = write(fd, data, len);
    // An interrupted write is retried. A short write moves on to the rest, and a write of zero
    // bytes counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Stores the buffer (consumed) as pac_file: a blob handed to the configuration, or a file
// replaced as a whole.
int storeBuffer(eap_peer_machine* sm, wpa_bytebuf* buf, const char* pac_file) {
  // A null buffer comes from a failed format, so nothing is stored.
  if (!buf) return -1;
  if (strncmp(pac_file, kBlobPrefix, sizeof kBlobPrefix - 1) == 0) {
    auto* blob = static_cast<wpa_config_blob*>(wpa_alloc_zeroed(sizeof(wpa_config_blob)));
    const size_t len = wpa_bytebuf_len(buf);
    if (blob) {
      blob->name = strdup(pac_file + sizeof kBlobPrefix - 1);
      blob->data = static_cast<uint8_t*>(malloc(len ? len : 1));
    }
    // Every failure path frees what was allocated and still releases buf, keeping the promise that
    // the buffer is consumed.
    if (!blob || !blob->name || !blob->data) {
      if (blob) {
        free(blob->name);
        free(blob->data);
      }
      free(blob);
      wpa_bytebuf_release_clear(buf);
      return -1;
    }
    memcpy(blob->data, wpa_bytebuf_head(buf), len);
    blob->len = len;
    wpa_bytebuf_release_clear(buf);
    // The new blob, with its name and data, is handed to eap_set_blob.
    eap_set_blob(sm, blob);
    return 0;
  }
  const size_t pathLen = strlen(pac_file);
  // Eight more bytes hold ".XXXXXX" (seven characters) and the terminator: "pacs" becomes
  // "pacs.XXXXXX".
  char* temp = static_cast<char*>(malloc(pathLen + 8));
  if (!temp) {
    wpa_bytebuf_release_clear(buf);
    return -1;
  }
  snprintf(temp, pathLen + 8, "%s.XXXXXX", pac_file);
  const int fd = mkstemp(temp);
  int ret = -1;
  if (fd >= 0) {
    // The temporary file is restricted to its owner, written in full and synced before it is
    // renamed over pac_file. A reader therefore sees either the old file whole or the new one
    // whole.
    ret = fchmod(fd, 0600) == 0 && writeAll(fd, wpa_bytebuf_head(buf), wpa_bytebuf_len(buf)) == 0 &&
                  fsync(fd) == 0
              ? 0
              : -1;
    if (close(fd) != 0) ret = -1;
    // Any earlier failure, including a failed close, skips the rename and removes the temporary
    // file, so pac_file is left as it was.
    if (ret == 0 && rename(temp, pac_file) != 0) ret = -1;
    if (ret != 0) unlink(temp);
  }
  free(temp);
  wpa_bytebuf_release_clear(buf);
  return ret;
}

int load(eap_peer_machine* sm, eap_fast_pac** list, const char* pac_file,
         int (*parse)(const uint8_t*, size_t, eap_fast_pac**, const char**)) {
  if (!pac_file || !list) return -1;
  size_t len = 0;
  uint8_t* data = readStored(sm, pac_file, &len);
  // A missing file or blob is not an error: it loads as an empty list and returns 0.
  if (!data) return 0;
  const char* reason = nullptr;
  // Entries that were parsed and appended before a failure stay in *list; only the reason string
  // is dropped.
  const int ret = parse(data, len, list, &reason);
  wpa_clear_free(data, len);
  return ret;
}

}  // namespace

void eap_fast_free_pac(eap_fast_pac* pac) {
  if (!pac) return;
  // pac_opaque and the entry itself, which holds the PAC-Key, go through wpa_clear_free. The other
  // blocks are plainly freed.
  wpa_clear_free(pac->pac_opaque, pac->pac_opaque_len);
  free(pac->pac_info);
  free(pac->a_id);
  free(pac->i_id);
  free(pac->a_id_info);
  wpa_clear_free(pac, sizeof(*pac));
}

void eap_fast_free_pac_list(eap_fast_pac* list) {
  while (list) {
    // next is read before the entry is freed, since the entry's memory is gone afterwards.
    eap_fast_pac* next = list->next;
    eap_fast_free_pac(list);
    list = next;
  }
}

int eap_fast_parse_pac_text(const uint8_t* data, size_t len, eap_fast_pac** list, const char** reason) {
  *reason = nullptr;
  // Empty input is an empty list and not a missing header.
  if (len == 0) return 0;
  eap_fast_pac* pac = nullptr;
  bool first = true;
  char* line = nullptr;
  size_t pos = 0;
  while (pos < len) {
    // Lines are read whole, however long: what the writer wrote loads back unchanged.
    const uint8_t* end = static_cast<const uint8_t*>(memchr(data + pos, '\n', len - pos));
    const size_t lineLen = end ? static_cast<size_t>(end - (data + pos)) : len - pos;
    free(line);
    line = static_cast<char*>(malloc(lineLen + 1));
    if (!line) {
      *reason = "No memory for PAC line";
      break;
    }
    memcpy(line, data + pos, lineLen);
    line[lineLen] = 0;
    // A carriage return and anything after it are cut, so files with CRLF line ends load.
    line[strcspn(line, "\r")] = 0;
    // This also moves past the '\n'. On a last line with no '\n', pos passes len and the loop
    // ends.
    pos += lineLen + 1;

    if (first) {
      first = false;
      if (strcmp(line, kHeader) != 0) {
        *reason = "Unrecognized header line";
        break;
      }
      continue;
    }
    char* value = strchr(line, '=');
    // The line splits at its first '=': the name is what comes before it, and value stays null
    // when there is none.
    if (value) *value++ = 0;
    if (strcmp(line, "START") == 0) {
      if (pac) {
        *reason = "START line without END";
        break;
      }
      pac = static_cast<eap_fast_pac*>(wpa_alloc_zeroed(sizeof(eap_fast_pac)));
      if (!pac) {
        *reason = "No memory for PAC entry";
        break;
      }
      // An entry without a PAC-Type line is a tunnel PAC.
      pac->pac_type = PAC_TYPE_TUNNEL_PAC;
    } else if (strcmp(line, "END") == 0) {
      if (!pac) {
        *reason = "END line without START";
        break;
      }
      append(list, pac);
      pac = nullptr;
    } else if (!pac) {
      *reason = "Unexpected line outside START/END block";
      break;
    } else if (strcmp(line, "PAC-Type") == 0) {
      if (!value) {
        *reason = "Cannot parse pac type";
        break;
      }
      const long type = strtol(value, nullptr, 10);
      if (type < PAC_TYPE_TUNNEL_PAC || type > PAC_TYPE_USER_AUTHORIZATION) {
        *reason = "Unrecognized PAC-Type";
        break;
      }
      pac->pac_type = static_cast<uint16_t>(type);
    } else if (strcmp(line, "PAC-Key") == 0) {
      // Exactly 64 hex digits are needed, filling the fixed 32-byte key in place.
      if (!value || strlen(value) != 2 * EAP_FAST_PAC_KEY_LEN ||
          wpa_hex_to_bin(value, pac->pac_key, EAP_FAST_PAC_KEY_LEN)) {
        *reason = "Invalid PAC-Key";
        break;
      }
    } else if (strcmp(line, "PAC-Opaque") == 0) {
      if (parseHex(value, &pac->pac_opaque, &pac->pac_opaque_len)) {
        *reason = "Invalid PAC-Opaque";
        break;
      }
    } else if (strcmp(line, "A-ID") == 0) {
      if (parseHex(value, &pac->a_id, &pac->a_id_len)) {
        *reason = "Invalid A-ID";
        break;
      }
    } else if (strcmp(line, "I-ID") == 0) {
      if (parseHex(value, &pac->i_id, &pac->i_id_len)) {
        *reason = "Invalid I-ID";
        break;
      }
    } else if (strcmp(line, "A-ID-Info") == 0) {
      if (parseHex(value, &pac->a_id_info, &pac->a_id_info_len)) {
        *reason = "Invalid A-ID-Info";
        break;
      }
    }
  }
  free(line);
  // Input that ends inside a block is an error, and that last entry is freed instead of being
  // appended.
  if (!*reason && pac) *reason = "PAC block not terminated with END";
  if (*reason) {
    eap_fast_free_pac(pac);
    return -1;
  }
  return 0;
}

wpa_bytebuf* eap_fast_format_pac_text(const eap_fast_pac* list) {
  wpa_bytebuf* buf = nullptr;
  // buf starts null and the first append creates it. Each later step runs only while failed is 0,
  // so the first failure stops the output.
  int failed = appendText(&buf, kHeader) || appendText(&buf, "\n");
  for (const eap_fast_pac* pac = list; pac && !failed; pac = pac->next) {
    char type[32];
    // "START\nPAC-Type=" is 15 characters; with at most five digits and '\n', it fits in 32 bytes.
    snprintf(type, sizeof type, "START\nPAC-Type=%d\n", pac->pac_type);
    failed = appendText(&buf, type) ||
             appendField(&buf, "PAC-Key", pac->pac_key, EAP_FAST_PAC_KEY_LEN, false) ||
             appendField(&buf, "PAC-Opaque", pac->pac_opaque, pac->pac_opaque_len, false) ||
             appendField(&buf, "PAC-Info", pac->pac_info, pac->pac_info_len, false) ||
             appendField(&buf, "A-ID", pac->a_id, pac->a_id_len, false) ||
             appendField(&buf, "I-ID", pac->i_id, pac->i_id_len, true) ||
             appendField(&buf, "A-ID-Info", pac->a_id_info, pac->a_id_info_len, true) || appendText(&buf, "END\n");
  }
  if (failed) {
    wpa_bytebuf_release_clear(buf);
    return nullptr;
  }
  return buf;
}

int eap_fast_parse_pac_binary(const uint8_t* data, size_t len, eap_fast_pac** list, const char** reason) {
  *reason = nullptr;
  if (len == 0) return 0;
  // Bytes 4 and 5 must both be zero, and any other header is rejected.
  if (len < BINARY_HEADER_LEN || memcmp(data, kBinaryMagic, sizeof kBinaryMagic) != 0 || data[4] || data[5]) {
    *reason = "Unrecognized binary PAC file header";
    return -1;
  }
  size_t pos = BINARY_HEADER_LEN;
  while (pos < len) {
    const size_t left = len - pos;
    const uint8_t* p = data + pos;
    if (left < BINARY_ENTRY_MIN) {
      *reason = "Truncated PAC entry";
      return -1;
    }
    const size_t opaqueLen = (static_cast<size_t>(p[34]) << 8) | p[35];
    // The 38-byte minimum already counts both length fields. With left 60 and opaqueLen 10, at
    // most 12 bytes remain for PAC-Info.
    if (opaqueLen > left - BINARY_ENTRY_MIN) {
      *reason = "PAC-Opaque runs past the end";
      return -1;
    }
    // The PAC-Info length sits just after the opaque bytes, which the check above proved are
    // present.
    const size_t infoLen = (static_cast<size_t>(p[36 + opaqueLen]) << 8) | p[37 + opaqueLen];
    if (infoLen > left - BINARY_ENTRY_MIN - opaqueLen) {
      *reason = "PAC-Info runs past the end";
      return -1;
    }
    auto* pac = static_cast<eap_fast_pac*>(wpa_alloc_zeroed(sizeof(eap_fast_pac)));
    if (!pac) {
      *reason = "No memory for PAC entry";
      return -1;
    }
    pac->pac_type = static_cast<uint16_t>((p[0] << 8) | p[1]);
    memcpy(pac->pac_key, p + 2, EAP_FAST_PAC_KEY_LEN);
    if (setField(&pac->pac_opaque, &pac->pac_opaque_len, p + 36, opaqueLen) ||
        setField(&pac->pac_info, &pac->pac_info_len, p + 38 + opaqueLen, infoLen) || takeInfoAttributes(pac)) {
      eap_fast_free_pac(pac);
      *reason = "No memory for PAC entry";
      return -1;
    }
    append(list, pac);
    // The entry is 38 + opaqueLen + infoLen bytes long: opaqueLen 10 and infoLen 20 move pos on by
    // 68.
    pos += BINARY_ENTRY_MIN + opaqueLen + infoLen;
  }
  return 0;
}

wpa_bytebuf* eap_fast_format_pac_binary(const eap_fast_pac* list) {
  size_t total = BINARY_HEADER_LEN;
  for (const eap_fast_pac* pac = list; pac; pac = pac->next) {
    // Both lengths are written as 16 bits, so a longer block would not fit and the whole list is
    // refused.
    if (pac->pac_opaque_len > 0xFFFF || pac->pac_info_len > 0xFFFF) return nullptr;
    total += BINARY_ENTRY_MIN + pac->pac_opaque_len + pac->pac_info_len;
  }
  // The exact size is summed beforehand, so the puts below need no further reserve.
  wpa_bytebuf* buf = wpa_bytebuf_create(total);
  if (!buf) return nullptr;
  wpa_bytebuf_append_data(buf, kBinaryMagic, sizeof kBinaryMagic);
  wpa_bytebuf_put_u8(buf, 0);
  wpa_bytebuf_put_u8(buf, 0);
  for (const eap_fast_pac* pac = list; pac; pac = pac->next) {
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_type >> 8));
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_type));
    wpa_bytebuf_append_data(buf, pac->pac_key, EAP_FAST_PAC_KEY_LEN);
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_opaque_len >> 8));
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_opaque_len));
    if (pac->pac_opaque_len) wpa_bytebuf_append_data(buf, pac->pac_opaque, pac->pac_opaque_len);
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_info_len >> 8));
    wpa_bytebuf_put_u8(buf, static_cast<uint8_t>(pac->pac_info_len));
    if (pac->pac_info_len) wpa_bytebuf_append_data(buf, pac->pac_info, pac->pac_info_len);
  }
  return buf;
}

int eap_fast_load_pac_text(eap_peer_machine* sm, eap_fast_pac** list, const char* pac_file) {
  return load(sm, list, pac_file, eap_fast_parse_pac_text);
}

int eap_fast_save_pac_text(eap_peer_machine* sm, eap_fast_pac* list, const char* pac_file) {
  if (!pac_file) return -1;
  // The formatted list goes straight to storeBuffer, which returns -1 when the format failed.
  return storeBuffer(sm, eap_fast_format_pac_text(list), pac_file);
}

int eap_fast_load_pac_binary(eap_peer_machine* sm, eap_fast_pac** list, const char* pac_file) {
  return load(sm, list, pac_file, eap_fast_parse_pac_binary);
}

int eap_fast_save_pac_binary(eap_peer_machine* sm, eap_fast_pac* list, const char* pac_file) {
  if (!pac_file) return -1;
  return storeBuffer(sm, eap_fast_format_pac_binary(list), pac_file);
}

int eap_fast_add_pac(eap_fast_pac** list, eap_fast_pac** pac_in_use, const eap_fast_pac* entry) {
  // Entries are keyed by PAC type and A-ID, so one with no A-ID cannot be stored.
  if (!entry || !entry->a_id || !entry->a_id_len) return -1;
  for (eap_fast_pac** link = list; *link; link = &(*link)->next) {
    eap_fast_pac* pac = *link;
    // At most one earlier entry with the same type and A-ID is removed, so a new PAC replaces the
    // old one rather than sitting beside it.
    if (pac->pac_type == entry->pac_type && pac->a_id_len == entry->a_id_len &&
        memcmp(pac->a_id, entry->a_id, entry->a_id_len) == 0) {
      *link = pac->next;
      // If the replaced entry was the one in use, the caller's pointer is cleared instead of being
      // left pointing at freed memory.
      if (pac_in_use && *pac_in_use == pac) *pac_in_use = nullptr;
      eap_fast_free_pac(pac);
      break;
    }
  }
  auto* pac = static_cast<eap_fast_pac*>(wpa_alloc_zeroed(sizeof(eap_fast_pac)));
  if (!pac) return -1;
  pac->pac_type = entry->pac_type;
  memcpy(pac->pac_key, entry->pac_key, EAP_FAST_PAC_KEY_LEN);
  // The new entry gets its own copies of every block, so entry stays owned by the caller.
  if (setField(&pac->pac_opaque, &pac->pac_opaque_len, entry->pac_opaque, entry->pac_opaque_len) ||
      setField(&pac->pac_info, &pac->pac_info_len, entry->pac_info, entry->pac_info_len) ||
      setField(&pac->a_id, &pac->a_id_len, entry->a_id, entry->a_id_len) ||
      setField(&pac->i_id, &pac->i_id_len, entry->i_id, entry->i_id_len) ||
      setField(&pac->a_id_info, &pac->a_id_info_len, entry->a_id_info, entry->a_id_info_len)) {
    eap_fast_free_pac(pac);
    return -1;
  }
  // The new entry goes at the head: the most recent PAC comes first and is the first kept by
  // eap_fast_limit_pac_list.
  pac->next = *list;
  *list = pac;
  return 0;
}

eap_fast_pac* eap_fast_find_pac(eap_fast_pac* list, const uint8_t* a_id, size_t a_id_len, uint16_t pac_type) {
  for (eap_fast_pac* pac = list; pac; pac = pac->next) {
    // A zero a_id_len matches only entries whose A-ID is also empty, and memcmp is skipped so a
    // null a_id is never read.
    if (pac->pac_type == pac_type && pac->a_id_len == a_id_len && (a_id_len == 0 || memcmp(pac->a_id, a_id, a_id_len) == 0))
      return pac;
  }
  return nullptr;
}

size_t eap_fast_limit_pac_list(eap_fast_pac** list, size_t max_len) {
  eap_fast_pac** link = list;
  // link moves past at most max_len entries. With five entries and max_len 3 it stops at the
  // fourth entry's link; with max_len 0 it stays at *list.
  for (size_t kept = 0; *link && kept < max_len; kept++) link = &(*link)->next;
  eap_fast_pac* rest = *link;
  *link = nullptr;
  size_t freed = 0;
  for (; rest; freed++) {
    eap_fast_pac* next = rest->next;
    eap_fast_free_pac(rest);
    rest = next;
  }
  // The count of entries freed: 2 in the five-entry example, and 0 when the list is already short
  // enough.
  return freed;
}
