/*
 * Tests the helpers of core/utils: the text hash and its check, random texts and TANs, Base64
 * encoding and decoding with their output limits, a case-folding prefix compare, word skipping,
 * uptime formatting, unaligned reads, the millisecond timer and descriptor blocking mode. Each
 * test calls the helpers directly and compares their results with fixed values. The hash and
 * Base64 helpers are wrapped so that their results come back as std::string. The global tanBuffer
 * is read before and after newTan(nullptr) writes into it.
 */
#include "core/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A negative length means strlen of the text. A null result becomes "(null)". The buffer from
// hashText is released with std::free.
std::string hashOf(const char* text, int length = -1) {
  char* h = hashText(text, length < 0 ? static_cast<int>(std::strlen(text)) : length);
  std::string out = h ? h : "(null)";
  std::free(h);
  return out;
}

// Worked sizes: 8 characters hash to 13 output characters, 9 to 24, and 32 to 46. Input of 33
// characters, or a length of 0, is refused with null.
TEST(Hash, KnownHashesAndLengths) {
  EXPECT_EQ(hashOf("abcdefgh"), "/qe/f74zLLO/A");
  EXPECT_EQ(hashOf("abcdefghi"), "/qe/f74zLLO/Ax.rGF5nGNDA");
  EXPECT_EQ(hashOf(std::string(32, 'x').c_str()).size(), 46u);
  EXPECT_EQ(hashOf(std::string(33, 'x').c_str()), "(null)");
  EXPECT_EQ(hashOf("abc", 0), "(null)");
  // Only the seven low bits of a character count.
  EXPECT_EQ(hashOf("\xe1" "bcdefgh"), "/qe/f74zLLO/A");

  // The buffer starts with other text, so the test sees what makeHash leaves in it even when it
  // refuses the input.
  char out[47] = "garbage";
  EXPECT_EQ(makeHash(std::string(33, 'x').c_str(), 0, out), 0);
  EXPECT_STREQ(out, "/q");
  // With length 8, only "abcdefgh" is hashed, so the output equals the 8-character hash above.
  EXPECT_EQ(makeHash("abcdefghi", 8, out), 1);  // the given length wins
  EXPECT_STREQ(out, "/qe/f74zLLO/A");
}

// The cases show that two empty or two null inputs match, that only the given length of the text
// is hashed, and that a stored hash must match in full length.
TEST(Hash, CheckHash) {
  std::string h = hashOf("secret-password");
  struct Case {
    const char* text;
    int length;
    const char* stored;
    bool match;
  } cases[] = {
      {"", -1, "", true},
      {nullptr, -1, nullptr, true},
      {"a", -1, "", false},
      {"", -1, h.c_str(), false},
      {"secret-password", -1, h.c_str(), true},
      {"secret-password!", -1, h.c_str(), false},
      {"secret-passwor", -1, h.c_str(), false},
      {"secret-password!", 15, h.c_str(), true},
      {"abcdefgh", -1, "XXe/f74zLLO/A", true},  // the stored salt is not used
      {"abcdefgh", -1, "/qe/f74zLLO/", false},  // stored hash cut short
      {"abcdefgh", -1, "/qe/f74zLLO/AA", false},
      {"abcdefgh", -1, "/", false},
  };
  // Null pointers are printed as "(null)" because streaming a null char* is undefined.
  for (const Case& c : cases)
    EXPECT_EQ(checkHash(c.text, c.length, c.stored), c.match)
        << (c.text ? c.text : "(null)") << " vs " << (c.stored ? c.stored : "(null)");
}

