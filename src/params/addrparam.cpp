// The IPv4, IPv6 and MAC address parameters.
#include "params/addrparam.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "params/internal.h"

using params_internal::copyOut;
using params_internal::Locked;

namespace {

// A text with an explicit length as a terminated copy; false when it is too
// long to be an address at all.
bool terminated(const char* text, int length, char (&buffer)[64], const char** out) {
  // A negative length means the text is already terminated; it is used in place without a copy.
  if (length < 0) {
    *out = text;
    return true;
  }
  // Texts of 64 bytes or more are refused, which keeps room for the terminator in the 64-byte
  // buffer.
  if (length >= static_cast<int>(sizeof buffer)) return false;
  std::memcpy(buffer, text, static_cast<size_t>(length));
  buffer[length] = 0;
  *out = buffer;
  return true;
}

}  // namespace

// -------------------------------------------------------------- Ip4Address

Ip4Address::Ip4Address(const char* name, const IpAddr& value, int32_t kind, const void* limits,
                       uint32_t flags)
    : Param(name, kind, limits, flags), addr_(value) {}

int Ip4Address::validate(const char* text) {
  if (text == nullptr) return 0;
  int64_t v[4];
  // Exactly four dot-separated decimal numbers are needed; a number beyond 32 bits reads as plus
  // or minus 2^32, which the range check below also refuses.
  if (params_internal::readNumbers(text, '.', 10, 4, v) != 4) return 0;
  for (int64_t x : v) {
    if (x < 0 || x > 255) return 0;
  }
  return 1;
}

int Ip4Address::storeFamily(int family, const char* text, int length) {
  if (text == nullptr) return 0;
  char buffer[64];
  const char* t;
  if (!terminated(text, length, buffer, &t)) return 0;
  IpAddr fresh;
  // The address is parsed into a fresh record cleared for its family, so a text that inet_pton
  // refuses leaves the stored address untouched.
  fresh.clear(family == AF_INET6);
  sockaddr* sa = fresh.sockAddr();
  void* dst = family == AF_INET6
                  ? static_cast<void*>(&reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr)
                  : static_cast<void*>(&reinterpret_cast<sockaddr_in*>(sa)->sin_addr);
  if (inet_pton(family, t, dst) != 1) return 0;
  // The lock covers only the comparison and the replacement; an equal address returns 0 and sets
  // no modified mark.
  Locked l(*this);
  if (fresh.equals(addr_)) return 0;
  addr_ = fresh;
  markModified();
  return 1;
}

int Ip4Address::store(const char* text, int length) { return storeFamily(AF_INET, text, length); }

int Ip4Address::getText(char* buffer, int size) {
  if (size <= 0 || buffer == nullptr) return 0;
  IpAddr a = address();
  // Buffers under 40 bytes are refused for IPv6 and under 20 bytes for IPv4.
  if (size < (a.isIpv6() ? 40 : 20)) return 0;
  // Formatted here first: an IPv6 text reaches 45 characters, more than the
  // smallest buffer accepted above, and only a whole address is handed out.
  char text[IpAddr::kTextSize];
  int n = a.toString(text, sizeof text);
  // A text that does not fit whole gives 0 instead of a cut-off address.
  if (n < 0 || n >= size) return 0;
  return copyOut(buffer, size, text, static_cast<size_t>(n));
}

// The selector is ignored; every selector gives the same text.
int Ip4Address::getTextAt(uint32_t, char* buffer, int size) { return getText(buffer, size); }

int Ip4Address::print(FILE* file) { return address().print(file); }

int Ip4Address::hasValue() { return address().isSet(); }

int Ip4Address::getRaw(RawValue& out) {
  // Parameters flagged PF_NOTSERVED give no raw value.
  if (flags() & PF_NOTSERVED) return 0;
  IpAddr a = address();
  if (a.family() == AF_INET) {
    // IPv4 is handed over as the 4 bytes of the word that ipv4 returns; a family other than IPv4
    // or IPv6 gives 0.
    uint32_t word = a.ipv4();
    out.setBytes(&word, 4);
    return 1;
  }
  if (a.family() == AF_INET6) {
    out.setBytes(a.ipv6Bytes(), 16);
    return 1;
  }
  return 0;
}

