#pragma once
// Shared set-up of the fuzz targets: each target is one function over bytes,
// LLVMFuzzerTestOneInput, linked either with libFuzzer (./dev fuzz) or with
// replay_main.cpp, which runs it once over every corpus file (the test run).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A private appliance root under /tmp, made once per process and used as the
// path root; the simulated platform stays off unless a target turns it on.
const std::string& root();

// Writes the bytes to the appliance path (under root()), making its folder.
void writeFile(const char* absolute, const uint8_t* data, size_t size);

// Copies a folder of the source tree (e.g. "tests/fixtures/usb/root") onto root().
void copyFixture(const char* relative);

// The bytes cut at each form feed into pieces (a server's writes, one after the other).
std::vector<std::string> splitAtFormFeeds(const uint8_t* data, size_t size);

}  // namespace fuzz
