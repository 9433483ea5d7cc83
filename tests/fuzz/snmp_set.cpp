// SNMP SET requests on the parameters of the enterprise MIB, through setBySnmp in the phases
// the agent library runs, on product 353's table in a temporary root.
//
// Input: one byte choosing how a request whose RESERVE1 passed ends (0 COMMIT, 1 UNDO, 2 FREE
// before ACTION, the byte modulo 3), then up to 16 varbinds, each a parameter object (2 bytes,
// big-endian, modulo the parameter objects of the table, in table order), the ASN.1 type (1
// byte), the length (2 bytes, big-endian, cut to what is left) and that many value bytes, each
// value in a buffer of exactly its length.
//
// RESERVE1 runs for every varbind; when one refuses, FREE follows and nothing may have changed.
// Otherwise RESERVE2 and ACTION run and then COMMIT, or UNDO, after which every value and
// modified mark is as before the request.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "params/param.h"
#include "params/ptable.h"
#include "params/runtime.h"
#include "snmp/mib.h"

using namespace snmpset;

namespace {

std::vector<Param*> objects;

void setUp() {
  fuzz::copyFixture("tests/fixtures/products/353");
  mkdir((fuzz::root() + "/etc").c_str(), 0700);  // where COMMIT saves the parameter file
  ptable::build();
  atexit(ptable::destroyAll);
  setRuntimeEnv();
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (const MibVariable& v : korAutoMibVariables) {
    if (v.param == nullptr) continue;
    for (int i = 0; i < count; ++i)
      if (std::strcmp(all[i]->name(), v.param) == 0) objects.push_back(all[i]);
  }
  if (objects.size() != 715) {
    std::fprintf(stderr, "snmp_set: %zu parameter objects\n", objects.size());
    abort();
  }
}

// Every stored value as the parameter file holds it, and every modified mark.
std::string snapshot() {
  char* data = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&data, &size);
  int count = 0;
  Param** all = ptable::getAll(&count);
  for (int i = 0; i < count; ++i) {
    std::fprintf(f, "%s=", all[i]->name());
    all[i]->print(f);
    std::fprintf(f, " %d\n", all[i]->modified() ? 1 : 0);
  }
  std::fclose(f);
  std::string s(data, size);
  std::free(data);
  return s;
}

struct Varbind {
  Param* param;
  int type;
  int length;
  std::unique_ptr<uint8_t[]> value;  // exactly length bytes
};

void fail(const char* what, const std::string& before, const std::string& after) {
  std::fprintf(stderr, "snmp_set: %s\n--- before\n%s--- after\n%s", what, before.c_str(),
               after.c_str());
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (setUp(), true);
  (void)ready;
  if (size < 1) return 0;
  const int end = data[0] % 3;
  std::vector<Varbind> request;
  size_t at = 1;
  while (request.size() < 16 && size - at >= 5) {
    const size_t object = (size_t(data[at]) << 8 | data[at + 1]) % objects.size();
    const int type = data[at + 2];
    size_t length = size_t(data[at + 3]) << 8 | data[at + 4];
    at += 5;
    if (length > size - at) length = size - at;
    Varbind v{objects[object], type, int(length), std::make_unique<uint8_t[]>(length)};
    std::memcpy(v.value.get(), data + at, length);
    at += length;
    request.push_back(std::move(v));
  }
  if (request.empty()) return 0;

  auto phase = [&](int mode) {
    int failed = 0;
    for (Varbind& v : request) {
      const int status = v.param->setBySnmp(mode, v.value.get(), v.type, v.length);
      if (mode != kReserve1 && status != kNoError) fail("an error after RESERVE1", "", "");
      if (status != kNoError && !failed) failed = status;
    }
    return failed;
  };

  const std::string before = snapshot();
  // The request's last phase, after which the table must be as before it.
  auto endsUnchanged = [&](int mode, const char* what) {
    phase(mode);
    const std::string after = snapshot();
    if (after != before) fail(what, before, after);
    return 0;
  };
  if (phase(kReserve1) != kNoError)
    return endsUnchanged(kFree, "a refused RESERVE1 changed the table");
  phase(kReserve2);
  if (end == 2) return endsUnchanged(kFree, "a request freed before ACTION changed the table");
  phase(kAction);
  if (end == 0) {
    phase(kCommit);
    return 0;
  }
  return endsUnchanged(kUndo, "UNDO did not restore the table");
}
