#include "web/httputil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/ticks.h"

namespace {

using namespace std::string_view_literals;

// A heap copy of text in a block of exactly its length plus the terminator, so that
// AddressSanitizer reports any read or write past the terminator.
std::unique_ptr<char[]> exactCopy(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}

// Checks that text holds exactly the bytes of expected (which may contain NULs) followed by
// a terminator.
void expectBytes(const char* text, std::string_view expected) {
  EXPECT_EQ(std::string(text, expected.size()), std::string(expected));
  EXPECT_EQ(text[expected.size()], '\0');
}

TEST(HttpUtil, HeaderNameUpper) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Content-type", "CONTENT_TYPE"},
      {"x-forwarded-for", "X_FORWARDED_FOR"},
      {"HOST", "HOST"},
      {"a1-b2:c d", "A1_B2:C D"},
      {"--", "__"},
      {"", ""},
      // Neighbours of the letter ranges and non-ASCII bytes stay as they are.
      {"@[`{z\xe4", "@[`{Z\xe4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto text = exactCopy(c.in);
    EXPECT_EQ(headerNameUpper(text.get()), text.get());
    EXPECT_STREQ(text.get(), c.out);
  }
}

TEST(HttpUtil, MimeType) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/a.jpg", "image/jpeg"},
      {"/a.JPEG", "image/jpeg"},
      {"/a.Jpe", "image/jpeg"},
      {"/a.gif", "image/gif"},
      {"/pic/logo.Png", "image/png"},
      {"/style/main.css", "text/css"},
      {"/a.txt", "text/plain"},
      {"/a.TeXt", "text/plain"},
      {"/fw/image.bin", "application/octet-stream"},
      {"/a.zip", "application/zip"},
      {"/log.tar.gz", "application/zip"},
      {"/a.php", "application/x-httpd-php"},
      {"/a.cgi", "application/x-httpd-cgi"},
      {"/script.js", "application/x-javascript"},
      {"/.png", "image/png"},
      // Only the text after the last '.' of the whole path counts.
      {"/a.png.bak", "text/html"},
      {"/a.b/c", "text/html"},
      {"/x.css/page", "text/html"},
      {"/index.html", "text/html"},
      {"/noext", "text/html"},
      {"/file.", "text/html"},
      {"", "text/html"},
      // Extensions longer than the 11 compared characters.
      {"/a.cssabcdefghij", "text/html"},
      {"/a.abcdefghijklmnopqrstuvwxyz0123456789", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto path = exactCopy(c.path);
    EXPECT_STREQ(mimeType(path.get()), c.type);
    EXPECT_STREQ(path.get(), c.path);  // the path itself is not touched
  }
  EXPECT_STREQ(mimeType(nullptr), "text/html");
}

