/*
 * Copies an application's public configuration field by field into the private Config that
 * Context::init takes. The mapping of the whole configuration empties the error list and then
 * calls the one for the controller, which only appends, so controller errors come before the one
 * for the analytics host. A missing required text does not stop the work: the other fields are
 * still filled in, and a single call collects every missing field.
 */
#include "sdk/ConfigMapping.h"

#include <string>

#include "agent/core/InputFile.h"

namespace vln {
namespace sdk {

namespace {

const char* const kMissingHost = "Missing/empty required field: controller.host";
const char* const kMissingAccount = "Missing/empty required field: controller.account";
const char* const kMissingAccessKey = "Missing/empty required field: controller.access_key";
const char* const kMissingAnalyticsHost = "Empty required field: analytics.host";

const char* const kDefaultLogDir = "/tmp/vln";
constexpr std::uint16_t kDefaultHttpsPort = 443;
constexpr std::uint16_t kDefaultHttpPort = 80;

// Copies a required text, or records its error and leaves the target alone.
void copyRequired(const std::string& value, std::string& target, const char* error, std::vector<std::string>& errors) {
    if (value.empty()) {
        errors.emplace_back(error);
    } else {
        target = value;
    }
}

// The first line of the file, without its line feed; empty when the file cannot be read.
std::string firstLineOf(const std::string& path) {
    agent::InputFile file(path);
    std::string line;
    std::getline(file.stream(), line);
    return line;
}

// Tests the plain integer before any cast, both ends included, so a number outside TRACE to FATAL
// is not turned into a LogLevel.
bool isLevel(std::int32_t level) {
    return level >= static_cast<std::int32_t>(LogLevel::TRACE) && level <= static_cast<std::int32_t>(LogLevel::FATAL);
}

}  // namespace

void map_public_to_private_controller_info(const vln_controller_config& controllerConfig, ControllerInfo& info,
                                           std::vector<std::string>& errors) {
    copyRequired(controllerConfig.host, info.host, kMissingHost, errors);

    // Port 0 means the scheme's standard port.
    info.useSsl = controllerConfig.use_ssl != 0;
    // Reads `info.useSsl`, so that has to be set first. Port 0 gives 443 with SSL and 80 without;
    // any other port, say 8090, stays as it is whichever scheme is used.
    info.port =
        controllerConfig.port != 0 ? controllerConfig.port : (info.useSsl ? kDefaultHttpsPort : kDefaultHttpPort);

    copyRequired(controllerConfig.account, info.account, kMissingAccount, errors);
    copyRequired(controllerConfig.access_key, info.accessKey, kMissingAccessKey, errors);

    info.proxy.host = controllerConfig.http_proxy_host;
    info.proxy.port = controllerConfig.http_proxy_port;
    info.proxy.username = controllerConfig.http_proxy_username;
    info.proxy.password = controllerConfig.http_proxy_password;
    // A password given directly wins, and the file is then neither read nor recorded. A file that
    // yields nothing leaves the password empty and adds no error.
    if (info.proxy.password.empty() && !controllerConfig.http_proxy_password_file.empty()) {
        info.proxy.passwordFile = controllerConfig.http_proxy_password_file;
        info.proxy.password = firstLineOf(info.proxy.passwordFile);
    }

    info.sslCertificateFile = controllerConfig.certificate_file;
    info.sslCertificateDir = controllerConfig.certificate_dir;
}

bool map_public_config_to_private_config(const vln_config& config, Config& privateConfig,
                                         std::vector<std::string>& errors) {
    errors.clear();

    privateConfig.agentInfo.app = config.app_name;
    privateConfig.agentInfo.tier = config.tier_name;
    privateConfig.agentInfo.node = config.node_name;

    privateConfig.agentConfig.maxEventsPerTimeWindow = config.max_events_per_timewindow;
    privateConfig.agentConfig.sensitiveDataFilters = config.sensitive_data_filters;

    ControllerInfo& controller = privateConfig.controllerInfo;
    map_public_to_private_controller_info(config.controller, controller, errors);
    copyRequired(config.analytics_host, controller.analyticsHost, kMissingAnalyticsHost, errors);
    // Unlike the controller's port, 0 is not derived from the SSL setting here; the port already
    // in the record stays.
    if (config.analytics_port != 0) {
        controller.analyticsPort = config.analytics_port;
    }
    controller.analyticsUseSsl = config.analytics_use_ssl != 0;
    controller.analyticsEnabled = config.analytics_enabled != 0;

    LoggingConfig& logging = privateConfig.loggingConfig;
    // A level out of range adds no error, so it does not make the result false.
    if (isLevel(config.logging.min_level)) {
        logging.level = static_cast<LogLevel>(config.logging.min_level);
    }
    logging.maxNumFiles = config.logging.max_num_files;
    logging.maxFileSizeBytes = config.logging.max_file_size_bytes;
    // An empty directory becomes /tmp/vln here, replacing whatever the record held before.
    logging.logDir = config.logging.log_dir.empty() ? kDefaultLogDir : config.logging.log_dir;

    privateConfig.initTimeoutMs = config.init_timeout_ms;
    privateConfig.flushMetricsOnShutdown = config.flush_metrics_on_shutdown != 0;

    return errors.empty();
}

}  // namespace sdk
}  // namespace vln
