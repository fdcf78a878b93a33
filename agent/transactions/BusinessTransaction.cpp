/*
 * Keeps one business transaction's record and the metric containers its finished requests and exit
 * calls report into. Containers are made on demand, per way of reaching the transaction and per
 * calling situation of each backend, and both kinds are capped, with the surplus counted in less
 * specific containers. Controller updates replace the record, thresholds and percentile
 * configuration and are passed on to the request containers. mutex_ guards the record and the
 * request containers, exitCallsMutex_ the exit-call containers. An exit-call situation must go
 * through addBackendCall before reportExitCall can find a container for it.
 */
#include "agent/transactions/BusinessTransaction.h"

#include <algorithm>
#include <utility>

#include <boost/format.hpp>

#include "agent/backends/Backend.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/ExitCallMetrics.h"

namespace vln {
namespace agent {

namespace {

const std::string kDefaultTransactioName = "_VELANOR_DEFAULT_TX_";

const char* const kDevModeChanged = "Dev mode for btID %1% changed from %2% to %3%";
const char* const kWillUseThresholds = "BT %1% will use thresholds %2%";
const char* const kWillUseSnapshotPolicy = "BT %1% will now use snapshot policy: %2%";
const char* const kUsingId = "Using id %1% for continuing transaction %2%";
const char* const kHasExitCall = "Business transaction %1% has exit call to backend %2%";
const char* const kProcessSnapshotCalls =
    "business transaction %1% was called %2% times (total time=%3%ms) during process snapshot";
const char* const kAddingCustomMetric =
    "Adding custom exit call metric of type '%1%' to exit call %2% for business transaction %3%";

// The header's update state once it has been taken over for a transaction of this application.
constexpr unsigned kUpdatedForThisApplication = 1;

// A request with errors counts as one error, however many it had.
void reportRequest(metrics::BTMetrics& container, std::int64_t timeTakenMillis, BusinessTransactionRuntime status,
                   std::int64_t errorCount) {
    container.reportRequest(timeTakenMillis, status, errorCount != 0, false);
}

// Without a chain the flag that puts it into the metric path makes no difference to the path:
// such situations share their containers.
bool sameSituation(const BusinessTransaction::BackendCallMetrics& entry,
                   const std::vector<UpstreamCallChainLink>& upstreamCallChain, bool withCallChain,
                   std::int64_t threadAddId) {
    return entry.upstreamCallChain == upstreamCallChain &&
           (entry.withCallChain == withCallChain || upstreamCallChain.empty()) && entry.threadAddId == threadAddId;
}

// The chain of a request without upstream, whose exit-call containers also take the calls of
// chains beyond the cap.
const std::vector<UpstreamCallChainLink> kNoChain;

// How a request of no particular origin, on its own thread, reaches the transaction.
const BTMetricKey kWithoutOrigin;

// Which exit-call containers a calling situation of a backend has.
struct SituationContainers {
    bool ofCategory = false;
    bool withoutCategory = false;
};

}  // namespace

// The record must not be null. The shared texts are read from dto_, not from the moved-from
// parameter, so dto_ has to stay declared before them in the class: members are initialized in
// declaration order.
BusinessTransaction::BusinessTransaction(const AgentState& state, std::unique_ptr<DTO> dto, bool registrationPending)
    : logger_(state.logger),
      agentState_(state),
      dto_(std::move(dto)),
      sharedName_(dto_->internalname()),
      sharedEntryPointType_(dto_->entrypointtype()),
      thresholds_(state.logger),
      snapshotInfo_(std::make_unique<SnapshotInfo>(state.logger)),
      registrationPending_(registrationPending) {
    publishId();
}

// The backends are listed under the links mutex, so that a backend going on another thread
// meanwhile either is still listed and whole, or has already dropped its containers here.
BusinessTransaction::~BusinessTransaction() {
    Backend::forgetCaller(*this, [this] {
        std::vector<Backend*> called;
        const StripedSharedLock lock(exitCallsMutex_);
        for (const auto& entry : exitCallMetrics_) {
            // The backend was handed over mutable when its first container was made.
            Backend* backend = const_cast<Backend*>(entry.first);
            // The map holds one entry per calling situation, so a backend called with three
            // different chains appears three times here but may be listed only once.
            if (std::find(called.begin(), called.end(), backend) == called.end()) {
                called.push_back(backend);
            }
        }
        return called;
    });
}

const std::string& BusinessTransaction::getDefaultTransactionName() { return kDefaultTransactioName; }

// The id sits four record layers deep; a missing layer means no id. The id is stored before
// the flag, so a reader that sees the flag sees the id.
void BusinessTransaction::publishId() {
    const bool present = dto_->has_parent() && dto_->parent().has_parent() && dto_->parent().parent().has_parent() &&
                         dto_->parent().parent().parent().has_parent() &&
                         dto_->parent().parent().parent().parent().has_id();
    id_.store(present ? dto_->parent().parent().parent().parent().id() : 0);
    hasId_.store(present);
}

void BusinessTransaction::onStateUpdate(std::unique_ptr<DTO> dto, TransactionState state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    dto_ = std::move(dto);
    // Each shared text is replaced only when the new record really changes it; an update with
    // equal text keeps the present object.
    if (sharedName_.text() != dto_->internalname()) {
        sharedName_ = SharedText(dto_->internalname());
    }
    if (sharedEntryPointType_.text() != dto_->entrypointtype()) {
        sharedEntryPointType_ = SharedText(dto_->entrypointtype());
    }
    publishId();
    setState(state);
    // Runs after publishId and setState, because the containers register only once the transaction
    // has its id. With mutex_ held, a container made on another thread is either already in the
    // map and told here, or made later and sees REGISTERED for itself.
    if (state == REGISTERED) {
        for (const auto& entry : btMetrics_) {
            entry.second->onBTRegistered();
        }
    }
}

bool BusinessTransaction::updateDTO(const CorrelationHeader& header) {
    // Requests of a transaction that already has its id leave here without taking the mutex. An id
    // is accepted only from a header that has sub-headers, is not disabled and was taken over for
    // this application.
    if (header.getSubHeaders().empty() || header.isDisabled() ||
        header.getUpdateState() != kUpdatedForThisApplication || hasBtId()) {
        return false;
    }
    const std::int64_t id = header.getBTId();
    if (id <= 0) {
        return false;
    }
    {
        // Two requests may bring the id at once; the first one gives it.
        const std::lock_guard<std::mutex> lock(mutex_);
        if (hasBtId()) {
            return false;
        }
        // The mutable accessors create whichever of the four parent layers the record lacks, so
        // the id can be set on a record that came without them.
        dto_->mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(id);
        publishId();
        registrationPending_.store(false);
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE) << boost::format(kUsingId) % id % name();
    return true;
}

void BusinessTransaction::updateDataGathererIds(const google::protobuf::RepeatedField<std::int64_t>& ids) {
    dataGathererIds_.assign(ids.begin(), ids.end());
}

void BusinessTransaction::updateDevMode(const google::protobuf::RepeatedField<std::int64_t>& nodeIds,
                                        std::int64_t nodeId) {
    const bool enabled = std::find(nodeIds.begin(), nodeIds.end(), nodeId) != nodeIds.end();
    // Only a change is logged and stored; an update that leaves this node's membership in the list
    // as it was ends here.
    if (enabled == devMode_) {
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kDevModeChanged) % btId() % (devMode_ ? 1 : 0) % (enabled ? 1 : 0);
    devMode_ = enabled;
}

void BusinessTransaction::setExternalIds(std::int64_t componentId, std::int64_t applicationId) {
    externalComponentId_.store(componentId);
    externalApplicationId_.store(applicationId);
}

bool BusinessTransaction::updateSnapshotPolicy(const com::orrisant::ee::dto::pb::SnapshotCollectionPolicy& policy) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kWillUseSnapshotPolicy) % name() % policy.ShortDebugString();
    SnapshotPolicy& current = snapshotInfo_->policy();
    // The old setting has to be read before updatePolicy overwrites it. The result is true only
    // for a switch from on to off; a policy that was already off, or is just being switched on,
    // gives false.
    const bool occurrenceSwitchedOff =
        !policy.occurancesnapshotcollectionenabled() && current.occurrenceSnapshotsEnabled();
    current.updatePolicy(policy);
    return occurrenceSwitchedOff;
}

