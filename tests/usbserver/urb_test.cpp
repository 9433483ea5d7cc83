// The URB engine's pure parts: splitting, isochronous packing, refusals and the OUT budget.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <span>
#include <vector>

#include "usbserver/urb.h"

namespace {

// A submit header carrying the given tag word and request id; the id is what sUrb copies into the
// request's requestId, as the split test checks with 42.
ZemRequestHeader request(uint32_t tagWord, uint32_t id) { return {tagWord, CMD_SUBMIT_URB, id, 0}; }

// Record 1 and 2 in the first two fields (sUrb's recordIndex comes from the first), then the
// endpoint, the transfer type and the IN and OUT lengths in that order.
ZemUrbHeader urbHeader(uint8_t endpoint, uint8_t type, uint32_t in, uint32_t out) {
  return {1, 2, endpoint, type, in, out};
}

// Lets a PurbPtr free what sUrb built through deletePurb, so an ASSERT that returns early still
// releases the request and its parts.
struct PurbDeleter {
  void operator()(purb* p) const { deletePurb(p); }
};
using PurbPtr = std::unique_ptr<purb, PurbDeleter>;

// Only bulk transfers of non-video devices are split, into parts of at most 65536 bytes: 200000
// gives three full parts and 200000 - 3 * 65536 = 3392, a zero length still gives one empty part,
// and video bulk or interrupt transfers stay one part of the whole length.
TEST(UrbParts, SplitOnlyBulkOfOrdinaryDevices) {
  struct Case {
    uint8_t endpoint, type;
    uint32_t length;
    bool video;
    std::vector<int> parts;
  } cases[] = {
      {0x81, XFER_BULK, 200000, false, {65536, 65536, 65536, 3392}},
      {0x01, XFER_BULK, 200000, false, {65536, 65536, 65536, 3392}},
      {0x81, XFER_BULK, 131072, false, {65536, 65536}},
      {0x81, XFER_BULK, 65536, false, {65536}},
      {0x01, XFER_BULK, 0, false, {0}},
      {0x81, XFER_BULK, 200000, true, {200000}},
      {0x83, XFER_INTERRUPT, 200000, false, {200000}},
      {0x03, XFER_INTERRUPT, 0, false, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ep " << int(c.endpoint) << " type " << int(c.type) << " length "
                                    << c.length << " video " << c.video);
    // Bit 7 of the endpoint marks IN, so the length goes in the IN field for 0x8x endpoints and in
    // the OUT field otherwise, the other left at zero.
    const bool in = c.endpoint & 0x80;
    PurbPtr p(sUrb(request(7, 42), urbHeader(c.endpoint, c.type, in ? c.length : 0, in ? 0 : c.length),
                   nullptr, 0, c.video));
    ASSERT_TRUE(p && p->parts);
    EXPECT_EQ(p->recordIndex, 1);
    EXPECT_EQ(p->requestId, 42u);
    EXPECT_EQ(p->bytesLeft, int64_t(c.length));
    ASSERT_EQ(p->partCount, int(c.parts.size()));
    for (int i = 0; i < p->partCount; ++i) {
      usbdevfs_urb* u = p->part(i);
      EXPECT_EQ(u->buffer_length, c.parts[size_t(i)]) << "part " << i;
      EXPECT_EQ(u->usercontext, p.get());
      EXPECT_EQ(u->type, c.type);
      EXPECT_EQ(u->endpoint, c.endpoint);
      EXPECT_EQ(u->buffer, nullptr);  // allocated when submitted or read
    }
  }
  // The largest length a client may ask: parts of 64 KiB, the last one short.
  PurbPtr big(sUrb(request(1, 1), urbHeader(0x81, XFER_BULK, 0x7fffffff, 0), nullptr, 0, false));
  ASSERT_TRUE(big && big->parts);
  // 0x7fffffff = 32767 * 65536 + 65535, so 32767 full parts and a last one of 65535 bytes, 32768
  // in all.
  EXPECT_EQ(big->partCount, 32768);
  EXPECT_EQ(big->part(32767)->buffer_length, 65535);
}

TEST(UrbParts, IsochronousPacketsFromTheClientsDescriptors) {
  // Three packets of 192 bytes; word 0 is taken as the packet's status as it stands.
  uint8_t wire[3 * kIsoDescriptorSize] = {};
  // Each descriptor takes 16 bytes with the requested length at byte 8; three of 192 make the 576
  // bytes asked in the IN field.
  for (int k = 0; k < 3; ++k) putLe32(wire + k * 16 + 8, 192);
  putLe32(wire + 16, 0xdeadbeef);
  PurbPtr p(sUrb(request(0x307, 9), urbHeader(0x84, XFER_ISO, 576, 0), wire, 3, false));
  ASSERT_TRUE(p && p->parts);
  ASSERT_EQ(p->partCount, 1);
  // One part: a usbdevfs_urb followed by its array of three iso packet descriptors, the layout the
  // kernel takes for an isochronous URB.
  EXPECT_EQ(p->partSize, sizeof(usbdevfs_urb) + 3 * sizeof(usbdevfs_iso_packet_desc));
  usbdevfs_urb* u = p->part(0);
  EXPECT_EQ(u->flags, unsigned(USBDEVFS_URB_ISO_ASAP));
  EXPECT_EQ(u->number_of_packets, 3);
  EXPECT_EQ(u->buffer_length, 576);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(u->iso_frame_desc[k].length, 192u);
    EXPECT_EQ(u->iso_frame_desc[k].actual_length, 0u);
  }
  EXPECT_EQ(u->iso_frame_desc[1].status, 0xdeadbeefu);
}

