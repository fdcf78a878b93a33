/*
 * Carries the registry's exchange with the controller: it turns queued diagnostics into request
 * messages and applies the answers and exclusion lists that come back. A request first drops the
 * keys of limited types, then sends the rest and marks them as sent, leaving them in the queue.
 * The answer takes answered keys out of the queue; those sent but still there count as refused.
 * Stack traces held back for an error are queued only after that, because their messages carry the
 * error's id. Registered ids are also indexed by type, which is how a later exclusion list finds
 * its diagnostics. The public operations lock the registry's mutex, and the private steps rely on
 * that.
 */
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <utility>

#include <boost/format.hpp>

#include "TransactionMonitor.pb.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/snapshots/DiagnosticRegistry.h"
#include "agent/snapshots/OitRegistry.h"

namespace vln {
namespace agent {

namespace {

using com::orrisant::ee::dto::pb::ApplicationDiagnosticData;
using velanor::pb::Agent::Objects::ERROR;
using velanor::pb::Agent::Objects::RegisteredApplicationDiagnosticDataGroup;
using velanor::pb::Agent::Objects::STACK_TRACE;
using velanor::pb::Agent::Objects::TRACKED_OBJECT;

// The controller's name of the entity type of an error.
const char* const kErrorEntityType = "ERROR";

const char* const kSent = "Sent diagnostic to controller for registration. Key=\"%1%\", type=%2%";
const char* const kErrorIdNotFound =
    "Error diagnostic ID not found when registering stack trace diagnostic with key %1%";
const char* const kExchangeErrorNotFound =
    "Error diagnostic not found when registering stack trace diagnostic with key %1%";
const char* const kResponse = "Diagnostic registration response: name=%1% type=%2% id=%3%";
const char* const kInterpreting =
    "Interpreting registered error ADD ID %1% to belong to stack trace ADD because controller doesn't support stack "
    "trace ADDs.";
const char* const kFlagged = "ADD %1% of type %2% has been flagged for blacklisting and will not be registered.";
const char* const kControllerLimitHit =
    "Controller limit for ADD type %1% has been hit. Disabling ADD registration for that type.";
const char* const kRegistered = "Application Diagnostic Data %1% of type %2% is registered with id %3%";
const char* const kUnknownRecordIgnored =
    "Ignoring the controller's record of %1% of type %2%: no such diagnostic is held and %3% of that type are "
    "held already";
const char* const kNoResponse = "Server did not respond to diagnostic registration: %1%(%2%)";
const char* const kQueueingTraces = "Queueing %1% stack trace diagnostics for newly registered error %2%";
const char* const kSkippingTrace = "Skipping stack trace diagnostic for queueing because it already has ADD ID %1%";
const char* const kBadId = "Unable to parse Diagnostic data ID %1%";
const char* const kBadType = "Unable to parse Diagnostic Data type %1%";
const char* const kExcluding = "Excluding ADD entry of type %1% and id %2%";

// A signed 32-bit decimal number: an optional sign and digits only.
bool parseId(const std::string& text, std::int32_t& id) {
    // digitsFrom is the index of the first digit, so a lone "-" or an empty text fails the size
    // test. Eleven characters are enough for "-2147483648", the longest value without leading
    // zeros, and too few to overflow strtoll, which is why errno needs no check.
    const std::size_t digitsFrom = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (text.size() == digitsFrom || text.size() > 11) {
        return false;
    }
    for (std::size_t i = digitsFrom; i < text.size(); ++i) {
        // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
    }
    // Base 10 is fixed, so "010" is 10 and not octal. "2147483648" passes the length test and is
    // refused by the range test below; id is written only on success.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return false;
    }
    id = static_cast<std::int32_t>(value);
    return true;
}

// The name of a stack trace is its error's key; the thrown class is that without the separator.
std::string throwableClassName(const std::string& name) {
    return isStackTraceErrorKey(name) ? name.substr(0, name.size() - 1) : name;
}

}  // namespace

// Testing the map is enough because a type without keys leaves it. Keys that were sent and not yet
// answered still count as waiting.
bool DiagnosticRegistry::hasUnRegisteredDiagnostics() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return state_.enabled && !registrationQueue_.empty();
}

