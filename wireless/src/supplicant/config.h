#pragma once
// The configuration of one interface: its networks with their priority groups, credentials,
// named blobs and the global settings, which are addressed by key name through one table.
#include <cstddef>
#include <cstdio>
#include <cstdint>

#include "eap/eap_config.h"
#include "supplicant/config_network.h"

struct wpa_bytebuf;


struct wpa_roaming_partner {
  char fqdn[128];
  int exact_match;
  uint8_t priority;
  char country[3];
};

struct wpa_excluded_ssid {
  uint8_t ssid[32];
  size_t ssid_len;
};

struct wpa_credential {
  wpa_credential* next;
  int id;
  int temporary;
  int priority;
  int pcsc;
  char* realm;
  char* username;
  char* password;
  int ext_password;
  char* ca_cert;
  char* client_cert;
  char* private_key;
  char* private_key_passwd;
  char* imsi;
  char* milenage;
  char* domain_suffix_match;
  char** domain;
  size_t num_domain;
  uint8_t roaming_consortium[15];
  size_t roaming_consortium_len;
  uint8_t required_roaming_consortium[15];
  size_t required_roaming_consortium_len;
  eap_method_type eap_method;
  char* phase1;
  char* phase2;
  wpa_excluded_ssid* excluded_ssid;
  size_t num_excluded_ssid;
  wpa_roaming_partner* roaming_partner;
  size_t num_roaming_partner;
  int update_identifier;
  char* provisioning_sp;
  int sp_priority;
  unsigned int min_dl_bandwidth_home;
  unsigned int min_ul_bandwidth_home;
  unsigned int min_dl_bandwidth_roaming;
  unsigned int min_ul_bandwidth_roaming;
  unsigned int max_bss_load;
  size_t num_req_conn_capab;
  uint8_t* req_conn_capab_proto;
  int** req_conn_capab_port;  // each ended by -1
  int ocsp;
  int sim_num;
};

enum { WPA_VENDOR_EXT_COUNT = 10 };

// An access-category group kept at its defaults.
struct wpa_ac_params {
  int a, b, c, d, e;
};

struct wpa_configuration {
  wpa_network* networks;
  wpa_network** priority_groups;  // highest priority first
  size_t num_priority_groups;
  wpa_credential* credentials;
  int eapol_version;
  int ap_scan;
  char* bgscan;
  int disable_scan_offload;
  char* ctrl_interface;
  char* ctrl_interface_group;
  int fast_reauth;
  char* opensc_engine_path;
  char* pkcs11_engine_path;
  char* pkcs11_module_path;
  char* openssl_ciphers;
  char* pcsc_reader;
  char* pcsc_pin;
  int external_sim;
  char* driver_param;
  int dot11RSNAConfigPMKLifetime;
  int dot11RSNAConfigPMKReauthThreshold;
  int dot11RSNAConfigSATimeout;
  wpa_config_blob* blobs;
  uint8_t uuid[16];
  char* device_name;
  char* manufacturer;
  char* model_name;
  char* model_number;
  char* serial_number;
  uint8_t device_type[8];
  char* config_methods;
  uint8_t os_version[4];
  char country[2];
  int wps_cred_processing;
  uint8_t keyless_device_types[16][8];
  int keyless_device_type_count;
  int keyless_device_setting_a;  // 7
  int keyless_device_setting_b;  // 1
  wpa_bytebuf* wps_vendor_ext_m1;
  wpa_bytebuf* wps_vendor_ext[WPA_VENDOR_EXT_COUNT];
  int keyless_before_bss_max_count;  // 2
  unsigned int bss_max_count;
  unsigned int bss_expiration_age;
  unsigned int bss_expiration_scan_count;
  int filter_ssids;
  int filter_rssi;
  unsigned int max_num_sta;
  int* freq_list;
  int scan_cur_freq;
  unsigned int changed_parameters;
  int disassoc_low_ack;
  int interworking;
  int access_network_type;
  uint8_t hessid[6];
  int pbc_in_m1;
  char* autoscan;
  int nfc_pw_from_config;
  int wps_nfc_dev_pw_id;
  wpa_bytebuf* wps_nfc_dh_pubkey;
  wpa_bytebuf* wps_nfc_dh_privkey;
  wpa_bytebuf* wps_nfc_dev_pw;
  char* ext_password_backend;
  int p2p_go_max_inactivity;
  wpa_ac_params ac_params[4];
  int auto_interworking;
  int okc;
  int pmf;
  int* sae_groups;
  int dtim_period;
  int beacon_int;
  wpa_bytebuf* ap_vendor_elements;
  int ignore_old_scan_res;
  unsigned int sched_scan_interval;
  int tdls_external_control;
  char* osu_dir;
  char* wowlan_triggers;
  unsigned int p2p_search_delay;
  int mac_addr;
  unsigned int rand_addr_lifetime;
  int preassoc_mac_addr;
  int key_mgmt_offload;
  int keyless_before_passive_scan[5];  // 1, 99, 1, 300, 1000
  int passive_scan;
  int reassoc_same_bss_optim;
  int wps_priority;
  int wpa_rsc_relaxation;
  char* sched_scan_plans;
  int gas_address3;
  int ftm_responder;
  int ftm_initiator;
};

enum { WPA_GLOBAL_FIELD_COUNT = 77 };

wpa_configuration* wpa_configuration_create(const char* ctrl_interface, const char* driver_param);
void wpa_configuration_free(wpa_configuration* config);

wpa_network* wpa_config_new_network(wpa_configuration* config);
int wpa_config_drop_network(wpa_configuration* config, int id);
wpa_network* wpa_config_get_network(wpa_configuration* config, int id);
int wpa_config_rebuild_priority_list(wpa_configuration* config);

// text: key name, "=" and the value. 0, or -1 for an unknown key or a rejected value.
int wpa_global_set_field(wpa_configuration* config, const char* text);
// The value alone; its length, or -1 for an unknown key, a key without getter, an unset text or
// a value that does not fit.
int wpa_global_get_field(const char* name, wpa_configuration* config, char* buffer, size_t size);
// "key=value\n" for every key with a getter; -1 when any line does not fit.
int wpa_global_dump(wpa_configuration* config, char* buffer, size_t size);
const char* wpa_global_field_name(size_t index);

wpa_credential* wpa_cred_new(wpa_configuration* config);
wpa_credential* wpa_cred_find(wpa_configuration* config, int id);
int wpa_cred_remove(wpa_configuration* config, int id);
void wpa_cred_free(wpa_credential* cred);
int wpa_cred_set_field(wpa_credential* cred, const char* key, const char* value, int line);
// A new text (free()) or null for sim_num, unknown keys and unset values.
char* wpa_cred_get_field(wpa_credential* cred, const char* key);

const wpa_config_blob* wpa_config_find_blob(wpa_configuration* config, const char* name);
// Replaces a blob of the same name; the configuration owns the blob from then on.
void wpa_config_set_blob(wpa_configuration* config, wpa_config_blob* blob);
int wpa_config_remove_blob(wpa_configuration* config, const char* name);
void wpa_config_free_blob(wpa_config_blob* blob);
void wpa_config_free_blobs(wpa_configuration* config);

// Reads a configuration file into config (a new one when null). Null on an open failure or any
// error; a caller's configuration then keeps its networks, credentials and blobs unchanged.
wpa_configuration* wpa_config_read(const char* path, wpa_configuration* config);
// The next significant line of the file with comments and white space removed; null at the end.
char* wpa_config_get_line(char* buffer, int size, FILE* file, int* line, char** out);
// Writing the configuration back is not supported: always -1.
int wpa_config_write(wpa_configuration* config);