// Packets as the kernel leaves them: each at the sum of the requested lengths before it.
struct IsoResult {
  std::vector<uint8_t> data;
  std::vector<usbdevfs_iso_packet_desc> packets;

  // Each packet adds its full requested length to data, the first actual bytes counting up from
  // fill and the rest 0xee, so dropped bytes are told from kept ones; an actual above the length
  // still writes only length bytes.
  void add(unsigned length, unsigned actual, int status, uint8_t fill) {
    packets.push_back({length, actual, unsigned(status)});
    for (unsigned i = 0; i < length; ++i) data.push_back(i < actual ? uint8_t(fill + i) : 0xee);
  }
  // packIsoIn compacts data in place and writes one descriptor per packet; the packed length it
  // returns bounds what is handed back.
  std::vector<uint8_t> pack(int& length, std::vector<uint8_t>& descriptors) {
    descriptors.assign(packets.size() * kIsoDescriptorSize, 0);
    length = packIsoIn(data.data(), int64_t(data.size()), packets.data(), int(packets.size()), descriptors.data());
    return std::vector<uint8_t>(data.begin(), data.begin() + length);
  }
};

std::vector<uint8_t> bytes(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) putLe32(out.data() + 4 * i++, w);
  return out;
}

// The failed middle packet drops out: 192 + 0 + 192 = 384 bytes, and the third packet's data lands
// right after the first.
TEST(UrbIso, PacketsPackedBackToBackWithDescriptors) {
  IsoResult r;
  r.add(192, 192, 0, 0x00);
  r.add(192, 0, -18, 0x40);
  r.add(192, 192, 0, 0x80);
  int length = 0;
  std::vector<uint8_t> descriptors;
  std::vector<uint8_t> data = r.pack(length, descriptors);
  EXPECT_EQ(length, 384);
  // Four words per packet: status, offset in the packed data, packed length and kIsoMarker; the
  // failed packet shows -18 as 0xffffffee at offset 0xc0 with no data, and the third also starts
  // at 0xc0.
  EXPECT_EQ(descriptors, bytes({0, 0, 0xc0, kIsoMarker, 0xffffffee, 0xc0, 0, kIsoMarker, 0, 0xc0, 0xc0, kIsoMarker}));
  for (int i = 0; i < 192; ++i) {
    ASSERT_EQ(data[size_t(i)], uint8_t(i)) << i;
    ASSERT_EQ(data[size_t(192 + i)], uint8_t(0x80 + i)) << i;
  }
}

TEST(UrbIso, OverlappingMovesShortPacketsAndBounds) {
  IsoResult r;
  r.add(10, 0, -71, 0);       // failed: nothing of it stays
  r.add(100, 100, 0, 0x10);   // moved down by 10 bytes onto itself
  r.add(50, 20, 0, 0x90);     // short
  r.add(30, 40, 0, 0xc0);     // more than asked: held to its length
  r.add(8, 8, 5, 0x30);       // a status: no data
  int length = 0;
  std::vector<uint8_t> descriptors;
  std::vector<uint8_t> data = r.pack(length, descriptors);
  EXPECT_EQ(length, 150);
  std::vector<uint8_t> want;
  for (int i = 0; i < 100; ++i) want.push_back(uint8_t(0x10 + i));
  for (int i = 0; i < 20; ++i) want.push_back(uint8_t(0x90 + i));
  for (int i = 0; i < 30; ++i) want.push_back(uint8_t(0xc0 + i));
  EXPECT_EQ(data, want);
  // Offsets 0, 0, 100, 120 and 150 (100 + 20 + 30 = 150 bytes in all); the failed packet keeps its
  // -71 and the status packet its 5, both with length 0.
  EXPECT_EQ(descriptors, bytes({uint32_t(-71), 0, 0, kIsoMarker, 0, 0, 100, kIsoMarker, 0, 100, 20, kIsoMarker,
                                0, 120, 30, kIsoMarker, 5, 150, 0, kIsoMarker}));

  // A buffer shorter than the packets claim: nothing is read or moved beyond it.
  IsoResult shortBuffer;
  shortBuffer.add(64, 64, 0, 0);
  shortBuffer.add(64, 64, 0, 0x40);
  // Keep 100 of the 128 bytes the packets claim; shrink_to_fit asks for storage of exactly that
  // size so a read past it leaves the allocation.
  shortBuffer.data.resize(100);
  shortBuffer.data.shrink_to_fit();
  // All 64 bytes of the first packet and the 36 of the second that are present: 100.
  EXPECT_EQ(packIsoIn(shortBuffer.data.data(), 100, shortBuffer.packets.data(), 2, descriptors.data()), 100);
}