void BusinessTransaction::updateThresholds(const com::orrisant::ee::dto::pb::BTRequestThresholds& thresholds) {
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::TRACE)
        << boost::format(kWillUseThresholds) % name() % thresholds.ShortDebugString();
    const std::lock_guard<std::mutex> lock(mutex_);
    thresholds_.update(thresholds);
    // The configuration is kept as well as handed to the present containers, since
    // getOrCreateBTMetricsLocked gives it to those made later. Thresholds that bring no percentile
    // configuration leave the previous one in force.
    if (thresholds.has_percentileconfig()) {
        percentileConfig_ =
            std::make_unique<com::orrisant::ee::dto::pb::PercentileConfiguration>(thresholds.percentileconfig());
        for (const auto& entry : btMetrics_) {
            entry.second->updatePercentileConfig(*percentileConfig_);
        }
    }
}

void BusinessTransaction::calculateThresholds() {
    const std::lock_guard<std::mutex> lock(mutex_);
    thresholds_.calculateThresholds();
}

// The sample counts only at the minute's update of the thresholds, so the status may be read
// apart from it.
BusinessTransactionRuntime BusinessTransaction::reportAverageAggregatorMetrics(std::int64_t timeTakenMillis) {
    thresholds_.addSample(timeTakenMillis);
    return thresholds_.runtimeStatus(timeTakenMillis);
}

