#pragma once
// The control socket of the test back-ends (`sim` and the fake kernel of `wext`): a Unix datagram
// socket served from the event loop, one command a datagram (line ends dropped), one reply
// datagram back to the sender ("OK", "FAIL" or the data).
#include <string>

using sim_ctrl_fn = std::string (*)(void* ctx, const std::string& cmd);

// A back-end's socket (*sock, 0 while none is open) at the path it was given (empty: none wanted):
// bound (a stale file there is replaced) and served, unless it is open already; *sock stays 0
// when it cannot be bound.
void sim_ctrl_open(const char* path, int* sock, sim_ctrl_fn command, void* ctx);
// An open socket no longer served, closed and its file removed; *sock becomes 0.
void sim_ctrl_close(const char* path, int* sock);
