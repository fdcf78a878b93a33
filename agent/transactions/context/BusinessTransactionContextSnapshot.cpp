// The snapshot of a request: when it is taken, what is added while the request runs, and how
// it is completed and handed to the snapshot manager when the request stops.

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <boost/format.hpp>

#include "Common.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/metrics/ThreadAddId.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/HttpDataGathererConfig.h"
#include "agent/transactions/RequestLogLine.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/context/ExitCall.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "agent/transactions/registry/BusinessTransactionRegistryProperties.h"

namespace vln {
namespace agent {

namespace {

using com::orrisant::ee::dto::pb::RequestSegmentData;
using com::orrisant::ee::dto::pb::SnapshotExitCall;

// Why a snapshot was taken; decides the record's deep-dive policy and summary.
enum SnapshotTrigger : std::int32_t {
    TRIGGER_NONE = 0,
    TRIGGER_DIAGNOSTIC_SESSION = 1,
    TRIGGER_TIME_SAMPLING = 2,
    TRIGGER_OCCURRENCE_SAMPLING = 3,
    TRIGGER_ON_DEMAND = 4,
    TRIGGER_INFLIGHT_SLOW_SESSION = 5,
    TRIGGER_ERROR_SAMPLING = 6
};

// Indexed by SnapshotTrigger, so the order must match the enum: TRIGGER_ON_DEMAND is 4 and picks
// the fifth entry, ON_DEMAND. A trigger added without an entry here would make
// updateRsdDtoSnapshotPolicy read past the end.
const char* const kDeepDivePolicies[] = {"",          "DIAGNOSTIC_SESSION",    "TIME_SAMPLING", "OCCURENCE_SAMPLING",
                                         "ON_DEMAND", "INFLIGHT_SLOW_SESSION", "ERROR_SAMPLING"};

// Indexed by BTSnapshotType, for the log line written when the limit refuses a snapshot.
const char* const btSnapshotTypeString[] = {"BT_SNAPSHOT_NONE", "BT_SNAPSHOT_ORIGINATING", "BT_SNAPSHOT_CONTINUING",
                                            "BT_SNAPSHOT_ERROR"};

const char* const kExitCallTypeDb = "DB";
const char* const kHttpDataCollectorHeaderPrefix = "Header-";
const char* const kHttpDataCollectorSessionKeyPrefix = "SessionKey-";
const char* const kUpstreamSnapshotGuid = "Parent Snapshot GUID";
const char* const kUpstreamSnapshotExitCallGuid = "Parent Snapshot Exit GUID";
const char* const kUpstreamSnapshotApplicationId = "Parent Snapshot Application Id";
const char* const kProcessSnapshotGuids = "Process Snapshot GUIDs";
const char* const kProcessId = "ProcessID";
const char* const kEumGuid = "EUM Request GUID";
const char* const kHttpRequestMethod = "HTTP-request-method";
const char* const kHttpResponseCode = "HTTP-response-code";

// The two placeholders touch, so the reasons below bring their own leading blank.
const char* const kSnapshotEnabled = "Snapshot enabled for %1%%2%";
const char* const kExternally = " externally";
const char* const kDevMode = " as development mode is enabled";
const char* const kPeriodic = " based on periodic snapshot interval defined in policy";
const char* const kDiagnosticSession = " based on diagnostic info with guid %1%";
const char* const kPolicy = " based on policy";
const char* const kTakingSnapshot = "Taking a snapshot for BT %1%(bt ID %2%)";
const char* const kSkippingSnapshotAtLimit = "Skipping snapshot for BT %1% (bt ID %2%) as snapshot limit %3% hit";
const char* const kPeriodicSummary = "Scheduled Snapshots: one every %1% minutes";
const char* const kOccurrenceSummary = "Scheduled Snapshots: one every %1% requests";
const char* const kOnDemandSummary =
    "This snapshot was collected as On-Demand Snapshot collection was enabled for this node locally.";
const char* const kDataWithoutSnapshot =
    "Trying to add data (%1%, %2%) when snapshot is not needed in business transaction %3%";
const char* const kUnknownDataKind = "Unknown type %1%";
const char* const kAddingData = "Adding data (%1%, %2%=%3%) to transaction %4%";
const char* const kSettingUrl = "Setting snapshot URL to %1% for transaction %2%";
const char* const kExitCallLimit = "skipping adding exitcall to snapshot as maximumExitCallsPerSnapshot %1% reached";
const char* const kDbExitCallLimit =
    "dropping %1% db exitcalls from snapshot as maximumDbExitCallsPerSnapshot %2% reached";
const char* const kSnapshotDropped = "Dropping the snapshot of transaction %1%: %2%";
const char* const kCallGraphDropped = "Snapshot %1% is sent without its call graph, which could not be built: %2%";

// A database call of the request: one record per destination and statement.
struct DbExitCallKey {
    // Filled from the exit call's generateDestination and getDetailString. Both must be equal for
    // two calls to share a record, so the same statement sent to two destinations gives two
    // records.
    std::string destination;
    std::string detail;

