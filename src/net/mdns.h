#pragma once
// The multicast DNS responder, task "Bonjour" (RFC 6762 with DNS-SD records, RFC 6763): the
// web interface as the services _https._tcp.local and _http._tcp.local under one instance
// name, on the host name <default_name>.local with the appliance's IPv4 address (and its
// IPv6 address to an AAAA question, when it is configured with one). It probes
// its names three times 250 ms apart, announces them, answers queries (legacy unicast ones
// from ports other than 5353 by unicast), leaves out what a querier already knows, defends
// its names, renames its instance " (N)" after a lost conflict when bonjour_name is set, and
// says goodbye (PTR records with TTL 0) when it ends. UDP port 5353, group 224.0.0.251, on
// the LAN and the VLAN slots; one task at a time.
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/buffer.h"
#include "core/ipaddr.h"
#include "core/udp.h"

class NetIf;

namespace mdns {

constexpr uint16_t kPort = 5353;
constexpr int kMaxPackets = 8;
constexpr size_t kOutputSize = 8192;   // the output area all packets of one send share
constexpr size_t kPacketBreak = 1200;  // a body longer than this is closed before the next record
constexpr int kMaxRecords = 100;       // a packet with more records is dropped
constexpr int kMaxLabels = 128;        // a longer name does not match
constexpr size_t kMaxLabel = 63;
constexpr size_t kHeaderSize = 12;

constexpr uint16_t TYPE_A = 1, TYPE_PTR = 12, TYPE_TXT = 16, TYPE_AAAA = 28, TYPE_SRV = 33,
                   TYPE_ANY = 255;
constexpr uint16_t CLASS_IN = 1, CLASS_FLUSH = 0x8000;
constexpr uint16_t FLAG_RESPONSE = 0x8400, FLAG_TC = 0x0200;

// Answer bits of a service entry; the host name's A and AAAA ride on entry 0.
constexpr uint8_t BIT_SRV = 1, BIT_PTR = 2, BIT_TXT = 4, BIT_A = 8, BIT_ANY = 16,
                  BIT_HOST_A = 32, BIT_HOST_AAAA = 0x40, BIT_BROWSE = 0x80;

// Packet kinds of BonjourTask::mdnsSend.
enum Kind { IMMEDIATE = 1, LEGACY = 2, ANNOUNCE = 3, HOST_PROBE = 4, SERVICE_PROBE = 5,
            GOODBYE = 6, FULL = 7 };

// TTLs.
constexpr uint32_t kPtrTtl = 7200, kRecordTtl = 60;

// A name as read from a packet: its labels, pointing into the packet.
struct Name {
  int count = 0;
  const uint8_t* label[kMaxLabels];
  uint8_t length[kMaxLabels];
};

// Reads the name at offset of a packet of length bytes (offsets count from its header).
// Compression pointers are followed only backwards, each before the name or part of a name it
// occurs in, and a name holds at most 128 labels. 1: read; 0: the name is malformed but ends
// at *next (it matches nothing); -1: it runs past the packet or cannot be delimited.
int readName(const uint8_t* packet, size_t length, size_t offset, Name* out, size_t* next);

// The number of a trailing " (N)" with one or two digits, and in *rest the length before it;
// 0 (rest = the whole length) when there is none.
int parseRenameSuffix(const std::string& name, size_t* rest);

// A DNS label of at most 63 bytes: a longer text is cut at a UTF-8 character boundary, a
// trailing " (N)" kept whole and the part before it shortened.
std::string cutLabel(const std::string& text);

}  // namespace mdns

// One packet being built: its section counts (questions, answers, authority, additional),
// where its body starts in the output area and how long it is.
struct MdnsPacket {
  uint16_t counts[4] = {};
  size_t start = 0;
  size_t length = 0;
};

// Where names were first written in the packet being built (offsets from its header; 0x8000:
// not yet), for compression pointers.
struct MdnsNameOffsets {
  static constexpr uint16_t kNone = 0x8000;
  uint16_t host = kNone;
  uint16_t local = kNone;
  uint16_t tcp = kNone;
  uint16_t instance[4] = {kNone, kNone, kNone, kNone};
  uint16_t service[4] = {kNone, kNone, kNone, kNone};
};

// A service entry: entries 0 and 1 are the instance's _https and _http services; 2 and 3 are
// kept empty. An entry takes part when its port is not 0 and the instance name is not empty.
struct MdnsService {
  const char* label;
  uint16_t port;
  uint8_t pending;     // answer bits waiting to be sent
  uint8_t additional;  // additional records due with them
};

// The packets of one send, for BonjourTask::transmit: header and body of each.
struct MdnsOutgoing {
  int count = 0;
  uint8_t header[mdns::kMaxPackets][mdns::kHeaderSize];
  const uint8_t* body[mdns::kMaxPackets];
  size_t bodyLength[mdns::kMaxPackets];
};

