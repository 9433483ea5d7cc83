#pragma once
// What the diagnostic and download pages share: the file browser's and the file download's
// generators over appliance paths, the update upload's acceptance, and the HTML escape of
// outside text in generated pages.
#include <string>

class PageStreamer;

// Text from outside (file and process names, stored settings) as a page shows it.
std::string pageEscape(const std::string& text);

// The file an appliance path names: /proc and /sys as they are, every other path under the
// appliance's root. The path is cleaned first, so it never climbs above "/".
std::string applianceFile(const std::string& path);

// The listing of the appliance folder path ("/" when empty), sorted by name, with links to
// the browser's pages. Works by path only: the process's working folder stays as it is.
void dirGenerator(PageStreamer& out, const std::string& path);
// The appliance file at path when it is a regular file that others may read, else "Access
// denied". Opening never waits (a FIFO with no writer, a device).
void fileGenerator(PageStreamer& out, const std::string& path);

// The update upload's acceptance: the update state 0 or 1, the status reset, 128 header
// bytes, a file at least its header's payload length plus the header long and the image
// magic; then the claim of the updater, start(fd, restart) with the upload, which takes it
// over (fd becomes -1 then). True when the updater started.
using UpdateStarter = int (*)(int fd, bool restart);
bool acceptUpdateUpload(int& fd, UpdateStarter start);

// A TLS session's text ("<version> <cipher description>") as the security pages show it: in
// table form the version and the cipher name as two cells ("<td></td>" for an empty text), in
// list form the words joined by ", " without a repeated protocol word ("TLSv...",
// "SSLv..."; a TLS 1.3 cipher name stays). Null text: "[Error]".
const char* formatCipherInfo(bool tableForm, const char* text, char* buffer, int size);
