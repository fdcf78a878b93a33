/*
 * Tests the private configuration records by themselves, without the mapping that fills them. Two
 * helpers build complete records, and the tests then clear, change or copy single parts and look
 * at validity, ownership and printed form. Controller settings inside an AgentInfo are optional
 * and sit behind a pointer, which is why copying and assigning have tests of their own.
 */
#include "sdk/Config.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace vln {
namespace sdk {
namespace {

template <typename Record>
std::string logForm(const Record& record) {
    std::ostringstream os;
    os << record;
    return os.str();
}

AgentInfo completeAgentInfo() {
    AgentInfo info;
    info.app = "shop";
    info.tier = "web";
    info.node = "web-1";
    info.agentType = "NATIVE_SDK";
    info.overflowEntryPointType = "WEB";
    return info;
}

ControllerInfo completeControllerInfo() {
    ControllerInfo info;
    info.host = "h";
    info.port = 80;
    info.account = "a";
    info.accessKey = "secret-key";
    return info;
}

TEST(ConfigRecords, AgentInfoNeedsAllFiveTextsAndCompleteControllerSettings) {
    EXPECT_TRUE(completeAgentInfo().valid());
    // Goes through pointers to members, and clears one text per round in a new record, so that a
    // single empty text is shown to be enough.
    for (std::string AgentInfo::*text : {&AgentInfo::app, &AgentInfo::tier, &AgentInfo::node, &AgentInfo::agentType,
                                         &AgentInfo::overflowEntryPointType}) {
        AgentInfo info = completeAgentInfo();
        (info.*text).clear();
        EXPECT_FALSE(info.valid());
    }

    AgentInfo withController = completeAgentInfo();
    withController.setControllerInfo(completeControllerInfo());
    EXPECT_TRUE(withController.valid());
    // Missing controller settings are fine, but settings that are present and incomplete make the
    // whole record invalid.
    withController.controllerInfo->accessKey.clear();
    EXPECT_FALSE(withController.valid());
}

TEST(ConfigRecords, CopiesOwnTheirControllerSettings) {
    // Held by pointer so that the test can destroy the source before it looks at the copies.
    auto source = std::make_unique<AgentInfo>(completeAgentInfo());
    source->setControllerInfo(completeControllerInfo());

    AgentInfo copied(*source);
    AgentInfo assigned;
    assigned = *source;
    // A copy that shared the settings would now show the changed host, or point to freed memory
    // after the reset.
    source->controllerInfo->host = "changed";
    source.reset();

    ASSERT_TRUE(copied.controllerInfo);
    ASSERT_TRUE(assigned.controllerInfo);
    EXPECT_EQ(copied.controllerInfo->host, "h");
    EXPECT_EQ(assigned.controllerInfo->host, "h");
    EXPECT_EQ(assigned.node, "web-1");
}

TEST(ConfigRecords, AssigningWithoutControllerSettingsKeepsTheTargets) {
    AgentInfo target;
    target.setControllerInfo(completeControllerInfo());
    // The source has no controller settings. Assignment takes over its texts but doesn't clear the
    // target's settings, unlike a plain member-by-member assignment.
    target = completeAgentInfo();
    ASSERT_TRUE(target.controllerInfo);
    EXPECT_EQ(target.controllerInfo->host, "h");
    EXPECT_EQ(target.app, "shop");
}

TEST(ConfigRecords, LogForms) {
    EXPECT_EQ(logForm(completeAgentInfo()), "AgentInfo[NATIVE_SDK] { app=shop, tier=web, node=web-1 }");
    // The proxy and certificate parts are left out while they are empty, and the access key isn't
    // printed.
    EXPECT_EQ(logForm(completeControllerInfo()), "ControllerInfo { host=h, port=80, account=a, ssl=false }");

    ControllerInfo full = completeControllerInfo();
    full.port = 443;
    full.useSsl = true;
    full.sslCertificateDir = "/etc/ca";
    full.sslCertificateFile = "/etc/ca.pem";
    full.proxy.host = "proxy";
    full.proxy.port = 3128;
    full.proxy.username = "user";
    full.proxy.passwordFile = "/run/pw";
    // Set but absent from the expected text, which names just the password file.
    full.proxy.password = "proxy-secret";
    EXPECT_EQ(logForm(full),
              "ControllerInfo { host=h, port=443, account=a, ssl=true, sslCertificateDir=/etc/ca, "
              "sslCertificateFile=/etc/ca.pem, ProxyInfo { host=proxy, port=3128, username=user, "
              "passwordFile=/run/pw } }");
}

TEST(ConfigRecords, Defaults) {
    const Config config;
    EXPECT_EQ(config.controllerInfo.analyticsHost, "localhost");
    EXPECT_EQ(config.controllerInfo.analyticsPort, 9090);
    EXPECT_EQ(config.agentConfig.maxEventsPerTimeWindow, 100u);
    EXPECT_EQ(config.loggingConfig.logDir, "/tmp/vln");
    // The public configuration has 10 here, which replaces this value once a configuration is
    // mapped.
    EXPECT_EQ(config.loggingConfig.maxNumFiles, 5u);
    EXPECT_EQ(config.loggingConfig.maxFileSizeBytes, 5242880u);
    EXPECT_EQ(config.loggingConfig.level, LogLevel::INFO);
    EXPECT_EQ(config.initTimeoutMs, 0);
    EXPECT_FALSE(config.flushMetricsOnShutdown);
}

}  // namespace
}  // namespace sdk
}  // namespace vln
