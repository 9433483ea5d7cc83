#pragma once
// What the web server needs of the layers above it (how hooks work: core/hooks.h).

struct PageEntry;

struct WebHooks {
  // The page table the server runs with, and its rows; none: every page is unknown.
  PageEntry* pageTable = nullptr;
  int pageRows = 0;
};

// Registers the hooks (wireProgram, before any task runs).
void setWebHooks(const WebHooks& hooks);
// The registered hooks.
const WebHooks& webHooks();
