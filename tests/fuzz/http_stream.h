#pragma once
// One connection's byte stream through the web server, shared by the targets that feed it
// requests: a client thread writes the bytes into one end of a socket pair, shuts its writing
// side and reads every reply until the server closes; a form feed in the bytes splits them into
// chunks that arrive one by one. A real connection task serves the other end, stepped in the
// calling thread, and each kept-alive successor after it.
//
// The tree: under /romfs/templates a style sheet (t/small.css), an empty file, a 9000-byte file
// (more than one output area) and a folder's index; the program's page table, with the
// handler given on /f.
#include <cstddef>
#include <cstdint>
#include <string>

#include "web/httpd.h"

namespace fuzz {

// Builds the tree, the parameter table and the page manager; serves one empty connection, so
// that the descriptors the server makes once exist from here on.
void setUpServer(HttpHandler handler);

// Serves the bytes as one connection and checks what is left: no connection task counted, no
// task (a page generator) or descriptor left over once those the request started have ended
// (they get 2 s), kept-alive replies carrying their length; parameters a form changed go back to
// their defaults. The client's close must end every wait for request bytes at once. Aborts on
// a fault.
void serveChecked(const uint8_t* data, size_t size);

// Every parameter's value as built is remembered once (setUpServer, or on its own); those
// modified since go back to it, as the parameter file would load them.
void rememberParamDefaults();
void restoreParamDefaults();

}  // namespace fuzz
