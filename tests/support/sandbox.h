#pragma once
// An appliance instance for integration tests: the program in its own network namespaces,
// reached from a peer namespace (192.0.2.1 / 2001:db8::1) at the address the program gives its
// eth0 (192.0.2.10 / 2001:db8::10 by convention; from the start with staticNet). Up in the
// constructor, down in the destructor; a thin layer over tools/sandbox (its "help" explains the
// instance folder).
//
//   pmxtest::Sandbox sb({.start = false});     // up, program not started yet
//   ASSERT_TRUE(sb.ok()) << sb.error();
//   sb.writeParams(pmxtest::kSandboxAddress);  // its address on the peer's network
//   ASSERT_TRUE(sb.start()) << sb.error();
//   EXPECT_TRUE(sb.waitPeer("ping -c1 -W1 192.0.2.10"));
//
// Needs root, and PMX_SOURCE_DIR / PMX_BUILD_DIR in the environment (CTest sets them).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "files.h"
#include "shell.h"

namespace pmxtest {

struct SandboxOptions {
  std::string name = {};     // instance name; empty: one unique to this process
  std::string dir = {};      // instance folder; empty: a temporary one that down removes
  std::string root = {};     // appliance root; empty: DIR/root
  std::string product = {};  // identity fixture under tests/fixtures/products; empty: none
  bool fresh = false;        // wipe `root` back to the factory state
  bool staticNet = false;    // eth0 up with 192.0.2.10/24 and 2001:db8::10/64 before the
                             // program starts (else the program configures it)
  bool usb = false;          // the simulated USB devices of tests/fixtures/usb/root
  bool flash = false;        // the flash partition /dev/mtdblock2 on a loop device
  bool cert = true;          // a generated pair made by openssl before the start, for TLS at
                             // once (false: the program generates its own at the first start)
  bool start = true;         // start the program in the constructor
  std::string program = {};  // empty: the build's pmx
  int starts = 5;            // start limit of the start loop
  double pause = 1;          // seconds between an exit and the next start
  pid_t owner = 0;           // the instance ends with this process; 0: the test itself
};

// Parameter file lines that put the appliance at 192.0.2.10/24 with the peer as its gateway
// and its time server (a name would be looked up every 15 s through a peer without DNS).
inline constexpr const char* kSandboxAddress =
    "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\n"
    "ntp_server = 192.0.2.1\n";

// One line of the start loop's record: a start with its KickOff and process id, and its
// exit status once the program has ended (-1 while it runs).
struct SandboxStart {
  int kickOff = -1;
  int pid = 0;
  int status = -1;
};

// A command line word in single quotes, for sh.
inline std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

class Sandbox {
public:
  explicit Sandbox(SandboxOptions options = {}) : opt_(std::move(options)) {
    if (!std::getenv("PMX_SOURCE_DIR")) {
      error_ = "PMX_SOURCE_DIR is not set (CTest sets it; it locates tools/sandbox)";
      return;
    }
    static std::atomic<int> count = 0;
    name_ = opt_.name.empty() ? "t" + std::to_string(getpid()) + "_" + std::to_string(++count)
                              : opt_.name;
    std::string cmd = tool() + " up " + shellQuote(name_) + " --owner " +
                      std::to_string(opt_.owner ? opt_.owner : getpid());
    if (!opt_.dir.empty()) cmd += " --dir " + shellQuote(opt_.dir);
    if (!opt_.root.empty()) cmd += " --root " + shellQuote(opt_.root);
    if (!opt_.product.empty()) cmd += " --product " + shellQuote(opt_.product);
    if (opt_.fresh) cmd += " --fresh";
    if (opt_.staticNet) cmd += " --static-net";
    if (opt_.usb) cmd += " --usb";
    if (opt_.flash) cmd += " --flash";
    if (opt_.cert) cmd += " --cert";
    std::string out;
    if (sh(cmd, &out) != 0) {
      error_ = out;
      return;
    }
    // The instance folder is the last line.
    while (!out.empty() && out.back() == '\n') out.pop_back();
    dir_ = out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
    up_ = true;
    ok_ = !opt_.start || start();
  }

