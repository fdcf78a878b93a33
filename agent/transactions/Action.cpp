/*
 * Builds a name from request data for an HTTP split action. getName asks a
 * BusinessTransactionNamer which category and key pairs it needs, fetches each through the
 * caller's request-data function, and lets the namer join the values only when none is missing.
 */
#include "agent/transactions/Action.h"

#include <vector>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransactionNamer.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

const char* const kRequiringKey = "requiring key %1%/%2% for naming";
const char* const kValueAssociated = "value associated with key is \"%1%\"";
const char* const kUnsatisfiable = "unsatisfiable action requiring %1% keys, only %2% keys found";

}  // namespace

Action::Action(const Logger& logger, const velanor::pb::Config::Action& action, const RequestDataFunction& requestData)
    : logger_(logger), action_(action), requestData_(requestData) {}

std::string Action::getName(const std::string& entryPointType) const {
    // Both the type and the nested message are checked, since the namer below is built from
    // httpsplitonreqdata.
    if (action_.type() != velanor::pb::Config::Action::HTTP_SPLIT || !action_.httpsplit().has_httpsplitonreqdata()) {
        return std::string();
    }
    const BusinessTransactionNamer namer(action_.httpsplit().httpsplitonreqdata());
    std::vector<BusinessTransactionNamer::RequiredKey> requiredKeys;
    namer.getRequiredKeys(requiredKeys);

    BusinessTransactionNamer::FoundValues found;
    for (const auto& required : requiredKeys) {
        const std::string& category = required.first;
        const std::string& key = required.second;
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kRequiringKey) % category % key;
        const auto data = requestData(requestData_, category.c_str(), key.c_str());
        const auto it = data.find(key);
        // Presence decides, not content: a key found with an empty value still counts as found.
        if (it != data.end()) {
            found[key] = it->second;
            // The value goes through loggableRequestValue with its category instead of being
            // logged directly.
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kValueAssociated) % loggableRequestValue(category, it->second);
        }
    }

    // All or nothing: with two required keys and one found, the result is the empty text, not a
    // partial name.
    if (found.size() == requiredKeys.size()) {
        return namer.buildName(entryPointType, found);
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kUnsatisfiable) % requiredKeys.size() % found.size();
    return std::string();
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
