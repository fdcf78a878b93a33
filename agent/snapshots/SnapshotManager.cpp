/*
 * Sorts finished transaction snapshots into those ready for upload and those waiting for error
 * registrations. queueSnapshot charges a snapshot's size to queuedBytes_, then puts it in the
 * upload queue or in a ring of slots, with two maps linking it to its pending diagnostics.
 * onDiagnosticProcessed settles those entries and moves a snapshot on when none remain.
 * flushQueuedSnapshots turns the ring, and the destructor of an expiring held object decides
 * between sending and dropping. processSnapshots empties the upload queues and gives their bytes
 * back. Process snapshots share the byte budget but skip the ring.
 */
#include "agent/snapshots/SnapshotManager.h"

#include <algorithm>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentConfigRequest.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OverflowReporter.h"
#include "agent/snapshots/DiagnosticData.h"
#include "agent/snapshots/IncompleteSnapshot.h"
#include "agent/snapshots/SnapshotData.h"
#include "agent/snapshots/SnapshotExitCallProperty.h"

namespace vln {
namespace agent {

const char* const SnapshotManager::kMinLoadForDiagnosticSessionsName = "min-load-per-minute-diagnostic-session-trigger";

namespace {

namespace pb = com::orrisant::ee::dto::pb;

const char* const kErrorIdsLimitName = "Tx-ErrorDetail-errorIds-limit";
const char* const kMaxQueueSizeKbName = "max-snapshot-reporter-queue-size-kb";
constexpr std::uint64_t kDefaultMinLoadForDiagnosticSessions = 10;
constexpr NodePropertyRange kMinLoadForDiagnosticSessionsRange{0, 1000000000};
constexpr std::uint64_t kDefaultErrorIdsLimit = 40;
constexpr NodePropertyRange kErrorIdsLimitRange{0, 1000};
// Multiplied by kBytesPerKb where it is used, so the default limit is 1000 * 1024 = 1,024,000
// bytes. A value of 0 makes the queue count as full even when it is empty.
constexpr std::uint64_t kDefaultMaxQueueSizeKb = 1000;
constexpr NodePropertyRange kMaxQueueSizeKbRange{0, 20000};
constexpr std::uint64_t kBytesPerKb = 1024;
// Upload cycles an incomplete snapshot waits for its errors.
constexpr std::size_t kIncompleteSnapshotCycles = 6;
// The controller asks for a process snapshot now and then; more than this waiting at once is a
// controller gone astray.
constexpr std::size_t kMaxProcessSnapshotRequests = 20;

const char* const kThreadSegmentMark = "Th:";

const char* const kUnknownDiagnostic = "Received unknown diagnostic data: type %1%, %2%, %3%";
const char* const kManagerPartialErrorInfo = "Setting 'partial error info' flag on incomplete snapshot.";
const char* const kControllerLimitReached = "Setting 'controller limit reached' flag on incomplete snapshot.";
const char* const kSendingDeepDive =
    "Sending RSD [%1%] despite not having all errors registered because it has deep dive data.";
const char* const kCleaningUp = "Cleaning up expired incomplete snapshot %1%";
const char* const kSendingRegistered =
    "Sending snapshot RSD [%1%] registered because it has at least one registered error.";
const char* const kDroppingExpired = "Dropping expired incomplete snapshot with guid %1%";
const char* const kQueueSizeLimitReached = "Snapshot queue size limit reached";
const char* const kSnapshotDropped =
    "Dropping snapshot %1% of %2% bytes: the snapshot queue holds %3% bytes of its limit of %4% bytes";
const char* const kProcessSnapshotRequest = "process snapshot request %1%";
const char* const kRepeatedProcessSnapshotRequest = "Ignoring repeated process snapshot request %1%";
const char* const kTooManyProcessSnapshotRequests =
    "Ignoring process snapshot request %1%: %2% requests are waiting already";

// Only an exit call with neither a type nor an exit point name is a placeholder for the thread
// segment that carries its sequence.
bool isPlaceholder(const pb::SnapshotExitCall& exitCall) {
    // Tests whether the fields are present, not what they hold: a type explicitly set to its
    // default value still makes a real exit call.
    return !exitCall.has_type() && !exitCall.has_exitpointname();
}

}  // namespace

// The flags start as the transaction reported them and can be raised while the snapshot waits.
// bytes is the size charged at admission, kept so that a drop gives back exactly that amount.
IncompleteSnapshot::IncompleteSnapshot(std::unique_ptr<SnapshotManager::RequestSegmentData> rsd,
                                       SnapshotDiagnostics& diagnostics, DiagnosticErrorDetails diagnosticErrorDetails,
                                       SnapshotManager& manager, bool partialErrorInfo, bool controllerLimitReached,
                                       bool hasRegisteredError, std::uint64_t bytes)
    : logger(manager.logger_),
      rsd(std::move(rsd)),
      pendingDiagnostics(std::move(diagnostics)),
      diagnosticErrorDetails(std::move(diagnosticErrorDetails)),
      manager(manager),
      partialErrorInfo(partialErrorInfo),
      controllerLimitReached(controllerLimitReached),
      hasRegisteredError(hasRegisteredError),
      bytes(bytes) {
    // A moved-from map is valid but its contents are unspecified, so it is cleared to leave the
    // caller's map surely empty.
    diagnostics.clear();
}

// Runs with the manager's mutex_ held, because the review changes the manager's queues, maps and
// byte count. A null rsd means the snapshot was already sent and there is nothing to decide. After
// a refused review rsd is still here, so its GUID can be logged.
IncompleteSnapshot::~IncompleteSnapshot() {
    if (rsd && !manager.reviewExpiringIncompleteSnapshot(*this)) {
        VLN_LOG(logger, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kDroppingExpired) % rsd->requestguid();
    }
}

// The property members are references and so must be bound in the initialiser list. The state
// needs its node properties manager and overflow reporter in place by now, and it must outlive the
// manager, which keeps references into it.
SnapshotManager::SnapshotManager(const AppAgentState& state)
    : logger_(state.logger),
      minLoadForDiagnosticSessionsProperty_(state.nodePropertiesManager->registerNodeProperty(
          kMinLoadForDiagnosticSessionsName, kDefaultMinLoadForDiagnosticSessions, kMinLoadForDiagnosticSessionsRange)),
      errorIdsLimitProperty_(state.nodePropertiesManager->registerNodeProperty(
          kErrorIdsLimitName, kDefaultErrorIdsLimit, kErrorIdsLimitRange)),
      appAgentState_(state),
      maxQueueSizeKbProperty_(state.nodePropertiesManager->registerNodeProperty(
          kMaxQueueSizeKbName, kDefaultMaxQueueSizeKb, kMaxQueueSizeKbRange)),
      queueFullLines_(state.clock),
      droppedLines_(state.clock),
      incompleteSnapshots_(kIncompleteSnapshotCycles) {
    RepeatedLines& lines = state.overflowReporter->repeatedLines();
    lines.add(queueFullLines_, logger_, AGENT_CHANNEL, LogLevel::INFO, kQueueSizeLimitReached);
    lines.add(droppedLines_, logger_, AGENT_CHANNEL, LogLevel::WARN, kSnapshotDropped);
}

// The held snapshots are reviewed (and logged) before the rest goes; nothing is uploaded.
SnapshotManager::~SnapshotManager() {
    // The slots are emptied here and not left to member destruction: members die in reverse order
    // of declaration, so threadSegments_ and queuedBytes_ would be gone before
    // incompleteSnapshots_, and the reviews still write to both.
    std::lock_guard<std::mutex> lock(mutex_);
    for (Slot& slot : incompleteSnapshots_) {
        slot.clear();
    }
}

// Admission comes first, then the diagnostics already registered are written into the snapshot,
// and what remains in the map decides the route: nothing left means the upload queue, anything
// left means the ring. hasRegisteredError matters just for the ring, where it is consulted at
// expiry.
void SnapshotManager::queueSnapshot(std::unique_ptr<RequestSegmentData> rsd, SnapshotDiagnostics& diagnostics,
                                    bool partialErrorInfo, bool controllerLimitReached, bool hasRegisteredError) {
    // Measured before the lock is taken, so that walking a large message does not hold up other
    // threads.
    const std::uint64_t bytes = rsd->ByteSizeLong();
    const bool stackTracesSupported =
        appAgentState_.controllerCompatibilities.supportApplicationDiagnosticStackTraces();
    std::lock_guard<std::mutex> lock(mutex_);
    // On refusal the snapshot is freed on return, and the map is emptied as it is on the other
    // paths.
    if (!admit(bytes, rsd->requestguid())) {
        diagnostics.clear();
        return;
    }
    DiagnosticErrorDetails details;
    for (auto entry = diagnostics.begin(); entry != diagnostics.end();) {
        // Checked under mutex_, which onDiagnosticProcessed also needs: a diagnostic reported
        // after this check finds the snapshot already entered in the waiting maps.
        if (entry->first->hasRegisteredData()) {
            applyProcessedDiagnostic(*rsd, *entry->first, entry->second, details, stackTracesSupported);
            entry = diagnostics.erase(entry);
        } else {
            ++entry;
        }
    }
    if (diagnostics.empty()) {
        addRSD(std::move(rsd), bytes, details, partialErrorInfo, controllerLimitReached);
        return;
    }
    auto snapshot =
        std::make_unique<IncompleteSnapshot>(std::move(rsd), diagnostics, std::move(details), *this, partialErrorInfo,
                                             controllerLimitReached, hasRegisteredError, bytes);
    // Must follow the construction, which fills pendingDiagnostics. The maps keep raw pointers;
    // these stay valid while the ring turns because the slots hold the object through a
    // unique_ptr, so it does not move.
    updateDiagnosticsToQueuedSnapshots(*snapshot);
    // The ring has no slot until the first flush or the first held snapshot.
    if (incompleteSnapshots_.empty()) {
        incompleteSnapshots_.push_back(Slot());
    }
    incompleteSnapshots_.back().push_front(std::move(snapshot));
}

// Settles one diagnostic for the snapshots waiting on it. A diagnostic without registered data
// adds nothing to the snapshot, but it still leaves the pending set, so a refused error does not
// hold the snapshot back.
void SnapshotManager::onDiagnosticProcessed(const DiagnosticData& diagnostic, bool errorRegistrationLimitHit) {
    const bool stackTracesSupported =
        appAgentState_.controllerCompatibilities.supportApplicationDiagnosticStackTraces();
    std::lock_guard<std::mutex> lock(mutex_);
    const auto [first, last] = waitingByDiagnostic_.equal_range(&diagnostic);
    // The pointers are copied out so that the map entries can be erased before the loop, in which
    // sending a snapshot changes the same maps.
    std::vector<IncompleteSnapshot*> waiting;
    std::transform(first, last, std::back_inserter(waiting), [](const auto& pair) { return pair.second; });
    waitingByDiagnostic_.erase(&diagnostic);
    for (IncompleteSnapshot* snapshot : waiting) {
        auto [snapshotFirst, snapshotLast] = waitingBySnapshot_.equal_range(snapshot);
        // Removes just the link to this diagnostic; the snapshot may still wait for others.
        for (auto pair = snapshotFirst; pair != snapshotLast;) {
            pair = pair->second == &diagnostic ? waitingBySnapshot_.erase(pair) : std::next(pair);
        }
        const auto pending = snapshot->pendingDiagnostics.find(&diagnostic);
        if (pending == snapshot->pendingDiagnostics.end()) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUnknownDiagnostic) %
                                                                    static_cast<std::int32_t>(diagnostic.type()) %
                                                                    diagnostic.key() % diagnostic.name();
        } else {
            if (diagnostic.hasRegisteredData() && snapshot->rsd) {
                applyProcessedDiagnostic(*snapshot->rsd, diagnostic, pending->second, snapshot->diagnosticErrorDetails,
                                         stackTracesSupported);
            }
            snapshot->pendingDiagnostics.erase(pending);
        }
        // The flags have to be raised before the send below, which passes them on to be written
        // into the snapshot.
        updateSnapshotErrorFlags(diagnostic, errorRegistrationLimitHit, *snapshot);
        if (snapshot->pendingDiagnostics.empty() && snapshot->rsd) {
            // The emptied object stays in its slot with a null rsd until the slot expires.
            sendIncompleteSnapshot(*snapshot);
        }
    }
}

