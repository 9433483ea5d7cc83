// The /romfs image on real loop devices, in a private mount namespace. The
// appliance's cramfs is stood in for by ext2 (this kernel has no cramfs).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/loop.h>
#include <map>
#include <optional>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

#include "child.h"
#include "files.h"
#include "core/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

using pmxtest::slurp;
using pmxtest::spill;

// The file a loop device is bound to, "" when it is free.
std::string backingFile(int n) {
  std::string s = slurp("/sys/block/loop" + std::to_string(n) + "/loop/backing_file");
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class Romfs : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices and mounts";
    // Loop devices are the host's, not the namespace's: parallel test processes
    // take turns, so that each gets the device it found free.
    lockFd = open("/tmp/pmx-loop-tests.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    root = temp.emplace("pmx-romfs.").path();
    for (const char* d : {"flash", "tmp", "romfs", "images"}) fs::create_directories(at(d));
    platform::setRoot(root);
    setRomfsType("ext2");
  }

  void TearDown() override {
    if (root.empty()) {
      if (lockFd >= 0) close(lockFd);
      return;
    }
    unmountRomfs();
    while (umount2(at("romfs").c_str(), MNT_DETACH) == 0) {
    }
    umount2(at("flash").c_str(), MNT_DETACH);
    // Whatever is still bound to a file of this test, and nothing else.
    for (int n : boundHere()) loopDetach(("/dev/loop" + std::to_string(n)).c_str());
    EXPECT_TRUE(boundHere().empty());
    platform::setRoot("/");
    temp.reset();
    close(lockFd);
  }

  std::string at(const std::string& name) const { return root + "/" + name; }

  std::vector<int> boundHere() const {
    std::vector<int> out;
    for (const auto& e : fs::directory_iterator("/sys/block")) {
      const std::string name = e.path().filename();
      if (name.rfind("loop", 0) != 0) continue;
      const int n = atoi(name.c_str() + 4);
      if (backingFile(n).rfind(root + "/", 0) == 0) out.push_back(n);
    }
    return out;
  }

  // What `losetup -a` lists of this test's files.
  std::string listedHere() const {
    Child c({tool("losetup"), "-a"});
    c.wait(10s);
    std::string out;
    for (const auto& line : linesWith(c.out(), root + "/")) out += line + "\n";
    return out;
  }

  int freeLoop() const {
    Child c({tool("losetup"), "-f"});
    EXPECT_EQ(c.wait(10s), 0) << c.err();
    const std::string out = c.out();
    const auto pos = out.find("/dev/loop");
    return pos == std::string::npos ? -1 : atoi(out.c_str() + pos + 9);
  }

  // An ext2 image of kb KB holding the given files.
  std::string makeImage(const std::string& path, const std::map<std::string, std::string>& files,
                        int kb) const {
    const std::string content = at("images/content");
    fs::remove_all(content);
    fs::create_directories(content);
    for (const auto& [name, bytes] : files) spill(content + "/" + name, bytes);
    Child c({tool("mkfs.ext2"), "-q", "-F", "-b", "1024", "-d", content, path, std::to_string(kb)});
    EXPECT_EQ(c.wait(30s), 0) << c.err();
    return slurp(path);
  }

  std::optional<pmxtest::TempDir> temp;
  std::string root;
  int lockFd = -1;
};

TEST_F(Romfs, MountsFromTheFreeLoopDeviceAndDetachesOnUnmount) {
  const std::string image = at("flash/pmx.cramfs");
  makeImage(image, {{"usb.ids", "0001 Vendor\n"}}, 256);
  const int n = freeLoop();
  ASSERT_GE(n, 0);
  setLoopCounter(n);

  ASSERT_TRUE(mountRomfs());
  EXPECT_EQ(slurp(at("romfs/usb.ids")), "0001 Vendor\n");
  EXPECT_EQ(backingFile(n), image);
  EXPECT_NE(listedHere(), "");
  unmountRomfs();
  EXPECT_FALSE(fs::exists(at("romfs/usb.ids")));
  EXPECT_EQ(listedHere(), "");

  // The next attempt takes the next device.
  if (!backingFile(n + 1).empty()) GTEST_SKIP() << "/dev/loop" << n + 1 << " is in use by another";
  if (int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC); control >= 0) {
    ioctl(control, LOOP_CTL_ADD, n + 1);  // fails harmlessly when it exists
    close(control);
  }
  ASSERT_TRUE(mountRomfs());
  EXPECT_EQ(backingFile(n + 1), image);
  EXPECT_EQ(slurp(at("romfs/usb.ids")), "0001 Vendor\n");
  unmountRomfs();
  EXPECT_EQ(listedHere(), "");
}

TEST_F(Romfs, AFailedMountLeavesNoDeviceBound) {
  spill(at("flash/pmx.cramfs"), std::string(64 * 1024, 'x'));  // no file system
  const int n = freeLoop();
  ASSERT_GE(n, 0);
  setLoopCounter(n);
  EXPECT_FALSE(mountRomfs());
  EXPECT_EQ(backingFile(n), "");
  EXPECT_EQ(listedHere(), "");
}