TEST(HttpUtil, SplitUrl) {
  struct Case {
    const char* target;
    int result;
    std::string_view path;  // checked only when result is 1
    const char* query;      // null: no query
  };
  const Case cases[] = {
      {"/index.html", 1, "/index.html", nullptr},
      {"", 1, "", nullptr},
      {"/x%2fy?a=1", 1, "/x/y", "a=1"},
      {"/x%2Fy", 1, "/x/y", nullptr},
      {"/%e4%C3%aF", 1, "/\xe4\xc3\xaf", nullptr},
      {"/a+b%20c", 1, "/a b c", nullptr},
      // The query stays undecoded.
      {"/s?a=1+2&b=%41&c=%zz", 1, "/s", "a=1+2&b=%41&c=%zz"},
      {"/s?", 1, "/s", ""},
      {"/p?x=1#frag", 1, "/p", "x=1#frag"},
      {"/p#frag", 1, "/p", nullptr},
      {"/p#frag?x=1", 1, "/p", "x=1"},
      {"/p#f?x?y", 1, "/p", "x?y"},
      {"/p#%zz", 1, "/p", nullptr},
      // Encoded delimiters are part of the path.
      {"/a%3Fb?c", 1, "/a?b", "c"},
      {"/a%23b", 1, "/a#b", nullptr},
      // A NUL would end the path early: the target is refused, not cut.
      {"/a%00b?q=1", 0, {}, nullptr},
      {"/style/pmx.css%00.html", 0, {}, nullptr},
      {"/a?q=%00", 1, "/a", "q=%00"},
      // Malformed escapes.
      {"/x%2", 0, {}, nullptr},
      {"/x%", 0, {}, nullptr},
      {"%", 0, {}, nullptr},
      {"/t/a%zz.css", 0, {}, nullptr},
      {"/x%2g", 0, {}, nullptr},
      {"/x%g2", 0, {}, nullptr},
      {"/x%2?q", 0, {}, nullptr},
      {"/x%%41", 0, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto target = exactCopy(c.target);
    char* query = target.get();  // must be overwritten
    ASSERT_EQ(splitUrl(target.get(), &query), c.result);
    if (c.result == 1) {
      expectBytes(target.get(), c.path);
      if (c.query) {
        ASSERT_NE(query, nullptr);
        EXPECT_GT(query, target.get());
        EXPECT_LE(query, target.get() + std::strlen(c.target));
        EXPECT_STREQ(query, c.query);
      } else {
        EXPECT_EQ(query, nullptr);
      }
    }

    // Without a place for the query the path comes out the same.
    auto again = exactCopy(c.target);
    ASSERT_EQ(splitUrl(again.get(), nullptr), c.result);
    if (c.result == 1) expectBytes(again.get(), c.path);
  }
}

TEST(HttpUtil, NormalizePath) {
  struct Case {
    const char* in;
    const char* path;
    const char* language;  // null: left unchanged
  };
  const Case cases[] = {
      {"/index.html", "/index.html", nullptr},
      {"", "", nullptr},
      // Runs of "/", "./" and "../" after a slash.
      {"/a/../b", "/a/b", nullptr},
      {"//x/./y", "/x/y", nullptr},
      {"/./.././/x", "/x", nullptr},
      {"///", "/", nullptr},
      {"/../../etc/passwd", "/etc/passwd", nullptr},
      {"/t/../../etc/passwd", "/t/etc/passwd", nullptr},
      {"/a/..", "/a/", nullptr},
      {"/a/.", "/a/", nullptr},
      {"/..", "/", nullptr},
      {"/.hidden/..x/a..b/.../c./d..", "/.hidden/..x/a..b/.../c./d..", nullptr},
      // Language suffixes.
      {"/index_de.html", "/index.html", "de"},
      {"/index_fr", "/index", "fr"},
      {"/index_x1.html", "/index.html", "x1"},
      {"/a_b_de.html", "/a_b.html", "de"},
      {"/x/../page_it.html", "/x/page.html", "it"},
      {"/index_12.html", "/index_12.html", nullptr},
      {"/index_1x.html", "/index_1x.html", nullptr},
      {"/my_dir/page.html", "/my_dir/page.html", nullptr},
      {"/index_d.html", "/index_d.html", nullptr},
      {"/index_d", "/index_d", nullptr},
      {"/index_", "/index_", nullptr},
      // A step the cut leaves as "." or ".." goes too: the path never climbs above its start.
      {"/.._de", "/", "de"},
      {"/t/.._fr", "/t/", "fr"},
      {"/t/._it", "/t/", "it"},
      {"/a/.._de.html", "/a/...html", "de"},
      // Help pages: the code follows "/help/help" when the path has more than 15 characters.
      {"/help/helpde.html", "/help/helpde.html", "de"},
      {"/help/helpde.htm", "/help/helpde.htm", "de"},
      {"/help/helpde.ht", "/help/helpde.ht", nullptr},
      {"/help/helpde", "/help/helpde", nullptr},
      {"//help/./helpes.html", "/help/helpes.html", "es"},
      {"/help/help_fr.html", "/help/help.html", "fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = exactCopy(c.in);
    auto language = exactCopy("--");  // exactly the 3 bytes of a code
    normalizePath(path.get(), language.get());
    EXPECT_STREQ(path.get(), c.path);
    EXPECT_STREQ(language.get(), c.language ? c.language : "--");
  }
}

TEST(HttpUtil, NormalizePathWithoutLanguage) {
  struct Case {
    const char* in;
    const char* path;
  };
  // Without a language out, suffixes are not language codes and stay in the path.
  const Case cases[] = {
      {"/index_de.html", "/index_de.html"},
      {"/a/../help/helpde.html", "/a/help/helpde.html"},
      {"//x/./y_fr", "/x/y_fr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto path = exactCopy(c.in);
    normalizePath(path.get(), nullptr);
    EXPECT_STREQ(path.get(), c.path);
  }
}

time_t fixedClock() { return 951827696; }

TEST(HttpUtil, HttpDate) {
  struct Case {
    time_t t;
    const char* text;
  };
  const Case cases[] = {
      {86400, "Fri, 02 Jan 1970 00:00:00 GMT"},
      {951827696, "Tue, 29 Feb 2000 12:34:56 GMT"},
      {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {946684799, "Fri, 31 Dec 1999 23:59:59 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 is no leap year
      {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  ASSERT_EQ(kHttpDateLength, 29);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char field[kHttpDateLength + 1];
    std::memset(field, '#', sizeof field);
    httpDate(field, c.t);
    EXPECT_EQ(std::string(field, kHttpDateLength), c.text);
    EXPECT_EQ(field[kHttpDateLength], '#');  // no terminator written
  }

  // 0 takes the current calendar time.
  setCalendarClock(fixedClock);
  char field[kHttpDateLength + 1];
  std::memset(field, '#', sizeof field);
  httpDate(field, 0);
  setCalendarClock(nullptr);
  EXPECT_EQ(std::string(field, kHttpDateLength), "Tue, 29 Feb 2000 12:34:56 GMT");
  EXPECT_EQ(field[kHttpDateLength], '#');
}

TEST(HttpUtil, FormDecode) {
  struct Case {
    const char* in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a+b%2Fc", "a b/c"},
      {"++", "  "},
      {"%41%42C", "ABC"},
      {"%C3%A4", "\xc3\xa4"},
      {"100%25", "100%"},
      // Only '0'-'9' and 'A'-'F' are digits; anything else counts as 0.
      {"a%2fc", "a c"},
      {"%e4", "\x04"},
      {"%zz", "\0"sv},
      {"%2+", " "},
      {"%%41", "\x04" "1"},
      // A decoded NUL ends the value; the rest has still moved left by two.
      {"%00abc", "\0abc"sv},
      // A '%' with fewer than two characters before the end stays.
      {"%", "%"},
      {"a%", "a%"},
      {"a%4", "a%4"},
      {"%41%4", "A%4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto text = exactCopy(c.in);
    formDecode(text.get());
    expectBytes(text.get(), c.out);
  }
}

TEST(HttpUtil, SameOrigin) {
  struct Case {
    std::string_view url;
    std::string_view host;
    int defaultPort;
    bool same;
  };
  const Case cases[] = {
      {"http://192.0.2.10", "192.0.2.10", 80, true},
      {"http://192.0.2.10/network/snmp.html?x=1", "192.0.2.10", 80, true},
      {"https://192.0.2.10", "192.0.2.10", 443, true},
      {"HTTPS://Box.Example.:8443/", "box.example.:8443", 443, true},
      {"http://192.0.2.10:80", "192.0.2.10", 80, true},
      {"http://192.0.2.10", "192.0.2.10:80", 443, true},
      {"http://192.0.2.10:", "192.0.2.10:", 80, true},
      {"http://[2001:db8::10]:8080?x#y", "[2001:DB8::10]:8080", 80, true},
      {"http://[2001:db8::10]", "[2001:db8::10]", 80, true},
      {"http://box \t", "box\t ", 80, true},
      // Another host, port or scheme's port.
      {"http://192.0.2.1:8000", "192.0.2.10", 80, false},
      {"http://192.0.2.10:8000", "192.0.2.10", 80, false},
      {"http://192.0.2.10", "192.0.2.10:8080", 80, false},
      {"http://192.0.2.10", "192.0.2.10", 443, false},
      {"https://192.0.2.10", "192.0.2.10", 80, false},
      {"http://192.0.2.100", "192.0.2.10", 80, false},
      {"http://192.0.2.1", "192.0.2.10", 80, false},
      {"http://[2001:db8::1]", "[2001:db8::10]", 80, false},
      {"http://[2001:db8::10]", "2001:db8::10", 80, false},
      // What a page of no host sends, other schemes, user information, broken ports.
      {"null", "192.0.2.10", 80, false},
      {"file://", "192.0.2.10", 80, false},
      {"ftp://192.0.2.10", "192.0.2.10", 80, false},
      {"//192.0.2.10", "192.0.2.10", 80, false},
      {"http://admin@192.0.2.10", "192.0.2.10", 80, false},
      {"http://a:b@192.0.2.10", "192.0.2.10", 80, false},
      {"http://192.0.2.10@evil", "192.0.2.10", 80, false},
      {"http://192.0.2.10:80x", "192.0.2.10", 80, false},
      {"http://192.0.2.10:65536", "192.0.2.10:65536", 80, false},
      {"http://192.0.2.10:000080", "192.0.2.10", 80, false},
      {"http://:80", ":80", 80, false},
      {"http://[]", "[]", 80, false},
      {"http://[2001:db8::10", "[2001:db8::10", 80, false},
      {"http://", "", 80, false},
      {"http://192.0.2.10", "", 80, false},
      {"", "192.0.2.10", 80, false},
      {"http://a\0b"sv, "a", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " | " + std::string(c.host));
    // Blocks of exactly the bytes given: a read past them is reported.
    auto url = std::make_unique<char[]>(c.url.size());
    auto host = std::make_unique<char[]>(c.host.size());
    std::memcpy(url.get(), c.url.data(), c.url.size());
    std::memcpy(host.get(), c.host.data(), c.host.size());
    EXPECT_EQ(sameOrigin(url.get(), c.url.size(), host.get(), c.host.size(), c.defaultPort), c.same);
  }
}

}  // namespace
