// Connection start, as far as a port without radio needs it: the suites of a network that uses
// no WPA element.
#include "supplicant/connect.h"

#include "rsn/wpa_common.h"
#include "supplicant/config_network.h"
#include "supplicant/machines.h"

void wpa_iface_set_non_wpa_policy(wpa_iface* iface, wpa_network* network) {
  unsigned key_mgmt = WPA_KEY_MGMT_NONE;
  if (network->key_mgmt & WPA_KEY_MGMT_WPS)
    key_mgmt = WPA_KEY_MGMT_WPS;
  else if (network->key_mgmt & WPA_KEY_MGMT_IEEE8021X_NO_WPA)
    key_mgmt = WPA_KEY_MGMT_IEEE8021X_NO_WPA;
  iface->key_mgmt = key_mgmt;
  wpa_set_ap_wpa_ie(iface->wpa, nullptr, 0);
  wpa_set_ap_rsn_ie(iface->wpa, nullptr, 0);
  wpa_set_own_ie(iface->wpa, nullptr, 0);
  // The first WEP key that is set decides the cipher.
  unsigned cipher = WPA_CIPHER_NONE;
  for (int i = 0; i < 4; i++) {
    if (network->wep_key_len[i] == 0) continue;
    cipher = network->wep_key_len[i] > 5 ? WPA_CIPHER_WEP104 : WPA_CIPHER_WEP40;
    break;
  }
  iface->pairwise_cipher = cipher;
  iface->group_cipher = cipher;
  iface->mgmt_group_cipher = 0;
  wpa_set_parameter(iface->wpa, WPA_PARAM_RSN_ENABLED, 0);
  wpa_set_parameter(iface->wpa, WPA_PARAM_KEY_MGMT, iface->key_mgmt);
  wpa_set_parameter(iface->wpa, WPA_PARAM_PAIRWISE, iface->pairwise_cipher);
  wpa_set_parameter(iface->wpa, WPA_PARAM_GROUP, iface->group_cipher);
  wpa_clear_current_pmksa(iface->wpa);
}
