/*
 * Carries one outgoing call from its creation in a transaction context through backend
 * association, start and stop to its metrics, snapshot record and error report. Association
 * settles the backend, start notes the time and writes the outgoing header, and stop fixes the
 * duration that reporting waits for. Headers are built under the backend registry's read lock, and
 * can be reused from a per-thread store, before they are published under the call's own spin lock.
 * Rarely needed data such as details, errors and overrides sits in an annotations block made on
 * first use under that spin lock. Methods ending in Locked expect the lock they need to be held
 * already.
 */
#include "agent/transactions/context/ExitCall.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <utility>

#include <boost/format.hpp>

#include "agent/backends/Backend.h"
#include "agent/backends/BackendRegistry.h"
#include "agent/backends/SQLNormalizer.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/StackTraceData.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/ExitCallMetrics.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/CorrelationHeaderUpdate.h"
#include "agent/transactions/context/ExitCallBlocks.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

// These four patterns go to Backend::generateDestination together. Each has one boost::format
// slot: 12 put into the first gives "{[UNRESOLVED][12]}".
const std::string ExitCall::kUnresolvedDestination = "{[UNRESOLVED][%1%]}";
const std::string ExitCall::kComponentDestination = "%1%";
const std::string ExitCall::kCrossAppDestination = "App:%1%";
const std::string ExitCall::kFederatedDestination = "ExApp:%1%";
const std::string ExitCall::ASYNC_ACTIVITY_DETAIL_STRING = "Asynchronous activity identified";

namespace {

const char* const kDatabaseType = "DB";
const char* const kHttpErrorName = "HTTP Error";
const char* const kHttpErrorCode = " %1%";
const char* const kHttpErrorOther = " Other";
constexpr int kHttpNotFound = 404;
const char* const kErrorSuffix = " Error";
const char* const kUnknownType = "Unknown";

const char* const kStartTimeProperty = "Start Time";
const char* const kAsynchronousProperty = "Asynchronous";
const char* const kAsynchronousValue = "Yes";
const char* const kExitNameProperty = "ExitName";
const char* const kAsyncEnd = "AsyncEnd";
const char* const kAsyncStart = "AsyncStart";

const char* const kIdentifyingPropertyRefused =
    "Invalid to add identifying property to an exit call after it has a backend";
const char* const kTimeOverride = "Overriding time taken for exit call %1% to %2%";
const char* const kStartTimeOverride = "Overriding start time for exit call %1% to %2%";
const char* const kDetailsSet = "Setting details for exit call %1% to %2%";
const char* const kPrintedForm = "ExitCall=%1%, type=%2%/%3%, category=%4%, addId=%5%, transaction={%6%}";
const char* const kExitCallErrorReported = "Exit call %1% has error. Error name=\"%2%\", message=\"%3%\", code=%4%";

// Marks both an override that holds no value and, in setSnapshotExitCall, a time the caller did
// not supply. An override of -1 therefore gives the measured value back.
constexpr std::int64_t kNotSet = -1;

// The category text is matched in upper case, whatever case the application wrote it in. Most
// calls have none (every call of the C interface).
metrics::ExitCallCustomMetricCategory categoryOf(std::string text) {
    // Returns before the case conversion and the lookup, which spares the common call both.
    if (text.empty()) {
        return metrics::ExitCallCustomMetricCategory::NONE;
    }
    // Converts only ASCII letters, whatever the locale. Taking the character as unsigned char
    // keeps bytes above 127 from turning negative, and they pass through unchanged.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
    });
    return metrics::exitCallCustomMetricCategory(text);
}

// The record's time and count fields are 32-bit: out-of-range values saturate.
std::int32_t saturatedInt32(std::int64_t value) {
    // For example, 3000000000 becomes 2147483647 instead of wrapping to a negative number.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

void exitCallAddProperty(ExitCall::SnapshotExitCall& record, const std::string& name, const std::string& value) {
    auto* pair = record.add_properties();
    pair->set_name(name);
    pair->set_value(value);
}

BackendRegistry& backendRegistryOf(const BusinessTransactionContext& context) {
    return *context.appAgentState().backendRegistry;
}

}  // namespace