// Sending does not empty the queue: a key stays until its answer, or the lack of one, is
// processed. The filter must run first so that no key of a type limited by the controller or the
// blacklist gets into the request.
void DiagnosticRegistry::registerDiagnostics(AddsToRegister& addsToRegister) {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!state_.enabled || registrationQueue_.empty()) {
        return;
    }
    filterDiagnosticsToRegister();
    for (const auto& queued : registrationQueue_) {
        const KeyTable& table = diagnosticsByKey_.at(static_cast<std::size_t>(queued.first));
        for (const std::string& key : queued.second) {
            const auto found = table.find(key);
            if (found == table.end()) {
                continue;
            }
            DiagnosticData& diagnostic = *found->second;
            populateADD(diagnostic, *addsToRegister.Add());
            // This mark lets handleBlacklistedDiagnostics tell a key the controller left
            // unanswered from one queued after the request was built.
            diagnostic.setSentToControllerForRegistration();
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG)
                << boost::format(kSent) % key % diagnosticTypeName(queued.first);
        }
    }
}

// Drops whole types from the queue once the blacklist or controller limit is hit, and marks their
// diagnostics with the reason. When both limits are hit, the blacklist is the one recorded. The
// agent's own limit is not looked at here.
void DiagnosticRegistry::filterDiagnosticsToRegister() {
    for (auto queued = registrationQueue_.begin(); queued != registrationQueue_.end();) {
        const DiagnosticRegistrationLimit& limit = getRegistrationLimits(queued->first);
        if (!limit.blacklistLimitHit && !limit.controllerLimitHit) {
            ++queued;
            continue;
        }
        const LimitedOutcome outcome = limit.blacklistLimitHit ? LimitedOutcome::BLACKLIST : LimitedOutcome::CONTROLLER;
        const KeyTable& table = diagnosticsByKey_.at(static_cast<std::size_t>(queued->first));
        // The keys are moved out and the map entry erased before anything is marked, so the
        // marking loop holds no iterator into the queue. The table is looked up before the erase
        // because it needs the type from the entry.
        const std::set<std::string> keys = std::move(queued->second);
        queued = registrationQueue_.erase(queued);
        for (const std::string& key : keys) {
            const auto found = table.find(key);
            if (found != table.end()) {
                markDiagnostic(*found->second, outcome);
            }
        }
    }
}

// Fills one message. Every type gets name, key, summary, type and node id; a stack trace then
// takes one of two forms, depending on whether the controller knows stack traces as a type of
// their own.
void DiagnosticRegistry::populateADD(const DiagnosticData& diagnostic, ApplicationDiagnosticData& message) {
    message.mutable_parent()->mutable_parent()->set_name(diagnostic.name());
    message.set_key(diagnostic.key());
    message.set_summary(diagnostic.text());
    message.set_diagnostictype(diagnosticTypeName(diagnostic.type()));
    message.set_applicationcomponentnodeid(state_.agentIdentity->nodeId);
    if (diagnostic.type() != STACK_TRACE) {
        return;
    }

    const std::shared_ptr<const StackTrace> trace = diagnostic.stackTrace();
    // Such a controller gets the trace as an ERROR with the printed trace as its summary. The key
    // is unchanged, and by it initializeRegisteredDiagnosticType recognises the answer as a stack
    // trace.
    if (!state_.controllerCompatibilities.supportApplicationDiagnosticStackTraces()) {
        message.set_diagnostictype(diagnosticTypeName(ERROR));
        if (trace) {
            message.set_summary(trace->toString());
        }
        return;
    }
    // The frames travel as one throwable, serialized into the details field in the order the trace
    // holds them.
    if (trace) {
        com::orrisant::ee::dto::pb::VLThrowableList throwables;
        auto* throwable = throwables.add_vlthrowablelist();
        throwable->set_classname(throwableClassName(diagnostic.name()));
        for (const StackTraceElement& element : trace->elements()) {
            auto* frame = throwable->add_vlstacktraceelements();
            frame->set_classname(element.className);
            frame->set_methodname(element.methodName);
            frame->set_filename(element.fileName);
            frame->set_linenumber(element.lineNumber);
        }
        message.set_details(throwables.SerializeAsString());
    }
    // A stack trace's name is the key of its error, so the name leads to the error whose id links
    // the two at the controller. If the error or its id is not found, the message keeps what it
    // has and gets no entity.
    const DiagnosticData* error = getErrorDiagnosticDataForStackTraceLocked(diagnostic.name());
    if (error == nullptr) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kExchangeErrorNotFound) % diagnostic.key();
        return;
    }
    const auto errorId = error->registeredId();
    if (!errorId) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kErrorIdNotFound) % diagnostic.key();
        return;
    }
    auto* entity = message.add_configentities();
    entity->set_entitytype(kErrorEntityType);
    entity->set_entityid(*errorId);
}

