// The OS layer, the message output and the byte buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils/bytebuf.h"
#include "utils/message.h"
#include "utils/os.h"

namespace {

// Combines seconds and microseconds into one count, so differences between times are plain
// subtractions.
int64_t micros(const wpa_os_time& t) { return static_cast<int64_t>(t.sec) * 1000000 + t.usec; }

class OsLayerClock : public ::testing::Test {
 protected:
  // Each test may shift the clocks, so the offsets are reset after it.
  void TearDown() override { wpa_os_reset_clock_offsets(); }
};

TEST_F(OsLayerClock, SeamMovesEachClockOnItsOwn) {
  wpa_os_time wall0{}, rel0{}, wall1{}, rel1{};
  ASSERT_EQ(0, wpa_os_wall_time(&wall0));
  ASSERT_EQ(0, wpa_os_rel_time(&rel0));
  wpa_os_step_wall_time(-3600LL * 1000000);
  ASSERT_EQ(0, wpa_os_wall_time(&wall1));
  ASSERT_EQ(0, wpa_os_rel_time(&rel1));
  // The wall clock moves by about -3600 s, within 5 s, while the relative clock moves forward by
  // less than 5 s.
  EXPECT_NEAR(-3600.0, (micros(wall1) - micros(wall0)) / 1e6, 5.0);
  EXPECT_GE(micros(rel1), micros(rel0));
  EXPECT_LT(micros(rel1) - micros(rel0), 5000000);

  wpa_os_advance_rel_time(90LL * 1000000);
  ASSERT_EQ(0, wpa_os_rel_time(&rel1));
  EXPECT_NEAR(90.0, (micros(rel1) - micros(rel0)) / 1e6, 5.0);
  // The relative clock is CLOCK_MONOTONIC, far from the calendar's seconds.
  EXPECT_GT(std::llabs(micros(wall0) - micros(rel0)), 86400LL * 1000000);
}

TEST(OsLayerTime, SubtractionBorrowsASecond) {
  struct Case {
    wpa_os_time a, b, diff;
  } cases[] = {
      {{10, 200}, {3, 500}, {6, 999700}},
      {{10, 500}, {3, 200}, {7, 300}},
      {{3, 0}, {3, 1}, {-1, 999999}},
  };
  for (const Case& c : cases) {
    wpa_os_time out{};
    wpa_os_time_sub(&c.a, &c.b, &out);
    EXPECT_EQ(c.diff.sec, out.sec);
    EXPECT_EQ(c.diff.usec, out.usec);
  }
}

TEST(OsLayerMemory, BoundedCopyArraysAndCompare) {
  char out[4];
  // Returns the source length 6 while writing only three characters and a terminator into 4 bytes,
  // so a return at or above the size shows truncation.
  EXPECT_EQ(6u, wpa_str_copy_bounded(out, "abcdef", sizeof out));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(2u, wpa_str_copy_bounded(out, "ab", sizeof out));
  EXPECT_STREQ("ab", out);
  out[0] = 'x';
  // A size of 0 writes nothing but still returns the source length.
  EXPECT_EQ(2u, wpa_str_copy_bounded(out, "ab", 0));
  EXPECT_EQ('x', out[0]);

  // 0x10000 * 0x10000 and 0x20000 * 0x8000 are both 2^32, and both give null; 16 * 16 = 256 bytes
  // come back zeroed.
  EXPECT_EQ(nullptr, wpa_alloc_array(0x10000, 0x10000));
  EXPECT_EQ(nullptr, wpa_realloc_array(nullptr, 0x20000, 0x8000));
  void* ok = wpa_alloc_array(16, 16);
  ASSERT_NE(nullptr, ok);
  EXPECT_EQ(0, static_cast<uint8_t*>(ok)[255]);
  free(ok);

  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {1, 2, 3, 5};
  EXPECT_EQ(0, wpa_const_time_compare(a, a, 4));
  EXPECT_NE(0, wpa_const_time_compare(a, b, 4));
  // Only the first three bytes are compared, and they are equal.
  EXPECT_EQ(0, wpa_const_time_compare(a, b, 3));
  // Null pointers are accepted, and a heap string is released.
  wpa_clear_free(nullptr, 4);
  wpa_clear_free_string(nullptr);
  wpa_clear_free_string(strdup("secret"));
}

TEST(OsLayerFiles, ReadFileAndAbsolutePath) {
  char path[] = "/tmp/supp_os_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The file holds a NUL byte, and the read must still report all 5 bytes.
  ASSERT_EQ(5, write(fd, "ab\0cd", 5));
  close(fd);
  size_t len = 0;
  char* data = wpa_os_read_file(path, &len);
  ASSERT_NE(nullptr, data);
  EXPECT_EQ(5u, len);
  EXPECT_EQ(0, memcmp(data, "ab\0cd", 5));
  free(data);
  unlink(path);
  // After unlink the same path gives null.
  EXPECT_EQ(nullptr, wpa_os_read_file(path, &len));

  char* abs = wpa_os_absolute_path("/etc/x");
  EXPECT_STREQ("/etc/x", abs);
  free(abs);
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  // A relative path is prefixed with the working directory and "/"; an absolute one comes back as
  // it is.
  abs = wpa_os_absolute_path("sub/file");
  EXPECT_EQ(std::string(cwd) + "/sub/file", abs);
  free(abs);
}

TEST(OsLayerRandom, UrandomBytes) {
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  ASSERT_EQ(0, wpa_os_random_bytes(a, sizeof a));
  ASSERT_EQ(0, wpa_os_random_bytes(b, sizeof b));
  // Two 32-byte draws are expected to differ.
  EXPECT_NE(0, memcmp(a, b, sizeof a));
}

struct Received {
  void* context;
  int level;
  int type;
  std::string text;
  size_t length;
};
std::vector<Received> received;

void collect(void* context, int level, int type, const char* text, size_t length) {
  received.push_back({context, level, type, text, length});
}

TEST(OsLayerMessage, OnlyTheRegisteredCallbackReceives) {
  received.clear();
  wpa_set_message_callback(nullptr);
  // Without a callback both kinds of message are dropped.
  wpa_message(nullptr, WPA_MSG_INFO, "dropped %d", 1);
  wpa_message_ctrl_only(nullptr, WPA_MSG_INFO, "dropped %d", 2);
  EXPECT_TRUE(received.empty());

  int iface = 0;
  wpa_set_message_callback(collect);
  wpa_message(&iface, WPA_MSG_WARNING, "CTRL-EVENT-%s id=%d", "TEST", 7);
  wpa_message_ctrl_only(nullptr, WPA_MSG_DEBUG, "%s", "");
  wpa_set_message_callback(nullptr);
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(&iface, received[0].context);
  EXPECT_EQ(WPA_MSG_WARNING, received[0].level);
  EXPECT_EQ(0, received[0].type);
  EXPECT_EQ("CTRL-EVENT-TEST id=7", received[0].text);
  EXPECT_EQ(received[0].text.size(), received[0].length);
  // wpa_message reports type 0 and the length of the formatted text, and an empty text gives
  // length 0.
  EXPECT_EQ(0u, received[1].length);
}

TEST(OsLayerMessage, LevelNames) {
  const char* names[] = {"EXCESSIVE", "MSGDUMP", "DEBUG", "INFO", "WARNING", "ERROR"};
  for (int level = 0; level < 6; level++) {
    // Levels 0 to 5 round-trip between name and number.
    EXPECT_STREQ(names[level], wpa_level_name(level));
    EXPECT_EQ(level, wpa_level_by_name(names[level]));
  }
  EXPECT_STREQ("?", wpa_level_name(6));
  EXPECT_STREQ("?", wpa_level_name(-1));
  // The lookup ignores case, and unknown names give -1; out-of-range levels are named "?".
  EXPECT_EQ(3, wpa_level_by_name("info"));
  EXPECT_EQ(-1, wpa_level_by_name("NOTICE"));
}

std::string bytes(const wpa_bytebuf* buf) {
  // Returns "<null>" for a null buffer, so failures read plainly in expectations.
  return buf ? std::string(reinterpret_cast<const char*>(buf->data), buf->used) : std::string("<null>");
}

TEST(ByteBuf, ReserveGrowsExactlyAndOnlyWhenNeeded) {
  wpa_bytebuf* buf = nullptr;
  ASSERT_EQ(0, wpa_bytebuf_reserve(&buf, 4));
  ASSERT_NE(nullptr, buf);
  EXPECT_EQ(4u, buf->capacity);
  wpa_bytebuf_append_data(buf, "ab", 2);
  wpa_bytebuf* before = buf;
  // 2 bytes still fit in the capacity of 4 with 2 used, so the buffer is neither moved nor grown.
  EXPECT_EQ(0, wpa_bytebuf_reserve(&buf, 2));
  EXPECT_EQ(before, buf);
  EXPECT_EQ(4u, buf->capacity);
  ASSERT_EQ(0, wpa_bytebuf_reserve(&buf, 5));
  // The capacity grows to used + requested, 2 + 5 = 7, and the data stays inline right after the
  // header.
  EXPECT_EQ(7u, buf->capacity);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(buf + 1), buf->data);
  EXPECT_EQ(0, buf->data[6]);  // the new room is zero-filled
  wpa_bytebuf_append_data(buf, "cdefg", 5);
  wpa_bytebuf_append_data(buf, nullptr, 0);
  EXPECT_EQ("abcdefg", bytes(buf));
  // The buffer is full after "abcdefg", and the empty append changed nothing.
  EXPECT_EQ(0u, wpa_bytebuf_room(buf));
  wpa_bytebuf_release_clear(buf);
  wpa_bytebuf_release(nullptr);
  wpa_bytebuf_release_clear(nullptr);
}

