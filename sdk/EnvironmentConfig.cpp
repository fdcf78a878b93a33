// vln_config_getenv: fills the library's configuration from variables named
// <prefix>_<KEY>. Nothing is reported: unusable values are ignored, and only the three name
// setters log their refusals.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "sdk/CallBoundary.h"
#include "sdk/PublicConfig.h"
#include "velanor.h"

namespace {

// Used when the caller passes a null or empty prefix. The underscore comes from variable(), so
// this prefix and the key APP_NAME give VLN_SDK_APP_NAME.
const char* const kDefaultPrefix = "VLN_SDK";

const char* const kAppName = "APP_NAME";
const char* const kTierName = "TIER_NAME";
const char* const kNodeName = "NODE_NAME";
const char* const kControllerHost = "CONTROLLER_HOST";
const char* const kControllerPort = "CONTROLLER_PORT";
const char* const kControllerAccount = "CONTROLLER_ACCOUNT";
const char* const kControllerAccessKey = "CONTROLLER_ACCESS_KEY";
const char* const kControllerUseSsl = "CONTROLLER_USE_SSL";
const char* const kProxyHost = "CONTROLLER_HTTP_PROXY_HOST";
const char* const kProxyPort = "CONTROLLER_HTTP_PROXY_PORT";
const char* const kProxyUsername = "CONTROLLER_HTTP_PROXY_USERNAME";
const char* const kProxyPassword = "CONTROLLER_HTTP_PROXY_PASSWORD";
const char* const kProxyPasswordFile = "CONTROLLER_HTTP_PROXY_PASSWORD_FILE";
const char* const kCertificateFile = "CONTROLLER_CERTIFICATE_FILE";
const char* const kCertificateDir = "CONTROLLER_CERTIFICATE_DIR";
const char* const kInitTimeoutMs = "INIT_TIMEOUT_MS";
const char* const kFlushMetricsOnShutdown = "FLUSH_METRICS_ON_SHUTDOWN";
const char* const kAnalyticsHost = "ANALYTICS_HOST";
const char* const kAnalyticsPort = "ANALYTICS_PORT";
const char* const kAnalyticsUseSsl = "ANALYTICS_USE_SSL";
const char* const kAnalyticsEnabled = "ANALYTICS_ENABLED";
const char* const kLogDir = "LOGGING_LOG_DIR";
const char* const kLogLevel = "LOGGING_LEVEL";
const char* const kMaxNumFiles = "LOGGING_MAX_NUM_FILES";
const char* const kMaxFileSizeBytes = "LOGGING_MAX_FILE_SIZE_BYTES";

// The keys must stay in upper case: readLevel converts the text before it searches, so "warn"
// finds WARN, and a key in lower case would never match.
const std::map<std::string, std::int32_t> LEVEL_NAME_TO_VALUE = {
    {"TRACE", VLN_LOG_LEVEL_TRACE}, {"DEBUG", VLN_LOG_LEVEL_DEBUG}, {"INFO", VLN_LOG_LEVEL_INFO},
    {"WARN", VLN_LOG_LEVEL_WARN},   {"ERROR", VLN_LOG_LEVEL_ERROR}, {"FATAL", VLN_LOG_LEVEL_FATAL},
};

// The value of <prefix>_<key>, or null when the variable is not set.
const char* variable(const std::string& prefix, const char* key) { return std::getenv((prefix + "_" + key).c_str()); }

// ASCII only: the host's locale must not change how "info" or "false" are read.
std::string toUpper(const std::string& text) {
    std::string upper;
    for (char c : text) {
        // Bytes outside a to z are copied as they are, including those of UTF-8 characters. For
        // 'f' the sum is 102 - 97 + 65 = 70, which is 'F'; it is computed as an int, hence the
        // cast.
        upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return upper;
}

// A variable that is set but empty counts as off. The list is closed: any other text, "0" and "no"
// included, means on.
bool meansOff(const std::string& value) {
    const std::string upper = toUpper(value);
    return upper.empty() || upper == "OFF" || upper == "FALSE" || upper == "F";
}

// A signed 32-bit decimal at the start of the text (after white space, with an optional sign);
// none when no digit starts it or the number does not fit.
std::optional<std::int32_t> leadingInt32(const char* text) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would reject a good number.
    errno = 0;
    const long long number = std::strtoll(text, &end, 10);
    // The range is tested on the long long, before the cast could change the number. Text after
    // the digits is ignored: " 8090x" gives 8090, while "x8090" and "3000000000" give none.
    if (end == text || errno == ERANGE || number < std::numeric_limits<std::int32_t>::min() ||
        number > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(number);
}

// An unset variable leaves the field alone, but one that is set to nothing overwrites it with an
// empty text.
void getenv_helper(const std::string& prefix, const char* key, std::string& field) {
    if (const char* value = variable(prefix, key)) {
        field = value;
    }
}

void getenv_helper_bool(const std::string& prefix, const char* key, std::uint8_t& field) {
    if (const char* value = variable(prefix, key)) {
        field = meansOff(value) ? 0 : 1;
    }
}

// The number is kept in the field's width: low bits for 16-bit fields, the bit pattern for
// unsigned ones.
template <typename Field>
void getenv_helper_int(const std::string& prefix, const char* key, Field& field) {
    if (const char* value = variable(prefix, key)) {
        if (const auto number = leadingInt32(value)) {
            // In an unsigned 16-bit field, 70000 is stored as 70000 - 65536 = 4464 and -1 as
            // 65535. Only numbers outside the signed 32-bit range are dropped before this point.
            field = static_cast<Field>(*number);
        }
    }
}

// The names go through the public setters instead of straight into the fields, so that a setter
// can refuse a value.
void environmentSetName(const std::string& prefix, const char* key, vln_config* config,
                        void (*setter)(vln_config*, const char*)) {
    if (const char* value = variable(prefix, key)) {
        setter(config, value);
    }
}

// Applied only for a name of the table; any other text leaves the level alone.
void readLevel(const std::string& name, std::int32_t& level) {
    const auto found = LEVEL_NAME_TO_VALUE.find(toUpper(name));
    if (found != LEVEL_NAME_TO_VALUE.end()) {
        level = found->second;
    }
}

}  // namespace

// Lays the environment over what the configuration already holds: fields without a variable keep
// their value, so defaults and earlier settings survive. A setting made after this call wins over
// the environment, one made before it loses.
void vln_config_getenv(vln_config* cfg, const char* prefix) {
    vln::sdk::guardedCall([&] {
        // The helpers assign to std::string members, which must already be constructed, so a
        // configuration without the marker is left untouched. Null is tested first because the
        // marker is read through the pointer.
        if (cfg == nullptr || cfg->initialized != vln::sdk::kConfigMarker) {
            return;
        }
        const std::string keyPrefix = vln::sdk::isNullOrEmpty(prefix) ? kDefaultPrefix : prefix;

        environmentSetName(keyPrefix, kAppName, cfg, vln_config_set_app_name);
        environmentSetName(keyPrefix, kTierName, cfg, vln_config_set_tier_name);
        environmentSetName(keyPrefix, kNodeName, cfg, vln_config_set_node_name);

        vln_controller_config& controller = cfg->controller;
        getenv_helper(keyPrefix, kControllerHost, controller.host);
        getenv_helper_int(keyPrefix, kControllerPort, controller.port);
        getenv_helper(keyPrefix, kControllerAccount, controller.account);
        getenv_helper(keyPrefix, kControllerAccessKey, controller.access_key);
        getenv_helper_bool(keyPrefix, kControllerUseSsl, controller.use_ssl);
        getenv_helper(keyPrefix, kProxyHost, controller.http_proxy_host);
        getenv_helper_int(keyPrefix, kProxyPort, controller.http_proxy_port);
        getenv_helper(keyPrefix, kProxyUsername, controller.http_proxy_username);
        getenv_helper(keyPrefix, kProxyPassword, controller.http_proxy_password);
        getenv_helper(keyPrefix, kProxyPasswordFile, controller.http_proxy_password_file);
        getenv_helper(keyPrefix, kCertificateFile, controller.certificate_file);
        getenv_helper(keyPrefix, kCertificateDir, controller.certificate_dir);

        getenv_helper_int(keyPrefix, kInitTimeoutMs, cfg->init_timeout_ms);
        // Read as a number, unlike the SSL switches: "1" and "0" take effect, while "true" has no
        // leading digit and leaves the field as it was.
        getenv_helper_int(keyPrefix, kFlushMetricsOnShutdown, cfg->flush_metrics_on_shutdown);
        getenv_helper(keyPrefix, kAnalyticsHost, cfg->analytics_host);
        getenv_helper_int(keyPrefix, kAnalyticsPort, cfg->analytics_port);
        getenv_helper_bool(keyPrefix, kAnalyticsUseSsl, cfg->analytics_use_ssl);
        getenv_helper_bool(keyPrefix, kAnalyticsEnabled, cfg->analytics_enabled);

        // The level is a name in the environment but a number in the configuration, so it passes
        // through this local text. If the variable is unset the text stays empty, readLevel finds
        // no entry and min_level keeps its value.
        std::string levelName;
        getenv_helper(keyPrefix, kLogDir, cfg->logging.log_dir);
        getenv_helper(keyPrefix, kLogLevel, levelName);
        getenv_helper_int(keyPrefix, kMaxNumFiles, cfg->logging.max_num_files);
        getenv_helper_int(keyPrefix, kMaxFileSizeBytes, cfg->logging.max_file_size_bytes);
        readLevel(levelName, cfg->logging.min_level);
    });
}
