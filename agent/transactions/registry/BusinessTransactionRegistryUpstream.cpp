/*
 * Handles requests that arrive from another tier, application or account. The header decides
 * whether this tier resolves the calling backend, and resolveFederatedContext marks the context
 * when the caller belongs to a befriended account. Its result then goes to addTrackedAppMetric,
 * which derives the keys and creates the metric containers in up to three maps, each with a size
 * limit. When calls are reported, the containers are looked up by those same keys, and a call
 * without a container is left out of these metrics.
 */
#include <mutex>
#include <string>

#include <boost/container_hash/hash.hpp>
#include <boost/format.hpp>

#include "agent/backends/CorrelationHeader.h"
#include "agent/backends/FederationManager.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/CrossAppBTInboundMetrics.h"
#include "agent/metrics/CrossAppMetrics.h"
#include "agent/metrics/TierIncomingExitCallMetrics.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

// The registry's side of calls that continue a request of another tier, application or account:
// whether this tier resolves the calling backend, and the containers of the calls that arrive.

namespace vln {
namespace agent {

namespace {

// The second marker takes one of the three kind names below, so one text serves all three maps.
const char* const kIncomingLimitReached =
    "Maximum of %1% %2% containers reached, later callers count only in the tier and transaction metrics";
const char* const kCrossAppKind = "cross-application inbound";
const char* const kCrossAppBTKind = "cross-application transaction inbound";
const char* const kTierIncomingKind = "tier incoming exit call";
const char* const kNotFederationFriend =
    "Not correlating transaction since account ids do not match. Local account id %1%, Remote account id %2%";
const char* const kFederatedPending =
    "Ignoring federated upstream transaction until all external meta-data entities have been registered";
const char* const kFederatedBt = "Federated BT %1%";

// One request from another application: its call and at most one error.
void reportInboundRequest(metrics::AppAgentMetrics& container, std::int64_t timeTakenMillis, std::int64_t errorCount) {
    container.reportCall(timeTakenMillis);
    // The count serves only as a yes or no: a request with 3 errors adds one failed call, while
    // the batch form below would add 3.
    if (errorCount > 0) {
        container.reportErrors(1);
    }
}

// A batch of them: all its calls and every error.
void reportInboundBatch(metrics::AppAgentMetrics& container, std::int64_t timeMillis, std::int64_t callCount,
                        std::int64_t errorCount) {
    container.reportCalls(timeMillis, callCount);
    if (errorCount > 0) {
        container.reportErrors(errorCount);
    }
}

}  // namespace

// Combines both parts of the key, since either alone is ambiguous: one application can call
// through several components, each with its own container.
std::size_t BusinessTransactionRegistry::TierIncomingExitCallMetricKeyHasher::operator()(
    const TierIncomingExitCallMetricKey& key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.upstreamId);
    boost::hash_combine(seed, key.upstreamText);
    return seed;
}

// Tells whether the backend the caller used should be resolved to this tier. That needs a backend
// id in the header, no veto from the caller, a call from outside the process and the same account.
bool BusinessTransactionRegistry::shouldSelfResolve(const CorrelationHeader& header) const {
    if (header.getSelfResolutionBackendId() == 0 || header.getDoNotSelfResolve() || header.getInProcess()) {
        return false;
    }
    const AgentIdentity& own = agentIdentity();
    const std::string& account = header.getSubHeader(CorrelationHeader::ACCOUNT_GUID);
    // The test for empty comes first so that a missing account in the header cannot match an own
    // account that is itself empty.
    if (account.empty() || account != own.accountGUID.text()) {
        return false;
    }
    const auto latest = header.getLatestToComponentId();
    switch (latest.second) {
        // The caller does not yet know where its backend leads, so there is always something to
        // resolve.
        case CorrelationHeader::UNRESOLVED_BACKEND:
            return true;
        // Already resolved to a tier, so only a different one needs correcting: on tier 12, a
        // latest hop of "12" gives false and "15" gives true.
        case CorrelationHeader::COMPONENT:
            return latest.first != std::to_string(own.componentId);
        // Here the text has one leading character before the application id, which is cut off
        // before comparing. In application 42, a text whose remainder is "42" gives false and "7"
        // gives true.
        case CorrelationHeader::APPLICATION:
            return latest.first.substr(1) != std::to_string(own.applicationId);
        default:
            return false;
    }
}

// Only calls from another application or account, or from a caller that resolves nothing,
// have containers of their own, and only when their last hop says how they came.
FederationManager::ExternalMetaData BusinessTransactionRegistry::resolveFederatedContext(
    const CorrelationHeader& header, const std::string& upstreamAccountGuid, BusinessTransactionContext& context,
    const TransactionPtr& transaction, const BtNameAndType& key) const {
    // The zeros are returned when the caller names no account, names the own one or is no
    // federation friend. Success shows in context.federated and not in the returned ids, because
    // later exits return ids as well.
    FederationManager::ExternalMetaData meta{0, 0, 0};
    const std::string& ownAccount = agentIdentity().accountGUID.text();
    if (upstreamAccountGuid.empty() || upstreamAccountGuid == ownAccount) {
        return meta;
    }
    FederationManager& federation = *agentState_.federationManager;
    if (!federation.isFederationFriend(upstreamAccountGuid)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kNotFederationFriend) % ownAccount % upstreamAccountGuid;
        return meta;
    }
    meta = federation.registerExternalMetaData(header);
    // A -1 in any of the three means that this entity is not registered yet. The request goes on
    // without being federated, and a later one tries again.
    if (meta.componentId == -1 || meta.applicationId == -1 || meta.accountId == -1) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kFederatedPending;
        return meta;
    }
    // The ids are known here but the backend is not resolved. It is scheduled for resolution and
    // this request stays unfederated; requests that arrive after the resolution get past this
    // point.
    if (!federation.isFederatedBackendResolved(header)) {
        federation.scheduleFederatedBackendForResolution(header);
        return meta;
    }
    // Set only after every check has passed, since addTrackedAppMetric relies on the federated
    // flag to use the external ids as its key.
    context.sameAccount = true;
    context.federated = true;
    transaction->setExternalIds(meta.componentId, meta.applicationId);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kFederatedBt) % key;
    return meta;
}

