#pragma once
// TCP streams with an optional TLS session: every stream of the USB server, the web server and
// the mail client is a Connection. Reads and writes take time-outs in ticks and work alike over
// plain and TLS streams; every wait is one of the socket waits, so the owner task keeps handling
// its messages. Each TLS session has a context of its own, made from the parameters `security`
// (cipher list) and `sslmethod` (protocol version) and the appliance's key and certificate
// (the imported pair, else the generated one).
//
// Results: a positive byte count, or SOCK_TIMEOUT (-2), SOCK_PEER_CLOSED (-3), SOCK_IO_ERROR
// (-4), SOCK_NO_FD (-19), SOCK_FAILED (-1) as each operation says.
//
// Server side: the listener accepts without the handshake; the task that takes the connection
// over makes itself its owner and runs tlsAccept first when tlsPending is set, so a client that
// never completes its handshake holds only its own task.
#include <sys/uio.h>

#include <cstdint>

#include "core/connection.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

class Buffer;
class NetIf;
class Task;

// The longest a handshake may take, either side (20 s).
constexpr int64_t kTlsHandshakeTicks = 2000;
// Files are sent, and TLS data read with allocation, in pieces of this size.
constexpr int kTlsChunk = 7300;
// The most plaintext one TLS record carries.
constexpr int kTlsRecord = 16384;

class Connection : public Socket {
public:
  Connection(Task* owner, NetIf* netIf, int vlanIndex);
  ~Connection() override;

  // A listening, non-blocking connection on port for an interface slot: 0 the LAN interface
  // (IPv6, dual-stack), 1..usb_ports_phy the VLANs of ip4vlan_on_N / ip4vlan_id_N, above that
  // the management VLAN (ip4vlan_mgmt, ip4vlan_mgmt_id); bound to the device, backlog 8,
  // tcp_maxseg applied when above 0. Null when the slot is not configured or a step fails.
  static Connection* openListener(Task* owner, int port, NetIf* netIf, int slot);

  // Waits without limit for a pending connection on this listener and accepts it into a new
  // Connection (state 3) with this one's owner, interface and VLAN. With tls it is marked
  // tlsPending; the handshake is left to its new owner (tlsAccept). Null when the wait ends
  // without a connection (a network change) or the accept fails (errno kept).
  Connection* accept(bool tls);

  // Socket::connect to peerAddr, then with tls the client handshake (tlsConnect, no peer name).
  bool connect(uint32_t ticks, bool tls);

  // Ends the connection without a close alert; the descriptor is closed exactly once.
  void close();

  // Reads what is there into storage (at most size bytes) or into storage the buffer allocates
  // (TLS: at most 7300 bytes; plain: what the socket holds, 2048 when it does not say).
  // ticks > 0 waits up to that long, < 0 without limit, 0 not at all. Results: the count
  // (buffer length set); 0 nothing (no wait and nothing there, no storage, or a network-change
  // message ended the wait); -2 time-out; -3 peer closed; -4 error (closed flag 2); -19 no
  // descriptor; another negative value: the negated system error of a failed wait.
  int read(void* storage, int size, int64_t ticks);
  int readAlloc(Buffer& buffer, int64_t ticks);

  // Writes all bytes, waiting up to ticks for room each time the socket is full (0 or less:
  // without limit). With once, the first write that takes nothing ends it with the count so
  // far. The count, -1 when the wait timed out, -4 on an error (closed flag 2).
  int writeAll(const void* data, int length, int32_t ticks, bool once = false);
  // The whole vector in order, waiting up to ticks for room each time the socket is full (0
  // or less: without limit); plain streams carry on after a partial write. The count, -1 when
  // a wait timed out, or the failing write's result (<= 0).
  int writev(const struct iovec* vector, int count, int32_t ticks = 0);
  // The file from its current position in pieces of 7300 bytes, to its end. True when all sent.
  bool sendFile(int fd);

