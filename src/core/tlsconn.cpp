#include "core/tlsconn.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/files.h"
#include "core/hooks.h"
#include "core/task.h"
#include "core/ticks.h"
#include "core/utils.h"
#include "platform/paths.h"

namespace {

constexpr int kReadGuess = 2048;  // what a read allocates when the socket does not say
constexpr int kListenBacklog = 8;
constexpr int kRecordAppData = 23;

// Internal results of one TLS read step.
constexpr int kTlsAgain = -1000;     // nothing yet; read again
constexpr int kTlsNoWait = -1001;    // a network-change message ended the wait

struct PairFiles {
  const char* certificate;
  const char* key;
};
constexpr PairFiles kPairs[3] = {
    {"/flash/cert_srv.pem", "/flash/cert_pkey.pem"},
    {"/flash/cert_fsrv.pem", "/flash/cert_fpkey.pem"},
    {"/flash/cert_rcert.pem", "/flash/cert_rpriv.pem"},
};

// Both files of pair kind exist (the key is looked at first).
bool pairFilesExist(int kind) {
  return kind >= 0 && kind <= 2 && fileSize(platform::path(kPairs[kind].key).c_str()) >= 0 &&
         fileSize(platform::path(kPairs[kind].certificate).c_str()) >= 0;
}

// The socket under a TLS session. The library's own socket BIO writes with plain send(), so a
// record sent to a peer that has reset the connection raises SIGPIPE; this one sends with
// MSG_NOSIGNAL, as the plain socket writes do, and the write just fails with EPIPE. It reads
// without waiting, also on a blocking socket: a record that has come in part asks for more
// (SSL_ERROR_WANT_READ), and the read waits for the rest within its limit, its task's messages
// handled, instead of inside recv without one.
int socketBioWrite(BIO* b, const char* data, int size) {
  const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = send(fd, data, size_t(std::max(size, 0)), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return int(n);
}

int socketBioRead(BIO* b, char* data, int size) {
  const int fd = int(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  const ssize_t n = recv(fd, data, size_t(std::max(size, 0)), MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  if (n == 0) BIO_set_flags(b, BIO_FLAGS_IN_EOF);
  return int(n);
}

long socketBioCtrl(BIO* b, int command, long number, void* pointer) {
  switch (command) {
    case BIO_C_SET_FD:  // the descriptor stays its connection's to close
      BIO_set_data(b, reinterpret_cast<void*>(intptr_t(*static_cast<int*>(pointer))));
      BIO_set_init(b, 1);
      return 1;
    case BIO_C_GET_FD: {
      const int fd = BIO_get_init(b) ? int(reinterpret_cast<intptr_t>(BIO_get_data(b))) : -1;
      if (pointer && fd >= 0) *static_cast<int*>(pointer) = fd;
      return fd;
    }
    case BIO_CTRL_EOF:
      return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
    case BIO_CTRL_FLUSH:
    case BIO_CTRL_DUP:
      return 1;
    default:
      (void)number;
      return 0;
  }
}

const BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "socket without SIGPIPE");
    if (m) {
      BIO_meth_set_write(m, socketBioWrite);
      BIO_meth_set_read(m, socketBioRead);
      BIO_meth_set_ctrl(m, socketBioCtrl);
    }
    return m;
  }();
  return method;
}

// SSL_set_fd with the socket BIO above.
bool attachSocket(SSL* s, int fd) {
  const BIO_METHOD* method = socketBioMethod();
  BIO* b = method ? BIO_new(method) : nullptr;
  if (!b) return false;
  BIO_set_fd(b, fd, BIO_NOCLOSE);
  SSL_set_bio(s, b, b);
  return true;
}

// A key protected by a pass phrase cannot be used; never ask a terminal for one.
int noPassphrase(char*, int, int, void*) { return 0; }

const char* cipherList(int security) {
  switch (security) {
    case 1: return "LOW";
    case 2: return "MEDIUM:RSA+AES128+SHA";
    case 3: return "HIGH";
    default: return "DEFAULT";
  }
}

// The single protocol version sslmethod asks for; 0 for "any".
int protocolVersion(const char* method) {
  if (strcmp(method, "tls10") == 0) return TLS1_VERSION;
  if (strcmp(method, "tls11") == 0) return TLS1_1_VERSION;
  if (strcmp(method, "tls12") == 0) return TLS1_2_VERSION;
  return 0;
}

// The settings of the TLS and TCP set-up, with the defaults of a device without them.
int securityLevel() { return coreHooks().tlsSecurity ? coreHooks().tlsSecurity() : 4; }

const char* tlsMethod() {
  const char* method = coreHooks().tlsMethod ? coreHooks().tlsMethod() : nullptr;
  return method ? method : "any";
}

int tcpMaxSegment() { return coreHooks().tcpMaxSegment ? coreHooks().tcpMaxSegment() : 0; }

// A context with the protocol, security level and cipher list of the settings, without keys.
SSL_CTX* newContext(bool server, int version, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) {
    printTlsErrors();
    return nullptr;
  }
  // Level 1 lets stored 1024-bit pairs load; TLS 1.0 and 1.1 run only at level 0.
  SSL_CTX_set_security_level(ctx, version == TLS1_VERSION || version == TLS1_1_VERSION ? 0 : 1);
  if (version) {
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
  }
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  EnableHwEngineClientSSL(ctx);
  if (SSL_CTX_set_cipher_list(ctx, ciphers) != 1) {
    // A list that matches nothing would leave only TLS 1.3 (or nothing at all).
    printTlsErrors();
    SSL_CTX_set_cipher_list(ctx, "DEFAULT");
  }
  return ctx;
}

