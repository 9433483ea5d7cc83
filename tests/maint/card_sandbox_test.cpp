// The memory card of the running program: FAT images made by mkfs.fat go into the sandbox's
// card slot (tools/sandbox card); the events come through the control channel, the display
// codes from the GPIO journal, and the card is checked from outside with fatlabel, blkid,
// fsck.fat and mtools on its loop devices.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "sandbox.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pmxtest::sh;
using pmxtest::Sandbox;
using pmxtest::shellQuote;

namespace {

using pmxtest::slurp;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A command's standard output (its errors go nowhere).
std::string run(const std::string& command) {
  std::string out;
  sh("{ " + command + "; } 2>/dev/null", &out);
  return out;
}

constexpr const char* kParams =
    "ip_addr = 192.0.2.10\nip_mask = 255.255.255.0\nip_gate = 192.0.2.1\nntp_server = 192.0.2.1\n"
    "mailto_1 = ops@example.com\nnoti_dev_1 = on\n";

// The partition of a partitioned image: from sector 2048.
constexpr long kPartitionStart = 2048;

class Card : public testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the sandbox and loop devices";
    dir_ = temp_.emplace("pmx-card.").path();
  }

  // Images: "fat32p" (a DOS partition table, FAT32 from sector 2048), "fat16", "fat12", "zeros".
  std::string image(const std::string& kind) {
    const std::string path = dir_ + "/" + kind + "-" + std::to_string(++images_) + ".img";
    std::string cmd;
    if (kind == "fat32p") {
      const long sectors = 131072;
      cmd = "truncate -s 64M " + path + " && python3 -c " +
            shellQuote("import struct,sys\nf=open(sys.argv[1],'r+b')\nm=bytearray(512)\n"
                       "m[446:462]=struct.pack('<BBBBBBBBII',0,0,0,0,0x0c,0,0,0," +
                       std::to_string(kPartitionStart) + "," + std::to_string(sectors - kPartitionStart) +
                       ")\nm[510:512]=b'\\x55\\xaa'\nf.write(m)") +
            " " + path + " && mkfs.fat -F 32 -s 1 --offset " + std::to_string(kPartitionStart) + " " + path +
            " " + std::to_string((sectors - kPartitionStart) / 2);
    } else if (kind == "fat16") {
      cmd = "mkfs.fat -C -F 16 -s 1 " + path + " 8192";
    } else if (kind == "fat12") {
      cmd = "mkfs.fat -C -F 12 " + path + " 1440";
    } else {
      cmd = "truncate -s 4M " + path;
    }
    std::string out;
    EXPECT_EQ(sh(cmd, &out), 0) << out;
    return path;
  }

  void up(Sandbox& sb) {
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.writeParams(kParams));
  }
  std::string control(Sandbox& sb, const std::string& line) {
    const char* src = std::getenv("PMX_SOURCE_DIR");
    return run("PMX_ROOT=" + sb.root() + " python3 " + std::string(src ? src : ".") + "/tools/usbctl.py " + line);
  }
  std::string events(Sandbox& sb) { return control(sb, "events"); }
  // Ends the wait of Notify's start once it runs (the simulated appliance's Notify clock steps
  // over it): the card's state is posted then.
  void skipMailWait(Sandbox& sb) {
    EXPECT_TRUE(Sandbox::waitFor([&] { return control(sb, "mail skip") == "ok\n"; }, 30000)) << "Notify runs";
  }
  // Waits until the events hold needle; the events then.
  std::string awaitEvent(Sandbox& sb, const std::string& needle, int timeoutMs = 30000) {
    std::string seen;
    Sandbox::waitFor([&] { return (seen = events(sb)).find(needle) != std::string::npos; }, timeoutMs);
    return seen;
  }
  int card(Sandbox& sb, const std::string& args) {
    std::string out;
    const int rc = sh(Sandbox::tool() + " card " + shellQuote(sb.name()) + " " + args, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  // The loop device behind an appliance device node.
  std::string loop(Sandbox& sb, const char* node) { return fs::read_symlink(sb.path(node)).string(); }
  int displayCount(Sandbox& sb, const std::string& code) {
    int n = 0;
    std::istringstream in(slurp(sb.path("/sim/gpio.log")));
    for (std::string line; std::getline(in, line);)
      n += line.find("display " + code) != std::string::npos ? 1 : 0;
    return n;
  }
  // fsck.fat -n over a copy of the file system (a card that is out of the slot).
  int fsck(const std::string& image, long startSector = 0) {
    const std::string copy = dir_ + "/fsck.img";
    run("dd if=" + image + " of=" + copy + " bs=512 skip=" + std::to_string(startSector));
    std::string out;
    const int rc = sh("fsck.fat -n " + copy, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  static std::string label(const std::string& device, const char* tag) {
    return trimmed(run("blkid -p -o value -s " + std::string(tag) + " " + device));
  }
  // A file of the card's file system, read from a copy of the device (mtools would remark
  // on the geometry of a loop device in its output).
  std::string mtype(const std::string& device, const std::string& file) {
    const std::string copy = dir_ + "/mtype.img";
    run("dd if=" + device + " of=" + copy + " bs=1M");
    return run("MTOOLS_SKIP_CHECK=1 mtype -i " + copy + " ::" + file);
  }

  std::optional<pmxtest::TempDir> temp_;
  std::string dir_;
  int images_ = 0;
};

// No card at the start, then a partitioned FAT32 card more than a minute after it: mounted,
// labelled, the parameters and certificates backed up with the status file; out and in again.
TEST_F(Card, PartitionedCardBackupAndRemoval) {
  Sandbox sb({.product = "353", .start = false});
  up(sb);
  ASSERT_TRUE(sb.start()) << sb.error();
  skipMailWait(sb);
  EXPECT_EQ(awaitEvent(sb, "0x1000000", 60000), "0x1000000\t0\t\t\t\t-?-\n") << "missing, once Notify runs";
  EXPECT_GE(displayCount(sb, "E4"), 1);
  for (const char* f : {"/flash/cert_fsrv.pem", "/flash/cert_fpkey.pem", "/flash/5d6e7f80.0"}) {
    std::ofstream(sb.path(f)) << "contents of " << f << "\n";
  }
  const std::string img = image("fat32p");
  // More than a minute after the start on the program's clock (the simulated appliance's tick
  // count jumps ahead): the status file goes onto the card with the backup.
  EXPECT_EQ(control(sb, "ticks skip 60"), "ok\n");
  card(sb, "insert " + img);
  const std::string in = awaitEvent(sb, "0x400000");
  EXPECT_NE(in.find("0x400000\t0\tmvsdio\tSD PMXSD\tPMX353_SD\t-?-\n"), std::string::npos) << in;
  const std::string part = loop(sb, "/dev/mmcblk0p1");
  EXPECT_EQ(trimmed(run("fatlabel " + part)), "PMX353_SD");
  EXPECT_EQ(label(part, "LABEL"), "PMX353_SD");
  EXPECT_EQ(label(part, "LABEL_FATBOOT"), "PMX353_SD");
  {
    const std::string sectors = slurp(part).substr(0, 7 * 512);
    EXPECT_TRUE(sectors.substr(6 * 512, 512) == sectors.substr(0, 512)) << "the backup boot sector";
  }
  ASSERT_TRUE(Sandbox::waitFor([&] { return mtype(part, "PMX353.log").find("##   Name  : PMX353") != std::string::npos; },
                               20000))
      << run("MTOOLS_SKIP_CHECK=1 mdir -i " + part + " ::");
  EXPECT_NE(mtype(part, "PMX353.log").find("##   Serial: 27820200635301"), std::string::npos);
  EXPECT_TRUE(mtype(part, "params.dat") == slurp(sb.path("/etc/params.dat")));
  for (const char* f : {"cert_fsrv.pem", "cert_fpkey.pem", "5d6e7f80.0"})
    EXPECT_EQ(mtype(part, f), slurp(sb.path(std::string("/flash/") + f))) << f;
  for (const char* f : {"cert_pkey.pem", "cert_srv.pem"})
    EXPECT_NE(mtype(part, f).find("not found"), std::string::npos) << f << " stays on the device";

  const int e4 = displayCount(sb, "E4");
  card(sb, "remove");
  EXPECT_NE(awaitEvent(sb, "0x800000").find("0x800000\t0\tmvsdio\tSD PMXSD\tPMX353_SD\t-?-\n"), std::string::npos);
  EXPECT_GT(displayCount(sb, "E4"), e4);
  ASSERT_TRUE(Sandbox::waitFor([&] { return run("losetup -j " + img).empty(); }, 10000)) << "unmounted and detached";
  fsck(img, kPartitionStart);

  control(sb, "events clear");
  card(sb, "insert " + img);
  EXPECT_NE(awaitEvent(sb, "0x400000").find("PMX353_SD"), std::string::npos) << "mounted again";
}

// Cards without a partition table, a write-protected one and one that is no FAT file system,
// one after the other: each gives exactly one event.
TEST_F(Card, BareReadOnlyAndUnusableCards) {
  Sandbox sb({.product = "353", .start = false});
  up(sb);
  ASSERT_TRUE(sb.start()) << sb.error();
  skipMailWait(sb);
  ASSERT_NE(awaitEvent(sb, "0x1000000", 60000).find("0x1000000"), std::string::npos);
  struct Case {
    const char* kind;
    const char* options;
    const char* event;  // the one event line's start
    const char* code;   // a display code shown, or ""
  } cases[] = {
      {"fat16", "", "0x400000\t0\tmvsdio\tSD PMXSD\tPMX353_SD\t", ""},
      {"fat12", "", "0x400000\t0\tmvsdio\tSD PMXSD\tPMX353_SD\t", ""},
      {"fat16", " --ro", "0x4000000\t0\tmvsdio\tSD PMXSD\t\t", "E3"},
      {"zeros", "", "0x2000000\t0\tmvsdio\tSD PMXSD\t\t", "E2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + c.options);
    const std::string img = image(c.kind);
    const std::string before = slurp(img);
    const int shown = c.code[0] ? displayCount(sb, c.code) : 0;
    control(sb, "events clear");
    card(sb, "insert " + img + c.options);
    awaitEvent(sb, "0x");
    std::this_thread::sleep_for(2s);  // a second event would be there by now
    const std::string seen = events(sb);
    EXPECT_EQ(seen.rfind(c.event, 0), 0u) << seen;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), '\n'), 1) << seen;
    if (c.code[0]) {
      EXPECT_GT(displayCount(sb, c.code), shown);
    }
    const std::string whole = loop(sb, "/dev/mmcblk0");
    if (std::string(c.event).find("PMX353_SD") != std::string::npos) {
      EXPECT_EQ(label(whole, "LABEL"), "PMX353_SD");
      EXPECT_EQ(label(whole, "LABEL_FATBOOT"), "PMX353_SD");
    }
    card(sb, "remove");
    awaitEvent(sb, "0x800000");
    ASSERT_TRUE(Sandbox::waitFor([&] { return run("losetup -j " + img).empty(); }, 10000));
    if (std::string(c.kind) != "zeros") fsck(img);
    if (std::string(c.options) == " --ro" || std::string(c.kind) == "zeros") {
      EXPECT_TRUE(slurp(img) == before) << "the card is unchanged";
    }
  }
}

// A card in the slot at the first start configures the device; the same card inserted later
// restores nothing.
TEST_F(Card, RestoreAtColdStartOnly) {
  const std::string img = image("fat16");
  const std::string cardParams = dir_ + "/params.dat";
  std::ofstream(cardParams) << kParams << "sys_contact = restored-from-card\n";
  std::ofstream(dir_ + "/cert_fsrv.pem") << "card certificate\n";
  std::ofstream(dir_ + "/cert_fpkey.pem") << "card key\n";
  ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -i " + img + " " + cardParams + " " + dir_ + "/cert_fsrv.pem " +
                     dir_ + "/cert_fpkey.pem ::"),
            0);
  Sandbox sb({.product = "353", .start = false});
  up(sb);
  card(sb, "insert " + img);
  ASSERT_TRUE(sb.start()) << sb.error();
  ASSERT_TRUE(Sandbox::waitFor(
      [&] { return control(sb, "param sys_contact") == "sys_contact = restored-from-card\n"; }, 30000))
      << control(sb, "param sys_contact");
  ASSERT_TRUE(Sandbox::waitFor(
      [&] { return slurp(sb.path("/etc/params.dat")).find("restored-from-card") != std::string::npos; }, 10000));
  const std::string whole = loop(sb, "/dev/mmcblk0");
  EXPECT_NE(mtype(whole, "params.dat").find("sys_contact = restored-from-card"), std::string::npos);
  EXPECT_EQ(slurp(sb.path("/flash/cert_fsrv.pem")), "card certificate\n");
  EXPECT_EQ(slurp(sb.path("/flash/cert_fpkey.pem")), "card key\n");

  skipMailWait(sb);
  ASSERT_NE(awaitEvent(sb, "0x400000", 60000).find("0x400000"), std::string::npos);
  card(sb, "remove");
  awaitEvent(sb, "0x800000");
  ASSERT_TRUE(Sandbox::waitFor([&] { return run("losetup -j " + img).empty(); }, 10000));
  std::ofstream(cardParams) << kParams << "sys_contact = another-card\n";
  ASSERT_EQ(sh("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + img + " " + cardParams + " ::"), 0);
  control(sb, "events clear");
  card(sb, "insert " + img);
  awaitEvent(sb, "0x400000");
  EXPECT_EQ(control(sb, "param sys_contact"), "sys_contact = restored-from-card\n");
}

}  // namespace
