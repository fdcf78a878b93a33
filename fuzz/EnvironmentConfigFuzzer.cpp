// The SDK configuration read from the environment: every text arrives as set, numbers only
// when they fit, and neither the access key nor the proxy password shows in what the SDK
// logs of the configuration or in the texts of missing fields.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "sdk/Config.h"
#include "sdk/ConfigMapping.h"
#include "sdk/PublicConfig.h"
#include "velanor.h"

namespace {

using vln::fuzz::check;

const char* const kPrefix = "VLN_FUZZ";
// Marks the two secrets, so that no other field can spell them by chance.
const char kSecretMark = '\x01';

// The variables in the order the input's fields fill them.
const char* const kKeys[] = {"CONTROLLER_HOST",
                             "CONTROLLER_PORT",
                             "CONTROLLER_ACCOUNT",
                             "CONTROLLER_USE_SSL",
                             "CONTROLLER_HTTP_PROXY_HOST",
                             "CONTROLLER_HTTP_PROXY_PORT",
                             "CONTROLLER_HTTP_PROXY_USERNAME",
                             "CONTROLLER_CERTIFICATE_FILE",
                             "CONTROLLER_CERTIFICATE_DIR",
                             "APP_NAME",
                             "TIER_NAME",
                             "NODE_NAME",
                             "INIT_TIMEOUT_MS",
                             "ANALYTICS_HOST",
                             "ANALYTICS_PORT",
                             "LOGGING_LOG_DIR",
                             "LOGGING_LEVEL",
                             "LOGGING_MAX_NUM_FILES",
                             "CONTROLLER_ACCESS_KEY",
                             "CONTROLLER_HTTP_PROXY_PASSWORD"};
constexpr std::size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// An environment value ends at its first zero byte, and only the secrets carry the mark.
std::string settable(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c != kSecretMark && c != '\0') {
            out.push_back(c);
        }
    }
    return out;
}

void setVariable(const char* key, const std::string& value) {
    const std::string name = std::string(kPrefix) + "_" + key;
    setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = vln::fuzz::fields(data, size, kKeyCount);
    std::vector<std::string> values;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        values.push_back(settable(parts[i]));
    }
    const std::string accessKey = std::string(1, kSecretMark) + "key" + values[kKeyCount - 2];
    const std::string password = std::string(1, kSecretMark) + "pw" + values[kKeyCount - 1];
    values[kKeyCount - 2] = accessKey;
    values[kKeyCount - 1] = password;
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        setVariable(kKeys[i], values[i]);
    }

    vln_config* config = vln_config_init();
    vln_config_getenv(config, kPrefix);

    check(config->controller.host == values[0] && config->controller.account == values[2] &&
              config->controller.http_proxy_host == values[4] && config->controller.http_proxy_username == values[6] &&
              config->controller.certificate_file == values[7] && config->controller.certificate_dir == values[8] &&
              config->analytics_host == values[13] && config->logging.log_dir == values[15],
          "texts arrive as they were set");
    check(config->controller.access_key == accessKey && config->controller.http_proxy_password == password,
          "the secrets arrive as they were set");
    check(config->logging.min_level >= VLN_LOG_LEVEL_TRACE && config->logging.min_level <= VLN_LOG_LEVEL_FATAL,
          "the log level is one of the six");

    vln::sdk::Config mapped;
    std::vector<std::string> errors;
    vln::sdk::map_public_config_to_private_config(*config, mapped, errors);
    std::ostringstream logged;
    logged << mapped.controllerInfo << mapped.agentInfo;
    for (const std::string& error : errors) {
        logged << error;
    }
    check(logged.str().find(kSecretMark) == std::string::npos,
          "neither the access key nor the proxy password is written with the configuration");
    return 0;
}
