/*
 * Exercises Buffer, a block with a storage start, a cursor at the content, a length, a capacity
 * and an owned flag. alloc keeps a block at least as large as asked, replaces a smaller or foreign
 * one, and always empties it; appendf writes after cursor + length, clips to the room left in the
 * block from the cursor and returns the count it needed, as snprintf does; assign copies the
 * content from the cursor into a block of exactly that length. A failed alloc prints a fatal line
 * naming the calling task and leaves no block to write through.
 */
#include "core/buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/task.h"

namespace {

// A buffer laid over somebody else's storage, as its owner sets it up.
void overForeign(Buffer& b, char* area, int size) {
  // owned 0 marks storage the buffer must never free.
  b.storage = b.cursor = area;
  b.capacity = size;
  b.owned = 0;
  b.length = 0;
}

TEST(Buffer, AllocKeepsALargeEnoughBlockAndReplacesASmallerOne) {
  Buffer b;
  ASSERT_EQ(b.alloc(64), 1);
  b.appendf("hello");
  char* block = b.storage;
  // Smaller request: the 64-byte block stays, but it is emptied.
  ASSERT_EQ(b.alloc(32), 1);
  EXPECT_EQ(b.storage, block);
  EXPECT_EQ(b.capacity, 64);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.cursor, b.storage);

  ASSERT_EQ(b.alloc(100), 1);
  EXPECT_EQ(b.capacity, 100);
  EXPECT_EQ(b.owned, 1u);
}

TEST(Buffer, ForeignStorageIsNeverFreed) {
  char area[16] = "foreign";
  Buffer b;
  overForeign(b, area, sizeof area);
  // Although 8 bytes would fit in the 16 of the area, a foreign area is never reused.
  ASSERT_EQ(b.alloc(8), 1);  // a new owned block, the area untouched
  EXPECT_NE(b.storage, area);
  EXPECT_EQ(b.owned, 1u);
  EXPECT_STREQ(area, "foreign");

  Buffer f;
  overForeign(f, area, sizeof area);
  // release hands the storage back and zeroes every field; freeing is left to the caller.
  EXPECT_EQ(f.release(), area);
  EXPECT_EQ(f.storage, nullptr);
  EXPECT_EQ(f.cursor, nullptr);
  EXPECT_EQ(f.capacity, 0);
  EXPECT_EQ(f.owned, 0u);
  EXPECT_EQ(f.length, 0);
}

TEST(Buffer, AppendfClipsToTheCapacityAndReportsTheNeededCount) {
  Buffer b;
  ASSERT_EQ(b.alloc(8), 1);
  // Clipped: length becomes the capacity 8 with byte 7 the terminator, so 7 characters are kept,
  // yet the needed 20 is returned.
  EXPECT_EQ(b.appendf("%s", "01234567890123456789"), 20);
  EXPECT_EQ(b.length, 8);
  EXPECT_EQ(b.storage[7], '\0');
  EXPECT_EQ(std::memcmp(b.storage, "0123456", 7), 0);
  // A full block still returns the needed 4 while storing nothing.
  EXPECT_EQ(b.appendf("more"), 4);  // full: nothing stored
  EXPECT_EQ(b.length, 8);

  Buffer c;
  ASSERT_EQ(c.alloc(16), 1);
  EXPECT_EQ(c.appendf("%d-", 12), 3);
  EXPECT_EQ(c.appendf("%s", ""), 0);
  EXPECT_EQ(c.length, 3);
  EXPECT_EQ(c.appendf("%s", "ab"), 2);
  EXPECT_EQ(std::string(c.cursor, c.length), "12-ab");
}

TEST(Buffer, AppendfAfterTheCursorMovedStaysInsideTheBlock) {
  Buffer b;
  ASSERT_EQ(b.alloc(8), 1);
  b.appendf("abcd");
  b.cursor += 4;  // a parser consumed the content
  b.length = 0;
  // Room counts from the cursor: 8 - 4 = 4 bytes, three characters and the terminator.
  EXPECT_EQ(b.appendf("%s", "0123456789"), 10);
  EXPECT_EQ(b.length, 4);  // the rest of the block only
  EXPECT_EQ(b.cursor[3], '\0');
}

