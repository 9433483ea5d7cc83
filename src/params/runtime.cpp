// The product run-time environment, the feature table and the identity texts.
#include "params/runtime.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/utils.h"
#include "params/product.h"
#include "params/ptable.h"

namespace {

// The feature bits of a model.
uint32_t modelFeatures(uint32_t productId) {
  // Each listed model has a fixed set of feature bits; an unknown model gets 0, which leaves only
  // the wireless bit that setRuntimeEnv takes from compat_id. Model 345, for instance, gets
  // compression, port power, access control and mail.
  switch (productId) {
    case 328: case 340: case 341: case 342: case 348: case 354: case 362: case 363:
      return FEATURE_MAIL;
    case 336: case 349:
      return FEATURE_BEEPER | FEATURE_MAIL;
    case 337:
      return FEATURE_PORT_POWER | FEATURE_ACCESS | FEATURE_MAIL;
    case 345:
      return FEATURE_COMPRESSION | FEATURE_PORT_POWER | FEATURE_ACCESS | FEATURE_MAIL;
    case 332: case 339: case 347: case 356: case 366: case 367:
      return FEATURE_VLAN | FEATURE_PORT_POWER | FEATURE_ACCESS | FEATURE_MAIL;
    case 353:
      return FEATURE_CARD | FEATURE_BEEPER | FEATURE_MONITOR | FEATURE_DISPLAY | FEATURE_VLAN |
             FEATURE_PORT_POWER | FEATURE_ACCESS | FEATURE_MAIL;
    case 365:
      return FEATURE_RELAY | FEATURE_CARD | FEATURE_MONITOR | FEATURE_VLAN | FEATURE_PORT_POWER |
             FEATURE_ACCESS | FEATURE_MAIL;
    default:
      return 0;
  }
}

// Three models report a port count their hardware does not have.
void correctPortCount(ProductParams& product) {
  // A reference, so the corrected count is written into the shared product record that
  // setRuntimeEnv and getProductParam read afterwards. For example, model 326 reporting 2 ports
  // becomes 4, model 345 reporting 3 becomes 1, and model 332 reporting 8 or more keeps its count.
  uint32_t& ports = product.usb_ports_phy;
  uint32_t count = ports;
  switch (product.product_id) {
    case 326: if (ports < 4) count = 4; break;
    case 345: if (ports > 1) count = 1; break;
    case 332: if (ports < 8) count = 8; break;
    default: break;
  }
  // Nothing is written or printed when the reported count already fits.
  if (count == ports) return;
  ports = count;
  // The line names the count the model is forced to (KOVA4, KOVA1, KOVA8).
  std::fprintf(stderr, "%s BugFix KOVA%d force usb_port_phy -> %d\n", "setRuntimeEnv",
               static_cast<int>(count), static_cast<int>(count));
}

// Unknown names are skipped; once flagged hidden, a parameter is no longer found by ptable::find.
void hide(const char* name) {
  if (Param* p = ptable::find(name)) p->addFlags(PF_HIDDEN);
}

void setInt(const char* name, int32_t value) {
  // Does nothing for an unknown or hidden name; the named parameter must be an IntParam for the
  // cast to hold.
  if (auto* p = static_cast<IntParam*>(ptable::find(name))) p->setInRange(value);
}

// Whether a family member's number (after the last "_") lies within limit.
bool memberWithin(const char* name, int limit) {
  // Example: "x_3" with limit 4 is within and "x_5" is not. A name with no "_", or no number after
  // the last one, counts as outside, so its parameter gets hidden.
  const char* underscore = std::strrchr(name, '_');
  int member = 0;
  if (underscore == nullptr || std::sscanf(underscore + 1, "%d", &member) != 1) return false;
  return member <= limit;
}

// Read from the table on every call, so the predicates follow whatever sw_features holds at that
// moment.
uint32_t features() { return swFeatures(); }

int featureBit(uint32_t bit) { return (features() & bit) != 0 ? 1 : 0; }

int unknownKey(char* buffer, size_t size) { return std::snprintf(buffer, size, " -- 2Do --"); }

int number(char* buffer, size_t size, uint32_t value) {
  return std::snprintf(buffer, size, "%d", static_cast<int>(value));
}

}  // namespace

// Order matters: the port count is corrected before it is read into ports, and both setInt calls
// run before the loop, since a parameter the loop hides could no longer be found to be written.
void setRuntimeEnv() {
  ProductParams& product = productParams();
  uint32_t word = (product.compat_id & COMPAT_WIRELESS) != 0 ? FEATURE_WLAN : 0;
  word |= modelFeatures(product.product_id);
  correctPortCount(product);
  if (product.product_id == 330 || product.product_id == 357) hide("wifi");

  setInt("zemPortNumber", static_cast<int32_t>(product.countU));
  setInt("sw_features", static_cast<int32_t>(word));

  const int ports = static_cast<int>(product.usb_ports_phy);
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    Param* p = all[i];
    const uint32_t f = p->flags();
    const uint32_t needs = f & PF_FEATURES;
    // A parameter needs all of its feature bits: if it needs mail plus VLAN and the word holds
    // mail only, it is hidden. PF_NEVER hides it on every model.
    if ((needs != 0 && (needs & word) != needs) || (f & PF_NEVER)) {
      p->addFlags(PF_HIDDEN);
    } else if (f & (PF_PORTINDEXED | PF_INDEXED)) {
      // Port-indexed families keep members up to the port count (with 4 ports, member 4 stays and
      // 5 goes); families that are only indexed are limited to member 0.
      if (!memberWithin(p->name(), (f & PF_PORTINDEXED) ? ports : 0)) p->addFlags(PF_HIDDEN);
    }
  }
  if (ports < 8) hide("dailyrestart");
  // Remote syslog is configured nowhere on these models.
  hide("syslog");
  hide("syslog_ipa");
  hide("syslog_upo");
}