enum class WaitResult { Ready, TimedOut, Changed, Failed };

// Waits for the socket in one direction up to ticks (< 0: no limit), the owner's messages
// handled meanwhile.
WaitResult waitFor(Connection& c, bool write, int64_t ticks) {
  int error = 0;
  const int ready = write ? c.wait4write(ticks, &error, true) : wait4read(&c, ticks, &error, true);
  if (ready) return WaitResult::Ready;
  if (error == SOCK_TIMEOUT) return WaitResult::TimedOut;
  if (error == 0) return WaitResult::Changed;
  return WaitResult::Failed;
}

// Ticks left of a limit that started at start; -1 without a limit.
int64_t ticksLeft(int64_t limit, int64_t start) {
  if (limit < 0) return -1;
  const int64_t left = limit - (nowTicks() - start);
  return left > 0 ? left : 0;
}

// Repeats a handshake step until it completes, fails, or the handshake limit passes; the
// socket is waited for in the direction the library asks. The step's result is reported to
// note (when given) after every call.
template <typename Step>
bool handshake(Connection& c, SSL* s, Step step, int32_t* note) {
  const int64_t start = nowTicks();
  for (;;) {
    ERR_clear_error();
    const int r = step(s);
    if (note) *note = r;
    if (r == 1) return true;
    const int e = SSL_get_error(s, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
      if (r == 0 || e == SSL_ERROR_SSL) printTlsErrors();
      ERR_clear_error();
      return false;
    }
    const int64_t left = ticksLeft(kTlsHandshakeTicks, start);
    if (left <= 0) return false;
    if (waitFor(c, e == SSL_ERROR_WANT_WRITE, left) == WaitResult::Failed) return false;
  }
}

}  // namespace

void printTlsErrors() { ERR_print_errors_fp(stderr); }

Connection::Connection(Task* owner_, NetIf* netIf_, int vlanIndex_)
    : Socket(owner_, netIf_, vlanIndex_) {}

Connection::~Connection() { close(); }

Connection* Connection::openListener(Task* owner, int port, NetIf* netIf, int slot) {
  if (!netIf || port <= 0) return nullptr;
  int vlan = -1;
  const int ports = coreHooks().portCount ? coreHooks().portCount() : 0;
  if (slot >= 1 && slot <= ports) vlan = hooks::slotVlan(slot);
  else if (slot > ports) vlan = hooks::managementVlan();
  if (slot >= 1 && vlan < 0) return nullptr;

  auto* c = new (std::nothrow) Connection(owner, netIf, vlan);
  if (!c) return nullptr;
  const int maxseg = tcpMaxSegment();
  const bool ok = c->open(slot <= 0 ? AF_INET6 : AF_INET, SOCK_STREAM) && c->setReuseAddr() &&
                  c->bindToDevice() && c->bindLocal(port, false, 0) && c->setNonBlocking() &&
                  (maxseg <= 0 || set_maxseg(c->fd, maxseg)) && c->listen(kListenBacklog);
  if (!ok) {
    c->close();
    delete c;
    return nullptr;
  }
  return c;
}

