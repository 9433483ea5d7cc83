// The enterprise MIB: the object table bound to the parameters and registered with the agent
// library's old-style variable API.
//
// The library's variable records carry an 8-bit magic, which cannot hold the table's magics
// 130 to 844. Its records are therefore built from the table in chunks of 255: a record's
// magic is its position in its chunk, and each chunk has its own find operation, which adds
// the chunk's offset and calls var_korAutoMib with the table index. Each record is registered
// on its own, so that every registration's result is known.
#include "snmp/mib.h"

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <utility>

#include "params/ptable.h"

const oid kKorAutoMibRoot[7] = {1, 3, 6, 1, 4, 1, kEnterpriseNumber};

// setBySnmp's plain values are the library's.
static_assert(snmpset::kReserve1 == MODE_SET_RESERVE1 && snmpset::kReserve2 == MODE_SET_RESERVE2 &&
              snmpset::kAction == MODE_SET_ACTION && snmpset::kCommit == MODE_SET_COMMIT &&
              snmpset::kFree == MODE_SET_FREE && snmpset::kUndo == MODE_SET_UNDO);
static_assert(snmpset::kInteger == ASN_INTEGER && snmpset::kOctetString == ASN_OCTET_STR &&
              snmpset::kIpAddress == ASN_IPADDRESS && snmpset::kUnsigned32 == ASN_UNSIGNED);
static_assert(snmpset::kNoSuchName == SNMP_ERR_NOSUCHNAME &&
              snmpset::kNoAccess == SNMP_ERR_NOACCESS &&
              snmpset::kWrongType == SNMP_ERR_WRONGTYPE &&
              snmpset::kWrongLength == SNMP_ERR_WRONGLENGTH &&
              snmpset::kWrongValue == SNMP_ERR_WRONGVALUE);
static_assert(kMibReadOnly == NETSNMP_OLDAPI_RONLY && kMibReadWrite == NETSNMP_OLDAPI_RWRITE);

namespace {

constexpr uint16_t kFirstParamMagic = 130;
constexpr uint16_t kLastParamMagic = 844;
constexpr uint16_t kLastConstant = 128;
constexpr int kChunk = 255;

// Each object's parameter, bound once by register_korAutoMib.
Param* bound[kKorAutoMibSize];

int writeObject(int index, int action, u_char* value, u_char type, size_t length) {
  Param* p = bound[index];
  if (p == nullptr) return SNMP_ERR_NOTWRITABLE;
  std::printf("call wrapper %s\n", p->name());
  if (length > static_cast<size_t>(INT_MAX)) return SNMP_ERR_WRONGLENGTH;
  return p->setBySnmp(action, value, type, static_cast<int>(length));
}

// snmpWriteWrapper<I>: the write operation of object I, bound to its parameter.
template <int I>
int snmpWriteWrapper(int action, u_char* var_val, u_char var_val_type, size_t var_val_len,
                     u_char*, oid*, size_t) {
  return writeObject(I, action, var_val, var_val_type, var_val_len);
}

template <int... I>
constexpr auto writers(std::integer_sequence<int, I...>) {
  return std::array<WriteMethod*, sizeof...(I)>{snmpWriteWrapper<I>...};
}
constexpr auto kWriters = writers(std::make_integer_sequence<int, kKorAutoMibSize>());

template <int Chunk>
u_char* findInChunk(struct variable* vp, oid* name, size_t* length, int exact, size_t* var_len,
                    WriteMethod** write_method) {
  return var_korAutoMib(Chunk * kChunk + vp->magic, vp, name, length, exact, var_len,
                        write_method);
}
constexpr FindVarMethod* kChunkFinds[] = {findInChunk<0>, findInChunk<1>, findInChunk<2>,
                                          findInChunk<3>};
static_assert(std::size(kChunkFinds) * kChunk >= kKorAutoMibSize);

std::string identifier(const MibVariable& object) {
  std::string text;
  for (oid arc : kKorAutoMibRoot) text += "." + std::to_string(arc);
  for (int i = 0; i < object.oidLength; ++i) text += "." + std::to_string(object.oid[i]);
  return text;
}

}  // namespace

Param* korAutoMibParam(int index) {
  return index >= 0 && index < kKorAutoMibSize ? bound[index] : nullptr;
}

u_char* var_korAutoMib(int index, struct variable* vp, oid* name, size_t* length, int exact,
                       size_t* var_len, WriteMethod** write_method) {
  if (index < 0 || index >= kKorAutoMibSize) return nullptr;
  if (header_generic(vp, name, length, exact, var_len, write_method) != MATCH_SUCCEEDED)
    return nullptr;
  const MibVariable& object = korAutoMibVariables[index];
  if (object.magic >= kFirstParamMagic && object.magic <= kLastParamMagic) {
    // A copy taken under the parameter's lock: the library reads it after this returns.
    static thread_local RawValue raw;
    Param* p = bound[index];
    if (p == nullptr || !p->getRaw(raw)) return nullptr;
    if (object.type == ASN_IPADDRESS && raw.length() != 4) return nullptr;
    *var_len = static_cast<size_t>(raw.length());
    if (object.access == kMibReadWrite) *write_method = kWriters[index];
    return static_cast<u_char*>(const_cast<void*>(raw.data()));
  }
  if (object.magic >= 1 && object.magic <= kLastConstant) {
    static thread_local u_char constant;
    constant = static_cast<u_char>(object.magic);
    *var_len = 1;
    return &constant;
  }
  return nullptr;
}

int register_korAutoMib() {
  std::printf("Register Kor AUTO MIB.\n");
  // The library keeps a copy of each record it registers.
  static struct variable7 records[kKorAutoMibSize];
  int failed = 0;
  for (int i = 0; i < kKorAutoMibSize; ++i) {
    const MibVariable& object = korAutoMibVariables[i];
    // Hidden parameters too: bindings outlive the model's rules, which getRaw and setBySnmp
    // apply on each request.
    if (object.param != nullptr && (bound[i] = ptable::findAny(object.param)) == nullptr) {
      std::fprintf(stderr, "register_korAutoMib: %s: no parameter %s, registration failed\n",
                   identifier(object).c_str(), object.param);
      ++failed;
      continue;
    }
    struct variable7& r = records[i];
    r.magic = static_cast<u_char>(i % kChunk);
    r.type = object.type;
    r.acl = object.access;
    r.findVar = kChunkFinds[i / kChunk];
    r.namelen = object.oidLength;
    for (int a = 0; a < object.oidLength; ++a) r.name[a] = object.oid[a];
    if (netsnmp_register_old_api("Kor-AUTOSystem", reinterpret_cast<struct variable*>(&r),
                                 sizeof r, 1, kKorAutoMibRoot, kKorAutoMibRootLength,
                                 DEFAULT_MIB_PRIORITY, 0, 0, nullptr, nullptr, -1,
                                 0) != SNMPERR_SUCCESS) {
      std::fprintf(stderr, "register_korAutoMib: %s%s%s: registration failed\n",
                   identifier(object).c_str(), object.param ? " " : "",
                   object.param ? object.param : "");
      ++failed;
    }
  }
  return failed;
}
