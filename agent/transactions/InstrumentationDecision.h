#pragma once

#include <string>
#include <utility>

#include "agent/transactions/InstrumentationMethodBase.h"

namespace velanor {
namespace pb {
namespace Config {
class MatchCondition;
class RuleArr;
}  // namespace Config
}  // namespace pb
}  // namespace velanor

namespace vln {
namespace agent {

class Logger;

// Decides whether a method the host offers is instrumented as the entry of a transaction, by
// the controller's custom rules of that entry point type that match on class and method. The
// first matching condition of the ordered rules decides: an include rule answers true with the
// rule's name, an exclude rule false. Built for one decision.
class InstrumentationDecision {
public:
    explicit InstrumentationDecision(const Logger& logger);

    // rules: none while the controller has sent none.
    std::pair<bool, std::string> shouldInstrument(const velanor::pb::Config::RuleArr* rules,
                                                  const std::string& entryPointType,
                                                  const InstrumentationMethodBase& method) const;

private:
    bool matches(const velanor::pb::Config::MatchCondition& condition, const InstrumentationMethodBase& method) const;

    const Logger& logger_;
};

}  // namespace agent
}  // namespace vln
