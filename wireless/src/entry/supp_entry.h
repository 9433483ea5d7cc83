#pragma once
// The supplicant's one door for the program: a run on one interface with the control sockets the
// program talks to (its start, the choice of back-ends, its stop), the WPS credential mailbox and
// the hex fields of the control sockets' replies. Nothing else of wireless/ is the program's.
#include <cstddef>
#include <cstdint>

// One run on one interface; what the caller does not name stays 0.
struct supp_run_params {
  const char* global_ctrl;   // the global control socket's path
  const char* ctrl_dir;      // the interface's control directory
  const char* debug_file;    // nothing reads it
  const char* ifname;
  const char* driver;        // back-end names separated by commas
  const char* driver_param;  // handed to the back-end; null for none
  int test_drivers;          // the back-ends of the table with the test ones (`sim`) from now on
  // A descriptor the loop watches (-1: none): `stop` reads it whenever it can be read and answers
  // nonzero to end the run, after which the descriptor is no longer watched.
  int watch_fd;
  int (*stop)(int fd);
};

// The run in the calling thread: start-up, the global record with its control socket, the
// interface, the event loop until it is stopped (or a control command terminates it) and the
// teardown. 0 when the loop ran and ended, -1 when anything before it failed.
int supp_run(const supp_run_params* params);

// The last credential a WPS run delivered, in its 128-byte exchange form (zeros until the first);
// 0.
enum { SUPP_CREDENTIAL_SIZE = 128 };
int supp_credential_read(uint8_t* record);

// n bytes from 2n hex digits of a control reply's field (BSS ie=...); 0, or -1 at a character
// that is no hex digit.
int supp_hex_to_bin(const char* hex, uint8_t* out, size_t n);