// New snapshots go into the last slot. With a full ring of six, one placed at index 5 moves to
// index 0 in five flushes, and the sixth flush takes its slot out. Until the ring is full, a flush
// just adds a slot and nothing expires.
void SnapshotManager::flushQueuedSnapshots() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (incompleteSnapshots_.size() < kIncompleteSnapshotCycles) {
        incompleteSnapshots_.push_back(Slot());
        return;
    }
    Slot expired = std::move(incompleteSnapshots_.front());
    incompleteSnapshots_.pop_front();
    incompleteSnapshots_.push_back(Slot());
    // Each review may queue or drop its snapshot; the ring is already whole again.
    expired.clear();
}

// Before handing a snapshot over, it removes the placeholder exit calls for which no thread
// segment with the same request GUID and sequence was queued for this upload.
void SnapshotManager::processSnapshots(google::protobuf::RepeatedPtrField<RequestSegmentData>& rsds) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Queued& queued : queuedSnapshots_) {
        RequestSegmentData& rsd = *queued.rsd;
        const auto segments = threadSegments_.find(rsd.requestguid());
        auto& exitCalls = *rsd.mutable_snapshotexitcalls();
        int kept = 0;
        for (int i = 0; i < exitCalls.size(); ++i) {
            const pb::SnapshotExitCall& exitCall = exitCalls.Get(i);
            const bool keep =
                !isPlaceholder(exitCall) ||
                (segments != threadSegments_.end() && segments->second.count(exitCall.snapshotsequencecounter()) > 0);
            if (keep) {
                // Compacts in place and keeps the order of the kept calls. With A, a dropped P and
                // B, the swap at i = 2 gives A, B, P with kept = 2, and the call below then
                // deletes one element from index 2.
                exitCalls.SwapElements(kept++, i);
            }
        }
        exitCalls.DeleteSubrange(kept, exitCalls.size() - kept);
        *rsds.Add() = std::move(rsd);
        // Subtracted one by one, not reset to zero, because held snapshots and queued process
        // snapshots are still counted in the same total.
        queuedBytes_ -= queued.bytes;
    }
    queuedSnapshots_.clear();
    queuedSnapshotCount_ = 0;
    // Cleared after the loop, since each snapshot in it may look up segments queued before or
    // after itself.
    threadSegments_.clear();
    turnedAway_ = false;
}

