/*
 * Keeps a 32-word pool that event data and time stamps are mixed into, keyed by 20 bytes read from
 * /dev/random, and XORs HMAC-SHA1 extracts of it over the operating system's random bytes.
 * random_pool_init loads the saved entropy file, then opens the nonblocking source, whose
 * event-loop reader fills the key and closes the source once all 20 bytes have arrived. The
 * own-ready count, the collected count and the key's completeness decide readiness. Output is
 * written back to the entropy file at init, key completion and deinit.
 */
#include "crypto/random_pool.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "utils/eloop.h"
#include "utils/os.h"

namespace {

constexpr unsigned kPoolWords = 32;
constexpr unsigned kPoolMask = kPoolWords - 1;
constexpr unsigned kMinReadyMark = 2;
constexpr unsigned kMinCollectEntropy = 1000;
constexpr size_t kEntropyFileSize = 21;
constexpr size_t kExtractLen = 16;

struct Pool {
  uint32_t words[kPoolWords];
  unsigned pos;
  unsigned inputRotate;
  // keyAvail counts the bytes read so far; reads append at key + keyAvail until it reaches 20.
  uint8_t key[20];  // read from /dev/random; zeros for the bytes still missing
  size_t keyAvail;
  unsigned ownReady;
  unsigned totalCollected;
  unsigned entropy;
  unsigned eventCount;
  char* entropyFile;
  // -1 means no source is open; closeSource and random_pool_init rely on this sentinel.
  int randomFd = -1;
  int fileLoaded;
};

Pool pool;

// Entry 32 * i of the reflected CRC-32 table (polynomial 0xEDB88320).
uint32_t twist(unsigned i) {
  uint32_t c = 32 * i;
  for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  return c;
}

uint32_t rol32(uint32_t w, unsigned r) { return r ? (w << r) | (w >> (32 - r)) : w; }

// Each byte is rotated by a moving amount, then XORed with the words at taps 0, 1, 7, 14, 20 and
// 26 after pos, which steps down one word per byte; the low 3 bits of the result choose a
// CRC-table word that replaces the 3 bits shifted out.
void random_pool_mix(const uint8_t* in, size_t len) {
  for (size_t i = 0; i < len; i++) {
    uint32_t w = rol32(in[i], pool.inputRotate & 31);
    pool.inputRotate += pool.pos ? 7 : 14;
    pool.pos = (pool.pos - 1) & kPoolMask;
    const unsigned p = pool.pos;
    w ^= pool.words[p] ^ pool.words[(p + 1) & kPoolMask] ^ pool.words[(p + 7) & kPoolMask] ^
         pool.words[(p + 14) & kPoolMask] ^ pool.words[(p + 20) & kPoolMask] ^ pool.words[(p + 26) & kPoolMask];
    pool.words[p] = (w >> 3) ^ twist(w & 7);
  }
}

// The first HMAC over the whole pool is mixed back in, moving pos by 20, so two extracts in a row
// never see the same pool; the second HMAC covers the 16 words just below pos, and its last 4
// bytes are folded into the 16 that are returned.
void random_extract(uint8_t* out) {
  uint8_t hash[SHA1_LEN];
  uint32_t taken[16];
  crypto_hmac_sha1(pool.key, sizeof pool.key, reinterpret_cast<const uint8_t*>(pool.words), sizeof pool.words, hash);
  random_pool_mix(hash, sizeof hash);
  for (unsigned i = 0; i < 16; i++) taken[i] = pool.words[(pool.pos - i) & kPoolMask];
  crypto_hmac_sha1(pool.key, sizeof pool.key, reinterpret_cast<const uint8_t*>(taken), sizeof taken, hash);
  for (int i = 0; i < 4; i++) hash[i] ^= hash[16 + i];
  memcpy(out, hash, kExtractLen);
  wpa_wipe(hash, sizeof hash);
  wpa_wipe(taken, sizeof taken);
}

void closeSource() {
  if (pool.randomFd < 0) return;
  eloop_unregister_reader(pool.randomFd);
  close(pool.randomFd);
  pool.randomFd = -1;
}

void keyComplete() {
  // Raising the count to at least 2 makes random_pool_is_ready report 1 from then on, even from
  // the saved count after a restart.
  pool.ownReady = std::max(pool.ownReady, kMinReadyMark);
  closeSource();
  random_save_entropy_file();
}

void readKey(int fd) {
  // A failed or empty nonblocking read leaves keyAvail unchanged, so a later call retries.
  const ssize_t got = read(fd, pool.key + pool.keyAvail, sizeof pool.key - pool.keyAvail);
  if (got > 0) pool.keyAvail += static_cast<size_t>(got);
}

void random_source_readable(int sock, void*, void*) {
  if (pool.keyAvail < sizeof pool.key) readKey(sock);
  if (pool.keyAvail == sizeof pool.key) keyComplete();
}

void readEntropyFile() {
  if (!pool.entropyFile) return;
  size_t len = 0;
  char* data = wpa_os_read_file(pool.entropyFile, &len);
  if (!data) return;
  // Only a file of exactly 21 bytes is taken: byte 0 is the own-ready count and the other 20 are
  // mixed in as one event.
  if (len == kEntropyFileSize) {
    pool.ownReady = static_cast<uint8_t>(data[0]);
    random_mix_event(reinterpret_cast<const uint8_t*>(data + 1), kEntropyFileSize - 1);
    pool.fileLoaded = 1;
  }
  wpa_clear_free(data, len);
}

}  // namespace

