// The diagnostic, update and download pages of the program in its sandbox, driven by curl
// from the peer namespace (info_cases.py).
#include <gtest/gtest.h>

#include <string>

#include "appliance.h"

namespace {

using pmxtest::web::Appliance;

// Each test starts one appliance in its sandbox and checks that it serves. It then runs one named
// case of info_cases.py from the peer namespace and passes only if the script exits with status
// zero. The appliance is stopped after every test and told whether the test failed.
class InfoPages : public ::testing::Test {
protected:
  void SetUp() override {
    // One address filter is switched on and a second holds text that is no address pattern; a
    // start failure prints app.error().
    ASSERT_TRUE(app.up("ip_filter_1 = 198.51.*.*\nip_filter_on_1 = on\nip_filter_2 = <junk>\n"
                       "admin_pwd = adminpass1\n"))
        << app.error();
    ASSERT_TRUE(app.serving());
  }
  void TearDown() override { app.down(HasFailure()); }
  void runCase(const std::string& name) {
    std::string out;
    // The script gets the appliance's pid in PMX_PID, then the sandbox root and the case name as
    // arguments.
    EXPECT_EQ(app.sandbox().peer("PMX_PID=" + std::to_string(app.pid()) + " python3 " +
                                     pmxtest::web::source() + "/tests/pages/info_cases.py " +
                                     app.sandbox().root() + " " + name,
                                 &out),
              0)
        << out;
  }
  Appliance app;
};

TEST_F(InfoPages, DiagnosticPagesFileBrowserAndLoadGraph) { runCase("info"); }
TEST_F(InfoPages, ParameterTextsAndDownloadNames) { runCase("downloads"); }
TEST_F(InfoPages, UpdateUploadsRefused) { runCase("update"); }
TEST_F(InfoPages, TlsPagesOverHttpsAndPlainHttp) { runCase("ssl"); }
TEST_F(InfoPages, CaCertificatesUploadedListedShownAndDeleted) { runCase("ca"); }
TEST_F(InfoPages, CertificatesGeneratedRequestedAndIssued) { runCase("certgen"); }
TEST_F(InfoPages, Pkcs12ImportThroughTheFormAndMissingCertificates) { runCase("pkcs12"); }

}  // namespace