Connection* Connection::accept(bool withTls) {
  int error = 0;
  if (!wait4read(this, -1, &error, true)) return nullptr;
  auto* c = new (std::nothrow) Connection(owner, netIf, vlanIndex);
  if (!c) return nullptr;
  c->port = port;
  c->family = family;
  c->type = type;
  if (!c->acceptFrom(fd)) {
    const int saved = errno;
    c->close();
    delete c;
    errno = saved;
    return nullptr;
  }
  c->state = SOCK_STATE_CONNECTED;
  c->tlsPending = withTls;
  return c;
}

bool Connection::connect(uint32_t ticks, bool withTls) {
  if (!Socket::connect(ticks)) return false;
  return !withTls || tlsConnect(nullptr) != nullptr;
}

void Connection::close() {
  if (tls) {
    SSL* session = tls;
    tls = nullptr;
    // Closes the descriptor too; it must not be closed a second time below.
    freeTlsSession(session, true);
    fd = -1;
  }
  tlsPending = false;
  Socket::release();
}

int Connection::read(void* storage, int size, int64_t ticks) {
  return readSome(nullptr, storage, size, ticks);
}

int Connection::readAlloc(Buffer& buffer, int64_t ticks) {
  return readSome(&buffer, nullptr, 0, ticks);
}

// One read: where its bytes go and how long it may wait.
struct Connection::ReadTarget {
  Buffer* buffer;  // allocates what the read takes; null: the caller's storage
  void* storage;
  int size;
  int64_t ticks;
  int64_t start;

  // Ends the read with code; a buffer keeps nothing.
  int fail(int code) const {
    if (buffer) buffer->release();
    return code;
  }
  // Where a read goes: storage the buffer allocates for want bytes, or the caller's.
  bool destination(int want, char** out, int* room) const {
    if (buffer) {
      if (!buffer->alloc(want)) return false;
      *out = buffer->storage;
      *room = want;
      return true;
    }
    if (!storage || size <= 0) return false;
    *out = static_cast<char*>(storage);
    *room = size;
    return true;
  }
  // What is left of the read's limit: at least a tick, so that the session step times out
  // instead of not waiting.
  int64_t left() const { return ticks > 0 ? std::max<int64_t>(ticksLeft(ticks, start), 1) : ticks; }
};

int Connection::readSome(Buffer* buffer, void* storage, int size, int64_t ticks) {
  // One limit for the whole read: the socket wait and the session's own waits share it. A read
  // without a limit reads no clock.
  ReadTarget target{buffer, storage, size, ticks, 0};
  if (fd < 0) return target.fail(SOCK_NO_FD);
  if (ticks > 0) target.start = nowTicks();
  return tls ? readTls(target) : readPlain(target);
}

bool Connection::awaitBytes(const ReadTarget& r, int* waiting, int* end) {
  if (r.ticks != 0) {
    int error = 0;
    if (!wait4read(this, r.left(), &error, true)) {
      *end = r.fail(error);
      return false;
    }
  }
  *waiting = 0;
  if (ioctl(fd, FIONREAD, waiting) != 0) {
    closedFlag = 2;
    *end = r.fail(SOCK_IO_ERROR);
    return false;
  }
  if (*waiting <= 0) {
    if (r.ticks == 0) {
      *end = r.fail(0);
      return false;
    }
    *waiting = kReadGuess;
  }
  return true;
}