  // Whether the TLS session holds bytes it took from the socket and has not handed out yet
  // (decrypted, or part of a record): the socket's readiness does not show them.
  bool tlsHoldsInput() const;

  // Protocol of the first application-data record received: "TLSv1.0" ... "TLSv1.3"; "" before.
  const char* tlsVersionName() const;
  // "<version> " and, when more than 128 bytes are left, the cipher's one-line description.
  // 1 written; 0 for no connection, session or cipher.
  static int tlsCipherInfo(const Connection* connection, char* text, int size);

  // Shuts the sending side down and reads until the peer closes (1), an error (0) or seconds
  // pass (0; 0 seconds: no limit). With last, the last piece read is kept there.
  int shutdownGracefully(int seconds, Buffer* last = nullptr);

  // Client handshake on the connected descriptor, at most 2000 ticks, waiting in the direction
  // the library asks. With peerName the peer's certificate must verify for that name; without
  // one nothing is verified. The session (also stored here) or null.
  SSL* tlsConnect(const char* peerName);

  // One read or write through the session, waiting up to ticks (< 0: no limit) whenever the
  // library needs the socket; tlsRead does not wait at 0, tlsWrite waits without limit then.
  // tlsRead: the count, 0 peer closed (or nothing without waiting), -2 time-out, -4 error;
  // tlsWrite: the count, -1 time-out or no session, -4 error.
  int tlsRead(void* data, int size, int64_t ticks = -1);
  int tlsWrite(const void* data, int size, int64_t ticks = -1);

  int32_t bytesWritten = 0;        // every byte written by writeAll and writev
  uint8_t recordHeader[4] = {};    // the first application-data record's header, once seen
  int32_t lastTlsResult = 0;       // last client handshake step, or the verification result
  SSL* tls = nullptr;              // the session, owning its context; null: plain
  bool tlsPending = false;         // accepted on a TLS listener, handshake not run yet

private:
  struct ReadTarget;
  int readSome(Buffer* buffer, void* storage, int size, int64_t ticks);
  // The two paths of a read: through the session, and straight from the socket.
  int readTls(const ReadTarget& target);
  int readPlain(const ReadTarget& target);
  // Waits within the read's limit for bytes on the socket and tells how many (a guess when it
  // does not say); false when the read ends instead, with *end its result.
  bool awaitBytes(const ReadTarget& target, int* waiting, int* end);
  int tlsReadStep(void* data, int size, int64_t ticks);
  void peekRecordHeader();
};

// A new session for the server or the client side, or null (the error queue printed). A client
// session gets a new context; server sessions share theirs while the settings and the pairs'
// files stay as they were (files changed in the last two seconds: a new context each time).
SSL* newTlsSession(bool server);
// For tests: how old the pairs' files must be before a server context made of them is kept
// (2 s; -1: at once); the kept one is dropped.
void setTlsContextSettleSeconds(int seconds);
// Loads key and certificate pair kind 0 (generated), 1 (imported) or 2 (issued for the
// request) into the context; both files must exist and the key must match.
bool loadCertificatePair(SSL_CTX* context, int kind);
// Whether pair kind loads and its key matches its certificate (the security pages).
bool checkServerCertificate(int kind);
// Server handshake of an accepted connection, at most 2000 ticks, dispatching the owner's
// messages while it waits. The session (also stored in the connection, tlsPending cleared) or
// null; the descriptor stays open either way.
SSL* tlsAccept(Connection* connection);
// Frees a session and its context and closes its descriptor; with abort no close alert is sent.
void freeTlsSession(SSL* session, bool abort);
// Once per process: library set-up, entropy and the seed value, the hardware engine, and mode
// 0600 for /flash/cert_pkey.pem.
void seedTlsRandom(uint32_t value);
// The "devcrypto" engine as the default for every algorithm but random numbers, when present.
void InitHwEngineServerSSL();
// Offers the "devcrypto" engine to a context, when present.
void EnableHwEngineClientSSL(SSL_CTX* context);
// The crypto library's error queue to standard error.
void printTlsErrors();