    bool operator==(const DbExitCallKey& other) const {
        return destination == other.destination && detail == other.detail;
    }
};

struct DbExitCallKeyHasher {
    // Equal keys give equal hashes, as the map requires. The first hash is shifted and mixed into
    // the second rather than simply xored with it, so a key whose two strings are equal does not
    // collapse to zero and swapping the strings generally changes the result.
    std::size_t operator()(const DbExitCallKey& key) const {
        const std::size_t first = std::hash<std::string>()(key.destination);
        return first ^ (std::hash<std::string>()(key.detail) + 0x9e3779b9 + (first << 6) + (first >> 2));
    }
};

// Sorts the slowest call first. The comparison is strict, as std::sort requires: two calls of
// equal time must both compare false.
bool exitCallComparator(const SnapshotExitCall* left, const SnapshotExitCall* right) {
    return left->timetakeninmillis() > right->timetakeninmillis();
}

// The record's times are 32-bit.
std::int32_t toRecordMillis(std::int64_t millis) {
    // Clamps instead of letting the cast wrap: 3000000000 ms becomes 2147483647, where a bare cast
    // would give -1294967296.
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(millis, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// Appends without looking for an existing pair of that name, so calling it twice with one name
// leaves two entries in the record.
void snapshotAddProperty(RequestSegmentData& record, const std::string& name, const std::string& value) {
    velanor::pb::Common::NameValuePair& pair = *record.add_transactionproperties();
    pair.set_name(name);
    pair.set_value(value);
}

}  // namespace

// Creates the request's one record. Callers other than startNeededSnapshot hold snapshotMutex_,
// and headerMutex_ is taken inside it, so code holding headerMutex_ must not go on to take
// snapshotMutex_. Once the record has been moved out at the stop, a further call does nothing,
// because the once flag stays set.
void BusinessTransactionContext::createSnapshotRecord() {
    std::call_once(snapshotOnce_, [this] {
        // Allocated before anything is changed: if this throws, the header is not marked and the
        // once flag stays open, so a later call can try again.
        auto record = std::make_unique<RequestSegmentData>();
        {
            std::lock_guard<std::mutex> lock(headerMutex_);
            // Marks the request's own correlation header. The same flag, read from an incoming
            // header, is what makes getNeedSnapshot take a snapshot of a continuing request.
            ownHeaderLocked().setSnapshotEnabled();
        }
        snapshot_ = std::move(record);
        // Set after the record is in place, so a thread that sees the flag does not get ahead of
        // the record's creation. The stop moves the record out without clearing the flag, which is
        // why code under the lock tests snapshot_ itself.
        snapshotCreated_.store(true);
    });
}

// Runs from setBt, before the registry starts the context and hands it to the checkers and the
// application: no other thread can reach its snapshot yet, so the decision takes no lock.
void BusinessTransactionContext::startNeededSnapshot() {
    const BTSnapshotType kind = originating_ ? BT_SNAPSHOT_ORIGINATING : BT_SNAPSHOT_CONTINUING;
    SnapshotOverflowHandler& limits = *snapshotLimits_;
    // Development mode passes the limit, yet its snapshots are still counted by startedSnapshot
    // below and so use up room for others.
    if (!devMode_ && !limits.canStartSnapshot(kind)) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSkippingSnapshotAtLimit) % *this %
                                                                 businessTransaction_->btId() %
                                                                 btSnapshotTypeString[kind];
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kTakingSnapshot) % *this % businessTransaction_->btId();
    limits.startedSnapshot(kind);
    // A diagnostic session keeps its own count in the transaction's SnapshotInfo, besides the
    // shared limits.
    if (snapshotTrigger_ == TRIGGER_DIAGNOSTIC_SESSION) {
        businessTransaction_->snapshotInfo().startedSnapshot();
    }
    createSnapshotRecord();
    snapshotType_ = kind;
}

// Every request's start decides: the reason is written out only for the DEBUG line.
bool BusinessTransactionContext::getNeedSnapshot(const SnapshotPolicy::Values& policy, std::uint32_t occurrenceCount) {
    SnapshotInfo& info = businessTransaction_->snapshotInfo();
    const char* reason = nullptr;
    // An originating request's header is empty until its stamp, which follows this decision.
    if (!originating_ && correlationHeader_->isSnapshotEnabled()) {
        // The trigger is left as it was, since the decision was made by the caller upstream and
        // none of this tier's own reasons applies.
        reason = kExternally;
    } else if (devMode_) {
        reason = kDevMode;
        snapshotTrigger_ = TRIGGER_ON_DEMAND;
    } else if (info.isPeriodicSnapshotRequired(SnapshotPolicy::periodicSnapshotFrequency(policy))) {
        reason = kPeriodic;
        snapshotTrigger_ = TRIGGER_TIME_SAMPLING;
    } else if (info.isDiagnosticSnapshotRequired()) {
        snapshotTrigger_ = TRIGGER_DIAGNOSTIC_SESSION;
        // This reason has to be formatted with the session's guid, so the branch writes its own
        // line and returns; the shared line below takes plain text.
        if (writesLevel(logger(), LogLevel::DEBUG)) {
            writeRequestLine(logger(), LogLevel::DEBUG, kSnapshotEnabled, static_cast<const void*>(this),
                             (boost::format(kDiagnosticSession) % info.sessionGuid()).str());
        }
        return true;
    } else if (info.policy().isSnapshotRequired(policy, occurrenceCount)) {
        reason = kPolicy;
        snapshotTrigger_ = TRIGGER_OCCURRENCE_SAMPLING;
    } else {
        return false;
    }
    if (writesLevel(logger(), LogLevel::DEBUG)) {
        writeRequestLine(logger(), LogLevel::DEBUG, kSnapshotEnabled, static_cast<const void*>(this), reason);
    }
    return true;
}

void BusinessTransactionContext::setNeedSnapshot() {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    createSnapshotRecord();
}

// A request that has stopped takes no new snapshot: nothing would queue it.
bool BusinessTransactionContext::startSnapshot() {
    // Tested before the lock is taken, so a request that cannot have a snapshot does not wait for
    // it.
    if (snapshotsDisabled_ || state_.load() == STOPPED) {
        return false;
    }
    const BTSnapshotType kind = originating_ ? BT_SNAPSHOT_ORIGINATING : BT_SNAPSHOT_CONTINUING;
    SnapshotOverflowHandler& limits = *snapshotLimits_;
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Tested again under the lock, although the callers have already looked: two threads may both
    // have found no snapshot, and the second must neither count against the limit nor change the
    // trigger.
    if (hasSnapshot() || !limits.canStartSnapshot(kind)) {
        return false;
    }
    limits.startedSnapshot(kind);
    snapshotType_ = kind;
    createSnapshotRecord();
    // Marks the snapshot as begun partway through the request. From this, finishCallGraphData sets
    // the delayed deep-dive flag and updateRsdDtoSnapshotPolicy writes the offset.
    snapshotTrigger_ = TRIGGER_INFLIGHT_SLOW_SESSION;
    return true;
}

// Starts a snapshot without looking at how slow the request is; that judgement is left to the
// caller, unlike in startSnapshotIfNeeded.
bool BusinessTransactionContext::startSlowSnapshot() {
    if (hasSnapshot() || !businessTransaction_) {
        return false;
    }
    return startSnapshot();
}

// Compares the time the request has run so far with the transaction's thresholds, through its
// runtime status, and goes on to startSnapshot for a status other than NORMAL.
bool BusinessTransactionContext::startSnapshotIfNeeded() {
    if (hasSnapshot() || !businessTransaction_ ||
        businessTransaction_->getTransactionRuntimeStatus(getBtTimeMillis()) == BusinessTransactionRuntime::NORMAL) {
        return false;
    }
    return startSnapshot();
}

// Takes an error snapshot for a request that has none yet, or turns the trigger of an existing one
// into the error trigger. An existing snapshot keeps its snapshotType_; just the reason changes,
// and with it the deep-dive policy written at completion.
void BusinessTransactionContext::handleSnapshotForError(bool markBtAsError) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    if (!snapshotsDisabled_ && businessTransaction_ && !hasSnapshot()) {
        // An error that does not mark the transaction as failed starts no snapshot of its own,
        // though it still changes the trigger of a snapshot already there.
        if (!markBtAsError) {
            return;
        }
        SnapshotInfo& info = businessTransaction_->snapshotInfo();
        SnapshotOverflowHandler& limits = *snapshotLimits_;
        // Two quotas must agree: the transaction's own, taken here, and the shared limit, tested
        // next. If the first refuses, the second is not asked.
        const bool takenForTransaction = info.startErrorSnapshot(limits.transactionQuotaLines());
        if (takenForTransaction && limits.canStartSnapshot(BT_SNAPSHOT_ERROR)) {
            limits.startedSnapshot(BT_SNAPSHOT_ERROR);
            createSnapshotRecord();
            snapshotType_ = BT_SNAPSHOT_ERROR;
        } else {
            if (takenForTransaction) {
                // Gives the transaction's share back when the shared limit refused; otherwise the
                // transaction would lose error snapshots it did not take.
                info.returnErrorSnapshot();
            }
            if (limits.refusedSnapshotLines().admit(logger(), AGENT_CHANNEL, LogLevel::INFO, kSkippingErrorSnapshot)) {
                VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << boost::format(kSkippingErrorSnapshot) %
                                                                        static_cast<const void*>(this) %
                                                                        businessTransaction_->btId();
            }
        }
    }
    // True for a record created just above as well as for one that existed before, so both end
    // with the error trigger.
    if (hasSnapshot()) {
        snapshotTrigger_ = TRIGGER_ERROR_SAMPLING;
    }
}

std::optional<std::string> BusinessTransactionContext::getSnapshotGuid() const {
    if (!hasSnapshot()) {
        return std::nullopt;
    }
    // A snapshot has no guid of its own: the request's guid names it, and the same value goes into
    // the record as its request guid.
    return requestGuid();
}

void BusinessTransactionContext::addDataToSnapshot(vln_snapshot_data_type kind, const std::string& name,
                                                   const std::string& value) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    addDataToSnapshotLocked(kind, name, value);
}

