// The credential's exchange form and the credential mailbox.
#include "wps/wps_cred.h"

#include <string.h>

#include <mutex>

namespace {

// Offsets of the exchange form.
enum {
  // Offsets are in bytes from the start of the 128-byte record, and each field is copied raw in
  // its host width.
  kSsid = 0,
  kSsidLen = 32,
  kAuthType = 36,
  kEncrType = 38,
  kKeyIdx = 40,
  kKey = 41,
  kKeyLen = 108,
  kMacAddr = 112,
  kCredAttr = 120,
  kCredAttrLen = 124,
};

// Written by the supplicant's thread, read by the wireless client's.
std::mutex mailboxLock;
uint8_t mailbox[WPS_CRED_RECORD_SIZE];

}  // namespace

void wps_cred_record_encode(const wps_cred_record* cred, uint8_t* out) {
  // Clearing first gives the padding bytes and the cred_attr slot their zeros; every field after
  // is copied as it sits in memory, in host byte order.
  memset(out, 0, WPS_CRED_RECORD_SIZE);
  memcpy(out + kSsid, cred->ssid, WPS_SSID_MAX_LEN);
  memcpy(out + kSsidLen, &cred->ssid_len, 4);
  memcpy(out + kAuthType, &cred->auth_type, 2);
  memcpy(out + kEncrType, &cred->encr_type, 2);
  out[kKeyIdx] = cred->key_idx;
  memcpy(out + kKey, cred->key, WPS_NETWORK_KEY_MAX_LEN);
  memcpy(out + kKeyLen, &cred->key_len, 4);
  memcpy(out + kMacAddr, cred->mac_addr, 6);
  // The cred_attr slot stays 0.
  memcpy(out + kCredAttrLen, &cred->cred_attr_len, 4);
}

void wps_cred_record_decode(const uint8_t* in, wps_cred_record* cred) {
  // Zeroing the record first leaves cred_attr null, which is what a record outside the credential
  // callback must hold.
  memset(cred, 0, sizeof *cred);
  memcpy(cred->ssid, in + kSsid, WPS_SSID_MAX_LEN);
  memcpy(&cred->ssid_len, in + kSsidLen, 4);
  // A stored ssid_len of 40 comes back as 32, so users of ssid_len never index past ssid.
  if (cred->ssid_len > WPS_SSID_MAX_LEN) cred->ssid_len = WPS_SSID_MAX_LEN;
  memcpy(&cred->auth_type, in + kAuthType, 2);
  memcpy(&cred->encr_type, in + kEncrType, 2);
  cred->key_idx = in[kKeyIdx];
  memcpy(cred->key, in + kKey, WPS_NETWORK_KEY_MAX_LEN);
  memcpy(&cred->key_len, in + kKeyLen, 4);
  if (cred->key_len > WPS_NETWORK_KEY_MAX_LEN) cred->key_len = WPS_NETWORK_KEY_MAX_LEN;
  memcpy(cred->mac_addr, in + kMacAddr, 6);
  memcpy(&cred->cred_attr_len, in + kCredAttrLen, 4);
}

int wps_cred_mailbox_write(const wps_cred_record* cred) {
  uint8_t encoded[WPS_CRED_RECORD_SIZE];
  // The record is encoded outside the lock, so the lock covers only the 128-byte copy.
  wps_cred_record_encode(cred, encoded);
  {
    std::lock_guard<std::mutex> hold(mailboxLock);
    memcpy(mailbox, encoded, sizeof mailbox);
  }
  // The stack copy holds the network key, so it is zeroed before returning.
  memset(encoded, 0, sizeof encoded);
  return 0;
}

int wps_cred_mailbox_read(uint8_t* out) {
  std::lock_guard<std::mutex> hold(mailboxLock);
  memcpy(out, mailbox, sizeof mailbox);
  return 0;
}
