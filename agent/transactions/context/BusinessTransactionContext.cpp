#include "agent/transactions/context/BusinessTransactionContext.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include <boost/format.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/concurrency/PerThread.h"
#include "agent/concurrency/ThreadBlocks.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/RequestLogLine.h"
#include "agent/transactions/context/CorrelationHeaderUpdate.h"
#include "agent/transactions/context/ExitCall.h"

namespace vln {
namespace agent {

namespace {

const char* const kRootFrameClassName = "root";
const char* const kRootFrameMethodName = "root";
const char* const kRootFrameFileName = "root";
// The frame limit of a request that has no transaction to read the node property through.
const std::uint64_t kDefaultCallGraphLimit = 5000;

const char* const kFoundHeader = "found a %1% correlation header for transaction %2%";
const char* const kBtAlreadySet = "Business transaction already set for %1%";
const char* const kStarting = "starting transaction %1%";
const char* const kCallGraphSize = "Using maximum call graph size (%1%)";
const char* const kStopWithoutBt = "Calling stop on transaction but no BT set for transaction %1%";
const char* const kStoppedBeforeStarted = "Business transaction %1% stopped before being started";
const char* const kWaitingForExitCalls = "Waiting for exit calls to stop, cannot stop transaction %1%";
const char* const kContextStopping = "Stopping transaction %1%";
const char* const kOverridingTimeTaken = "Overriding time taken for business transaction %1% to %2%";
const char* const kEndWithoutBegin = "End frame called without a begin frame";
const char* const kNoFrameForExitCall = "Cannot add exit call because there is no frame in call graph.";
const char* const kInvalidExitCall = "Passing invalid exit call %1% to addExitCallToTopFrame";
const char* const kNoUpstreamAppInfo = "Informations regarding the Upstream Application were not correctly set.";

// A thread mostly runs one request at a time, and a request ending on another thread leaves its
// block there: a few blocks are enough.
using ContextBlocks = ThreadBlocks<4>;

struct ContextBlocksTag {};

// This thread's blocks; the stand-in that keeps none once the thread's end destroyed them.
ContextBlocks& contextBlocksOfThisThread() {
    return PerThread<ContextBlocks, ContextBlocksTag>::ofThisThreadOrStandIn();
}

// The call graph takes 32-bit times; a negative one would make it read its own timer.
std::int32_t toFrameMillis(std::int64_t millis) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(millis, 0, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// Every request allocates and frees one context: up to this size the allocator serves it from
// its per-thread cache; beyond it, from its shared bins at several times the cost.
static_assert(sizeof(BusinessTransactionContext) <= 1032,
              "a context outgrows the allocator's per-thread cache: move members that most requests leave unused "
              "into a part allocated on first use, or raise the bound only after measuring begin+end");

BusinessTransactionContext::BusinessTransactionContext(std::unique_ptr<CorrelationHeader> header,
                                                       std::shared_ptr<AppAgentState> state,
                                                       const std::string& threadName)
    : appAgentState_(std::move(state)),
      correlationHeader_(std::move(header)),
      originating_(!correlationHeader_ || correlationHeader_->getSubHeaders().empty()),
      threadName_(threadName) {
    generateGuid();
    extractCorrelationInformation();
    snapshotsDisabled_ = appAgentState_->isSnapshotDisabled();
}

BusinessTransactionContext::~BusinessTransactionContext() {
    // Most requests took no snapshot, and end none.
    if (businessTransaction_ && snapshotType_ != BT_SNAPSHOT_NONE) {
        snapshotLimits_->stoppedSnapshot(snapshotType_);
    }
}

void* BusinessTransactionContext::operator new(std::size_t size) { return contextBlocksOfThisThread().take(size); }

void BusinessTransactionContext::operator delete(void* block, std::size_t size) {
    contextBlocksOfThisThread().give(block, size);
}

std::int64_t BusinessTransactionContext::getBtSlowThreshold() const { return btSlowThreshold_; }

// All tiers of one application along a call chain share the request GUID; a call from another
// application starts a new one.
void BusinessTransactionContext::generateGuid() {
    if (!originating_) {
        const CorrelationHeader& header = *correlationHeader_;
        if (!header.isDisabled() && header.getAppId() == appAgentState_->agentIdentity->applicationId) {
            requestGuid_ = header.getSubHeader(CorrelationHeader::REQUEST_GUID);
        }
    }
    if (requestGuid_.empty()) {
        requestGuidBytes_ = generateGuidBytes(logger());
    }
}

std::string BusinessTransactionContext::requestGuid() const {
    return requestGuid_.empty() ? guidText(requestGuidBytes_) : requestGuid_;
}

void BusinessTransactionContext::extractCorrelationInformation() {
    if (originating_ || correlationHeader_->isDisabled()) {
        if (writesLevel(logger(), LogLevel::TRACE)) {
            writeRequestLine(logger(), LogLevel::TRACE, kFoundHeader, originating_ ? "originating" : "disabled",
                             static_cast<const void*>(this));
        }
        return;
    }
    extractUpstreamAppInfo();
}

// Apart from the check above, which every request makes: its frame is the rare header's.
void BusinessTransactionContext::extractUpstreamAppInfo() {
    const CorrelationHeader& header = *correlationHeader_;
    if (header.isValidContinuingHeader() && header.getAppId() != appAgentState_->agentIdentity->applicationId) {
        upstreamAppInfo_ = std::make_unique<UpstreamAppInfo>();
        upstreamAppInfo_->appId = header.getAppId();
        upstreamAppInfo_->exitPointGuid = header.getSubHeader(CorrelationHeader::EXIT_POINT_GUID);
        upstreamAppInfo_->requestGuid = header.getSubHeader(CorrelationHeader::REQUEST_GUID);
    }
}

std::int64_t BusinessTransactionContext::nowMillis() const { return appAgentState_->clock.wallMillis(); }

void BusinessTransactionContext::setBt(std::shared_ptr<BusinessTransaction> transaction,
                                       std::vector<UpstreamCallChainLink> chain) {
    if (businessTransaction_) {
        if (writesLevel(logger(), LogLevel::WARN)) {
            writeRequestLine(logger(), LogLevel::WARN, kBtAlreadySet, *this);
        }
        return;
    }
    businessTransaction_ = std::move(transaction);
    btSlowThreshold_ = businessTransaction_->slowThreshold();
    // Most requests have no chain: their empty one is left where it is.
    if (!chain.empty()) {
        upstreamCallChain_ = std::move(chain);
    }
    if (devMode_) {
        devMode_ = originating_ ? businessTransaction_->isDevModeEnabled() : correlationHeader_->isDevModeEnabled();
    }
    if (!snapshotsDisabled_) {
        const SnapshotPolicy::Values policy = businessTransaction_->snapshotInfo().policy().values();
        const std::uint32_t occurrences = policy.occurrenceEnabled ? businessTransaction_->incrementOccurrenceCount()
                                                                   : businessTransaction_->occurrenceCount();
        if (getNeedSnapshot(policy, occurrences)) {
            startNeededSnapshot();
        }
    }
    // No lock for the header: the registry sets the transaction before it starts the context and
    // hands it to anyone, so no exit call can read the header yet.
    if (originating_) {
        // What stampFor takes from a header without an origin time, which an originating one
        // has not, without making the header.
        CorrelationHeader::Stamp stamp;
        stamp.hasBtId = businessTransaction_->hasBtId();
        stamp.btId = stamp.hasBtId ? businessTransaction_->btId() : 0;
        stamp.originMillis = nowMillis();
        pendingStamp_ = stamp;
        stampPending_ = true;
    } else {
        CorrelationHeaderUpdate::update(*correlationHeader_, *this);
        inProcessContinuation_ =
            correlationHeader_->getSubHeaders().count(CorrelationHeader::THREAD_CALL_CHAIN_FOR_IN_PROCESS) != 0;
        doNotSelfResolve_ = correlationHeader_->getDoNotSelfResolve();
    }
}

void BusinessTransactionContext::makeHeaderLocked() const {
    if (!correlationHeader_) {
        correlationHeader_ = std::make_shared<CorrelationHeader>(
            std::string(), appAgentState_->agentIdentity->componentId, appAgentState_->logger);
    }
}

void BusinessTransactionContext::writePendingStampLocked() const {
    makeHeaderLocked();
    if (stampPending_) {
        CorrelationHeaderUpdate::update(ownHeaderLocked(), *this, pendingStamp_);
        stampPending_ = false;
    }
}

CorrelationHeader& BusinessTransactionContext::ownHeaderLocked() const {
    if (!correlationHeader_) {
        makeHeaderLocked();
    } else if (correlationHeader_.use_count() > 1) {
        // Only this context copies the pointer, under headerMutex_: a count of one cannot grow meanwhile.
        correlationHeader_ = std::make_shared<CorrelationHeader>(*correlationHeader_);
    }
    return *correlationHeader_;
}

void BusinessTransactionContext::start() {
    if (!businessTransaction_) {
        callGraphLimit_ = kDefaultCallGraphLimit;
    }
    // Both lines at one look at the level: every request starts here.
    if (writesLevel(logger(), LogLevel::DEBUG)) {
        writeRequestLine(logger(), LogLevel::DEBUG, kStarting, *this);
        writeRequestLine(logger(), LogLevel::DEBUG, kCallGraphSize, callGraphLimit_);
    }
    // Not yet handed out: whoever gets the context later gets it through a lock or a queue, which
    // orders these stores; a plain release store spares the full fence of the default order.
    state_.store(STARTED, std::memory_order_release);
    // An originating request's stamp read the clock a moment ago, in setBt: the start is that moment.
    startTimeMillis_.store(stampPending_ ? pendingStamp_.originMillis : nowMillis(), std::memory_order_release);
}

// Most requests take no snapshot and open no frame: their graph, its root and the root's timer
// would cost three allocations and a clock read for nothing. The root's time is the request's,
// given when it closes, so a root opened late records the same graph. A graph made after the
// stop is closed at once, as the stop would have closed it.
void BusinessTransactionContext::openCallGraphLocked() {
    if (callGraph_) {
        return;
    }
    callGraph_ = std::make_unique<CallGraph>(*this, callGraphLimit_);
    rootFrame_ =
        callGraph_->beginFrame(FrameType::ROOT, kRootFrameClassName, kRootFrameMethodName, kRootFrameFileName, 0);
    if (state_.load() == STOPPED) {
        endRootFrame(getBtTimeMillis());
    }
}

void BusinessTransactionContext::endRootFrame(std::int64_t timeTaken) {
    if (rootFrame_) {
        callGraph_->endFrame(*rootFrame_, toFrameMillis(timeTaken));
        rootFrame_.reset();
    }
}

bool BusinessTransactionContext::canBeStopped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return canBeStoppedLocked();
}

// The state turns to waiting before the exit calls are looked at: an exit call that ends after
// the look sees the waiting state and has the stop tried again, and a stop that completes leaves
// any later attempt nothing to do.
bool BusinessTransactionContext::canBeStoppedLocked() {
    if (!businessTransaction_) {
        if (!std::as_const(*this).correlationHeader().isDisabled() && writesLevel(logger(), LogLevel::WARN)) {
            writeRequestLine(logger(), LogLevel::WARN, kStopWithoutBt, *this);
        }
        return false;
    }
    if (startTimeMillis_.load() == 0) {
        if (writesLevel(logger(), LogLevel::WARN)) {
            writeRequestLine(logger(), LogLevel::WARN, kStoppedBeforeStarted, *this);
        }
        return false;
    }
    const ContextState current = state_.load();
    if (current == STOPPED) {
        return false;
    }
    if (current == STARTED) {
        timeTakenMillis_.store(nowMillis() - startTimeMillis_.load(), std::memory_order_release);
        // Sequentially consistent: the ending exit call stores its state and then reads this one,
        // this stop stores this state and then reads the exit calls'; one of them sees the other.
        state_.store(WAITING_FOR_EXIT_CALLS);
    }
    if (!exitCallPendingLocked()) {
        return true;
    }
    if (writesLevel(logger(), LogLevel::DEBUG)) {
        writeRequestLine(logger(), LogLevel::DEBUG, kWaitingForExitCalls, *this);
    }
    return false;
}

void BusinessTransactionContext::stop(const StopReports& reports) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!canBeStoppedLocked()) {
        return;
    }
    if (writesLevel(logger(), LogLevel::DEBUG)) {
        writeRequestLine(logger(), LogLevel::DEBUG, kContextStopping, *this);
    }
    const std::int64_t timeTaken = getBtTimeMillis();
    // Most requests make no exit call: nothing to report, count or record.
    const AddIds addIds = exitCallCount_ == 0 ? AddIds() : addExitCallsToSnapshotAtStop(reports.properties);
    // Most requests report no error: they make no statistics, whose map alone would cost a
    // construction and a clearing.
    std::optional<ErrorStats> stats;
    if (hasErrors()) {
        stats = processErrors();
    }
    reportMetricsAtStop(reports, addIds, stats ? static_cast<std::int64_t>(stats->errorCount) : 0,
                        stats ? static_cast<std::int64_t>(stats->httpErrorCount) : 0, timeTaken);
    endRootFrame(timeTaken);
    if (hasSnapshot()) {
        queueSnapshotAtStop(stats ? &*stats : nullptr, timeTaken);
    }
    state_.store(STOPPED, std::memory_order_release);
    // A stopped request is no longer running: nothing would become slow.
    slowHook_.leave();
}

void BusinessTransactionContext::reportMetricsAtStop(const StopReports& reports, const AddIds& addIds,
                                                     std::int64_t errorCount, std::int64_t httpErrorCount,
                                                     std::int64_t timeTaken) {
    BusinessTransaction& transaction = *businessTransaction_;
    // Without the transaction's mutex: the sample goes to this thread's stripe and the status is
    // read from thresholds published through a sequence lock. Only the count for a process
    // snapshot in progress takes the mutex.
    const BusinessTransactionRuntime status = transaction.reportAverageAggregatorMetrics(timeTaken);
    if (appAgentState_->snapshotManager->isProcessSnapshotInProgress()) {
        transaction.countProcessSnapshotCall(timeTaken);
    }
    for (const std::int64_t addId : addIds) {
        transaction.reportMetrics(*this, timeTaken, status, errorCount, addId);
        reports.containers.reportTierMetrics(timeTaken, status, errorCount, httpErrorCount, addId);
    }
    // The in-process continuation of an asynchronous call counts only under its add ids.
    if (!inProcessContinuation_) {
        transaction.reportMetrics(*this, timeTaken, status, errorCount, kNoThreadAddId);
        reports.containers.reportSummaries(timeTaken, status, errorCount, httpErrorCount);
    }
    // A request that starts here came from nowhere: most requests, which need not make the call.
    if (!originating_) {
        reportIncomingCallMetrics(reports.containers, timeTaken, status, errorCount, httpErrorCount);
    }
}

void BusinessTransactionContext::setBtTimeOverrideMillis(std::int64_t millis) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kOverridingTimeTaken) % static_cast<const void*>(this) % millis;
    timeTakenOverrideMillis_.store(millis);
}

