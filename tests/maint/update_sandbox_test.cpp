// The update of the program in the sandbox, product 353, with its flash partition on a loop
// device: images and packages from tools/mkimage go in through the control channel's
// "update PATH" (the update page's and the update mail's way in) or through the update page
// with curl from the peer namespace (update_page.py), and the partition, the root's files, the
// display journal and the start loop's record are read from outside.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using pmxtest::shellQuote;

// One sandbox instance of product 353 with a flash partition, started by the constructor;
// control() speaks the control channel, and finished() polls its status until the update ends.
class Appliance {
public:
  // Created unstarted, so the address parameters are written before start() runs.
  Appliance() : sb_({.product = "353", .flash = true, .start = false, .starts = 1}) {
    // Without a sandbox, ready_ stays false and error() gives the reason to the test's ASSERT.
    if (!sb_.ok()) return;
    sb_.writeParams(pmxtest::kSandboxAddress);
    // The banner comes after the front panel is open, so the update's "DL" reaches the display.
    ready_ = sb_.start() && pmxtest::Sandbox::waitFor(
                                [&] {
                                  // The control reply must also begin with "state=", so the socket
                                  // is known to answer, not just the banner shown.
                                  return sb_.readFile("pmx.out").find("Master running") != std::string::npos &&
                                         control("update").find("state=") == 0;
                                },
                                30000);
  }

  bool ready() const { return ready_; }
  std::string error() const { return sb_.error(); }
  pmxtest::Sandbox& sandbox() { return sb_; }

  // A reply of the control channel, asked straight through its socket (polled often: the
  // finished state shows for the three seconds before the restart).
  std::string control(const std::string& line) {
    // One connection per request: the line goes out, the write half is shut to end the request,
    // and everything read until the server closes is the reply. A failed connect or write leaves
    // the reply empty.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sb_.path("/sim/usb.sock").c_str());
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        write(fd, (line + "\n").data(), line.size() + 1) == ssize_t(line.size() + 1)) {
      shutdown(fd, SHUT_WR);
      char buf[4096];
      for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
    }
    close(fd);
    return reply;
  }
  // Makes the image ARGS at the appliance path /tmp/NAME and hands it to the update.
  std::string update(const std::string& name, const std::string& args) {
    const std::string path = sb_.path("/tmp/" + name);
    // The first word of ARGS is mkimage's command and the rest follows the output path: "image
    // --type fpga --fill 5000" runs mkimage image PATH --type fpga --fill 5000.
    EXPECT_EQ(pmxtest::sh("python3 " + source() + "/tools/mkimage " + args.substr(0, args.find(' ')) +
                                " " + shellQuote(path) + args.substr(args.find(' '))),
              0);
    // The channel gets the appliance's own path, not the host one.
    return control("update /tmp/" + name);
  }
  // The status line once the update has ended: in state 1, or in state 5 until the restart
  // (read as 5 also once the finished task is gone, state 6, with the restart under way).
  std::string finished() {
    std::string status;
    pmxtest::Sandbox::waitFor(
        [&] {
          status = control("update");
          // A state 6 line is rewritten as state 5: the fields after "state=6 " through the first
          // newline stay, and the waiting text follows. In "state=6 error=0 done=100 text=x\n" the
          // newline is at 31, so substr(8, 24) keeps characters 8 to 31.
          if (status.find("state=6 ") == 0)
            status = "state=5 " + status.substr(8, status.find('\n') - 7) + "Waiting for Restart\n";
          // Only state 1 or 5 ends the wait; after 30 s the last reply is returned, so a stuck
          // update fails the caller's comparison.
          return status.find("state=1 ") == 0 || status.find("state=5 ") == 0;
        },
        30000);
    return status;
  }

  // The appliance's /dev/mtdblock2 is a symlink to the host's loop device, which cmp, sha256sum
  // and blockdev then use.
  std::string device() const { return fs::read_symlink(sb_.path("/dev/mtdblock2")).string(); }
  std::string sha256(const std::string& path) const {
    std::string out;
    pmxtest::sh("sha256sum " + shellQuote(path), &out);
    return out.substr(0, 64);
  }
  std::string starts() const { return sb_.readFile("starts"); }

  static std::string source() { return std::getenv("PMX_SOURCE_DIR"); }