// The caller holds snapshotMutex_. Code already under that lock, such as
// addHttpParametersToSnapshot, must call this form, as std::mutex cannot be locked twice by one
// thread.
void BusinessTransactionContext::addDataToSnapshotLocked(vln_snapshot_data_type kind, const std::string& name,
                                                         const std::string& value) {
    // Reached when no snapshot was taken, and also by late calls after queueSnapshotAtStop has
    // moved the record out.
    if (!snapshot_) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kDataWithoutSnapshot) % static_cast<int>(kind) % name % static_cast<const void*>(this);
        return;
    }
    const SensitiveDataFilterManager& filters = *appAgentState_->sensitiveDataFilterManager;
    RequestSegmentData& record = *snapshot_;
    switch (kind) {
        case SNAPSHOT_DATA_USER_DATA:
            // The value passes the filter for its kind before it reaches addDataTo, which both
            // stores and logs it, so the DEBUG line shows the filtered value too. A new kind needs
            // its filter at this point.
            addDataTo(kind, name, filters.filterUserData(name, value), *record.add_businessdata());
            break;
        case SNAPSHOT_DATA_HTTP_COOKIE:
            addDataTo(kind, name, filters.filterHttpCookie(name, value), *record.add_cookies());
            break;
        case SNAPSHOT_DATA_HTTP_PARAMETER:
            addDataTo(kind, name, filters.filterHttpParam(name, value), *record.add_httpparameters());
            break;
        case SNAPSHOT_DATA_HTTP_REQUEST_HEADER: {
            const std::string filtered = filters.filterHttpHeader(name, value);
            addDataTo(kind, name, filtered, *record.add_httpheaders());
            velanor::pb::Common::NameValuePair& parameter = *record.add_httpparameters();
            // Request headers are entered twice, as headers and again among the HTTP parameters
            // under a prefix: a header Accept also appears as Header-Accept. Both entries hold the
            // filtered value.
            parameter.set_name(kHttpDataCollectorHeaderPrefix + name);
            parameter.set_value(filtered);
            break;
        }
        case SNAPSHOT_DATA_HTTP_SESSION_KEY: {
            const std::string filtered = filters.filterHttpSessionKey(name, value);
            addDataTo(kind, name, filtered, *record.add_sessionkeys());
            velanor::pb::Common::NameValuePair& parameter = *record.add_httpparameters();
            // Session keys are doubled in the same way: a key cart also appears among the
            // parameters as SessionKey-cart.
            parameter.set_name(kHttpDataCollectorSessionKeyPrefix + name);
            parameter.set_value(filtered);
            break;
        }
        case SNAPSHOT_DATA_HTTP_RESPONSE_HEADER:
            addDataTo(kind, name, filters.filterHttpHeader(name, value), *record.add_responseheaders());
            break;
        default:
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kUnknownDataKind) % static_cast<int>(kind);
            break;
    }
}

