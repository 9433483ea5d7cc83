// Tasks that change parameters and commit at the same time: the saves never
// overlap and no change is lost, so the file ends with every last value.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "params/pfile.h"
#include "params/ptable.h"
#include "platform/paths.h"
#include "support/files.h"

namespace {

using pmxtest::slurp;

// Pointing the platform root at a fresh temporary directory and rebuilding the table gives every
// writer default values, so the saved file can only hold what the writers set.
TEST(ParamFileThreads, ConcurrentCommitsLoseNothing) {
  const pmxtest::TempDir temp{"pfile_threads."};
  const std::string dir = temp.path();
  // The commits write to etc/params.dat under the root, so this directory has to exist before any
  // writer starts.
  mkdir((dir + "/etc").c_str(), 0700);
  platform::setRoot(dir);
  ptable::destroyAll();
  ptable::build();

  constexpr int kWriters = 4;
  constexpr int kRounds = 40;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      // Each writer owns its own member of the zem_tag_ family, so threads never set the same
      // parameter and contend only in commit.
      Param* tag = ptable::find("zem_tag_", 8, static_cast<uint32_t>(w + 1));
      for (int i = 1; i <= kRounds; ++i) {
        std::string value = "writer " + std::to_string(w) + " round " + std::to_string(i);
        tag->set(value.c_str(), -1);
        // A commit follows every set, so four writers issue 160 commits that overlap.
        ptable::commit();
      }
    });
  }
  for (std::thread& t : writers) t.join();

  const std::string file = dir + "/etc/params.dat";
  const std::string saved = slurp(file);
  for (int w = 0; w < kWriters; ++w) {
    std::string line = " zem_tag_" + std::to_string(w + 1) + " = writer " + std::to_string(w) +
                       " round " + std::to_string(kRounds) + "\n";
    // Only the final round of each writer is checked, in the file's " name = value" line form.
    EXPECT_NE(saved.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(resetModified(), 0);
  // A second save of the same table must give identical bytes, so the committed file matches the
  // table's final state.
  ASSERT_EQ(ptable::save((dir + "/again.dat").c_str()), 0);
  EXPECT_EQ(saved, slurp(dir + "/again.dat"));
  // No .tmp file may be left next to the committed file.
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0);

  ptable::destroyAll();
  // The root and the table are global, so both are restored for later tests.
  platform::setRoot("/");
}

}  // namespace