// Must run after resolveFederatedContext, whose flag and ids it reads. The chain must hold at
// least one link, because its last one is read without a test.
void BusinessTransactionRegistry::addTrackedAppMetric(BusinessTransactionContext& context,
                                                      const TransactionPtr& transaction, bool doNotResolve,
                                                      const FederationManager::ExternalMetaData& meta,
                                                      const std::vector<UpstreamCallChainLink>& chain) {
    // An ordinary call within the application returns here and creates no container; doNotResolve
    // alone is enough to go on.
    if (!context.crossApp && !context.federated && !doNotResolve) {
        return;
    }
    const UpstreamCallChainLink& last = chain.back();
    if (last.destination.empty() && last.exitCallType.empty()) {
        return;
    }
    using UpstreamAppType = metrics::TierIncomingExitCallMetrics::UpstreamAppType;
    // Starts from the caller's application id and the component named in the last hop, which suits
    // both the same application and another one in this account.
    std::int64_t upstreamId = context.callerAppId;
    std::string upstreamText = last.component;
    UpstreamAppType upstreamType = UpstreamAppType::SAME_APPLICATION;
    // Federation is tested before crossApp and wins if both are set. The external ids then form
    // the key: application 7 and component 12 give 7 and "12".
    if (context.federated) {
        upstreamId = meta.applicationId;
        upstreamText = std::to_string(meta.componentId);
        upstreamType = UpstreamAppType::FEDERATED_APPLICATION;
    } else if (context.crossApp) {
        upstreamType = UpstreamAppType::OTHER_APPLICATION;
    }
    {
        // The inner block releases the lock before the two calls below, which each take the same
        // lock exclusively for their own map.
        const std::lock_guard<StripedSharedMutex> lock(mutex_);
        createWithinLimit(
            tierIncomingExitCallMetrics_, {upstreamId, upstreamText}, kTierIncomingKind, tierIncomingLimitLogged_, [&] {
                return std::make_unique<metrics::TierIncomingExitCallMetrics>(
                    metricRegistry(), agentState_, upstreamType, last.exitCallType, upstreamId, upstreamText);
            });
    }
    // Calls from another application are counted twice more: per application and exit type, and
    // per pair of calling and called transaction.
    if (context.crossApp) {
        createCrossAppMetricsForInboundCallsIfNeeded(upstreamId, last.exitCallType);
        createCrossAppBTInboundMetricsIfNeeded(upstreamId, upstreamText, context.callerBtId, transaction->btId(),
                                               last.exitCallType);
    }
}

