/*
 * Fills the public configuration through the C setters, maps it to the private Config record and
 * compares the result field by field. The ConfigMapping fixture begins with the required
 * controller fields set, and its tests then add, clear or break single values. Where a setter
 * would ignore a value, such as empty text, the test writes the structure's field directly.
 * ProxyPasswordFile skips the full mapping and hands the controller mapping a structure of its
 * own, with a password file on disk.
 */
#include "sdk/ConfigMapping.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TempDirectory.h"
#include "velanor.h"

namespace vln {
namespace sdk {
namespace {

const char* const kMappedAccessKey = "k3y-of-the-account";
const char* const kProxyPassword = "pr0xy-pa55word";

// Works on the one configuration that vln_config_init hands out and resets, so settings made by an
// earlier test don't carry over.
class ConfigMapping : public ::testing::Test {
protected:
    // The member initialiser of config has run before this body, so the setters write to a freshly
    // reset configuration. These three fields have no usable default: leaving one empty makes the
    // mapping fail.
    ConfigMapping() {
        vln_config_set_controller_host(config, "ctrl.example");
        vln_config_set_controller_account(config, "acme");
        vln_config_set_controller_access_key(config, kMappedAccessKey);
    }

    // Returns false when a required field is empty; the reasons are then in errors.
    bool map() { return map_public_config_to_private_config(*config, mapped, errors); }

    vln_config* config = vln_config_init();
    Config mapped;
    // Starts with a stale entry to show that the full mapping replaces the list: after success it
    // must be empty, after failure it must hold the new messages only.
    std::vector<std::string> errors{"left over from an earlier call"};
};

TEST_F(ConfigMapping, CompleteConfigurationMapsEveryField) {
    vln_config_set_app_name(config, "shop");
    vln_config_set_tier_name(config, "web");
    vln_config_set_node_name(config, "web-1");
    vln_config_set_sensitive_data_filters(config, "{\"dataFilters\":[]}");
    vln_config_set_max_events_per_timewindow(config, 7);
    vln_config_set_controller_port(config, 8090);
    vln_config_set_controller_http_proxy_host(config, "proxy");
    vln_config_set_controller_http_proxy_port(config, 3128);
    vln_config_set_controller_http_proxy_username(config, "user");
    vln_config_set_controller_http_proxy_password(config, kProxyPassword);
    vln_config_set_controller_certificate_file(config, "/etc/ca.pem");
    vln_config_set_controller_certificate_dir(config, "/etc/ca");
    vln_config_set_analytics_host(config, "analytics.example");
    vln_config_set_analytics_port(config, 9443);
    vln_config_set_analytics_use_ssl(config, 1);
    vln_config_set_analytics_enabled(config, 1);
    vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_DEBUG);
    vln_config_set_logging_log_dir(config, "/var/log/shop");
    vln_config_set_logging_max_num_files(config, 3);
    vln_config_set_logging_max_file_size_bytes(config, 4096);
    // A negative timeout must come through as it is, with no clamping to 0.
    vln_config_set_init_timeout_ms(config, -1);
    vln_config_set_flush_metrics_on_shutdown(config, 1);

    ASSERT_TRUE(map());
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(mapped.agentInfo.app, "shop");
    EXPECT_EQ(mapped.agentInfo.tier, "web");
    EXPECT_EQ(mapped.agentInfo.node, "web-1");
    // The mapping fills neither the agent type nor controller settings inside agentInfo; the
    // endpoint goes to mapped.controllerInfo instead.
    EXPECT_EQ(mapped.agentInfo.agentType, "");
    EXPECT_FALSE(mapped.agentInfo.controllerInfo);
    EXPECT_EQ(mapped.agentConfig.maxEventsPerTimeWindow, 7u);
    EXPECT_EQ(mapped.agentConfig.sensitiveDataFilters, "{\"dataFilters\":[]}");

    const ControllerInfo& controller = mapped.controllerInfo;
    EXPECT_EQ(controller.host, "ctrl.example");
    EXPECT_EQ(controller.port, 8090);
    EXPECT_EQ(controller.account, "acme");
    EXPECT_EQ(controller.accessKey, kMappedAccessKey);
    // SSL was left at its default of off, and the port given as 8090 is kept.
    EXPECT_FALSE(controller.useSsl);
    EXPECT_EQ(controller.proxy.host, "proxy");
    EXPECT_EQ(controller.proxy.port, 3128);
    EXPECT_EQ(controller.proxy.username, "user");
    EXPECT_EQ(controller.proxy.password, kProxyPassword);
    EXPECT_EQ(controller.proxy.passwordFile, "");
    EXPECT_EQ(controller.sslCertificateFile, "/etc/ca.pem");
    EXPECT_EQ(controller.sslCertificateDir, "/etc/ca");
    EXPECT_EQ(controller.analyticsHost, "analytics.example");
    EXPECT_EQ(controller.analyticsPort, 9443);
    EXPECT_TRUE(controller.analyticsUseSsl);
    EXPECT_TRUE(controller.analyticsEnabled);

