// supp-calc COMMAND ARG...: the supplicant's crypto, element, channel, base64 and text routines,
// its WPA/RSN suites and derivations, the EAP method names and its configuration parsers from the
// command line, for tests and checks from outside. Bytes in and out as lower-case hex ("" for
// none), texts as they are, numbers in decimal (C literals for the suite and configuration
// commands); result lines, or FAIL and exit 1. The EAP methods are registered first, with
// stand-ins for those not built.
#include <stdio.h>
#include <stdlib.h>
#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "eap/eap_methods.h"
#include "eap_methods/mschap.h"
#include "eap_peer/eap_peer.h"
#include "rsn/wpa_common.h"
#include "supplicant/config.h"
#include "utils/base64.h"
#include "utils/elems.h"
#include "utils/text.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Command-line tool that runs one supplicant routine per call: digests, HMAC and PRFs, PBKDF2, AES
// key unwrap and CBC, RC4, DES, group-5 Diffie-Hellman, base64, element and channel parsing, text
// escaping, WPA/RSN key derivation and element building, EAP method listing, MS-CHAP, and the
// network, global and file configuration parsers. main registers the EAP methods, then run
// dispatches on argv[1]. A need() check fixes the argument count for most commands, and the
// per-command helpers turn hex, decimal and C-literal arguments into inputs. Every input or
// library error goes through failed(), which prints FAIL and exits with status 1 at once, skipping
// main's cleanup. Results go to stdout, one line per value unless a command says otherwise.
[[noreturn]] void failed() {
  puts("FAIL");
  exit(1);
}

// An odd length is refused before conversion, and an empty string gives an empty vector. Any
// nonzero return from wpa_hex_to_bin (a non-hex digit) also fails.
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
  // The whole argument must be a decimal number: an empty string, or any character left after the
  // digits, fails.
  if (!*text || *end) failed();
  return value;
}

// A zeroed output of the length given in decimal (at most 65535 bytes).
Bytes output(const char* length) {
  const long n = number(length);
  if (n < 0 || n > 65535) failed();
  return Bytes(static_cast<size_t>(n));
}

// Lower-case hex ending in a newline; a zero length prints just the newline.
void printHex(const uint8_t* data, size_t n) {
  for (size_t i = 0; i < n; i++) printf("%02x", data[i]);
  putchar('\n');
}

void printHex(const Bytes& b) { printHex(b.data(), b.size()); }

void check(int ret) {
  if (ret) failed();
}

// A C literal (0x for hex) within 32 bits.
int literal(const char* text) {
  int value = 0;
  if (!*text || wpa_parse_int32(text, &value)) failed();
  return value;
}

// Takes ownership of text and frees it after printing; a null result prints "(null)".
void printText(char* text) {
  puts(text ? text : "(null)");
  free(text);
}

// Arguments are PMK, two 6-byte addresses, two 32-byte nonces, a cipher list and a C literal
// passed through as the second-to-last argument of wpa_derive_ptk. The label is fixed, and a
// cipher list that parses to 0 or less is refused. Prints KCK, KEK and TK on one line, separated
// by spaces.
void runPtk(char** argv) {
  const Bytes pmk = hex(argv[2]);
  const Bytes a1 = hex(argv[3]);
  const Bytes a2 = hex(argv[4]);
  const Bytes n1 = hex(argv[5]);
  const Bytes n2 = hex(argv[6]);
  const int cipher = wpa_parse_cipher_list(argv[7]);
  if (a1.size() != 6 || a2.size() != 6 || n1.size() != 32 || n2.size() != 32 || cipher <= 0) failed();
  wpa_pairwise_keys ptk{};
  check(wpa_derive_ptk(pmk.data(), pmk.size(), "Pairwise key expansion", a1.data(), a2.data(), n1.data(), n2.data(),
                       &ptk, literal(argv[8]), cipher));
  for (size_t i = 0; i < ptk.kck_len; i++) printf("%02x", ptk.kck[i]);
  putchar(' ');
  for (size_t i = 0; i < ptk.kek_len; i++) printf("%02x", ptk.kek[i]);
  putchar(' ');
  printHex(ptk.tk, ptk.tk_len);
}