void BusinessTransaction::countProcessSnapshotCall(std::int64_t timeTakenMillis) {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++processSnapshotCalls_;
    processSnapshotTotalMillis_ += timeTakenMillis;
}

bool BusinessTransaction::populateProcessSnapshotBTData(com::orrisant::ee::dto::pb::ProcessSnapshotBTCalls& calls) {
    std::int64_t count = 0;
    std::int64_t total = 0;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Both figures are taken and zeroed under one lock, so a call counted meanwhile goes whole
        // into this result or whole into the next, and the average never mixes a count with
        // another moment's total.
        count = std::exchange(processSnapshotCalls_, 0);
        total = std::exchange(processSnapshotTotalMillis_, 0);
    }
    // Without calls the message is left untouched, and the division below never sees a zero count.
    if (count == 0) {
        return false;
    }
    calls.set_btid(btId());
    calls.set_count(count);
    // Integer division: 3 calls taking 10 ms in total give an average of 3 ms.
    calls.set_avgresptime(total / count);
    calls.set_totaltime(total);
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kProcessSnapshotCalls) % name() % count % total;
    return true;
}

BusinessTransactionRuntime BusinessTransaction::getTransactionRuntimeStatus(std::int64_t timeTakenMillis) const {
    return thresholds_.runtimeStatus(timeTakenMillis);
}

const char* BusinessTransaction::getTransactionRuntimeStatusText(std::int64_t timeTakenMillis) const {
    return runtimeStatusText(getTransactionRuntimeStatus(timeTakenMillis));
}