private:
  pmxtest::Sandbox sb_;
  bool ready_ = false;
};

// A 1 MiB firmware image ends at 100 percent, the program halts, the image leads the partition and
// the display journal shows DL.
TEST(UpdateSandbox, FirmwareImageIntoThePartitionThenColdRestart) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  const std::string device = a.device();
  EXPECT_EQ(a.update("fw.img", "image --type fw --fill 1048576 --compat-id 0xffffffff --compat-level 3"),
            "validate 0\nstarted\n");
  EXPECT_EQ(a.finished(), "state=5 error=0 done=100 text=firmware ffffffff.3\nWaiting for Restart\n");
  ASSERT_TRUE(a.sandbox().waitHalted(30000)) << a.starts();
  // Restart mode 2, as update_test expects after a firmware image; the FPGA test's halt shows 0
  // instead.
  EXPECT_NE(a.starts().find("exit 0 2\n"), std::string::npos) << a.starts();
  const std::string image = a.sandbox().path("/tmp/fw.img");
  // Only the image's length is compared, since the rest of the 2 MiB partition is no part of it.
  EXPECT_EQ(pmxtest::sh("cmp -n " + std::to_string(fs::file_size(image)) + " " + shellQuote(image) + " " +
                              device),
            0);
  std::ifstream journal(a.sandbox().path("/sim/gpio.log"));
  const std::string log((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("display DL"), std::string::npos);
}

// 1900000 bytes, just under the partition's 2097152, go in through the update page from the peer
// namespace, followed by the same halt and partition checks.
TEST(UpdateSandbox, ImageThroughTheUpdatePageOnceOfTwoUploadsThenRestart) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  const std::string image = a.sandbox().path("/tmp/page.img");
  ASSERT_EQ(pmxtest::sh("python3 " + Appliance::source() + "/tools/mkimage image " + shellQuote(image) +
                              " --type fw --fill 1900000 --compat-id 0xffffffff --compat-level 3"),
            0);
  // Polled until curl -f fetches the page without an HTTP error, so the upload doesn't race the
  // web server's start.
  ASSERT_TRUE(a.sandbox().waitPeer("curl -sf -o /dev/null http://192.0.2.10/maintenance/update.html", 30000));
  std::string out;
  EXPECT_EQ(a.sandbox().peer("python3 " + Appliance::source() + "/tests/maint/update_page.py " + shellQuote(image),
                             &out),
            0)
      << out;
  ASSERT_TRUE(a.sandbox().waitHalted(30000)) << a.starts();
  EXPECT_NE(a.starts().find("exit 0 2\n"), std::string::npos) << a.starts();
  EXPECT_EQ(pmxtest::sh("cmp -n " + std::to_string(fs::file_size(image)) + " " + shellQuote(image) + " " +
                              a.device()),
            0);
}

// The FPGA image finishes with nothing done and restart mode 0, and the partition's hash is
// unchanged.
TEST(UpdateSandbox, FpgaImageWritesNothing) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  const std::string before = a.sha256(a.device());
  EXPECT_EQ(a.update("fpga.img", "image --type fpga --fill 5000"), "validate 0\nstarted\n");
  EXPECT_EQ(a.finished(), "state=5 error=0 done=0 text=fpga image info not supported\nWaiting for Restart\n");
  ASSERT_TRUE(a.sandbox().waitHalted(30000));
  EXPECT_NE(a.starts().find("exit 0 0\n"), std::string::npos) << a.starts();
  EXPECT_EQ(a.sha256(a.device()), before);
  // Down detaches the loop device from the instance's image.
  const std::string device = a.device(), dir = a.sandbox().dir();
  ASSERT_TRUE(a.sandbox().down());
  // For /dev/loop7 this reads /sys/block/loop7/loop/backing_file. Once the device is detached the
  // file is missing, file stays empty and find gives npos.
  std::ifstream backing("/sys/block/" + device.substr(device.rfind('/') + 1) + "/loop/backing_file");
  std::string file;
  std::getline(backing, file);
  EXPECT_EQ(file.find(dir), std::string::npos) << file;
}