// Builds the element from the four protocol, cipher and key-management literals. An optional
// 16th... a PMKID given as a seventh argument is attached through a stack entry that lives until
// the build is done. The element must fit in 64 bytes.
void runOwnIe(int argc, char** argv) {
  if (argc != 6 && argc != 7) failed();
  pmksa_entry entry{};
  wpa_key_machine sm{};
  sm.proto = literal(argv[2]);
  sm.pairwise_cipher = literal(argv[3]);
  sm.group_cipher = literal(argv[4]);
  sm.key_mgmt = literal(argv[5]);
  if (argc == 7) {
    const Bytes pmkid = hex(argv[6]);
    if (pmkid.size() != WPA_PMKID_LEN) failed();
    memcpy(entry.pmkid, pmkid.data(), WPA_PMKID_LEN);
    sm.cur_pmksa = &entry;
  }
  uint8_t buf[64];
  const int n = wpa_build_own_ie(&sm, buf, sizeof buf);
  if (n < 0) failed();
  printHex(buf, static_cast<size_t>(n));
}

// KEY=VALUE, ?KEY, *KEY and psk on one record with the defaults.
void runNetwork(int argc, char** argv) {
  wpa_network* n = static_cast<wpa_network*>(calloc(1, sizeof(wpa_network)));
  if (!n) failed();
  wpa_network_set_defaults(n);
  // Operations run on the same record in argument order, so a ?KEY after KEY=VALUE sees the new
  // value. Each set prints the return code of wpa_network_set_field.
  for (int i = 2; i < argc; i++) {
    const std::string op = argv[i];
    if (op == "psk") {
      // Prints the derived PSK only when the update succeeds; otherwise "(null)".
      if (wpa_network_update_psk(n) == 0)
        printHex(n->psk, sizeof n->psk);
      else
        puts("(null)");
    } else if (op[0] == '?') {
      printText(wpa_network_get_field(n, op.c_str() + 1));
    } else if (op[0] == '*') {
      printText(wpa_network_get_field_hidden(n, op.c_str() + 1));
    } else {
      const size_t eq = op.find('=');
      // Anything that is not psk, ?KEY or *KEY must contain '='; the split is at the first '=', so
      // the value may itself contain '='.
      if (eq == std::string::npos) failed();
      printf("%d\n", wpa_network_set_field(n, op.substr(0, eq).c_str(), op.c_str() + eq + 1, 0));
    }
  }
  wpa_network_free(n);
}

void printGlobal(wpa_configuration* c, const char* key) {
  char buf[1024];
  // The value must fit in 1024 bytes; a negative return prints "(null)".
  if (wpa_global_get_field(key, c, buf, sizeof buf) < 0)
    puts("(null)");
  else
    puts(buf);
}

void runGlobal(int argc, char** argv) {
  wpa_configuration* c = wpa_configuration_create("/var/wifi", nullptr);
  if (!c) failed();
  for (int i = 2; i < argc; i++) {
    const std::string op = argv[i];
    if (op == "dump") {
      std::string buf(8192, '\0');
      // Prints only the n bytes the dump reports, with no newline added; a dump longer than 8192
      // bytes counts as a failure when it returns negative.
      const int n = wpa_global_dump(c, buf.data(), buf.size());
      if (n < 0) failed();
      fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
    } else if (op[0] == '?') {
      printGlobal(c, op.c_str() + 1);
    } else {
      // Unlike runNetwork, the whole argument goes to wpa_global_set_field unsplit, and its return
      // code is printed.
      printf("%d\n", wpa_global_set_field(c, op.c_str()));
    }
  }
  wpa_configuration_free(c);
}