void BusinessTransactionRegistry::createCrossAppMetricsForInboundCallsIfNeeded(std::int64_t appId,
                                                                               const std::string& exitType) {
    // The key is the application id with the exit type. Reports must pass the same pair, or they
    // will not find this container.
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    createWithinLimit(crossAppMetrics_, {appId, exitType}, kCrossAppKind, crossAppLimitLogged_, [&] {
        return std::make_unique<metrics::CrossAppMetrics>(metricRegistry(), appId, exitType, false);
    });
}

// A transaction still without id gets its container on a request after its registration.
void BusinessTransactionRegistry::createCrossAppBTInboundMetricsIfNeeded(std::int64_t appId,
                                                                         const std::string& component,
                                                                         std::int64_t upstreamBtId, std::int64_t btId,
                                                                         const std::string& exitType) {
    if (btId <= 0) {
        return;
    }
    const std::lock_guard<StripedSharedMutex> lock(mutex_);
    // All five values form the key, so one calling transaction that reaches two transactions here,
    // or uses two exit types, takes up several places under the limit.
    createWithinLimit(crossAppBTInboundMetrics_, {appId, component, upstreamBtId, btId, exitType}, kCrossAppBTKind,
                      crossAppBTLimitLogged_, [&] {
                          return std::make_unique<metrics::CrossAppBTInboundMetrics>(
                              metricRegistry(), agentState_, appId, component, upstreamBtId, btId, exitType);
                      });
}

// Shared by the three maps. The caller must hold the lock exclusively, because the check for the
// key, the size test and the insertion have to act as one step.
template <class Map, class Create>
void BusinessTransactionRegistry::createWithinLimit(Map& map, const typename Map::key_type& key, const char* what,
                                                    bool& limitLogged, Create create) {
    // Tested before the limit, so a full map goes on serving the callers it already has and logs
    // nothing for them.
    if (map.count(key) != 0) {
        return;
    }
    if (map.size() >= kMaxIncomingCallContainers) {
        // Each map has its own flag, so the warning appears once per kind and not on every request
        // from a caller that was turned away.
        if (!limitLogged) {
            limitLogged = true;
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kIncomingLimitReached) % kMaxIncomingCallContainers % what;
        }
        return;
    }
    // The container is built only here, past both tests, so a duplicate or refused key never
    // constructs one or registers its metrics.
    map.emplace(key, create());
}

// Null when no container exists for the pair, be it that none was created or that the limit
// refused it. The map keeps ownership of what is returned.
metrics::CrossAppMetrics* BusinessTransactionRegistry::crossAppMetricsForInboundCalls(
    std::int64_t appId, const std::string& exitType) const {
    return findContainer(crossAppMetrics_, {appId, exitType});
}

metrics::CrossAppBTInboundMetrics* BusinessTransactionRegistry::crossAppBTInboundMetrics(
    std::int64_t appId, const std::string& component, std::int64_t upstreamBtId, std::int64_t btId,
    const std::string& exitType) const {
    return findContainer(crossAppBTInboundMetrics_, {appId, component, upstreamBtId, btId, exitType});
}

