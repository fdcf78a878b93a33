#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/core/Loggable.h"

namespace vln {
namespace agent {

class AppAgentState;
class BusinessTransactionContext;

// The end-user-monitoring fields of one request, from which the SDK builds the cookie of the
// application's response: the transaction id, a client request GUID, the transaction's average
// response time, and whether the request is snapshotted, had errors, and the global account.
class EumCookieBuilder : private Loggable {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;

    explicit EumCookieBuilder(AppAgentState& state);

    // Appends the fields, long or one-letter names, in their fixed order; none for a request not
    // taking part in EUM or whose transaction has no id yet. Each call draws a new client
    // request GUID, which the request keeps for its snapshot and analytics record.
    void build(BusinessTransactionContext& context, bool shortNames, Fields& fields) const;

private:
    AppAgentState& state_;
};

// The average response time as the cookie carries it: rounded to a whole number, at most six
// significant digits, exponent notation from 1000000 on.
std::string eumAverageResponseTime(double averageMillis);

}  // namespace agent
}  // namespace vln
