#pragma once
// Typed parameter objects: every configuration value and much run-time status
// is one of these, found through the parameter table (ptable.h).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>


// Flag bits of a parameter.
constexpr uint32_t PF_STATUS = 0x00000001;        // status value, not in the web list
constexpr uint32_t PF_NOSNMP = 0x00000002;        // not served over SNMP
constexpr uint32_t PF_SECRET = 0x00000004;        // shown as "****"
constexpr uint32_t PF_NEVER = 0x00000008;         // hidden on every model
constexpr uint32_t PF_TRANSLATE = 0x00000010;     // display texts are translated
constexpr uint32_t PF_VOLATILE = 0x00000020;      // run-time value, never saved
constexpr uint32_t PF_HASHED = 0x00000040;        // text kept as a password hash
constexpr uint32_t PF_FEATURES = 0x00fff000;      // product feature bits required
constexpr uint32_t PF_HIDDEN = 0x01000000;        // does not exist on this model
constexpr uint32_t PF_PORTINDEXED = 0x02000000;   // _N hidden beyond the port count
constexpr uint32_t PF_INDEXED = 0x04000000;       // every _N hidden
constexpr uint32_t PF_USBSTATUS = 0x08000000;     // per-device USB status value
constexpr uint32_t PF_APPLY_NOW = 0x10000000;     // change takes effect at once
constexpr uint32_t PF_SNMPTEXT = 0x20000000;      // list served as its value text
constexpr uint32_t PF_APPLY_RECONF = 0x40000000;  // change makes the tasks reconfigure

// Masks used together.
constexpr uint32_t PF_NOTSAVED = PF_HIDDEN | PF_VOLATILE;  // no save, no change class
constexpr uint32_t PF_NOTSERVED = PF_HIDDEN | PF_NOSNMP;   // refused over SNMP
constexpr uint32_t PF_MASKED = PF_SECRET | PF_HASHED;      // shown as "****"

// Results of Param::set (the parameter's change class).
constexpr int SET_APPLY_NOW = 0x80;
constexpr int SET_RECONF = 2;
constexpr int SET_RESTART = 4;

// setBySnmp's phases (the SNMP agent library's old-style write modes), the ASN.1 types of the
// values it takes and the SNMP error statuses it answers.
namespace snmpset {
constexpr int kReserve1 = 0;
constexpr int kReserve2 = 1;
constexpr int kAction = 2;
constexpr int kCommit = 3;
constexpr int kFree = 4;
constexpr int kUndo = 5;

constexpr int kInteger = 0x02;      // a C long of sizeof(long) bytes
constexpr int kOctetString = 0x04;  // the octets, not terminated
constexpr int kIpAddress = 0x40;    // 4 bytes in network order
constexpr int kUnsigned32 = 0x42;   // a C unsigned long of sizeof(long) bytes

constexpr int kNoError = 0;
constexpr int kNoSuchName = 2;
constexpr int kNoAccess = 6;
constexpr int kWrongType = 7;
constexpr int kWrongLength = 8;
constexpr int kWrongValue = 10;
}  // namespace snmpset

// What a parameter held before an SNMP SET changed it: kept from the request's first ACTION on
// this parameter to its COMMIT, UNDO or FREE, so that an UNDO restores the value and the
// modified mark from before the request.
template <class T>
struct SnmpUndo {
  bool saved = false;
  bool modified = false;
  T value{};
};

// A value range (integers, on/off) or a length range in bytes (texts).
struct ParamLimits {
  int32_t min;
  int32_t max;
};

// One row of an option table: the stored value, the text shown, and a third
// datum some lists carry (the locale of a language, the offset of a zone).
struct P3Option {
  const char* value;
  const char* display;
  const char* alternative;
};

// A parameter's value as SNMP serves it. getRaw copies it here under the
// object's lock, so the bytes stay valid whatever other tasks change later.
class RawValue {
 public:
  const void* data() const;
  int length() const { return length_; }
  void setWord(int32_t word);
  void setBytes(const void* bytes, int length);  // at most 16 bytes
  void setText(const char* text, size_t length);

 private:
  enum class Kind { None, Word, Bytes, Text };
  Kind kind_ = Kind::None;
  int length_ = 0;
  int32_t word_ = 0;
  uint8_t bytes_[16] = {};
  std::string text_;
};

// The abstract parameter: name, flags, limits, modified mark and the lock
// around its value. Every operation is safe to call from any task.
class Param {
 public:
  Param();
  Param(const char* name, int32_t kind, const void* limits, uint32_t flags);
  virtual ~Param();
  Param(const Param&) = delete;
  Param& operator=(const Param&) = delete;

