#pragma once
// The enterprise MIB over the parameter table: one object per parameter served over SNMP,
// read through the parameter's getRaw and written through its setBySnmp, and the constants
// that number the rows of the MIB's tables. Every object is a scalar below
// 1.3.6.1.4.1.E.2 (its instance is its identifier followed by .0).
#include <cstdint>

#include "params/param.h"
#include "snmp/netsnmp.h"

// E, the private enterprise number: the root 1.3.6.1.4.1.E of this MIB, the agent's
// sysObjectID .1.3.6.1.4.1.E.1.1 and the trap bindings. 32473 is the number reserved for
// documentation (RFC 5612).
constexpr uint32_t kEnterpriseNumber = 32473;

// The root of the MIB and its length.
extern const oid kKorAutoMibRoot[7];
constexpr size_t kKorAutoMibRootLength = 7;

// Access of an object.
constexpr uint16_t kMibReadOnly = 1;
constexpr uint16_t kMibReadWrite = 2;

// One object of the table.
struct MibVariable {
  uint16_t magic;     // 130..844 a parameter object in table order, 1..128 a constant's value
  uint8_t type;       // ASN.1 type: INTEGER (2), OCTET STRING (4) or IpAddress (0x40)
  uint16_t access;    // kMibReadOnly or kMibReadWrite
  const char* param;  // the parameter's name; null for a constant
  uint8_t oidLength;  // arcs below the root
  uint32_t oid[7];
};

// The object table, generated from src/snmp/mibobjects.txt: 715 parameter objects with magics
// 130 to 844 in table order and 60 constants.
constexpr int kKorAutoMibSize = 775;
extern const MibVariable korAutoMibVariables[kKorAutoMibSize];

// Binds every parameter object to its parameter (once: the table of parameters never changes
// shape) and registers each object with the agent library as module "Kor-AUTOSystem", after
// printing "Register Kor AUTO MIB." on standard output. A registration the library refuses is
// reported on standard error. Returns the number of objects not registered (0: all were).
int register_korAutoMib();

// The parameter object `index` of the table is bound to; null for a constant and before
// register_korAutoMib.
Param* korAutoMibParam(int index);

// The find operation of object `index` of the table, for the library's record vp of it (its
// full identifier): the scalar rule of header_generic on the requested name, then the value.
// Returns the value (a buffer of the calling thread, valid until its next call) with *var_len,
// and for a writable parameter object the object's write operation, which prints
// "call wrapper <name>" and answers its parameter's setBySnmp; null when the object has no
// value here (not the instance asked for, a parameter the model lacks or that is not served,
// a list without selection, an address parameter without address).
u_char* var_korAutoMib(int index, struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* var_len, WriteMethod** write_method);