// Takes the next sequence number from the context and shares the context's header instead of
// copying it. That header is the starting point of each header this call writes and is not changed
// by it. There is no backend and no outgoing header yet.
ExitCall::ExitCall(ExitCallType type, BusinessTransactionContext& context, const std::string& exitPointType,
                   const std::string& exitPointSubtype, const std::string& category, const std::string& displayName,
                   std::int64_t addId, bool identify)
    : context_(context),
      properties_{exitPointType, exitPointSubtype, IdentifyingProperties(), displayName, identify},
      category_(categoryOf(category)),
      sequence_(context.takeExitCallSequence()),
      exitCallType_(type),
      originalHeader_(context.sharedCorrelationHeader()),
      addId_(addId) {}

// For calls described by their kind alone: types, category and display name are empty and the
// identify flag is off.
ExitCall::ExitCall(ExitCallType type, BusinessTransactionContext& context, std::int64_t addId)
    : ExitCall(type, context, std::string(), std::string(), std::string(), std::string(), addId, false) {}

ExitCall::~ExitCall() = default;

Logger& ExitCall::logger() const { return context_.logger(); }

// Blocks come from a store of the current thread, without going to a shared one first.
void* ExitCall::operator new(std::size_t size) { return ExitCallBlocks::ofThisThread().take(size); }

// The block goes to the store of the thread that deletes the call, which need not be the one that
// created it.
void ExitCall::operator delete(void* block, std::size_t size) { ExitCallBlocks::ofThisThread().give(block, size); }

// Calls are made and freed on every request: a larger one would take the allocator's slow path both times.
static_assert(sizeof(ExitCall) <= 1032, "an exit call outgrows the allocator's per-thread cache");

// The caller holds lock_. The block is created on first need, so a call without details, errors or
// overrides carries only a null pointer; readers have to test for that.
ExitCall::Annotations& ExitCall::annotationsLocked() const {
    if (!annotations_) {
        annotations_ = std::make_unique<Annotations>();
    }
    return *annotations_;
}

// Before the first write this is the received header. Afterwards it is the written one, adjusted
// to this call's sequence number if needed.
const CorrelationHeader& ExitCall::header() const {
    const std::lock_guard<SpinLock> lock(lock_);
    if (!written_) {
        return *originalHeader_;
    }
    // A written header can be shared between calls that differ only in sequence number. If it was
    // built for another call, a copy for this one is derived once and kept in the annotations
    // until the next publish drops it.
    if (written_->isOwnHeaderOf(sequence_)) {
        return written_->header();
    }
    Annotations& annotations = annotationsLocked();
    if (!annotations.ownHeader) {
        annotations.ownHeader = written_->headerFor(sequence_);
    }
    return *annotations.ownHeader;
}

// Takes no lock: it reads the published pointer. The target stays alive because
// publishOutgoingHeader keeps replaced headers for the life of the call. Empty before the first
// write.
std::string ExitCall::outgoingHeader() const {
    const ExitCallHeader* const written = current_.load();
    return written != nullptr ? written->textFor(sequence_) : std::string();
}

std::string ExitCall::exitCallSequence() const {
    const std::lock_guard<SpinLock> lock(lock_);
    return written_ ? written_->exitCallSequenceFor(sequence_)
                    : originalHeader_->getSubHeader(CorrelationHeader::EXIT_POINT_GUID);
}

std::string ExitCall::errorMessage() const {
    const std::lock_guard<SpinLock> lock(lock_);
    return annotations_ ? annotations_->errorMessage : std::string();
}

std::string ExitCall::details() const {
    const std::lock_guard<SpinLock> lock(lock_);
    return annotations_ ? annotations_->details : std::string();
}

// An INVALID backend counts as none, so callers get one test for both cases.
bool ExitCall::hasBackend() const { return backend_ && backend_->state() != Backend::INVALID; }

// The registry's read lock covers both the state test and the name. Without a valid backend the
// name given at construction is returned.
std::string ExitCall::backendName() const {
    const auto readLock = backendRegistryOf(context_).readLock();
    return hasBackend() ? backend_->displayName() : properties_.displayName;
}

