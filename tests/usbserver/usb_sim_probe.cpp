// A process that holds the simulated USB host and its control socket, as the
// program does, until SIGTERM: the peer of the ./dev usb test.
#include <csignal>
#include <cstdio>

#include "platform/paths.h"
#include "platform/usb_sim.h"
#include "usbserver/usbport.h"

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  platform::simUsb().plugDefaults();
  addPortTableCommand();
  if (!platform::simUsb().startControl()) return 1;
  printf("ready\n");
  fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  platform::simUsb().stopControl();
  return 0;
}