TEST_F(Romfs, TheRetryLeavesADeviceItCouldNotTakeAlone) {
  // The device the counter points at is held by someone else.
  makeImage(at("flash/pmx.cramfs"), {{"a", "a"}}, 256);
  const std::string other = at("images/other.img");
  spill(other, std::string(64 * 1024, '\0'));
  const int n = freeLoop();
  ASSERT_GE(n, 0);
  ASSERT_TRUE(loopAttach(("/dev/loop" + std::to_string(n)).c_str(), other.c_str(), 0));
  setLoopCounter(n);
  EXPECT_FALSE(mountRomfs());
  unmountRomfs();  // main's clean-up before its second attempt
  EXPECT_EQ(backingFile(n), other);
}

struct WaitingCase {
  const char* name;
  const char* flashSize;
  bool fits;
};
void PrintTo(const WaitingCase& c, std::ostream* os) { *os << c.name; }

class RomfsWaitingImage : public Romfs, public ::testing::WithParamInterface<WaitingCase> {};

TEST_P(RomfsWaitingImage, IsInstalledOnlyWhenItFits) {
  const std::string oldImage = makeImage(at("images/old"), {{"version", "old\n"}}, 192);
  const std::string newImage = makeImage(at("images/new"), {{"version", "new\n"}}, 320);
  const std::string options = std::string("size=") + GetParam().flashSize;
  ASSERT_EQ(mount("tmpfs", at("flash").c_str(), "tmpfs", 0, options.c_str()), 0);
  spill(at("flash/pmx.cramfs"), oldImage);
  spill(at("flash/live.cramfs"), "older");
  spill(at("tmp/tmp.cramfs"), newImage);
  const int n = freeLoop();
  ASSERT_GE(n, 0);
  setLoopCounter(n);

  ASSERT_TRUE(mountRomfs());
  if (GetParam().fits) {
    EXPECT_EQ(slurp(at("flash/pmx.cramfs")), newImage);
    EXPECT_FALSE(fs::exists(at("tmp/tmp.cramfs")));
    EXPECT_EQ(slurp(at("romfs/version")), "new\n");
  } else {
    EXPECT_EQ(slurp(at("flash/pmx.cramfs")), oldImage);
    EXPECT_EQ(slurp(at("tmp/tmp.cramfs")), newImage);
    EXPECT_EQ(slurp(at("romfs/version")), "old\n");
  }
  // The older image goes, and no partial copy stays.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(at("flash"))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pmx.cramfs"});
}

INSTANTIATE_TEST_SUITE_P(Flash, RomfsWaitingImage,
                         ::testing::Values(WaitingCase{"TooSmall", "256k", false},
                                           WaitingCase{"WithRoom", "1m", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Romfs, UnmountInstallsTheWaitingImageForTheNextMount) {
  makeImage(at("flash/pmx.cramfs"), {{"version", "old\n"}}, 256);
  setLoopCounter(freeLoop());
  ASSERT_TRUE(mountRomfs());
  const std::string newImage = makeImage(at("tmp/tmp.cramfs"), {{"version", "new\n"}}, 256);

  unmountRomfs();
  EXPECT_EQ(slurp(at("flash/pmx.cramfs")), newImage);
  EXPECT_FALSE(fs::exists(at("tmp/tmp.cramfs")));
  EXPECT_EQ(listedHere(), "");

  setLoopCounter(freeLoop());
  ASSERT_TRUE(mountRomfs());
  EXPECT_EQ(slurp(at("romfs/version")), "new\n");
}

// The program itself on the simulated appliance: no loop device, the kernel
// settings under the root, and the waiting image installed.
TEST(RomfsMain, SimulatedStartWritesSettingsAndInstallsTheImage) {
  const pmxtest::TempDir temp("pmx-romfs-main.");
  const std::string root = temp.path();
  for (const char* d : {"flash", "tmp", "romfs", "sim"}) fs::create_directories(root + "/" + d);
  spill(root + "/sim/gpio.conf", "present = 0\n");  // no GPIO driver, no button task
  spill(root + "/flash/pmx.cramfs", "old image");
  spill(root + "/flash/live.cramfs", "older image");
  spill(root + "/tmp/tmp.cramfs", "new image");

  // Up once the USB listener runs (it waits for the ports' power); then stopped.
  Child pmx(inOwnNetwork({std::string(PMX_BUILD_DIR) + "/pmx"}), {"PMX_SIM=1", "PMX_ROOT=" + root});
  ASSERT_TRUE(awaitThread(pmx, "UsbSrvd", 10s)) << pmx.err();
  pmx.signal(SIGTERM);
  EXPECT_EQ(pmx.wait(10s), 0) << pmx.err();
  EXPECT_EQ(slurp(root + "/proc/sys/vm/dirty_expire_centisecs"), "100");
  EXPECT_EQ(slurp(root + "/proc/sys/vm/dirty_writeback_centisecs"), "100");
  EXPECT_EQ(slurp(root + "/flash/pmx.cramfs"), "new image");
  EXPECT_FALSE(fs::exists(root + "/tmp/tmp.cramfs"));
  EXPECT_FALSE(fs::exists(root + "/flash/live.cramfs"));
}

}  // namespace
