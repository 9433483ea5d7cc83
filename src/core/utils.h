#pragma once
// Small shared operations: translation, password hash, random texts and TANs,
// base64, text and time helpers, descriptor modes.
#include <cstddef>
#include <cstdint>

// Translation through the catalogues of the text domain "pmx" in the current
// language; the message itself when it has no translation.
const char* getmuText(const char* message) __attribute__((format_arg(1)));
// Switches the process-wide language (a locale text such as "de_DE.UTF-8";
// "" for none). Lookups made after it returns use the new language.
void setLanguage(const char* locale);
// Prepares translations; main calls it once before any task starts: messages
// locale "C.UTF-8", LANGUAGE "" (no translation yet) and the text domain
// bound to /romfs/locale with codeset UTF-8.
void initTranslations();

// Password hash: the salt "/q" and 11 characters per 8-character block of the
// text (traditional DES crypt). length <= 0 means the text's length. Returns 0
// for a text over 32 characters (out then holds only the salt). out needs 47 bytes.
int makeHash(const char* text, int length, char* out);
// A new hash text (free it with free()), or null for a length <= 0 or over 32.
char* hashText(const char* text, int length);
// Whether the text (length < 0: its own length) matches the stored hash.
bool checkHash(const char* text, int length, const char* stored);

// count characters from 0-9, A-Z, a-z out of the system's random source; no terminator.
void randomText(char* out, int count);
// 16 random characters and a terminator into out, or into tanBuffer when null.
void newTan(char* out);
// The TAN of the mail commands; "QxTnr" until the first newTan.
extern char tanBuffer[20];

// Standard base64 with "\r\n" after each 80 characters (the first line shorter
// by column). Writes at most outSize bytes with the terminator; returns the text length.
size_t base64Encode(const void* data, size_t length, char* out, size_t outSize, int column);
// Decodes up to the first character outside the alphabet; at most outSize - 1
// bytes and a terminator. Returns the number of bytes decoded.
size_t base64Decode(const char* text, void* out, size_t outSize);

// The value of a base64 character (RFC 4648 alphabet), -1 for any other.
int base64Digit(unsigned char c);
// The value of a hexadecimal digit of either case, -1 for any other character.
int hexDigitValue(char c);

// 0 when a is a prefix of b, compared with bytes above 'Z' folded down by 32.
int prefixCaseCompare(const char* a, const char* b);
// The value of a "key<blanks>value\n" status-file line, cut in place before the line end.
char* skipWord(char* line);
// "%3d/%02d/%02d": days, hours and minutes of a tick count (100 a second).
int formatUptime(int64_t ticks, char* out, size_t size);
// Milliseconds since the reference second; reset makes the current second the reference.
int64_t msTimer(bool reset);
// A 32-bit word from a position that need not be aligned (host order).
uint32_t readU32(const void* p);

bool isFdBlocking(int fd);
bool setFdNonBlocking(int fd, bool on);
