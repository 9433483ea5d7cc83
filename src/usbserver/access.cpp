// Port access control: port keys, ID lists, VLAN binding, TLS-only ports, the
// pre-reset and the card reader's port.
#include "usbserver/access.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/gpio.h"
#include "params/lookup.h"
#include "params/product.h"
#include "platform/gpio_port.h"
#include "usbserver/protocol.h"
#include "usbserver/session.h"
#include "usbserver/usbport.h"

namespace {

// A salt character is this alphabet's character at a 6-bit index.
constexpr char kSaltAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kMaxSha1Key = 67;  // key characters hashed after the salt

char saltChar(uint32_t bits) { return kSaltAlphabet[bits & 63]; }

P3List* accessMode(int port) { return static_cast<P3List*>(params::member("zem_accctrl_", port)); }

// The port's key when its mode asks for one and it is not empty.
bool portKey(int port, std::string& key) {
  P3List* mode = accessMode(port);
  auto* value = static_cast<StringParam*>(params::member("zem_keyval_", port));
  if (!mode || !value || !(mode->is("key") || mode->is("keyids"))) return false;
  key = value->text();
  return !key.empty();
}

void forget(std::string& secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

}  // namespace

int cryptKeyFor(int port, uint32_t c, char out[14]) {
  std::string key;
  if (!portKey(port, key)) return 0;
  const char salt[2] = {saltChar(c ^ (c >> 24)), saltChar((c >> 16) ^ (c >> 8))};
  const int rc = desCrypt(key.c_str(), salt, out) ? 1 : -1;
  forget(key);
  return rc;
}

int sha1KeyFor(int port, uint32_t c, uint8_t out[20]) {
  std::string key;
  if (!portKey(port, key)) return 0;
  unsigned char text[4 + kMaxSha1Key];
  text[0] = uint8_t(saltChar(c >> 24));
  text[1] = uint8_t(saltChar(c >> 16));
  text[2] = uint8_t(saltChar(c >> 8));
  text[3] = uint8_t(saltChar(c));
  const size_t n = key.size() < size_t(kMaxSha1Key) ? key.size() : size_t(kMaxSha1Key);
  std::memcpy(text + 4, key.data(), n);
  const int rc = SHA1(text, 4 + n, out) ? 1 : -1;
  OPENSSL_cleanse(text, sizeof text);
  forget(key);
  return rc;
}

bool parseKeyBlock(const uint8_t* body, uint32_t length, KeyBlock* out) {
  if (!body || length < 4 || length > uint32_t(kMaxKeyBlock) || body[0] != 'K' || body[1] != 'O' ||
      (body[2] != 'R' && body[2] != 'r'))
    return false;
  const bool sha1 = body[2] == 'r';
  const int count = body[3];
  if (length != uint32_t(4 + count * (sha1 ? kSha1KeyEntry : kDesKeyEntry))) return false;
  *out = {sha1, count, body + 4};
  return true;
}

int portKeyAccepted(int port, uint32_t challenge, bool sha1, const uint8_t* entries, int count) {
  char crypted[14] = {};
  uint8_t digest[20] = {};
  const int key = sha1 ? sha1KeyFor(port, challenge, digest) : cryptKeyFor(port, challenge, crypted);
  if (key == 0) return 1;
  int accepted = 0;
  if (key > 0 && count >= 0 && count <= kMaxKeyEntries && (entries || count == 0)) {
    const int size = sha1 ? kSha1KeyEntry : kDesKeyEntry;
    for (int i = 0; i < count; ++i) {
      const uint8_t* e = entries + i * size;
      if ((sha1 ? getBe16(e) : e[0]) != port) continue;
      // The first entry for the port decides; the compare takes the same time
      // however many characters match. DES: the 11 characters after the salt.
      accepted = sha1 ? CRYPTO_memcmp(e + 2, digest, sizeof digest) == 0
                      : CRYPTO_memcmp(e + 1, crypted + 2, 11) == 0;
      break;
    }
  }
  OPENSSL_cleanse(crypted, sizeof crypted);
  OPENSSL_cleanse(digest, sizeof digest);
  return accepted;
}

int portIdsAllowed(int recordIndex, int port) {
  if (recordIndex < 0 || recordIndex >= portRecordCount || port < 1 || port > int(kMaxUsbPorts))
    return 0;
  P3List* mode = accessMode(port);
  if (mode && (mode->is("ids") || mode->is("keyids"))) return vendProdAllowed(recordIndex, port);
  return 1;
}

int vendProdAllowed(int recordIndex, int port) {
  auto* list = static_cast<StringParam*>(params::member("zem_vendprodIDs_", port));
  auto* vendor = static_cast<StringParam*>(params::member("usb_vendid_", recordIndex + 1));
  auto* product = static_cast<StringParam*>(params::member("usb_prodid_", recordIndex + 1));
  if (!list || !vendor || !product) return 0;
  const std::string v = vendor->text(), p = product->text();
  // A record without ids (detached, or never announced) is no device of the
  // list: ":" alone would be found in any list.
  if (v.empty() || p.empty()) return 0;
  char id[16];
  snprintf(id, sizeof id, "%s:%s", v.c_str(), p.c_str());
  return list->text().find(id) != std::string::npos ? 1 : 0;
}

int portVlanAllowed(int port, const ZemSession* session) {
  if (!session || !session->connection) return 0;
  auto* binding = static_cast<IntParam*>(params::member("zem_2vlan_", port));
  const int n = binding ? binding->value() : 0;
  if (n <= 0) return 1;
  // 1..usb_ports_phy name a VLAN entry; above, the LAN without VLAN.
  int wanted = -1;
  if (n <= int(productParams().usb_ports_phy)) {
    auto* id = static_cast<IntParam*>(params::member("ip4vlan_id_", n));
    if (id) wanted = id->value();
  }
  return sessionVlanId(session) == wanted ? 1 : 0;
}

bool portNeedsTls(int port) {
  Param* p = params::member("zem_sec_", port);
  return p && p->isOn();
}

bool portPreReset(int port) {
  Param* p = params::member("zem_prereset_", port);
  return p && p->isOn();
}

int portWithheld(int port) {
  if (port != 1) return 0;
  uint32_t present = 0;
  return gpioDevice.ioctl(platform::gpioreq::CARD, &present) == 0 && present == 0 ? 1 : 0;
}
