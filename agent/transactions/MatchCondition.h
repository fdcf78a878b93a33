#pragma once

#include <string>

#include "Config.pb.h"
#include "agent/core/Logger.h"
#include "agent/transactions/RequestDataFunction.h"

namespace vln {
namespace agent {
namespace naming {

// Tests one of a custom naming rule's match conditions against the current request. Only
// HTTP conditions are evaluated; a view over the controller's message and the caller's
// request-data function, both of which must outlive it.
class MatchCondition {
public:
    MatchCondition(const Logger& logger, const velanor::pb::Config::MatchCondition& condition,
                   const RequestDataFunction& requestData);

    bool matches() const;
    // Every present criterion must hold; a condition with no criterion never matches.
    bool matchesHttpCondition() const;
    // Every entry must be satisfied by at least one of the request's pairs of the category.
    bool matchKeyValuePairs(const google::protobuf::RepeatedPtrField<velanor::pb::Config::NameValueMatch>& matches,
                            const std::string& category, bool foldCase) const;

private:
    const Logger& logger_;
    const velanor::pb::Config::MatchCondition& condition_;
    const RequestDataFunction& requestData_;
};

}  // namespace naming
}  // namespace agent
}  // namespace vln
