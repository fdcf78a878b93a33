/*
 * Decides from an ordered list of naming rules whether a request is excluded or which business
 * transaction name it gets. getName hands each match rule to the custom or the auto-discovery
 * builder, and the first result marked as matched settles the outcome, so the order of the rules
 * is their priority. Both builders read the request through the same requestData_ function and
 * return an unmatched result to let the next rule try.
 */
#include "agent/transactions/BusinessTransactionNameGenerator.h"

#include <vector>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/Action.h"
#include "agent/transactions/BusinessTransactionNamer.h"
#include "agent/transactions/MatchCondition.h"
#include "agent/transactions/Segments.h"

namespace vln {
namespace agent {
namespace {

using velanor::pb::Config::HttpAutoDiscovery;
using velanor::pb::Config::Rule;
using velanor::pb::Config::TxCustomRule;
using velanor::pb::Config::TxMatchRule;

const char* const kGeneratorRequest = "REQUEST";
const char* const kGeneratorPath = "PATH";

const char* const kNoNamingConfig = "Excluding business transaction since naming config was not found";
const char* const kMatchCondition = "Match condition {%1%} successfully matched";
const char* const kExcludingByRule = "Excluding business transaction according to the rule ";
const char* const kUsingAutoRule = "using auto rule %1% to generate name";
const char* const kPropertyHasValue = "property %1%/%2% has value %3%";
const char* const kPropertyNotFound = "property %1%/%2% required by naming rule was not found";
const char* const kSkippingNoPath = "This naming rule will be skipped since path property was not found";
const char* const kNamingSucceeded = "naming succeeded with rule %1%, resulting in BT name %2%";
const char* const kEmptyName = "rule %1% matched, but resulted in empty name, skipping this rule";

// Path segments name the request unless the naming configuration takes the segments itself.
bool hasURISegments(const HttpAutoDiscovery& http) {
    return http.has_parturisegments() && !(http.has_namingconfiguration() && http.namingconfiguration().has_segments());
}

}  // namespace

BusinessTransactionNameGenerator::BusinessTransactionNameGenerator(const Logger& logger,
                                                                   RequestDataFunction requestData)
    : logger_(logger), requestData_(std::move(requestData)) {}

// The pair holds the exclusion flag first and the name second. A request is excluded with an empty
// name when there are no rules, when none matches, or when a matching custom rule says so.
std::pair<bool, std::string> BusinessTransactionNameGenerator::getName(const velanor::pb::Config::RuleArr* rules,
                                                                       const std::string& entryPointType) const {
    if (rules == nullptr) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kNoNamingConfig;
        return {true, std::string()};
    }
    for (const Rule& rule : rules->rules()) {
        if (rule.type() != Rule::TX_MATCH_RULE) {
            continue;
        }
        const RuleNamingResult result = rule.txmatchrule().type() == TxMatchRule::CUSTOM
                                            ? buildNameWithCustomRule(rule, entryPointType)
                                            : buildNameWithAutoDiscoveryRule(rule, entryPointType);
        // An excluding rule counts as matched too, so it ends the search before later rules can
        // name the request.
        if (result.matched) {
            return {result.excluded, result.name};
        }
    }
    return {true, std::string()};
}

// Applies only to the rule's own entry point type. The conditions are alternatives: one that
// matches is enough, and a rule without conditions never matches.
RuleNamingResult BusinessTransactionNameGenerator::buildNameWithCustomRule(const Rule& rule,
                                                                           const std::string& entryPointType) const {
    const TxCustomRule& custom = rule.txmatchrule().txcustomrule();
    if (custom.txentrypointtype() != entryPointType) {
        return {};
    }

    bool matched = false;
    std::string suffix;
    for (const auto& condition : custom.matchconditions()) {
        if (!naming::MatchCondition(logger_, condition, requestData_).matches()) {
            continue;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
            << boost::format(kMatchCondition) % condition.ShortDebugString();
        if (custom.type() == TxCustomRule::EXCLUDE) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << kExcludingByRule << rule.txmatchrule().ShortDebugString();
            // Matched and excluded are both set; an unmatched result would send getName on to the
            // next rule.
            return {true, true, std::string()};
        }
        matched = true;
        // Only the first action contributes a suffix, and actions(0) may be read only when the
        // list is not empty.
        if (!custom.actions().empty()) {
            suffix = naming::Action(logger_, custom.actions(0), requestData_).getName(entryPointType);
        }
    }

    if (!matched) {
        return {};
    }
    // A rule named Checkout with the suffix POST gives "Checkout.POST"; without a suffix the name
    // stays "Checkout".
    std::string name = rule.summary().name();
    if (!suffix.empty()) {
        name += "." + suffix;
    }
    return {true, false, name};
}

// Tries the enabled configurations of the entry point type in order until one yields a non-empty
// name. It never excludes: failing to find a name only leaves the rule unmatched.
RuleNamingResult BusinessTransactionNameGenerator::buildNameWithAutoDiscoveryRule(
    const Rule& rule, const std::string& entryPointType) const {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kUsingAutoRule) % rule.txmatchrule().ShortDebugString();

