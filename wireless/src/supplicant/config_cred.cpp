// Credentials: the list of the configuration and the credential keys.
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "eap/eap_methods.h"
#include "supplicant/config.h"
#include "supplicant/record_util.h"
#include "utils/text.h"

namespace {

// Decimal, nothing left over, within 32 bits.
int parseDecimal(const char* text, int* out) {
  // strtoll reports overflow only by setting errno to ERANGE and never clears it, so errno is
  // reset first; otherwise an earlier error would make a valid number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // end == text rejects an empty string or one with no digits, and *end rejects trailing text such
  // as "12a". Base 10 also rejects "0x10", because parsing stops at 'x'. strtoll works in 64 bits,
  // so "4294967296" parses but is then refused for being above INT_MAX.
  if (end == text || *end || errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  *out = static_cast<int>(v);
  return 0;
}

// A key that maps straight onto an int member of wpa_credential, found by its byte offset.
struct IntKey {
  const char* name;
  size_t offset;
};

// Stringizing the member name makes the key spelling and the member name the same.
#define CRED_INT(name) {#name, offsetof(wpa_credential, name)}
// wpa_cred_set_field and wpa_cred_get_field scan this table before any other key, in table order.
// sim_num is listed here but wpa_cred_get_field refuses it before the scan.
const IntKey kIntKeys[] = {
    CRED_INT(temporary),
    CRED_INT(priority),
    CRED_INT(pcsc),
    CRED_INT(update_identifier),
    CRED_INT(min_dl_bandwidth_home),
    CRED_INT(min_ul_bandwidth_home),
    CRED_INT(min_dl_bandwidth_roaming),
    CRED_INT(min_ul_bandwidth_roaming),
    CRED_INT(max_bss_load),
    CRED_INT(ocsp),
    CRED_INT(sim_num),
    CRED_INT(sp_priority),
};

// A key held as a heap C string, or null when unset; wpa_cred_free releases every row's string.
struct TextKey {
  const char* name;
  size_t offset;
  bool secret;  // rendered as "*"
};

#define CRED_TEXT(name, secret) {#name, offsetof(wpa_credential, name), secret}
// The secret flag also makes wpa_cred_set_field and wpa_cred_free release those strings through
// wpa_clear_free_string instead of plain free.
const TextKey kTextKeys[] = {
    CRED_TEXT(realm, false),
    CRED_TEXT(username, false),
    CRED_TEXT(password, true),
    CRED_TEXT(ca_cert, false),
    CRED_TEXT(client_cert, false),
    CRED_TEXT(private_key, false),
    CRED_TEXT(private_key_passwd, true),
    CRED_TEXT(imsi, false),
    CRED_TEXT(milenage, true),
    CRED_TEXT(domain_suffix_match, false),
    CRED_TEXT(phase1, false),
    CRED_TEXT(phase2, false),
    CRED_TEXT(provisioning_sp, false),
};

// Typed pointer to the credential member at a table's byte offset.
template <typename T>
T* at(wpa_credential* c, size_t offset) {
  return wpa_field_at<T>(c, offset);
}

// Appends one entry from "proto[:port,port...]". The protocol byte goes into req_conn_capab_proto
// and a -1-terminated port array into req_conn_capab_port, at the same index. For example
// "6:80,443" gives proto 6 and ports {80, 443, -1}, while "17" gives proto 17 and ports {-1}.
int addReqConnCapab(wpa_credential* c, const char* value) {
  const char* colon = strchr(value, ':');
  std::string protoText = colon ? std::string(value, colon) : std::string(value);
  int proto = 0;
  // The protocol must fit the uint8_t slot it is stored in.
  if (parseDecimal(protoText.c_str(), &proto) || proto < 0 || proto > 255) return -1;
  // One int is allocated before any port is parsed, so the -1 terminator has room even when there
  // are no ports.
  int* ports = static_cast<int*>(malloc(sizeof(int)));
  if (!ports) return -1;
  size_t count = 0;
  if (colon) {
    std::string list = colon + 1;
    char* save = nullptr;
    // strtok_r writes NULs, so it works on a copy. It skips empty tokens, so "6:80,,443" yields
    // two ports and "6:" yields none.
    for (char* p = strtok_r(list.data(), ",", &save); p; p = strtok_r(nullptr, ",", &save)) {
      int port = 0;
      // count + 2 leaves room for this port and the terminator. One bad port makes the whole value
      // fail.
      int* grown = parseDecimal(p, &port) ? nullptr : static_cast<int*>(wpa_realloc_array(ports, count + 2, sizeof(int)));
      if (!grown) {
        free(ports);
        return -1;
      }
      ports = grown;
      ports[count++] = port;
    }
  }
  ports[count] = -1;
  // If this grow succeeds and the next one fails, the grown proto array is still stored but
  // num_req_conn_capab is unchanged, so the extra slot is simply unused.
  auto* protos = static_cast<uint8_t*>(wpa_realloc_array(c->req_conn_capab_proto, c->num_req_conn_capab + 1, 1));
  if (!protos) {
    free(ports);
    return -1;
  }
  // The pointer is stored at once because realloc may have moved the block and released the old
  // one.
  c->req_conn_capab_proto = protos;
  auto* lists = static_cast<int**>(wpa_realloc_array(c->req_conn_capab_port, c->num_req_conn_capab + 1, sizeof(int*)));
  if (!lists) {
    free(ports);
    return -1;
  }
  c->req_conn_capab_port = lists;
  protos[c->num_req_conn_capab] = static_cast<uint8_t>(proto);
  lists[c->num_req_conn_capab] = ports;
  // The count rises only after both arrays hold the new entry, so the two arrays never disagree
  // about which entries are counted.
  c->num_req_conn_capab++;
  return 0;
}

// Parses "fqdn,exact,priority,country" and appends it. For example "example.com,1,128,US" gives
// fqdn "example.com", exact_match 1, priority 128 and country "US".
int addRoamingPartner(wpa_credential* c, const char* value) {
  // The struct is zeroed because memcpy copies the fqdn without a terminator; the zeroed byte
  // after it ends the string.
  wpa_roaming_partner p{};
  const char* comma1 = strchr(value, ',');
  // The fqdn must be shorter than its array so that its terminating NUL fits.
  if (!comma1 || static_cast<size_t>(comma1 - value) >= sizeof p.fqdn) return -1;
  memcpy(p.fqdn, value, static_cast<size_t>(comma1 - value));
  const char* comma2 = strchr(comma1 + 1, ',');
  const char* comma3 = comma2 ? strchr(comma2 + 1, ',') : nullptr;
  // All three commas are required; the country is everything after the third one and may be empty.
  if (!comma3) return -1;
  int exact = 0;
  int priority = 0;
  if (parseDecimal(std::string(comma1 + 1, comma2).c_str(), &exact) ||
      parseDecimal(std::string(comma2 + 1, comma3).c_str(), &priority) || priority < 0 || priority > 255)
    return -1;
  // The same rule as the fqdn: the country plus its NUL must fit.
  if (strlen(comma3 + 1) >= sizeof p.country) return -1;
  p.exact_match = exact;
  p.priority = static_cast<uint8_t>(priority);
  strcpy(p.country, comma3 + 1);
  auto* grown = static_cast<wpa_roaming_partner*>(
      wpa_realloc_array(c->roaming_partner, c->num_roaming_partner + 1, sizeof p));
  if (!grown) return -1;
  c->roaming_partner = grown;
  grown[c->num_roaming_partner++] = p;
  return 0;
}

}  // namespace

// Returns nullptr for a null configuration or a failed allocation. Otherwise the zeroed credential
// takes the list's next id and is linked in before it is returned.
wpa_credential* wpa_cred_new(wpa_configuration* config) {
  if (!config) return nullptr;
  auto* cred = static_cast<wpa_credential*>(wpa_alloc_zeroed(sizeof(wpa_credential)));
  if (!cred) return nullptr;
  cred->id = wpa_list_next_id(config->credentials);
  // The same sim_num default of 1 that readCredential in the file reader sets.
  cred->sim_num = 1;
  *wpa_list_tail(&config->credentials) = cred;
  return cred;
}

wpa_credential* wpa_cred_find(wpa_configuration* config, int id) {
  // A linear scan that returns the first credential with this id; a null configuration finds
  // nothing.
  for (wpa_credential* c = config ? config->credentials : nullptr; c; c = c->next) {
    if (c->id == id) return c;
  }
  return nullptr;
}

int wpa_cred_remove(wpa_configuration* config, int id) {
  if (!config) return -1;
  // Walking the link pointer lets the head and inner nodes be unlinked the same way. Only the
  // first match is removed, and -1 means no credential had that id.
  for (wpa_credential** link = &config->credentials; *link; link = &(*link)->next) {
    wpa_credential* c = *link;
    if (c->id != id) continue;
    *link = c->next;
    wpa_cred_free(c);
    return 0;
  }
  return -1;
}

void wpa_cred_free(wpa_credential* c) {
  if (!c) return;
  for (const TextKey& k : kTextKeys) {
    char* text = *at<char*>(c, k.offset);
    if (k.secret)
      wpa_clear_free_string(text);
    else
      free(text);
  }
  // Each domain string is its own allocation, apart from the array that holds them.
  for (size_t i = 0; i < c->num_domain; i++) free(c->domain[i]);
  free(c->domain);
  free(c->excluded_ssid);
  free(c->roaming_partner);
  // Each port list is a separate allocation; the proto array is one flat block.
  for (size_t i = 0; i < c->num_req_conn_capab; i++) free(c->req_conn_capab_port[i]);
  free(c->req_conn_capab_port);
  free(c->req_conn_capab_proto);
  wpa_clear_free(c, sizeof *c);
}

// Keys are tried in a fixed order: the integer table, "eap", a password starting with "ext:",
// req_conn_capab, and then every other key on its decoded value. The result is 0 or -1, and line
// is not used.
int wpa_cred_set_field(wpa_credential* c, const char* key, const char* value, int line) {
  (void)line;
  if (!c || !key || !value) return -1;
  for (const IntKey& k : kIntKeys) {
    if (strcmp(key, k.name) != 0) continue;
    int v = 0;
    if (parseDecimal(value, &v)) return -1;
    // sp_priority alone is limited to 0..255; the other integer keys take any 32-bit value.
    if (strcmp(key, "sp_priority") == 0 && (v < 0 || v > 255)) return -1;
    *at<int>(c, k.offset) = v;
    return 0;
  }
  if (strcmp(key, "eap") == 0) {
    int vendor = 0;
    const int type = eap_method_type_by_name(value, &vendor);
    // A name that resolves to vendor 0 and type 0 is treated as unknown and rejected.
    if (vendor == 0 && type == 0) return -1;
    c->eap_method.vendor = static_cast<uint32_t>(vendor);
    c->eap_method.method = static_cast<uint32_t>(type);
    return 0;
  }
  // "ext:name" keeps the name after the prefix as raw text without decoding it, and sets
  // ext_password.
  if (strcmp(key, "password") == 0 && strncmp(value, "ext:", 4) == 0) {
    if (wpa_has_newline(value)) return -1;
    char* copy = strdup(value + 4);
    if (!copy) return -1;
    // The old password is released through the wiping free before the new one replaces it.
    wpa_clear_free_string(c->password);
    c->password = copy;
    c->ext_password = 1;
    return 0;
  }
  // req_conn_capab is parsed from the raw value, not from decoded bytes.
  if (strcmp(key, "req_conn_capab") == 0) return addReqConnCapab(c, value);

  size_t len = 0;
  // From here on the value goes through wpa_value_decode into bytes and a length. A key that
  // matches none of the branches below still ends with ret = -1.
  uint8_t* decoded = wpa_value_decode(value, &len);
  if (!decoded) return -1;
  int ret = -1;
  // These three keys store bytes with an explicit length, so they skip the text checks and may
  // contain any byte.
  const bool binary = strcmp(key, "excluded_ssid") == 0 || strcmp(key, "roaming_consortium") == 0 ||
                      strcmp(key, "required_roaming_consortium") == 0;
  // Texts are kept as C strings: a line break or a NUL inside is refused.
  if (!binary && (memchr(decoded, '\n', len) || memchr(decoded, '\r', len) || memchr(decoded, 0, len))) {
    free(decoded);
    return -1;
  }
  for (const TextKey& k : kTextKeys) {
    if (strcmp(key, k.name) != 0) continue;
    char** field = at<char*>(c, k.offset);
    if (k.secret)
      wpa_clear_free_string(*field);
    else
      free(*field);
    *field = reinterpret_cast<char*>(decoded);
    // A password set in the normal way clears the ext_password flag that the "ext:" branch sets.
    if (strcmp(key, "password") == 0) c->ext_password = 0;
    return 0;
  }
  if (strcmp(key, "domain") == 0) {
    // Each "domain" line adds another domain and does not replace earlier ones. If the grow fails,
    // control falls through to the free with ret = -1.
    auto* grown = static_cast<char**>(wpa_realloc_array(c->domain, c->num_domain + 1, sizeof(char*)));
    if (grown) {
      c->domain = grown;
      grown[c->num_domain++] = reinterpret_cast<char*>(decoded);
      return 0;
    }
  } else if (strcmp(key, "roaming_consortium") == 0 || strcmp(key, "required_roaming_consortium") == 0) {
    // The value must be 3 to 15 bytes; any other length is refused and the bytes are freed.
    if (len >= 3 && len <= 15) {
      // Only "required_roaming_consortium" starts with "re"; "roaming_consortium" starts with
      // "ro".
      const bool required = key[0] == 'r' && key[1] == 'e';
      memcpy(required ? c->required_roaming_consortium : c->roaming_consortium, decoded, len);
      (required ? c->required_roaming_consortium_len : c->roaming_consortium_len) = len;
      ret = 0;
    }
  } else if (strcmp(key, "excluded_ssid") == 0) {
    // An SSID longer than 32 bytes is refused.
    if (len <= 32) {
      auto* grown = static_cast<wpa_excluded_ssid*>(
          wpa_realloc_array(c->excluded_ssid, c->num_excluded_ssid + 1, sizeof(wpa_excluded_ssid)));
      if (grown) {
        c->excluded_ssid = grown;
        wpa_excluded_ssid& e = grown[c->num_excluded_ssid++];
        // The entry is zeroed first so that bytes past ssid_len are 0.
        memset(&e, 0, sizeof e);
        memcpy(e.ssid, decoded, len);
        e.ssid_len = len;
        ret = 0;
      }
    }
  } else if (strcmp(key, "roaming_partner") == 0) {
    ret = addRoamingPartner(c, reinterpret_cast<char*>(decoded));
  }
  // Every branch that copied the bytes, or failed, ends here and frees the decoded buffer.
  free(decoded);
  return ret;
}

// Returns a new heap string that the caller frees. It returns nullptr for a null argument, an
// unknown key, an unset value, or sim_num.
char* wpa_cred_get_field(wpa_credential* c, const char* key) {
  if (!c || !key) return nullptr;
  if (strcmp(key, "sim_num") == 0) return nullptr;
  // 64 bytes is far more than the longest int printed with "%d".
  char buf[64];
  for (const IntKey& k : kIntKeys) {
    if (strcmp(key, k.name) != 0) continue;
    snprintf(buf, sizeof buf, "%d", *at<int>(c, k.offset));
    return strdup(buf);
  }
  for (const TextKey& k : kTextKeys) {
    if (strcmp(key, k.name) != 0) continue;
    const char* text = *at<char*>(c, k.offset);
    if (!text) return nullptr;
    // A set secret reads back as "*"; an unset one gives nullptr like any other unset text.
    return strdup(k.secret ? "*" : text);
  }
  std::string out;
  if (strcmp(key, "eap") == 0) {
    const char* name =
        eap_method_name_by_type(static_cast<int>(c->eap_method.vendor), static_cast<int>(c->eap_method.method));
    return name ? strdup(name) : nullptr;
  }
  auto hexOf = [](const uint8_t* b, size_t n) {
    // Two hex characters per byte, plus room for the terminator that wpa_bin_to_hex writes; the
    // resize then drops that terminator. For example, 3 bytes become 6 characters.
    std::string s(n * 2 + 1, '\0');
    wpa_bin_to_hex(s.data(), s.size(), b, n);
    s.resize(n * 2);
    return s;
  };
  if (strcmp(key, "roaming_consortium") == 0) {
    if (!c->roaming_consortium_len) return nullptr;
    return strdup(hexOf(c->roaming_consortium, c->roaming_consortium_len).c_str());
  }
  if (strcmp(key, "required_roaming_consortium") == 0) {
    if (!c->required_roaming_consortium_len) return nullptr;
    return strdup(hexOf(c->required_roaming_consortium, c->required_roaming_consortium_len).c_str());
  }
  if (strcmp(key, "domain") == 0) {
    if (!c->num_domain) return nullptr;
    // Multi-valued keys give one line per entry, each ending in "\n"; for example, two domains "a"
    // and "b" give "a\nb\n".
    for (size_t i = 0; i < c->num_domain; i++) out += std::string(c->domain[i]) + "\n";
  } else if (strcmp(key, "excluded_ssid") == 0) {
    if (!c->num_excluded_ssid) return nullptr;
    for (size_t i = 0; i < c->num_excluded_ssid; i++)
      out += std::string(wpa_ssid_to_text(c->excluded_ssid[i].ssid, c->excluded_ssid[i].ssid_len)) + "\n";
  } else if (strcmp(key, "roaming_partner") == 0) {
    if (!c->num_roaming_partner) return nullptr;
    for (size_t i = 0; i < c->num_roaming_partner; i++) {
      const wpa_roaming_partner& p = c->roaming_partner[i];
      char line[200];
      // This writes the same comma form that addRoamingPartner parses; snprintf cuts any line past
      // 199 characters.
      snprintf(line, sizeof line, "%s,%d,%u,%s\n", p.fqdn, p.exact_match, p.priority, p.country);
      out += line;
    }
  } else if (strcmp(key, "req_conn_capab") == 0) {
    if (!c->num_req_conn_capab) return nullptr;
    for (size_t i = 0; i < c->num_req_conn_capab; i++) {
      out += std::to_string(c->req_conn_capab_proto[i]);
      const int* ports = c->req_conn_capab_port[i];
      // The first port follows ":" and later ports follow ","; proto 6 with ports 80 and 443 gives
      // "6:80,443\n", and a proto with no ports gives "17\n".
      for (size_t j = 0; ports[j] != -1; j++) out += (j == 0 ? ":" : ",") + std::to_string(ports[j]);
      out += "\n";
    }
  } else {
    return nullptr;
  }
  return strdup(out.c_str());
}