void runConfig(int argc, char** argv) {
  // Reads the file named by argv[2], prints the counts of networks, credentials and blobs, then
  // answers each further query in order.
  wpa_configuration* c = wpa_config_read(argv[2], nullptr);
  if (!c) failed();
  size_t networks = 0, creds = 0, blobs = 0;
  for (wpa_network* n = c->networks; n; n = n->next) networks++;
  for (wpa_credential* cr = c->credentials; cr; cr = cr->next) creds++;
  for (wpa_config_blob* b = c->blobs; b; b = b->next) blobs++;
  printf("networks=%zu credentials=%zu blobs=%zu\n", networks, creds, blobs);
  for (int i = 3; i < argc; i++) {
    const std::string q = argv[i];
    const size_t dot = q.find('.');
    // Prints each priority group as PRIORITY:ID,ID, with groups separated by spaces. For example,
    // networks 0 and 2 at priority 5 and network 1 at priority 1 print "5:0,2 1:1" when the groups
    // come in that order.
    if (q == "groups") {
      std::string out;
      for (size_t g = 0; g < c->num_priority_groups; g++) {
        out += (g ? " " : "") + std::to_string(c->priority_groups[g]->priority) + ":";
        for (wpa_network* n = c->priority_groups[g]; n; n = n->group_next)
          out += (n == c->priority_groups[g] ? "" : ",") + std::to_string(n->id);
      }
      puts(out.c_str());
    } else if (q.rfind("blob.", 0) == 0) {
      const wpa_config_blob* b = wpa_config_find_blob(c, q.c_str() + 5);
      if (b)
        printHex(b->data, b->len);
      else
        puts("(null)");
    } else if (q.rfind("cred.", 0) == 0) {
      const size_t dot2 = q.find('.', 5);
      if (dot2 == std::string::npos) failed();
      // cred.N.KEY: N is parsed as a C literal. A missing credential prints "(null)", and a query
      // without the second dot fails.
      wpa_credential* cr = wpa_cred_find(c, literal(q.substr(5, dot2 - 5).c_str()));
      printText(cr ? wpa_cred_get_field(cr, q.c_str() + dot2 + 1) : nullptr);
    } else if (dot != std::string::npos && dot > 0 && isdigit(static_cast<unsigned char>(q[0]))) {
      wpa_network* n = wpa_config_get_network(c, literal(q.substr(0, dot).c_str()));
      const std::string key = q.substr(dot + 1);
      if (key == "psk_hex") {
        if (n && n->psk_set)
          printHex(n->psk, sizeof n->psk);
        else
          puts("(null)");
      } else {
        printText(n ? wpa_network_get_field(n, key.c_str()) : nullptr);
      }
    } else {
      printGlobal(c, q.c_str());
    }
  }
  wpa_configuration_free(c);
}

// failed() is noreturn, so an unknown name never reaches the end without a return value.
const char* digestName(const std::string& name) {
  if (name == "md4") return "MD4";
  if (name == "md5") return "MD5";
  if (name == "sha1") return "SHA1";
  if (name == "sha256") return "SHA256";
  failed();
}

// mschapv2 IDENTITY PASSWORD AUTH_CHALLENGE PEER_CHALLENGE: NT-Response, the authenticator
// response as the server sends it, the master key and the method key (send ‖ receive start
// keys of the client). A password "hash:HEX" is the 16-byte NT hash.
void runMschapV2(char** argv) {
  const std::string identity = argv[2];
  std::string password = argv[3];
  // A plain password is passed as its bytes with isHash 0; the hash: form replaces it with the 16
  // decoded bytes and sets isHash.
  Bytes secret(password.begin(), password.end());
  int isHash = 0;
  if (password.rfind("hash:", 0) == 0) {
    secret = hex(password.c_str() + 5);
    if (secret.size() != MSCHAP_HASH_LEN) failed();
    isHash = 1;
  }
  const Bytes auth = hex(argv[4]);
  const Bytes peer = hex(argv[5]);
  if (auth.size() != 16 || peer.size() != 16) failed();
  uint8_t nt[MSCHAP_NT_RESPONSE_LEN], authResp[MSCHAP_AUTH_RESPONSE_LEN], master[MSCHAP_MASTER_KEY_LEN], key[32];
  check(mschap_mschapv2_compute(reinterpret_cast<const uint8_t*>(identity.data()), identity.size(), secret.data(),
                                secret.size(), isHash, auth.data(), peer.data(), nt, authResp, master));
  // The first 16 bytes of key come from the start-key call with the flags (1, 0), the last 16 from
  // (0, 0), matching the send ‖ receive order described above.
  check(mschap_get_asymmetric_start_key(master, key, 16, 1, 0));
  check(mschap_get_asymmetric_start_key(master, key + 16, 16, 0, 0));
  printHex(nt, sizeof nt);
  printf("S=");
  // The authenticator response is printed in upper-case hex after "S=", unlike every other output.
  for (uint8_t b : authResp) printf("%02X", b);
  putchar('\n');
  printHex(master, sizeof master);
  printHex(key, sizeof key);
}

