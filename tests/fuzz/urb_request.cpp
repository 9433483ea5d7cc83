// A submission as a client sends it: the URB header, a byte of facts about the
// port (record, holder, open, video, the usbfs limit), the isochronous packet count
// and descriptors; then, for an isochronous IN request the engine would build, the
// kernel's result per packet (status byte, returned length), packed for the wire.
#include <cstdlib>
#include <cstring>

#include "fuzz_support.h"
#include "usbserver/urb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kUrbHeaderSize + 2) return 0;
  const ZemUrbHeader urb = ZemUrbHeader::decode(data);
  const uint8_t facts = data[12], packets = data[13];
  data += kUrbHeaderSize + 2;
  size -= kUrbHeaderSize + 2;
  uint8_t iso[kMaxIsoPackets * kIsoDescriptorSize] = {};
  const size_t kept = packets < kMaxIsoPackets ? packets : kMaxIsoPackets;
  const size_t given = size < kept * kIsoDescriptorSize ? size : kept * kIsoDescriptorSize;
  memcpy(iso, data, given);
  data += given;
  size -= given;
  SubmitFacts f{urb, packets, 0, bool(facts & 1), bool(facts & 2), bool(facts & 4), bool(facts & 8),
                uint64_t(1) << (16 + (facts >> 4))};
  for (size_t k = 0; k < kept; ++k) f.isoLengths += getLe32(iso + k * kIsoDescriptorSize + 8);
  const SubmitDecision d = decideSubmit(f);
  if (d.kind != SubmitDecision::Queue) return 0;
  const ZemRequestHeader request{uint32_t(packets) << 8, CMD_SUBMIT_URB, 1, 0};
  purb* p = sUrb(request, urb, iso, packets, f.video);
  if (!p) return 0;
  int64_t total = 0;
  for (int i = 0; i < p->partCount; ++i) total += p->part(i)->buffer_length;
  if (total != int64_t(urb.isIn() ? urb.inLength : urb.outLength)) abort();
  if (p->type == XFER_ISO && p->isIn()) {
    usbdevfs_urb* u = p->part(0);
    u->buffer = malloc(size_t(u->buffer_length) + 1);
    for (int k = 0; k < p->isoPackets; ++k) {
      usbdevfs_iso_packet_desc& desc = u->iso_frame_desc[k];
      desc.status = size > 0 ? data[0] : 0;
      desc.actual_length = size > 1 ? desc.length * data[1] / 255 : desc.length;
      const size_t used = size < 2 ? size : 2;
      data += used;
      size -= used;
    }
    uint8_t out[kMaxIsoPackets * kIsoDescriptorSize];
    const int packed = packIsoIn(static_cast<uint8_t*>(u->buffer), u->buffer_length, u->iso_frame_desc,
                                 p->isoPackets, out);
    if (packed < 0 || packed > u->buffer_length) abort();
  }
  deletePurb(p);
  return 0;
}
