/*
 * Unit tests of the update task, run in a temporary appliance root where setPartitionOpener points
 * the flash partition at a 2 MiB file of 0xff bytes and counts its opens. The update() helper
 * validates an image, starts it and polls the shared updateStatus until the update fails or waits
 * for its restart. The tests cover validateUpdateFile's result codes and its reset of a failed
 * state, and updateStateText for each state and buffer size. They also check that firmware is
 * written whole with restart mode 2, and that failures leave the partition and restart mode as
 * they were. Further cases cover FPGA and serboard images that open nothing, a single winner of
 * two starts, and software packages unpacked with their software.bin record.
 */
#include "maint/update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/process.h"
#include "params/ptable.h"
#include "update_fixture.h"

namespace {

using pmxtest::ImageSpec;
using pmxtest::makeImage;
using pmxtest::Tar;
namespace fs = std::filesystem;

// 2 << 20 is 2097152 bytes, 2 MiB.
constexpr uint64_t kPartitionSize = 2 << 20;

// The display code of a run publishes itself in a parameter: the table goes at the end.
class ParameterTable : public testing::Environment {
public:
  void TearDown() override { ptable::destroyAll(); }
};
const auto* const parameterTable = testing::AddGlobalTestEnvironment(new ParameterTable);

// The partition stand-in: a file of the root, and how often it was opened.
std::string partitionPath;
// Atomic because the update keeps running after startFirmwareUpdate returns, while the test thread
// reads the count.
std::atomic<int> partitionOpens{0};

int openTestPartition(uint64_t) {
  ++partitionOpens;
  // There is no O_TRUNC, so the file keeps its 2 MiB and the bytes beyond the image stay 0xff.
  return open(partitionPath.c_str(), O_WRONLY | O_CLOEXEC);
}

// Every write to /dev/full fails with ENOSPC, so the writing step itself fails, with error 101.
int openFullPartition(uint64_t) {
  ++partitionOpens;
  return open("/dev/full", O_WRONLY | O_CLOEXEC);
}

class UpdateTask : public pmxtest::UpdateRoot {
protected:
  // updateStatus and restartMode are process-wide, and a previous test leaves them at restart, so
  // each test starts idle with mode 0 and a fresh partition file.
  void SetUp() override {
    UpdateRoot::SetUp();
    updateStatus.state = UPDATE_IDLE;
    restartMode = 0;
    partitionPath = (root_ / "partition").string();
    write(partitionPath, std::string(kPartitionSize, '\xff'));
    partitionOpens = 0;
    setPartitionOpener(openTestPartition);
  }
  void TearDown() override {
    setPartitionOpener(nullptr);
    UpdateRoot::TearDown();
  }

