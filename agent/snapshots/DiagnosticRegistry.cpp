/*
 * Finds or creates diagnostics by type and key and queues new ones for registration, within limits
 * kept per type. A request first looks the key up, then either gets the type's shared limit entry
 * or a new diagnostic, which is queued. A stack trace also depends on its error: it waits in
 * pendingStackTraces_ until the error has its controller record, and shares the error's fate if
 * that is refused. Outcomes are passed to the snapshot manager. Public getters take mutex_, which
 * is not recursive, so code already holding it must use the Locked variants.
 */
#include "agent/snapshots/DiagnosticRegistry.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <boost/format.hpp>

#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/snapshots/DiagnosticMetric.h"
#include "agent/snapshots/SnapshotManager.h"

namespace vln {
namespace agent {

namespace {

using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::STACK_TRACE;
using velanor::pb::Agent::Objects::THREAD_TASK;

const char* const kErrorLimitName = "max-error-add-registration-limit";
const char* const kThreadTaskLimitName = "max-async-task-registrations-allowed";
// The values the controller may give either registration limit (default 500).
constexpr NodePropertyRange kRegistrationLimitRange{0, 10000};

const char* const kAttemptingToQueue = "Attempting to queue ADD for registration.  Key=\"%1%\", type=%2%";
const char* const kNotUnregistered = "ADD is not registered. Key=\"%1%\", type=%2%";
const char* const kQueued = "Queued diagnostic for registration. Key=\"%1%\", type=%2%";
const char* const kRegistryErrorNotFound =
    "Error diagnostic not found when creating stack trace diagnostic with key %1%. Marking stack trace as "
    "agent-limited.";
const char* const kLimitNoLongerHit = "ADD registration limit is now %1% for type %2% and is no longer hit.";
const char* const kUnsettingAgentLimited =
    "Unsetting agentLimited on ADD. Key=\"%1%\", type=%2% , reason=\"ADD type's registration limits are no longer "
    "hit.\"";
const char* const kMarkingBlacklistLimited =
    "Marking queued diagnostic as blacklist limited. Type=%1%, key=\"%2%\", reason=\"Diagnostic type's blacklisted "
    "ADD limit has been hit.\"";
const char* const kAgentLimitHit =
    "ADD registration limit of %1% for type %2% has been hit. Future ADDs of this type will not be registered.";
const char* const kMarkingAgentLimited =
    "Marking queued diagnostic as agent-limited. Type=%1%, key=\"%2%\", reason=\"Diagnostic type's registration "
    "limit has been hit\", limit=%3%";
const char* const kMarkingControllerLimited =
    "Marking queued diagnostic as controller-limited. Type=%1%, key=\"%2%\", reason=\"Diagnostic type's "
    "controller-side registration limit has been hit.\"";
const char* const kTraceBlacklistLimited =
    "Marking queued stack trace diagnostic as blacklist-limited because its error \"%1%\" is affected by "
    "blacklisting.";
const char* const kUnsettingTraceError = "Unsetting agentLimited for stack trace error \"%1%\"";
const char* const kTraceAgentLimited =
    "Marking queued stack trace diagnostic as agent-limited because its error \"%1%\" is agent-limited.";
const char* const kTraceControllerLimited =
    "Marking queued stack trace diagnostic as controller-limited because its error \"%1%\" is controller-limited.";
const char* const kMarkingWaitingTraces = "Marking %1% stack trace diagnostics for error name \"%2%\" as %3%";
const char* const kBlacklistLimitReached =
    "Registration blacklist limit for ADD type %1% reached. Future ADDs will not be registered.";

// What stands for every new key a limited type refuses, by outcome.
const char* const kBlacklistLimitedKey = "Blacklist limit reached";
const char* const kAgentLimitedKey = "Agent registration limit reached";
const char* const kControllerLimitedKey = "Controller registration limit reached";

// The type's enum value is the index into the per-type tables, so the values must stay within
// kTypeCount.
std::size_t indexOf(DiagnosticType type) { return static_cast<std::size_t>(type); }

// The part of a stack-trace key after its last separator names the trace's hash; a trace
// whose hash it names may be adopted by a diagnostic that has none.
bool keyNamesTrace(const std::string& key, const StackTrace& trace) {
    // A key without a separator is tested as a whole. A key that ends with the separator leaves no
    // digits and names no trace.
    const std::size_t last = key.rfind(*kKeySeparator);
    const std::string digits = last == std::string::npos ? key : key.substr(last + 1);
    // Twenty digits are the most a 64-bit unsigned number can have, so longer text is turned away
    // before parsing.
    if (digits.empty() || digits.size() > 20) {
        return false;
    }
    for (const char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // strtoull reports overflow only through errno and does not reset it on success, so an old
    // value has to be cleared first. Some 20-digit numbers still overflow and are then rejected.
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
    // Only the low 32 bits are compared, the width of the trace's hash: 42 matches hash 42, and
    // 4294967301 matches hash 5.
    return errno == 0 && static_cast<std::uint32_t>(value) == trace.hashCode();
}

}  // namespace

DiagnosticRegistry::DiagnosticRegistrationLimit::DiagnosticRegistrationLimit(const DiagnosticRegistry& registry,
                                                                             DiagnosticType type)
    : registry_(registry), type_(type) {}

// Reads the node property on each call instead of keeping a copy, so the limit can move while
// diagnostics exist. That is why an agent limit once hit can later be lifted. Errors and stack
// traces answer to the same property; types without a property use the default.
std::uint64_t DiagnosticRegistry::DiagnosticRegistrationLimit::maxRegistered() const {
    switch (type_) {
        case ERROR:
        case STACK_TRACE:
            return registry_.errorLimitProperty_.value();
        case THREAD_TASK:
            return registry_.threadTaskLimitProperty_.value();
        default:
            return kDefaultRegistrationLimit;
    }
}

// Returns true only for the call that brings the counter to kBlacklistLimit, so the caller can log
// the event once. Later calls still count but return false, since the flag is already set.
bool DiagnosticRegistry::DiagnosticRegistrationLimit::incrementBlacklistCounter() {
    ++blacklistCounter;
    if (blacklistCounter >= kBlacklistLimit && !blacklistLimitHit) {
        blacklistLimitHit = true;
        return true;
    }
    return false;
}

DiagnosticRegistry::DiagnosticRegistry(const AppAgentState& state, metrics::MetricRegistry& metricRegistry,
                                       SnapshotManager& snapshotManager)
    : logger_(state.logger),
      state_(state),
      metricRegistry_(metricRegistry),
      snapshotManager_(snapshotManager),
      errorLimitProperty_(state.nodePropertiesManager->registerNodeProperty(kErrorLimitName, kDefaultRegistrationLimit,
                                                                            kRegistrationLimitRange)),
      threadTaskLimitProperty_(state.nodePropertiesManager->registerNodeProperty(
          kThreadTaskLimitName, kDefaultRegistrationLimit, kRegistrationLimitRange)) {
    // STACK_TRACE is left out of the loop because it gets no limit object of its own.
    for (std::size_t type = 0; type < kTypeCount; ++type) {
        if (type != indexOf(STACK_TRACE)) {
            registrationLimits_[type] =
                std::make_shared<DiagnosticRegistrationLimit>(*this, static_cast<DiagnosticType>(type));
        }
    }
    // Both types point to one object, so a flag or blacklist count raised by an error also holds
    // for stack traces, and the other way round.
    registrationLimits_[indexOf(STACK_TRACE)] = registrationLimits_[indexOf(ERROR)];
}

DiagnosticRegistry::~DiagnosticRegistry() = default;

DiagnosticRegistry::DiagnosticRegistrationLimit& DiagnosticRegistry::getRegistrationLimits(DiagnosticType type) {
    return *registrationLimits_.at(indexOf(type));
}

const DiagnosticRegistry::DiagnosticRegistrationLimit& DiagnosticRegistry::getRegistrationLimits(
    DiagnosticType type) const {
    return *registrationLimits_.at(indexOf(type));
}

// The returned pointer does not own the diagnostic; the registry's tables do. Past a limit it can
// point to the shared entry of the type, so its key and name need not be those asked for.
DiagnosticData* DiagnosticRegistry::getOrCreateNonStackTraceErrorDiagnostic(const std::string& name,
                                                                            const std::string& text) {
    return getOrCreateDiagnostic(name, text, ERROR, false);
}

// A key that is not empty is used exactly as given, without trimming separators. An empty one is
// derived from the name as in the shorter overload.
DiagnosticData* DiagnosticRegistry::getOrCreateNonStackTraceErrorDiagnostic(const std::string& key,
                                                                            const std::string& name,
                                                                            const std::string& text) {
    std::unique_ptr<StackTrace> noTrace;
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateDiagnosticDataLocked(key, name, text, noTrace, ERROR, false, std::string()).get();
}

DiagnosticData* DiagnosticRegistry::getOrCreateStackTraceErrorDiagnostic(const std::string& name) {
    return getOrCreateDiagnostic(name, name, ERROR, true);
}

// The prefix takes the place of the name in the key, so errors with different names but one prefix
// share a diagnostic. The name and text of the first one are kept.
DiagnosticData* DiagnosticRegistry::getOrCreateStackTraceErrorDiagnostic(const std::string& keyPrefix,
                                                                         const std::string& name,
                                                                         const std::string& text) {
    std::unique_ptr<StackTrace> noTrace;
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateDiagnosticDataLocked(std::string(), name, text, noTrace, ERROR, true, keyPrefix).get();
}

// The name is expected to be the key of the trace's error, because the error is later looked up
// from the trace's key. The trace is taken by reference and handed over only when a new diagnostic
// is made or an existing one lacks its trace; otherwise the caller keeps it.
DiagnosticData* DiagnosticRegistry::getOrCreateStackTraceDiagnostic(const std::string& name,
                                                                    std::unique_ptr<StackTrace>& stackTrace) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateDiagnosticDataLocked(std::string(), name, name, stackTrace, STACK_TRACE, false, std::string())
        .get();
}

DiagnosticData* DiagnosticRegistry::getOrCreateThreadTaskDiagnostic(const std::string& name) {
    return getOrCreateDiagnostic(name, name, THREAD_TASK, false);
}

DiagnosticData* DiagnosticRegistry::getOrCreateDiagnostic(const std::string& name, const std::string& text,
                                                          DiagnosticType type, bool isStackTraceError) {
    std::unique_ptr<StackTrace> noTrace;
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateDiagnosticDataLocked(std::string(), name, text, noTrace, type, isStackTraceError, std::string())
        .get();
}

// Unlike the getters by name, this neither checks the limits nor queues anything: a key not yet
// known gets a diagnostic even when its type is full.
std::shared_ptr<DiagnosticData> DiagnosticRegistry::getOrCreateDiagnosticData(const std::string& key,
                                                                              DiagnosticType type) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return getOrCreateDiagnosticDataLocked(key, type);
}

// Returns null for an unknown key. The lookup can also lift an outdated agent limit from the
// diagnostic, so it is more than a read.
std::shared_ptr<DiagnosticData> DiagnosticRegistry::getDiagnosticData(const std::string& key, DiagnosticType type) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return getDiagnosticDataLocked(key, type);
}