void SnapshotManager::processSnapshots(google::protobuf::RepeatedPtrField<ProcessSnapshotData>& psds) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (QueuedProcessSnapshot& queued : queuedProcessSnapshots_) {
        *psds.Add() = std::move(*queued.snapshot);
        queuedBytes_ -= queued.bytes;
    }
    queuedProcessSnapshots_.clear();
    queuedProcessSnapshotCount_ = 0;
    turnedAway_ = false;
}

std::size_t SnapshotManager::queuedSnapshotCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedSnapshotCount_;
}

std::size_t SnapshotManager::queuedProcessSnapshotCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedProcessSnapshotCount_;
}

bool SnapshotManager::isQueueSizeLimitReached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return isQueueSizeLimitReachedLocked();
}

bool SnapshotManager::isQueueSizeLimitReachedLocked() const {
    // Full means at the limit or above it, whereas admit still accepts a snapshot that lands
    // exactly on the limit.
    if (!turnedAway_ && queuedBytes_ < maxQueueSizeKbProperty_.value() * kBytesPerKb) {
        return false;
    }
    // The line limit governs the log line alone; the answer is the same whether or not the line is
    // written.
    if (queueFullLines_.admit(logger_, AGENT_CHANNEL, LogLevel::INFO, kQueueSizeLimitReached)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << kQueueSizeLimitReached;
    }
    return true;
}