TEST(Buffer, AppendfWithoutBlockStoresNothing) {
  Buffer b;
  EXPECT_EQ(b.appendf("abc"), 3);
  EXPECT_EQ(b.length, 0);
}

TEST(Buffer, AssignCopiesTheContentFromTheCursor) {
  Buffer src;
  ASSERT_EQ(src.alloc(32), 1);
  src.appendf("skip:payload");
  src.cursor += 5;
  src.length -= 5;
  Buffer dst;
  ASSERT_EQ(dst.assign(src), 1);
  // The new block is exactly the 7 content bytes after the cursor, not the source's 32.
  EXPECT_EQ(dst.capacity, 7);
  EXPECT_EQ(dst.owned, 1u);
  EXPECT_EQ(std::string(dst.cursor, dst.length), "payload");

  Buffer empty, target;
  // Even an empty source yields an owned block with length 0.
  ASSERT_EQ(target.assign(empty), 1);
  EXPECT_EQ(target.owned, 1u);
  EXPECT_EQ(target.length, 0);
}

TEST(Buffer, AssignFromItselfOrItsOwnBlockKeepsTheContent) {
  Buffer b;
  ASSERT_EQ(b.alloc(32), 1);
  b.appendf("self content");
  ASSERT_EQ(b.assign(b), 1);
  EXPECT_EQ(std::string(b.cursor, b.length), "self content");

  // A view over part of b's block.
  Buffer view;
  // A view onto "content" inside b's own block: assign must copy out of it before replacing the
  // block it reads from.
  overForeign(view, b.storage + 5, 7);
  view.length = 7;
  ASSERT_EQ(b.assign(view), 1);
  EXPECT_EQ(std::string(b.cursor, b.length), "content");
}

TEST(Buffer, FailedAllocLeavesNoUsableBlock) {
  Buffer b;
  ASSERT_EQ(b.alloc(16), 1);
  testing::internal::CaptureStderr();
  // On the main thread the fatal line names "NoTask".
  EXPECT_EQ(b.alloc(-1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "FATAL ERROR MEM FAULT size:-1 NoTask !!\n");
  EXPECT_EQ(b.cursor, nullptr);
  EXPECT_EQ(b.capacity, 0);
  // With no block left, appendf only reports the count.
  EXPECT_EQ(b.appendf("x"), 1);  // must not write through a stale pointer
  EXPECT_EQ(b.length, 0);
}

class FaultTask : public Task {
public:
  explicit FaultTask(std::atomic<bool>& done) : Task("MemProbe"), done_(done) {}

protected:
  void run() override {
    Buffer b;
    b.alloc(-2);
    done_ = true;
  }

private:
  std::atomic<bool>& done_;
};

TEST(Buffer, FailedAllocNamesTheCallingTask) {
  std::atomic<bool> done{false};
  auto* task = new FaultTask(done);  // deleted by the framework when its thread ends
  testing::internal::CaptureStderr();
  ASSERT_GT(task->start(TASK_STACK), 0);
  // Polls up to about five seconds for the task's run to finish.
  for (int i = 0; i < 5000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(done);
  EXPECT_NE(err.find("FATAL ERROR MEM FAULT size:-2 MemProbe !!\n"), std::string::npos) << err;
  // Waits for the task's thread to end so that no task outlives this test.
  for (int i = 0; i < 5000 && Task::count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(Buffer, RewindEmptiesButKeepsTheBlock) {
  Buffer b;
  ASSERT_EQ(b.alloc(8), 1);
  b.appendf("abc");
  b.cursor += 1;
  char* block = b.storage;
  // The cursor goes back to the block start and the block keeps its 8 bytes.
  b.rewind();
  EXPECT_EQ(b.cursor, block);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.capacity, 8);
}

}  // namespace