DiagnosticData* DiagnosticRegistry::getErrorDiagnosticDataForStackTrace(const std::string& text) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return getErrorDiagnosticDataForStackTraceLocked(text);
}

// Lists the metric containers of diagnostics that have an id of 0 or more. The pointers are
// borrowed from the diagnostics, and shared limit entries are not among them because they are kept
// outside diagnosticsByKey_.
void DiagnosticRegistry::collectMetricContainers(std::list<metrics::MetricContainer*>& containers) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const KeyTable& table : diagnosticsByKey_) {
        for (const auto& entry : table) {
            const auto id = entry.second->registeredId();
            if (id && *id >= 0) {
                containers.push_front(&entry.second->metrics());
            }
        }
    }
}

std::size_t DiagnosticRegistry::numRegisteredDiagnostics(DiagnosticType type) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return numRegisteredLocked(type);
}

std::size_t DiagnosticRegistry::numDiagnosticsToRegister(DiagnosticType type) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return numToRegisterLocked(type);
}

bool DiagnosticRegistry::isAgentRegistrationLimitHit(DiagnosticType type) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return isAgentRegistrationLimitHitLocked(type);
}

bool DiagnosticRegistry::isAgentErrorRegistrationLimitHit() const { return isAgentRegistrationLimitHit(ERROR); }

