/*
 * Decides which requests take part in end-user monitoring and hands out the GUIDs for those that
 * do. A request is tested against the exclude rules first and the include rules second, and each
 * test asks the host for the path and perhaps the method through the request data function. The
 * configuration is a private copy, replaced as a whole by updateConfig. No answer of the host is
 * kept from one rule to the next.
 */
#include "agent/transactions/EumManager.h"

#include <boost/format.hpp>

#include "DTOProtocolBuffers.pb.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/StringMatcher.h"

namespace vln {
namespace agent {

namespace {

const char* const kEumRequestString = "REQUEST";
const char* const kEumMethodString = "METHOD";
const char* const kEumPathString = "PATH";

const char* const kExcludeRule = "Exclude rule is %1%";
const char* const kIncludeRule = "Include rule is %1%";

const bool kKeepCase = false;

// One property of the current request, empty when the host has none.
std::string eumRequestProperty(const RequestDataFunction& requestData, const char* key) {
    const std::unordered_map<std::string, std::string> values = agent::requestData(requestData, kEumRequestString, key);
    // The host may answer without the key asked for, so the lookup must not assume it is there.
    const auto found = values.find(key);
    return found == values.end() ? std::string() : found->second;
}

}  // namespace

// Starts with an empty configuration holding protobuf's defaults, so the other methods can use the
// pointer without a null check before the first update.
EumManager::EumManager(const AppAgentState& state)
    : Loggable(state.logger),
      clientRequestGuidPrefix_(state.generateGuid()),
      eumConfiguration_(std::make_unique<EUMConfiguration>()) {}

// Defined here because the header only declares EUMConfiguration, and the unique_ptr needs the
// complete type to delete it.
EumManager::~EumManager() = default;

bool EumManager::updateConfig(const EUMConfiguration& configuration) {
    // Must be compared before the copy replaces the old configuration. New rules or a new account
    // name alone are taken over but return false.
    const bool changed = configuration.enabled() != eumConfiguration_->enabled();
    eumConfiguration_ = std::make_unique<EUMConfiguration>(configuration);
    return changed;
}

bool EumManager::isEnabled() const { return eumConfiguration_->enabled(); }

// The reference points into the current configuration and dangles once updateConfig replaces it.
const std::string& EumManager::globalAccountName() const { return eumConfiguration_->globalaccountname(); }

// While EUM is off the rules are skipped, so the host is not asked for anything.
bool EumManager::enabledForTransaction(const RequestDataFunction& requestData) const {
    return isEnabled() && matchRules(requestData);
}

bool EumManager::matchRules(const RequestDataFunction& requestData) const {
    for (const auto& rule : eumConfiguration_->btexcluderules()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kExcludeRule) % rule.ShortDebugString();
        // An exclude match is final: a request that an include rule matches as well still stays
        // out.
        if (hasMatch(rule, requestData)) {
            return false;
        }
    }
    if (eumConfiguration_->btincluderules_size() == 0) {
        return true;
    }
    // Include rules name the requests that take part: a request none of them matches does not.
    for (const auto& rule : eumConfiguration_->btincluderules()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kIncludeRule) % rule.ShortDebugString();
        if (hasMatch(rule, requestData)) {
            return true;
        }
    }
    return false;
}

std::string EumManager::nextClientRequestGuid() {
    // fetch_add returns the count before the addition, so the first GUID ends in 1, and two
    // threads calling at once get different numbers.
    return clientRequestGuidPrefix_ + std::to_string(clientRequestGuidCounter_.fetch_add(1) + 1);
}

bool EumManager::hasMatch(const com::orrisant::ee::dto::pb::ServletMatchRule& rule,
                          const RequestDataFunction& requestData) const {
    // A rule lacking either part matches nothing. As an exclude rule it has no effect, but as the
    // only include rule it keeps every request out, because the list is then not empty.
    if (!rule.has_httpmethod() || !rule.has_uri()) {
        return false;
    }
    const std::string path = eumRequestProperty(requestData, kEumPathString);
    if (path.empty() || !naming::StringMatcher(logger()).matches(path, rule.uri(), kKeepCase)) {
        return false;
    }
    // Asked for only once the path has matched, which spares the host a call for most rules that
    // fail. The comparison is exact, so "get" does not match a rule for "GET".
    const std::string method = eumRequestProperty(requestData, kEumMethodString);
    return !method.empty() && method == rule.httpmethod();
}

}  // namespace agent
}  // namespace vln
