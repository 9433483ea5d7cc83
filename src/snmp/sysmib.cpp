// The system objects: product identity, the control object and prtGeneralReset.
#include "snmp/sysmib.h"

#include <cstdio>
#include <cstring>

#include "core/signals.h"
#include "params/pfile.h"
#include "snmp/mib.h"

#include <net-snmp/agent/util_funcs/header_simple_table.h>

// Holds a control request from the SET phases until takeCommitted hands it on.
SystemControl systemControl;

namespace {

// Magics of the Kor-System objects.
enum : u_char {
  // A magic only picks the record's case in var_korSystem; its arc differs, for example
  // kSerialNumber 4 sits at .2.1.9.
  kDefaultName = 2,
  kHardwareAddress = 3,
  kSerialNumber = 4,
  kHwProject = 5,
  kCompatId = 6,
  kCompatLevel = 7,
  kProductId = 8,
  kFirmwareVersion = 9,
  kYear = 10,
  kMonth = 11,
  kPrinterPorts = 12,
  kHwMajor = 13,
  kHwMinor = 14,
  kSoftwareMajor = 15,
  kSoftwareMinor = 16,
  kSoftwarePatch = 17,
  kSoftwareId = 18,
  kControl = 19,
  kDescription = 20,
};
constexpr u_char kPrtGeneralReset = 1;

constexpr u_char kString = ASN_OCTET_STR;
constexpr u_char kInteger = ASN_INTEGER;

// Names are below kKorAutoMibRoot, so kDescription's instance is .1.3.6.1.4.1.E.1.1.0.
const struct variable3 korSystemVariables[] = {
    {kDescription, kString, NETSNMP_OLDAPI_RONLY, var_korSystem, 2, {1, 1}},
    {kDefaultName, kString, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 2}},
    {kHardwareAddress, kString, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 3}},
    {kHwProject, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 4}},
    {kProductId, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 5}},
    {kFirmwareVersion, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 6}},
    {kCompatId, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 7}},
    {kCompatLevel, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 8}},
    {kSerialNumber, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 9}},
    {kYear, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 10}},
    {kMonth, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 11}},
    {kSoftwareMajor, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 12}},
    {kSoftwareMinor, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 13}},
    {kSoftwarePatch, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 14}},
    {kHwMajor, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 16}},
    {kHwMinor, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 17}},
    {kSoftwareId, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 1, 33}},
    {kPrinterPorts, kInteger, NETSNMP_OLDAPI_RONLY, var_korSystem, 3, {2, 2, 1}},
    {kControl, kInteger, NETSNMP_OLDAPI_RWRITE, var_korSystem, 3, {2, 8, 1}},
};

// A column of the printer MIB's general table, 1.3.6.1.2.1.43.5.1.1.3; header_simple_table below
// admits row 1 only.
const struct variable4 prtCompatVariables[] = {
    {kPrtGeneralReset, kInteger, NETSNMP_OLDAPI_RWRITE, var_system_mib, 4, {5, 1, 1, 3}},
};
const oid kPrinterMibRoot[] = {1, 3, 6, 1, 2, 1, 43};

// The value words handed to the library; the agent thread alone uses them.
int32_t valueWord;
int32_t prtGeneralResetWord;
// 64 bytes: systemDescription gives at most 63, so the terminator always fits.
char description[64];

}  // namespace

// Builds the text, then cuts it to 63 bytes without splitting a UTF-8 sequence: if a two-byte
// character fills bytes 62 and 63, byte 63 is a continuation, n backs up to 62 and the whole
// character is dropped.
std::string systemDescription(const ProductParams& product, const SoftwareInfo& software) {
  char text[256];
  std::snprintf(text, sizeof text, "Kor %s; version %d.%d.%d", product.product_name,
                int(software.version), int(software.release), int(software.subrelease));
  size_t n = std::strlen(text);
  if (n > 63) {
    n = 63;
    // text[n] is the first byte left out: when it continues a sequence, so does the cut.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
  }
  return std::string(text, n);
}

// Maps a magic to its field; the control object reads 0, and the string objects and unknown magics
// give false. A field above 2147483647 reads as negative.
bool systemInteger(int magic, const ProductParams& product, const FirmwareParams& firmware,
                   const SoftwareInfo& software, int32_t* value) {
  uint32_t v;
  switch (magic) {
    case kHwProject: v = product.hw_project; break;
    case kProductId: v = product.product_id; break;
    case kFirmwareVersion: v = firmware.firmware_version; break;
    case kCompatId: v = product.compat_id; break;
    case kCompatLevel: v = firmware.compat_level; break;
    case kSerialNumber: v = product.serial_no; break;
    case kYear: v = product.year; break;
    case kMonth: v = product.month; break;
    case kSoftwareMajor: v = software.version; break;
    case kSoftwareMinor: v = software.release; break;
    case kSoftwarePatch: v = software.subrelease; break;
    case kHwMajor: v = product.hw_major; break;
    case kHwMinor: v = product.hw_minor; break;
    case kSoftwareId: v = software.software_id; break;
    case kPrinterPorts: v = product.printer_ports; break;
    case kControl: v = 0; break;
    default: return false;
  }
  *value = int32_t(v);
  return true;
}

// ---------------------------------------------------------------------------- control

namespace {

// A reset restarts too, so it wins over a restart.
int strongest(long a, long b) {
  // Any value other than reset or restart counts as 0: strongest(restart, 7) is restart,
  // strongest(5, 7) is 0.
  if (a == kControlReset || b == kControlReset) return kControlReset;
  if (a == kControlRestart || b == kControlRestart) return kControlRestart;
  return 0;
}

}  // namespace

