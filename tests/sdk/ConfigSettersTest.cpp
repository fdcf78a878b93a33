// The configuration setters, through the C interface; the fields are read from the library's
// own layout of the structures.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/ConfigText.h"
#include "sdk/Context.h"
#include "sdk/PublicConfig.h"
#include "tests/sdk/CapturingMessageSink.h"
#include "velanor.h"

namespace vln {
namespace sdk {
namespace {

// 0xC3 opens a two-byte UTF-8 sequence, but the text ends there, so it is not valid UTF-8.
const char* const kLoneLeadByte = "caf\xC3";

// vln_config_init returns one shared configuration and resets it, so calling it for each test
// keeps the tests apart. No test deletes the pointer.
class ConfigSetters : public ::testing::Test {
protected:
    vln_config* config = vln_config_init();
};

TEST_F(ConfigSetters, InitReturnsTheSameConfigurationWithEveryDefault) {
    // Changes fields at different depths of the structure, so that their return to the defaults
    // below can be seen.
    vln_config_set_app_name(config, "shop");
    vln_config_set_controller_port(config, 8090);
    vln_config_set_logging_log_dir(config, "/var/log/shop");

    vln_config* again = vln_config_init();
    // The second call resets the configuration in place: pointers from an earlier call stay
    // usable, but the settings made through them are gone.
    ASSERT_EQ(again, config);
    EXPECT_EQ(config->initialized, 0xDEADBEEFu);
    EXPECT_EQ(config->app_name, "");
    EXPECT_EQ(config->max_events_per_timewindow, 100u);
    EXPECT_EQ(config->controller.port, 0);
    EXPECT_EQ(config->controller.use_ssl, 0);
    EXPECT_EQ(config->analytics_host, "localhost");
    EXPECT_EQ(config->analytics_port, 9090);
    EXPECT_EQ(config->analytics_enabled, 0);
    EXPECT_EQ(config->logging.min_level, VLN_LOG_LEVEL_INFO);
    EXPECT_EQ(config->logging.log_dir, "/tmp/vln");
    EXPECT_EQ(config->logging.max_num_files, 10u);
    EXPECT_EQ(config->logging.max_file_size_bytes, 5242880u);
    EXPECT_EQ(config->init_timeout_ms, 0);
    EXPECT_EQ(config->flush_metrics_on_shutdown, 0u);
}

// Pairs a setter with the field it must fill. Just one of the two member pointers is set,
// depending on whether the text lives in vln_config itself or in its controller part.
struct TextSetter {
    const char* name;
    void (*set)(vln_config*, const char*);
    std::string vln_config::*field;
    std::string vln_controller_config::*controllerField;
};

// Returns a reference into the given configuration. A row with both pointers null would be
// dereferenced here, so each row needs one of them.
std::string& fieldOf(vln_config& config, const TextSetter& setter) {
    return setter.field != nullptr ? config.*setter.field : config.controller.*setter.controllerField;
}

// Two tests read this table. The UTF-8 test takes a row with a vln_config field as checked text,
// except for analytics_host, so a new unchecked setter of that kind needs an exception there as
// well. The log directory lies in the nested logging structure, which neither pointer type can
// reach, and has its own test.
const TextSetter kTextSetters[] = {
    {"app_name", vln_config_set_app_name, &vln_config::app_name, nullptr},
    {"tier_name", vln_config_set_tier_name, &vln_config::tier_name, nullptr},
    {"node_name", vln_config_set_node_name, &vln_config::node_name, nullptr},
    {"sensitive_data_filters", vln_config_set_sensitive_data_filters, &vln_config::sensitive_data_filters, nullptr},
    {"analytics_host", vln_config_set_analytics_host, &vln_config::analytics_host, nullptr},
    {"controller_host", vln_config_set_controller_host, nullptr, &vln_controller_config::host},
    {"controller_account", vln_config_set_controller_account, nullptr, &vln_controller_config::account},
    {"controller_access_key", vln_config_set_controller_access_key, nullptr, &vln_controller_config::access_key},
    {"proxy_host", vln_config_set_controller_http_proxy_host, nullptr, &vln_controller_config::http_proxy_host},
    {"proxy_username", vln_config_set_controller_http_proxy_username, nullptr,
     &vln_controller_config::http_proxy_username},
    {"proxy_password", vln_config_set_controller_http_proxy_password, nullptr,
     &vln_controller_config::http_proxy_password},
    {"proxy_password_file", vln_config_set_controller_http_proxy_password_file, nullptr,
     &vln_controller_config::http_proxy_password_file},
    {"certificate_file", vln_config_set_controller_certificate_file, nullptr, &vln_controller_config::certificate_file},
    {"certificate_dir", vln_config_set_controller_certificate_dir, nullptr, &vln_controller_config::certificate_dir},
};

TEST_F(ConfigSetters, TextSettersCopyAndIgnoreNullOrEmptyText) {
    for (const TextSetter& setter : kTextSetters) {
        SCOPED_TRACE(setter.name);
        char buffer[] = "value-1";
        setter.set(config, buffer);
        // Turns the caller's buffer into "value-2". The field must still read "value-1", which
        // shows that the setter copied the text and didn't keep the pointer.
        buffer[6] = '2';
        EXPECT_EQ(fieldOf(*config, setter), "value-1");

        // Empty and null text mean no change, so a setter can't be used to clear a field.
        setter.set(config, "");
        setter.set(config, nullptr);
        EXPECT_EQ(fieldOf(*config, setter), "value-1");

        // Passes if the call returns without touching memory through the null pointer.
        setter.set(nullptr, "ignored");
    }
}

TEST_F(ConfigSetters, LogDirectoryIgnoresNullOrEmptyText) {
    vln_config_set_logging_log_dir(config, "/var/log/app");
    vln_config_set_logging_log_dir(config, "");
    vln_config_set_logging_log_dir(config, nullptr);
    EXPECT_EQ(config->logging.log_dir, "/var/log/app");
}

TEST_F(ConfigSetters, NamesAndFiltersRefuseTextThatIsNotUtf8) {
    for (const TextSetter& setter : kTextSetters) {
        // Leaves out the controller texts and the analytics host, whose setters don't check the
        // encoding.
        if (setter.field == nullptr || setter.field == &vln_config::analytics_host) {
            continue;
        }
        SCOPED_TRACE(setter.name);
        // Gives the field a known value first, so that a refusal can be told from a field that was
        // emptied.
        setter.set(config, "before");
        setter.set(config, kLoneLeadByte);
        EXPECT_EQ(fieldOf(*config, setter), "before");
        // The same lead byte with its continuation byte is a complete character and is accepted.
        setter.set(config, "caf\xC3\xA9");
        EXPECT_EQ(fieldOf(*config, setter), "caf\xC3\xA9");
    }
}

// The bytes are stored unchanged, although the name setters refuse the same text.
TEST_F(ConfigSetters, PlainTextSettersTakeAnyBytes) {
    vln_config_set_controller_host(config, kLoneLeadByte);
    EXPECT_EQ(config->controller.host, kLoneLeadByte);
}

// Calls the helper directly with a capturing sink. The function name in the message is whatever
// the caller passes, so each setter has to hand over its own.
TEST(ConfigText, RefusedTextIsReportedByteForByteInTheSettersName) {
    test::CapturingMessageSink sink;
    std::string field = "kept";
    copyUtf8Text(field, kLoneLeadByte, "vln_config_set_node_name", sink);

    EXPECT_EQ(field, "kept");
    const auto lines = sink.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].channel, "Agent");
    EXPECT_EQ(lines[0].level, LogLevel::ERROR);
    EXPECT_EQ(lines[0].message, std::string("vln_config_set_node_name: E_INVALID_ARG: \"") + kLoneLeadByte +
                                    "\" is not a valid UTF8 encoded string");
}

// Null and empty text are skipped silently; only text with a broken encoding is worth a line. The
// accepted value also survives the two ignored calls.
TEST(ConfigText, NothingIsLoggedForAcceptedOrIgnoredText) {
    test::CapturingMessageSink sink;
    std::string field;
    copyUtf8Text(field, "shop", "vln_config_set_app_name", sink);
    copyUtf8Text(field, "", "vln_config_set_app_name", sink);
    copyUtf8Text(field, nullptr, "vln_config_set_app_name", sink);
    EXPECT_EQ(field, "shop");
    EXPECT_TRUE(sink.logger.lines().empty());
}

TEST_F(ConfigSetters, NumbersAreStoredInTheFieldsWidth) {
    // Doesn't fit in 16 bits. The upper part is cut off and 70000 - 65536 = 4464 is stored, with
    // no error.
    int tooLargeForPort = 70000;
    vln_config_set_controller_port(config, tooLargeForPort);
    EXPECT_EQ(config->controller.port, 4464);
    vln_config_set_controller_http_proxy_port(config, 3128);
    EXPECT_EQ(config->controller.http_proxy_port, 3128);
    vln_config_set_analytics_port(config, 9443);
    EXPECT_EQ(config->analytics_port, 9443);

    // Needs 41 bits, so a step through a 32-bit type would leave 0.
    vln_config_set_max_events_per_timewindow(config, UINT64_C(1) << 40);
    EXPECT_EQ(config->max_events_per_timewindow, UINT64_C(1) << 40);
    vln_config_set_logging_max_num_files(config, 3);
    EXPECT_EQ(config->logging.max_num_files, 3u);
    vln_config_set_logging_max_file_size_bytes(config, 4096);
    EXPECT_EQ(config->logging.max_file_size_bytes, 4096u);
    vln_config_set_init_timeout_ms(config, -1);
    EXPECT_EQ(config->init_timeout_ms, -1);

    // The setter stores a level outside the enumeration as it is. The range is checked later, by
    // the mapping to the private record, which then keeps its own level.
    vln_config_set_logging_min_level(config, static_cast<vln_config_log_level>(9));
    EXPECT_EQ(config->logging.min_level, 9);
    vln_config_set_logging_min_level(config, VLN_LOG_LEVEL_TRACE);
    EXPECT_EQ(config->logging.min_level, 0);
}

TEST_F(ConfigSetters, FlagsBecomeOneForAnyNonZeroValue) {
    // Only bit 16 is set, so the lower 16 bits are zero. A setter that takes a full int sees a
    // non-zero value and stores 1; one that takes 16 bits sees 0.
    int bit16 = 65536;
    vln_config_set_controller_use_ssl(config, bit16);
    EXPECT_EQ(config->controller.use_ssl, 1);
    vln_config_set_flush_metrics_on_shutdown(config, -5);
    EXPECT_EQ(config->flush_metrics_on_shutdown, 1u);

    // The analytics flags take a 16-bit value: bit 16 is lost on the way in.
    vln_config_set_analytics_use_ssl(config, 7);
    EXPECT_EQ(config->analytics_use_ssl, 1);
    vln_config_set_analytics_use_ssl(config, bit16);
    EXPECT_EQ(config->analytics_use_ssl, 0);
    vln_config_set_analytics_enabled(config, 1);
    EXPECT_EQ(config->analytics_enabled, 1);
    vln_config_set_analytics_enabled(config, 0);
    EXPECT_EQ(config->analytics_enabled, 0);

    vln_config_set_controller_use_ssl(config, 0);
    EXPECT_EQ(config->controller.use_ssl, 0);
}

// The calls must return without effect. The final check shows that the port of 1 did not end up in
// the shared configuration instead.
TEST_F(ConfigSetters, NumberSettersIgnoreANullConfiguration) {
    vln_config_set_controller_port(nullptr, 1);
    vln_config_set_controller_use_ssl(nullptr, 1);
    vln_config_set_analytics_enabled(nullptr, 1);
    vln_config_set_logging_min_level(nullptr, VLN_LOG_LEVEL_DEBUG);
    vln_config_set_init_timeout_ms(nullptr, 1);
    vln_config_set_flush_metrics_on_shutdown(nullptr, 1);
    vln_config_set_max_events_per_timewindow(nullptr, 1);
    vln_config_set_logging_log_dir(nullptr, "/x");
    EXPECT_EQ(config->controller.port, 0);
}

// Unlike the shared SDK configuration, a context configuration is an object of its own, here owned
// and deleted by the test.
class ContextConfigSetters : public ::testing::Test {
protected:
    std::unique_ptr<vln_context_config> context = std::make_unique<vln_context_config>("payments");
};

TEST_F(ContextConfigSetters, NamesAreCopiedAndCheckedForUtf8) {
    vln_context_config_set_app_name(context.get(), "shop");
    vln_context_config_set_tier_name(context.get(), "pay");
    vln_context_config_set_node_name(context.get(), "pay-1");
    // This call and the two after it must change nothing: the text is broken, the text is empty,
    // or the configuration is null.
    vln_context_config_set_node_name(context.get(), kLoneLeadByte);
    vln_context_config_set_app_name(context.get(), "");
    vln_context_config_set_tier_name(nullptr, "ignored");

    EXPECT_EQ(context->app_name, "shop");
    EXPECT_EQ(context->tier_name, "pay");
    EXPECT_EQ(context->node_name, "pay-1");
    EXPECT_EQ(context->context_name, "payments");
    // Names belong to the context itself, so setting them doesn't create controller settings.
    EXPECT_FALSE(context->controller_config);
}

// Controller settings are created on the first value that is really stored. Creating them for
// ignored text would make a context without an endpoint look like one that has its own, incomplete
// one.
TEST_F(ContextConfigSetters, IgnoredTextCreatesNoControllerSettings) {
    vln_context_config_set_controller_host(context.get(), "");
    vln_context_config_set_controller_account(context.get(), nullptr);
    vln_context_config_set_controller_http_proxy_password(context.get(), "");
    EXPECT_FALSE(context->controller_config);
}

// A number has no counterpart to empty text: 0 is stored like any other value, so the settings
// come into being even though their content equals the defaults.
TEST_F(ContextConfigSetters, NumberSettersAlwaysCreateControllerSettings) {
    vln_context_config_set_controller_port(context.get(), 0);
    ASSERT_TRUE(context->controller_config);
    EXPECT_EQ(context->controller_config->port, 0);
    EXPECT_EQ(context->controller_config->host, "");

    // Needs a second context, as the first already has controller settings from the port setter.
    auto other = std::make_unique<vln_context_config>("other");
    vln_context_config_set_controller_use_ssl(other.get(), 0);
    EXPECT_TRUE(other->controller_config);
}

// The first call creates the settings and the later ones must add to the same object; if one
// created them anew, the earlier fields would be empty at the end.
TEST_F(ContextConfigSetters, ControllerSettersFillTheContextsOwnController) {
    vln_context_config_set_controller_host(context.get(), "ctrl.example");
    vln_context_config_set_controller_port(context.get(), 8443);
    vln_context_config_set_controller_account(context.get(), "acme");
    vln_context_config_set_controller_access_key(context.get(), "s3cret");
    // Stored as 1, as with the flag of the shared configuration.
    vln_context_config_set_controller_use_ssl(context.get(), 2);
    vln_context_config_set_controller_http_proxy_host(context.get(), "proxy");
    vln_context_config_set_controller_http_proxy_port(context.get(), 3128);
    vln_context_config_set_controller_http_proxy_username(context.get(), "user");
    vln_context_config_set_controller_http_proxy_password(context.get(), "pw");
    vln_context_config_set_controller_http_proxy_password_file(context.get(), "/run/pw");
    vln_context_config_set_controller_certificate_file(context.get(), "/etc/ca.pem");
    vln_context_config_set_controller_certificate_dir(context.get(), "/etc/ca");

    ASSERT_TRUE(context->controller_config);
    const vln_controller_config& controller = *context->controller_config;
    EXPECT_EQ(controller.host, "ctrl.example");
    EXPECT_EQ(controller.port, 8443);
    EXPECT_EQ(controller.account, "acme");
    EXPECT_EQ(controller.access_key, "s3cret");
    EXPECT_EQ(controller.use_ssl, 1);
    EXPECT_EQ(controller.http_proxy_host, "proxy");
    EXPECT_EQ(controller.http_proxy_port, 3128);
    EXPECT_EQ(controller.http_proxy_username, "user");
    EXPECT_EQ(controller.http_proxy_password, "pw");
    EXPECT_EQ(controller.http_proxy_password_file, "/run/pw");
    EXPECT_EQ(controller.certificate_file, "/etc/ca.pem");
    EXPECT_EQ(controller.certificate_dir, "/etc/ca");
}

TEST(ContextConfigInit, MakesAMarkedConfigurationForAName) {
    // The caller takes ownership of the result, so the test wraps it at once.
    const std::unique_ptr<vln_context_config> context(vln_context_config_init("payments"));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->initialized, 0xDEADBEEFu);
    EXPECT_EQ(context->context_name, "payments");
    EXPECT_EQ(context->app_name, "");
    EXPECT_FALSE(context->controller_config);
}

// Null is the only sign of failure the caller gets; the reason goes to the log.
TEST(ContextConfigInit, RefusesANullOrEmptyName) {
    EXPECT_EQ(vln_context_config_init(nullptr), nullptr);
    EXPECT_EQ(vln_context_config_init(""), nullptr);
}

TEST(AgentTypeSwitches, ReplaceTheTypeOfAgentsCreatedLater) {
    // This context is shared by the whole process, so the old type is saved here and put back at
    // the end, or later tests would see the last one set. The checks between are EXPECTs, which
    // let the test run on to that last line even when they fail.
    Context& context = getGlobalContext();
    const std::string before = context.agentType();
    vln_config_set_golang();
    EXPECT_EQ(context.agentType(), "GOLANG_SDK");
    vln_config_set_wmb();
    EXPECT_EQ(context.agentType(), "WMB_AGENT");
    context.setAgentType(before);
}

}  // namespace
}  // namespace sdk
}  // namespace vln
