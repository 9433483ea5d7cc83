#pragma once
// The software package unpacker: the payload of an "sw" update image is a ustar
// archive whose members are absolute paths under /flash. They are written below
// the appliance root's /flash and /tmp as they are read, never anywhere else.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// An octal header field of width bytes: leading blanks, at least one octal
// digit, then only blanks up to a NUL or the field's end. The value, or -1.
int64_t octalField(const char* text, size_t width);

// Writes count bytes in pieces of at most 512 (a piece cut short is continued);
// count, or -1 at the first failing write.
ssize_t writeChunked(int fd, const uint8_t* data, size_t count);

// Creates the folders of path below the folder dirFd without following a
// symbolic link: every prefix that ends before a '/' (a leading '/' is
// skipped), intermediate ones with mode 0777 and the last one with mode; a path
// without a trailing '/' thus gets its parents only. An existing folder is
// fine. 1, or 0 after printing the failing prefix and its error.
int makeParents(int dirFd, const char* path, mode_t mode);

// Where an archive member goes, relative to the appliance root: "/flash/www/"
// is "flash/www/", "/flash/pmx.cramfs" is "tmp/tmp.cramfs" (installed by the
// next stop or start), "/flash/lib" and the names below "/flash/lib/" go to
// "tmp/lib". False for any name that is not an absolute name under /flash/, or
// that has an empty, "." or ".." component.
bool memberPath(const char* name, std::string* relative);

// Unpacks length payload bytes from imageFd (positioned at the payload) below
// the appliance root, reading through buffer (size bytes; 16384 in the update).
// Each accepted member header is appended to recordFd. progress goes from 0 to
// the percentage read. Returns the number of errors: bad headers, refused
// members, failed creates and writes, a member or header cut short by the
// payload's end; those of them that were failed creates or writes also go to
// writeErrors. Every error has its line on standard error.
int unpackSoftware(int imageFd, uint64_t length, uint8_t* buffer, size_t size, int recordFd,
                   std::atomic<int>* progress, int* writeErrors = nullptr);