void ExitCall::addIdentifyingProperty(const std::string& name, const std::string& value) {
    // The properties are what a backend is chosen by, so a change after the association would no
    // longer match the choice. A call whose backend is INVALID still accepts them.
    if (hasBackend()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kIdentifyingPropertyRefused;
        return;
    }
    properties_.properties.addProperty(name, value);
}

void ExitCall::addIdentifyingProperties(const IdentifyingProperties& properties) {
    if (hasBackend()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kIdentifyingPropertyRefused;
        return;
    }
    // Takes over the whole set when there is nothing to merge with; otherwise the pairs are added
    // one by one.
    if (properties_.properties.empty()) {
        properties_.properties = properties;
        return;
    }
    for (const auto& property : properties) {
        properties_.properties.addProperty(property.first, property.second);
    }
}

void ExitCall::setBackend(std::shared_ptr<Backend> backend) { backend_ = std::move(backend); }

void ExitCall::associateWithBackend(BackendRegistry& registry) {
    BackendAssociation association = registry.associateExitCallWithBackend(properties(), this);
    // Runs before the backend is set. On a call that has none yet, disableTxnDetection only raises
    // the flag and writes no header, leaving that to start().
    if (association.disableTxnDetection) {
        disableTxnDetection();
    }
    // A null result leaves the present backend in place.
    if (association.backend) {
        setBackend(std::move(association.backend));
    }
}

// Tries to associate and start under a single hold of the read lock. If the registry cannot
// associate the call that way it returns no value, and the longer path follows.
void ExitCall::associateWithBackendAndStart(BackendRegistry& registry) {
    {
        const auto readLock = registry.readLock();
        if (std::optional<BackendAssociation> association = registry.associateExitCallShared(properties(), this)) {
            // The flag without a write of its own: the start below writes the header with it.
            if (association->disableTxnDetection) {
                txnDetectionDisabled_.store(true);
            }
            if (association->backend) {
                setBackend(std::move(association->backend));
            }
            // The same steps as start(), except that the header is built directly:
            // writeOutgoingHeader would take the read lock a second time.
            startTime_.store(context_.appAgentState().clock.wallMillis());
            state_.store(STARTED);
            publishOutgoingHeader(outgoingHeaderLocked());
            return;
        }
    }
    // The block above has ended, so the read lock is released before the full association and
    // before start(), which takes it again.
    associateWithBackend(registry);
    start();
}

void ExitCall::setTimeOverrideMillis(std::int64_t millis) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kTimeOverride) % this % millis;
    const std::lock_guard<SpinLock> lock(lock_);
    annotationsLocked().timeTakenOverride = millis;
    // Set after the value is in place, because overrideOr dereferences the annotations without a
    // null test once it sees this flag.
    timeTakenOverridden_.store(true);
}

void ExitCall::setStartTimeOverrideMillis(std::int64_t millis) {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kStartTimeOverride) % this % millis;
    const std::lock_guard<SpinLock> lock(lock_);
    annotationsLocked().startTimeOverride = millis;
    startTimeOverridden_.store(true);
}

// The flag spares calls without an override the lock. The member pointer selects which override is
// read: with 250 set and 90 measured the result is 250, with nothing set or with -1 it is 90.
std::int64_t ExitCall::overrideOr(const Published<bool>& overridden, std::int64_t Annotations::*override,
                                  const std::atomic<std::int64_t>& measured) const {
    if (overridden.load()) {
        const std::lock_guard<SpinLock> lock(lock_);
        const std::int64_t value = (*annotations_).*override;
        if (value != kNotSet) {
            return value;
        }
    }
    return measured.load();
}

std::int64_t ExitCall::startTimeMillis() const {
    return overrideOr(startTimeOverridden_, &Annotations::startTimeOverride, startTime_);
}

std::int64_t ExitCall::timeTakenMillis() const {
    return overrideOr(timeTakenOverridden_, &Annotations::timeTakenOverride, timeTaken_);
}