// The container of no origin is published once and never replaced, so it needs no lock.
metrics::BTMetrics& BusinessTransaction::getOrCreateBTMetrics(const BTMetricKey& key) {
    if (key == kWithoutOrigin) {
        return withoutOriginMetrics();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateBTMetricsLocked(key);
}

metrics::BTMetrics& BusinessTransaction::withoutOriginMetrics() {
    // Null only until the first such container is made. Two threads may both see null; they then
    // meet at the mutex, where the second finds the first one's container in the map.
    metrics::BTMetrics* const published = withoutOriginMetrics_.load();
    if (published != nullptr) {
        return *published;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateBTMetricsLocked(kWithoutOrigin);
}

// The ways of reaching a transaction come from callers' headers, so their number is capped;
// beyond it a request counts among the transaction's requests of unspecified origin. Ways that
// make one metric path share its container.
metrics::BTMetrics& BusinessTransaction::getOrCreateBTMetricsLocked(const BTMetricKey& way) {
    const BTMetricKey key = metrics::BTMetrics::pathKey(way);
    const auto found = btMetrics_.find(key);
    if (found != btMetrics_.end()) {
        return *found->second;
    }
    // The cap applies only to keys not yet in the map. At the cap, a new way with threadAddId 7 is
    // sent to the key that has nothing set but threadAddId 7. That key is made even when the map
    // is full, which ends the recursion and gives every request a container.
    if (btMetrics_.size() >= kMaxBTMetricKeys) {
        BTMetricKey unspecifiedOrigin;
        unspecifiedOrigin.threadAddId = way.threadAddId;
        if (key != unspecifiedOrigin) {
            return getOrCreateBTMetricsLocked(unspecifiedOrigin);
        }
    }
    // The container traces the way that made it; its path is the one every way of its key makes.
    auto created = std::make_unique<metrics::BTMetrics>(*this, way);
    if (percentileConfig_) {
        created->updatePercentileConfig(*percentileConfig_);
    }
    // retireMetrics sets the flag before it takes mutex_, so a container made concurrently is
    // either seen by its loop or finds the flag set here.
    if (retired_.load()) {
        created->retire();
    }
    metrics::BTMetrics& container = *btMetrics_.emplace(key, std::move(created)).first->second;
    if (state() == REGISTERED) {
        container.onBTRegistered();
    }
    // Published last, once the container has its configuration, retirement and registration,
    // because readers of this pointer take no lock and must not meet it half set up.
    if (key == kWithoutOrigin) {
        withoutOriginMetrics_.store(&container);
    }
    return container;
}

void BusinessTransaction::reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis, std::int64_t errorCount) {
    // Only reads the status; unlike reportAverageAggregatorMetrics it adds no sample to the
    // thresholds.
    reportMetrics(key, timeTakenMillis, thresholds_.runtimeStatus(timeTakenMillis), errorCount);
}

void BusinessTransaction::reportMetrics(const BTMetricKey& key, std::int64_t timeTakenMillis,
                                        BusinessTransactionRuntime status, std::int64_t errorCount) {
    metrics::BTMetrics& origin = getOrCreateBTMetrics(key);
    reportRequest(origin, timeTakenMillis, status, errorCount);
    // A request from another application is counted twice on purpose: under its origin and under
    // the unspecified origin of the same thread. A cross-application request of 120 ms with 2
    // errors adds one call of 120 ms and one error to each. The status is passed in, so both
    // containers get the same one.
    if (key.isCrossApp || key.isFederated) {
        BTMetricKey unspecifiedOrigin;
        unspecifiedOrigin.threadAddId = key.threadAddId;
        metrics::BTMetrics& unspecified = getOrCreateBTMetrics(unspecifiedOrigin);
        // An origin beyond the cap already counts as unspecified, and only once.
        if (&unspecified != &origin) {
            reportRequest(unspecified, timeTakenMillis, status, errorCount);
        }
    }
}

std::unique_ptr<metrics::ExitCallMetrics> BusinessTransaction::makeExitCallMetrics(
    const Backend& backend, const BackendCallMetrics& situation) const {
    auto made = std::make_unique<metrics::ExitCallMetrics>(*agentState_.metricRegistry, agentState_, situation.category,
                                                           backend, *this, situation.upstreamCallChain,
                                                           situation.withCallChain, situation.threadAddId);
    // Pairs with retireMetrics, which sets the flag before walking the map: a container made after
    // that walk is retired here instead.
    if (retired_.load()) {
        made->retire();
    }
    return made;
}

bool BusinessTransaction::hasExitCallChainLocked(const std::vector<UpstreamCallChainLink>& upstreamCallChain) const {
    return upstreamCallChain.empty() ||
           std::find(exitCallChains_.begin(), exitCallChains_.end(), upstreamCallChain) != exitCallChains_.end();
}

bool BusinessTransaction::admitExitCallChainLocked(const std::vector<UpstreamCallChainLink>& upstreamCallChain) {
    if (hasExitCallChainLocked(upstreamCallChain)) {
        return true;
    }
    // The cap counts distinct chains over the whole transaction, not per backend: a chain admitted
    // for one backend is already admitted for the next. The empty chain takes no place. Removing a
    // backend's containers does not give a chain's place back.
    if (exitCallChains_.size() >= kMaxExitCallChains) {
        return false;
    }
    exitCallChains_.push_back(upstreamCallChain);
    return true;
}

// A chain beyond the cap calls as a request without upstream does, so that its calls land in
// the plain containers, which already have the plain metric path.
void BusinessTransaction::addBackendCall(const CalledBackend& called, metrics::ExitCallCustomMetricCategory category,
                                         const std::vector<UpstreamCallChainLink>& callerChain,
                                         bool callerWithCallChain, std::int64_t threadAddId) {
    Backend& backend = called.backend;
    using Category = metrics::ExitCallCustomMetricCategory;
    bool firstCallToBackend = false;
    {
        const std::lock_guard<StripedSharedMutex> lock(exitCallsMutex_);
        const auto range = exitCallMetrics_.equal_range(&backend);
        // Must be decided before the emplaces below, which give the backend its first entry.
        firstCallToBackend = range.first == range.second;
        const auto containersOf = [&](const std::vector<UpstreamCallChainLink>& chain, bool withChain) {
            SituationContainers found;
            for (auto it = range.first; it != range.second; ++it) {
                if (sameSituation(it->second, chain, withChain, threadAddId)) {
                    found.ofCategory = found.ofCategory || it->second.category == category;
                    found.withoutCategory = found.withoutCategory || it->second.category == Category::NONE;
                }
            }
            return found;
        };
        const std::vector<UpstreamCallChainLink>* upstreamCallChain = &callerChain;
        bool withCallChain = callerWithCallChain;
        SituationContainers found = containersOf(callerChain, callerWithCallChain);
        // Only a situation without containers may be new to the cap.
        if (!found.withoutCategory && !admitExitCallChainLocked(callerChain)) {
            upstreamCallChain = &kNoChain;
            withCallChain = true;
            found = containersOf(kNoChain, true);
        }
        if (found.ofCategory) {
            return;
        }
        // The container without category comes first for each situation, so its presence also
        // shows that the chain was admitted earlier. A first call of a category other than NONE to
        // a backend with an id makes two containers here, and reportExitCall counts such a call in
        // both.
        if (!found.withoutCategory) {
            BackendCallMetrics base{Category::NONE, *upstreamCallChain, withCallChain, threadAddId, nullptr};
            base.metrics = makeExitCallMetrics(backend, base);
            exitCallMetrics_.emplace(&backend, std::move(base));
        }
        // While the backend has no id, only the container without category exists. A later call of
        // the same situation, made once the id is there, gets past the early return above and adds
        // the category's container then.
        if (category != Category::NONE && called.hasBackendId) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kAddingCustomMetric) %
                                                                    metrics::exitCallCustomMetricCategory(category) %
                                                                    called.displayName % name();
            BackendCallMetrics custom{category, *upstreamCallChain, withCallChain, threadAddId, nullptr};
            custom.metrics = makeExitCallMetrics(backend, custom);
            exitCallMetrics_.emplace(&backend, std::move(custom));
        }
    }
    // Done after exitCallsMutex_ is released. The destructor takes that mutex inside
    // Backend::forgetCaller, so calling into the backend while holding it would nest the two
    // sides' locking the other way round.
    if (firstCallToBackend) {
        backend.addCallingBT(*this);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kHasExitCall) % name() % called.displayName;
    }
}