void BusinessTransactionContext::addDataTo(vln_snapshot_data_type kind, const std::string& name,
                                           const std::string& value, velanor::pb::Common::NameValuePair& pair) {
    pair.set_name(name);
    pair.set_value(value);
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kAddingData) % static_cast<int>(kind) % name % value % static_cast<const void*>(this);
}

// Keeps the URL if at least one of the transaction's data gatherers asks for it and is enabled;
// the first such gatherer settles it. The URL goes into the host data rather than the record, so
// it is kept even when a snapshot starts later.
void BusinessTransactionContext::setUrlInSnapshot(const std::string& url) {
    if (!businessTransaction_) {
        return;
    }
    const BusinessTransactionRegistry& registry = *appAgentState_->businessTransactionRegistry;
    for (const std::int64_t id : businessTransaction_->dataGathererIds()) {
        const std::shared_ptr<const HttpDataGathererConfig> config = registry.findHttpDataGathererConfig(id);
        if (config && config->gatherURL && config->enabledForApm) {
            // Filtered before the lock is taken, so other users of the snapshot do not wait for
            // the filter, and before the log line, which shows the filtered form.
            std::string redacted = appAgentState_->sensitiveDataFilterManager->filterUrl(url).second;
            VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
                << boost::format(kSettingUrl) % redacted % static_cast<const void*>(this);
            std::lock_guard<std::mutex> lock(snapshotMutex_);
            hostSnapshotDataLocked().url = std::move(redacted);
            return;
        }
    }
}