// Expects mutex_ to be held and does not return null: the result is a known diagnostic, a new one
// or a shared limit entry, which is why callers may use the pointer unchecked.
DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::getOrCreateDiagnosticDataLocked(
    const std::string& givenKey, const std::string& name, const std::string& text,
    std::unique_ptr<StackTrace>& stackTrace, DiagnosticType type, bool isStackTraceError,
    const std::string& keyPrefix) {
    std::string key = givenKey;
    if (key.empty()) {
        // With no key given, the prefix or else the name is the base of the key. A plain error
        // loses trailing separators, a stack-trace error ends with one, so the two kinds stay
        // apart by key alone. A stack trace appends its hash: hash 42 gives a key ending in 42,
        // and no trace gives one ending in 0.
        key = keyPrefix.empty() ? name : keyPrefix;
        if (type == ERROR) {
            // A stack-trace error's name that already ends with the separator is its key as it is.
            if (!isStackTraceError) {
                key = withoutTrailingSeparators(std::move(key));
            } else if (!isStackTraceErrorKey(key)) {
                key += kKeySeparator;
            }
        } else if (type == STACK_TRACE) {
            key += std::to_string(stackTrace ? stackTrace->hashCode() : 0U);
        }
    }

    DiagnosticPtr diagnostic = getDiagnosticDataLocked(key, type);
    if (diagnostic) {
        if (!text.empty()) {
            diagnostic->setTextIfEmpty(text);
        }
        // A diagnostic created from a bare key has no trace yet. It adopts the caller's only if
        // the number at the end of its key is that trace's hash, so it cannot pick up a different
        // one.
        if (type == STACK_TRACE && stackTrace && !diagnostic->stackTrace() && keyNamesTrace(key, *stackTrace)) {
            diagnostic->updateStackTrace(std::move(stackTrace));
        }
    } else {
        // The limits are checked before anything is created, so new keys do not make the table
        // grow once a type is limited. The shared entry goes back at once and is not queued.
        diagnostic = refuseNewDiagnostic(key, type);
        if (diagnostic) {
            return diagnostic;
        }
        diagnostic = createDiagnosticData(key, name, text, std::move(stackTrace), type, isStackTraceError);
    }

    // Known diagnostics pass here too, so one whose agent limit was just lifted by the lookup gets
    // another try. One that is not in the unregistered state is turned back inside the queueing
    // call.
    if (!diagnostic->hasRegisteredData() && !diagnostic->blacklisted() && !diagnostic->agentLimited() &&
        !diagnostic->blacklistLimited()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kAttemptingToQueue) % key % diagnosticTypeName(type);
        queueDiagnosticForRegistration(*diagnostic);
    }
    return diagnostic;
}

DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::getOrCreateDiagnosticDataLocked(const std::string& key,
                                                                                      DiagnosticType type) {
    DiagnosticPtr diagnostic = getDiagnosticDataLocked(key, type);
    if (diagnostic) {
        return diagnostic;
    }
    // With only a key to go by, the kind of error is read from the key's form. Name and text stay
    // empty; a later request by name can fill the text.
    const bool isStackTraceError = type == ERROR && isStackTraceErrorKey(key);
    return createDiagnosticData(key, std::string(), std::string(), nullptr, type, isStackTraceError);
}

DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::getDiagnosticDataLocked(const std::string& key,
                                                                              DiagnosticType type) {
    const KeyTable& table = diagnosticsByKey_.at(indexOf(type));
    const auto found = table.find(key);
    if (found == table.end()) {
        return nullptr;
    }
    DiagnosticData& diagnostic = *found->second;
    // Agent limits are lifted lazily, when the diagnostic is next looked up. With 500 errors and
    // traces counted and the limit raised from 500 to 600, the test 500 >= 600 fails and the mark
    // is removed. Blacklist and controller limits are not lifted here.
    if (diagnostic.agentLimited() && !isAgentRegistrationLimitHitLocked(type)) {
        DiagnosticRegistrationLimit& limit = getRegistrationLimits(type);
        // Clearing the type's flag lets the warning appear again the next time the limit is hit,
        // and keeps this message to one per lifting.
        if (limit.agentLimitHit) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
                << boost::format(kLimitNoLongerHit) % limit.maxRegistered() % diagnosticTypeName(type);
            limit.agentLimitHit = false;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kUnsettingAgentLimited) % key % diagnosticTypeName(type);
        diagnostic.unsetAgentLimited();
    }
    return found->second;
}

DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::createDiagnosticData(
    const std::string& key, const std::string& name, const std::string& text, std::unique_ptr<StackTrace> stackTrace,
    DiagnosticType type, bool isStackTraceError) {
    auto created = std::make_shared<DiagnosticData>(metricRegistry_, key, name, text, std::move(stackTrace), type,
                                                    isStackTraceError);
    // If the key is already present, emplace keeps the existing diagnostic and returns that one;
    // the newly made object is dropped.
    return diagnosticsByKey_.at(indexOf(type)).emplace(key, std::move(created)).first->second;
}

DiagnosticData* DiagnosticRegistry::getErrorDiagnosticDataForStackTraceLocked(const std::string& text) const {
    // An empty error key means that the text names no error, which gives null just like an error
    // that is not in the table.
    const std::string errorKey = errorKeyOfStackTrace(text);
    if (errorKey.empty()) {
        return nullptr;
    }
    const KeyTable& errors = diagnosticsByKey_[indexOf(ERROR)];
    const auto found = errors.find(errorKey);
    return found == errors.end() ? nullptr : found->second.get();
}

// The same refusals, in the same order and with the same lines, as queueing a new diagnostic
// would meet; only the entry is the type's shared one instead of one made for the key.
DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::refuseNewDiagnostic(const std::string& key, DiagnosticType type) {
    DiagnosticRegistrationLimit& limit = getRegistrationLimits(type);
    const std::string typeName = diagnosticTypeName(type);
    // The blacklist flag comes first, so it decides the outcome when several limits hold at once.
    // The agent limit is counted afresh on each call, while the other two are flags.
    if (limit.blacklistLimitHit) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kMarkingBlacklistLimited) % typeName % key;
        return limitedEntry(type, LimitedOutcome::BLACKLIST);
    }
    if (isAgentRegistrationLimitHitLocked(type)) {
        // The warning is logged once per hitting of the limit, the info line for each refused key.
        if (!limit.agentLimitHit) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kAgentLimitHit) % limit.maxRegistered() % typeName;
            limit.agentLimitHit = true;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kMarkingAgentLimited) % typeName % key % limit.maxRegistered();
        return limitedEntry(type, LimitedOutcome::AGENT);
    }
    if (limit.controllerLimitHit) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kMarkingControllerLimited) % typeName % key;
        return limitedEntry(type, LimitedOutcome::CONTROLLER);
    }
    // Null means that no limit applies and the caller may create the diagnostic.
    return nullptr;
}