bool BusinessTransaction::hasBackendCallMetrics(const Backend& backend, metrics::ExitCallCustomMetricCategory category,
                                                const std::vector<UpstreamCallChainLink>& upstreamCallChain,
                                                bool withCallChain, std::int64_t threadAddId) const {
    const StripedSharedLock lock(exitCallsMutex_);
    const auto range = exitCallMetrics_.equal_range(&backend);
    return std::any_of(range.first, range.second, [&](const auto& entry) {
        return entry.second.category == category &&
               sameSituation(entry.second, upstreamCallChain, withCallChain, threadAddId);
    });
}

void BusinessTransaction::reportExitCall(const Backend& backend,
                                         const std::vector<UpstreamCallChainLink>& upstreamCallChain,
                                         std::int64_t threadAddId, metrics::ExitCallCustomMetricCategory category,
                                         std::int64_t timeTakenMillis, bool isError) const {
    using Category = metrics::ExitCallCustomMetricCategory;
    const StripedSharedLock lock(exitCallsMutex_);
    const auto range = exitCallMetrics_.equal_range(&backend);
    const auto reportTo = [&](const std::vector<UpstreamCallChainLink>& chain) {
        bool reported = false;
        for (auto it = range.first; it != range.second; ++it) {
            const BackendCallMetrics& situation = it->second;
            // A container takes the call if thread and chain match and it either has no category
            // or has the call's own. withCallChain is not compared, so containers of the same
            // chain with either flag both count the call.
            if (situation.threadAddId != threadAddId || situation.upstreamCallChain != chain ||
                (situation.category != Category::NONE && situation.category != category)) {
                continue;
            }
            reported = true;
            situation.metrics->reportCall(timeTakenMillis);
            if (isError) {
                situation.metrics->reportErrors(1);
            }
        }
        return reported;
    };
    // A chain beyond the cap has no containers of its own and reports in the plain ones.
    if (!reportTo(upstreamCallChain) && !hasExitCallChainLocked(upstreamCallChain)) {
        reportTo(kNoChain);
    }
}

