// The configuration file reader. The file's networks, credentials and blobs are gathered apart
// and joined to the configuration only when the whole file read without error, so a caller's
// configuration keeps what it had when a file fails; global lines are applied as they come.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "supplicant/config.h"
#include "supplicant/record_util.h"
#include "utils/base64.h"
#include "utils/os.h"

namespace {

enum { TOP_LINE = 512, NETWORK_LINE = 2000, CRED_LINE = 256, DISCARD_PIECE = 100 };

// Splits "key=value" at the first '='; false for a line without one or a quoted value that is
// not closed.
bool splitLine(char* text, char** key, char** value) {
  char* eq = strchr(text, '=');
  if (!eq) return false;
  *eq = 0;
  *key = text;
  *value = eq + 1;
  if (**value == '"' && !strchr(*value + 1, '"')) return false;
  return true;
}

// The lines of a block up to "}" go to set(key, value, line); the errors counted.
template <typename SetFn>
int readBlock(FILE* f, int* line, int size, SetFn set) {
  std::string buf(static_cast<size_t>(size), '\0');
  int errors = 0;
  char* pos = nullptr;
  bool closed = false;
  while (wpa_config_get_line(buf.data(), size, f, line, &pos)) {
    if (strcmp(pos, "}") == 0) {
      closed = true;
      break;
    }
    char* key = nullptr;
    char* value = nullptr;
    if (!splitLine(pos, &key, &value) || set(key, value, *line) < 0) errors++;
  }
  if (!closed) errors++;
  wpa_wipe(buf.data(), buf.size());
  return errors;
}

// The gathered lists of one file.
struct Gathered {
  wpa_network* networks = nullptr;
  wpa_network** network_tail = &networks;
  wpa_credential* credentials = nullptr;
  wpa_credential** cred_tail = &credentials;
  wpa_config_blob* blobs = nullptr;

  void release() {
    while (wpa_network* n = networks) {
      networks = n->next;
      wpa_network_free(n);
    }
    while (wpa_credential* c = credentials) {
      credentials = c->next;
      wpa_cred_free(c);
    }
    while (wpa_config_blob* b = blobs) {
      blobs = b->next;
      wpa_config_free_blob(b);
    }
  }
};

int readNetwork(FILE* f, int* line, int id, Gathered* g) {
  auto* n = static_cast<wpa_network*>(wpa_alloc_zeroed(sizeof(wpa_network)));
  if (!n) return 1;
  n->id = id;
  wpa_network_set_defaults(n);
  int errors = readBlock(f, line, NETWORK_LINE,
                         [n](const char* key, const char* value, int l) { return wpa_network_set_field(n, key, value, l); });
  if (n->passphrase) {
    if (n->psk_set) errors++;
    if (wpa_network_update_psk(n)) errors++;
  }
  if ((n->group & 0x10) && !(n->pairwise & (0x10 | 0x1))) n->group &= ~0x10;
  if (n->mode == WPA_MODE_MESH && !(n->key_mgmt & (0x400 | 0x4))) errors++;
  if (errors) {
    wpa_network_free(n);
    return 1;
  }
  *g->network_tail = n;
  g->network_tail = &n->next;
  return 0;
}

int readCredential(FILE* f, int* line, int id, Gathered* g) {
  auto* c = static_cast<wpa_credential*>(wpa_alloc_zeroed(sizeof(wpa_credential)));
  if (!c) return 1;
  c->id = id;
  c->sim_num = 1;
  const int errors = readBlock(
      f, line, CRED_LINE, [c](const char* key, const char* value, int l) { return wpa_cred_set_field(c, key, value, l); });
  if (errors) {
    wpa_cred_free(c);
    return 1;
  }
  *g->cred_tail = c;
  g->cred_tail = &c->next;
  return 0;
}

int readBlob(FILE* f, int* line, const char* name, Gathered* g) {
  std::string encoded;
  std::string buf(CRED_LINE, '\0');
  char* pos = nullptr;
  bool closed = false;
  while (wpa_config_get_line(buf.data(), CRED_LINE, f, line, &pos)) {
    if (strcmp(pos, "}") == 0) {
      closed = true;
      break;
    }
    encoded += pos;
  }
  if (!closed || !*name) return 1;
  size_t len = 0;
  uint8_t* data = wpa_base64_decode(encoded.data(), encoded.size(), &len);
  if (!data || len == 0) {
    free(data);
    return 1;
  }
  auto* blob = static_cast<wpa_config_blob*>(wpa_alloc_zeroed(sizeof(wpa_config_blob)));
  char* copy = strdup(name);
  if (!blob || !copy) {
    free(blob);
    free(copy);
    wpa_clear_free(data, len);
    return 1;
  }
  blob->name = copy;
  blob->data = data;
  blob->len = len;
  // A later blob of the same name in the file replaces the earlier one.
  for (wpa_config_blob** link = &g->blobs; *link; link = &(*link)->next) {
    if (strcmp((*link)->name, name) == 0) {
      wpa_config_blob* old = *link;
      *link = old->next;
      wpa_config_free_blob(old);
      break;
    }
  }
  blob->next = g->blobs;
  g->blobs = blob;
  return 0;
}

}  // namespace

