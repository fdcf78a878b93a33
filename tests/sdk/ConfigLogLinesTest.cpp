// What the configuration functions leave in the SDK log file once the SDK is initialised,
// read back from the file itself.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/TempDirectory.h"
#include "tests/support/TextOf.h"
#include "velanor.h"

namespace {

using vln::test::readFile;

// Both values occur in no other setting, so finding either in the log can only mean that the
// secret itself was written.
const char* const kLoggedAccessKey = "Acc3ss-K3y-value";
const char* const kProxyPassword = "Pr0xy-Pa55word-value";

class ConfigLogLines : public ::testing::Test {
protected:
    // Runs the whole SDK for each test. SSL is on and no port is given, so the port stays 0 and is
    // mapped to 443, the number the second test looks for.
    void SetUp() override {
        vln_config* config = vln_config_init();
        vln_config_set_controller_host(config, "ctrl.example");
        vln_config_set_controller_account(config, "acme");
        vln_config_set_controller_access_key(config, kLoggedAccessKey);
        vln_config_set_controller_use_ssl(config, 1);
        vln_config_set_controller_http_proxy_host(config, "proxy.example");
        vln_config_set_controller_http_proxy_username(config, "proxy-user");
        vln_config_set_controller_http_proxy_password(config, kProxyPassword);
        vln_config_set_logging_log_dir(config, directory.path().c_str());
        vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_TRACE);
        // Without application names no agent is created: the SDK runs with its logger only.
        ASSERT_EQ(vln_sdk_init(config), 0);
    }

    void TearDown() override { vln_sdk_term(); }

    // The SDK log as written once the SDK has ended.
    std::string sdkLog() {
        // The SDK is ended before the file is read, so that the log is complete. TearDown then
        // ends it a second time, which must stay harmless.
        vln_sdk_term();
        return readFile(directory.file("sdk.0.log"));
    }

    // As a member it exists before SetUp passes its path on, and it outlives TearDown.
    vln::test::TempDirectory directory{"vln-sdkconfig-log"};
};

// SetUp has already initialised the SDK, so both refusals go to its log file. The broken byte is
// expected there unchanged.
TEST_F(ConfigLogLines, RefusedNamesAreReportedThroughTheSdkLog) {
    vln_config* config = vln_config_init();
    vln_config_set_tier_name(config, "web\xC3");
    vln_context_config* context = vln_context_config_init("");
    EXPECT_EQ(context, nullptr);

    const std::string log = sdkLog();
    EXPECT_NE(log.find("|ERROR|Agent| vln_config_set_tier_name: E_INVALID_ARG: \"web\xC3\" is not a valid UTF8 "
                       "encoded string\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("|ERROR|Agent| vln_context_config_init: E_INVALID_ARG: null/empty context name\n"),
              std::string::npos)
        << log;
}

TEST_F(ConfigLogLines, TheAccessKeyAndProxyPasswordNeverReachTheLog) {
    const std::string log = sdkLog();
    EXPECT_NE(log.find("Platform endpoint configuration: ControllerInfo { host=ctrl.example, port=443, "
                       "account=acme, ssl=true"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ProxyInfo { host=proxy.example"), std::string::npos) << log;
    // The searches above show that the endpoint and proxy lines were really written; on an empty
    // log these two checks would pass without proving anything.
    EXPECT_EQ(log.find(kLoggedAccessKey), std::string::npos) << log;
    EXPECT_EQ(log.find(kProxyPassword), std::string::npos) << log;
}

}  // namespace