  // Checks and runs the image as the update page does, without the restart; the state at
  // the end (6 once the finished task is gone).
  int update(const std::string& image, void (*afterCheck)(int fd) = nullptr) {
    const int fd = pmxtest::openBytes(image);
    EXPECT_EQ(validateUpdateFile(fd), 0);
    // afterCheck runs between the check and the start, so a case can change a file that was
    // already validated.
    if (afterCheck) afterCheck(fd);
    EXPECT_GT(startFirmwareUpdate(fd, false), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int state;
    // Polls every 5 ms for the failed or the waiting-for-restart state, 30 s at most; after a
    // time-out the state reached is returned and fails the caller's comparison.
    while ((state = updateStatus.state.load()) != UPDATE_FAILED && state != UPDATE_RESTART &&
           std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return state;
  }
  std::string text() const {
    char t[128];
    updateStatus.text(t, sizeof t);
    return t;
  }
};

TEST_F(UpdateTask, ValidateUpdateFile) {
  const std::string image = makeImage(std::string(1000, 'a'));
  // In the length case the header's 128 bytes and a 72-byte payload give 200. 0xFFFFFF90 + 128,
  // wrapped to 32 bits, would be 16, which is below 200, yet the result is -11 (too short), so the
  // sum does not wrap.
  struct Case {
    const char* what;
    std::string bytes;
    int result;
  } cases[] = {
      {"exact size", image, 0},
      {"one byte short", image.substr(0, image.size() - 1), -11},
      {"100 bytes", image.substr(0, 100), -10},
      {"magic LBPS", makeImage(std::string(1000, 'a'), {.magic = "LBPS"}), -12},
      {"length 0xFFFFFF90 on 200 bytes", makeImage(std::string(72, 'a'), {.length = 0xFFFFFF90}), -11},
  };
  for (const Case& c : cases) {
    const int fd = pmxtest::openBytes(c.bytes);
    EXPECT_EQ(validateUpdateFile(fd), c.result) << c.what;
    close(fd);
  }
  // Descriptor 0 is refused just like -1.
  EXPECT_EQ(validateUpdateFile(0), -9);
  EXPECT_EQ(validateUpdateFile(-1), -9);
  // An update that runs or waits for its restart keeps its status; a failed one is reset.
  const int fd = pmxtest::openBytes(image);
  // Every state from ALIVE through RESTART is refused with -7 and left as it was.
  for (int state = UPDATE_ALIVE; state <= UPDATE_RESTART; ++state) {
    updateStatus.state = state;
    EXPECT_EQ(validateUpdateFile(fd), -7) << state;
    EXPECT_EQ(updateStatus.state.load(), state);
  }
  // A failed update's state and error are cleared by the next successful check.
  updateStatus.state = UPDATE_FAILED;
  updateStatus.error = 7;
  EXPECT_EQ(validateUpdateFile(fd), 0);
  EXPECT_EQ(updateStatus.state.load(), UPDATE_IDLE);
  EXPECT_EQ(updateStatus.error.load(), 0);
  close(fd);
}

TEST(UpdateStateText, EveryState) {
  struct Case {
    int state;
    size_t size;
    const char* text;
  } cases[] = {
      {0, 64, "Prenatal"},          {1, 64, "Error:101 Done:42"}, {1, 33, "Error:101 Done:42"},
      {1, 32, ""},                  {2, 64, "Alive"},             {3, 64, "Verifying"},
      {4, 64, "Working"},           {5, 64, "Waiting for Restart"}, {5, 19, ""},
      {5, 20, "Waiting for Restart"}, {6, 64, "Restart"},         {7, 64, "Unexpected!?"},
      {-1, 64, "Unexpected!?"},
  };
  updateStatus.error = 101;
  updateStatus.done = 42;
  for (const Case& c : cases) {
    updateStatus.state = c.state;
    char buffer[64];
    // The buffer is filled with x first, so an empty result shows that the NUL was written. A text
    // that doesn't fit gives an empty string: "Waiting for Restart" has 19 characters and needs
    // 20, while the failed line's 17 characters need 33.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(updateStateText(buffer, c.size), buffer);
    EXPECT_STREQ(buffer, c.text) << c.state << " in " << c.size;
  }
  EXPECT_EQ(updateStateText(nullptr, 64), nullptr);
  // Reset by hand, since this test has no fixture.
  updateStatus.state = UPDATE_IDLE;
  updateStatus.error = 0;
  updateStatus.done = 0;
}

TEST_F(UpdateTask, FirmwareImageLandsWhole) {
  std::string payload(1 << 20, '\0');
  // i * 7 alone would repeat every 256 bytes; adding i >> 9 shifts each 512-byte block, so a block
  // written at the wrong place or written twice shows up.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7 + (i >> 9));
  const std::string image = makeImage(payload);
  EXPECT_EQ(update(image), UPDATE_RESTART);
  EXPECT_EQ(updateStatus.error.load(), 0);
  EXPECT_EQ(updateStatus.done.load(), 100);
  EXPECT_EQ(text(), "firmware ffffffff.3");
  EXPECT_EQ(restartMode.load(), 2);
  const std::string partition = read(partitionPath);
  EXPECT_EQ(partition.size(), kPartitionSize);
  // The whole image, header included, lies at offset 0, and the partition file's size is
  // unchanged.
  EXPECT_TRUE(partition.compare(0, image.size(), image) == 0);
}

TEST_F(UpdateTask, FailuresLeaveThePartitionAndTheRestartMode) {
  const std::string payload(5000, 'f');
  // zlib's CRC-32 of the payload: with both inversions.
  const uint32_t zlibCrc =
      ~crc32Update(0xffffffff, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  struct Case {
    const char* what;
    std::string image;
    int error;
    const char* text;
    void (*afterCheck)(int fd);
    PartitionOpener opener;
  } cases[] = {
      {"CRC computed as zlib does", makeImage(payload, {.crc = zlibCrc}), 7, "", nullptr, nullptr},
      {"shortened after the check", makeImage(payload), 7, "", [](int fd) { ASSERT_EQ(ftruncate(fd, 4000), 0); },
       nullptr},
      {"other products", makeImage(payload, {.compatId = 0}), 255, "incompatible firmware id", nullptr, nullptr},
      {"older level", makeImage(payload, {.compatLevel = 2}), 255, "incompatible firmware level", nullptr, nullptr},
      {"other software", makeImage(payload, {.type = FirmwareHeader::kTypeSoftware, .softwareId = 9}), 255,
       "incompatible software id", nullptr, nullptr},
      {"no partition node", makeImage(payload), 101, "firmware ffffffff.3", nullptr, openFlashPartition},
      {"writes fail", makeImage(payload), 101, "firmware ffffffff.3", nullptr, openFullPartition},
  };
  const std::string before = read(partitionPath);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setPartitionOpener(c.opener ? c.opener : openTestPartition);
    EXPECT_EQ(update(c.image, c.afterCheck), UPDATE_FAILED);
    EXPECT_EQ(updateStatus.error.load(), c.error);
    EXPECT_EQ(text(), c.text);
    EXPECT_EQ(updateStatus.done.load(), 0);
    EXPECT_EQ(restartMode.load(), 0);
    EXPECT_TRUE(read(partitionPath) == before);
    // A failed update does not create the partition node.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dev/mtdblock2")));
  }
  // A node that is no block device is not written either.
  write(root_ / "dev/mtdblock2", "");
  setPartitionOpener(nullptr);
  EXPECT_EQ(update(makeImage(payload)), UPDATE_FAILED);
  EXPECT_EQ(updateStatus.error.load(), 101);
  EXPECT_EQ(fs::file_size(root_ / "dev/mtdblock2"), 0u);
}

TEST_F(UpdateTask, FpgaAndSerboardImagesWriteNothing) {
  for (uint32_t type : {FirmwareHeader::kTypeFpga, FirmwareHeader::kTypeSerboard}) {
    // Reset each round, because a state left at restart would make the next check answer -7.
    updateStatus.state = UPDATE_IDLE;
    EXPECT_EQ(update(makeImage("board", {.type = type})), UPDATE_RESTART);
    EXPECT_EQ(updateStatus.error.load(), 0);
  }
  EXPECT_EQ(partitionOpens.load(), 0);
  EXPECT_EQ(restartMode.load(), 0);
}

// Two validated descriptors race to start from two threads. Exactly one gets an id, a third is
// refused at both the check and the start, and the winner's task opens the partition once.
TEST_F(UpdateTask, OneStartClaimsTheState) {
  const std::string image = makeImage(std::string(100000, 'c'));
  const int first = pmxtest::openBytes(image), second = pmxtest::openBytes(image);
  ASSERT_EQ(validateUpdateFile(first), 0);
  ASSERT_EQ(validateUpdateFile(second), 0);
  std::atomic<int> ids[2];
  std::thread a([&] { ids[0] = startFirmwareUpdate(first, false); });
  std::thread b([&] { ids[1] = startFirmwareUpdate(second, false); });
  a.join();
  b.join();
  EXPECT_EQ((ids[0] > 0) + (ids[1] > 0), 1);
  const int third = pmxtest::openBytes(image);
  EXPECT_EQ(validateUpdateFile(third), -7);
  EXPECT_EQ(startFirmwareUpdate(third, false), -1);
  while (updateStatus.state.load() != UPDATE_RESTART) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(partitionOpens.load(), 1);
}

class SoftwareUpdate : public UpdateTask {
protected:
  std::string package() {
    return makeImage(Tar()
                         .add("/flash/www/", 0755, "", '5')
                         .add("/flash/www/index.html", 0644, "<html>")
                         .add("/flash/pmx.cramfs", 0644, "image")
                         .end(),
                     {.type = FirmwareHeader::kTypeSoftware});
  }
};

// The package replaces the flash: the old file goes, restart mode is 1, and pmx.cramfs is written
// to /tmp/tmp.cramfs. software.bin starts with the image header and the first tar header, with
// mode 0644. ffffffff and 1 in the text are ImageSpec's default compat id and software id.
TEST_F(SoftwareUpdate, InstalledWithItsRecord) {
  write(root_ / "flash/application", "old");
  const std::string image = package();
  EXPECT_EQ(update(image), UPDATE_RESTART);
  EXPECT_EQ(restartMode.load(), 1);
  EXPECT_EQ(text(), "Software: ffffffff.1 Version: 2.0.0");
  EXPECT_FALSE(fs::exists(root_ / "flash/application"));
  EXPECT_EQ(read(root_ / "flash/www/index.html"), "<html>");
  EXPECT_EQ(read(root_ / "tmp/tmp.cramfs"), "image");
  const std::string record = read(root_ / "flash/software.bin");
  ASSERT_EQ(record.size(), 128u + 3 * 512);
  EXPECT_EQ(record.substr(0, 128), image.substr(0, 128));
  EXPECT_EQ(record.substr(128, 512), image.substr(128, 512));
  EXPECT_EQ(mode(root_ / "flash/software.bin") & 0777, 0644);
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "flash"), {}), 2) << "software.bin, www";
}