    EXPECT_EQ(mapped.loggingConfig.level, LogLevel::DEBUG);
    EXPECT_EQ(mapped.loggingConfig.logDir, "/var/log/shop");
    EXPECT_EQ(mapped.loggingConfig.maxNumFiles, 3u);
    EXPECT_EQ(mapped.loggingConfig.maxFileSizeBytes, 4096u);
    EXPECT_EQ(mapped.initTimeoutMs, -1);
    EXPECT_TRUE(mapped.flushMetricsOnShutdown);
}

TEST_F(ConfigMapping, DefaultsOfThePublicConfigurationReplaceThoseOfTheRecord) {
    ASSERT_TRUE(map());
    // Ten is the public default, while a new private record starts with 5, so this value shows
    // that the public one is copied over.
    EXPECT_EQ(mapped.loggingConfig.maxNumFiles, 10u);
    EXPECT_EQ(mapped.loggingConfig.maxFileSizeBytes, 5242880u);
    EXPECT_EQ(mapped.loggingConfig.level, LogLevel::INFO);
    EXPECT_EQ(mapped.controllerInfo.analyticsHost, "localhost");
    EXPECT_EQ(mapped.controllerInfo.analyticsPort, 9090);
    EXPECT_FALSE(mapped.flushMetricsOnShutdown);
}

TEST_F(ConfigMapping, AllFourErrorsAreCollectedInOrder) {
    // Resets the shared configuration and so wipes the three fields set by the constructor. The
    // analytics host has a default and its setter ignores empty text, so it has to be cleared in
    // the structure.
    vln_config_init();
    config->analytics_host.clear();
    ASSERT_FALSE(map());
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "Missing/empty required field: controller.host",
                          "Missing/empty required field: controller.account",
                          "Missing/empty required field: controller.access_key",
                          "Empty required field: analytics.host",
                      }));
    // The empty host is reported but not copied, so the record keeps its own default.
    EXPECT_EQ(mapped.controllerInfo.analyticsHost, "localhost");
}

TEST_F(ConfigMapping, EachMissingFieldIsReportedAlone) {
    config->controller.account.clear();
    ASSERT_FALSE(map());
    EXPECT_EQ(errors, std::vector<std::string>{"Missing/empty required field: controller.account"});
}

// One row holds the port and SSL flag that go in, and the port and flag expected in the private
// record.
struct PortCase {
    std::uint16_t port;
    int ssl;
    std::uint16_t mappedPort;
    bool mappedSsl;
};

TEST_F(ConfigMapping, PortZeroBecomesTheSchemesStandardPort) {
    // Only port 0 is replaced: with SSL it becomes 443, without it 80. Other ports stay whatever
    // the flag says, so 8443 without SSL remains 8443.
    const PortCase cases[] = {
        {0, 1, 443, true},
        {0, 0, 80, false},
        {8443, 0, 8443, false},
        {8090, 1, 8090, true},
    };
    for (const PortCase& portCase : cases) {
        SCOPED_TRACE(::testing::Message() << "port " << portCase.port << " ssl " << portCase.ssl);
        // Both values are set in each round because the configuration is shared by the rows.
        vln_config_set_controller_port(config, portCase.port);
        vln_config_set_controller_use_ssl(config, portCase.ssl);
        ControllerInfo info;
        std::vector<std::string> controllerErrors;
        map_public_to_private_controller_info(config->controller, info, controllerErrors);
        EXPECT_EQ(info.port, portCase.mappedPort);
        EXPECT_EQ(info.useSsl, portCase.mappedSsl);
    }
}

TEST_F(ConfigMapping, LevelsOutsideTraceToFatalKeepTheRecordsLevel) {
    // 0 and 5 are the two ends of the accepted range. 6, -1 and 9 lie outside it, so the record
    // keeps the INFO it was created with.
    const std::pair<int, LogLevel> cases[] = {
        {0, LogLevel::TRACE}, {5, LogLevel::FATAL}, {6, LogLevel::INFO}, {-1, LogLevel::INFO}, {9, LogLevel::INFO},
    };
    for (const auto& [level, expected] : cases) {
        SCOPED_TRACE(level);
        vln_config_set_logging_min_level(config, static_cast<vln_config_log_level>(level));
        // A rejected level leaves the record as it was, so a new record is needed per row: a
        // reused one would still hold FATAL from level 5 when level 6 is tried.
        Config fresh;
        ASSERT_TRUE(map_public_config_to_private_config(*config, fresh, errors));
        EXPECT_EQ(fresh.loggingConfig.level, expected);
    }
}