std::uint64_t SnapshotManager::queuedBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queuedBytes_;
}

std::uint64_t SnapshotManager::minLoadForDiagnosticSessions() const {
    return minLoadForDiagnosticSessionsProperty_.value();
}

std::uint64_t SnapshotManager::errorIdsLimit() const { return errorIdsLimitProperty_.value(); }

void SnapshotManager::setProcessSnapshotRequests(
    const google::protobuf::RepeatedPtrField<ProcessSnapshotRequest>& requests) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const ProcessSnapshotRequest& request : requests) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kProcessSnapshotRequest) % request.ShortDebugString();
        const std::int64_t id = request.id();
        // Compares with the waiting requests only, so an id that has been popped can be queued
        // again.
        const bool repeated = std::any_of(processSnapshotRequests_.begin(), processSnapshotRequests_.end(),
                                          [id](const auto& waiting) { return waiting.first == id; });
        if (repeated) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kRepeatedProcessSnapshotRequest) % id;
        } else if (processSnapshotRequests_.size() >= kMaxProcessSnapshotRequests) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kTooManyProcessSnapshotRequests) % id % processSnapshotRequests_.size();
        } else {
            processSnapshotRequests_.emplace_back(id, request.capturetimeinseconds());
        }
    }
}

// Returns the requests in the order they arrived, or nullopt when none waits. The pair is copied
// before pop_front destroys it.
std::optional<std::pair<std::int64_t, std::int32_t>> SnapshotManager::popProcessSnapshotRequest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (processSnapshotRequests_.empty()) {
        return std::nullopt;
    }
    const auto oldest = processSnapshotRequests_.front();
    processSnapshotRequests_.pop_front();
    return oldest;
}

