#pragma once
// What the configuration pages share beyond their handlers (http.h), for the other page files
// and the tests.
#include <cstdint>
#include <string>
#include <vector>

class HttpConnection;

// Whether the product's feature word (sw_features) has the bit.
bool hasFeature(uint32_t bit);
// Whether the request is for the page of the table with this path.
bool isPage(const HttpConnection& request, const char* path);
// Page variable name + n set to text from outside, HTML-escaped.
void setEscapedAt(HttpConnection& request, const char* name, int n, const std::string& value);

// The restart the pages start: by default the "ShutDown" task with its delay in seconds.
// Tests put their own starter in (null restores the default).
void setRestartStarter(void (*starter)(int delaySeconds));

// One row of the relay page: the event's text and the time it last switched the relay.
struct RelayPageRow {
  const char* text;
  uint32_t time;
};
// The rows of every recorded event bit (relay_eves), oldest first; equal times keep the bit order.
std::vector<RelayPageRow> relayPageRows(uint32_t eves);

// The memory card as the pages show it: state 0 none, 1 needs formatting, 2 write protected,
// 3 usable, its name (the volume label) and whether it is mounted.
struct CardView {
  int state = 0;
  std::string name;
  bool mounted = false;
};
CardView cardView();
