#pragma once
// The appliance's pages, in their order: a row's index is its position. Start-up hands the
// table to the web server (setPageTable).
#include "web/access.h"

constexpr int kPageRows = 83;
extern PageEntry PageTable[kPageRows];
