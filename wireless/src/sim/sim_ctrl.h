#pragma once
// The control socket of the test back-ends (`sim` and the fake kernel of `wext`): a Unix datagram
// socket served from the event loop, one command a datagram (line ends dropped), one reply
// datagram back to the sender ("OK", "FAIL" or the data).
#include <string>

using sim_ctrl_fn = std::string (*)(void* ctx, const std::string& cmd);

// Binds the socket at path (a stale file there is replaced) and serves it; the socket, or -1.
int sim_ctrl_open(const char* path, sim_ctrl_fn command, void* ctx);
// Stops serving, closes the socket and removes its file.
void sim_ctrl_close(int sock, const char* path);