void BusinessTransactionContext::setBtStartTime(std::int64_t millis) { startTimeOverrideMillis_.store(millis); }

std::int64_t BusinessTransactionContext::getBtStartTime() const {
    const std::int64_t override = startTimeOverrideMillis_.load();
    return override != kNoOverride ? override : startTimeMillis_.load();
}

std::int64_t BusinessTransactionContext::getBtTimeMillis() const {
    const std::int64_t override = timeTakenOverrideMillis_.load();
    return override != kNoOverride ? override : timeTakenMillis_.load();
}

std::shared_ptr<CallGraphElement> BusinessTransactionContext::beginCallGraphFrame(FrameType type, const char* className,
                                                                                  const char* methodName,
                                                                                  const char* fileName, int line) {
    if (!hasSnapshot()) {
        return {};
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_.load() == CREATED) {
        return {};
    }
    openCallGraphLocked();
    std::shared_ptr<CallGraphElement> element = callGraph_->beginFrame(type, className, methodName, fileName, line);
    if (element) {
        ++openFrameCount_;
        apiFramesUsed_ = true;
    }
    return element;
}

bool BusinessTransactionContext::endCallGraphFrame(CallGraphElement& frame, int timeMillis) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (openFrameCount_ == 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kEndWithoutBegin;
        return false;
    }
    const bool ended = callGraph_->endFrame(frame, timeMillis);
    openFrameCount_ = ended ? openFrameCount_ - 1 : 0;
    return ended;
}