// Makes the shared entry of a type and outcome on first use and returns the same one afterwards.
// It is kept only in limitedEntries_, so it is not found by key and does not count towards a
// limit.
DiagnosticRegistry::DiagnosticPtr DiagnosticRegistry::limitedEntry(DiagnosticType type, LimitedOutcome outcome) {
    // The reference is to the map's own slot, which starts as an empty pointer and is filled
    // through it below.
    DiagnosticPtr& entry = limitedEntries_[{type, outcome}];
    if (entry) {
        return entry;
    }
    const std::string label = outcome == LimitedOutcome::BLACKLIST ? kBlacklistLimitedKey
                              : outcome == LimitedOutcome::AGENT   ? kAgentLimitedKey
                                                                   : kControllerLimitedKey;
    // A stack trace's name is the key of its error, which ends with the separator.
    const std::string name = type == STACK_TRACE ? label + kKeySeparator : label;
    // The zero takes the place of the hash, the same form a stack trace without a trace gets, so
    // the error's key can be read from it in the usual way.
    const std::string key = type == STACK_TRACE ? name + "0" : label;
    entry = std::make_shared<DiagnosticData>(metricRegistry_, key, name, name, nullptr, type, false);
    entry->setStandsInForLimit();
    // The outcome is set directly and not through markDiagnostic, so making the entry sends no
    // notice to the snapshot manager.
    switch (outcome) {
        case LimitedOutcome::BLACKLIST:
            entry->setBlacklistLimited();
            break;
        case LimitedOutcome::AGENT:
            entry->setAgentLimited();
            break;
        case LimitedOutcome::CONTROLLER:
            entry->setControllerLimited();
            break;
    }
    return entry;
}

std::size_t DiagnosticRegistry::numRegisteredLocked(DiagnosticType type) const {
    // Errors and stack traces share one limit, so both are counted whichever of the two is asked
    // about.
    if (type == ERROR || type == STACK_TRACE) {
        return diagnosticsById_[indexOf(ERROR)].size() + diagnosticsById_[indexOf(STACK_TRACE)].size();
    }
    return diagnosticsById_.at(indexOf(type)).size();
}

std::size_t DiagnosticRegistry::numToRegisterLocked(DiagnosticType type) const {
    // A type with nothing queued may have no entry, which counts as zero. Traces waiting in
    // pendingStackTraces_ are not in this queue and take no room under the limit yet.
    const auto count = [this](DiagnosticType queued) {
        const auto found = registrationQueue_.find(queued);
        return found == registrationQueue_.end() ? std::size_t{0} : found->second.size();
    };
    if (type == ERROR || type == STACK_TRACE) {
        return count(ERROR) + count(STACK_TRACE);
    }
    return count(type);
}

bool DiagnosticRegistry::isAgentRegistrationLimitHitLocked(DiagnosticType type) const {
    // Queued diagnostics count as if registered, so the queue cannot overshoot the limit. With a
    // limit of 10, 3 errors and 2 traces registered and 5 more queued, the sum is 10 and the next
    // one is refused. A limit of 0 refuses everything.
    return numRegisteredLocked(type) + numToRegisterLocked(type) >= getRegistrationLimits(type).maxRegistered();
}

// Ends in one of three ways: the diagnostic is queued, it is marked as limited, or, for a stack
// trace, it is left waiting for its error. Needs mutex_ held.
void DiagnosticRegistry::queueDiagnosticForRegistration(DiagnosticData& diagnostic) {
    const DiagnosticType type = diagnostic.type();
    if (!diagnostic.unregistered()) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
            << boost::format(kNotUnregistered) % diagnostic.key() % diagnosticTypeName(type);
        return;
    }
    if (isRegistrationLimitHit(type, diagnostic)) {
        return;
    }
    if (type == STACK_TRACE) {
        DiagnosticData* error = getErrorDiagnosticDataForStackTraceLocked(diagnostic.key());
        // A trace whose error is not in the registry has nothing to be attached to, so it is
        // marked as agent-limited whatever the counts are.
        if (error == nullptr) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kRegistryErrorNotFound) % diagnostic.key();
            markDiagnosticAsAgentLimited(diagnostic);
            return;
        }
        if (!queueStackTraceErrorForRegistration(*error, diagnostic)) {
            return;
        }
        // The trace is queued only once its error has a controller record. Until then its key is
        // kept under the error's key, where invalidateStackTraceDiagnostics finds it if the error
        // is refused. The keys form a set, so asking again for a waiting trace adds nothing.
        if (!error->hasRegisteredData()) {
            pendingStackTraces_[error->key()].insert(diagnostic.key());
            return;
        }
    }
    registrationQueue_[type].insert(diagnostic.key());
    diagnostic.setQueuedForRegistration();
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kQueued) % diagnostic.key() % diagnosticTypeName(type);
}