int Connection::readTls(const ReadTarget& r) {
  // A read into the caller's storage goes to the session at once: the library takes what the
  // socket holds and waits, within the limit, only when no whole record has come. No look at
  // the socket (a wait, a FIONREAD) comes before it.
  if (!r.buffer) {
    char* out = nullptr;
    int room = 0;
    if (!r.destination(0, &out, &room)) return 0;
    const int n = tlsReadStep(out, room, r.left());
    // Nothing decrypted without a wait, or a network change ended the wait.
    if (n == kTlsAgain || n == kTlsNoWait) return 0;
    if (n == 0) {
      closedFlag = 2;
      return SOCK_PEER_CLOSED;
    }
    return n;
  }
  for (;;) {
    if (r.buffer) r.buffer->release();
    char* out = nullptr;
    int room = 0;

    // Data the session has already decrypted.
    if (SSL_pending(tls) > 0) {
      int want = SSL_pending(tls);
      if (want > kTlsChunk) want = kTlsChunk;
      if (!r.destination(want, &out, &room)) return 0;
      const int n = tlsReadStep(out, room, r.left());
      if (n > 0) {
        if (r.buffer) r.buffer->length = n;
        return n;
      }
      if (n == 0) {
        closedFlag = 2;
        return r.fail(SOCK_PEER_CLOSED);
      }
      if (n == kTlsNoWait) return r.fail(0);
      if (n != kTlsAgain) return r.fail(n);
    }

    int waiting = 0, end = 0;
    if (!awaitBytes(r, &waiting, &end)) return end;
    // Decrypted data comes in pieces of at most 7300 bytes, whatever the socket holds.
    if (r.buffer && waiting > kTlsChunk) waiting = kTlsChunk;
    if (!r.destination(waiting, &out, &room)) return 0;

    const int n = tlsReadStep(out, room, r.left());
    if (n == kTlsAgain) continue;
    if (n == kTlsNoWait) return r.fail(0);
    if (n < 0) return r.fail(n);
    if (n == 0) {
      closedFlag = 2;
      return r.fail(SOCK_PEER_CLOSED);
    }
    if (r.buffer) r.buffer->length = n;
    return n;
  }
}

int Connection::readPlain(const ReadTarget& r) {
  for (;;) {
    if (r.buffer) r.buffer->release();

    // A read into the caller's storage takes what is there in one call; only a read that
    // finds nothing waits.
    if (!r.buffer) {
      if (!r.storage || r.size <= 0) return 0;
      const ssize_t n = recv(fd, r.storage, size_t(r.size), MSG_DONTWAIT);
      if (n > 0) return int(n);
      if (n == 0) {
        closedFlag = 2;
        return r.fail(SOCK_PEER_CLOSED);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        closedFlag = 2;
        return r.fail(SOCK_IO_ERROR);
      }
      if (r.ticks == 0) return r.fail(0);
      int error = 0;
      if (!wait4read(this, r.left(), &error, true)) return r.fail(error);
      continue;
    }

    // A read into a buffer allocates what the socket holds.
    int waiting = 0, end = 0;
    if (!awaitBytes(r, &waiting, &end)) return end;
    char* out = nullptr;
    int room = 0;
    if (!r.destination(waiting, &out, &room)) return 0;
    const int n = int(::read(fd, out, size_t(room)));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      closedFlag = 2;
      return r.fail(SOCK_IO_ERROR);
    }
    if (n == 0) {
      closedFlag = 2;
      return r.fail(SOCK_PEER_CLOSED);
    }
    r.buffer->length = n;
    return n;
  }
}

void Connection::peekRecordHeader() {
  if (recordHeader[0] == kRecordAppData || fd < 0) return;
  // One look at what waits on the socket, never a wait: a close alert or the end of the
  // stream may come before any application data.
  uint8_t header[4];
  const ssize_t n = recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (n == ssize_t(sizeof header)) memcpy(recordHeader, header, sizeof header);
}