// decideSubmit turns what is known of a submit into Refuse, Control or Queue; a refusal also tells
// how many bytes of OUT data must be drained from the stream, the OUT length when below 2^31 and 0
// otherwise, while a control request of a non-holder goes on as Control.
TEST(UrbSubmit, RefusalsDrainWhatTheRequestCarries) {
  // The usbfs limit handed to decideSubmit: an unsplit interrupt or video bulk part of 16 MiB is
  // refused with -ENOMEM, while a split bulk of 2^31 - 1 is queued.
  const uint64_t limit = 16u << 20;
  struct Case {
    const char* what;
    ZemUrbHeader urb;
    uint32_t isoPackets;
    uint64_t isoLengths;
    bool portRecord, holder, open, video;
    SubmitDecision::Kind kind;
    uint32_t status;
    int32_t code;
    int64_t drain;
  } cases[] = {
      {"IN length 2^31", urbHeader(0x81, XFER_BULK, 0x80000000u, 100), 0, 0, true, true, true, false,
       SubmitDecision::Refuse, ST_ERROR, 19, 100},
      {"OUT length 2^31", urbHeader(0x01, XFER_BULK, 0, 0x80000000u), 0, 0, true, true, true, false,
       SubmitDecision::Refuse, ST_ERROR, 19, 0},
      {"both 2^31 and above", urbHeader(0x01, XFER_CONTROL, 0xffffffffu, 0xffffffffu), 0, 0, true, true, true,
       false, SubmitDecision::Refuse, ST_ERROR, 19, 0},
      {"control IN length 2^31", urbHeader(0x80, XFER_CONTROL, 0x80000000u, 8), 0, 0, true, false, true, false,
       SubmitDecision::Refuse, ST_ERROR, 19, 8},
      {"no such record", urbHeader(0x01, XFER_BULK, 0, 300), 0, 0, false, false, false, false,
       SubmitDecision::Refuse, ST_ERROR, 19, 300},
      {"control of a non-holder", urbHeader(0x00, XFER_CONTROL, 64, 8), 0, 0, true, false, false, false,
       SubmitDecision::Control, ST_OK, 0, 0},
      {"bulk of a non-holder", urbHeader(0x01, XFER_BULK, 0, 5), 0, 0, true, false, true, false,
       SubmitDecision::Refuse, ST_REFUSED, 12, 5},
      {"iso of a non-holder", urbHeader(0x04, XFER_ISO, 0, 40), 200, 0, true, false, true, false,
       SubmitDecision::Refuse, ST_REFUSED, 12, 40},
      {"type above 3", urbHeader(0x01, 4, 0, 12), 0, 0, true, true, true, false, SubmitDecision::Refuse,
       ST_ERROR, 22, 12},
      {"descriptor closed", urbHeader(0x01, XFER_BULK, 0, 12), 0, 0, true, true, false, false,
       SubmitDecision::Refuse, ST_ERROR, 19, 12},
      {"iso without packets", urbHeader(0x84, XFER_ISO, 576, 3), 0, 0, true, true, true, false,
       SubmitDecision::Refuse, ST_ERROR, -EINVAL, 3},
      {"iso of 129 packets", urbHeader(0x04, XFER_ISO, 0, 129), 129, 0, true, true, true, false,
       SubmitDecision::Refuse, ST_ERROR, -EINVAL, 129},
      {"iso packets past the length", urbHeader(0x84, XFER_ISO, 576, 0), 3, 577, true, true, true, false,
       SubmitDecision::Refuse, ST_ERROR, -EINVAL, 0},
      {"iso of 128 packets", urbHeader(0x84, XFER_ISO, 576, 0), 128, 576, true, true, true, false,
       SubmitDecision::Queue, ST_PENDING, 0, 0},
      {"unsplit part above the kernel's limit", urbHeader(0x03, XFER_INTERRUPT, 0, uint32_t(limit)), 0, 0, true,
       true, true, false, SubmitDecision::Refuse, ST_ERROR, -ENOMEM, int64_t(limit)},
      {"video bulk above the limit", urbHeader(0x82, XFER_BULK, uint32_t(limit), 0), 0, 0, true, true, true, true,
       SubmitDecision::Refuse, ST_ERROR, -ENOMEM, 0},
      {"split bulk above the limit", urbHeader(0x82, XFER_BULK, 0x7fffffff, 0), 0, 0, true, true, true, false,
       SubmitDecision::Queue, ST_PENDING, 0, 0},
      {"bulk OUT", urbHeader(0x01, XFER_BULK, 0, 200000), 0, 0, true, true, true, false, SubmitDecision::Queue,
       ST_PENDING, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // In SubmitFacts order: the header, packet count, sum of packet lengths, then whether the
    // record exists, the session holds the port, the descriptor is open and the device is video,
    // and the limit.
    SubmitFacts f{c.urb, c.isoPackets, c.isoLengths, c.portRecord, c.holder, c.open, c.video, limit};
    const SubmitDecision d = decideSubmit(f);
    EXPECT_EQ(d.kind, c.kind);
    // Only a refusal carries a status, code and drain to check.
    if (d.kind != SubmitDecision::Refuse) continue;
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.code, c.code);
    EXPECT_EQ(d.drain, c.drain);
  }
}