// Creates the host data on first use; the caller holds snapshotMutex_. Readers test the pointer
// instead of calling this, so that merely asking for a URL or method allocates nothing.
BusinessTransactionContext::HostSnapshotData& BusinessTransactionContext::hostSnapshotDataLocked() {
    if (!hostSnapshotData_) {
        hostSnapshotData_ = std::make_unique<HostSnapshotData>();
    }
    return *hostSnapshotData_;
}

void BusinessTransactionContext::addCallGraphData(
    std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> data) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Takes ownership and replaces a graph handed over earlier. It is used at the stop unless the
    // request recorded frames through the API.
    hostSnapshotDataLocked().callGraphData = std::move(data);
}

void BusinessTransactionContext::addExitCallToSnapshot(const ExitCall& exitCall, bool asyncEnd) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // Without a record the exit call is passed over silently, unlike data added by name, which
    // logs a warning.
    if (snapshot_) {
        exitCall.addToSnapshot(*snapshot_, asyncEnd);
    }
}

void BusinessTransactionContext::addProcessSnapshotGuid(std::string guid) {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    hostSnapshotDataLocked().processSnapshotGuids.push_back(std::move(guid));
}

void BusinessTransactionContext::setHttpParamsInTransactionSnapshot(const std::string& url,
                                                                    const std::string& httpMethod,
                                                                    int httpResponseCode) {
    // Must come before the lock below, since setUrlInSnapshot takes snapshotMutex_ itself.
    setUrlInSnapshot(url);
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // An empty method does not create the host data, but it does overwrite a method stored
    // earlier.
    if (hostSnapshotData_ || !httpMethod.empty()) {
        hostSnapshotDataLocked().httpMethod = httpMethod;
    }
    httpResponseCode_ = httpResponseCode;
}

std::string BusinessTransactionContext::snapshotUrl() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return hostSnapshotData_ ? hostSnapshotData_->url : std::string();
}

std::string BusinessTransactionContext::httpMethod() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return hostSnapshotData_ ? hostSnapshotData_->httpMethod : std::string();
}

int BusinessTransactionContext::httpResponseCode() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return httpResponseCode_;
}

BTSnapshotType BusinessTransactionContext::snapshotType() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshotType_;
}

std::int32_t BusinessTransactionContext::snapshotTrigger() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshotTrigger_;
}

// Checked for each exit call before the record's lock is taken, so the answer is provisional:
// addExitCallsToSnapshotAtStop tests snapshot_ again once it holds the lock.
bool BusinessTransactionContext::canAddToSnapshotAtStop(const ExitCall& exitCall) const {
    return hasSnapshot() && businessTransaction_->hasBtId() && exitCall.shouldAddToSnapshot();
}

// Every exit call reports its metrics; those the snapshot takes are entered into the record
// afterwards, under the record's lock, newest first, database calls aggregated by destination
// and statement.
BusinessTransactionContext::AddIds BusinessTransactionContext::addExitCallsToSnapshotAtStop(
    const BusinessTransactionRegistryProperties& properties) {
    // The distinct add ids of the exit calls, in order of first appearance: calls with ids 7, 7
    // and 9 give 7 and 9, and calls without an id are left out. They are returned whether or not a
    // snapshot exists.
    AddIds addIds;
    const std::optional<std::string> snapshotGuid = getSnapshotGuid();
    // Borrowed pointers: exitCalls_ keeps the calls and must not lose any of them until this
    // method returns.
    std::vector<const ExitCall*> toRecord;
    for (const auto& exitCall : exitCalls_) {
        const std::int64_t addId = exitCall->addId();
        if (addId != kNoThreadAddId && std::find(addIds.begin(), addIds.end(), addId) == addIds.end()) {
            addIds.push_back(addId);
        }
        exitCall->reportMetrics();
        exitCall->reportTopSummaryStats(*appAgentState_->topSummaryStatsCollector, snapshotGuid);
        if (canAddToSnapshotAtStop(*exitCall)) {
            toRecord.push_back(exitCall.get());
        }
    }
    if (toRecord.empty()) {
        return addIds;
    }
    const std::uint64_t maxExitCalls = properties.maxExitCallsPerSnapshot();
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    if (!snapshot_) {
        return addIds;
    }
    // Counts calls other than database calls. Those have a limit of their own, applied after
    // merging, so many database calls do not crowd out the rest. With a limit of 0 nothing is
    // entered.
    std::uint64_t entered = 0;
    std::unordered_map<DbExitCallKey, SnapshotExitCall, DbExitCallKeyHasher> dbExitCalls;
    for (const ExitCall* exitCall : toRecord) {
        if (exitCall->type() != kExitCallTypeDb) {
            if (entered < maxExitCalls) {
                exitCall->addToSnapshot(*snapshot_, false);
                ++entered;
            } else {
                VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kExitCallLimit) % maxExitCalls;
            }
            continue;
        }
        // The first call with a key fills a new record and later ones are merged into it: three
        // calls with the same destination and statement give one record, filled once and merged
        // twice.
        auto [found, inserted] =
            dbExitCalls.try_emplace(DbExitCallKey{exitCall->generateDestination(), exitCall->getDetailString()});
        if (inserted) {
            exitCall->setSnapshotExitCall(found->second, false, -1);
        } else {
            exitCall->mergeSnapshotExitCall(found->second);
        }
    }
    // The pointers lead into dbExitCalls, which is not changed any more, so they stay valid while
    // the records are sorted and cut without being copied.
    std::vector<SnapshotExitCall*> records;
    records.reserve(dbExitCalls.size());
    for (auto& entry : dbExitCalls) {
        records.push_back(&entry.second);
    }
    addDbExitCallsToSnapshotAt(records, properties.maxDbExitCallsPerSnapshot());
    return addIds;
}

