#pragma once
// A mail server played in memory for the mail targets. The input's pieces are what it writes:
// each read of the client takes the next piece whole; an empty piece is silence (the read's
// wait passes at once, as a time-out); after the last piece the server has closed. It keeps
// every byte the client writes, whatever it answers. A handshake asked for fails: no piece can
// hold a server's side of one.
//
// With the mail client's clock stepped along, no input waits for anything.
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/connection.h"
#include "notify/mailclient.h"

namespace fuzz {

struct MailScript {
  std::vector<std::string> pieces;
  size_t next = 0;        // the piece the next read takes
  std::string heard;      // the client's writes, in order
  bool tlsAsked = false;  // the client started a handshake
};

class ScriptedMailStream : public MailStream {
public:
  explicit ScriptedMailStream(MailScript& script) : script_(script) {}

  bool write(const char* bytes, int length) override {
    script_.heard.append(bytes, size_t(length));
    return true;
  }
  int read(Buffer& buffer, int64_t) override {
    buffer.release();
    if (script_.next >= script_.pieces.size()) return SOCK_PEER_CLOSED;
    const std::string& piece = script_.pieces[script_.next++];
    if (piece.empty()) return SOCK_TIMEOUT;
    if (!buffer.alloc(int(piece.size()))) return SOCK_IO_ERROR;
    memcpy(buffer.cursor, piece.data(), piece.size());
    buffer.length = int32_t(piece.size());
    return buffer.length;
  }
  bool startTls() override {
    script_.tlsAsked = true;
    return false;
  }
  void tlsInfo(char*, int) override {}

private:
  MailScript& script_;
};

// The mail client's clock: far past the start-up grace periods, a fixed local time, and a wait
// that passes at once (the scripted server never wakes a task).
class SteppedMailClock : public NotifyClock {
public:
  int64_t ticks() override { return now_; }
  bool localTime(tm* out) override {
    const time_t t = 1704613800 + time_t(now_ / 100);
    return gmtime_r(&t, out) != nullptr;
  }
  int wait(Task&, int64_t ticks) override {
    if (ticks > 0) now_ += ticks;
    return 1;
  }

private:
  int64_t now_ = 100000;
};

}  // namespace fuzz
