// supp-calc COMMAND ARG...: the supplicant's crypto, element, channel, base64 and text routines
// from the command line, for tests and checks from outside. Bytes in and out as lower-case hex
// ("" for none), texts as they are, numbers in decimal; one result line, or FAIL and exit 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "utils/base64.h"
#include "utils/elems.h"
#include "utils/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void failed() {
  puts("FAIL");
  exit(1);
}

Bytes hex(const char* text) {
  const size_t n = strlen(text);
  if (n % 2) failed();
  Bytes out(n / 2);
  if (wpa_hex_to_bin(text, out.data(), out.size())) failed();
  return out;
}

long number(const char* text) {
  char* end = nullptr;
  const long value = strtol(text, &end, 10);
  if (!*text || *end) failed();
  return value;
}

// A zeroed output of the length given in decimal (at most 65535 bytes).
Bytes output(const char* length) {
  const long n = number(length);
  if (n < 0 || n > 65535) failed();
  return Bytes(static_cast<size_t>(n));
}

void printHex(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%02x", data[i]);
  putchar('\n');
}

void printHex(const Bytes& b) { printHex(b.data(), b.size()); }

void check(int ret) {
  if (ret) failed();
}

const char* digestName(const std::string& name) {
  if (name == "md4") return "MD4";
  if (name == "md5") return "MD5";
  if (name == "sha1") return "SHA1";
  if (name == "sha256") return "SHA256";
  failed();
}

