// Mail reading over bytes: the reply line reader, the subject grammar, header
// names, Content-Type values and boundaries, and the two decoders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "notify/mailparse.h"

namespace {

// Alias for the reader's result on the line that ends a multi-line reply; each case lists it after
// its last data line, and nothing after it is read.
constexpr int END = MailLineReader::kEnd;

// One readLine outcome: a result of 0 or more is the line's length, and only then does line hold
// its characters; END and -1 come with an empty string.
struct Read {
  int result;
  std::string line;
};

// The lines of a reply received in chunks of the given size, up to its end or
// a failure.
std::vector<Read> readAll(const std::string& bytes, size_t chunk, bool multiLine,
                          int64_t budget = -1) {
  // The first chunk goes straight to begin(), so the refill starts one chunk in; each refill
  // appends at most chunk bytes, and it returns false once all bytes are handed over, which is how
  // a reply cut short reaches -1.
  size_t at = std::min(chunk, bytes.size());
  // The refill captures at and bytes by reference, so the reader must not be used after readAll
  // returns.
  MailLineReader reader([&](std::string& out) {
    if (at >= bytes.size()) return false;
    out += bytes.substr(at, chunk);
    at += chunk;
    return true;
  });
  // The single-line test shows that with multiLine false dot lines come back as they are, so
  // multiLine selects the unstuffing and the "." end.
  reader.begin(bytes.data(), std::min(chunk, bytes.size()), multiLine);
  std::vector<Read> out;
  // The cases show at most 255 characters per call; the rest of a longer line comes back as the
  // next line.
  char line[256];
  // The bound keeps a reader that never reports an end or failure from hanging the test.
  for (int i = 0; i < 100000; ++i) {
    int r = reader.readLine(line);
    // The budget is set after the first readLine, so the status line is read before any cap
    // applies.
    if (i == 0) reader.setBudget(budget);
    out.push_back({r, r >= 0 ? std::string(line, size_t(r)) : ""});
    if (r < 0) {
      // Both ends stick.
      EXPECT_EQ(reader.readLine(line), r);
      break;
    }
  }
  return out;
}

// Each case runs at chunk sizes 1, 2, 7, 300 and the whole reply, so a CRLF or a leading dot split
// across refills must give the same lines. In the first case "+OK 3" has length 5, ".." becomes
// "." (1), "...x" becomes "..x" (3), ".y" becomes "y", "z." stays, and the "." line ends the reply
// before "after".
TEST(MailLineReader, LinesOfAReplyInAnyChunking) {
  const std::string l255(255, 'x'), l256 = std::string(255, 'y') + ".";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Read> want;
  } cases[] = {
      {"stuffed dots lose one dot; only the whole line \".\" ends",
       "+OK 3\r\n..\r\n...x\r\n.y\r\nz.\r\n.\r\nafter\r\n",
       {{5, "+OK 3"}, {1, "."}, {3, "..x"}, {1, "y"}, {2, "z."}, {END, ""}}},
      {"a line of 255 characters is one line",
       "+OK\r\n" + l255 + "\r\n\r\n.\r\n",
       {{3, "+OK"}, {255, l255}, {0, ""}, {END, ""}}},
      {"the cut rest of a line is no \".\" line",
       "+OK\r\n" + l256 + "\r\n.\r\n",
       {{3, "+OK"}, {255, std::string(255, 'y')}, {1, "."}, {END, ""}}},
      {"the rest of a cut line keeps its leading dot",
       "+OK\r\n" + std::string(255, 'y') + "..\r\n.\r\n",
       {{3, "+OK"}, {255, std::string(255, 'y')}, {2, ".."}, {END, ""}}},
      {"a status line \".\" is no end", ".\r\n.\r\n", {{1, "."}, {END, ""}}},
      {"a reply that stops before its end fails", "+OK\r\nabc\r\n.x",
       {{3, "+OK"}, {3, "abc"}, {-1, ""}}},
      {"a bare LF is no line end", "+OK\r\na\nb\r\n.\r\n", {{3, "+OK"}, {3, "a\nb"}, {END, ""}}},
  };
  for (const Case& c : cases) {
    // With the whole reply as the chunk, begin() gets everything and the first refill already
    // returns false.
    for (size_t chunk : {size_t(1), size_t(2), size_t(7), size_t(300), c.bytes.size()}) {
      const auto got = readAll(c.bytes, chunk, true);
      // Checking the count first stops the loop below from indexing want out of range.
      ASSERT_EQ(got.size(), c.want.size()) << c.what << ", chunk " << chunk;
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].result, c.want[i].result) << c.what << ", chunk " << chunk << ", line " << i;
        EXPECT_EQ(got[i].line, c.want[i].line) << c.what << ", chunk " << chunk << ", line " << i;
      }
    }
  }
}

