#include "agent/transactions/BusinessTransaction.h"

#include <vector>

#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/core/AppAgentState.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"

// The operations of a transaction that read a request context or an exit call. Apart from the
// rest, so that only code that has contexts links against the context's definitions.

namespace vln {
namespace agent {

namespace {

// How the context's request reached the transaction, on the thread of the add id.
BTMetricKey metricKeyOf(const BusinessTransactionContext& context, std::int64_t threadAddId) {
    BTMetricKey key;
    key.upstreamAppId = context.callerAppId;
    key.isContinuing = context.sameAccount;
    key.isCrossApp = context.crossApp;
    key.isFederated = context.federated;
    key.upstreamCallChain = context.upstreamCallChain();
    key.threadAddId = threadAddId;
    return key;
}

}  // namespace

// Nearly every request comes from no particular origin and reports on its own thread: it goes
// straight to the container of the default key, without making or comparing keys.
void BusinessTransaction::reportMetrics(const BusinessTransactionContext& context, std::int64_t timeTakenMillis,
                                        BusinessTransactionRuntime status, std::int64_t errorCount,
                                        std::int64_t threadAddId) {
    constexpr std::int64_t kNone = -1;
    if (context.callerAppId == kNone && !context.sameAccount && !context.crossApp && !context.federated &&
        context.upstreamCallChain().empty() && threadAddId == kNone) {
        withoutOriginMetrics().reportRequest(timeTakenMillis, status, errorCount != 0, false);
        return;
    }
    reportMetrics(metricKeyOf(context, threadAddId), timeTakenMillis, status, errorCount);
}

// A batch reports its calls and every error, and no runtime status, as the batches of calls from
// other applications and to backends do.
void BusinessTransaction::reportAggregatedMetrics(const BusinessTransactionContext& context, std::int64_t callCount,
                                                  std::int64_t timeMillis, std::int64_t errorCount) {
    const auto report = [&](const BTMetricKey& key) {
        metrics::BTMetrics& container = getOrCreateBTMetrics(key);
        container.reportCalls(timeMillis, callCount);
        if (errorCount > 0) {
            container.reportErrors(errorCount);
        }
    };
    const BTMetricKey key = metricKeyOf(context, kNoThreadAddId);
    report(key);
    if (key.isCrossApp || key.isFederated) {
        report(BTMetricKey());
    }
}

// After the first exit call of a calling situation its containers are there: nearly every
// call finds them without the backend registry's lock or the exclusive hold.
void BusinessTransaction::addBackendCall(Backend& backend, metrics::ExitCallCustomMetricCategory category,
                                         const BusinessTransactionContext& context, std::int64_t threadAddId) {
    // A call from another application or account keeps its chain out of the metric path, which
    // is then the path of the calls without upstream: it shares their containers, and its
    // reports, finding no container of its chain, go to them.
    static const std::vector<UpstreamCallChainLink> kWithoutUpstream;
    const bool withCallChain = !context.crossApp && !context.federated;
    const std::vector<UpstreamCallChainLink>& chain = withCallChain ? context.upstreamCallChain() : kWithoutUpstream;
    if (hasBackendCallMetrics(backend, category, chain, withCallChain, threadAddId)) {
        return;
    }
    CalledBackend called{backend, false, std::string()};
    {
        const auto readLock = context.appAgentState().backendRegistry->readLock();
        called.hasBackendId = backend.hasBackendId();
        called.displayName = backend.displayName();
    }
    addBackendCall(called, category, chain, withCallChain, threadAddId);
}

void BusinessTransaction::addBackendCall(const ExitCall& exitCall, const BusinessTransactionContext& context) {
    addBackendCall(*exitCall.backend(), exitCall.category(), context, exitCall.addId());
}

}  // namespace agent
}  // namespace vln