char* wpa_config_get_line(char* buffer, int size, FILE* file, int* line, char** out) {
  if (size <= 1) return nullptr;
  while (fgets(buffer, size, file)) {
    (*line)++;
    buffer[size - 1] = 0;
    const size_t got = strlen(buffer);
    if (got == static_cast<size_t>(size - 1) && buffer[got - 1] != '\n') {
      // The rest of an overlong line is read and dropped.
      char piece[DISCARD_PIECE];
      while (fgets(piece, sizeof piece, file)) {
        if (strchr(piece, '\n')) break;
      }
    }
    char* pos = buffer;
    while (*pos == ' ' || *pos == '\t' || *pos == '\r') pos++;
    if (*pos == '#' || *pos == '\n' || *pos == 0) continue;
    // A comment; when the line has a '"', only after its last one.
    char* from = strrchr(pos, '"');
    char* hash = strchr(from ? from : pos, '#');
    if (hash) *hash = 0;
    char* end = pos + strlen(pos);
    while (end > pos && (end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) *--end = 0;
    if (*pos == 0) continue;
    *out = pos;
    return pos;
  }
  return nullptr;
}

wpa_configuration* wpa_config_read(const char* path, wpa_configuration* config) {
  if (!path) return nullptr;
  const bool created = !config;
  FILE* f = fopen(path, "r");
  if (!f) return nullptr;
  if (created && !(config = wpa_configuration_create(nullptr, nullptr))) {
    fclose(f);
    return nullptr;
  }
  // Ids follow those the configuration has already.
  int networkId = wpa_list_next_id(config->networks);
  int credId = wpa_list_next_id(config->credentials);

  Gathered g;
  int errors = 0;
  int line = 0;
  char buf[TOP_LINE];
  char* pos = nullptr;
  static const char kBlobPrefix[] = "blob-base64-";
  while (wpa_config_get_line(buf, sizeof buf, f, &line, &pos)) {
    if (strcmp(pos, "network={") == 0) {
      errors += readNetwork(f, &line, networkId++, &g);
    } else if (strcmp(pos, "cred={") == 0) {
      errors += readCredential(f, &line, credId++, &g);
    } else if (strncmp(pos, kBlobPrefix, sizeof kBlobPrefix - 1) == 0) {
      char* name = pos + sizeof kBlobPrefix - 1;
      char* eq = strchr(name, '=');
      if (!eq) {
        errors++;
        continue;
      }
      *eq = 0;
      const std::string blobName = name;
      errors += readBlob(f, &line, blobName.c_str(), &g);
    } else if (wpa_global_set_field(config, pos) < 0) {
      errors++;
    }
  }
  fclose(f);

  if (errors) {
    g.release();
    if (created) wpa_configuration_free(config);
    return nullptr;
  }
  *wpa_list_tail(&config->networks) = g.networks;
  *wpa_list_tail(&config->credentials) = g.credentials;
  // Set in the file's order so the list ends as if each had been set in turn.
  while (wpa_config_blob* b = g.blobs) {
    wpa_config_blob* last = b;
    wpa_config_blob** link = &g.blobs;
    while (last->next) {
      link = &last->next;
      last = last->next;
    }
    *link = nullptr;
    wpa_config_set_blob(config, last);
  }
  g.networks = nullptr;
  g.credentials = nullptr;
  if (wpa_config_rebuild_priority_list(config)) {
    // The lists are in place; only the groups could not be built.
    return created ? (wpa_configuration_free(config), nullptr) : nullptr;
  }
  return config;
}

int wpa_config_write(wpa_configuration*) { return -1; }
