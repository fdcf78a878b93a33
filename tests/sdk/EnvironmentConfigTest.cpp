// vln_config_getenv through the C interface, against the real process environment. Every
// variable a test touches is restored when it ends.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "sdk/PublicConfig.h"
#include "velanor.h"

namespace vln {
namespace sdk {
namespace {

// Checks how vln_config_getenv turns environment variables into configuration fields: which
// variable feeds which field, how text, booleans, integers and log levels are parsed, and what
// happens to text that can't be used. The fixture holds a configuration from vln_config_init and a
// record of the variables it has changed. A typical test gives fields known starting values, sets
// variables through the fixture, reads the environment and then compares fields. Variables have to
// go through the fixture's helpers, because TearDown restores only the names recorded there.
const char* const kPrefix = "VLNTEST_ENV";

class EnvironmentConfig : public ::testing::Test {
protected:
    // Puts back the first recorded state of each name. A variable that did not exist before the
    // test is removed rather than set to empty, since the tests show that empty and unset are read
    // differently.
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // The old value has to be recorded before setenv replaces it, or TearDown would restore the
    // test's own value.
    void setVariable(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }

    void unsetVariable(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

    // Sets <kPrefix>_<key>.
    void set(const std::string& key, const std::string& value) { setVariable(std::string(kPrefix) + "_" + key, value); }

    // Call this after the variables are set. Repeated calls write into the same config, so looping
    // tests reset the field they check before each read.
    void readEnvironment() { vln_config_getenv(config, kPrefix); }

    // GoogleTest builds a new fixture object for every test, so vln_config_init runs again before
    // each one.
    vln_config* config = vln_config_init();

private:
    void remember(const std::string& name) {
        // Only the first call for a name records anything. A loop that sets the same variable many
        // times would otherwise overwrite the original value with one of its own.
        if (saved_.count(name) == 0) {
            const char* value = std::getenv(name.c_str());
            // The text is copied because a later setenv or unsetenv may invalidate the pointer
            // from getenv. An empty optional means the variable was not set, which differs from a
            // stored empty string.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }

    std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(EnvironmentConfig, EveryKeyReachesItsField) {
    set("APP_NAME", "shop");
    set("TIER_NAME", "web");
    set("NODE_NAME", "web-1");
    set("CONTROLLER_HOST", "ctrl.example");
    set("CONTROLLER_PORT", "8090");
    set("CONTROLLER_ACCOUNT", "acme");
    set("CONTROLLER_ACCESS_KEY", "key");
    set("CONTROLLER_USE_SSL", "on");
    set("CONTROLLER_HTTP_PROXY_HOST", "proxy");
    set("CONTROLLER_HTTP_PROXY_PORT", "3128");
    set("CONTROLLER_HTTP_PROXY_USERNAME", "user");
    set("CONTROLLER_HTTP_PROXY_PASSWORD", "pw");
    set("CONTROLLER_HTTP_PROXY_PASSWORD_FILE", "/run/pw");
    set("CONTROLLER_CERTIFICATE_FILE", "/etc/ca.pem");
    set("CONTROLLER_CERTIFICATE_DIR", "/etc/ca");
    set("INIT_TIMEOUT_MS", "-1");
    set("FLUSH_METRICS_ON_SHUTDOWN", "1");
    set("ANALYTICS_HOST", "analytics.example");
    set("ANALYTICS_PORT", "9443");
    set("ANALYTICS_USE_SSL", "yes");
    set("ANALYTICS_ENABLED", "true");
    set("LOGGING_LOG_DIR", "__console__");
    set("LOGGING_LEVEL", "warn");
    set("LOGGING_MAX_NUM_FILES", "3");
    set("LOGGING_MAX_FILE_SIZE_BYTES", "4096");
    readEnvironment();

    EXPECT_EQ(config->app_name, "shop");
    EXPECT_EQ(config->tier_name, "web");
    EXPECT_EQ(config->node_name, "web-1");
    // The text values differ from one another, so two variables wired to each other's fields would
    // fail here.
    const vln_controller_config& controller = config->controller;
    EXPECT_EQ(controller.host, "ctrl.example");
    EXPECT_EQ(controller.port, 8090);
    EXPECT_EQ(controller.account, "acme");
    EXPECT_EQ(controller.access_key, "key");
    EXPECT_EQ(controller.use_ssl, 1);
    EXPECT_EQ(controller.http_proxy_host, "proxy");
    EXPECT_EQ(controller.http_proxy_port, 3128);
    EXPECT_EQ(controller.http_proxy_username, "user");
    EXPECT_EQ(controller.http_proxy_password, "pw");
    EXPECT_EQ(controller.http_proxy_password_file, "/run/pw");
    EXPECT_EQ(controller.certificate_file, "/etc/ca.pem");
    EXPECT_EQ(controller.certificate_dir, "/etc/ca");
    EXPECT_EQ(config->init_timeout_ms, -1);
    EXPECT_EQ(config->flush_metrics_on_shutdown, 1u);
    EXPECT_EQ(config->analytics_host, "analytics.example");
    EXPECT_EQ(config->analytics_port, 9443);
    EXPECT_EQ(config->analytics_use_ssl, 1);
    EXPECT_EQ(config->analytics_enabled, 1);
    EXPECT_EQ(config->logging.log_dir, "__console__");
    EXPECT_EQ(config->logging.min_level, VLN_LOG_LEVEL_WARN);
    EXPECT_EQ(config->logging.max_num_files, 3u);
    EXPECT_EQ(config->logging.max_file_size_bytes, 4096u);
}

// Fields without a variable must keep what the setters or vln_config_init gave them. This relies
// on the surrounding environment having no other variables under the test prefix.
TEST_F(EnvironmentConfig, UnsetVariablesLeaveTheirFieldsAlone) {
    vln_config_set_tier_name(config, "web");
    vln_config_set_controller_host(config, "ctrl.example");
    vln_config_set_controller_port(config, 8090);
    vln_config_set_controller_use_ssl(config, 1);
    vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_DEBUG);
    set("APP_NAME", "shop");
    readEnvironment();

    EXPECT_EQ(config->app_name, "shop");
    EXPECT_EQ(config->tier_name, "web");
    // No setter touched node_name or analytics_host here, so their expected values are the ones
    // left by vln_config_init.
    EXPECT_EQ(config->node_name, "");
    EXPECT_EQ(config->controller.host, "ctrl.example");
    EXPECT_EQ(config->controller.port, 8090);
    EXPECT_EQ(config->controller.use_ssl, 1);
    EXPECT_EQ(config->logging.min_level, VLN_LOG_LEVEL_DEBUG);
    EXPECT_EQ(config->analytics_host, "localhost");
}

TEST_F(EnvironmentConfig, EmptyTextClearsItsFieldButNamesGoThroughTheirSetters) {
    // Starting from non-empty values makes a kept field distinguishable from a cleared one.
    vln_config_set_app_name(config, "shop");
    vln_config_set_node_name(config, "web-1");
    vln_config_set_controller_host(config, "ctrl.example");
    vln_config_set_analytics_host(config, "analytics.example");
    set("APP_NAME", "");
    set("NODE_NAME", "web\xC3");
    set("CONTROLLER_HOST", "");
    set("ANALYTICS_HOST", "");
    readEnvironment();

    // Both names survive: the empty app name is refused, and so is the node name, whose last byte
    // 0xC3 starts a UTF-8 sequence that never continues. The two hosts take the empty text as it
    // is.
    EXPECT_EQ(config->app_name, "shop");
    EXPECT_EQ(config->node_name, "web-1");
    EXPECT_EQ(config->controller.host, "");
    EXPECT_EQ(config->analytics_host, "");
}

struct BooleanCase {
    const char* value;
    // Must be 0 or 1, because the test derives the opposite starting value as 1 - expected.
    std::uint8_t expected;
};

// Anything outside the short list of off words counts as on, including "0", "no" and " false",
// whose leading space is not trimmed.
TEST_F(EnvironmentConfig, BooleansAreOffOnlyForEmptyOffFalseOrF) {
    const BooleanCase cases[] = {
        {"", 0},  {"off", 0}, {"OFF", 0}, {"Off", 0}, {"false", 0},    {"FALSE", 0},  {"False", 0},
        {"f", 0}, {"F", 0},   {"0", 1},   {"no", 1},  {"disabled", 1}, {" false", 1}, {"on", 1},
    };
    for (const BooleanCase& booleanCase : cases) {
        SCOPED_TRACE(std::string("value \"") + booleanCase.value + "\"");
        // Each field starts at the opposite of the expected result, so a read that leaves it alone
        // fails. For "off" it goes from 1 to 0, for "0" from 0 to 1.
        config->controller.use_ssl = 1 - booleanCase.expected;
        config->analytics_use_ssl = 1 - booleanCase.expected;
        config->analytics_enabled = 1 - booleanCase.expected;
        set("CONTROLLER_USE_SSL", booleanCase.value);
        set("ANALYTICS_USE_SSL", booleanCase.value);
        set("ANALYTICS_ENABLED", booleanCase.value);
        readEnvironment();
        EXPECT_EQ(config->controller.use_ssl, booleanCase.expected);
        EXPECT_EQ(config->analytics_use_ssl, booleanCase.expected);
        EXPECT_EQ(config->analytics_enabled, booleanCase.expected);
    }
}

struct IntegerCase {
    const char* value;
    std::optional<std::int64_t> read;  // none: the field is left unchanged
};

// Leading blanks and a sign are accepted and parsing stops at the first non-digit, so "8090x"
// gives 8090 and "0x10" gives 0. Text with no digits, or a number outside the signed 32-bit range,
// changes nothing; 2147483648 is not clamped to 2147483647.
TEST_F(EnvironmentConfig, IntegersAreLeadingSigned32BitDecimals) {
    const IntegerCase cases[] = {
        {"8090", 8090},      {"8090x", 8090},
        {"  42", 42},        {"+7", 7},
        {"-1", -1},          {"0x10", 0},
        {"abc", {}},         {"", {}},
        {"99999999999", {}}, {"2147483647", INT32_MAX},
        {"2147483648", {}},  {"-2147483648", INT32_MIN},
        {"-2147483649", {}}, {"+", {}},
        {"- 5", {}},
    };
    // Differs from every number expected in the table, so an unchanged field can't be mistaken for
    // a parsed one.
    const std::int32_t untouched = 12345;
    for (const IntegerCase& integerCase : cases) {
        SCOPED_TRACE(std::string("value \"") + integerCase.value + "\"");
        config->init_timeout_ms = untouched;
        set("INIT_TIMEOUT_MS", integerCase.value);
        readEnvironment();
        EXPECT_EQ(config->init_timeout_ms, integerCase.read.value_or(untouched));
    }
}

TEST_F(EnvironmentConfig, IntegersAreStoredInTheFieldsWidth) {
    set("CONTROLLER_PORT", "70000");
    set("CONTROLLER_HTTP_PROXY_PORT", "-1");
    set("ANALYTICS_PORT", "65536");
    set("LOGGING_MAX_NUM_FILES", "-1");
    set("LOGGING_MAX_FILE_SIZE_BYTES", "-2");
    set("FLUSH_METRICS_ON_SHUTDOWN", "0");
    // Starting at 1 shows that "0" is really stored. This field follows the integer rule; under
    // the boolean rule "0" would mean on.
    config->flush_metrics_on_shutdown = 1;
    readEnvironment();

    // Values that fit 32 bits wrap to the field's width instead of being rejected: 70000 - 65536 =
    // 4464, -1 becomes 65535 and 65536 becomes 0 in the 16-bit ports. The logging limits wrap at
    // 32 bits, so -2 becomes 4294967296 - 2 = 4294967294.
    EXPECT_EQ(config->controller.port, 4464);
    EXPECT_EQ(config->controller.http_proxy_port, 65535);
    EXPECT_EQ(config->analytics_port, 0);
    EXPECT_EQ(config->logging.max_num_files, 4294967295u);
    EXPECT_EQ(config->logging.max_file_size_bytes, 4294967294u);
    EXPECT_EQ(config->flush_metrics_on_shutdown, 0u);
}

// The 32-bit range check comes before narrowing, so 99999999999 leaves the port at 8090, whereas
// 70000 would be wrapped and stored.
TEST_F(EnvironmentConfig, PortsThatAreNotNumbersLeaveThePort) {
    for (const char* value : {"abc", "", "99999999999"}) {
        SCOPED_TRACE(value);
        config->controller.port = 8090;
        set("CONTROLLER_PORT", value);
        readEnvironment();
        EXPECT_EQ(config->controller.port, 8090);
    }
}

TEST_F(EnvironmentConfig, LevelIsANameOfTheTableInAnyCase) {
    const std::pair<const char*, std::int32_t> cases[] = {
        {"debug", VLN_LOG_LEVEL_DEBUG},  {"Trace", VLN_LOG_LEVEL_TRACE},   {"FATAL", VLN_LOG_LEVEL_FATAL},
        {" debug", VLN_LOG_LEVEL_ERROR}, {"verbose", VLN_LOG_LEVEL_ERROR}, {"", VLN_LOG_LEVEL_ERROR},
        {"2", VLN_LOG_LEVEL_ERROR},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(std::string("value \"") + value + "\"");
        // Matching names must move the level away from ERROR, while unmatched text is expected to
        // still read ERROR. Blanks are not trimmed and a number such as "2" is not taken as a
        // level.
        config->logging.min_level = VLN_LOG_LEVEL_ERROR;
        set("LOGGING_LEVEL", value);
        readEnvironment();
        EXPECT_EQ(config->logging.min_level, expected);
    }
}

TEST_F(EnvironmentConfig, NullOrEmptyPrefixReadsTheDefaultPrefix) {
    // The cast gives both list elements the type const char*; a bare nullptr would stop the
    // compiler from deducing the list's type.
    for (const char* prefix : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(prefix ? "empty prefix" : "null prefix");
        // The returned pointer is dropped while config stays in use, so this helps only if the
        // call resets the object config already points to. Without a reset, the second pass could
        // succeed on values left by the first.
        vln_config_init();
        setVariable("VLN_SDK_CONTROLLER_HOST", "default.example");
        setVariable("VLN_SDK_APP_NAME", "default-app");
        vln_config_getenv(config, prefix);
        EXPECT_EQ(config->controller.host, "default.example");
        EXPECT_EQ(config->app_name, "default-app");
    }
}

TEST_F(EnvironmentConfig, AnotherPrefixReadsOnlyItsOwnVariables) {
    setVariable("VLN_SDK_CONTROLLER_HOST", "default.example");
    setVariable("MYAPP_CONTROLLER_HOST", "myapp.example");
    // Removes any value inherited from the surrounding environment, so that the account is set
    // under the default prefix only. The empty account below then shows there is no fallback to
    // that prefix.
    unsetVariable("MYAPP_CONTROLLER_ACCOUNT");
    setVariable("VLN_SDK_CONTROLLER_ACCOUNT", "default-account");
    vln_config_getenv(config, "MYAPP");
    EXPECT_EQ(config->controller.host, "myapp.example");
    EXPECT_EQ(config->controller.account, "");
}

TEST_F(EnvironmentConfig, ConfigurationWithoutTheMarkerIsLeftAlone) {
    set("CONTROLLER_HOST", "ctrl.example");
    vln_config unmarked;
    // With the marker at zero the call must return without writing, even though a matching host
    // variable is set.
    unmarked.initialized = 0;
    vln_config_getenv(&unmarked, kPrefix);
    EXPECT_EQ(unmarked.controller.host, "");

    // A null configuration must be tolerated; the check is simply that the call returns.
    vln_config_getenv(nullptr, kPrefix);
}

}  // namespace
}  // namespace sdk
}  // namespace vln