// Two data lines of "0123456789\r\n" are 12 bytes each, 24 in all: a budget of 24 still reaches
// END, so the closing "." line is not charged; at 23 the first line (12) fits and the second fails
// with -1.
TEST(MailLineReader, SingleLineRepliesAreNotUnstuffedAndTheBudgetCapsData) {
  auto single = readAll(".x\r\n..\r\n", 4, false);
  ASSERT_GE(single.size(), 2u);
  EXPECT_EQ(single[0].line, ".x");
  EXPECT_EQ(single[1].line, "..");

  // The budget counts data lines with their line ends, not the status line.
  const std::string reply = "+OK\r\n0123456789\r\n0123456789\r\n.\r\n";
  EXPECT_EQ(readAll(reply, 5, true, 24).back().result, END);
  auto over = readAll(reply, 5, true, 23);
  EXPECT_EQ(over.back().result, -1);
  EXPECT_EQ(over[1].line, "0123456789");
}

// parseCommand matches case-insensitively and skips leading blanks; words after a complete command
// are allowed, but a further "cmd:" anywhere gives 0. Whitespace is needed after "cmd:", "/" ends
// a word, and "ack" is taken before or after "get".
TEST(MailCommand, SubjectGrammar) {
  struct Case {
    const char* subject;
    int code;
  } cases[] = {
      {"cmd: get status", 6},
      {"CMD: GET STATUS", 6},
      {"  cmd:\tget status and a comment", 6},
      {"Re: cmd: get status", 17},
      {"RE:", 17},
      {"cmd: ack get parameters", 11},
      {"cmd: get ack parameters", 11},
      {"cmd: get servicepage", 7},
      {"cmd: get hidden", 10},
      {"cmd: get filelist", 12},
      {"cmd: get jobhistory", 13},
      {"cmd: get pagecounter lp1", 14},
      {"cmd: get pagecounter cmd:", 0},
      {"cmd: set parameters", 15},
      {"cmd: set", 0},
      {"cmd: update zem", 16},
      {"cmd: update ZEM now", 16},
      {"cmd: update", 0},
      {"cmd: print", 8},
      {"cmd: print  ", 8},
      {"cmd: print attachment x", 9},
      {"cmd: printa", 9},
      {"cmd: printa cmd:", 0},
      {"cmd: erase", 18},
      {"cmd: clean mailqueue", 19},
      {"cmd: get", 0},
      {"cmd: cmd: get status", 0},
      {"cmd: getstatus", 0},
      {"cmd:get status", 0},
      {"cmd: get status/x", 6},
      {"get status", 0},
      {"help", 0},
      {"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parseCommand(c.subject, int(strlen(c.subject))), c.code) << c.subject;
  // A null subject with length 0 gives 0.
  EXPECT_EQ(parseCommand(nullptr, 0), 0);
  // The length bounds the subject.
  EXPECT_EQ(parseCommand("cmd: get statusX", 15), 6);
}

// headerValue gives the offset of the value after the colon and its blanks, e.g. "Subject: x"
// gives 8 + 1 = 9; the name must match whole and case-insensitively, with the colon right after
// it, or the result is -1.
TEST(MailHeaders, NamesValuesAndAddresses) {
  struct Case {
    const char* line;
    const char* name;
    int at;
  } names[] = {
      {"Subject: x", "Subject", 9},  {"subject:x", "Subject", 8},  {"SUBJECT:   x", "Subject", 11},
      {"Sub: x", "Subject", -1},     {": x", "Subject", -1},       {"Subjects: x", "Subject", -1},
      {"Subject x", "Subject", -1},  {"Subject", "Subject", -1},
  };
  for (const Case& c : names)
    EXPECT_EQ(headerValue(c.line, int(strlen(c.line)), c.name), c.at) << c.line;

  // fromAddress narrows the text to the address: blanks are trimmed, an angle-bracketed address
  // wins, a quoted display name is skipped even with brackets inside, a trailing comment is
  // dropped, and "x> y" without an opening bracket is kept whole.
  struct From {
    const char* value;
    const char* address;
  } froms[] = {
      {"a@b.test", "a@b.test"},
      {"  a@b.test  ", "a@b.test"},
      {"Ann <a@b.test>", "a@b.test"},
      {"\"Ann <x@y>\" <a@b.test>", "a@b.test"},
      {"<a@b.test> (comment)", "a@b.test"},
      {"x> y", "x> y"},
  };
  for (const From& f : froms) {
    int length = int(strlen(f.value));
    const int at = fromAddress(f.value, &length);
    EXPECT_EQ(std::string(f.value + at, size_t(length)), f.address) << f.value;
  }

  // A leading blank and letter case do not matter, but the token must match exactly: "base64x" is
  // no encoding.
  EXPECT_EQ(parseTransferEncoding(" Base64", 7), MAIL_ENC_BASE64);
  EXPECT_EQ(parseTransferEncoding("quoted-printable", 16), MAIL_ENC_QUOTED);
  EXPECT_EQ(parseTransferEncoding("8bit", 4), MAIL_ENC_8BIT);
  EXPECT_EQ(parseTransferEncoding("base64x", 7), MAIL_TOKEN_NONE);
}

// For multipart, a missing, empty, unclosed or differently named boundary parameter makes the
// whole result MAIL_TOKEN_NONE. A quoted boundary may hold blanks and ';', an unquoted one ends at
// ';' or a blank, and a ';' inside another quoted parameter separates nothing.
TEST(MailHeaders, ContentTypesAndBoundaries) {
  struct Case {
    const char* value;
    int type;
    const char* boundary;
  } cases[] = {
      {"text/plain; charset=utf-8", MAIL_TYPE_TEXT, ""},
      {"Text/Plain", MAIL_TYPE_TEXT, ""},
      {"application/octet-stream", MAIL_TYPE_APPLICATION, ""},
      {"image/png; name=x.png", MAIL_TYPE_IMAGE, ""},
      {"video/mp4", MAIL_TOKEN_NONE, ""},
      {"multipart/mixed; boundary=\"a b;c\"", MAIL_TYPE_MULTIPART, "a b;c"},
      {"multipart/mixed; boundary=abc; charset=x", MAIL_TYPE_MULTIPART, "abc"},
      {"multipart/mixed; boundary=abc def", MAIL_TYPE_MULTIPART, "abc"},
      {"multipart/mixed;boundary=b", MAIL_TYPE_MULTIPART, "b"},
      {"multipart/mixed; charset=\"x;y\"; BOUNDARY=q", MAIL_TYPE_MULTIPART, "q"},
      // The value of a folded header: its continuation line joined on.
      {"multipart/alternative; \t boundary=\"==f\"", MAIL_TYPE_MULTIPART, "==f"},
      {"multipart/mixed; x-boundary=abc", MAIL_TOKEN_NONE, ""},
      {"multipart/mixed", MAIL_TOKEN_NONE, ""},
      {"multipart/mixed; boundary=\"\"", MAIL_TOKEN_NONE, ""},
      {"multipart/mixed; boundary=\"open", MAIL_TOKEN_NONE, ""},
  };
  for (const Case& c : cases) {
    char boundary[MAIL_BOUNDARY_MAX];
    // Starting at -1, the check below relies on the parser writing a length of 0 when there is no
    // boundary.
    int length = -1;
    EXPECT_EQ(parseContentType(c.value, int(strlen(c.value)), boundary, &length), c.type) << c.value;
    EXPECT_EQ(std::string(boundary, size_t(length)), c.boundary) << c.value;
  }
  // 127 characters is the longest boundary accepted; one more makes the whole value
  // MAIL_TOKEN_NONE.
  const std::string longest = "multipart/mixed; boundary=" + std::string(127, 'b');
  char boundary[MAIL_BOUNDARY_MAX];
  int length = 0;
  EXPECT_EQ(parseContentType(longest.data(), int(longest.size()), boundary, &length),
            MAIL_TYPE_MULTIPART);
  const std::string tooLong = longest + "b";
  EXPECT_EQ(parseContentType(tooLong.data(), int(tooLong.size()), boundary, &length),
            MAIL_TOKEN_NONE);

  // boundaryLine gives 1 for a part separator and 2 for the closing "--b--", trailing blanks
  // allowed; anything else after the name gives 0, so a boundary "b" does not match "--bX".
  struct Line {
    const char* line;
    int kind;
  } lines[] = {
      {"--b", 1}, {"--b  ", 1}, {"--b--", 2}, {"--b-- \t", 2}, {"--bX", 0}, {"--bX--", 0},
      {"-b", 0},  {"b", 0},     {"--b-", 0},  {"--b--x", 0},
  };
  for (const Line& l : lines)
    EXPECT_EQ(boundaryLine(l.line, int(strlen(l.line)), "b", 1), l.kind) << l.line;
}

TEST(MailDecoders, QuotedPrintableAndBase64) {
  struct Case {
    std::string in, out;
  } qp[] = {{"sys_contact = a=3Db", "sys_contact = a=b"}, {"=41=4a=4A", "AJJ"},
            {"x=4", "x=4"}, {"x=", "x="}, {"=ZZ=", "=ZZ="}, {"==41", "=A"}};
  // The decoding is done in place and only the length shrinks: "=3D" gives "=", hex digits match
  // in either case, and an escape that is incomplete or not hex is kept as it is; in "==41" the
  // first "=" stays and "=41" decodes.
  for (auto& c : qp) {
    std::string s = c.in;
    int length = int(s.size());
    decodeQuotedPrintable(s.data(), &length);
    EXPECT_EQ(s.substr(0, size_t(length)), c.out) << c.in;
  }

  // 3000 bytes as one base64 text and in lines of 76, over calls split anywhere.
  std::string data;
  // 3000 is a multiple of 3, so the encoder below never reads past the data and needs no padding.
  for (int i = 0; i < 3000; ++i) data += char(i * 7 + i / 256);
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  // Each three bytes make a 24-bit value whose four 6-bit groups, from bit 18 down, index the
  // alphabet.
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                       uint8_t(data[i + 2]);
    for (int k = 18; k >= 0; k -= 6) text += kAlphabet[(v >> k) & 63];
  }
  std::string lines;
  // The line form puts CRLF after every 76 characters, which the decoder has to skip.
  for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
  for (const std::string& input : {text, lines}) {
    // Base64State carries pending characters between calls, so pieces of 1, 5 and 78 split groups
    // of four and line ends at shifting places.
    for (size_t piece : {size_t(1), size_t(5), size_t(78), input.size()}) {
      Base64State state;
      std::string out;
      for (size_t at = 0; at < input.size(); at += piece) {
        const std::string part = input.substr(at, piece);
        // Each four characters give at most three bytes; the extra 3 covers a group completed by
        // characters left over from the previous call.
        std::vector<uint8_t> buf(part.size() * 3 / 4 + 3);
        int produced = 0;
        // Without a boundary in the data, every call returns 0.
        EXPECT_EQ(decodeBase64(state, part.data(), int(part.size()), buf.data(), &produced), 0);
        out.append(reinterpret_cast<char*>(buf.data()), size_t(produced));
      }
      EXPECT_EQ(out, data) << "piece " << piece;
    }
  }

  // The closing boundary flushes what waits: two values one byte, three two.
  struct Tail {
    const char* text;
    std::string out;
    int done;
  } tails[] = {{"QQ--b--", "A", 1}, {"QUI\r\n--b", "AB", 1}, {"QUJD=\r\n", "ABC", 0}, {"Q", "", 0}};
  // done is 1 when a "--" boundary line stops the decoding; "QUJD=\r\n" ends on padding with 0,
  // and a lone "Q" produces nothing yet.
  for (const Tail& t : tails) {
    Base64State state;
    uint8_t buf[16];
    int produced = 0;
    EXPECT_EQ(decodeBase64(state, t.text, int(strlen(t.text)), buf, &produced), t.done) << t.text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size_t(produced)), t.out) << t.text;
  }
}

}  // namespace