void ExitCall::start() {
    // Stored before the state changes, since stop() subtracts it as soon as it sees STARTED.
    startTime_.store(context_.appAgentState().clock.wallMillis());
    state_.store(STARTED);
    writeOutgoingHeader();
}

void ExitCall::stop() {
    State started = STARTED;
    // Only the change from STARTED to STOPPED records a duration. A second stop, or one before
    // start, changes nothing, and of two threads stopping at once only one gets through. A start
    // at 1000 and a stop at 1250 give 250; a start time override plays no part.
    if (state_.compare_exchange_strong(started, STOPPED)) {
        timeTaken_.store(context_.appAgentState().clock.wallMillis() - startTime_.load());
    }
}

void ExitCall::disableResolution() {
    // exchange lets only the first caller go on to a rewrite. Without a valid backend the flag
    // just waits for the next header write.
    if (!resolutionDisabledFlag_.exchange(true) && hasBackend()) {
        writeOutgoingHeader();
    }
}

bool ExitCall::resolutionDisabled() const {
    // The call's own flag decides first; the controller's setting for the backend is consulted
    // only if it is off.
    if (resolutionDisabledFlag_.load()) {
        return true;
    }
    // The controller's record is replaced only under the exclusive agent lock.
    if (!backend_ || backend_->state() == Backend::INVALID) {
        return false;
    }
    const Backend::Record& record = backend_->record();
    return record.has_resolutioninfo() && record.resolutioninfo().donotresolve();
}

void ExitCall::disableTxnDetection() {
    if (!txnDetectionDisabled_.exchange(true) && hasBackend()) {
        writeOutgoingHeader();
    }
}

void ExitCall::writeOutgoingHeader() {
    std::shared_ptr<const ExitCallHeader> written;
    {
        // hopOf and the update read the backend's state, which another thread may change, so the
        // whole build stays under this lock. Publishing needs only the call's own lock and follows
        // after.
        const auto readLock = backendRegistryOf(context_).readLock();
        written = outgoingHeaderLocked();
    }
    publishOutgoingHeader(std::move(written));
}

void ExitCall::publishOutgoingHeader(std::shared_ptr<const ExitCallHeader> written) {
    // Goes after the lock is released.
    std::unique_ptr<const CorrelationHeader> ownHeader;
    const std::lock_guard<SpinLock> lock(lock_);
    // A replaced header is kept, not freed, because outgoingHeader() may still be reading it
    // without the lock. The first write replaces nothing and so creates no annotations.
    if (written_) {
        Annotations& annotations = annotationsLocked();
        annotations.replacedHeaders.push_back(std::move(written_));
        // The cached copy was derived from the replaced header; swapping it out makes header()
        // derive a new one when it next needs it.
        annotations.ownHeader.swap(ownHeader);
    }
    written_ = std::move(written);
    // Comes last, so that a reader without the lock sees only a header that written_ already owns.
    current_.store(written_.get());
}