int Connection::tlsReadStep(void* data, int size, int64_t ticks) {
  if (!tls) return SOCK_FAILED;
  // The clock is read once a wait is due, not for a read that completes at once.
  int64_t start = -1;
  for (;;) {
    // Also after a wait: the read may have begun before anything came.
    peekRecordHeader();
    ERR_clear_error();
    const int n = SSL_read(tls, data, size);
    if (n > 0) return n;
    const int e = SSL_get_error(tls, n);
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (ticks == 0) return kTlsAgain;
      if (start < 0) start = nowTicks();
      const int64_t left = ticksLeft(ticks, start);
      if (ticks > 0 && left <= 0) {
        closedFlag = 1;
        return SOCK_TIMEOUT;
      }
      switch (waitFor(*this, e == SSL_ERROR_WANT_WRITE, left)) {
        case WaitResult::Ready: continue;
        case WaitResult::TimedOut: return SOCK_TIMEOUT;
        case WaitResult::Changed: return kTlsNoWait;
        case WaitResult::Failed: break;
      }
    }
    ERR_clear_error();
    closedFlag = 2;
    return SOCK_IO_ERROR;
  }
}

int Connection::tlsRead(void* data, int size, int64_t ticks) {
  const int n = tlsReadStep(data, size, ticks);
  // Nothing decrypted without waiting, or a network change ended the wait.
  return n == kTlsAgain || n == kTlsNoWait ? 0 : n;
}

int Connection::tlsWrite(const void* data, int size, int64_t ticks) {
  if (!tls) return SOCK_FAILED;
  // A full socket is waited for, never polled in a loop: 0 means no limit, like < 0.
  const int64_t limit = ticks > 0 ? ticks : -1;
  int64_t start = -1;  // read once a wait is due
  for (;;) {
    ERR_clear_error();
    const int n = SSL_write(tls, data, size);
    if (n > 0) return n;
    const int e = SSL_get_error(tls, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (start < 0) start = nowTicks();
      const int64_t left = ticksLeft(limit, start);
      if (limit > 0 && left <= 0) return SOCK_FAILED;
      switch (waitFor(*this, e == SSL_ERROR_WANT_WRITE, left)) {
        case WaitResult::Ready:
        case WaitResult::Changed: continue;
        case WaitResult::TimedOut: return SOCK_FAILED;
        case WaitResult::Failed: break;
      }
    }
    ERR_clear_error();
    closedFlag = 2;
    return SOCK_IO_ERROR;
  }
}

int Connection::writeAll(const void* data, int length, int32_t ticks, bool once) {
  const char* bytes = static_cast<const char*>(data);
  // A full socket is waited for, never polled in a loop: 0 means no limit, like < 0.
  const int64_t limit = ticks > 0 ? ticks : -1;
  int done = 0;
  while (done < length) {
    if (tls) {
      const int n = tlsWrite(bytes + done, length - done, limit);
      if (n <= 0) return n == SOCK_FAILED ? SOCK_FAILED : SOCK_IO_ERROR;
      bytesWritten += n;
      done += n;
      continue;
    }
    const ssize_t n = send(fd, bytes + done, size_t(length - done), MSG_NOSIGNAL);
    if (n > 0) {
      bytesWritten += int32_t(n);
      done += int(n);
      continue;
    }
    if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      closedFlag = 2;
      return SOCK_IO_ERROR;
    }
    if (once) return done;
    if (n < 0 && errno == EINTR) continue;
    // A network change that ended the wait is no reason to give up.
    int error = 0;
    if (!wait4write(limit, &error, true) && error != 0) return SOCK_FAILED;
  }
  return done;
}