int run(int argc, char** argv) {
  if (argc < 2) failed();
  const std::string cmd = argv[1];
  // need(n) counts the arguments after the command name: need(2) requires argc == 4.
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
    // Only the first bytes of the 64-byte buffer are printed: 32 for SHA256, 20 for SHA1, and 16
    // for MD4 or MD5.
    printHex(out, strcmp(name, "SHA256") == 0 ? 32 : strcmp(name, "SHA1") == 0 ? 20 : 16);
  } else if (cmd == "hmac") {
    need(3);
    const Bytes key = hex(argv[3]);
    const Bytes data = hex(argv[4]);
    const uint8_t* addr = data.data();
    const size_t len = data.size();
    uint8_t out[64];
    size_t outLen = 0;
    // MD4 is accepted by digest but refused here before the name lookup.
    if (strcmp(argv[2], "md4") == 0) failed();
    check(crypto_hmac_vector(digestName(argv[2]), key.data(), key.size(), 1, &addr, &len, out, &outLen));
    printHex(out, outLen);
  } else if (cmd == "sha1-prf" || cmd == "t-prf") {
    need(4);
    const Bytes key = hex(argv[2]);
    const Bytes data = hex(argv[4]);
    Bytes out = output(argv[5]);
    // Arguments are key, label, data and output length; the label is passed as text.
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
    // The iteration count must be from 1 to 10000000, which keeps it within int for the cast.
    if (iterations < 1 || iterations > 10000000) failed();
    check(crypto_pbkdf2_sha1(argv[2], salt.data(), salt.size(), static_cast<int>(iterations), out.data(), out.size()));
    printHex(out);
  } else if (cmd == "unwrap") {
    need(2);
    const Bytes kek = hex(argv[2]);
    const Bytes data = hex(argv[3]);
    // The wrapped input is 8 bytes longer than the key data. For example, 24 bytes unwrap into 16,
    // passed as 16 / 8 = 2 blocks; inputs under 16 bytes or not a multiple of 8 are refused.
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
      // Works in place on the data buffer, which is printed afterwards. The key and IV must be 16
      // bytes, but the data length is left to the library.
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
    // A negative skip is refused before the cast to size_t.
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
    // Prints the newly generated public value and then the shared secret. The buffers that hold
    // the secret and the private value are released with the clearing variant.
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
      // The encoded text is written with exactly len bytes and nothing added.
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
    // Prints only the parser's return code; the parsed elements are not shown.
    printf("%d\n", wpa_parse_elems(data.data(), data.size(), &elems));
  } else if (cmd == "freq") {
    need(3);
    uint8_t opClass = 0;
    uint8_t channel = 0;
    // The three decimal numbers go straight to wpa_freq_to_class; a result of WPA_MODE_NONE counts
    // as failure. Otherwise the operating class, channel and mode are printed.
    const int mode = wpa_freq_to_class(static_cast<int>(number(argv[2])), static_cast<int>(number(argv[3])),
                                       static_cast<int>(number(argv[4])), &opClass, &channel);
    if (mode == WPA_MODE_NONE) failed();
    printf("%u %u %d\n", opClass, channel, mode);
  } else if (cmd == "escape") {
    need(1);
    const Bytes data = hex(argv[2]);
    // Leaves room for four output characters per input byte plus five more; only the n characters
    // reported are printed.
    std::string out(data.size() * 4 + 5, '\0');
    const size_t n = wpa_escape_text(out.data(), out.size(), data.data(), data.size());
    printf("%.*s\n", static_cast<int>(n), out.data());
  } else if (cmd == "unescape") {
    need(1);
    // The unescaped bytes never need more room than the input text plus one; only the count
    // returned is printed.
    Bytes out(strlen(argv[2]) + 1);
    printHex(out.data(), wpa_unescape_text(out.data(), out.size(), argv[2]));
  } else if (cmd == "value") {
    need(1);
    size_t len = 0;
    uint8_t* value = wpa_value_decode(argv[2], &len);
    if (!value) failed();
    printHex(value, len);
    free(value);
  } else if (cmd == "ptk") {
    // need(7) leaves argv[2] to argv[8] for runPtk.
    need(7);
    runPtk(argv);
  } else if (cmd == "pmkid") {
    need(3);
    const Bytes pmk = hex(argv[2]);
    const Bytes aa = hex(argv[3]);
    const Bytes spa = hex(argv[4]);
    if (aa.size() != 6 || spa.size() != 6) failed();
    uint8_t pmkid[WPA_PMKID_LEN];
    check(wpa_compute_pmkid(pmk.data(), pmk.size(), aa.data(), spa.data(), pmkid));
    printHex(pmkid, sizeof pmkid);
  } else if (cmd == "mic") {
    need(3);
    const Bytes kck = hex(argv[3]);
    const Bytes frame = hex(argv[4]);
    uint8_t mic[24];
    // argv[2] is a C literal passed to wpa_compute_key_mic before the KCK. The MIC buffer has 24
    // bytes, but only the first 16 are printed.
    check(wpa_compute_key_mic(kck.data(), kck.size(), 0, literal(argv[2]), frame.data(), frame.size(), mic));
    printHex(mic, 16);
  } else if (cmd == "ie") {
    need(1);
    const Bytes e = hex(argv[2]);
    wpa_element_info info;
    const int ret = wpa_parse_wpa_or_rsn_ie(e.data(), e.size(), &info);
    // A negative parse result is printed as it is instead of failing, so callers can see which
    // error occurred.
    if (ret < 0)
      printf("%d\n", ret);
    else
      printf("proto=%d pairwise=0x%x group=0x%x key_mgmt=0x%x capabilities=0x%x pmkids=%d\n", info.proto,
             info.pairwise_cipher, info.group_cipher, info.key_mgmt, info.capabilities,
             static_cast<int>(info.num_pmkid));
  } else if (cmd == "own-ie") {
    // own-ie checks its own argument count, six or seven.
    runOwnIe(argc, argv);
  } else if (cmd == "eap-names") {
    need(1);
    const long size = number(argv[2]);
    if (size < 0 || size > 4096) failed();
    // One byte more than the size passed to the lister, so the string stays terminated for puts.
    std::string buf(static_cast<size_t>(size) + 1, '\0');
    eap_method_names_list(buf.data(), static_cast<size_t>(size));
    puts(buf.c_str());
  } else if (cmd == "eap-phase2") {
    need(0);
    size_t n = 0;
    eap_method_type* types = eap_phase2_allowed_types(nullptr, &n);
    std::string out;
    for (size_t i = 0; i < n; i++)
      out += (i ? " " : "") + std::string(eap_method_name_by_type(static_cast<int>(types[i].vendor), static_cast<int>(types[i].method)));
    // The type array from eap_phase2_allowed_types is freed here after its names are joined with
    // spaces.
    free(types);
    puts(out.c_str());
  } else if (cmd == "mschapv2") {
    need(4);
    runMschapV2(argv);
  } else if (cmd == "mschap") {
    need(2);
    const std::string password = argv[2];
    const Bytes challenge = hex(argv[3]);
    if (challenge.size() != MSCHAP_CHAL_LEN) failed();
    uint8_t out[MSCHAP_NT_RESPONSE_LEN];
    check(mschap_nt_challenge_response(challenge.data(), reinterpret_cast<const uint8_t*>(password.data()),
                                       password.size(), out));
    printHex(out, sizeof out);
  } else if (cmd == "network") {
    runNetwork(argc, argv);
  } else if (cmd == "global") {
    runGlobal(argc, argv);
  } else if (cmd == "config") {
    // config needs at least the file name; any queries after it are optional.
    if (argc < 3) failed();
    runConfig(argc, argv);
  } else {
    failed();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The EAP methods must be registered before any command runs, since eap-names, eap-phase2 and
  // config depend on them. Cleanup runs only on a normal return, because failed() exits directly.
  if (eap_register_all_methods()) failed();
  const int ret = run(argc, argv);
  eap_methods_unregister_all();
  crypto_global_deinit();
  return ret;
}