// Each failing package leaves the installed record and restart mode 0. /flash/x, written after
// /etc/evil was refused, stays from the first case, so the flash holds software.bin, d and x each
// time.
TEST_F(SoftwareUpdate, AnyErrorFailsWithoutARestart) {
  write(root_ / "flash/software.bin", "installed");
  struct Case {
    const char* what;
    std::string image;
    int error;
  } cases[] = {
      {"refused member", makeImage(Tar().add("/etc/evil", 0644, "e").add("/flash/x", 0644, "x").end(),
                                   {.type = FirmwareHeader::kTypeSoftware}),
       7},
      {"member cut short",
       makeImage(Tar().add("/flash/x", 0644, "x", '0', "", 4000).bytes(), {.type = FirmwareHeader::kTypeSoftware}),
       7},
      {"failed create", makeImage(Tar().add("/flash/d", 0644, "x").end(), {.type = FirmwareHeader::kTypeSoftware}),
       101},
  };
  // A directory with a subdirectory, so the file member /flash/d can't be created over it.
  fs::create_directories(root_ / "flash/d/sub");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(update(c.image), UPDATE_FAILED);
    EXPECT_EQ(updateStatus.error.load(), c.error);
    EXPECT_EQ(restartMode.load(), 0);
    EXPECT_EQ(read(root_ / "flash/software.bin"), "installed");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "flash"), {}), 3) << "software.bin, d, x";
  }
  // Without its record (here: without /flash) nothing is unpacked.
  fs::remove_all(root_ / "flash");
  EXPECT_EQ(update(makeImage(Tar().add("/flash/x", 0644, "x").end(), {.type = FirmwareHeader::kTypeSoftware})),
            UPDATE_FAILED);
  EXPECT_EQ(updateStatus.error.load(), 101);
  EXPECT_FALSE(fs::exists(root_ / "flash"));
}

}  // namespace