int Connection::writev(const struct iovec* vector, int count, int32_t ticks) {
  if (count <= 0 || !vector) return 0;
  const int64_t limit = ticks > 0 ? ticks : -1;
  int total = 0;
  if (tls) {
    // Small pieces are gathered into whole records, so that no record carries a
    // header alone; a piece of a record or more is written from where it lies.
    char record[kTlsRecord];
    int fill = 0;
    auto put = [&](const char* data, int length) {
      const int n = writeAll(data, length, ticks);
      if (n > 0) total += n;
      return n;
    };
    for (int i = 0; i < count; ++i) {
      const char* base = static_cast<const char*>(vector[i].iov_base);
      int length = int(vector[i].iov_len);
      while (length > 0) {
        if (fill == 0 && length >= kTlsRecord) {
          const int n = put(base, length);
          if (n <= 0) return n;
          break;
        }
        const int n = std::min(length, kTlsRecord - fill);
        memcpy(record + fill, base, size_t(n));
        fill += n;
        base += n;
        length -= n;
        if (fill == kTlsRecord) {
          if (const int r = put(record, fill); r <= 0) return r;
          fill = 0;
        }
      }
    }
    if (fill > 0) {
      if (const int r = put(record, fill); r <= 0) return r;
    }
    return total;
  }
  // The pieces left to write; a few stay on the stack.
  constexpr int kStackPieces = 8;
  iovec onStack[kStackPieces];
  std::vector<iovec> onHeap;
  iovec* rest = onStack;
  if (count > kStackPieces) {
    onHeap.assign(vector, vector + count);
    rest = onHeap.data();
  } else {
    std::copy(vector, vector + count, onStack);
  }
  size_t pieces = size_t(count);
  // A short message (a reply's header and a small payload) is gathered into one piece: a
  // plain send, for which the kernel copies in no message header and no vector.
  char gathered[512];
  size_t length = 0;
  for (size_t i = 0; i < pieces; ++i) length += rest[i].iov_len;
  if (pieces > 1 && length <= sizeof gathered) {
    size_t at = 0;
    for (size_t i = 0; i < pieces; ++i) {
      if (rest[i].iov_len) memcpy(gathered + at, rest[i].iov_base, rest[i].iov_len);
      at += rest[i].iov_len;
    }
    rest[0] = {gathered, length};
    pieces = 1;
  }
  size_t first = 0;
  while (first < pieces) {
    ssize_t n;
    if (pieces - first == 1) {
      n = send(fd, rest[first].iov_base, rest[first].iov_len, MSG_NOSIGNAL);
    } else {
      msghdr message{};
      message.msg_iov = rest + first;
      message.msg_iovlen = pieces - first;
      n = sendmsg(fd, &message, MSG_NOSIGNAL);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Error 0: a network change ended the wait.
        if (wait4write(limit, &error, true) || error == 0) continue;
        if (error == SOCK_TIMEOUT) return SOCK_FAILED;
      }
      closedFlag = 2;
      return -1;
    }
    total += int(n);
    bytesWritten += int32_t(n);
    // Carry on behind what a partial write took.
    size_t left = size_t(n);
    while (first < pieces && left >= rest[first].iov_len) left -= rest[first++].iov_len;
    if (first < pieces) {
      rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
      rest[first].iov_len -= left;
    }
  }
  return total;
}