// The caller holds the registry's read lock. Returns a header built for an equal earlier hop on
// this thread if there is one, otherwise builds one and keeps it for later calls.
std::shared_ptr<const ExitCallHeader> ExitCall::outgoingHeaderLocked() const {
    ExitCallHop hop;
    hop.original = originalHeader_.get();
    hop.kind = CorrelationHeaderUpdate::hopOf(*originalHeader_, *this);
    // Builds from the received header each time, so a rewrite does not add a second hop on top of
    // the first.
    const auto written = [this, &hop] {
        CorrelationHeader header(originalHeader_);
        CorrelationHeaderUpdate::update(header, *this, hop.kind);
        return std::make_shared<const ExitCallHeader>(std::move(header), sequence_,
                                                      hop.kind != CorrelationHeader::HOP_DISABLED);
    };
    // In-process hops are built each time and stay out of the per-thread store.
    if (hop.kind == CorrelationHeader::HOP_IN_PROCESS) {
        return written();
    }
    if (hop.kind == CorrelationHeader::HOP_TO_BACKEND) {
        const Backend& backend = *backend_;
        // The hop to a resolved backend without ids logs so at each write.
        if (backend.state() == Backend::RESOLVED && !backend.hasApplicationComponentId() &&
            !backend.hasDestinationApplicationId()) {
            return written();
        }
        // Apart from the sequence number, everything the update reads for this hop has to be in
        // the key. If the update comes to depend on another value, it must be added here, or calls
        // that differ in it would share a header. The change count keeps headers made before a
        // change of the backend from matching.
        hop.backend = &backend_;
        hop.backendChanges = backend.changeCount();
        hop.type = &properties_.exitPointType;
        hop.subType = &properties_.exitPointSubType;
        hop.addId = addId_;
        hop.resolutionDisabled = resolutionDisabled();
        hop.threadAddIdChain =
            context_.appAgentState().businessTransactionRegistry->properties().supportThreadAddIdChain();
    }
    RecentExitCallHeaders& recent = RecentExitCallHeaders::ofThisThread();
    const std::uint64_t pick = RecentExitCallHeader::pickOf(hop);
    const std::uint64_t owner = RecentExitCallHeader::ownerOf(hop);
    // The three numbers narrow the search and isFor confirms the match. The header found may carry
    // another call's sequence number, which is why readers ask it for the text or header of their
    // own.
    if (const RecentExitCallHeader* kept = recent.find(
            pick, owner, hop.backendChanges, [&hop](const RecentExitCallHeader& entry) { return entry.isFor(hop); })) {
        return kept->header;
    }
    std::shared_ptr<const ExitCallHeader> made = written();
    recent.keep(pick, owner, hop.backendChanges, RecentExitCallHeader(hop, made));
    return made;
}

void ExitCall::setDetails(const std::string& text) {
    const AppAgentState& state = context_.appAgentState();
    // Database text is normalized unless raw SQL capture is on. Other text, and raw SQL when
    // captured, goes through the URL filter instead.
    std::string details =
        properties_.exitPointType == kDatabaseType && !state.businessTransactionRegistry->properties().captureRawSQL()
            ? SQLNormalizer(text).getNormalizedQuery()
            : state.sensitiveDataFilterManager->filterUrl(text).second;
    // Logged after filtering, so the log shows the stored form, and before the text is moved away
    // below.
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kDetailsSet) % this % details;
    const std::lock_guard<SpinLock> lock(lock_);
    annotationsLocked().details = std::move(details);
}

std::string ExitCall::getDetailString() const {
    // Explicit details win, then the name of a backend that has an id, then a fixed text for
    // asynchronous calls. A synchronous call with none of these gives an empty string.
    std::string text = details();
    if (!text.empty()) {
        return text;
    }
    {
        const auto readLock = backendRegistryOf(context_).readLock();
        if (hasBackend() && backend_->hasBackendId()) {
            return backend_->displayName();
        }
    }
    return exitCallType_ == SYNC ? std::string() : ASYNC_ACTIVITY_DETAIL_STRING;
}

std::string ExitCall::generateDestination() const {
    const auto readLock = backendRegistryOf(context_).readLock();
    return generateDestinationLocked();
}

// Nothing is reported for a call that has not stopped or has no destination. No lock is held
// across the report, as generateDestination and backendName each take the read lock themselves.
void ExitCall::reportTopSummaryStats(TopSummaryStatsCollector& collector,
                                     const std::optional<std::string>& snapshotId) const {
    if (state() != STOPPED) {
        return;
    }
    const std::string destination = generateDestination();
    if (destination.empty()) {
        return;
    }
    // The destination is there only for a valid backend with its id.
    collector.reportCall(snapshotId, backend()->exitPointName(), backendName(), destination, 1, timeTakenMillis());
}

// For callers that already hold the registry's read lock, such as setSnapshotExitCall. Empty means
// there is no valid backend or it has no id yet.
std::string ExitCall::generateDestinationLocked() const {
    if (!hasBackend() || !backend_->hasBackendId()) {
        return std::string();
    }
    return backend_->generateDestination(kUnresolvedDestination, kComponentDestination, kCrossAppDestination,
                                         kFederatedDestination);
}

