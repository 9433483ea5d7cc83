#pragma once
// The appliance of the web integration tests: the program in a sandbox (the asan flavour's
// when it was built), the test files it serves, and the cases of web_cases.py run against it
// in the peer namespace.
#include <gtest/gtest.h>
#include <utime.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "sandbox.h"

namespace pmxtest::web {

namespace fs = std::filesystem;

inline std::string source() {
  const char* s = std::getenv("PMX_SOURCE_DIR");
  return s ? s : ".";
}

// The sandbox's address with IPv6 as ./dev run gives it.
inline const std::string kAddresses =
    std::string(pmxtest::kSandboxAddress) + "ipv6_addr = 2001:db8::10\nipv6_gate = 2001:db8::1\n";

inline void writeFile(const Sandbox& sb, const std::string& path, const std::string& content,
               time_t mtime = 0) {
  fs::create_directories(fs::path(sb.path(path)).parent_path());
  std::ofstream(sb.path(path), std::ios::binary) << content;
  if (mtime) {
    const utimbuf times{mtime, mtime};
    utime(sb.path(path).c_str(), &times);
  }
}

// The files the cases ask for, under the templates' folder t, and a marker file at the
// appliance's /etc/passwd for the paths that try to climb out of the templates.
inline void writeTestFiles(const Sandbox& sb) {
  std::string small;
  for (int i = 0; i < 99; ++i) small += char(' ' + (i * 7) % 95);
  writeFile(sb, "/romfs/templates/t/small.css", small + "\n", 86400);
  // Every byte value, CR LF and NUL among them.
  std::string data(100000, '\0');
  uint32_t x = 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 16);
  }
  writeFile(sb, "/romfs/templates/t/data.bin", data, 1700000000);
  // 2 MB: far more than the socket buffers between a client and the program hold.
  writeFile(sb, "/romfs/templates/t/big.bin", data + std::string(1900000, 'b'), 1700000000);
  writeFile(sb, "/romfs/templates/t/empty.txt", "", 86400);
  writeFile(sb, "/romfs/templates/t/page.html", "<html></html>\n");
  // A file of another kind than a page: served as it is, its constructs untouched.
  writeFile(sb, "/romfs/templates/t/raw.htm",
            "<p>{sys_name} {[language]<b>{-language}</b>} Ml(\"Help\") {./inc/head.html}</p>\n",
            86400);
  writeFile(sb, "/etc/passwd", "root:x:0:0:marker:/root:/bin/sh\n");
}

// An appliance for a fixture: the program started from the sandbox's start loop, checked at
// the end for sanitizer reports and for starts that did not end with status 0.
class Appliance {
public:
  // The identity fixture of tests/fixtures/products the appliance is.
  explicit Appliance(std::string product = "353") : product_(std::move(product)) {}

  // Up with the parameter lines; false (and error()) when it does not come up. prepare
  // changes the root before the program starts.
  bool up(const std::string& params, int starts = 1,
          const std::function<void(Sandbox&)>& prepare = nullptr) {
    // Leaks at the exit are not the subject here: the frame ends with tasks alive.
    setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1", 1);
    dir_ = temp_.emplace("pmx-web-").path();
    sb_ = std::make_unique<Sandbox>(pmxtest::SandboxOptions{
        .dir = dir_, .product = product_, .usb = true, .start = false,
        .program = pmxtest::asanProgram(PMX_ASAN_PROGRAM), .starts = starts});
    if (!sb_->ok()) return fail(sb_->error());
    writeTestFiles(*sb_);
    if (!sb_->writeParams(kAddresses + params)) return fail("params.dat");
    if (prepare) prepare(*sb_);
    if (!sb_->start()) return fail(sb_->error());
    return true;
  }

  // Started to the end (the USB server, the last service, listens) and serving small.css.
  bool serving() const {
    return sb_->waitPeer(
        "nc -z 192.0.2.10 9200 && curl -sf -o /dev/null http://192.0.2.10/t/small.css", 60000);
  }

  // Stops the program; every start ended with status 0 and no sanitizer report. The
  // program's standard error.
  std::string down(bool dumpLogs) {
    if (!sb_) return "";
    EXPECT_TRUE(sb_->down());
    const std::string err = sb_->readFile("pmx.err");
    EXPECT_FALSE(pmxtest::hasSanitizerReport(err)) << err;
    for (const auto& s : sb_->starts())
      EXPECT_EQ(s.status, 0) << "start " << s.kickOff << "\n" << err;
    // A test's own failure has the sandbox show them; a fixture's teardown asks.
    if (dumpLogs) {
      for (const char* f : {"sandbox.log", "pmx.err"}) {
        std::string text = sb_->readFile(f);
        if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
        std::fprintf(stderr, "--- %s/%s\n%s", dir_.c_str(), f, text.c_str());
      }
    }
    sb_.reset();
    temp_.reset();
    return err;
  }

  // The command line of a case of web_cases.py, run in the peer namespace.
  std::string caseCommand(const std::string& name) const {
    return "PMX_PID=" + std::to_string(pid()) + " python3 " + source() +
           "/tests/web/web_cases.py " + sb_->root() + " " + name;
  }
  void runCase(const std::string& name) const {
    std::string out;
    EXPECT_EQ(sb_->peer(caseCommand(name), &out), 0) << out;
  }

  // The connection tasks running now (threads HTTP_1 and HTTP_2).
  int httpTasks() const {
    int n = 0;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(pid()) + "/task";
    for (const auto& t : fs::directory_iterator(tasks, ec)) {
      std::string name;
      std::getline(std::ifstream(t.path() / "comm"), name);
      n += name == "HTTP_1" || name == "HTTP_2";
    }
    return n;
  }

  int pid() const {
    const auto starts = sb_->starts();
    return starts.empty() ? 0 : starts.back().pid;
  }

  Sandbox& sandbox() { return *sb_; }
  const std::string& error() const { return error_; }

private:
  bool fail(const std::string& why) {
    error_ = why;
    return false;
  }

  std::string product_;
  std::optional<TempDir> temp_;
  std::string dir_;
  std::string error_;
  std::unique_ptr<Sandbox> sb_;
};

}  // namespace pmxtest::web
