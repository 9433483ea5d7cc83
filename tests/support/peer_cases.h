#pragma once
// One case of a case file (tests/<area>/<name>_cases.py, framed by tests/support/cases.py) run
// in the peer namespace of a fresh sandbox instance of the product (with usb, and the simulated
// USB devices; with flash, and its flash partition; further settings of the instance in
// options), as root ROOT and case name: the case starts the program itself, after its peers,
// through the environment PMX_SANDBOX, PMX_NAME, PMX_DIR and PMX_PROGRAM (the asan flavour's
// program when it was built). Afterwards the instance goes down; the case's failure, a
// sanitizer report on the program's standard error or an exit status other than 0 fails the
// test (with flash, 2 too, the restart after a firmware update, is clean).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/sandbox.h"

namespace pmxtest {

inline void runPeerCase(const std::string& caseFile, const std::string& name,
                        const std::string& product, const std::string& asan,
                        const std::string& python = "python3", bool usb = false,
                        bool flash = false, SandboxOptions options = {}) {
  setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
  options.product = product;
  options.usb = options.usb || usb;
  options.flash = options.flash || flash;
  options.start = false;
  Sandbox sb(options);
  ASSERT_TRUE(sb.ok()) << sb.error();
  std::string program = asanProgram(asan);
  if (program.empty()) program = std::string(std::getenv("PMX_BUILD_DIR")) + "/pmx";
  const std::string source = std::getenv("PMX_SOURCE_DIR");
  std::string out;
  const int status = sb.peer("PMX_SANDBOX=" + Sandbox::tool() + " PMX_NAME=" + sb.name() +
                                 " PMX_DIR=" + shellQuote(sb.dir()) +
                                 " PMX_PROGRAM=" + shellQuote(program) + " " + python + " " +
                                 source + "/" + caseFile + " " + sb.root() + " " + name,
                             &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(sb.down());
  const std::string err = sb.readFile("pmx.err");
  EXPECT_FALSE(hasSanitizerReport(err)) << err;
  for (const auto& s : sb.starts())
    EXPECT_TRUE(s.status == 0 || (options.flash && s.status == 2)) << "start " << s.kickOff << "\n" << err;
}

}  // namespace pmxtest