int Ip4Address::setIfChanged(const IpAddr& value) {
  int rc = lock();
  // The record is copied whether or not it differs; only a difference sets the modified mark, and
  // the result is what lock returned.
  bool changed = addr_.differs(value);
  addr_ = value;
  if (changed) markModified();
  unlock();
  return rc;
}

void Ip4Address::setAddress(const IpAddr& value) {
  Locked l(*this);
  addr_ = value;
}

IpAddr Ip4Address::address() {
  Locked l(*this);
  // The record is returned by value under the lock, so the caller gets a copy that is whole.
  return addr_;
}

int Ip4Address::isLinkLocal() { return address().isLinkLocal(); }

// -------------------------------------------------------------- Ip6Address

Ip6Address::Ip6Address(const char* name, const char* defaultText, int32_t kind,
                       const void* limits, uint32_t flags)
    : Ip4Address(name, IpAddr::zeroV6(), kind, limits, flags) {
  // The base class starts with the zero IPv6 record; the default text's bytes are then written
  // into that record's sockaddr.
  sockaddr_in6* in6 = reinterpret_cast<sockaddr_in6*>(addr_.sockAddr());
  // A null or unparsable default is reported on stderr and replaced by the unspecified address ::.
  if (defaultText == nullptr || inet_pton(AF_INET6, defaultText, &in6->sin6_addr) != 1) {
    std::fprintf(stderr, "ERROR: Ip6Address initialization faild with:[%s]!\n",
                 defaultText ? defaultText : "(null)");
    in6->sin6_addr = in6addr_any;
  }
}

int Ip6Address::validate(const char* text) {
  if (text == nullptr) return 0;
  in6_addr scratch;
  // Only inet_pton's result matters; the parsed bytes are discarded.
  return inet_pton(AF_INET6, text, &scratch) == 1;
}

int Ip6Address::store(const char* text, int length) {
  return storeFamily(AF_INET6, text, length);
}

// -------------------------------------------------------------- MacAddress

MacAddress::MacAddress(const char* name, const uint8_t value[6], int32_t kind,
                       const void* limits, uint32_t flags)
    : Param(name, kind, limits, flags) {
  std::memcpy(mac_.bytes, value, 6);
}

int MacAddress::validate(const char* text) {
  if (text == nullptr) return 0;
  int64_t v[6];
  // Six colon-separated hex numbers are needed, each in 0..255, as in "00:1a:2b:3c:4d:5e".
  if (params_internal::readNumbers(text, ':', 16, 6, v) != 6) return 0;
  for (int64_t x : v) {
    // sscanf's %x reads a negative number as a huge one: refused as well.
    if (x < 0 || x > 255) return 0;
  }
  return 1;
}

int MacAddress::store(const char* text, int length) {
  if (text == nullptr) return 0;
  char buffer[64];
  const char* t;
  if (!terminated(text, length, buffer, &t)) return 0;
  Locked l(*this);
  // Parsing runs under the lock, and the modified mark follows whatever mac_.parse returns.
  int changed = mac_.parse(t);
  if (changed) markModified();
  return changed;
}

int MacAddress::getText(char* buffer, int size) {
  // Buffers under 18 bytes are refused before anything is formatted.
  if (size < 18 || buffer == nullptr) return 0;
  MacAddr m = address();
  char text[32];
  int n = m.toString(text, sizeof text);
  return copyOut(buffer, size, text, static_cast<size_t>(n));
}

int MacAddress::getTextAt(uint32_t, char* buffer, int size) { return getText(buffer, size); }

int MacAddress::print(FILE* file) { return address().print(file); }

int MacAddress::hasValue() {
  MacAddr m = address();
  // An all-zero address counts as having no value.
  for (uint8_t b : m.bytes) {
    if (b != 0) return 1;
  }
  return 0;
}

int MacAddress::getRaw(RawValue& out) {
  if (flags() & PF_NOTSERVED) return 0;
  MacAddr m = address();
  out.setBytes(m.bytes, 6);
  return 1;
}

void MacAddress::setBytes(const uint8_t bytes[6]) {
  Locked l(*this);
  std::memcpy(mac_.bytes, bytes, 6);
}

MacAddr MacAddress::address() {
  Locked l(*this);
  return mac_;
}