// The order of steps matters. Answers come first, since they take keys out of the queue; what
// remains was not answered. The leftover tracked objects are copied before
// handleBlacklistedDiagnostics can erase them, and waiting stack traces are queued last, when
// their errors' ids have been stored.
void DiagnosticRegistry::onDiagnosticsRegistered(const RegisteredGroups& groups) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> stackTraceErrors;
    std::vector<std::string> registeredObjects;
    std::vector<std::string> blacklistedObjects;
    for (const RegisteredApplicationDiagnosticDataGroup& group : groups) {
        processRegisteredGroup(group, stackTraceErrors, registeredObjects, blacklistedObjects);
    }
    const auto trackedObjects = registrationQueue_.find(TRACKED_OBJECT);
    if (trackedObjects != registrationQueue_.end()) {
        blacklistedObjects.insert(blacklistedObjects.end(), trackedObjects->second.begin(),
                                  trackedObjects->second.end());
    }
    handleBlacklistedDiagnostics();
    handleRegisteredStackTraceErrors(stackTraceErrors);
    handleTrackedObjects(registeredObjects, blacklistedObjects);
}

// Applies one group and collects the names the later steps need. For tracked objects an id below 0
// means refused, so 0 counts as registered.
void DiagnosticRegistry::processRegisteredGroup(const RegisteredApplicationDiagnosticDataGroup& group,
                                                std::vector<std::string>& stackTraceErrors,
                                                std::vector<std::string>& registeredObjects,
                                                std::vector<std::string>& blacklistedObjects) {
    const DiagnosticType type = group.type();
    for (const auto& record : group.applicationdiagnosticdatas()) {
        if (type == ERROR && isStackTraceErrorKey(record.name())) {
            stackTraceErrors.push_back(record.name());
        } else if (type == TRACKED_OBJECT) {
            (record.id() < 0 ? blacklistedObjects : registeredObjects).push_back(record.name());
        }
        onDiagnosticRegistered(type, record);
    }
}

// Applies one answer; the record's name serves as the key in the queue and the tables. The
// effective type has to be found before the key is removed, because finding it looks into the
// stack trace queue.
void DiagnosticRegistry::onDiagnosticRegistered(DiagnosticType type, const DiagnosticData::RegisteredData& record) {
    const std::string& name = record.name();
    const std::int64_t id = record.id();
    const DiagnosticType effectiveType = initializeRegisteredDiagnosticType(type, name);
    const std::string typeName = diagnosticTypeName(effectiveType);
    removeFromQueue(effectiveType, name);
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kResponse) % name % typeName % id;
    if (effectiveType != type) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kInterpreting) % id;
    }
    // The answer is outside input: names this agent never sent make entries only up to as many
    // as the agent itself could hold of the type, registered and blacklisted.
    const KeyTable& held = diagnosticsByKey_.at(static_cast<std::size_t>(effectiveType));
    // With a maxRegistered of 500 the bound is 500 + 500 = 1000: an unknown name still gets an
    // entry while 999 are held and is ignored at 1000. A name already held is processed whatever
    // the size.
    const std::uint64_t maxHeld = getRegistrationLimits(effectiveType).maxRegistered() + kBlacklistLimit;
    if (held.count(name) == 0 && held.size() >= maxHeld) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kUnknownRecordIgnored) % name % typeName % held.size();
        return;
    }

    const DiagnosticPtr diagnostic = getOrCreateDiagnosticDataLocked(name, effectiveType);
    diagnostic->setRegisteredData(record);
    // A negative id is a refusal. The one equal to kControllerLimitedId also closes the whole
    // type: the flag is set and logged once, and the next filterDiagnosticsToRegister drops
    // whatever of that type is still queued.
    if (id < 0) {
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kFlagged) % name % typeName;
        processBlacklistedDiagnostic(*diagnostic);
        DiagnosticRegistrationLimit& limit = getRegistrationLimits(effectiveType);
        if (id == DiagnosticData::kControllerLimitedId && !limit.controllerLimitHit) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kControllerLimitHit) % typeName;
            limit.controllerLimitHit = true;
        }
        return;
    }
    VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::INFO) << boost::format(kRegistered) % name % typeName % id;
    // Filed under the effective type. The id table holds weak pointers, the key table owns the
    // diagnostic, and emplace keeps the first entry if the id is already there.
    diagnosticsById_.at(static_cast<std::size_t>(effectiveType)).emplace(id, diagnostic);
    notifyProcessed(*diagnostic);
    diagnostic->setRegistered();
}