  ~Sandbox() {
    if (up_ && ::testing::Test::HasFailure()) dumpLogs();
    down();
  }

  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Up (and started when asked) without error; else error() has the tool's words.
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

  const std::string& name() const { return name_; }
  // The instance folder: pmx.out, pmx.err, sandbox.log, starts.
  const std::string& dir() const { return dir_; }
  // The program's PMX_ROOT, a short link to the appliance root.
  std::string root() const { return "/run/pmx/" + name_; }
  // An appliance path ("/etc/params.dat") as this process reaches it.
  std::string path(std::string_view absolute) const { return root() + std::string(absolute); }
  std::string appNetns() const { return "pmx-" + name_; }
  std::string peerNetns() const { return "pmx-" + name_ + "-peer"; }

  // Starts the start loop (done by the constructor unless options.start is false).
  bool start() {
    std::string program = opt_.program;
    if (program.empty()) {
      const char* build = std::getenv("PMX_BUILD_DIR");
      if (build) program = std::string(build) + "/pmx";
    }
    std::ostringstream cmd;
    cmd << tool() << " start " << shellQuote(name_) << " --starts " << opt_.starts
        << " --pause " << opt_.pause;
    if (!program.empty()) cmd << " --program " << shellQuote(program);
    std::string out;
    if (sh(cmd.str(), &out) != 0) {
      error_ = out;
      return false;
    }
    return true;
  }

  // Ends the start loop as a power-down does (the program, when it runs, gets SIGTERM) and
  // waits until it is gone: the next start() counts KickOff from 0 again. The namespaces and
  // the root stay. False when the loop was not running or did not end within timeoutMs.
  bool stop(int timeoutMs = 20000) {
    // The tool's record of the loop: "PID START", the start time telling it from a later
    // process with the same id.
    std::string pid, start, stat;
    std::ifstream("/run/pmx-sandbox/" + name_ + "/supervisor") >> pid >> start;
    if (!pid.empty()) std::getline(std::ifstream("/proc/" + pid + "/stat"), stat);
    std::string field;
    if (const size_t end = stat.rfind(") "); end != std::string::npos) {
      std::istringstream fields(stat.substr(end + 2));  // from field 3 on
      for (int i = 3; i <= 22 && fields >> field; ++i) {}
    }
    if (start.empty() || field != start || kill(std::stoi(pid), SIGTERM) != 0) {
      error_ = "stop: the start loop of " + name_ + " is not running";
      return false;
    }
    const bool ended = waitFor(
        [&] {
          std::string out;
          sh(tool() + " status " + shellQuote(name_), &out);
          return out.find("\nstate=ended\n") != std::string::npos;
        },
        timeoutMs);
    if (!ended) error_ = "stop: the start loop of " + name_ + " did not end";
    return ended;
  }

  // A shell command line in the appliance namespace (PMX_ROOT and PMX_SIM set) or in the
  // peer namespace; its exit status.
  int exec(const std::string& command, std::string* output = nullptr) const {
    return sh(tool() + " exec " + shellQuote(name_) + " sh -c " + shellQuote(command),
                    output);
  }
  int peer(const std::string& command, std::string* output = nullptr) const {
    return sh(tool() + " peer " + shellQuote(name_) + " sh -c " + shellQuote(command),
                    output);
  }

  // Writes /etc/params.dat of the appliance root (before the program starts).
  bool writeParams(const std::string& lines) const {
    std::ofstream f(path("/etc/params.dat"));
    f << lines;
    return bool(f.flush());
  }

  // Runs a peer command until it succeeds (the program is still starting); false after
  // timeoutMs.
  bool waitPeer(const std::string& command, int timeoutMs = 20000) const {
    return waitFor([&] { return peer(command + " >/dev/null 2>&1") == 0; }, timeoutMs);
  }