std::string ExitCall::getErrorADDName() const {
    // The type comes before the subtype: type "DB" gives "DB Error", and a call with neither gives
    // "Unknown Error". The conditional yields a temporary string, whose life the reference extends
    // to the end of the method.
    const std::string& name = !properties_.exitPointType.empty()      ? properties_.exitPointType
                              : !properties_.exitPointSubType.empty() ? properties_.exitPointSubType
                                                                      : std::string(kUnknownType);
    return name + kErrorSuffix;
}

void ExitCall::addSnapshotProperties(const std::string& name, const std::string& value) {
    const std::lock_guard<SpinLock> lock(lock_);
    // Repeated names are kept as separate entries, in the order they were added.
    annotationsLocked().snapshotProperties.emplace_back(name, value);
}

// Returns a copy, so callers can walk the properties without holding the lock.
ExitCall::SnapshotProperties ExitCall::snapshotProperties() const {
    const std::lock_guard<SpinLock> lock(lock_);
    return annotations_ ? annotations_->snapshotProperties : SnapshotProperties();
}

void ExitCall::addAnalyticsUserData(const std::string& key, const AnalyticsValue& value) {
    // A key the filter picks out is dropped entirely, not stored with a masked value.
    if (context_.appAgentState().sensitiveDataFilterManager->filterUserData(key)) {
        return;
    }
    const std::lock_guard<SpinLock> lock(lock_);
    // A later value for the same key replaces the earlier one.
    annotationsLocked().analyticsUserData[key] = value;
}

ExitCall::AnalyticsUserData ExitCall::analyticsUserData() const {
    const std::lock_guard<SpinLock> lock(lock_);
    return annotations_ ? annotations_->analyticsUserData : AnalyticsUserData();
}

void ExitCall::reportError(const std::string& keyPrefix, const std::string& errorName, const std::string& summary,
                           const std::string& message, const StackTraceData& stackTrace, int code, bool markBtAsError) {
    if (errorName.empty()) {
        return;
    }
    // Filtered once, before the lock is taken; the stored message, the log and the context all get
    // this text.
    const std::string filtered = context_.appAgentState().sensitiveDataFilterManager->filterErrorMessage(message);
    {
        const std::lock_guard<SpinLock> lock(lock_);
        Annotations& annotations = annotationsLocked();
        // Only the first error's message is kept on the call, while later errors still reach the
        // context below. The flag marks the first one, so even an empty first message is not
        // replaced.
        if (!annotations.errorSet) {
            annotations.errorSet = true;
            annotations.errorMessage = filtered;
        }
    }
    std::string reportedName = errorName;
    if (errorName == kHttpErrorName) {
        // Code 404 gives "HTTP Error 404" and any other code, such as 500, gives "HTTP Error
        // Other", which keeps the number of distinct names small.
        reportedName += code == kHttpNotFound ? (boost::format(kHttpErrorCode) % code).str() : kHttpErrorOther;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kExitCallErrorReported) % this % reportedName % filtered % code;
    context_.reportError(keyPrefix, reportedName, summary, filtered, std::string(), std::string(), stackTrace, code,
                         markBtAsError, true);
}

void ExitCall::reportMetrics() {
    if (state() != STOPPED || !hasBackend()) {
        return;
    }
    // Time and error state are read once, so the backend and the transaction receive the same
    // figures.
    const std::int64_t timeTaken = timeTakenMillis();
    const bool isError = !errorMessage().empty();
    // The backend is credited even if the context has no transaction; only the second report
    // depends on one.
    backend_->reportExitCall(category_, timeTaken, isError, addId_);
    const std::shared_ptr<BusinessTransaction>& transaction = context_.businessTransaction();
    if (!transaction) {
        return;
    }
    transaction->reportExitCall(*backend_, context_.upstreamCallChain(), addId_, category_, timeTaken, isError);
}

bool ExitCall::shouldAddToSnapshot() const {
    if (state() != STOPPED) {
        return false;
    }
    // An in-process call needs no backend to be shown; other calls appear only once theirs has an
    // id.
    if (exitCallType_ == ASYNC_IN_PROCESS) {
        return true;
    }
    const auto readLock = backendRegistryOf(context_).readLock();
    return hasBackend() && backend_->hasBackendId();
}