class BonjourTask : public ServerTask {
public:
  // The web server's ports: 0 (or less) takes that service out.
  BonjourTask(NetIf& netIf, int httpPort, int httpsPort);
  ~BonjourTask() override;

  // Clears the probe state, the answer due tick and the received packet; full also the rename
  // counter and the instance name, and takes the host label from default_name.
  void resetState(bool full);
  // bonjour_name into the instance name; its " (N)" raises the rename counter.
  void loadName();
  // The instance name from bonjour_name (a name without the device's default name gets
  // " (N)", N the rename counter in 2..99), else "<product_name>@<default_name>".
  void makeInstanceName();
  // After a lost conflict: a new number, only for a bonjour_name without the default name.
  bool rename();

  // One received datagram from a sender on the slot of a VLAN (-1: the LAN): the walk over
  // its questions, answers and authority records, conflicts, then the answers due at once.
  void handleDatagram(const uint8_t* data, size_t length, const IpAddr& from, int vlan);
  // One step of probing and announcing (called each loop pass).
  void probeStep();
  // The wait until the next step in ticks; 0 for no limit.
  int64_t waitTicks() const;
  // Nothing arrived: the deferred answers when they are due.
  void onTimeout();
  // Builds the packets of a kind into the output area and hands them to transmit: the number
  // of packets sent.
  int mdnsSend(int kind, int vlan, const IpAddr* to = nullptr, uint16_t id = 0,
               uint16_t flags = 0);

  const std::string& instanceName() const { return instance_; }
  const std::string& hostLabel() const { return host_; }
  int probeState() const { return probeState_; }
  void setProbeState(int state) { probeState_ = state; }
  int renameCounter() const { return renameCounter_; }
  uint8_t pending(int entry) const { return services_[entry].pending; }
  int64_t answerDue() const { return answerDue_; }
  // Whether deferred answers wait and their delay has not passed yet (to the millisecond: a
  // wake-up within the due tick, by a packet or a message, comes up to a tick early).
  bool answerWaits() const;
  bool active(int entry) const;

protected:
  void run() override;
  // A network change that switched bonjour off ends the task (with its goodbye); otherwise
  // the instance name is made again.
  int onMessage(TaskMessage& msg) override;
  // The network side: sends the packets on the VLAN's device (-1: the LAN) from port 5353, to
  // the group (to null, multicast TTL 255) or to a legacy querier (IP TTL 64). Packets after
  // a failing one are not sent. Tests replace it.
  virtual void transmit(int vlan, const IpAddr* to, const MdnsOutgoing& packets);

private:
  enum Match { NONE = -1, HOST = 4 };
  enum Section { QUESTION = 0, ANSWER = 1, AUTHORITY = 2, ADDITIONAL = 3 };
  // Reads one record of a section at *at; false when the section cannot go on.
  bool handleRecord(int section, size_t* at);
  // The own name the packet's name at offset is (an entry, HOST or NONE), with browse set for
  // service._tcp.local.
  int mdnsMatchOwnRecord(const mdns::Name& name, bool* browse) const;
  void scheduleAnswer(int match, uint16_t type, int mode);
  // Their SRV data against the own of an entry: > 0 theirs wins, < 0 the own wins, 0 same.
  int mdnsCompareSrv(int entry, const uint8_t* data, size_t length, size_t dataOffset) const;
  void conflict(bool service, int section, bool theirsWin);
  bool anyPending() const;
  uint32_t address() const;
  // The IPv6 address the appliance is configured with (ipv6 on, ipv6_addr set): false when
  // it has none.
  bool address6(uint8_t out[16]) const;

  NetIf& netIf_;
  MdnsService services_[4];
  std::string host_;
  std::string instance_;
  int renameCounter_ = 0;
  int probeState_ = -1;
  int probes_ = 0;
  int64_t lastStep_ = 0;
  int64_t answerDue_ = 0;
  std::chrono::steady_clock::time_point answerDueAt_{};
  int64_t lastServiceConflict_;
  int64_t lastHostConflict_;
  int lastQueryVlan_ = -1;
  bool conflict_ = false;
  // The datagram being answered asked for the host name with type ANY: a legacy answer repeats
  // that question.
  bool hostAnyAsked_ = false;
  bool holdsMark_ = false;
  // The packet being read.
  const uint8_t* packet_ = nullptr;
  size_t packetLength_ = 0;
  uint8_t output_[mdns::kOutputSize];
  MdnsPacket packets_[mdns::kMaxPackets];
  Buffer buffer_;
};

// The instance name being announced ("" while none), for the Bonjour page.
std::string getBonjourName();
// The id of the running "Bonjour" task, -1 when none runs.
int bonjourRunningId();
// Starts "Bonjour" on the interface unless one runs: its task id, else -1. main calls it at
// start with bonjour on, and again after a network change where one should run.
int startBonjour(NetIf& netIf, int httpPort, int httpsPort);