// Accepts exactly the 62 ASCII digits and letters.
bool inAlphabet(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

TEST(Random, TextsUseTheAlphabetAndDiffer) {
  EXPECT_STREQ(tanBuffer, "QxTnr");
  char text[4001];
  std::memset(text, 0, sizeof text);
  randomText(text, 4000);
  // Each of the 62 characters is expected among 4000 draws, so a generator that never produces
  // some character fails.
  bool seen[62] = {};
  for (int i = 0; i < 4000; ++i) {
    ASSERT_TRUE(inAlphabet(text[i])) << int(text[i]);
    const char* p = std::strchr("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", text[i]);
    // The pointer difference is the character's index, 0 to 61. strchr cannot hit the terminator
    // here, because inAlphabet rejects '\0'.
    seen[p - "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);

  char tan[20];
  // With no terminator in the buffer, a strlen of 16 shows that newTan writes its own terminator.
  std::memset(tan, 'x', sizeof tan);
  newTan(tan);
  EXPECT_EQ(std::strlen(tan), 16u);
  newTan(nullptr);
  EXPECT_EQ(std::strlen(tanBuffer), 16u);
  EXPECT_STRNE(tan, tanBuffer);
}

// out has no terminator before outSize, so the strlen check shows that base64Encode terminates
// exactly at the returned length.
std::string encode(const std::string& data, size_t outSize = 4096, int column = 0) {
  std::string out(outSize, '#');
  size_t n = base64Encode(data.data(), data.size(), out.data(), outSize, column);
  EXPECT_EQ(n, std::strlen(out.c_str()));
  return out.substr(0, n);
}

// A line breaks with CRLF after 80 output characters, which is 60 input bytes. The break is
// written even at the very end. With 61 bytes, "YQ==" follows the break at 82.
TEST(Base64, Encode) {
  EXPECT_EQ(encode("abc"), "YWJj");
  EXPECT_EQ(encode("ab"), "YWI=");
  EXPECT_EQ(encode("a"), "YQ==");
  EXPECT_EQ(encode(""), "");
  std::string sixty = encode(std::string(60, 'a'));
  std::string groups;
  for (int i = 0; i < 20; ++i) groups += "YWFh";
  EXPECT_EQ(sixty, groups + "\r\n");
  std::string sixtyOne = encode(std::string(61, 'a'));
  EXPECT_EQ(sixtyOne.substr(80, 2), "\r\n");
  EXPECT_EQ(sixtyOne.substr(82), "YQ==");
  // A first line starting at column 10 breaks after 72 characters.
  std::string shifted = encode(std::string(120, 'a'), 4096, 10);
  // Column 10 leaves 80 − 10 = 72 characters for the first line. The next break comes 80
  // characters after that CRLF ends at 74.
  EXPECT_EQ(shifted.find("\r\n"), 72u);
  EXPECT_EQ(shifted.find("\r\n", 74), 74u + 80);
}

TEST(Base64, EncodeNeverWritesPastTheOutSize) {
  // A 4-character group fits only with room for the terminator: sizes 0–4 give 0, 5–8 give 4, and
  // 9 or more give 8.
  for (size_t size = 0; size < 12; ++size) {
    char out[16];
    std::memset(out, '#', sizeof out);
    size_t n = base64Encode("abcdef", 6, out, size, 0);
    EXPECT_EQ(n, size < 5 ? 0u : size < 9 ? 4u : 8u) << size;
    for (size_t i = size; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << size << " at " << i;
    if (size > 0) {
      EXPECT_EQ(out[n], '\0');
    }
  }
}

// Decoding into size bytes yields size − 1 bytes plus a terminator, so size 3 gives "ab\0". Size 0
// writes nothing.
TEST(Base64, DecodeStopsAtTheOutSize) {
  const char* expect[] = {"", "", "a", "ab", "abc"};
  for (size_t size = 0; size <= 4; ++size) {
    char out[8];
    std::memset(out, '#', sizeof out);
    size_t n = base64Decode("YWJj", out, size);
    EXPECT_EQ(n, size == 0 ? 0 : size - 1) << size;
    if (size > 0) {
      EXPECT_EQ(std::string(out, n + 1), std::string(expect[size]) + '\0') << size;
    }
    for (size_t i = size; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << size << " at " << i;
  }
}

// The cases show that newlines are skipped, that unpadded input still decodes, and that decoding
// stops at a character outside the alphabet, so "YW*Jj" gives only "a".
TEST(Base64, Decode) {
  struct Case {
    const char* text;
    std::string bytes;
  } cases[] = {
      {"YWJj", "abc"}, {"YWI=", "ab"}, {"YQ==", "a"}, {"QQ\nQQ", "A"}, {"", ""},
      {"YWJjZA", "abcd"}, {"YW*Jj", "a"}, {"/+8=", "\xff\xef"},
  };
  for (const Case& c : cases) {
    char out[32];
    size_t n = base64Decode(c.text, out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.bytes) << c.text;
  }
}

// Only the first string's length is compared. The cases show that characters above 'Z' are lowered
// by 32, so '_' (95) equals '?' (63).
TEST(TextHelpers, PrefixCaseCompare) {
  EXPECT_EQ(prefixCaseCompare("notify", "NOTIFYME"), 0);
  EXPECT_EQ(prefixCaseCompare("", "anything"), 0);
  EXPECT_LT(prefixCaseCompare("abc", "abd"), 0);
  EXPECT_GT(prefixCaseCompare("abcd", "abc"), 0);
  EXPECT_EQ(prefixCaseCompare("_", "?"), 0);
  EXPECT_NE(prefixCaseCompare("{", "["), 0);  // "[" is above "Z" too and folds to ";"
  EXPECT_EQ(prefixCaseCompare("[", ";"), 0);
}

// skipWord writes into its buffer to cut the line end, so modifiable arrays are passed.
TEST(TextHelpers, SkipWord) {
  char line[] = "Name:\t  pmx worker\n";
  EXPECT_STREQ(skipWord(line), "pmx worker");
  char last[] = "Threads: 12";  // a last line without line end keeps its value
  EXPECT_STREQ(skipWord(last), "12");
  char keyOnly[] = "Key";
  EXPECT_STREQ(skipWord(keyOnly), "");
}

// Ticks count hundredths of a second: one day is 8640000, one hour 360000 and one minute 6000.
// Leftover seconds are dropped, and the day field widens beyond three characters.
TEST(TextHelpers, FormatUptime) {
  char out[32];
  struct Case {
    int64_t ticks;
    const char* text;
  } cases[] = {
      {0, "  0/00/00"},
      {8640000, "  1/00/00"},
      {8640000 * 3 + 360000 * 5 + 6000 * 7 + 5999, "  3/05/07"},
      {8640000LL * 1234, "1234/00/00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatUptime(c.ticks, out, sizeof out), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(out, c.text);
  }
}

// raw + 1 is misaligned, so readU32 must read an unaligned word in host order, as memcpy does.
TEST(TextHelpers, ReadU32AndMsTimer) {
  unsigned char raw[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint32_t expected;
  std::memcpy(&expected, raw + 1, 4);
  EXPECT_EQ(readU32(raw + 1), expected);
  int64_t ms = msTimer(true);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 1000);
}

// Setting the mode a descriptor already has still succeeds. Once the pipe is closed, fds[0] must
// fail in both helpers just as -1 does.
TEST(Descriptors, BlockingMode) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(isFdBlocking(fds[0]));
  EXPECT_TRUE(setFdNonBlocking(fds[0], true));
  EXPECT_FALSE(isFdBlocking(fds[0]));
  EXPECT_TRUE(setFdNonBlocking(fds[0], true));  // already so
  EXPECT_TRUE(setFdNonBlocking(fds[0], false));
  EXPECT_TRUE(isFdBlocking(fds[0]));
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(isFdBlocking(-1));
  EXPECT_FALSE(setFdNonBlocking(-1, true));
  EXPECT_FALSE(isFdBlocking(fds[0]));  // closed
  EXPECT_FALSE(setFdNonBlocking(fds[0], true));
}

}  // namespace