bool Connection::sendFile(int file) {
  std::unique_ptr<char[]> chunk(new (std::nothrow) char[kTlsChunk]);
  if (!chunk) return false;
  for (;;) {
    ssize_t n;
    do n = ::read(file, chunk.get(), kTlsChunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    if (n > 0 && writeAll(chunk.get(), int(n), 0, false) != n) return false;
    if (n < kTlsChunk) return true;
  }
}

bool Connection::tlsHoldsInput() const { return tls && SSL_has_pending(tls) == 1; }

const char* Connection::tlsVersionName() const {
  if (recordHeader[0] != kRecordAppData) return "";
  if (recordHeader[1] == 2) return "SSLv2";
  if (recordHeader[1] != 3) return "";
  switch (recordHeader[2]) {
    case 0: return "SSLv3";
    case 1: return "TLSv1.0";
    case 2: return "TLSv1.1";
    // TLS 1.3 records carry the version of TLS 1.2.
    case 3: return tls && SSL_version(tls) == TLS1_3_VERSION ? "TLSv1.3" : "TLSv1.2";
    default: return "";
  }
}

int Connection::tlsCipherInfo(const Connection* c, char* text, int size) {
  if (!c || !c->tls || !text || size <= 0) return 0;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(c->tls);
  if (!cipher) return 0;
  int n = snprintf(text, size_t(size), "%s ", c->tlsVersionName());
  if (n >= size) n = size - 1;
  if (size - n > 128) SSL_CIPHER_description(cipher, text + n, size - n);
  return 1;
}

int Connection::shutdownGracefully(int seconds, Buffer* last) {
  if (fd < 0) return 0;
  ::shutdown(fd, SHUT_WR);
  const int64_t start = nowTicks();
  char piece[256];
  for (;;) {
    if (seconds > 0 && nowTicks() - start > int64_t(seconds) * TICKS_PER_SECOND) return 0;
    const int n = read(piece, sizeof piece, 50);
    if (n > 0) {
      if (last && last->alloc(n)) {
        memcpy(last->storage, piece, size_t(n));
        last->length = n;
      }
      continue;
    }
    if (n == SOCK_PEER_CLOSED) return 1;
    if (n == SOCK_TIMEOUT || n == 0) continue;
    return 0;
  }
}

SSL* Connection::tlsConnect(const char* peerName) {
  if (fd < 0) return nullptr;
  SSL* s = newTlsSession(false);
  if (!s) {
    printTlsErrors();
    return nullptr;
  }
  if (peerName && (SSL_set1_host(s, peerName) != 1 || SSL_set_tlsext_host_name(s, peerName) != 1)) {
    printTlsErrors();
    SSL_free(s);
    return nullptr;
  }
  if (!attachSocket(s, fd)) {
    printTlsErrors();
    SSL_free(s);
    return nullptr;
  }
  // Non-blocking for the handshake, so that a server that never answers is given up on.
  const bool blocking = isFdBlocking(fd);
  if (blocking) setFdNonBlocking(fd, true);
  bool ok = handshake(*this, s, SSL_connect, &lastTlsResult);
  if (blocking) setFdNonBlocking(fd, false);
  if (ok && peerName) {
    lastTlsResult = int32_t(SSL_get_verify_result(s));
    ok = lastTlsResult == X509_V_OK;
  }
  if (!ok) {
    SSL_free(s);
    return nullptr;
  }
  tls = s;
  return s;
}

namespace {

// What a server context was made of: the settings and the status of the two pairs' files.
struct ContextKey {
  int version = 0;
  std::string ciphers;
  struct stat files[4] {};  // the imported pair's key and certificate, then the generated one's
  bool present[4] {};

  bool operator==(const ContextKey& o) const {
    if (version != o.version || ciphers != o.ciphers) return false;
    for (int i = 0; i < 4; ++i)
      if (present[i] != o.present[i] || (present[i] && !sameFile(files[i], o.files[i]))) return false;
    return true;
  }

  // Whether every file is settled (settledFile): else the context is not kept.
  bool settled(int seconds) const {
    for (int i = 0; i < 4; ++i)
      if (present[i] && !settledFile(files[i], seconds)) return false;
    return true;
  }
};

ContextKey contextKey(int version, const char* ciphers) {
  ContextKey key;
  key.version = version;
  key.ciphers = ciphers;
  for (int kind : {1, 0}) {
    const int at = kind == 1 ? 0 : 2;
    key.present[at] = stat(platform::path(kPairs[kind].key).c_str(), &key.files[at]) == 0;
    key.present[at + 1] = stat(platform::path(kPairs[kind].certificate).c_str(), &key.files[at + 1]) == 0;
  }
  return key;
}

// The server context of the last sessions, kept while its settings and files stay as they were:
// making one (the library's set-up, the key's parsing and check) cost more than a handshake.
std::mutex keptContextMutex;
ContextKey keptKey;          // guarded by keptContextMutex
SSL_CTX* keptContext = nullptr;
int settleSeconds = 2;       // guarded by keptContextMutex

SSL_CTX* makeContext(bool server, int version, const char* ciphers) {
  // The imported pair first, else the generated one. Each try gets a fresh context: a pair
  // that failed half-way would stand in the way of the next one.
  SSL_CTX* ctx = nullptr;
  for (int kind : {1, 0}) {
    if (!pairFilesExist(kind)) continue;
    ctx = newContext(server, version, ciphers);
    if (!ctx) return nullptr;
    if (loadCertificatePair(ctx, kind)) break;
    SSL_CTX_free(ctx);
    ctx = nullptr;
  }
  if (!ctx) return nullptr;
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (server) {
    // No resumption, as with a context per session: no session is kept, no ticket is taken back.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
  return ctx;
}

}  // namespace

SSL* newTlsSession(bool server) {
  const int security = securityLevel();
  const char* method = tlsMethod();
  const int version = protocolVersion(method);
  const char* ciphers = cipherList(security);

  SSL_CTX* ctx = nullptr;
  if (server) {
    ContextKey key = contextKey(version, ciphers);
    {
      std::lock_guard lock(keptContextMutex);
      if (keptContext && keptKey == key) {
        SSL_CTX_up_ref(keptContext);
        ctx = keptContext;
      }
    }
    if (!ctx) {
      ctx = makeContext(server, version, ciphers);
      std::lock_guard lock(keptContextMutex);
      if (ctx && key.settled(settleSeconds)) {
        SSL_CTX_up_ref(ctx);
        if (keptContext) SSL_CTX_free(keptContext);
        keptContext = ctx;
        keptKey = std::move(key);
      }
    }
  } else {
    ctx = makeContext(server, version, ciphers);
  }
  if (!ctx) return nullptr;
  SSL* s = SSL_new(ctx);
  // The session holds the context from here on; both go with SSL_free.
  SSL_CTX_free(ctx);
  if (!s) printTlsErrors();
  return s;
}

void setTlsContextSettleSeconds(int seconds) {
  std::lock_guard lock(keptContextMutex);
  settleSeconds = seconds;
  if (keptContext) SSL_CTX_free(keptContext);
  keptContext = nullptr;
}

bool loadCertificatePair(SSL_CTX* ctx, int kind) {
  if (!ctx || !pairFilesExist(kind)) return false;
  const std::string key = platform::path(kPairs[kind].key);
  const std::string certificate = platform::path(kPairs[kind].certificate);
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_certificate_file(ctx, certificate.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    printTlsErrors();
    return false;
  }
  return true;
}

bool checkServerCertificate(int kind) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    printTlsErrors();
    return false;
  }
  SSL_CTX_set_security_level(ctx, 1);
  SSL_CTX_set_default_passwd_cb(ctx, noPassphrase);
  const bool ok = loadCertificatePair(ctx, kind) && SSL_CTX_check_private_key(ctx) == 1;
  if (!ok) printTlsErrors();
  SSL_CTX_free(ctx);
  return ok;
}

