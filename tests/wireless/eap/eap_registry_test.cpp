// The EAP method registry: registration rules, lookups, the names list and the phase-2 rules.
#include "eap/eap_methods.h"
#include "eap_peer/eap_peer.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

namespace {

// Each test starts with every built method registered and ends with the registry emptied, even
// when the test has already emptied it itself.
class EapRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, eap_register_all_methods());
  }
  void TearDown() override {
    eap_methods_unregister_all();
  }
};

int gFreed = 0;
// Counts its calls in gFreed before freeing, so a test can see how many descriptors were released
// through this hook.
void countingFree(eap_method_desc* m) {
  gFreed++;
  free(m);
}

// Ten built methods with MD5 first; then each way a registration can be refused, one custom vendor
// method being added, and the list going empty after unregistering.
TEST_F(EapRegistry, RegistrationRules) {
  size_t count = 0;
  const eap_method_desc* first = eap_method_list(&count);
  EXPECT_EQ(10u, count);
  EXPECT_STREQ("MD5", first->name);
  // A name already taken is refused with -2, even with an unused vendor and type.
  EXPECT_EQ(-2, eap_method_register(eap_method_alloc(1, 0, 99, "MD5")));
  // Vendor 0 with type 4 is MD5's pair, so a new name does not help: -2 again.
  EXPECT_EQ(-2, eap_method_register(eap_method_alloc(1, 0, 4, "OTHER")));
  // A first argument of 2 rather than 1 is refused with -1, as are a null name and a null
  // descriptor below.
  EXPECT_EQ(-1, eap_method_register(eap_method_alloc(2, 0, 99, "OTHER")));
  EXPECT_EQ(-1, eap_method_register(eap_method_alloc(1, 0, 99, nullptr)));
  EXPECT_EQ(-1, eap_method_register(nullptr));
  eap_method_desc* own = eap_method_alloc(1, 0x1234, 7, "VENDOR");
  own->free = countingFree;
  EXPECT_EQ(0, eap_method_register(own));
  eap_method_list(&count);
  EXPECT_EQ(11u, count);
  gFreed = 0;
  // gFreed is reset here so that only the free done by eap_methods_unregister_all is counted; one
  // call means the single descriptor given countingFree went through its own hook.
  eap_methods_unregister_all();
  EXPECT_EQ(1, gFreed);
  // After unregistering, the list is null and the count is set to zero, not left at 11.
  EXPECT_EQ(nullptr, eap_method_list(&count));
  EXPECT_EQ(0u, count);
  // Registering again lists every built method in the table's order.
  EXPECT_EQ(0, eap_register_all_methods());
  char names[64];
  eap_method_names_list(names, sizeof(names));
  // Names are joined by single spaces in table order; these 47 characters plus the terminator fit
  // in 64 bytes.
  EXPECT_STREQ("MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC", names);
  eap_methods_unregister_all();
}

// Name lookups are case-sensitive: "md5" finds nothing, like "NOPE", and both still set vendor to
// 0 and return type 0.
TEST_F(EapRegistry, Lookups) {
  struct Case {
    const char* name;
    int vendor;
    int type;
  } cases[] = {
      {"MD5", 0, 4},   {"TLS", 0, 13},   {"MSCHAPV2", 0, 26}, {"PEAP", 0, 25},       {"TTLS", 0, 21},
      {"GTC", 0, 6},   {"OTP", 0, 5},    {"LEAP", 0, 17},     {"FAST", 0, 43},       {"WSC", 0x372A, 1},
      {"md5", 0, 0},   {"NOPE", 0, 0},
  };
  for (const Case& c : cases) {
    int vendor = -1;
    EXPECT_EQ(c.type, eap_method_type_by_name(c.name, &vendor)) << c.name;
    EXPECT_EQ(c.vendor, vendor) << c.name;
    // Only names that resolved are checked the other way, from vendor and type back to the name
    // and the descriptor.
    if (c.type) {
      EXPECT_STREQ(c.name, eap_method_name_by_type(c.vendor, c.type));
      ASSERT_NE(nullptr, eap_find_method(c.vendor, c.type));
    }
  }
  // Type 254 has a name even though nothing is registered under it; 99 has none, and MD5's type 4
  // under vendor 1 is not found because the vendor must match too.
  EXPECT_STREQ("expanded", eap_method_name_by_type(0, 254));
  EXPECT_EQ(nullptr, eap_method_name_by_type(0, 99));
  EXPECT_EQ(nullptr, eap_find_method(1, 4));
}

