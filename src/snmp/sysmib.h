#pragma once
// The system objects below the enterprise root: the product identity (read-only), the control
// object E.2.8.1 through which a manager resets the parameters or restarts the program, and
// the Printer MIB's prtGeneralReset (1.3.6.1.2.1.43.5.1.1.3.1, always notResetting).
#include <cstddef>
#include <cstdint>
#include <string>

#include "params/product.h"
#include "snmp/netsnmp.h"

// The text of E.1.1, "Kor <product name>; version <major>.<minor>.<patch>", cut to at most 63
// bytes, never inside a UTF-8 sequence.
std::string systemDescription(const ProductParams& product, const SoftwareInfo& software);

// The INTEGER value of a Kor-System object by its magic (table of register_korSystemMibs);
// false for the text objects and unknown magics.
bool systemInteger(int magic, const ProductParams& product, const FirmwareParams& firmware,
                   const SoftwareInfo& software, int32_t* value);

// Control values: 9 resets the parameters to their defaults and restarts, 10 restarts.
constexpr int kControlReset = 9;
constexpr int kControlRestart = 10;

// The control object's SET rules. RESERVE1 takes an INTEGER or Unsigned32 value (a long of
// sizeof(long) bytes, as the library hands it over), anything else is wrongType (wrongLength
// for another length); ACTION notes the value, COMMIT keeps what was noted, UNDO and FREE
// forget it. Nothing is carried out inside the request: once the whole request has
// committed, takeCommitted hands over what it asked for.
class SystemControl {
 public:
  // One phase of one varbind: an SNMP error status (0 noError).
  int set(int mode, const void* value, int type, size_t length);
  // What the committed requests since the last call asked for: kControlReset (it also
  // restarts), kControlRestart or 0; cleared by the call.
  int takeCommitted();

 private:
  int noted_ = 0;
  int committed_ = 0;
};

// The agent's control object.
extern SystemControl systemControl;

// Carries out a committed control value: kControlReset removes /etc/params.dat
// (ptable::factoryReset), then both start the "ShutDown" task; other values do nothing.
void performControl(int what);

// Registers "Kor-System" (19 objects below E) and "Kor-PrtCompat" (prtGeneralReset) with the
// agent library, the module "kor_mib". Returns the number of failed registrations.
int register_korSystemMibs();

// Find operations of the two modules and their write operations.
u_char* var_korSystem(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                      WriteMethod** write_method);
u_char* var_system_mib(struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* var_len, WriteMethod** write_method);
int write_system_control(int action, u_char* var_val, u_char var_val_type, size_t var_val_len,
                         u_char* statP, oid* name, size_t name_len);
int write_prtGeneralReset(int action, u_char* var_val, u_char var_val_type, size_t var_val_len,
                          u_char* statP, oid* name, size_t name_len);

// Starts a "ShutDown" task with a delay of one second.
void start_shutdown_task();