SSL* tlsAccept(Connection* c) {
  if (!c || c->fd < 0) return nullptr;
  SSL* s = newTlsSession(true);
  if (!s) {
    printTlsErrors();
    return nullptr;
  }
  if (!attachSocket(s, c->fd)) {
    printTlsErrors();
    SSL_free(s);
    return nullptr;
  }
  const bool blocking = isFdBlocking(c->fd);
  if (blocking) setFdNonBlocking(c->fd, true);
  const bool ok = handshake(*c, s, SSL_accept, nullptr);
  if (blocking) setFdNonBlocking(c->fd, false);
  if (!ok) {
    SSL_free(s);
    return nullptr;
  }
  c->tls = s;
  c->tlsPending = false;
  return s;
}

void freeTlsSession(SSL* s, bool abort) {
  if (!s) return;
  const int fd = SSL_get_fd(s);
  if (fd >= 0) {
    for (int attempt = 0; attempt < 2 && !abort; ++attempt) {
      if (SSL_get_shutdown(s) != 0) break;
      ERR_clear_error();
      const int r = SSL_shutdown(s);
      if (r == 1) break;
      const int e = SSL_get_error(s, r);
      if (r < 0 && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
      if (attempt == 0 && Task::current()) Task::current()->wait(33, 0);
    }
    ERR_clear_error();
    ::close(fd);
  }
  SSL_free(s);
}

void seedTlsRandom(uint32_t value) {
  static std::once_flag once;
  std::call_once(once, [value] {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    OPENSSL_init_ssl(0, nullptr);
    fprintf(stderr, "Initilizing SSL RAND \n");
    RAND_poll();
    const uint64_t seed = value;
    RAND_seed(&seed, sizeof seed);
    InitHwEngineServerSSL();
    chmod(platform::path("/flash/cert_pkey.pem").c_str(), 0600);
  });
}