// The library hands integers as a long, so RESERVE1 demands exactly that size. ACTION merges every
// varbind of a request into noted_; COMMIT folds it into committed_, which outlives the request;
// UNDO and FREE drop only the noted value.
int SystemControl::set(int mode, const void* value, int type, size_t length) {
  switch (mode) {
    case MODE_SET_RESERVE1:
      if (type != ASN_INTEGER && type != ASN_UNSIGNED) return SNMP_ERR_WRONGTYPE;
      if (length != sizeof(long) || value == nullptr) return SNMP_ERR_WRONGLENGTH;
      return SNMP_ERR_NOERROR;
    case MODE_SET_ACTION:
      if (value != nullptr && length == sizeof(long)) {
        long v;
        std::memcpy(&v, value, sizeof v);
        noted_ = strongest(noted_, v);
      }
      return SNMP_ERR_NOERROR;
    case MODE_SET_COMMIT:
      committed_ = strongest(committed_, noted_);
      noted_ = 0;
      return SNMP_ERR_NOERROR;
    case MODE_SET_UNDO:
    case MODE_SET_FREE:
      noted_ = 0;
      return SNMP_ERR_NOERROR;
    default:
      return SNMP_ERR_NOERROR;
  }
}

// Returns the request once: a second call gives 0 until another COMMIT.
int SystemControl::takeCommitted() {
  const int what = committed_;
  committed_ = 0;
  return what;
}

void start_shutdown_task() { startShutDown(); }

// A reset restores the factory parameters before the shutdown starts; 0 does nothing.
void performControl(int what) {
  if (what != kControlReset && what != kControlRestart) return;
  if (what == kControlReset) ptable::factoryReset();
  start_shutdown_task();
}

// ---------------------------------------------------------------------------- library

u_char* var_korSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method) {
  // Scalar rule: only the instance .0 of the record's name matches.
  if (header_generic(vp, name, length, exact, var_len, write_method) != MATCH_SUCCEEDED) {
    // The control object takes writes at any instance.
    if (vp->magic == kControl) *write_method = write_system_control;
    return nullptr;
  }
  *var_len = sizeof valueWord;
  switch (vp->magic) {
    case kDescription:
      // Built on the first read only, then kept for every later read.
      if (description[0] == 0) {
        const std::string text = systemDescription(productParams(), softwareInfo());
        std::memcpy(description, text.c_str(), text.size() + 1);
      }
      *var_len = std::strlen(description);
      return reinterpret_cast<u_char*>(description);
    case kDefaultName:
      *var_len = std::strlen(productParams().default_name);
      return reinterpret_cast<u_char*>(productParams().default_name);
    case kHardwareAddress:
      *var_len = 6;
      return productParams().ethaddr0;
    // Falls through to systemInteger, which reads 0 for it.
    case kControl:
      *write_method = write_system_control;
      break;
  }
  // Only integer magics reach here; an unknown magic has no value.
  if (!systemInteger(vp->magic, productParams(), firmwareParams(), softwareInfo(), &valueWord))
    return nullptr;
  return reinterpret_cast<u_char*>(&valueWord);
}

u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* var_len, WriteMethod** write_method) {
  // A failed match still offers the write operation, as for the control object.
  if (header_simple_table(vp, name, length, exact, var_len, write_method, 1) == MATCH_FAILED) {
    if (vp->magic == kPrtGeneralReset) *write_method = write_prtGeneralReset;
    return nullptr;
  }
  if (vp->magic != kPrtGeneralReset) return nullptr;
  *write_method = write_prtGeneralReset;
  *var_len = sizeof prtGeneralResetWord;
  // Every read gives 3, whatever was written.
  prtGeneralResetWord = 3;  // notResetting
  return reinterpret_cast<u_char*>(&prtGeneralResetWord);
}

// Only records the request; taking it and carrying it out happen outside the library.
int write_system_control(int action, u_char* var_val, u_char var_val_type, size_t var_val_len,
                         u_char*, oid*, size_t) {
  return systemControl.set(action, var_val, var_val_type, var_val_len);
}

// Every phase answers no error and nothing is kept, so a set succeeds and reads stay 3.
int write_prtGeneralReset(int, u_char*, u_char, size_t, u_char*, oid*, size_t) {
  return SNMP_ERR_NOERROR;
}

// Each registration can fail on its own; returns 0, 1 or 2.
int register_korSystemMibs() {
  int failed = 0;
  if (register_mib("Kor-System", reinterpret_cast<const struct variable*>(korSystemVariables),
                   sizeof korSystemVariables[0], std::size(korSystemVariables), kKorAutoMibRoot,
                   kKorAutoMibRootLength) != MIB_REGISTERED_OK) {
    std::fprintf(stderr, "register_korSystemMibs: Kor-System: registration failed\n");
    ++failed;
  }
  if (register_mib("Kor-PrtCompat", reinterpret_cast<const struct variable*>(prtCompatVariables),
                   sizeof prtCompatVariables[0], std::size(prtCompatVariables), kPrinterMibRoot,
                   std::size(kPrinterMibRoot)) != MIB_REGISTERED_OK) {
    std::fprintf(stderr, "register_korSystemMibs: Kor-PrtCompat: registration failed\n");
    ++failed;
  }
  return failed;
}