void BusinessTransactionContext::addDbExitCallsToSnapshotAt(std::vector<SnapshotExitCall*>& records,
                                                            std::uint64_t limit) {
    // Sorting comes before the cut so that the slowest statements survive: with times 5, 40 and 12
    // and a limit of 2, the records of 40 and 12 are entered and one is reported as dropped. The
    // caller holds snapshotMutex_ and has made sure that snapshot_ is set.
    std::sort(records.begin(), records.end(), exitCallComparator);
    if (records.size() > limit) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kDbExitCallLimit) % (records.size() - limit) % limit;
        records.resize(limit);
    }
    for (const SnapshotExitCall* record : records) {
        *snapshot_->add_snapshotexitcalls() = *record;
    }
}

// Runs under mutex_, after the root frame closed. The record is completed under its lock and
// taken out; the call graph is compressed outside that lock, so the application's late calls
// on this request do not wait for it, and only once this thread has released the agent lock,
// so that no writer, and no other application thread behind it, waits for the compression.
// Whatever fails on the way drops the snapshot, never the stop.
void BusinessTransactionContext::queueSnapshotAtStop(ErrorStats* stats, std::int64_t timeTaken) {
    if (!businessTransaction_->hasBtId()) {
        return;
    }
    try {
        auto pending = std::make_shared<PendingSnapshot>();
        std::int32_t trigger = TRIGGER_NONE;
        std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> hostGraph;
        {
            std::lock_guard<std::mutex> lock(snapshotMutex_);
            if (!snapshot_) {
                return;
            }
            // Must run before the move below, because it writes into snapshot_. If
            // completeSnapshot has already filled the record, this leaves it alone.
            completeSnapshotLocked(timeTaken);
            // From here on the record belongs to the pending snapshot. Exit calls added later are
            // ignored, and data added later is answered with a warning.
            pending->record = std::move(snapshot_);
            // Copied under the lock, since the graph is built after the lock is released.
            trigger = snapshotTrigger_;
            if (hostSnapshotData_) {
                hostGraph = std::move(hostSnapshotData_->callGraphData);
            }
        }
        // Frames recorded through the API take precedence: a graph handed over by addCallGraphData
        // is then discarded.
        if (apiFramesUsed_) {
            pending->callGraph = makeCallGraphData(*pending->record, trigger);
        } else {
            pending->callGraph = finishCallGraphData(std::move(hostGraph), *pending->record, trigger);
        }
        pending->state = appAgentState_;
        // Kept to name the request in an error line; compressAndQueue prints it and does nothing
        // else with it, as the request may no longer exist.
        pending->context = this;
        if (stats != nullptr) {
            // Moved rather than copied, so the caller's stats no longer hold these counts
            // afterwards. Without stats the pending snapshot keeps its initial values.
            pending->diagnostics = std::move(stats->diagnosticCounts);
            pending->partialErrorInfo = stats->partialErrorInfo;
            pending->controllerLimitReached = stats->controllerLimitReached;
            pending->hasRegisteredError = stats->hasRegisteredError;
        }
        // The lambda shares ownership of the pending snapshot, which therefore outlives this
        // method if the work is put off until the agent lock is released.
        runAfterSharedAgentLock([pending] { pending->compressAndQueue(); });
    } catch (const std::exception& e) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::ERROR)
            << boost::format(kSnapshotDropped) % static_cast<const void*>(this) % e.what();
    }
}

