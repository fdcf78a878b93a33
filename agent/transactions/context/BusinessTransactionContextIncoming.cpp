/*
 * Books one inbound request's time, status and error counts under the caller it came from, on the
 * request's metric containers. The first method decides whether the request counts at all and
 * which caller id and component it is booked under, then passes the same caller id to the second,
 * which adds the cross-application figures. Both read the last link of upstreamCallChain_, and a
 * federated request takes its caller id from the business transaction instead of callerAppId.
 */
#include <string>

#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"

// A request that came from another application or account, or from a caller that resolves
// nothing itself, also counts among the calls into this tier from where it came.

namespace vln {
namespace agent {

void BusinessTransactionContext::reportIncomingCallMetrics(const RequestContainers& containers, std::int64_t timeTaken,
                                                           BusinessTransactionRuntime status, std::int64_t errorCount,
                                                           std::int64_t httpErrorCount) {
    // Both conditions must hold to skip the report: a caller with this application's own id still
    // counts when doNotSelfResolve_ is set.
    if (callerAppId == appAgentState_->agentIdentity->applicationId && !doNotSelfResolve_) {
        return;
    }
    std::int64_t caller = callerAppId;
    // Stays empty for a request that is neither federated nor has an upstream chain; the incoming
    // call is reported all the same.
    std::string callerComponent;
    if (federated) {
        caller = businessTransaction_->externalApplicationId();
        callerComponent = std::to_string(businessTransaction_->externalComponentId());
    } else if (!upstreamCallChain_.empty()) {
        callerComponent = upstreamCallChain_.back().component;
    }
    if (crossApp) {
        reportCrossAppMetricsForInboundCalls(containers, caller, timeTaken, errorCount);
    }
    containers.reportIncomingExitCallMetrics(caller, callerComponent, timeTaken, status, errorCount, httpErrorCount);
}

void BusinessTransactionContext::reportCrossAppMetricsForInboundCalls(const RequestContainers& containers,
                                                                      std::int64_t caller, std::int64_t timeTaken,
                                                                      std::int64_t errorCount) {
    // Calling back() on an empty chain is undefined, and without a last link there is no exit call
    // type to report under.
    if (upstreamCallChain_.empty()) {
        return;
    }
    const UpstreamCallChainLink& last = upstreamCallChain_.back();
    containers.reportCrossAppMetricsForInboundCalls(caller, last.exitCallType, timeTaken, errorCount);
    containers.reportCrossAppBTMetricsForInboundCalls(caller, last.component, callerBtId, businessTransaction_->btId(),
                                                      last.exitCallType, timeTaken, errorCount);
}

}  // namespace agent
}  // namespace vln