  // 1 when text is an acceptable value.
  virtual int validate(const char* text) = 0;
  // The value as text into buffer; never more than size bytes, the terminator
  // included (size 0 writes nothing). Returns the characters written.
  virtual int getText(char* buffer, int size) = 0;
  virtual int getTextAt(uint32_t selector, char* buffer, int size) = 0;
  // The value as the parameter file holds it.
  virtual int print(FILE* file) = 0;
  // Takes text (length -1: up to the terminator) without checking limits.
  virtual int store(const char* text, int length) = 0;
  virtual int hasValue() = 0;
  // 1 with a copy of the raw value, 0 when refused.
  virtual int getRaw(RawValue& out) = 0;
  // One phase of an SNMP SET (snmpset::kReserve1 ... kUndo) with the value as the agent
  // library received it: value holds length bytes of the ASN.1 type (none is read past
  // them). RESERVE1 answers an SNMP error status and changes nothing; ACTION stores, COMMIT
  // saves the parameter file, UNDO restores what this request's ACTION changed; those answer 0.
  virtual int setBySnmp(int mode, const void* value, int type, int length);
  // Validates and stores text; returns the change class, 0 when refused.
  virtual int set(const char* text, int length);
  // set for a value read back from the parameter file: a hashed text's value
  // is its stored hash, taken as it stands instead of being hashed again.
  int setStored(const char* text, int length);
  virtual int count();
  virtual int isOn();
  virtual int isOff();

  int lock();
  int unlock();

  const char* name() const { return name_; }
  uint32_t flags() const { return flags_.load(std::memory_order_relaxed); }
  // Only ever adds bits (PF_HIDDEN at start-up).
  void addFlags(uint32_t bits) { flags_.fetch_or(bits, std::memory_order_relaxed); }
  int32_t kind() const { return kind_; }
  const ParamLimits* limits() const { return static_cast<const ParamLimits*>(limits_); }

  bool modified() const { return modified_.load(std::memory_order_acquire) != 0; }
  void setModified(bool on) { modified_.store(on ? 1 : 0, std::memory_order_release); }
  // Clears the mark and says whether it was set: how a change is collected.
  bool takeModified() { return modified_.exchange(0, std::memory_order_acq_rel) != 0; }

 protected:
  void markModified() { modified_.store(1, std::memory_order_release); }

  pthread_mutex_t mutex_;
  const char* name_;
  std::atomic<uint32_t> flags_;
  const void* limits_;  // ParamLimits, or the P3Option table of a list
  int32_t kind_;        // 2 limits active, 0 none; a list's option count
  std::atomic<uint8_t> modified_;
};

class IntParam : public Param {
 public:
  IntParam(const char* name, int32_t kind, const ParamLimits* limits, uint32_t flags,
           int32_t value);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  int getTextAt(uint32_t selector, char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;
  int hasValue() override;
  int getRaw(RawValue& out) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;
  int isOn() override;
  int isOff() override;

  int32_t value();
  // 1 when the value changed (and the parameter is marked modified).
  int setValue(int32_t value);
  // Refuses (0) a value outside the limits; else setValue and 1.
  int setInRange(int32_t value);

 protected:
  // Changed under the lock; read without it (a page reads a hundred values at once from
  // every connection).
  std::atomic<int32_t> value_;

 private:
  SnmpUndo<int32_t> snmpUndo_;
};

class BoolParam : public IntParam {
 public:
  BoolParam(const char* name, int32_t value, uint32_t flags);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;

  const char* yesNo();
};

class StringParam : public Param {
 public:
  StringParam(const char* name, const char* defaultText, const ParamLimits* limits,
              uint32_t flags);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  int getTextAt(uint32_t selector, char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;
  int hasValue() override;
  int getRaw(RawValue& out) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;

  // A copy of the stored text ("" when none), translated with PF_TRANSLATE.
  std::string text();

 private:
  int snmpCheck(const void* value, int type, int length);

  std::string text_;
  bool null_ = false;  // no text at all (a hash of nothing)
  SnmpUndo<std::optional<std::string>> snmpUndo_;  // the stored form; nullopt: null_
};

class P3List : public Param {
 public:
  static constexpr int32_t kNone = INT32_MIN;  // 0x80000000: nothing selected

  P3List(const char* name, const char* defaultValue, int count, P3Option* options,
         uint32_t flags);

  int validate(const char* text) override;
  int getText(char* buffer, int size) override;
  // selector: an option index, or with 0x10000 the display and with 0x20000 the
  // alternative text of the option in the low 16 bits; bit 31 takes the
  // selection as the index.
  int getTextAt(uint32_t selector, char* buffer, int size) override;
  int print(FILE* file) override;
  int store(const char* text, int length) override;
  int hasValue() override;
  int getRaw(RawValue& out) override;
  int setBySnmp(int mode, const void* value, int type, int length) override;
  int count() override;

  // First option whose value text is text, kNone when none.
  int32_t indexOf(const char* text) const;
  // Value text of the selection, "" when none.
  const char* value() const;
  // Display text of the selection, translated with PF_TRANSLATE; "" when none.
  const char* displayText() const;
  int32_t selection() const { return selection_.load(std::memory_order_acquire); }
  const P3Option* options() const { return options_; }
  int is(const char* text) const;
  int isAnyOf(const char* const* texts) const;

 private:
  int32_t indexOf(const char* text, size_t length) const;
  int snmpCheck(const void* value, int type, int length, int32_t* index) const;

  P3Option* options_;
  std::atomic<int32_t> selection_;
  SnmpUndo<int32_t> snmpUndo_;
};