  // The start loop's record so far.
  std::vector<SandboxStart> starts() const {
    std::vector<SandboxStart> out;
    std::istringstream in(readFile("starts"));
    std::string word;
    int kick, value;
    while (in >> word) {
      if (word == "start" && in >> kick >> value) {
        out.push_back({kick, value, -1});
      } else if (word == "exit" && in >> kick >> value) {
        if (!out.empty() && out.back().kickOff == kick) out.back().status = value;
      } else {
        std::getline(in, word);
      }
    }
    return out;
  }

  // Whether the start loop has ended (start limit, another exit status, or stopped).
  bool halted() const { return readFile("starts").find("halt ") != std::string::npos; }

  // Waits until `count` starts are recorded and, with `ended`, the last of them has exited.
  bool waitStarts(size_t count, bool ended = false, int timeoutMs = 20000) const {
    return waitFor(
        [&] {
          auto s = starts();
          return s.size() >= count && (!ended || s[count - 1].status >= 0);
        },
        timeoutMs);
  }
  bool waitHalted(int timeoutMs = 20000) const {
    return waitFor([&] { return halted(); }, timeoutMs);
  }

  // A file of the instance folder ("pmx.err"), empty when missing.
  std::string readFile(const std::string& name) const { return slurp(dir_ + "/" + name); }

  // Stops the program and removes the instance; true when it is gone. Repeatable.
  bool down(int graceSeconds = 10) {
    if (!up_) return true;
    std::string out;
    int status = sh(
        tool() + " down " + shellQuote(name_) + " --grace " + std::to_string(graceSeconds), &out);
    bool gone = status == 0;
    if (!gone) error_ = "down: status " + std::to_string(status) + "\n" + out;
    up_ = !gone;
    return gone;
  }

  static std::string tool() {
    const char* src = std::getenv("PMX_SOURCE_DIR");
    return shellQuote(std::string(src ? src : ".") + "/tools/sandbox");
  }

  // True once pred holds, false after timeoutMs. A look often starts a process (a peer command,
  // a control-socket client), so the pause between looks grows with the time waited: a tenth of
  // it, from 20 ms to a second. A short wait ends soon after its event, a long one costs little.
  template <class Pred>
  static bool waitFor(Pred pred, int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return false;
      const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(now - start) / 10;
      std::this_thread::sleep_for(std::clamp(pause, std::chrono::milliseconds(20), std::chrono::milliseconds(1000)));
    }
    return true;
  }

private:
  void dumpLogs() const {
    for (const char* f : {"sandbox.log", "pmx.err", "pmx.out"}) {
      std::string text = readFile(f);
      if (text.size() > 4000) text = "..." + text.substr(text.size() - 4000);
      std::fprintf(stderr, "--- %s/%s\n%s", dir_.c_str(), f, text.c_str());
    }
  }

  SandboxOptions opt_;
  std::string name_;
  std::string dir_;
  std::string error_;
  bool up_ = false;
  bool ok_ = false;
};

// The program an integration test runs: the asan flavour's build at `asan` when it exists
// (AddressSanitizer and UBSan), else "" for the plain build's, with a note.
inline std::string asanProgram(const std::string& asan) {
  if (!asan.empty() && access(asan.c_str(), X_OK) == 0) return asan;
  std::fprintf(stderr, "note: no %s; the plain build's program runs\n", asan.c_str());
  return "";
}

// Whether a program's standard error holds a sanitizer's report.
inline bool hasSanitizerReport(const std::string& err) {
  for (const char* report : {"AddressSanitizer", "runtime error:", "LeakSanitizer"})
    if (err.find(report) != std::string::npos) return true;
  return false;
}

// A command in the peer namespace, run in the background until it ends.
class PeerCommand {
public:
  PeerCommand(const Sandbox& sb, std::string command)
      : thread_([this, &sb, command] {
          status_ = sb.peer(command, &output_);
          done_ = true;
        }) {}
  ~PeerCommand() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }
  // Waits for the end: the command's output.
  std::string output() {
    if (thread_.joinable()) thread_.join();
    return output_;
  }
  int status() {
    output();
    return status_;
  }

private:
  std::string output_;
  int status_ = -1;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace pmxtest