void BusinessTransaction::exitCallMetrics(const Backend* backend,
                                          const std::function<void(const BackendCallMetrics&)>& visit) const {
    // The lock is held while visit runs, so the callback must not call methods that take it
    // exclusively, such as addBackendCall or removeBackendCall. A backend without entries, or a
    // null pointer, gives no visits.
    const StripedSharedLock lock(exitCallsMutex_);
    const auto range = exitCallMetrics_.equal_range(backend);
    for (auto it = range.first; it != range.second; ++it) {
        visit(it->second);
    }
}

void BusinessTransaction::onBackendRegistered(const Backend& backend) {
    // A shared lock is enough, since the map itself stays as it is; it keeps the containers from
    // being replaced or erased during the loop.
    const StripedSharedLock lock(exitCallsMutex_);
    const auto range = exitCallMetrics_.equal_range(&backend);
    for (auto it = range.first; it != range.second; ++it) {
        it->second.metrics->onExitCallRegistered();
    }
}

// The fresh container is in place before the old one goes.
void BusinessTransaction::resetBackendCallMetrics(const Backend& backend) {
    const std::lock_guard<StripedSharedMutex> lock(exitCallsMutex_);
    const auto range = exitCallMetrics_.equal_range(&backend);
    for (auto it = range.first; it != range.second; ++it) {
        std::unique_ptr<metrics::ExitCallMetrics> fresh = makeExitCallMetrics(backend, it->second);
        // After the swap, fresh holds the old container and destroys it at the end of this round.
        // The entry keeps its category, chain and thread, from which the new container was built.
        it->second.metrics.swap(fresh);
    }
}

void BusinessTransaction::removeBackendCall(const Backend& backend) {
    const std::lock_guard<StripedSharedMutex> lock(exitCallsMutex_);
    // Erases the entries of all situations and destroys their containers; the address serves only
    // as the key, and a backend that was never called is no error.
    exitCallMetrics_.erase(&backend);
}

void BusinessTransaction::retireMetrics() {
    // Set before either lock is taken: a container made from now on retires itself, and one
    // already in a map is reached by the loops below. The two mutexes are held one after the
    // other, never together.
    retired_.store(true);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : btMetrics_) {
            entry.second->retire();
        }
    }
    const StripedSharedLock lock(exitCallsMutex_);
    for (const auto& entry : exitCallMetrics_) {
        entry.second.metrics->retire();
    }
}

void BusinessTransaction::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : btMetrics_) {
            // Empty containers are left out. The list gets plain pointers and ownership stays
            // here, so an exit-call pointer is good only until resetBackendCallMetrics or
            // removeBackendCall destroys its container.
            if (!entry.second->empty()) {
                containers.push_front(entry.second.get());
            }
        }
    }
    const StripedSharedLock lock(exitCallsMutex_);
    for (const auto& entry : exitCallMetrics_) {
        if (!entry.second.metrics->empty()) {
            containers.push_front(entry.second.metrics.get());
        }
    }
}

}  // namespace agent
}  // namespace vln