// More than a question: when a limit holds, the diagnostic is marked with the outcome, which also
// tells the snapshot manager and any traces waiting for it. The order of the checks matches
// refuseNewDiagnostic, so a key meets the same outcome on both paths.
bool DiagnosticRegistry::isRegistrationLimitHit(DiagnosticType type, DiagnosticData& diagnostic) {
    DiagnosticRegistrationLimit& limit = getRegistrationLimits(type);
    const std::string typeName = diagnosticTypeName(type);
    if (limit.blacklistLimitHit) {
        markDiagnosticAsBlacklistLimited(diagnostic);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kMarkingBlacklistLimited) % typeName % diagnostic.key();
        return true;
    }
    if (isAgentRegistrationLimitHitLocked(type)) {
        markDiagnosticAsAgentLimited(diagnostic);
        if (!limit.agentLimitHit) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kAgentLimitHit) % limit.maxRegistered() % typeName;
            limit.agentLimitHit = true;
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kMarkingAgentLimited) % typeName % diagnostic.key() % limit.maxRegistered();
        return true;
    }
    if (limit.controllerLimitHit) {
        markDiagnosticAsControllerLimited(diagnostic);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO)
            << boost::format(kMarkingControllerLimited) % typeName % diagnostic.key();
        return true;
    }
    return false;
}

// Returns true if the trace may go on. Otherwise the trace has already been marked with the same
// kind of limit as its error, and the caller has only to stop.
bool DiagnosticRegistry::queueStackTraceErrorForRegistration(DiagnosticData& error, DiagnosticData& stackTrace) {
    // An error can be both blacklisted and controller-limited. The extra test leaves that case to
    // the controller branch below, so the trace gets the more exact outcome.
    if ((error.blacklisted() && !error.controllerLimited()) || error.blacklistLimited()) {
        markDiagnosticAsBlacklistLimited(stackTrace);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kTraceBlacklistLimited) % error.name();
        return false;
    }
    if (error.agentLimited()) {
        // The error was found by a lookup that does not lift agent limits, so an outdated one is
        // removed here and the error is queued again. This calls back into the queueing method,
        // but only one level deep, because an error has no error of its own.
        if (!isAgentRegistrationLimitHitLocked(error.type())) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kUnsettingTraceError) % error.name();
            error.unsetAgentLimited();
            queueDiagnosticForRegistration(error);
            return true;
        }
        markDiagnosticAsAgentLimited(stackTrace);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kTraceAgentLimited) % error.name();
        return false;
    }
    if (error.controllerLimited()) {
        markDiagnosticAsControllerLimited(stackTrace);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kTraceControllerLimited) % error.name();
        return false;
    }
    return true;
}

void DiagnosticRegistry::markDiagnosticAsAgentLimited(DiagnosticData& diagnostic) {
    markDiagnostic(diagnostic, LimitedOutcome::AGENT);
}

void DiagnosticRegistry::markDiagnosticAsBlacklistLimited(DiagnosticData& diagnostic) {
    markDiagnostic(diagnostic, LimitedOutcome::BLACKLIST);
}

void DiagnosticRegistry::markDiagnosticAsControllerLimited(DiagnosticData& diagnostic) {
    markDiagnostic(diagnostic, LimitedOutcome::CONTROLLER);
}