// The timings and errors of a snapshot are worth sending also when its graph cannot be built
// (out of memory): the graph alone is lost then.
std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper>
BusinessTransactionContext::makeCallGraphData(RequestSegmentData& record, std::int32_t trigger) const {
    // Has its own handler so that a failure ends here: the caller's handler would drop the whole
    // snapshot.
    try {
        return finishCallGraphData(callGraph_->makeTransactionSnapshotDataWrapper(), record, trigger);
    } catch (const std::exception& e) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::ERROR)
            << boost::format(kCallGraphDropped) % record.requestguid() % e.what();
        return nullptr;
    }
}

std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper>
BusinessTransactionContext::finishCallGraphData(
    std::unique_ptr<com::orrisant::ee::dto::pb::DotnetTransactionSnapshotDataWrapper> callGraphData,
    RequestSegmentData& record, std::int32_t trigger) {
    if (!callGraphData) {
        return nullptr;
    }
    // The caller stack is removed before the graph is compressed, so it does not travel with the
    // snapshot.
    callGraphData->clear_callerstack();
    // Set before the check for an empty graph, so a wrapper that turns out to hold no graph still
    // leaves the flag in the record.
    record.set_delayeddeepdive(trigger == TRIGGER_INFLIGHT_SLOW_SESSION);
    // A wrapper without a graph counts as no graph, and compressAndQueue then skips compression
    // and leaves the deep-dive flag unset.
    return callGraphData->has_cgwrapper() ? std::move(callGraphData) : nullptr;
}

// Runs on the request's thread after it released the agent lock; the request itself may be
// gone by then. The manager keeps its own lock, and the state keeps the diagnostics alive.
void BusinessTransactionContext::PendingSnapshot::compressAndQueue() {
    // Catches for itself, because queueSnapshotAtStop and its handler may have been left by the
    // time this runs.
    try {
        SnapshotManager& manager = *state->snapshotManager;
        if (callGraph) {
            manager.compressSnapshotData(*record, *callGraph);
            // Taken from what compression left in the record, not from the mere presence of a
            // graph, so the flag is true just when there is data to show.
            record->set_hasdeepdivedata(record->has_snapshotdata());
            // Frees the uncompressed graph before queueing, so that it does not take up memory
            // next to its compressed form.
            callGraph.reset();
        }
        manager.queueSnapshot(std::move(record), diagnostics, partialErrorInfo, controllerLimitReached,
                              hasRegisteredError);
    } catch (const std::exception& e) {
        VLN_LOG(state->logger, AGENT_CHANNEL, LogLevel::ERROR) << boost::format(kSnapshotDropped) % context % e.what();
    }
}

void BusinessTransactionContext::updateRsdDtoSnapshotPolicy(std::int64_t timeTaken) {
    RequestSegmentData& record = *snapshot_;
    const SnapshotInfo& info = businessTransaction_->snapshotInfo();
    // Writes what belongs to the trigger, then the policy name for it. TRIGGER_NONE returns at
    // once and leaves both unset. The error trigger falls to the default case: it gets a policy
    // name but no summary.
    switch (snapshotTrigger_) {
        case TRIGGER_NONE:
            return;
        case TRIGGER_DIAGNOSTIC_SESSION:
            record.set_summary(info.getDiagnosticSessionSummaryMessage());
            break;
        case TRIGGER_TIME_SAMPLING:
            record.set_summary((boost::format(kPeriodicSummary) % info.policy().periodicSnapshotFrequency()).str());
            break;
        case TRIGGER_OCCURRENCE_SAMPLING:
            record.set_summary((boost::format(kOccurrenceSummary) % info.policy().occurrenceSnapshotFrequency()).str());
            break;
        case TRIGGER_ON_DEMAND:
            record.set_summary(kOnDemandSummary);
            break;
        case TRIGGER_INFLIGHT_SLOW_SESSION:
            // Holds the request's total time at completion, clamped to the record's 32 bits.
            record.set_delayeddeepdiveoffset(toRecordMillis(timeTaken));
            break;
        default:
            break;
    }
    record.set_deepdivepolicy(kDeepDivePolicies[snapshotTrigger_]);
}

