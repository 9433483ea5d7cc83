#pragma once
// Who may see and take a port: the port key proved with the session's
// challenge, the ID list of allowed devices, the binding to one VLAN, TLS-only
// ports, the pre-reset, and port 1 withheld while the card reader has no card.
// Ports are numbered 1 to 20; a parameter missing on a model restricts nothing
// (but a missing ID list refuses in the ID modes).
//
// The checks run in session and web threads; each keeps its results in its
// own storage and reads the parameters through their locks.
#include <cstdint>

struct ZemSession;

// Key entries of a CMD_LIST key block.
constexpr int kDesKeyEntry = 12;   // port, the 11 characters after the crypt salt
constexpr int kSha1KeyEntry = 22;  // 16-bit port, 20-byte digest
constexpr int kMaxKeyEntries = 20;

// The expected key values of a port for a challenge: 1 written; 0 when the
// port has no key (mode neither "key" nor "keyids", empty or missing key);
// -1 when the crypto library failed.
int cryptKeyFor(int port, uint32_t challenge, char out[14]);  // 13 characters and a NUL
int sha1KeyFor(int port, uint32_t challenge, uint8_t out[20]);
// The body of a CMD_LIST that carries a key block (1 to kMaxKeyBlock bytes): "KOR"
// with DES-crypt entries or "KOr" with SHA-1 entries, then the entry count, then
// exactly that many entries. entries points into the body.
struct KeyBlock {
  bool sha1 = false;
  int count = 0;
  const uint8_t* entries = nullptr;
};
// Whether the length bytes at body are a key block; fills out when they are.
bool parseKeyBlock(const uint8_t* body, uint32_t length, KeyBlock* out);

// Whether a key block admits the port (1 for a port without key). entries
// points at the block's entries (after magic and count), count is its entry
// count; the caller has checked that count entries of the block's kind are there.
int portKeyAccepted(int port, uint32_t challenge, bool sha1, const uint8_t* entries, int count);
// The ID list of the port admits the record's device (1 outside the ID modes).
int portIdsAllowed(int recordIndex, int port);
int vendProdAllowed(int recordIndex, int port);
// The port's VLAN binding admits the session.
int portVlanAllowed(int port, const ZemSession* session);
bool portNeedsTls(int port);
bool portPreReset(int port);
// Port 1 while the memory-card reader reports no card.
int portWithheld(int port);

// The traditional DES crypt of key with a 2-character salt into out: 1, or 0
// when the library refuses.
int desCrypt(const char* key, const char salt[2], char out[14]);
