#pragma once
// The address parameters: IPv4, IPv6 and MAC.
#include "core/ipaddr.h"
#include "params/param.h"

class Ip4Address : public Param {
 public:
  Ip4Address(const char* name, const IpAddr& value, int32_t kind, const void* limits,
             uint32_t flags);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  int getTextAt(uint32_t selector, char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;
  int hasValue() override;
  int getRaw(RawValue& out) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;

  // Copies the record, marks the parameter only when the address differs.
  int setIfChanged(const IpAddr& value);
  // Copies the record; leaves the modified mark alone.
  void setAddress(const IpAddr& value);
  IpAddr address();
  int isLinkLocal();

 protected:
  int storeFamily(int family, const char* text, int length);
  // The phases of a SET of a checked address (status: what RESERVE1 answers).
  int snmpPhases(int mode, int status, const IpAddr& fresh);

  IpAddr addr_;
  SnmpUndo<IpAddr> snmpUndo_;
};

class Ip6Address : public Ip4Address {
 public:
  Ip6Address(const char* name, const char* defaultText, int32_t kind, const void* limits,
             uint32_t flags);

  int validate(const char* text) override;
  int store(const char* text, int length) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;
};

class MacAddress : public Param {
 public:
  MacAddress(const char* name, const uint8_t value[6], int32_t kind, const void* limits,
             uint32_t flags);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  int getTextAt(uint32_t selector, char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;
  int hasValue() override;
  int getRaw(RawValue& out) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;

  // Copies the bytes; leaves the modified mark alone.
  void setBytes(const uint8_t bytes[6]);
  MacAddr address();

 private:
  MacAddr mac_;
  SnmpUndo<MacAddr> snmpUndo_;
};
