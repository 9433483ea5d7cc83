// The `sim` back-end's fixture reader.
#include "sim/sim_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/elems.h"
#include "utils/text.h"

namespace {

// Words of a line: blank-separated, a double-quoted part may hold blanks; a word starting with
// '#' ends the line. An unterminated quote makes the line bad.
bool splitWords(const char* line, size_t len, std::vector<std::string>* words) {
  size_t i = 0;
  while (i < len) {
    while (i < len && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) i++;
    if (i >= len || line[i] == '#') break;
    std::string word;
    bool quoted = false;
    // A quote toggles the quoted state and is kept in the word, so ssid="my net" reaches parseSsid
    // as one word with its quotes, and blanks inside the quotes do not end it.
    while (i < len && (quoted || (line[i] != ' ' && line[i] != '\t' && line[i] != '\r'))) {
      if (line[i] == '"') quoted = !quoted;
      word.push_back(line[i]);
      i++;
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return true;
}

bool parseInt(const std::string& text, long long low, long long high, long long* out) {
  // Base 0 lets strtoll read 0x.. as hexadecimal (and a leading 0 as octal); the length cap, errno
  // and the trailing-character check reject overlong, out-of-range or partly numeric text such as
  // "12abc".
  if (text.empty() || text.size() > 24) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 0);
  if (errno || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

bool parseU64(const std::string& text, uint64_t* out) {
  // A sign is refused here because strtoull accepts "-1" and wraps it to the largest value.
  if (text.empty() || text.size() > 24 || text[0] == '-' || text[0] == '+') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = strtoull(text.c_str(), &end, 0);
  if (errno || *end) return false;
  *out = v;
  return true;
}

template <typename T>
bool setInt(const std::string& text, long long low, long long high, T* out) {
  long long v;
  if (!parseInt(text, low, high, &v)) return false;
  *out = static_cast<T>(v);
  return true;
}

bool parseHex(const std::string& text, uint8_t* out, size_t room, size_t* len) {
  // Two digits a byte, no more than room bytes; empty text is accepted with length 0, so ie=
  // clears an element list, and "dd01" gives 2 bytes.
  if (text.size() % 2 || text.size() / 2 > room) return false;
  if (!text.empty() && wpa_hex_to_bin(text.c_str(), out, text.size() / 2) != 0) return false;
  *len = text.size() / 2;
  return true;
}

// "text" in quotes (up to 32 bytes) or hex.
bool parseSsid(const std::string& text, uint8_t* out, size_t* len) {
  // Only a word both starting and ending with a quote is text: "abc" gives 3 bytes and "" an empty
  // SSID; anything else, a lone quote included, is read as hex.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    if (text.size() - 2 > 32) return false;
    memcpy(out, text.data() + 1, text.size() - 2);
    *len = text.size() - 2;
    return true;
  }
  return parseHex(text, out, 32, len);
}

bool splitKey(const std::string& word, std::string* key, std::string* value) {
  const size_t eq = word.find('=');
  if (eq == std::string::npos) {
    *key = word;
    value->clear();
    // A word without '=' still fills key, so callers can match bare words such as hidden, ok or
    // authorized.
    return false;
  }
  *key = word.substr(0, eq);
  *value = word.substr(eq + 1);
  return true;
}

bool parseCaps(const std::vector<std::string>& words, sim_caps* caps) {
  // Words from index 1 follow "caps"; each must be key=value with a known key, and the first bad
  // one stops the parse, leaving the caller's copy partly changed.
  for (size_t i = 1; i < words.size(); i++) {
    std::string key, value;
    if (!splitKey(words[i], &key, &value)) return false;
    bool ok;
    if (key == "flags") {
      ok = parseU64(value, &caps->flags);
    } else if (key == "enc") {
      ok = setInt(value, 0, 0xffffffffLL, &caps->enc);
    } else if (key == "keymgmt") {
      ok = setInt(value, 0, 0xffffffffLL, &caps->key_mgmt);
    } else if (key == "auth") {
      ok = setInt(value, 0, 0xffffffffLL, &caps->auth);
    } else if (key == "max_ssids") {
      ok = setInt(value, 0, 255, &caps->max_ssids);
    } else if (key == "scan_ms") {
      ok = setInt(value, 0, 600000, &caps->scan_ms);
    } else if (key == "sched") {
      std::vector<std::string> parts;
      size_t pos = 0;
      // At most six parts are split so an overlong value is caught; exactly five are needed, e.g.
      // sched=4:2:1:10:0 gives 4 SSIDs, 2 match sets, 1 plan, interval 10 and 0 iterations.
      while (parts.size() < 6) {
        const size_t colon = value.find(':', pos);
        parts.push_back(value.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
        if (colon == std::string::npos) break;
        pos = colon + 1;
      }
      ok = parts.size() == 5 && setInt(parts[0], 0, 255, &caps->sched_ssids) &&
           setInt(parts[1], 0, 255, &caps->sched_match_sets) && setInt(parts[2], 0, 255, &caps->sched_plans) &&
           setInt(parts[3], 0, 0xffffffffLL, &caps->sched_plan_interval) &&
           setInt(parts[4], 0, 0xffffffffLL, &caps->sched_plan_iterations);
    } else if (key == "ext_capab") {
      ok = parseHex(value, caps->ext_capab, sizeof caps->ext_capab, &caps->ext_capab_len);
    } else if (key == "rrm") {
      ok = setInt(value, 0, 0xffffffffLL, &caps->rrm);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  return true;
}

bool parseAp(const std::vector<std::string>& words, sim_ap* ap) {
  if (words.size() < 2 || words[1].empty() || words[1].size() >= sizeof ap->name) return false;
  memcpy(ap->name, words[1].c_str(), words[1].size() + 1);
  // The defaults a line can override; the caller's calloc leaves every other field zero.
  ap->capab = 0x1;
  ap->beacon_int = 100;
  ap->level = -60;
  bool haveBssid = false, haveSsid = false, haveFreq = false;
  for (size_t i = 2; i < words.size(); i++) {
    std::string key, value;
    const bool hasValue = splitKey(words[i], &key, &value);
    bool ok = hasValue;
    // hidden must stand bare; hidden=1 makes the line bad.
    if (key == "hidden") {
      ok = !hasValue;
      ap->hidden = 1;
    } else if (!hasValue) {
      ok = false;
    } else if (key == "bssid") {
      ok = haveBssid = wpa_parse_mac(value.c_str(), ap->bssid) == 0;
    } else if (key == "ssid") {
      ok = haveSsid = parseSsid(value, ap->ssid, &ap->ssid_len);
    } else if (key == "freq") {
      ok = haveFreq = setInt(value, 1, 100000, &ap->freq);
    } else if (key == "level") {
      ok = setInt(value, -255, 255, &ap->level);
    } else if (key == "noise") {
      ok = setInt(value, -255, 255, &ap->noise);
      ap->has_noise = ok;
    } else if (key == "qual") {
      ok = setInt(value, 0, 255, &ap->qual);
      ap->has_qual = ok;
    } else if (key == "capab") {
      ok = setInt(value, 0, 0xffff, &ap->capab);
    } else if (key == "bint") {
      ok = setInt(value, 0, 0xffff, &ap->beacon_int);
    } else if (key == "tsf") {
      ok = parseU64(value, &ap->tsf);
    } else if (key == "age") {
      ok = setInt(value, 0, 0x7fffffffLL, &ap->age);
    } else if (key == "tput") {
      ok = setInt(value, 0, 0x7fffffffLL, &ap->tput);
    } else if (key == "rate") {
      ok = setInt(value, 1, 255, &ap->rate);
    } else if (key == "ie") {
      ok = parseHex(value, ap->ie, sizeof ap->ie, &ap->ie_len);
    } else if (key == "beacon_ie") {
      ok = parseHex(value, ap->beacon_ie, sizeof ap->beacon_ie, &ap->beacon_ie_len);
    } else {
      ok = false;
    }
    if (!ok) return false;
  }
  // bssid, ssid and freq are each required; when a key repeats, the last value given wins.
  return haveBssid && haveSsid && haveFreq;
}

bool parseAssoc(const std::vector<std::string>& words, sim_assoc_reply* reply) {
  if (words.size() < 3) return false;
  *reply = {};
  std::string key, value;
  const bool hasValue = splitKey(words[2], &key, &value);
  // words[1] is the AP's name, already looked up by the caller; words[2] chooses the kind.
  if (!hasValue && key == "ok") {
    reply->kind = SIM_ASSOC_OK;
    for (size_t i = 3; i < words.size(); i++) {
      const bool v = splitKey(words[i], &key, &value);
      bool ok;
      if (!v && key == "authorized") {
        // authorized may appear once; a second one makes the line bad.
        ok = !reply->authorized;
        reply->authorized = 1;
      } else if (v && key == "req_ie") {
        ok = parseHex(value, reply->req_ie, sizeof reply->req_ie, &reply->req_ie_len);
      } else if (v && key == "resp_ie") {
        ok = parseHex(value, reply->resp_ie, sizeof reply->resp_ie, &reply->resp_ie_len);
      } else if (v && key == "wmm") {
        ok = parseHex(value, reply->wmm_info, sizeof reply->wmm_info, &reply->wmm_info_len);
      } else {
        ok = false;
      }
      if (!ok) return false;
    }
    return true;
  }
  if (hasValue && key == "reject") {
    reply->kind = SIM_ASSOC_REJECT;
    if (!setInt(value, 0, 0xffff, &reply->status)) return false;
    // reject=STATUS may be followed by one word only, which must be timeout: "reject=17 timeout"
    // sets timeout, "reject=17 x" fails.
    if (words.size() == 4 && words[3] == "timeout") reply->timeout = 1;
    return words.size() == 3 || reply->timeout;
  }
  if (!hasValue && key == "silent" && words.size() == 3) {
    reply->kind = SIM_ASSOC_SILENT;
    return true;
  }
  return false;
}

// Whether the elements hold one with that identifier (a walk over whole elements).
bool holds(const uint8_t* ies, size_t len, uint8_t id) { return wpa_ie_find(ies, len, id) != nullptr; }

}  // namespace

void sim_fixture_init(sim_fixture* fixture) {
  memset(fixture, 0, sizeof *fixture);
  fixture->caps.enc = 0x1f;
  fixture->caps.key_mgmt = 0xf;
  fixture->caps.auth = 0x7;
  fixture->caps.max_ssids = 4;
  fixture->caps.scan_ms = 100;
}

int sim_fixture_apply_line(sim_fixture* fixture, const char* line, size_t len) {
  std::vector<std::string> words;
  if (!splitWords(line, len, &words)) return -1;
  if (words.empty()) return 0;
  if (words[0] == "caps") {
    // Parsing into a copy keeps the fixture unchanged on failure, and the keys given add to the
    // current caps instead of resetting the others.
    sim_caps caps = fixture->caps;
    if (!parseCaps(words, &caps)) return -1;
    fixture->caps = caps;
    return 0;
  }
  if (words[0] == "ap") {
    // The AP, with its element buffers, is built zeroed on the heap and copied into the fixture
    // only after it parses.
    auto* ap = static_cast<sim_ap*>(calloc(1, sizeof(sim_ap)));
    if (!ap) return -1;
    int rc = -1;
    if (parseAp(words, ap)) {
      if (sim_ap* old = sim_fixture_find_ap(fixture, ap->name)) {
        // Replacing an AP keeps the assoc reply of the AP it replaces, so an AP line sent again
        // does not drop that reply.
        ap->assoc = old->assoc;
        *old = *ap;
        rc = 0;
      } else if (fixture->num_aps < SIM_MAX_APS) {
        fixture->aps[fixture->num_aps++] = *ap;
        rc = 0;
      }
    }
    free(ap);
    return rc;
  }
  if (words[0] == "assoc") {
    sim_ap* ap = words.size() > 1 ? sim_fixture_find_ap(fixture, words[1].c_str()) : nullptr;
    if (!ap) return -1;
    // The reply is parsed into zeroed scratch memory and copied to the AP only on success.
    auto* reply = static_cast<sim_assoc_reply*>(calloc(1, sizeof(sim_assoc_reply)));
    if (!reply) return -1;
    const bool ok = parseAssoc(words, reply);
    if (ok) ap->assoc = *reply;
    free(reply);
    return ok ? 0 : -1;
  }
  return -1;
}

int sim_fixture_parse(sim_fixture* fixture, const uint8_t* data, size_t len, int* bad_line) {
  size_t pos = 0;
  int number = 0;
  while (pos < len) {
    // Lines end at '\n'; a last line without one is still parsed, and a '\r' before the newline
    // counts as a blank for splitWords.
    const auto* nl = static_cast<const uint8_t*>(memchr(data + pos, '\n', len - pos));
    const size_t end = nl ? static_cast<size_t>(nl - data) : len;
    number++;
    const auto* line = reinterpret_cast<const char*>(data + pos);
    // A NUL byte inside a line makes it bad, since names and values are later handled as C
    // strings.
    if (memchr(line, '\0', end - pos) || sim_fixture_apply_line(fixture, line, end - pos) != 0) {
      if (bad_line) *bad_line = number;
      return -1;
    }
    pos = end + 1;
  }
  return 0;
}

sim_ap* sim_fixture_find_ap(sim_fixture* fixture, const char* name) {
  for (size_t i = 0; i < fixture->num_aps; i++)
    if (strcmp(fixture->aps[i].name, name) == 0) return &fixture->aps[i];
  return nullptr;
}

int sim_fixture_remove_ap(sim_fixture* fixture, const char* name) {
  sim_ap* ap = sim_fixture_find_ap(fixture, name);
  if (!ap) return -1;
  const size_t index = static_cast<size_t>(ap - fixture->aps);
  // Later APs move down one place in order, so a pointer held into the array past the removed AP
  // then refers to the next AP.
  memmove(ap, ap + 1, (fixture->num_aps - index - 1) * sizeof(sim_ap));
  fixture->num_aps--;
  return 0;
}

size_t sim_ap_elements(const sim_ap* ap, int reveal_ssid, uint8_t* out, size_t room) {
  size_t len = 0;
  // An SSID element (identifier 0) is made only when ie has none; a hidden AP gets a zero-length
  // SSID unless reveal_ssid.
  if (!holds(ap->ie, ap->ie_len, 0)) {
    const size_t ssidLen = ap->hidden && !reveal_ssid ? 0 : ap->ssid_len;
    if (room < 2 + ssidLen) return 0;
    out[len++] = 0;
    out[len++] = static_cast<uint8_t>(ssidLen);
    memcpy(out + len, ap->ssid, ssidLen);
    len += ssidLen;
  }
  // Identifiers 1 and 50 are the supported and extended supported rates; with either in ie no
  // rates element is added, e.g. rate=2 gives the single byte 2 (1 Mb/s).
  if (ap->rate && !holds(ap->ie, ap->ie_len, 1) && !holds(ap->ie, ap->ie_len, 50)) {
    // len never exceeds room at this point, so the subtraction cannot wrap.
    if (room - len < 3) return 0;
    out[len++] = 1;
    out[len++] = 1;
    out[len++] = static_cast<uint8_t>(ap->rate);
  }
  if (room - len < ap->ie_len) return 0;
  if (ap->ie_len) memcpy(out + len, ap->ie, ap->ie_len);
  return len + ap->ie_len;
}