int run(int argc, char** argv) {
  if (argc < 2) failed();
  const std::string cmd = argv[1];
  auto need = [argc](int n) {
    if (argc != n + 2) failed();
  };
  if (cmd == "digest") {
    need(2);
    const Bytes data = hex(argv[3]);
    const uint8_t* addr = data.data();
    const size_t len = data.size();
    uint8_t out[64];
    const char* name = digestName(argv[2]);
    check(crypto_digest_vector(name, 1, &addr, &len, out));
    printHex(out, strcmp(name, "SHA256") == 0 ? 32 : strcmp(name, "SHA1") == 0 ? 20 : 16);
  } else if (cmd == "hmac") {
    need(3);
    const Bytes key = hex(argv[3]);
    const Bytes data = hex(argv[4]);
    const uint8_t* addr = data.data();
    const size_t len = data.size();
    uint8_t out[64];
    size_t outLen = 0;
    if (strcmp(argv[2], "md4") == 0) failed();
    check(crypto_hmac_vector(digestName(argv[2]), key.data(), key.size(), 1, &addr, &len, out, &outLen));
    printHex(out, outLen);
  } else if (cmd == "sha1-prf" || cmd == "t-prf") {
    need(4);
    const Bytes key = hex(argv[2]);
    const Bytes data = hex(argv[4]);
    Bytes out = output(argv[5]);
    check(cmd == "sha1-prf" ? crypto_sha1_prf(key.data(), key.size(), argv[3], data.data(), data.size(), out.data(), out.size())
                            : crypto_t_prf(key.data(), key.size(), argv[3], data.data(), data.size(), out.data(), out.size()));
    printHex(out);
  } else if (cmd == "tls-prf") {
    need(5);
    const Bytes secret = hex(argv[3]);
    const Bytes seed = hex(argv[5]);
    Bytes out = output(argv[6]);
    const std::string kind = argv[2];
    if (kind == "md5-sha1") {
      check(crypto_tls_prf_md5_sha1(secret.data(), secret.size(), argv[4], seed.data(), seed.size(), out.data(), out.size()));
    } else if (kind == "sha256") {
      check(crypto_tls12_prf_sha256(secret.data(), secret.size(), argv[4], seed.data(), seed.size(), out.data(), out.size()));
    } else {
      failed();
    }
    printHex(out);
  } else if (cmd == "pbkdf2") {
    need(4);
    const Bytes salt = hex(argv[3]);
    const long iterations = number(argv[4]);
    Bytes out = output(argv[5]);
    if (iterations < 1 || iterations > 10000000) failed();
    check(crypto_pbkdf2_sha1(argv[2], salt.data(), salt.size(), static_cast<int>(iterations), out.data(), out.size()));
    printHex(out);
  } else if (cmd == "unwrap") {
    need(2);
    const Bytes kek = hex(argv[2]);
    const Bytes data = hex(argv[3]);
    if (data.size() < 16 || data.size() % 8) failed();
    Bytes out(data.size() - 8);
    check(crypto_aes_key_unwrap(kek.data(), kek.size(), out.size() / 8, data.data(), out.data()));
    printHex(out);
  } else if (cmd == "cbc") {
    need(4);
    const Bytes key = hex(argv[3]);
    const Bytes iv = hex(argv[4]);
    Bytes data = hex(argv[5]);
    if (key.size() != 16 || iv.size() != 16) failed();
    const std::string way = argv[2];
    if (way == "encrypt") {
      check(crypto_aes128_cbc_encrypt(key.data(), iv.data(), data.data(), data.size()));
    } else if (way == "decrypt") {
      check(crypto_aes128_cbc_decrypt(key.data(), iv.data(), data.data(), data.size()));
    } else {
      failed();
    }
    printHex(data);
  } else if (cmd == "rc4") {
    need(3);
    const Bytes key = hex(argv[2]);
    const long skip = number(argv[3]);
    Bytes data = hex(argv[4]);
    if (skip < 0) failed();
    check(crypto_rc4_skip(key.data(), key.size(), static_cast<size_t>(skip), data.data(), data.size()));
    printHex(data);
  } else if (cmd == "des") {
    need(2);
    const Bytes key = hex(argv[2]);
    const Bytes block = hex(argv[3]);
    if (key.size() != 7 || block.size() != 8) failed();
    uint8_t out[8];
    check(crypto_des_encrypt_block(block.data(), key.data(), out));
    printHex(out, 8);
  } else if (cmd == "dh5") {
    need(1);
    const Bytes peerBytes = hex(argv[2]);
    wpa_bytebuf* priv = nullptr;
    wpa_bytebuf* own = nullptr;
    crypto_dh5* ctx = crypto_dh5_generate(&priv, &own);
    if (!ctx) failed();
    wpa_bytebuf* peer = wpa_bytebuf_from_data(peerBytes.data(), peerBytes.size());
    wpa_bytebuf* secret = crypto_dh5_shared_secret(ctx, peer);
    if (!secret) failed();
    printHex(own->data, own->used);
    printHex(secret->data, secret->used);
    wpa_bytebuf_release_clear(secret);
    wpa_bytebuf_release(peer);
    wpa_bytebuf_release(own);
    wpa_bytebuf_release_clear(priv);
    crypto_dh5_free(ctx);
  } else if (cmd == "base64") {
    need(2);
    const std::string way = argv[2];
    size_t len = 0;
    if (way == "encode") {
      const Bytes data = hex(argv[3]);
      char* text = wpa_base64_encode(data.data(), data.size(), &len);
      if (!text) failed();
      fwrite(text, 1, len, stdout);
      free(text);
    } else if (way == "decode") {
      uint8_t* data = wpa_base64_decode(argv[3], strlen(argv[3]), &len);
      if (!data) failed();
      printHex(data, len);
      free(data);
    } else {
      failed();
    }
  } else if (cmd == "elems") {
    need(1);
    const Bytes data = hex(argv[2]);
    wpa_elems elems;
    printf("%d\n", wpa_parse_elems(data.data(), data.size(), &elems));
  } else if (cmd == "freq") {
    need(3);
    uint8_t opClass = 0;
    uint8_t channel = 0;
    const int mode = wpa_freq_to_class(static_cast<int>(number(argv[2])), static_cast<int>(number(argv[3])),
                                       static_cast<int>(number(argv[4])), &opClass, &channel);
    if (mode == WPA_MODE_NONE) failed();
    printf("%u %u %d\n", opClass, channel, mode);
  } else if (cmd == "escape") {
    need(1);
    const Bytes data = hex(argv[2]);
    std::string out(data.size() * 4 + 5, '\0');
    const size_t n = wpa_escape_text(out.data(), out.size(), data.data(), data.size());
    printf("%.*s\n", static_cast<int>(n), out.data());
  } else if (cmd == "unescape") {
    need(1);
    Bytes out(strlen(argv[2]) + 1);
    printHex(out.data(), wpa_unescape_text(out.data(), out.size(), argv[2]));
  } else if (cmd == "value") {
    need(1);
    size_t len = 0;
    uint8_t* value = wpa_value_decode(argv[2], &len);
    if (!value) failed();
    printHex(value, len);
    free(value);
  } else {
    failed();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int ret = run(argc, argv);
  crypto_global_deinit();
  return ret;
}