// For one finished request, where several errors count as one. Without a container the call is
// silently left out.
void BusinessTransactionRegistry::reportCrossAppMetricsForInboundCalls(std::int64_t appId, const std::string& exitType,
                                                                       std::int64_t timeTakenMillis,
                                                                       std::int64_t errorCount) const {
    if (metrics::CrossAppMetrics* container = crossAppMetricsForInboundCalls(appId, exitType)) {
        reportInboundRequest(*container, timeTakenMillis, errorCount);
    }
}

// For calls already summed up: the time is the total of all of them, and the error count is added
// in full, unlike in the form for one request.
void BusinessTransactionRegistry::reportAggregatedCrossAppMetricsForInboundCalls(std::int64_t appId,
                                                                                 const std::string& exitType,
                                                                                 std::int64_t timeMillis,
                                                                                 std::int64_t callCount,
                                                                                 std::int64_t errorCount) const {
    if (metrics::CrossAppMetrics* container = crossAppMetricsForInboundCalls(appId, exitType)) {
        reportInboundBatch(*container, timeMillis, callCount, errorCount);
    }
}

// The transaction id must be the one the container was created with. While the transaction has no
// positive id, no container exists and nothing is reported here.
void BusinessTransactionRegistry::reportCrossAppBTMetricsForInboundCalls(
    std::int64_t appId, const std::string& component, std::int64_t upstreamBtId, std::int64_t btId,
    const std::string& exitType, std::int64_t timeTakenMillis, std::int64_t errorCount) const {
    if (metrics::CrossAppBTInboundMetrics* container =
            crossAppBTInboundMetrics(appId, component, upstreamBtId, btId, exitType)) {
        reportInboundRequest(*container, timeTakenMillis, errorCount);
    }
}

void BusinessTransactionRegistry::reportAggregatedCrossAppBTMetricsForInboundCalls(
    std::int64_t appId, const std::string& component, std::int64_t upstreamBtId, std::int64_t btId,
    const std::string& exitType, std::int64_t timeMillis, std::int64_t callCount, std::int64_t errorCount) const {
    if (metrics::CrossAppBTInboundMetrics* container =
            crossAppBTInboundMetrics(appId, component, upstreamBtId, btId, exitType)) {
        reportInboundBatch(*container, timeMillis, callCount, errorCount);
    }
}

// The text must be built as in addTrackedAppMetric: the component of the last hop, or for a
// federated caller the external component id as text.
void BusinessTransactionRegistry::reportIncomingExitCallMetrics(
    std::int64_t upstreamId, const std::string& upstreamText, std::int64_t timeTakenMillis,
    BusinessTransactionRuntime runtime, std::int64_t errorCount, std::int64_t httpErrorCount) const {
    metrics::TierIncomingExitCallMetrics* container =
        findContainer(tierIncomingExitCallMetrics_, {upstreamId, upstreamText});
    if (container != nullptr) {
        reportTierMetrics(*container, timeTakenMillis, runtime, errorCount, httpErrorCount);
    }
}

void BusinessTransactionRegistry::reportAggregatedIncomingExitCallMetrics(
    std::int64_t upstreamId, const std::string& upstreamText, std::int64_t timeMillis, std::int64_t callCount,
    std::int64_t errorCount, std::int64_t httpErrorCount) const {
    metrics::TierIncomingExitCallMetrics* container =
        findContainer(tierIncomingExitCallMetrics_, {upstreamId, upstreamText});
    if (container == nullptr) {
        return;
    }
    // The shared helper covers calls and errors but not HTTP errors, which the container takes
    // separately below. The two counts are independent: 10 calls with 2 errors and 1 HTTP error
    // are reported as exactly those three figures.
    reportInboundBatch(*container, timeMillis, callCount, errorCount);
    if (httpErrorCount > 0) {
        container->reportHttpErrors(httpErrorCount);
    }
}

}  // namespace agent
}  // namespace vln