void ExitCall::setSnapshotExitCall(SnapshotExitCall& record, bool asyncEnd, std::int64_t timeMillis) const {
    {
        // One hold of the read lock covers type, name and destination, so they describe the same
        // backend state. It is released before getDetailString, which takes it itself.
        const auto readLock = backendRegistryOf(context_).readLock();
        if (hasBackend()) {
            record.set_type(backend_->exitPointType());
            record.set_exitpointname(backend_->exitPointSubType());
            record.set_tocomponentid(generateDestinationLocked());
        } else if (exitCallType_ == ASYNC_IN_PROCESS) {
            // Work handed to another thread stays in this component, so the component's own id is
            // the destination.
            record.set_tocomponentid(std::to_string(context_.appAgentState().agentIdentity->componentId));
        }
    }
    // A negative time means the caller has none to give, and the call's own time, override
    // included, is used.
    record.set_timetakeninmillis(saturatedInt32(timeMillis < 0 ? timeTakenMillis() : timeMillis));
    record.set_count(1);
    exitCallAddProperty(record, kStartTimeProperty, std::to_string(startTimeMillis()));
    if (exitCallType_ == ASYNC || exitCallType_ == ASYNC_IN_PROCESS) {
        exitCallAddProperty(record, kAsynchronousProperty, kAsynchronousValue);
        // The same asynchronous call can be recorded at its start or at its end; asyncEnd tells
        // the two records apart.
        exitCallAddProperty(record, kExitNameProperty, asyncEnd ? kAsyncEnd : kAsyncStart);
    }
    for (const auto& property : snapshotProperties()) {
        exitCallAddProperty(record, property.first, property.second);
    }
    record.set_detailstring(getDetailString());
    const std::string error = errorMessage();
    if (!error.empty()) {
        record.set_errorcount(1);
        record.set_errordetails(error);
    }
    record.set_snapshotsequencecounter(exitCallSequence());
}

void ExitCall::addToSnapshotExitCalls(SnapshotExitCalls& records, bool asyncEnd) const {
    // Tested before Add(), so a call that is not ready leaves no empty record behind.
    if (shouldAddToSnapshot()) {
        setSnapshotExitCall(*records.Add(), asyncEnd, kNotSet);
    }
}

void ExitCall::addToSnapshot(com::orrisant::ee::dto::pb::RequestSegmentData& segment, bool asyncEnd) const {
    addToSnapshotExitCalls(*segment.mutable_snapshotexitcalls(), asyncEnd);
}

void ExitCall::addToCallElement(com::orrisant::ee::dto::pb::CallElement& element) const {
    addToSnapshotExitCalls(*element.mutable_exitcalls(), false);
    // Set even if no exit call record was added above.
    element.set_timespentinmillisec(saturatedInt32(timeTakenMillis()));
}

// Folds this call into a record that already stands for others. Sums are made in 64 bits and then
// saturated: 2147483000 plus 1000 gives 2147483647, and a count of 3 becomes 4.
void ExitCall::mergeSnapshotExitCall(SnapshotExitCall& record) const {
    record.set_timetakeninmillis(
        saturatedInt32(static_cast<std::int64_t>(record.timetakeninmillis()) + saturatedInt32(timeTakenMillis())));
    record.set_count(saturatedInt32(static_cast<std::int64_t>(record.count()) + 1));
    if (!errorMessage().empty()) {
        record.set_errorcount(saturatedInt32(static_cast<std::int64_t>(record.errorcount()) + 1));
    }
}

std::ostream& operator<<(std::ostream& os, const ExitCall& exitCall) {
    // The arguments follow the numbered slots of kPrintedForm; boost::format throws by default if
    // their number does not match.
    return os << boost::format(kPrintedForm) % static_cast<const void*>(&exitCall) % exitCall.type() %
                     exitCall.subType() % metrics::exitCallCustomMetricCategory(exitCall.category()) %
                     exitCall.addId() % exitCall.context();
}

}  // namespace agent
}  // namespace vln