void BusinessTransactionContext::addExitCall(std::unique_ptr<ExitCall> exitCall) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ExitCall& added = *exitCall;
    exitCalls_.push_front(std::move(exitCall));
    ++exitCallCount_;
    if (openFrameCount_ != 0) {
        addExitCallToTopFrameLocked(added, -1);
    }
}

bool BusinessTransactionContext::addExitCallToTopFrame(const ExitCall& exitCall, std::int32_t timeMillis) {
    std::lock_guard<std::mutex> lock(mutex_);
    return addExitCallToTopFrameLocked(exitCall, timeMillis);
}

bool BusinessTransactionContext::addExitCallToTopFrameLocked(const ExitCall& exitCall, std::int32_t timeMillis) {
    if (openFrameCount_ == 0) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kNoFrameForExitCall;
        return false;
    }
    if (!isValidExitCallLocked(exitCall)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kInvalidExitCall) % static_cast<const void*>(&exitCall);
        return false;
    }
    return callGraph_->addExitCallToTopFrame(exitCall.sequence(), timeMillis);
}

void BusinessTransactionContext::addBackendCall(ExitCall& exitCall) {
    if (businessTransaction_ && exitCall.hasBackend()) {
        businessTransaction_->addBackendCall(exitCall, *this);
    }
}