// Full parts' buffers come back for the next parts, at most half the default usbfs
// limit's worth; each round of the listener frees those no transfer took.
TEST(UrbPartBuffers, KeptForTheNextPartsUntilIdle) {
  // Empty the pool earlier tests left: each trim keeps only what its round used, so the loop ends
  // once a trim keeps nothing.
  while (trimPartBuffers() > 0) {
  }
  std::vector<usbdevfs_urb> parts(200);
  for (auto& u : parts) {
    u.buffer_length = MAX_URB_PART;
    u.buffer = newPartBuffer(MAX_URB_PART);
    ASSERT_NE(u.buffer, nullptr);
  }
  for (auto& u : parts) {
    // Freeing clears the part's buffer pointer whether the buffer is pooled or released.
    freePartBuffer(&u);
    EXPECT_EQ(u.buffer, nullptr);
  }
  usbdevfs_urb again{};
  again.buffer_length = MAX_URB_PART;
  again.buffer = newPartBuffer(MAX_URB_PART);
  EXPECT_NE(again.buffer, nullptr);
  freePartBuffer(&again);
  EXPECT_EQ(trimPartBuffers(), 128u);  // used this round: kept, and no more than 8 MiB
  // A round keeps what it took at its busiest: three at once, here.
  for (auto& u : std::span(parts).first(3)) u.buffer = newPartBuffer(MAX_URB_PART);
  for (auto& u : std::span(parts).first(3)) freePartBuffer(&u);
  again.buffer = newPartBuffer(MAX_URB_PART);
  freePartBuffer(&again);
  // Three were out at once this round, so three are kept even though 128 were pooled before.
  EXPECT_EQ(trimPartBuffers(), 3u);
  EXPECT_EQ(trimPartBuffers(), 0u);    // a round without transfers gives them back
  // Other sizes are never kept.
  usbdevfs_urb small{};
  small.buffer_length = 100;
  small.buffer = newPartBuffer(100);
  freePartBuffer(&small);
  EXPECT_EQ(trimPartBuffers(), 0u);
  EXPECT_EQ(newPartBuffer(0), nullptr);
}

// take adds bytes only while the total stays within the room below half the limit; its second
// argument lets an idle request put in one part of any size.
TEST(UrbBudget, OutInFlightStaysBelowHalfTheLimit) {
  OutBudget budget;
  const uint64_t limit = 1000;  // room: 499 bytes
  EXPECT_TRUE(budget.take(300, false, limit));
  EXPECT_TRUE(budget.take(199, false, limit));
  EXPECT_FALSE(budget.take(1, false, limit));
  EXPECT_EQ(budget.used(), 499);
  // A request with nothing in flight may always put one part in.
  EXPECT_TRUE(budget.take(800, true, limit));
  // 1299 bytes in flight now, over the room, so the next part of a busy request waits.
  EXPECT_FALSE(budget.take(1, false, limit));
  budget.give(800);
  budget.give(199);
  // After 999 bytes come back 300 are in flight, and 199 fit again up to 499.
  EXPECT_TRUE(budget.take(199, false, limit));
  budget.give(199);
  budget.give(300);
  EXPECT_EQ(budget.used(), 0);
}

}  // namespace
