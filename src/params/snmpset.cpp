// The SNMP write rules of the parameter classes: setBySnmp of each class, with the value as
// the SNMP agent library hands it over (pointer, ASN.1 type, length, phase). Every check works
// on the value and its length; nothing is read past the length and no text needs a terminator.
#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include "params/addrparam.h"
#include "params/internal.h"
#include "params/loginrule.h"
#include "params/param.h"
#include "params/pfile.h"
#include "params/ptable.h"

using params_internal::Locked;
using namespace snmpset;

namespace {

// The phases of a SET around one parameter's value. check answers RESERVE1's status for the
// value (0: ACTION would store it); read and write copy the stored value, under the lock;
// store is ACTION's store of the checked value. Only RESERVE1 answers an error.
//
// The old value is kept per parameter from the request's first ACTION on it (a second varbind
// for the same parameter keeps the first one's), so UNDO gives back the value and the modified
// mark from before the request, also when several parameters of one class were written.
template <class T, class Check, class Read, class Write, class Store>
int phases(Param& p, SnmpUndo<T>& undo, int mode, Check check, Read read, Write write,
           Store store) {
  switch (mode) {
    case kReserve1:
      // A new request: whatever an unfinished one left is stale.
      undo = {};
      return check();
    case kAction:
      if (check() != kNoError) return kNoError;
      if (!undo.saved) {
        undo.modified = p.modified();
        undo.value = read();
        undo.saved = true;
      }
      store();
      return kNoError;
    case kCommit:
      undo = {};
      ptable::commit();
      return kNoError;
    case kUndo:
      if (undo.saved) {
        write(undo.value);
        p.setModified(undo.modified);
      }
      undo = {};
      return kNoError;
    case kFree:
      undo = {};
      return kNoError;
    default:
      return kNoError;
  }
}

bool refused(const Param& p) { return (p.flags() & PF_NOTSERVED) != 0; }

// An INTEGER or Unsigned32 as the library holds it: a C long (unsigned for Unsigned32) of
// sizeof(long) bytes. A value beyond 32 bits took more than 4 bytes on the wire: wrongLength.
int wordOf(const void* value, int type, int length, int32_t* out) {
  if (type != kInteger && type != kUnsigned32) return kWrongType;
  if (value == nullptr || length != static_cast<int>(sizeof(long))) return kWrongLength;
  if (type == kUnsigned32) {
    unsigned long u;
    std::memcpy(&u, value, sizeof u);
    if (u > static_cast<unsigned long>(INT32_MAX)) return kWrongLength;
    *out = static_cast<int32_t>(u);
    return kNoError;
  }
  long v;
  std::memcpy(&v, value, sizeof v);
  if (v < INT32_MIN || v > INT32_MAX) return kWrongLength;
  *out = static_cast<int32_t>(v);
  return kNoError;
}

// The octets of an OCTET STRING; an empty one may come without a pointer.
std::string_view octets(const void* value, int length) {
  if (length <= 0 || value == nullptr) return {};
  return {static_cast<const char*>(value), static_cast<size_t>(length)};
}

bool octetsValid(const void* value, int length) {
  return length == 0 || (length > 0 && value != nullptr);
}

}  // namespace

// ---------------------------------------------------------------- IntParam

int IntParam::setBySnmp(int mode, const void* value, int type, int length) {
  int32_t v = 0;
  auto check = [&] {
    if (refused(*this)) return kNoSuchName;
    if (int status = wordOf(value, type, length, &v)) return status;
    const ParamLimits* l = limits();
    if (kind_ == 2 && l != nullptr && (v < l->min || v > l->max)) return kWrongValue;
    if (v != 0 && std::strcmp(name_, "sessKeys") == 0 && params::loginWithoutPassword(true))
      return kWrongValue;
    return kNoError;
  };
  return phases(
      *this, snmpUndo_, mode, check,
      [&] { return IntParam::value(); },
      [&](int32_t old) {
        Locked l(*this);
        value_ = old;
      },
      [&] { setValue(v); });
}

// ------------------------------------------------------------- StringParam

int StringParam::snmpCheck(const void* value, int type, int length) {
  if (refused(*this)) return kNoSuchName;
  if (type != kOctetString) return kWrongType;
  if (!octetsValid(value, length)) return kWrongLength;
  const std::string_view text = octets(value, length);
  // A secret read back as "****" and written again stays as it is.
  if ((flags() & PF_MASKED) && text == "****") return kNoError;
  const ParamLimits* l = limits();
  if (kind_ == 2 && l != nullptr && (length < l->min || length > l->max)) return kWrongLength;
  // The class's own rule on a terminated copy; a NUL inside would cut that copy short.
  if (text.find('\0') != std::string_view::npos) return kWrongValue;
  if (!validate(std::string(text).c_str())) return kWrongValue;
  return kNoError;
}