TEST_F(ConfigMapping, EmptyLogDirectoryAndAnalyticsPortKeepTheirDefaults) {
    // Written directly, since the setter ignores empty text. Unlike an empty analytics host, an
    // empty directory or a port of 0 is no error; the record's default stays in place.
    config->logging.log_dir.clear();
    config->analytics_port = 0;
    ASSERT_TRUE(map());
    EXPECT_EQ(mapped.loggingConfig.logDir, "/tmp/vln");
    EXPECT_EQ(mapped.controllerInfo.analyticsPort, 9090);
}

// The full mapping discards old errors, but this inner step must not, or it would lose what its
// caller has already collected. The stale entry therefore stays first, followed by the two fields
// left empty here.
TEST_F(ConfigMapping, ControllerMappingAppendsToTheErrorsItIsGiven) {
    vln_controller_config controller;
    controller.host = "ctrl.example";
    ControllerInfo info;
    map_public_to_private_controller_info(controller, info, errors);
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "left over from an earlier call",
                          "Missing/empty required field: controller.account",
                          "Missing/empty required field: controller.access_key",
                      }));
}

// Tests where the proxy password comes from: the text itself or the first line of a file.
class ProxyPasswordFile : public ::testing::Test {
protected:
    std::string writeFile(const std::string& content) {
        const std::string path = directory.file("password");
        // Opening the file truncates it, so repeated calls replace the content. Binary mode keeps
        // line ends as given, and the temporary stream is closed at the end of the statement,
        // before the mapping reads the file.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Host, account and access key are left empty, so the mapping reports errors. They are dropped
    // here because the proxy fields are filled all the same.
    ControllerInfo mapWithFile(const std::string& path, const std::string& password = "") {
        vln_controller_config controller;
        controller.http_proxy_password = password;
        controller.http_proxy_password_file = path;
        ControllerInfo info;
        std::vector<std::string> errors;
        map_public_to_private_controller_info(controller, info, errors);
        return info;
    }

    test::TempDirectory directory{"vln-sdkconfig"};
};

TEST_F(ProxyPasswordFile, FirstLineBecomesThePassword) {
    // The password ends before the first line feed, or at the end of the file if there is none. A
    // carriage return is not stripped: a file with Windows line ends yields a password that ends
    // in "\r".
    const struct {
        const char* content;
        const char* password;
    } cases[] = {
        {"first\nsecond\n", "first"},
        {"\n", ""},
        {"", ""},
        {"no line feed", "no line feed"},
        {"with carriage return\r\nnext", "with carriage return\r"},
    };
    for (const auto& fileCase : cases) {
        SCOPED_TRACE(fileCase.content);
        const std::string path = writeFile(fileCase.content);
        const ControllerInfo info = mapWithFile(path);
        EXPECT_EQ(info.proxy.password, fileCase.password);
        EXPECT_EQ(info.proxy.passwordFile, path);
    }
}

// An unreadable file isn't visible in the password alone, which is as empty as for an empty file;
// the record still names the path.
TEST_F(ProxyPasswordFile, MissingFileLeavesThePasswordEmpty) {
    const ControllerInfo info = mapWithFile(directory.file("absent"));
    EXPECT_EQ(info.proxy.password, "");
    EXPECT_EQ(info.proxy.passwordFile, directory.file("absent"));
}

// With both given, neither the file's content nor its name reaches the record.
TEST_F(ProxyPasswordFile, AGivenPasswordWinsAndTheFileIsNotNamed) {
    const ControllerInfo info = mapWithFile(writeFile("from file\n"), "given");
    EXPECT_EQ(info.proxy.password, "given");
    EXPECT_EQ(info.proxy.passwordFile, "");
}

TEST_F(ConfigMapping, SecretsNeverAppearInTheLogFormOfTheMappedController) {
    vln_config_set_controller_use_ssl(config, 1);
    vln_config_set_controller_certificate_dir(config, "/etc/ca");
    vln_config_set_controller_http_proxy_host(config, "proxy");
    vln_config_set_controller_http_proxy_username(config, "user");
    vln_config_set_controller_http_proxy_password(config, kProxyPassword);
    ASSERT_TRUE(map());

    std::ostringstream logForm;
    logForm << mapped.controllerInfo;
    EXPECT_EQ(logForm.str().find(kMappedAccessKey), std::string::npos) << logForm.str();
    EXPECT_EQ(logForm.str().find(kProxyPassword), std::string::npos) << logForm.str();
    // Shows that the proxy part was printed, so that the missing password above means something.
    EXPECT_NE(logForm.str().find("ProxyInfo { host=proxy"), std::string::npos) << logForm.str();
}

}  // namespace
}  // namespace sdk
}  // namespace vln
