#pragma once
// SNMP traps of the notification task: the bindings of an event trap and the sender that
// delivers traps (the SNMP agent's library in the program, a recorder in tests).
//
// An event trap is SNMPv1 enterprise-specific trap 51 with these bindings below the enterprise
// root E (1.3.6.1.4.1.E): E.2.51.1 INTEGER the event kind, E.2.51.2 INTEGER the entry's port
// field, E.2.51.3 OCTET STRING the event text and, for the USB events only, E.2.51.4, .6 and .8
// OCTET STRING the manufacturer, product and serial texts.
#include <cstdint>
#include <string>
#include <vector>

// One variable binding; its identifier is E followed by arcs.
struct TrapBinding {
  static constexpr uint8_t kInteger = 0x02;
  static constexpr uint8_t kOctetString = 0x04;

  uint32_t arcs[3];
  uint8_t type;      // kInteger or kOctetString
  int32_t integer;   // kInteger
  std::string text;  // kOctetString, without a terminator
};

class TrapSender {
 public:
  virtual ~TrapSender() = default;
  // Enterprise-specific trap 51 with the bindings, to every configured sink.
  virtual void sendEventTrap(const std::vector<TrapBinding>& bindings) = 0;
  // A generic trap without bindings (0 cold start, 1 warm start) with its specific value.
  virtual void sendGenericTrap(int generic, int specific) = 0;
};

// The event kind of a queue entry's bits, and its text (the connect text without the address).
int trapKind(uint32_t bits);
const char* trapText(uint32_t bits);
