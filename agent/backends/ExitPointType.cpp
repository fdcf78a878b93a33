/*
 * Classifies exit point type names, by a table scan for the enum value and by two direct
 * comparisons for the message-based question.
 */
#include "agent/backends/ExitPointType.h"

#include <utility>

namespace vln {
namespace agent {

namespace {
// Names are compared exactly, so the mixed case of "DOTNETMessaging" matters.
const std::pair<const char*, ExitPointType> kExitPointTypes[] = {
    {"DB", EXIT_DB},
    {"CACHE", EXIT_CACHE},
    {"HTTP", EXIT_HTTP},
    {"JMS", EXIT_JMS},
    {"WEBSPHERE_MQ", EXIT_WEBSPHERE_MQ},
    {"RABBITMQ", EXIT_RABBITMQ},
    {"DOTNETMessaging", EXIT_DOTNET_MESSAGING},
    {"WCF", EXIT_WCF},
    {"WEB_SERVICE", EXIT_WEB_SERVICE},
    {"CUSTOM", EXIT_CUSTOM},
};
const char* const kJms = "JMS";
const char* const kWebsphereMq = "WEBSPHERE_MQ";
}  // namespace

ExitPointType getExitPointType(const std::string& exitPointType) {
    for (const auto& known : kExitPointTypes) {
        if (exitPointType == known.first) {
            return known.second;
        }
    }
    // The empty text ends here too.
    return EXIT_OTHER;
}

// Independent of the table: "RABBITMQ" is a known type, yet gives false here.
bool isExitPointMessageBased(const std::string& exitPointType) {
    return exitPointType == kJms || exitPointType == kWebsphereMq;
}

}  // namespace agent
}  // namespace vln