void SnapshotManager::addProcessSnapshot(std::unique_ptr<ProcessSnapshotData> processSnapshot) {
    // Comes first, so the flag is lowered even when the snapshot is refused below.
    setProcessSnapshotInProgress(false);
    snapshot::populateSnapshotData(appAgentState_, *processSnapshot);
    // Measured after the snapshot data is filled in, so that the charge covers it.
    const std::uint64_t bytes = processSnapshot->ByteSizeLong();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!admit(bytes, processSnapshot->processsnapshotdatasummary().requestguid())) {
        return;
    }
    queuedProcessSnapshots_.push_front({std::move(processSnapshot), bytes});
    ++queuedProcessSnapshotCount_;
}

// Snapshots of every kind count, also those that no limit was asked about before they started
// (errors), and those held while the controller is out of reach: past the limit they are dropped.
bool SnapshotManager::admit(std::uint64_t bytes, const std::string& what) {
    const std::uint64_t limit = maxQueueSizeKbProperty_.value() * kBytesPerKb;
    // Written as a subtraction so that the sum cannot overflow; the first test keeps limit -
    // queuedBytes_ from wrapping when the property was lowered below what is held. With a limit of
    // 1,024,000 and 1,000,000 held, 24,000 bytes are accepted and 24,001 refused.
    if (queuedBytes_ <= limit && bytes <= limit - queuedBytes_) {
        queuedBytes_ += bytes;
        return true;
    }
    // Makes the queue report itself full until the next upload, even if smaller snapshots would
    // still fit.
    turnedAway_ = true;
    if (droppedLines_.admit(logger_, AGENT_CHANNEL, LogLevel::WARN, kSnapshotDropped)) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kSnapshotDropped) % what % bytes % queuedBytes_ % limit;
    }
    return false;
}

// Final step for direct and held snapshots alike. bytes is the figure charged at admission and is
// not measured again after the details are written, so that the upload subtracts the same amount
// that was added.
void SnapshotManager::addRSD(std::unique_ptr<RequestSegmentData> rsd, std::uint64_t bytes,
                             const DiagnosticErrorDetails& details, bool partialErrorInfo,
                             bool controllerLimitReached) {
    details.populateRSD(*rsd, errorIdsLimit(), partialErrorInfo, controllerLimitReached, logger_);
    // A segment counts when it has an exit sequence, its call chain contains the thread mark and
    // none of its exit calls has an async end. Recording its sequence lets processSnapshots keep
    // the matching placeholder.
    const bool threadSegment =
        rsd->has_snapshotexitsequence() && rsd->callchain().find(kThreadSegmentMark) != std::string::npos &&
        std::none_of(rsd->snapshotexitcalls().begin(), rsd->snapshotexitcalls().end(),
                     [](const auto& exitCall) { return SnapshotExitCallProperty::hasAsyncEnd(exitCall); });
    if (threadSegment) {
        threadSegments_[rsd->requestguid()].insert(rsd->snapshotexitsequence());
    }
    queuedSnapshots_.push_front({std::move(rsd), bytes});
    ++queuedSnapshotCount_;
}

