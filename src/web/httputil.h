#pragma once
// Small text routines of the web server: header-name normalisation, the content type of a
// path, decoding and splitting of a request target, path clean-up with language detection,
// the HTTP date and the decoding of form values. Each works in place on a NUL-terminated text
// or into a caller's field, holds no state and may run on any thread.
#include <cstddef>
#include <ctime>

// Every '-' becomes '_', every ASCII letter upper case. Returns text.
char* headerNameUpper(char* text);

// The content type by the extension of path (after its last '.', at most 11 characters
// compared, case ignored); "text/html" without path, extension or match.
const char* mimeType(const char* path);

// Decodes the path part of a request target in place ('%' and two hexadecimal digits of
// either case, '+' as a blank) and terminates it at '?', '#' or its end. *query (may be
// null) gets the undecoded query behind it: the text after the '?' that ends the path, or
// after the first '?' behind a '#'; null when there is none. 0 for a '%' not followed by two
// hexadecimal digits and for one that stands for a NUL byte, else 1.
int splitUrl(char* target, char** query);

// Cleans a path in place: after each '/', any further run of "/", "./" and "../" (and a "."
// or ".." that ends the path) is dropped, so the path never climbs above its start. With
// language (3 bytes), a suffix "_xy" before a '.' or the end (x not a digit) is cut out and
// its two letters stored (a "." or ".." step the cut leaves at the end is dropped too); else a path longer than 15 characters that begins with
// "/help/help" gives the two letters after that prefix and stays as it is. language is left
// unchanged when no code is found.
void normalizePath(char* path, char* language);

// Length of an HTTP date: "Fri, 02 Jan 1970 00:00:00 GMT".
constexpr int kHttpDateLength = 29;
// Writes the date of t (of now when 0) in UTC into field, exactly 29 characters without a
// terminator.
void httpDate(char* field, time_t t);

// The HTML entity that stands for c in a page ("&amp;" for '&'; also < > " '), null for any
// other character.
const char* htmlEntity(char c);
// The characters htmlEntity replaces.
inline constexpr char kHtmlSpecial[] = "&<>\"'";

// Decodes a form value in place: '+' becomes a blank, '%' and the two characters after it
// one byte, where only '0'-'9' and 'A'-'F' are digits (any other character counts as 0). A
// '%' with fewer than two characters before the terminator is kept as it is.
void formDecode(char* text);

// Whether url, an Origin or Referer value of length bytes ("http://" or "https://", the
// authority, then anything from '/', '?' or '#' on), names the host and port of host, the
// Host value of hostLength bytes ("name", "a.b.c.d" or "[v6]", with an optional ":port").
// A URL without a port has its scheme's (80, 443), a Host without one defaultPort; host names
// compare without regard to case, blanks and tabs behind either value are ignored. "null",
// another scheme, user information, an empty host and a port that is no number up to 65535
// never match. Reads only the bytes given.
bool sameOrigin(const char* url, size_t length, const char* host, size_t hostLength,
                int defaultPort);