// A zlib-style CRC fails with 7, while an oversized image, a read-only device and a missing node
// fail with 101. The partition stays as it was and the program keeps running.
TEST(UpdateSandbox, FailuresLeaveThePartitionAndRestartNothing) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  const std::string device = a.device();
  const std::string before = a.sha256(device);
  const std::string fw = "image --type fw --compat-level 3 --fill ";
  // --crc zlib applies both inversions, which update_test shows is rejected with error 7.
  EXPECT_EQ(a.update("zlib.img", fw + "100000 --crc zlib"), "validate 0\nstarted\n");
  EXPECT_EQ(a.finished().substr(0, 16), "state=1 error=7 ");
  // 3 MiB on a partition of 2.
  EXPECT_EQ(a.update("big.img", fw + "3145728"), "validate 0\nstarted\n");
  EXPECT_EQ(a.finished().substr(0, 18), "state=1 error=101 ");
  ASSERT_EQ(pmxtest::sh("blockdev --setro " + device), 0);
  EXPECT_EQ(a.update("ro.img", fw + "100000"), "validate 0\nstarted\n");
  // The second line is updateStateText's failed text for state 1.
  EXPECT_EQ(a.finished(), "state=1 error=101 done=0 text=firmware ffffffff.3\nError:101 Done:0\n");
  fs::remove(a.sandbox().path("/dev/mtdblock2"));
  EXPECT_EQ(a.update("gone.img", fw + "100000"), "validate 0\nstarted\n");
  EXPECT_EQ(a.finished().substr(0, 18), "state=1 error=101 ");
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.sandbox().path("/dev/mtdblock2"))));
  EXPECT_EQ(a.sha256(device), before);
  EXPECT_EQ(a.starts().find("exit"), std::string::npos) << a.starts();
  // No restart mode was left behind: a stop exits 0.
  ASSERT_TRUE(a.sandbox().stop());
  EXPECT_NE(a.starts().find("exit 0 0\n"), std::string::npos) << a.starts();
  const std::string err = a.sandbox().readFile("pmx.err");
  // The device goes back writable with the instance.
  ASSERT_TRUE(a.sandbox().down());
  std::string readOnly;
  pmxtest::sh("blockdev --getro " + device, &readOnly);
  EXPECT_EQ(readOnly, "0\n");
  EXPECT_NE(err.find("mtdblock2: read-only"), std::string::npos) << err;
  EXPECT_NE(err.find("mtdblock2: smaller than the image"), std::string::npos) << err;
}

// Nine members go in: a directory, four files, a FIFO, a character device, a symlink and a hard
// link. After the halt with status 1, the flash holds what each kind allows.
TEST(UpdateSandbox, SoftwarePackageInstalledAtTheStop) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  auto& sb = a.sandbox();
  const std::string cramfs = sb.dir() + "/member.cramfs";
  std::ofstream(cramfs) << std::string(3000, 'c');
  const std::string payload = sb.dir() + "/package.tar";
  ASSERT_EQ(pmxtest::sh("python3 " + Appliance::source() + "/tools/mkimage package " + shellQuote(payload) +
                              " dir:/flash/www/:mode=0755 file:/flash/www/index.html:text=index"
                              " file:/flash/pmx.cramfs:data=@" + shellQuote(cramfs) +
                              " file:/flash/lib/libx.so:text=lib file:/flash/library/x:text=x"
                              " fifo:/flash/www/fifo chr:/flash/www/tty"
                              " sym:/flash/www/link:target=index.html"
                              " hard:/flash/www/hard:target=/flash/www/index.html"),
            0);
  EXPECT_EQ(a.update("sw.img", "image --type sw --compat-id 0x1c0 --software-id 1 --payload " + payload),
            "validate 0\nstarted\n");
  EXPECT_EQ(a.finished().substr(0, 16), "state=5 error=0 ");
  ASSERT_TRUE(sb.waitHalted(30000));
  EXPECT_NE(sb.starts().back().status, -1);
  EXPECT_EQ(sb.starts().back().status, 1) << a.starts();
  const std::string flash = sb.path("/flash");
  // 0755, despite the process umask of 0077 that the next test reads.
  EXPECT_EQ(fs::status(flash + "/www").permissions(), fs::perms(0755));
  EXPECT_EQ(pmxtest::sh("test -p " + flash + "/www/fifo"), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(flash + "/www/tty")));
  EXPECT_TRUE(fs::equivalent(flash + "/www/hard", flash + "/www/index.html"));
  EXPECT_EQ(fs::read_symlink(flash + "/www/link"), "index.html");
  // /flash/lib/ members go to /tmp/lib, while /flash/library/x, which shares only the prefix
  // /flash/lib, stays in the flash.
  EXPECT_TRUE(fs::exists(sb.path("/tmp/lib/libx.so")));
  EXPECT_FALSE(fs::exists(flash + "/lib"));
  EXPECT_TRUE(fs::exists(flash + "/library/x"));
  EXPECT_EQ(pmxtest::sh("cmp " + shellQuote(cramfs) + " " + flash + "/pmx.cramfs"), 0);
  // 128 header bytes plus 512 per member: nine members here, and three in update_test's record of
  // 128 + 3 * 512.
  EXPECT_EQ(fs::file_size(flash + "/software.bin"), 128u + 9 * 512);
  EXPECT_EQ(pmxtest::sh("cmp -n 128 " + flash + "/software.bin " + sb.path("/tmp/sw.img")), 0);
}

