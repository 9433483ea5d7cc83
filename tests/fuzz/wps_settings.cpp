// Encrypted Settings under fixed keys: decryption, padding, parse, Key Wrap Authenticator,
// credential extraction and the mailbox. The first octet chooses the input's form: bit 0 clear,
// the rest is the attribute's value as received; bit 0 set, the rest is plain settings that the
// target first encrypts (bit 1 adds their Key Wrap Authenticator), so inputs reach past the
// decryption.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/random_pool.h"
#include "fuzz_support.h"
#include "wps/wps_common.h"

namespace {

int fixedRandom(uint8_t* buf, size_t len) {
  for (size_t i = 0; i < len; i++) buf[i] = static_cast<uint8_t>(0xa5 ^ i);
  return 0;
}

wps_run* fixedRun() {
  static wps_run run = [] {
    wps_run r = {};
    memset(r.authkey, 0x11, sizeof r.authkey);
    memset(r.keywrapkey, 0x22, sizeof r.keywrapkey);
    return r;
  }();
  return &run;
}

void credentials(wps_run* run, const wpa_bytebuf* settings) {
  wps_parse_result attr;
  if (wps_parse_attributes(settings->data, settings->used, &attr) < 0) return;
  wps_check_key_wrap_auth(run, settings, attr.key_wrap_auth);
  wps_cred_record ap;
  if (wps_cred_from_ap_settings(&attr, &ap) == 0) wps_cred_mailbox_write(&ap);
  for (unsigned i = 0; i < attr.num_cred; i++) {
    wps_parse_result cred;
    if (wps_parse_attributes(attr.cred[i], attr.cred_len[i], &cred) < 0) continue;
    wps_cred_record record = {};
    if (wps_cred_from_credential(&cred, &record) < 0) continue;
    record.cred_attr = attr.cred[i] - 4;
    record.cred_attr_len = attr.cred_len[i] + 4u;
    wps_cred_mailbox_write(&record);
    uint8_t out[WPS_CRED_RECORD_SIZE];
    wps_cred_mailbox_read(out);
    wps_cred_record back;
    wps_cred_record_decode(out, &back);
    if (back.key_len != record.key_len || back.ssid_len != record.ssid_len ||
        memcmp(back.key, record.key, record.key_len))
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4000) return 0;
  random_set_test_source(fixedRandom);
  wps_run* run = fixedRun();
  const uint8_t mode = data[0];
  data++;
  size--;
  wpa_bytebuf* msg = nullptr;
  const uint8_t* value = data;
  size_t valueLen = size;
  if (mode & 1) {
    wpa_bytebuf* plain = wpa_bytebuf_create(size + 12 + 16);
    msg = wpa_bytebuf_create(WPS_MSG_BUF_LEN * 5);
    if (!plain || !msg) abort();
    wpa_bytebuf_append_data(plain, data, size);
    if ((mode & 2) && wps_build_key_wrap_auth(run, plain)) abort();
    if (wps_build_encr_settings(run, msg, plain) < 0) abort();
    wpa_bytebuf_release(plain);
    value = msg->data + 4;
    valueLen = msg->used - 4;
  }
  wpa_bytebuf* settings = wps_decrypt_encr_settings(run, value, valueLen);
  // What the target encrypted comes back as it was, its Key Wrap Authenticator included.
  const size_t expected = size + ((mode & 2) ? 12 : 0);
  if ((mode & 1) && (!settings || settings->used != expected || memcmp(settings->data, data, size))) abort();
  if (settings) {
    credentials(run, settings);
    wpa_bytebuf_release_clear(settings);
  }
  wpa_bytebuf_release(msg);
  return 0;
}