int StringParam::setBySnmp(int mode, const void* value, int type, int length) {
  return phases(
      *this, snmpUndo_, mode, [&] { return snmpCheck(value, type, length); },
      [&]() -> std::optional<std::string> {
        Locked l(*this);
        if (null_) return std::nullopt;
        return text_;
      },
      [&](const std::optional<std::string>& old) {
        Locked l(*this);
        null_ = !old.has_value();
        text_ = old.value_or(std::string());
      },
      [&] {
        const std::string_view text = octets(value, length);
        store(text.empty() ? "" : text.data(), static_cast<int>(text.size()));
      });
}

// ------------------------------------------------------------------ P3List

int P3List::snmpCheck(const void* value, int type, int length, int32_t* index) const {
  if (refused(*this)) return kNoSuchName;
  if (flags() & PF_SNMPTEXT) {
    if (type != kOctetString) return kWrongType;
    const std::string_view text = octets(value, length);
    if (!octetsValid(value, length)) return kWrongLength;
    if (text == params_internal::kHeadingValue) return kWrongValue;
    *index = indexOf(text.data(), text.size());
    return *index == kNone ? kWrongValue : kNoError;
  }
  if (int status = wordOf(value, type, length, index)) return status;
  if (*index < 0 || *index >= kind_ || options_[*index].value == params_internal::kHeadingValue)
    return kWrongValue;
  return kNoError;
}

int P3List::setBySnmp(int mode, const void* value, int type, int length) {
  int32_t index = kNone;
  return phases(
      *this, snmpUndo_, mode, [&] { return snmpCheck(value, type, length, &index); },
      [&] { return selection(); },
      [&](int32_t old) {
        Locked l(*this);
        selection_.store(old, std::memory_order_release);
      },
      [&] {
        Locked l(*this);
        if (selection_.load(std::memory_order_relaxed) == index) return;
        selection_.store(index, std::memory_order_release);
        markModified();
      });
}

// -------------------------------------------------------- the address classes

int Ip4Address::snmpPhases(int mode, int status, const IpAddr& fresh) {
  // The address's source is SNMP from this commit on (the commit saves it with the address).
  if (mode == kCommit && std::strcmp(name_, "ip_addr") == 0) {
    if (Param* setBy = ptable::find("ip_setby")) setBy->set("snmp", -1);
  }
  return phases(
      *this, snmpUndo_, mode, [&] { return status; }, [&] { return address(); },
      [&](const IpAddr& old) { setAddress(old); }, [&] { setIfChanged(fresh); });
}

int Ip4Address::setBySnmp(int mode, const void* value, int type, int length) {
  int status = kNoError;
  IpAddr fresh;
  fresh.clear();
  if (refused(*this)) {
    status = kNoSuchName;
  } else if (type != kIpAddress) {
    status = kWrongType;
  } else if (value == nullptr || length != 4) {
    status = kWrongLength;
  } else {
    uint32_t word;
    std::memcpy(&word, value, 4);
    fresh.setIpv4(word);
  }
  return snmpPhases(mode, status, fresh);
}

int Ip6Address::setBySnmp(int mode, const void* value, int type, int length) {
  // The longest text of an address is 45 characters ("ffff:...:255.255.255.255").
  constexpr int kLongestText = 45;
  int status = kNoError;
  IpAddr fresh;
  fresh.clear(true);
  const std::string_view text = octets(value, length);
  char copy[kLongestText + 1];
  if (refused(*this)) {
    status = kNoSuchName;
  } else if (type != kOctetString || !octetsValid(value, length) || length > kLongestText ||
             text.find('\0') != std::string_view::npos) {
    status = kWrongType;
  } else {
    text.copy(copy, text.size());
    copy[text.size()] = 0;
    auto* in6 = reinterpret_cast<sockaddr_in6*>(fresh.sockAddr());
    if (inet_pton(AF_INET6, copy, &in6->sin6_addr) != 1) status = kWrongType;
    else if (length > 40) status = kWrongLength;
  }
  return snmpPhases(mode, status, fresh);
}

// -------------------------------------------------------------- MacAddress

int MacAddress::setBySnmp(int mode, const void* value, int type, int length) {
  auto check = [&] {
    if (refused(*this)) return kNoSuchName;
    if (type != kOctetString) return kWrongType;
    if (value == nullptr || length != 6) return kWrongLength;
    return kNoError;
  };
  return phases(
      *this, snmpUndo_, mode, check, [&] { return address(); },
      [&](const MacAddr& old) { setBytes(old.bytes); },
      [&] {
        Locked l(*this);
        if (std::memcmp(mac_.bytes, value, 6) == 0) return;
        std::memcpy(mac_.bytes, value, 6);
        markModified();
      });
}
