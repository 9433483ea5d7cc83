#pragma once
// The appliance's pages, in their order: a row's index is its position. wireProgram
// registers the table with the web server (WebHooks).
#include "web/access.h"

constexpr int kPageRows = 83;
extern PageEntry PageTable[kPageRows];
