// The whole agent over HTTPS with the machine's default trust in the way: the TLS library skips
// a default trust file it cannot read, and the controller's configured trust decides.

#include <gtest/gtest.h>

#include "sdk/Context.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/EnvironmentVariable.h"
#include "tests/support/TestCertificates.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;

constexpr int kRegistrationBoundMs = 60000;

using TrustWholeAgentTest = StandInAgentTest;

TEST_F(TrustWholeAgentTest, RegistersOverHttpsWhileSslCertFileNamesADirectory) {
    TestCertificates certificates;
    ControllerStandIn controller{certificates.server()};
    answerAsTheController(controller);
    const EnvironmentVariable defaultTrustFile("SSL_CERT_FILE", certificates.directory());
    vln_config_set_controller_host(config_, controller.host().c_str());
    vln_config_set_controller_port(config_, controller.port());
    vln_config_set_controller_use_ssl(config_, 1);
    vln_config_set_controller_certificate_file(config_, certificates.caFile().c_str());

    ASSERT_EQ(vln_sdk_init(config_), 0);

    EXPECT_TRUE(sdk::getGlobalContext().waitUntilReady(kRegistrationBoundMs));
    ASSERT_GE(controller.requestCount(), 1u);
    EXPECT_EQ(controller.requests().front().path(), kFirstConfigPath);
}

}  // namespace
}  // namespace vln