// Only whole names are written. Size 8 fits "MD5 TLS" plus its terminator, size 7 does not, so it
// falls back to "MD5". Size 3 cannot hold "MD5" and its terminator, so it gets an empty string.
// The return value is the length written.
TEST_F(EapRegistry, NamesList) {
  struct Case {
    size_t size;
    const char* want;
  } cases[] = {
      {100, "MD5 TLS MSCHAPV2 PEAP TTLS GTC OTP LEAP FAST WSC"},
      {8, "MD5 TLS"},
      {7, "MD5"},
      {4, "MD5"},
      {3, ""},
      {1, ""},
  };
  for (const Case& c : cases) {
    // The buffer is prefilled with 'x', so a missing terminator would show up as extra characters
    // in the comparison.
    std::string buf(c.size, 'x');
    const size_t n = eap_method_names_list(buf.data(), buf.size());
    EXPECT_STREQ(c.want, buf.c_str()) << c.size;
    EXPECT_EQ(strlen(c.want), n) << c.size;
  }
  char none = 'x';
  // With size 0 nothing is written, not even a terminator, and 0 is returned.
  EXPECT_EQ(0u, eap_method_names_list(&none, 0));
  EXPECT_EQ('x', none);
}

// Phase 2 accepts MD5, MSCHAPV2 and TLS by name. Tunnel methods, WSC and unknown names give 0, and
// vendor is always set to 0.
TEST_F(EapRegistry, PhaseTwo) {
  struct Case {
    const char* name;
    int type;
  } cases[] = {{"MD5", 4}, {"MSCHAPV2", 26}, {"TLS", 13}, {"PEAP", 0}, {"TTLS", 0}, {"FAST", 0}, {"WSC", 0}, {"X", 0}};
  for (const Case& c : cases) {
    int vendor = -1;
    EXPECT_EQ(c.type, eap_phase2_type_by_name(c.name, &vendor)) << c.name;
    EXPECT_EQ(0, vendor);
  }
  // Builds the vendor-0 names of a returned type list as one space-joined string, in list order.
  auto names = [](const eap_method_type* list, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += std::string(out.empty() ? "" : " ") + eap_method_name_by_type(0, static_cast<int>(list[i].method));
    return out;
  };
  size_t n = 0;
  // With no config, TLS is allowed. An empty config drops it, and setting private_key2 brings it
  // back. The order is always registry order without PEAP, TTLS, FAST and WSC.
  eap_method_type* all = eap_phase2_allowed_types(nullptr, &n);
  EXPECT_EQ("MD5 TLS MSCHAPV2 GTC OTP LEAP", names(all, n));
  free(all);
  eap_peer_config config{};
  eap_method_type* noTls = eap_phase2_allowed_types(&config, &n);
  EXPECT_EQ("MD5 MSCHAPV2 GTC OTP LEAP", names(noTls, n));
  free(noTls);
  char key[] = "key.pem";
  config.private_key2 = key;
  eap_method_type* withTls = eap_phase2_allowed_types(&config, &n);
  EXPECT_EQ("MD5 TLS MSCHAPV2 GTC OTP LEAP", names(withTls, n));
  free(withTls);
  // With nothing registered, the result is null and n is set to 0.
  eap_methods_unregister_all();
  EXPECT_EQ(nullptr, eap_phase2_allowed_types(nullptr, &n));
  EXPECT_EQ(0u, n);
}

}  // namespace
