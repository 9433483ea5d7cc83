// The program's certificates in the sandbox, without a pair made for it: the default pair of
// the first start, a signing request and refused or failed generations, PKCS#12 imports and
// S/MIME through the control channel's triggers, checked with openssl(1) in the peer namespace
// (the cases are cert_cases.py). The program is the asan flavour's when it was built; a
// sanitizer report or an unclean exit fails the test.
#include <gtest/gtest.h>

#include <string>

#include "support/peer_cases.h"

namespace {

void runCase(const std::string& name) {
  pmxtest::runPeerCase("tests/maint/cert_cases.py", name, "353", PMX_ASAN_PROGRAM, "python3", false,
                       false, {.cert = false});
}

TEST(Certificates, TheDefaultPairOfTheFirstStart) { runCase("first_start"); }

TEST(Certificates, SigningRequestRefusedDateAndFailedKey) { runCase("request"); }

TEST(Certificates, Pkcs12Imports) { runCase("pkcs12"); }

TEST(Certificates, SmimeSignedAndEncrypted) { runCase("smime"); }

}  // namespace
