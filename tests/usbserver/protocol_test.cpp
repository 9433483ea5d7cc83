// The wire records the server writes, against bytes written out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "usbserver/protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(WireRecords, ReplyHeaderKeepsOnlyTheTagByte) {
  // Request words, big-endian: first word 0x000001ff, command 1, id 0x2a, body length 0.
  const uint8_t request[16] = {0x00, 0x00, 0x01, 0xff, 0, 0, 0, 0x01, 0, 0, 0, 0x2a, 0, 0, 0, 0};
  ZemReplyHeader reply = ZemReplyHeader::replyTo(ZemRequestHeader::decode(request));
  reply.payloadLength = 6;
  reply.status = ST_ERROR;
  reply.code = 3;
  uint8_t out[kReplyHeaderSize];
  reply.encode(out);
  // Reply word 0 keeps only 0xff, the low byte of the request's first word; word 1 is 0x1000 plus
  // command 1; then come id, payload length, status (ST_ERROR is written as 3) and code.
  EXPECT_EQ(Bytes(out, out + sizeof out),
            (Bytes{0, 0, 0, 0xff, 0, 0, 0x10, 0x01, 0, 0, 0, 0x2a, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 3}));
}

TEST(WireRecords, DeviceEntryAndNotice) {
  // The printer fixture's device descriptor: bcdUSB 0200, 5a01:1001, bcdDevice 0100.
  const uint8_t descriptor[18] = {0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0x01, 0x5a,
                                  0x01, 0x10, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
  uint8_t entry[kDeviceEntrySize];
  encodeDeviceEntry(entry, 4, 1, 3, descriptor);
  // After index, port, the third argument and a zero byte comes the descriptor, its 16-bit fields
  // turned big-endian: bcdUSB 0200 becomes 02 00, vendor 5a01 becomes 5a 01.
  EXPECT_EQ(Bytes(entry, entry + sizeof entry),
            (Bytes{4, 1, 3, 0, 0x12, 0x01, 0x02, 0x00, 0, 0, 0, 0x40, 0x5a, 0x01, 0x10, 0x01,
                   0x01, 0x00, 0x01, 0x02, 0x03, 0x01}));
  uint8_t notice[kPortNoticeSize];
  encodePortNotice(notice, CMD_PORT_RELEASE, 4, 1);
  // Notice words: 1, the command (0x13 here), id 0, body length 2; then the index and port bytes.
  EXPECT_EQ(Bytes(notice, notice + sizeof notice),
            (Bytes{0, 0, 0, 1, 0, 0, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 2, 4, 1}));
}

}  // namespace