void random_pool_init(const char* entropy_file) {
  free(pool.entropyFile);
  pool.entropyFile = entropy_file ? strdup(entropy_file) : nullptr;
  readEntropyFile();
  if (pool.randomFd >= 0) return;
  pool.randomFd = open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (pool.randomFd < 0) return;
  if (eloop_register_reader(pool.randomFd, random_source_readable, nullptr, nullptr)) {
    close(pool.randomFd);
    pool.randomFd = -1;
    return;
  }
  random_save_entropy_file();
}

void random_pool_deinit() {
  closeSource();
  random_save_entropy_file();
  free(pool.entropyFile);
  pool.entropyFile = nullptr;
}

void random_mix_event(const uint8_t* data, size_t len) {
  pool.eventCount++;
  // Once more than 1000 events were counted as entropy, only every 1024th event is still mixed.
  if (pool.entropy > kMinCollectEntropy && pool.eventCount % 1024 != 0) return;
  wpa_os_time now{};
  wpa_os_wall_time(&now);
  uint8_t stamp[8];
  memcpy(stamp, &now.sec, 4);
  memcpy(stamp + 4, &now.usec, 4);
  random_pool_mix(stamp, sizeof stamp);
  random_pool_mix(data, len);
  pool.entropy++;
  pool.totalCollected++;
}

namespace {
int (*testSource)(uint8_t* buf, size_t len);
}  // namespace

void random_set_test_source(int (*source)(uint8_t* buf, size_t len)) { testSource = source; }

int random_fill(uint8_t* buf, size_t len) {
  // The test source replaces the pool entirely: no extract is taken and the entropy count stays as
  // it is.
  if (testSource) return testSource(buf, len);
  const int ret = wpa_os_random_bytes(buf, len);
  uint8_t chunk[kExtractLen];
  // One 16-byte extract per chunk, for example three extracts for 40 bytes, the last one using 8
  // bytes.
  for (size_t pos = 0; pos < len; pos += kExtractLen) {
    random_extract(chunk);
    const size_t n = std::min(kExtractLen, len - pos);
    for (size_t i = 0; i < n; i++) buf[pos + i] ^= chunk[i];
  }
  wpa_wipe(chunk, sizeof chunk);
  pool.entropy = pool.entropy > len ? pool.entropy - static_cast<unsigned>(len) : 0;
  // The OS result is returned even though the buffer was whitened either way.
  return ret;
}

int random_pool_is_ready() {
  if (pool.keyAvail == sizeof pool.key) return 1;
  const int fd = open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  readKey(fd);
  close(fd);
  if (pool.keyAvail == sizeof pool.key) {
    keyComplete();
    return 1;
  }
  // For example, an own-ready count of 1 with 991 collected events gives 1001, which is above
  // 1000, so the pool counts as ready.
  return pool.ownReady >= kMinReadyMark || pool.ownReady * 10 + pool.totalCollected > kMinCollectEntropy ? 1 : 0;
}

void random_save_entropy_file() {
  if (!pool.entropyFile) return;
  uint8_t buf[kEntropyFileSize];
  // The 20 pool bytes come from random_fill, not from the raw pool words, and nothing is written
  // when the fill fails.
  if (random_fill(buf + 1, kEntropyFileSize - 1) < 0) return;
  buf[0] = static_cast<uint8_t>(std::min(pool.ownReady, 255u));
  FILE* f = fopen(pool.entropyFile, "wb");
  if (f) {
    if (fwrite(buf, 1, 1, f) == 1) fwrite(buf + 1, kEntropyFileSize - 1, 1, f);
    fclose(f);
  }
  wpa_wipe(buf, sizeof buf);
}