void SnapshotManager::updateDiagnosticsToQueuedSnapshots(IncompleteSnapshot& snapshot) {
    for (const auto& entry : snapshot.pendingDiagnostics) {
        waitingByDiagnostic_.emplace(entry.first, &snapshot);
        waitingBySnapshot_.emplace(&snapshot, entry.first);
    }
}

// Raises flags and does not lower them, so an earlier diagnostic's result survives later ones.
void SnapshotManager::updateSnapshotErrorFlags(const DiagnosticData& diagnostic, bool errorRegistrationLimitHit,
                                               IncompleteSnapshot& snapshot) const {
    const std::optional<std::int64_t> id = diagnostic.registeredId();
    const bool controllerLimited = diagnostic.controllerLimited();
    // An id of 0 counts as registered, a negative one does not. A controller-limited error counts
    // even without an id, while stack trace errors are left out.
    if (!diagnostic.isStackTraceError() && ((id && *id >= 0) || controllerLimited)) {
        snapshot.hasRegisteredError = true;
    }
    if (((diagnostic.agentLimited() && errorRegistrationLimitHit) || controllerLimited) && !snapshot.partialErrorInfo) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kManagerPartialErrorInfo;
        snapshot.partialErrorInfo = true;
    }
    if (controllerLimited && !snapshot.controllerLimitReached) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kControllerLimitReached;
        snapshot.controllerLimitReached = true;
    }
}

// Deep dive data is reason enough to send; without it, at least one registered error is needed.
// Returns false for a drop, leaving rsd in place for the caller's log line.
bool SnapshotManager::reviewExpiringIncompleteSnapshot(IncompleteSnapshot& snapshot) {
    const std::string& guid = snapshot.rsd->requestguid();
    if (snapshot.rsd->hasdeepdivedata()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSendingDeepDive) % guid;
    } else if (!snapshot.hasRegisteredError) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kCleaningUp) % guid;
        cleanupIncompleteSnapshot(snapshot);
        // Only a drop gives the bytes back here; a snapshot that is sent stays charged until
        // processSnapshots hands it over.
        queuedBytes_ -= snapshot.bytes;
        return false;
    } else {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSendingRegistered) % guid;
    }
    sendIncompleteSnapshot(snapshot);
    return true;
}

// Removes the snapshot from both maps, so that no raw pointer to it outlives it.
// waitingBySnapshot_ is read first, as it tells which diagnostics to visit, and erased last.
void SnapshotManager::cleanupIncompleteSnapshot(IncompleteSnapshot& snapshot) {
    const auto [first, last] = waitingBySnapshot_.equal_range(&snapshot);
    for (auto pair = first; pair != last; ++pair) {
        auto [diagnosticFirst, diagnosticLast] = waitingByDiagnostic_.equal_range(pair->second);
        for (auto waiting = diagnosticFirst; waiting != diagnosticLast;) {
            // Other snapshots may wait for the same diagnostic, so the whole key cannot be erased.
            waiting = waiting->second == &snapshot ? waitingByDiagnostic_.erase(waiting) : std::next(waiting);
        }
    }
    waitingBySnapshot_.erase(&snapshot);
}

void SnapshotManager::sendIncompleteSnapshot(IncompleteSnapshot& snapshot) {
    cleanupIncompleteSnapshot(snapshot);
    // Moving rsd out leaves it null, which tells the destructor that this snapshot needs no
    // review.
    addRSD(std::move(snapshot.rsd), snapshot.bytes, snapshot.diagnosticErrorDetails, snapshot.partialErrorInfo,
           snapshot.controllerLimitReached);
}

}  // namespace agent
}  // namespace vln
