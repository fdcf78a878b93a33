#include "agent/transactions/Action.h"

#include <vector>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BusinessTransactionNamer.h"

namespace vln {
namespace agent {
namespace naming {
namespace {

const char* const kRequiringKey = "requiring key ";
const char* const kForNaming = " for naming";
const char* const kValueAssociated = "value associated with key is \"%1%\"";
const char* const kUnsatisfiable = "unsatisfiable action requiring ";
const char* const kOnly = " keys, only ";
const char* const kKeysFound = " keys found";

}  // namespace

Action::Action(const Logger& logger, const velanor::pb::Config::Action& action, const RequestDataFunction& requestData)
    : logger_(logger), action_(action), requestData_(requestData) {}

std::string Action::getName(const std::string& entryPointType) const {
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
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kRequiringKey << category << "/" << key << kForNaming;
        const auto data = requestData(requestData_, category.c_str(), key.c_str());
        const auto it = data.find(key);
        if (it != data.end()) {
            found[key] = it->second;
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kValueAssociated) % loggableRequestValue(category, it->second);
        }
    }

    if (found.size() == requiredKeys.size()) {
        return namer.buildName(entryPointType, found);
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << kUnsatisfiable << requiredKeys.size() << kOnly << found.size() << kKeysFound;
    return std::string();
}

}  // namespace naming
}  // namespace agent
}  // namespace vln