TEST(ByteBuf, ExtendPastTheCapacityAbortsNamingTheSizes) {
  // With 2 of 4 bytes used, a request of 3 aborts; the death test runs it in a child process and
  // matches the sizes in the message.
  EXPECT_DEATH(
      {
        wpa_bytebuf* buf = wpa_bytebuf_create(4);
        wpa_bytebuf_put_u8(buf, 1);
        wpa_bytebuf_put_u8(buf, 2);
        wpa_bytebuf_extend(buf, 3);
      },
      "capacity 4 used 2 request 3");
}

TEST(ByteBuf, JoinPadCloneAndHex) {
  wpa_bytebuf* a = wpa_bytebuf_from_data("ab", 2);
  // Joining with null returns the first buffer.
  EXPECT_EQ(a, wpa_bytebuf_join(a, nullptr));
  wpa_bytebuf* joined = wpa_bytebuf_join(a, wpa_bytebuf_from_data("cd", 2));
  EXPECT_EQ("abcd", bytes(joined));
  wpa_bytebuf* fromNull = wpa_bytebuf_join(nullptr, wpa_bytebuf_from_data("x", 1));
  EXPECT_EQ("x", bytes(fromNull));

  EXPECT_EQ(nullptr, wpa_bytebuf_pad_front(nullptr, 4));
  EXPECT_EQ(joined, wpa_bytebuf_pad_front(joined, 4));
  // Pads at the front to a total length: "x" padded to 3 gives two zero bytes and then x, and
  // joined, already 4 long, comes back as the same pointer.
  wpa_bytebuf* padded = wpa_bytebuf_pad_front(fromNull, 3);
  EXPECT_EQ(std::string("\0\0x", 3), bytes(padded));

  wpa_bytebuf* copy = wpa_bytebuf_clone(joined);
  EXPECT_NE(joined, copy);
  EXPECT_EQ("abcd", bytes(copy));
  EXPECT_EQ(nullptr, wpa_bytebuf_clone(nullptr));

  wpa_bytebuf* hex = wpa_bytebuf_from_hex("00ff7A");
  EXPECT_EQ(std::string("\x00\xff\x7a", 3), bytes(hex));
  // Odd-length or non-hex text is refused, and upper-case digits are accepted.
  EXPECT_EQ(nullptr, wpa_bytebuf_from_hex("abc"));
  EXPECT_EQ(nullptr, wpa_bytebuf_from_hex("zz"));
  // Empty text gives an empty buffer, not null.
  wpa_bytebuf* empty = wpa_bytebuf_from_hex("");
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(0u, wpa_bytebuf_len(empty));
  // a and fromNull are not released here; joined and padded are released in their place.
  for (wpa_bytebuf* b : {joined, padded, copy, hex, empty}) wpa_bytebuf_release(b);
}

}  // namespace
