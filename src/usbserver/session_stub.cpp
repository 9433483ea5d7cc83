// Stand-ins for the session operations until the session tasks exist.
#include "usbserver/session.h"

int recvAll(ZemSession*, void*, int, int) { return -1; }
int sendAll(ZemSession*, const void*, int, int) { return -1; }
int sendVec(ZemSession*, const struct iovec*, int, int) { return -1; }
int drainBytes(ZemSession*, int64_t) { return 0; }
