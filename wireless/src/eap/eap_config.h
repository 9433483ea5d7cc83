#pragma once
// A network's IEEE 802.1X/EAP settings, in the order the network record keeps them. The network
// key table sets most of them; the one-time password, the pending request marks, the new
// password, the SIM response and the certificate-check state are set by the answers to
// credential requests and by the 802.1X glue.
#include <cstddef>
#include <cstdint>

// One (vendor, type) pair of a method list, which ends with the pair (0, 0).
struct eap_method_type {
  uint32_t vendor;
  uint32_t method;
};

// Named binary data, referred to as "blob://" and its name. Made with malloc(); the
// configuration's blob store owns and frees the blobs handed to it.
struct wpa_config_blob {
  char* name;
  uint8_t* data;
  size_t len;
  wpa_config_blob* next;
};

enum { EAP_PASSWORD_HASH = 0x1, EAP_PASSWORD_EXTERNAL = 0x2 };

struct eap_peer_config {
  uint8_t* identity;
  size_t identity_len;
  uint8_t* anonymous_identity;
  size_t anonymous_identity_len;
  uint8_t* password;
  size_t password_len;
  char* ca_cert;
  char* ca_path;
  char* client_cert;
  char* private_key;
  char* private_key_passwd;
  char* dh_file;
  char* subject_match;
  char* altsubject_match;
  char* domain_suffix_match;
  char* domain_match;
  char* ca_cert2;
  char* ca_path2;
  char* client_cert2;
  char* private_key2;
  char* private_key2_passwd;
  char* dh_file2;
  char* subject_match2;
  char* altsubject_match2;
  char* domain_suffix_match2;
  char* domain_match2;
  eap_method_type* eap_methods;  // heap, ended by (0, 0)
  char* phase1;
  char* phase2;
  char* pcsc;
  char* pin;
  int engine;
  char* engine_id;
  int engine2;
  char* pin2;
  char* engine2_id;
  char* key_id;
  char* cert_id;
  char* ca_cert_id;
  char* key2_id;
  char* cert2_id;
  char* ca_cert2_id;
  uint8_t* otp;
  size_t otp_len;
  int pending_req_identity;
  int pending_req_password;
  int pending_req_pin;
  int pending_req_new_password;
  int pending_req_passphrase;
  char* pending_req_otp;
  size_t pending_req_otp_len;
  char* pac_file;
  uint8_t* new_password;
  size_t new_password_len;
  int fragment_size;
  int password_flags;  // EAP_PASSWORD_HASH, EAP_PASSWORD_EXTERNAL
  int ocsp;
  char* external_sim_resp;
  int sim_num;
  char* openssl_ciphers;
  int erp;
  int cert_check_state;  // 1 pending, 2 accepted, 3 rejected
  int mschapv2_retry;    // an MS-CHAPv2 retry after error 691 waits for the new credentials
};
