#pragma once

#include <string>
#include <utility>

#include "Config.pb.h"
#include "agent/core/Logger.h"
#include "agent/transactions/RequestDataFunction.h"

namespace vln {
namespace agent {

// What one rule made of a request: whether it decided it, and if so whether it excludes it
// or under which name it is monitored.
struct RuleNamingResult {
    bool matched = false;
    bool excluded = false;
    std::string name;
};

// Names the business transaction of one request from the controller's ordered detection
// rules, asking the host for the request properties the rules need. Built for one request;
// it keeps no state between calls and caches nothing.
class BusinessTransactionNameGenerator {
public:
    BusinessTransactionNameGenerator(const Logger& logger, RequestDataFunction requestData);

    // (excluded, name): the first rule that decides the request wins; with no rules, or
    // when no rule decides, the request is excluded with the empty name.
    std::pair<bool, std::string> getName(const velanor::pb::Config::RuleArr* rules,
                                         const std::string& entryPointType) const;

    RuleNamingResult buildNameWithCustomRule(const velanor::pb::Config::Rule& rule,
                                             const std::string& entryPointType) const;
    RuleNamingResult buildNameWithAutoDiscoveryRule(const velanor::pb::Config::Rule& rule,
                                                    const std::string& entryPointType) const;

private:
    const Logger& logger_;
    const RequestDataFunction requestData_;
};

}  // namespace agent
}  // namespace vln