// 0 when sw_features is unknown or hidden.
uint32_t swFeatures() {
  auto* p = static_cast<IntParam*>(ptable::find("sw_features"));
  return p != nullptr ? static_cast<uint32_t>(p->value()) : 0;
}

int hasMail() { return featureBit(FEATURE_MAIL); }
int hasWlan() { return featureBit(FEATURE_WLAN); }
int hasPowerSwitch() { return featureBit(FEATURE_PORT_POWER); }
int hasAccessControl() { return featureBit(FEATURE_ACCESS); }
int hasIp4Vlan() { return featureBit(FEATURE_VLAN); }
int hasCompression() { return featureBit(FEATURE_COMPRESSION); }
int hasSyslog() { return 0; }

// Rows without a predicate are present on every model; EMAIL and TRAPS share the mail test.
const FeatureEntry featureTable[kFeatureCount] = {
    {"ZEMSSL", nullptr},
    {"IPTABLES", nullptr},
    {"NTP", nullptr},
    {"SNMPD", nullptr},
    {"BONJOUR", nullptr},
    {"WPASUP", nullptr},
    {"EMAIL", hasMail},
    {"WLAN", hasWlan},
    {"PMX", nullptr},
    {"POSWITCH", hasPowerSwitch},
    {"ACCCTRL", hasAccessControl},
    {"IP4VLAN", hasIp4Vlan},
    {"TRAPS", hasMail},
    {"ZTAGS", nullptr},
    {"ZCOMP", hasCompression},
    {"SYSLOG", hasSyslog},
};

// Rows are tried in order, and the first matching row that is present answers 1. A matching row
// whose predicate gives 0 does not end the search, so a short name may still match a later row.
int hasFeature(const char* name) {
  if (name == nullptr) return 0;
  for (const FeatureEntry& row : featureTable) {
    if (prefixCaseCompare(name, row.name) != 0) continue;
    if (row.predicate == nullptr || row.predicate() != 0) return 1;
  }
  return 0;
}

// Numbers go through number, which prints them as signed int. Null and unknown keys give the
// placeholder text; the result is snprintf's, so it can exceed size when the text is cut.
int getProductParam(const char* key, char* buffer, size_t size) {
  const ProductParams& p = productParams();
  if (key == nullptr) return unknownKey(buffer, size);
  std::string_view k(key);
  if (k == "product_id") return number(buffer, size, p.product_id);
  if (k == "compat_id") return number(buffer, size, p.compat_id);
  if (k == "oem_id") return number(buffer, size, p.oem_id);
  if (k == "product_name" || k == "product_icon")
    return std::snprintf(buffer, size, "%s", p.product_name);
  if (k == "default_name") return std::snprintf(buffer, size, "%s", p.default_name);
  if (k == "year") return number(buffer, size, p.year);
  if (k == "month") return number(buffer, size, p.month);
  if (k == "serial_no") return number(buffer, size, p.serial_no);
  if (k == "creation_time") return number(buffer, size, p.creation_time);
  if (k == "hw_project") return number(buffer, size, p.hw_project);
  if (k == "usb_ports_phy") return number(buffer, size, p.usb_ports_phy);
  if (k == "hw_address") {
    const uint8_t* a = p.ethaddr0;
    return std::snprintf(buffer, size, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3],
                         a[4], a[5]);
  }
  if (k == "hw_major") return number(buffer, size, p.hw_major);
  if (k == "hw_minor") return number(buffer, size, p.hw_minor);
  return unknownKey(buffer, size);
}

// The same key-by-key lookup as getProductParam, over the software record; getFirmwareParam does
// the same over the firmware record.
int getSoftwareInfo(const char* key, char* buffer, size_t size) {
  const SoftwareInfo& s = softwareInfo();
  if (key == nullptr) return unknownKey(buffer, size);
  std::string_view k(key);
  if (k == "compat_id") return number(buffer, size, s.compat_id);
  if (k == "compat_level") return number(buffer, size, s.compat_level);
  if (k == "version") return number(buffer, size, s.version);
  if (k == "release") return number(buffer, size, s.release);
  if (k == "subrelease") return number(buffer, size, s.subrelease);
  if (k == "creation_time") return number(buffer, size, s.creation_time);
  return unknownKey(buffer, size);
}

int getFirmwareParam(const char* key, char* buffer, size_t size) {
  const FirmwareParams& f = firmwareParams();
  if (key == nullptr) return unknownKey(buffer, size);
  std::string_view k(key);
  if (k == "firmware_version") return number(buffer, size, f.firmware_version);
  if (k == "compat_id") return number(buffer, size, f.compat_id);
  if (k == "compat_level") return number(buffer, size, f.compat_level);
  if (k == "creation_time") return number(buffer, size, f.creation_time);
  return unknownKey(buffer, size);
}