    for (const auto& config : rule.txmatchrule().txautodiscoveryrule().autodiscoveryconfigs()) {
        if (!config.discoveryenabled() || config.txentrypointtype() != entryPointType) {
            continue;
        }
        const HttpAutoDiscovery& http = config.httpautodiscovery();
        const bool segmentsName = hasURISegments(http);

        std::vector<naming::BusinessTransactionNamer::RequiredKey> requiredKeys;
        // The path is requested only when the name is built from it, so a configuration relying on
        // other properties alone does not fail for want of a path.
        if (segmentsName || http.usefulluri()) {
            requiredKeys.emplace_back(kGeneratorRequest, kGeneratorPath);
        }
        const naming::BusinessTransactionNamer namer(http.namingconfiguration());
        // getRequiredKeys adds the namer's own keys to the list the loop below fetches, and the
        // namer is used only if that call returns false. Without a naming configuration the call
        // is skipped and the list holds at most the path.
        const bool hasNamer = http.has_namingconfiguration() && !namer.getRequiredKeys(requiredKeys);

        naming::BusinessTransactionNamer::FoundValues found;
        bool missing = false;
        for (const auto& required : requiredKeys) {
            const std::string& category = required.first;
            const std::string& key = required.second;
            const auto data = requestData(requestData_, category.c_str(), key.c_str());
            const auto it = data.find(key);
            // An empty value counts as not found, just like an absent one.
            if (it != data.end() && !it->second.empty()) {
                found[key] = it->second;
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                    << boost::format(kPropertyHasValue) % category % key % loggableRequestValue(category, it->second);
            } else {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kPropertyNotFound) % category % key;
                missing = true;
            }
        }

        const auto path = found.find(kGeneratorPath);
        // A missing property is tolerated once the path is there: with the path found and another
        // key absent, the name is built from what was found. Without a path, one missing property
        // rules this configuration out; if nothing is missing, it goes on with an empty path.
        if (missing && path == found.end()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << kSkippingNoPath;
            continue;
        }
        const std::string pathValue = path == found.end() ? std::string() : path->second;

        std::string name;
        // The full URI takes precedence over segments when both are configured.
        if (http.usefulluri()) {
            name = pathValue;
        } else if (segmentsName) {
            name = naming::Segments(http.parturisegments()).getName(pathValue);
        }
        if (hasNamer) {
            const std::string part = namer.buildName(entryPointType, found);
            if (!part.empty()) {
                // The namer's part follows the path after a dot, "/shop/cart" and "GET" giving
                // "/shop/cart.GET", or forms the whole name when the path gave none.
                name = name.empty() ? part : name + "." + part;
            }
        }

        if (!name.empty()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
                << boost::format(kNamingSucceeded) % http.ShortDebugString() % name;
            return {true, false, name};
        }
        // An empty name does not end the search; the next configuration gets its turn.
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kEmptyName) % http.ShortDebugString();
    }
    return {};
}

}  // namespace agent
}  // namespace vln