bool BusinessTransactionContext::exitCallPending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCallPendingLocked();
}

bool BusinessTransactionContext::exitCallPendingLocked() const {
    return std::any_of(exitCalls_.begin(), exitCalls_.end(),
                       [](const auto& exitCall) { return exitCall->state() != ExitCall::STOPPED; });
}

bool BusinessTransactionContext::isValidExitCall(const ExitCall& exitCall) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isValidExitCallLocked(exitCall);
}

bool BusinessTransactionContext::isValidExitCallLocked(const ExitCall& exitCall) const {
    return std::any_of(exitCalls_.begin(), exitCalls_.end(),
                       [&exitCall](const auto& owned) { return owned.get() == &exitCall; });
}

bool BusinessTransactionContext::hasExitCallWithErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::any_of(exitCalls_.begin(), exitCalls_.end(),
                       [](const auto& exitCall) { return !exitCall->errorMessage().empty(); });
}

void BusinessTransactionContext::forEachExitCall(const std::function<void(ExitCall&)>& visit) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& exitCall : exitCalls_) {
        visit(*exitCall);
    }
}

std::size_t BusinessTransactionContext::exitCallCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exitCallCount_;
}

std::int32_t BusinessTransactionContext::takeExitCallSequence() { return lastExitCallSequence_.fetch_add(1) + 1; }

