#pragma once
// The product run-time environment: which model the program runs on decides
// the feature word sw_features, the corrected USB port count and which
// parameters exist. Also the named features the web templates ask for and the
// identity texts they show.
#include <cstddef>
#include <cstdint>

// Bits of the feature word (the feature bits of the parameter flags).
constexpr uint32_t FEATURE_MAIL = 0x1000;          // mail and traps
constexpr uint32_t FEATURE_ACCESS = 0x2000;        // port access control
constexpr uint32_t FEATURE_WLAN = 0x4000;          // wireless
constexpr uint32_t FEATURE_PORT_POWER = 0x8000;    // USB port power switching
constexpr uint32_t FEATURE_COMPRESSION = 0x10000;
constexpr uint32_t FEATURE_VLAN = 0x20000;
constexpr uint32_t FEATURE_DISPLAY = 0x40000;      // two-character display
constexpr uint32_t FEATURE_MONITOR = 0x80000;      // power and link monitoring
constexpr uint32_t FEATURE_BEEPER = 0x100000;
constexpr uint32_t FEATURE_CARD = 0x200000;        // memory card
constexpr uint32_t FEATURE_RELAY = 0x400000;

// Compatibility-id bits that mark a wireless product.
constexpr uint32_t COMPAT_WIRELESS = 0x4405a02;

// Run once by main after the parameter file is loaded and before the first
// resetModified: sets sw_features and zemPortNumber, corrects the product's
// port count for three models, and hides every parameter this model lacks.
void setRuntimeEnv();

// The feature word (the value of sw_features).
uint32_t swFeatures();

// The named features of the web templates ("LBS_CFG_<name>").
struct FeatureEntry {
  const char* name;
  int (*predicate)();  // null: always present
};
constexpr int kFeatureCount = 16;
extern const FeatureEntry featureTable[kFeatureCount];

// 1 when a row whose name begins with name (ignoring case) is present; the
// empty name matches the first row and gives 1.
int hasFeature(const char* name);

int hasMail();
int hasWlan();
int hasPowerSwitch();
int hasAccessControl();
int hasIp4Vlan();
int hasCompression();
int hasSyslog();  // always 0

// The text of an identity value by key into buffer (snprintf's result);
// " -- 2Do --" for an unknown key.
int getProductParam(const char* key, char* buffer, size_t size);
int getSoftwareInfo(const char* key, char* buffer, size_t size);
int getFirmwareParam(const char* key, char* buffer, size_t size);