// Fills the record from the request's final state. The caller holds snapshotMutex_, and both
// snapshot_ and businessTransaction_ must be set. It may run once per record, because the
// properties are appended and a second run would repeat them.
void BusinessTransactionContext::updateRsdDtoForSnapshot(std::int64_t timeTaken) {
    updateRsdDtoSnapshotPolicy(timeTaken);
    RequestSegmentData& record = *snapshot_;
    const AgentIdentity& identity = *appAgentState_->agentIdentity;
    record.set_applicationid(identity.applicationId);
    record.set_applicationcomponentid(identity.componentId);
    record.set_applicationcomponentnodeid(identity.nodeId);
    record.set_requestguid(requestGuid());
    record.set_businesstransactionid(businessTransaction_->btId());
    record.set_threadname(threadName_);
    {
        // Taken inside snapshotMutex_, the same order as in createSnapshotRecord; taking the two
        // the other way round elsewhere could deadlock.
        std::lock_guard<std::mutex> lock(headerMutex_);
        // Read where it is, shared with exit calls or not: these readings cache nothing in it.
        makeHeaderLocked();
        const CorrelationHeader& header = *correlationHeader_;
        const std::vector<ComponentLink>& links = header.getComponentLinks();
        // A disabled header counts like one without links: the request is taken as the first in
        // its chain, and neither call chain nor exit sequence is written.
        if (header.isDisabled() || links.empty()) {
            record.set_firstinchain(true);
        } else {
            record.set_firstinchain(false);
            std::ostringstream chain;
            for (const ComponentLink& link : links) {
                // The separator follows each link, the last one included: links A and B give A|B|.
                chain << link << "|";
            }
            record.set_callchain(chain.str());
            record.set_snapshotexitsequence(header.getExitCallSequence());
        }
    }
    record.set_userexperience(businessTransaction_->getTransactionRuntimeStatusText(timeTaken));
    record.set_timetakeninmillisecs(toRecordMillis(timeTaken));
    record.set_localstarttime(getBtStartTime());
    // The local start shifted by the skew to the server's clock: a start of 1000 with a skew of
    // 250 is sent as 1250.
    record.set_serverstarttime(getBtStartTime() + appAgentState_->getTimeSkew());
    record.set_diagnosticsessionguid(businessTransaction_->snapshotInfo().sessionGuid());
    if (hostSnapshotData_ && !hostSnapshotData_->processSnapshotGuids.empty()) {
        std::string guids;
        for (const std::string& guid : hostSnapshotData_->processSnapshotGuids) {
            // Ends with a comma as well: g1 and g2 become g1,g2, in the property.
            guids += guid + ",";
        }
        snapshotAddProperty(record, kProcessSnapshotGuids, guids);
    }
    snapshotAddProperty(record, kProcessId, appAgentState_->osInfo->processId);
    if (crossApp && upstreamAppInfo_) {
        snapshotAddProperty(record, kUpstreamSnapshotGuid, upstreamAppInfo_->requestGuid);
        snapshotAddProperty(record, kUpstreamSnapshotExitCallGuid, upstreamAppInfo_->exitPointGuid);
        snapshotAddProperty(record, kUpstreamSnapshotApplicationId, std::to_string(upstreamAppInfo_->appId));
    }
    const std::string eumGuid = eumRequestGuid();
    if (!eumGuid.empty()) {
        snapshotAddProperty(record, kEumGuid, eumGuid);
    }
    // A URL already in the record is kept; the one from the host data fills the gap.
    if (hostSnapshotData_ && !hostSnapshotData_->url.empty() && !record.has_url()) {
        record.set_url(hostSnapshotData_->url);
    }
}

void BusinessTransactionContext::completeSnapshotLocked(std::int64_t timeTaken) {
    // Keeps the stop from filling a record twice. After completeSnapshot the time passed there
    // stands, and the time given at the stop is ignored.
    if (hostSnapshotData_ && hostSnapshotData_->recordCompleted) {
        return;
    }
    updateRsdDtoForSnapshot(timeTaken);
    addHttpParametersToSnapshot();
}

// Completes the record early and leaves it in place, so data and exit calls can still be added
// until queueSnapshotAtStop takes it.
void BusinessTransactionContext::completeSnapshot(std::int64_t timeTaken) {
    if (!hasSnapshot() || !businessTransaction_ || !businessTransaction_->hasBtId()) {
        return;
    }
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    // The check above ran without the lock, and the stop may have moved the record out since then.
    if (!snapshot_) {
        return;
    }
    completeSnapshotLocked(timeTaken);
    // Set after the record is filled: if filling throws, the mark is missing and the stop tries
    // again.
    hostSnapshotDataLocked().recordCompleted = true;
}

// Enters the stored method and response code as HTTP parameters, so they pass the parameter filter
// like those added by the application. The caller holds snapshotMutex_.
void BusinessTransactionContext::addHttpParametersToSnapshot() {
    if (hostSnapshotData_ && !hostSnapshotData_->httpMethod.empty()) {
        addDataToSnapshotLocked(SNAPSHOT_DATA_HTTP_PARAMETER, kHttpRequestMethod, hostSnapshotData_->httpMethod);
    }
    // A code of -1 stands for no response code and is left out; other values, 0 included, are
    // entered as text.
    if (httpResponseCode_ != -1) {
        addDataToSnapshotLocked(SNAPSHOT_DATA_HTTP_PARAMETER, kHttpResponseCode, std::to_string(httpResponseCode_));
    }
}

}  // namespace agent
}  // namespace vln