const BusinessTransactionContext::UpstreamAppInfo* BusinessTransactionContext::getUpstreamAppInfo() const {
    if (!upstreamAppInfo_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::ERROR) << kNoUpstreamAppInfo;
    }
    return upstreamAppInfo_.get();
}

const CorrelationHeader& BusinessTransactionContext::correlationHeader() const {
    std::lock_guard<std::mutex> lock(headerMutex_);
    writePendingStampLocked();
    return *correlationHeader_;
}

CorrelationHeader& BusinessTransactionContext::correlationHeader() {
    std::lock_guard<std::mutex> lock(headerMutex_);
    writePendingStampLocked();
    return ownHeaderLocked();
}

CorrelationHeader BusinessTransactionContext::copyCorrelationHeader() const {
    std::lock_guard<std::mutex> lock(headerMutex_);
    writePendingStampLocked();
    return *correlationHeader_;
}

std::shared_ptr<const CorrelationHeader> BusinessTransactionContext::sharedCorrelationHeader() const {
    std::lock_guard<std::mutex> lock(headerMutex_);
    writePendingStampLocked();
    return correlationHeader_;
}

Logger& BusinessTransactionContext::logger() const { return appAgentState_->logger; }

const Clock& BusinessTransactionContext::clock() const { return appAgentState_->clock; }

bool BusinessTransactionContext::supportCPPTypeInCallGraph() const {
    return appAgentState_->controllerCompatibilities.supportCPPTypeInCallGraph();
}

bool BusinessTransactionContext::fillSnapshotExitCall(std::int32_t exitCallSequence, std::int32_t timeTakenMillis,
                                                      com::orrisant::ee::dto::pb::SnapshotExitCall& record) const {
    for (const auto& exitCall : exitCalls_) {
        if (exitCall->sequence() == exitCallSequence) {
            exitCall->setSnapshotExitCall(record, false, timeTakenMillis);
            return true;
        }
    }
    return false;
}

std::ostream& operator<<(std::ostream& os, const BusinessTransactionContext& context) {
    os << " id: " << static_cast<const void*>(&context);
    const std::shared_ptr<BusinessTransaction>& transaction = context.businessTransaction();
    if (transaction) {
        os << " (bt=" << transaction->entryPointType() << ":" << transaction->name() << ")";
    } else {
        os << " (No assigned BT)";
    }
    return os;
}

}  // namespace agent
}  // namespace vln