// The state is set before the notice goes out, so the snapshot manager sees the final outcome.
// Traces waiting for a stack-trace error then get the same treatment; the recursion ends there,
// since a trace is not an ERROR.
void DiagnosticRegistry::markDiagnostic(DiagnosticData& diagnostic, LimitedOutcome outcome) {
    switch (outcome) {
        case LimitedOutcome::BLACKLIST:
            diagnostic.setBlacklistLimited();
            break;
        case LimitedOutcome::AGENT:
            diagnostic.setAgentLimited();
            break;
        case LimitedOutcome::CONTROLLER:
            diagnostic.setControllerLimited();
            break;
    }
    notifyProcessed(diagnostic);
    if (diagnostic.type() == ERROR && diagnostic.isStackTraceError()) {
        invalidateStackTraceDiagnostics(diagnostic);
    }
}

// Counts the refusal and passes it on but sets no state on the diagnostic. The caller must have
// marked it first, because the outcome of its waiting traces is read from it and would otherwise
// come out as agent-limited.
void DiagnosticRegistry::processBlacklistedDiagnostic(DiagnosticData& diagnostic) {
    const bool limitReached = getRegistrationLimits(diagnostic.type()).incrementBlacklistCounter();
    notifyProcessed(diagnostic);
    if (limitReached) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kBlacklistLimitReached) % diagnosticTypeName(diagnostic.type());
    }
    if (diagnostic.type() == ERROR && diagnostic.isStackTraceError()) {
        invalidateStackTraceDiagnostics(diagnostic);
    }
}

void DiagnosticRegistry::invalidateStackTraceDiagnostics(DiagnosticData& error) {
    const auto waiting = pendingStackTraces_.find(error.key());
    if (waiting == pendingStackTraces_.end()) {
        return;
    }
    // The keys are moved out and the entry erased before any trace is marked. The loop then walks
    // a local set that the calls made from it cannot change.
    const std::set<std::string> keys = std::move(waiting->second);
    pendingStackTraces_.erase(waiting);

    // Controller-limited is tested first because such an error may read as blacklisted too.
    // Agent-limited is what remains when neither applies.
    const LimitedOutcome outcome = error.controllerLimited()                         ? LimitedOutcome::CONTROLLER
                                   : error.blacklisted() || error.blacklistLimited() ? LimitedOutcome::BLACKLIST
                                                                                     : LimitedOutcome::AGENT;
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
        << boost::format(kMarkingWaitingTraces) % keys.size() % error.name() %
               (outcome == LimitedOutcome::CONTROLLER ? "controller-limited" : "agent-limited");
    for (const std::string& key : keys) {
        // Fetching by key creates a diagnostic if none exists, so the pointer is not null. A trace
        // that already has a controller record keeps it and is not marked.
        const DiagnosticPtr stackTrace = getOrCreateDiagnosticDataLocked(key, STACK_TRACE);
        if (!stackTrace->hasRegisteredData()) {
            markDiagnostic(*stackTrace, outcome);
        }
    }
}

void DiagnosticRegistry::notifyProcessed(const DiagnosticData& diagnostic) {
    // The flag tells whether the error limit is hit, whatever the type of the diagnostic. When
    // reached through the getters this call runs with mutex_ held, so the snapshot manager must
    // not call the registry's locking methods from it.
    snapshotManager_.onDiagnosticProcessed(diagnostic, isAgentRegistrationLimitHitLocked(ERROR));
}

// Takes a key out of the queue only; the diagnostic's own state is left as it is. An unknown type
// or key changes nothing.
void DiagnosticRegistry::removeFromQueue(DiagnosticType type, const std::string& key) {
    const auto queued = registrationQueue_.find(type);
    if (queued == registrationQueue_.end()) {
        return;
    }
    queued->second.erase(key);
    // A set left empty is removed, so the queue holds entries just for types with something to
    // register.
    if (queued->second.empty()) {
        registrationQueue_.erase(queued);
    }
}

}  // namespace agent
}  // namespace vln