// Members aimed outside /flash are refused or fail, the update ends in state 1, and nothing
// outside changes.
TEST(UpdateSandbox, HostilePackageReachesNothingOutside) {
  Appliance a;
  ASSERT_TRUE(a.ready()) << a.error();
  auto& sb = a.sandbox();
  // A sentinel folder beside the root, which the root's /flash reaches as ../../sentinel.
  const std::string sentinel = sb.dir() + "/sentinel";
  fs::create_directories(sentinel);
  std::ofstream(sentinel + "/keep") << "sentinel";
  // Hashes of every file plus the folder's listing, so a new file, a changed file or a changed
  // permission shows up.
  const std::string sums = "cd " + shellQuote(sentinel) + " && find . -type f | sort | xargs sha256sum; ls -la";
  std::string before, after;
  pmxtest::sh(sums, &before);
  const std::string payload = sb.dir() + "/hostile.tar";
  ASSERT_EQ(pmxtest::sh("python3 " + Appliance::source() + "/tools/mkimage package " + shellQuote(payload) +
                              " file:/etc/evil:text=evil file:/flash/../../sentinel/evil:text=evil"
                              " sym:/flash/s:target=" + shellQuote(sentinel) + " file:/flash/s/f:text=evil"
                              " hard:/flash/h:target=" + shellQuote(sentinel + "/keep") +
                              " file:/flash/h:text=evil file:/flash/long:text=short:size=100000"),
            0);
  EXPECT_EQ(a.update("hostile.img", "image --type sw --compat-id 0x1c0 --software-id 1 --payload " + payload),
            "validate 0\nstarted\n");
  // Refused members (7) and a create that met the link (101): the update failed.
  EXPECT_EQ(a.finished().substr(0, 14), "state=1 error=");
  pmxtest::sh(sums, &after);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(fs::exists(sb.path("/etc/evil")));
  const std::string err = sb.readFile("pmx.err");
  // A missing line is printed together with the whole log.
  for (const char* line : {"Refused tar member /etc/evil\n", "Refused tar member /flash/../../sentinel/evil\n",
                           "Refused tar member /flash/h: link to ", "mkfifo/open(/flash/s/f)",
                           "/flash/long: cut short by"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(a.starts().find("exit"), std::string::npos) << a.starts();
  // The process umask is the start-up's still.
  std::string status;
  // The pmx file under /run/pmx-sandbox names the program's pid, whose /proc status gives the
  // umask.
  pmxtest::sh("grep Umask /proc/$(cat /run/pmx-sandbox/" + sb.name() + "/pmx)/status", &status);
  EXPECT_EQ(status, "Umask:\t0077\n");
}

}  // namespace
