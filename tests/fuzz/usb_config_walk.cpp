// GET_DESCRIPTOR as a control transfer of a client that does not hold the port,
// answered from the device node: the walk over the configuration descriptors to
// the one asked for. The input is the setup's wValue (descriptor type and index,
// 2 bytes), its wLength and the request's IN length (2 bytes each, big-endian),
// then the node's content, a plain file read through the host interface as usbfs
// would be. The record's device descriptor is the node's first 18 bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/buffer.h"
#include "core/tlsconn.h"
#include "fuzz_support.h"
#include "platform/paths.h"
#include "usbserver/ctrlreq.h"
#include "usbserver/protocol.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::root();
  platform::setSimulated(false);  // the node is a plain file
  if (size < 6) return 0;
  const uint16_t wValue = getBe16(data), wLength = getBe16(data + 2), inLength = getBe16(data + 4);
  const uint8_t* node = data + 6;
  const size_t nodeSize = size - 6;
  fuzz::writeFile("/dev/bus/usb/001/002", node, nodeSize);

  UsbPort& port = usbPortTable[0];
  port.init();
  port.busNumber = 1;
  port.deviceNumber = 2;
  port.portNumber = 1;
  port.state = PORT_AVAILABLE;
  memcpy(port.deviceDescriptor, node, nodeSize < 18 ? nodeSize : 18);

  // The setup waits in the session's input, as the dispatcher left it.
  static Connection connection(nullptr, nullptr, -1);
  ZemSession session;
  session.connection = &connection;
  session.input.reset(new uint8_t[kInputBufferSize]);
  uint8_t* setup = session.input.get();
  setup[0] = 0x80;
  setup[1] = 6;
  putBe16(setup + 2, wValue);
  putBe16(setup + 4, 0x0409);
  putBe16(setup + 6, wLength);
  session.inEnd = kSetupSize;

  const ZemUrbHeader urb{0, 1, 0x80, XFER_CONTROL, inLength, kSetupSize};
  ZemReplyHeader reply;
  Buffer in;
  const int n = processCtrlReq(&session, urb, reply, in);
  if (n < 0 || n > inLength || n > wLength || (n > 0 && reply.status != ST_OK)) {
    fprintf(stderr, "usb_config_walk: %d bytes answered, status %u\n", n, reply.status);
    abort();
  }
  port.clear();
  return 0;
}
