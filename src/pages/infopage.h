#pragma once
// The USB server's status page for service staff: pending requests and sessions, and per
// record that holds a device its identity, speed, power, descriptor counts and owner.
#include <cstddef>

class PageStreamer;
struct purb;

// Writes the page body (a page generator); the result of its last write.
int usbInfoPage(PageStreamer& page);

// The names of the request's state bits that are set, lowest first, each followed by a
// blank ("Busy Discarded "); "Error!" for a null request. Written into out (at most size
// bytes, terminated); returns out.
const char* purbStateText(const purb* request, char* out, size_t size);
