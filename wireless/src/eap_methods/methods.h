#pragma once
// The built-in EAP methods: a constant descriptor each, for the EAP peer's table
// (eap_register_all_methods) or a test's registry of its own (eap_method_add).
#include "eap/eap_methods.h"

extern const eap_method_desc eap_method_md5;
extern const eap_method_desc eap_method_gtc;
extern const eap_method_desc eap_method_otp;
extern const eap_method_desc eap_method_tls;
extern const eap_method_desc eap_method_mschapv2;
extern const eap_method_desc eap_method_leap;
extern const eap_method_desc eap_method_peap;
extern const eap_method_desc eap_method_ttls;
extern const eap_method_desc eap_method_fast;
extern const eap_method_desc eap_method_wsc;