// Reverses the disguise populateADD uses for controllers without stack trace support: an ERROR
// answer whose name is still in the stack trace queue belongs to that stack trace. Once the key
// has left the queue, the same name is taken as an ERROR.
DiagnosticType DiagnosticRegistry::initializeRegisteredDiagnosticType(DiagnosticType type,
                                                                      const std::string& name) const {
    if (type != ERROR || state_.controllerCompatibilities.supportApplicationDiagnosticStackTraces()) {
        return type;
    }
    const auto stackTraces = registrationQueue_.find(STACK_TRACE);
    return stackTraces != registrationQueue_.end() && stackTraces->second.count(name) > 0 ? STACK_TRACE : type;
}

// Treats silence as refusal. If a and b were sent, c was queued afterwards and only a was
// answered, then a is already gone from the queue, b is marked unacknowledged and processed as
// blacklisted, and c stays for the next request.
void DiagnosticRegistry::handleBlacklistedDiagnostics() {
    for (auto queued = registrationQueue_.begin(); queued != registrationQueue_.end();) {
        const KeyTable& table = diagnosticsByKey_.at(static_cast<std::size_t>(queued->first));
        std::set<std::string>& keys = queued->second;
        for (auto key = keys.begin(); key != keys.end();) {
            const auto found = table.find(*key);
            if (found == table.end() || !found->second->sentToControllerForRegistration()) {
                ++key;
                continue;
            }
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN)
                << boost::format(kNoResponse) % *key % diagnosticTypeName(queued->first);
            found->second->setUnacknowledged();
            key = keys.erase(key);
            processBlacklistedDiagnostic(*found->second);
        }
        // Erasing an emptied type keeps the rule that hasUnRegisteredDiagnostics and
        // registerDiagnostics rely on: a non-empty map means there are keys.
        queued = keys.empty() ? registrationQueue_.erase(queued) : std::next(queued);
    }
}

// Releases the stack traces that waited for the named errors. A name nobody waits for is skipped,
// and since the waiting set is moved out and erased before use, a name that appears twice releases
// its traces once.
void DiagnosticRegistry::handleRegisteredStackTraceErrors(const std::vector<std::string>& stackTraceErrors) {
    for (const std::string& name : stackTraceErrors) {
        const auto waiting = pendingStackTraces_.find(name);
        if (waiting == pendingStackTraces_.end()) {
            continue;
        }
        const std::set<std::string> keys = std::move(waiting->second);
        pendingStackTraces_.erase(waiting);
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kQueueingTraces) % keys.size() % name;
        for (const std::string& key : keys) {
            const DiagnosticPtr stackTrace = getOrCreateDiagnosticDataLocked(key, STACK_TRACE);
            const auto id = stackTrace->registeredId();
            if (id) {
                VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kSkippingTrace) % *id;
            } else {
                queueDiagnosticForRegistration(*stackTrace);
            }
        }
    }
}

// Runs with mutex_ held, and std::mutex is not recursive, so the called registry must not call
// back into this one on the same thread.
void DiagnosticRegistry::handleTrackedObjects(const std::vector<std::string>& registered,
                                              const std::vector<std::string>& blacklisted) {
    if (!registered.empty() || !blacklisted.empty()) {
        state_.oitRegistry->onDiagnosticsRegistered(registered, blacklisted);
    }
}

// Each entry pairs a type name with one id in decimal text. An entry that does not parse is logged
// and skipped without stopping the others. Diagnostics are only ever marked here: one missing from
// a later list keeps its exclusion.
void DiagnosticRegistry::onApplicationDiagnosticDataInfo(
    const com::orrisant::ee::dto::pb::ApplicationDiagnosticDataInfo& info) {
    if (!info.has_addtypevsexcludedids()) {
        return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : info.addtypevsexcludedids().entry()) {
        std::int32_t id = 0;
        if (!parseId(entry.value(), id)) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kBadId) % entry.value();
            continue;
        }
        DiagnosticType type{};
        if (!velanor::pb::Agent::Objects::ApplicationDiagnosticDataType_Parse(entry.key(), &type)) {
            VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kBadType) % entry.key();
            continue;
        }
        const IdTable& registered = diagnosticsById_.at(static_cast<std::size_t>(type));
        const auto found = registered.find(id);
        // Only ids of 0 or more are ever filed, so a negative or unknown id matches nothing and
        // just reaches the log line below.
        if (found != registered.end()) {
            if (const DiagnosticPtr diagnostic = found->second.lock()) {
                diagnostic->setExcluded();
            }
        }
        VLN_LOG(logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kExcluding) % entry.key() % id;
    }
}

}  // namespace agent
}  // namespace vln
