// The entropy pool: its file, the pool key read from /dev/random on the event loop, and output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/random_pool.h"
#include "support/files.h"
#include "utils/eloop.h"

namespace {

class Entropy : public ::testing::Test {
 protected:
  void SetUp() override { eloop_init(); }
  void TearDown() override {
    random_pool_deinit();
    eloop_destroy();
  }
  void writeFile(uint8_t first, size_t size) {
    std::string bytes(size, '\x5a');
    bytes[0] = static_cast<char>(first);
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(nullptr, f);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }
  std::string readFile() { return pmxtest::slurp(file); }
  const pmxtest::TempDir folder{"supp_entropy_"};
  const std::string file = folder.path() + "/entropy";
};

int passes;
std::string entropyFile;

// Polls the file until the loop's reader has the 20 key bytes and wrote it with the ready mark.
void waitForKey(void*, void*) {
  FILE* f = fopen(entropyFile.c_str(), "rb");
  const int first = f ? fgetc(f) : EOF;
  if (f) fclose(f);
  if (first < 2 && ++passes < 500) eloop_add_timeout(0, 10000, waitForKey, nullptr, nullptr);
}

// Only a file of exactly 21 bytes is read: 20 or 22 leave the own-ready count at 0, which the
// file written at the start shows. Once the key is complete the count is at least 2. The pool
// is process-wide: this wants a fresh process, as CTest runs every test.
TEST_F(Entropy, FileSizesAndTheReadyMark) {
  for (size_t size : {20u, 22u}) {
    writeFile(200, size);
    random_pool_init(file.c_str());
    const std::string written = readFile();
    ASSERT_EQ(21u, written.size()) << size;
    EXPECT_EQ(0, written[0]) << size;
    random_pool_deinit();
  }
  writeFile(0, 21);
  random_pool_init(file.c_str());
  EXPECT_EQ(0, readFile()[0]);

  passes = 0;
  entropyFile = file;
  eloop_add_timeout(0, 10000, waitForKey, nullptr, nullptr);
  eloop_run();
  eloop_remove_timeouts(waitForKey, ELOOP_ALL_CTX, ELOOP_ALL_CTX);
  EXPECT_EQ(1, random_pool_is_ready());
  const std::string ready = readFile();
  ASSERT_EQ(21u, ready.size());
  EXPECT_GE(static_cast<uint8_t>(ready[0]), 2);
  random_pool_deinit();

  // A 21-byte file is taken: its count comes back in the next file.
  writeFile(200, 21);
  random_pool_init(file.c_str());
  EXPECT_EQ(200, static_cast<uint8_t>(readFile()[0]));
}

TEST_F(Entropy, FillWhitensTheSystemBytes) {
  random_pool_init(nullptr);
  uint8_t a[37] = {};
  uint8_t b[37] = {};
  ASSERT_EQ(0, random_fill(a, sizeof a));
  ASSERT_EQ(0, random_fill(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  random_mix_event(a, sizeof a);
  EXPECT_GE(random_pool_is_ready(), 0);
  EXPECT_EQ(0, access(file.c_str(), F_OK) == 0 ? 1 : 0);  // no file is written without a path
}

}  // namespace
