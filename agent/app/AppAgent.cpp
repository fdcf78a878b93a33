/*
 * Runs an application's agent on top of Agent: it makes the states, polls the configuration,
 * uploads log files and looks after states that were replaced. The constructor installs the first
 * state from makeState, and reregister swaps in later ones while replacedStates_ remembers the
 * old. A state that ends leaves its held-back log counts in leftoverCounts_ and passes to
 * retiredStates_, which the agent empties at chosen moments. The overflow report and the purge
 * therefore cover the current state and the replaced ones still alive.
 */
#include "agent/app/AppAgent.h"

#include <memory>
#include <utility>
#include <vector>

#include <boost/format.hpp>

#include "AppAgentEventData.pb.h"
#include "agent/app/AgentConfigRequest.h"
#include "agent/app/AppAgentStateParts.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/DefaultLogger.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/HTTPDelegate.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/core/OSInfo.h"
#include "agent/core/OperationsManager.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/Scheduler.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/FileUploadRequest.h"
#include "agent/http/MarkNodeHistoricalRequest.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"

namespace vln {
namespace agent {

namespace {

// Node metadata keys sent at registration.
const char* const kContainerId = "velanorContainerId";
const char* const kAWSInstanceId = "velanorAwsInstanceId";
const char* const kHostName = "velanorHostName";
// The short form of a container id, as container tools print it.
constexpr std::size_t kShortContainerIdLength = 12;

const char* const kAgentRestarted = "Agent was re-started, Node: %1%, Tier: %2%";
const char* const kAgentType = "Agent type: %1%";
const char* const kApplicationName = "Application name: %1%";
const char* const kTierName = "Tier name: %1%";
const char* const kNodeName = "Node name: %1%";

const char* const kMetadataAfterStart = "Cannot set agent metadata after node start";
const char* const kFiltersAfterStart = "Cannot set agent sensitive data filters after node start";

const char* const kControllerInfoIncomplete =
    "Connection to the controller cannot be established, at least one of the controller info params (host name, "
    "account name and access key) is invalid";
const char* const kConfigBackoff = "Connection back off limitation in effect for config request";
const char* const kConfigAborted = "Previous pending config request has been aborted";
const char* const kSchedulingConfig = "Scheduling new config update request";

const char* const kLogUploadSubject = "log file upload";
const char* const kLogUploadNotEnabled = "Attempting to upload log files without an initial config update";
const char* const kLogUploadPending = "Skipping log upload request as a previous request is still pending";
const char* const kNoLogsToUpload = "Skipping uploading agent logs since there are not any to upload";
const char* const kSchedulingLogUpload = "Scheduling new log upload request";

const char* const kAggregating = "Aggregating runtime statistics for business transactions";

const char* const kMarkHistoricalNotEnabled = "Attempting to mark node historical without an initial config update";
const char* const kSchedulingMarkHistorical = "Scheduling new mark node historical request";

// The metadata holds text only: a host or cloud endpoint that hands back other bytes leaves
// its entry out rather than failing the agent's start.
void addHostText(const AppAgentInfo& info, const char* key, const std::string& value) {
    // An empty value adds no entry either, so a host without a container or cloud id does not
    // register a blank one.
    if (!value.empty() && utf8::isValid(value)) {
        info.addMetadata(key, value);
    }
}

// Tests for presence only: whether the host answers or the key is right shows when a request is
// sent.
bool isComplete(const ControllerInfo& controller) {
    return !controller.host.empty() && !controller.account.empty() && !controller.accessKey.empty();
}

// The deleter of every state an agent makes: what the state's lines still hold back is left for
// the agent to write, then the state is retired.
struct StateRelease {
    // Shared with the agent, so that the deleter still has somewhere to leave its counts when a
    // request keeps the state longer than the agent lives.
    std::shared_ptr<LeftoverCounts> leftovers;
    StateRetirement retirement;

    void operator()(AppAgentState* state) const {
        // Has to come before the retirement, which takes the state over and may end it; its
        // reporter must not be read afterwards.
        leftovers->takeFrom(state->overflowReporter->repeatedLines());
        retirement(state);
    }
};

}  // namespace

AppAgent::AppAgent(const AppAgentDelegate& delegate, const AppAgentInfo& info, const AppAgentConfig& config,
                   const HTTPDelegate& httpDelegate, std::unique_ptr<Logger> ownedLogger, const utf8::string& version,
                   const utf8::string& buildId, const TimeSource& time)
    : Agent(delegate, httpDelegate, std::move(ownedLogger), version, buildId),
      appAgentInfo_(info),
      appAgentConfig_(config),
      delegate_(delegate),
      time_(time) {
    // These limits belong to the agent, not to a state, so their counts carry on across a new
    // registration.
    headerLines_.add(invalidHeaderLines_, logger(), AGENT_CHANNEL, LogLevel::WARN, kInvalidHeader);
    headerLines_.add(headerValueLines_, logger(), AGENT_CHANNEL, LogLevel::WARN, CorrelationHeader::kParseFailure);
    const std::shared_ptr<AppAgentState> state = makeState();
    // Worked out once, for the first state; reregister copies the result to each later one.
    state->controllerInfoComplete = isComplete(httpDelegate.controllerInfo());
    // Must precede the three metadata calls and the start event, which reach the host information
    // and the event registry through the current state.
    installState(state);
    addShortContainerIdToNodeMetadata();
    addAWSInstanceIdToNodeMetadata();
    addHostNameToNodeMetadata();
    VLN_LOG(logger(), ENV_CHANNEL, LogLevel::DEBUG) << boost::format(kAgentType) % appAgentInfo_.agentType;
    VLN_LOG(logger(), ENV_CHANNEL, LogLevel::INFO) << boost::format(kApplicationName) % appAgentInfo_.applicationName;
    VLN_LOG(logger(), ENV_CHANNEL, LogLevel::INFO) << boost::format(kTierName) % appAgentInfo_.tierName;
    VLN_LOG(logger(), ENV_CHANNEL, LogLevel::INFO) << boost::format(kNodeName) % appAgentInfo_.nodeName;
    // Only queues the event. The upload has to wait until the state is enabled, as mayUpload
    // declines before that.
    sendAgentStartedEvent();
}

AppAgent::AppAgent(const AppAgentDelegate& delegate, const AppAgentInfo& info, const AppAgentConfig& config,
                   const HTTPDelegate& httpDelegate, const std::string& logConfig, const utf8::string& version,
                   const utf8::string& buildId, const TimeSource& time)
    : AppAgent(delegate, info, config, httpDelegate, createDefaultLogger(logConfig), version, buildId, time) {}

// The limits' last counts are written here, not by a state's destructor: a state can outlive
// the agent and its logger (a request still holding it), so only the agent knows the logger is
// there.
AppAgent::~AppAgent() {
    // States still alive write what they hold back directly; those already ended have left theirs
    // in leftoverCounts_.
    if (const std::shared_ptr<AppAgentState> state = appAgentState()) {
        state->overflowReporter->repeatedLines().writeHeldBack();
    }
    for (const std::shared_ptr<AppAgentState>& replaced : replacedStates_.alive()) {
        replaced->overflowReporter->repeatedLines().writeHeldBack();
    }
    // The order of these steps matters. Dropping the last reference runs StateRelease, which adds
    // to leftoverCounts_ and retires the state, and release() then lets the retired states go.
    // Writing the leftovers any earlier would miss those counts.
    releaseState();
    retiredStates_->release();
    leftoverCounts_->write(logger());
    headerLines_.writeHeldBack();
}

// Without the agent lock: a firing takes none, and no completion replaces the state any more.
void AppAgent::stopStateTimers() {
    // The vector holds strong references, so no state in it can end while its scheduler is being
    // stopped.
    std::vector<std::shared_ptr<AppAgentState>> states = replacedStates_.alive();
    // The cast holds because the states this class installs all come from makeState. The call
    // belongs before releaseState, after which there would be no current state to stop.
    states.push_back(std::static_pointer_cast<AppAgentState>(agentStateWithoutLock()));
    for (const std::shared_ptr<AppAgentState>& state : states) {
        state->scheduler->stop();
    }
    // A replaced state whose last request went in a firing of its own waits among these.
    retiredStates_->release();
}

std::string AppAgent::getControllerVersion(AgentLockHeld) const { return agentState()->session->controllerVersion; }

std::shared_ptr<AppAgentState> AppAgent::appAgentState() const { return stateReference<AppAgentState>(); }

// Returns a state that is not yet current; the constructor or reregister installs it. Analytics
// counts as present when its host is not empty, apart from its enabled flag.
std::shared_ptr<AppAgentState> AppAgent::makeState() const {
    const AnalyticsInfo& analytics = httpDelegate().analyticsInfo();
    // Not make_shared: every request counts a reference to the state, from every thread, and
    // the count must not share its cache line with the members each request reads.
    std::shared_ptr<AppAgentState> state(
        new AppAgentState(appAgentStateParts(), appAgentInfo_, appAgentConfig_, logger(), delegate_,
                          !analytics.host.empty(), analytics.enabled, time_),
        StateRelease{leftoverCounts_, StateRetirement{retiredStates_}});
    // Every registration redacts as the application asked, not only the first one.
    for (const std::string& filters : sensitiveDataFilters_) {
        // Applied in the order in which the application gave them. The list is still empty when
        // the first state is made.
        state->sensitiveDataFilterManager->reset(filters);
    }
    return state;
}

void AppAgent::reregister() {
    // Made before anything is changed: if construction throws, the agent keeps its present state.
    const std::shared_ptr<AppAgentState> state = makeState();
    // Copied because updateConfig refuses to poll while the flag is false, and a new state that
    // never polls could not register.
    state->controllerInfoComplete = appAgentState()->controllerInfoComplete;
    const std::shared_ptr<AppAgentState> replaced = appAgentState();
    // Written while the agent still has the old state at hand; lines it holds back later are
    // picked up by reportOverflows.
    replaced->overflowReporter->repeatedLines().writeHeldBack();
    // Recorded before resetState drops the agent's own reference, so that the timers, the purge
    // and the overflow report can still reach the state while requests or transactions hold it.
    replacedStates_.add(replaced);
    resetState(state);
    // Frees states retired earlier. The one just replaced is not among them, as the local
    // reference holds it until this function returns.
    retiredStates_->release();
}

void AppAgent::addShortContainerIdToNodeMetadata() {
    // Keeps the first 12 characters: 0123456789abcdef becomes 0123456789ab. A shorter id is kept
    // whole, and an empty one stays empty and is then left out.
    addHostText(appAgentInfo_, kContainerId, appAgentState()->osInfo->containerId.substr(0, kShortContainerIdLength));
}

void AppAgent::addAWSInstanceIdToNodeMetadata() {
    addHostText(appAgentInfo_, kAWSInstanceId, appAgentState()->osInfo->awsInstanceId);
}

void AppAgent::addHostNameToNodeMetadata() { addHostText(appAgentInfo_, kHostName, appAgentState()->osInfo->hostName); }

void AppAgent::sendAgentStartedEvent() const {
    // Node n1 in tier web gives "Agent was re-started, Node: n1, Tier: web". Only the constructor
    // queues this, so a new registration does not announce a restart.
    const std::string summary =
        (boost::format(kAgentRestarted) % appAgentInfo_.nodeName % appAgentInfo_.tierName).str();
    appAgentState()->eventRegistry->addApplicationEvent<false>(velanor::pb::Agent::INFO,
                                                               velanor::pb::Agent::APP_SERVER_RESTART, summary);
}

void AppAgent::addAppAgentMetadata(const utf8::string& name, const utf8::string& value, AgentLockExclusive) {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // The metadata goes out with the registration, so an entry is refused with a warning once the
    // state is enabled.
    if (state->enabled) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kMetadataAfterStart;
        return;
    }
    appAgentInfo_.addMetadata(name, value);
}

void AppAgent::addAppAgentSensitiveDataFilters(const utf8::string& text, AgentLockExclusive) {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (state->enabled) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kFiltersAfterStart;
        return;
    }
    // The present state takes the filter first, then it is remembered for makeState. If the first
    // step throws, the text is not kept for later states.
    state->sensitiveDataFilterManager->reset(text.data());
    sensitiveDataFilters_.push_back(text.data());
}

void AppAgent::updateConfig(AgentLockExclusive) {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // Comes before the back-off test, because that test counts the polls it skips and a poll that
    // could never be sent should not count.
    if (!state->controllerInfoComplete) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::ERROR) << kControllerInfoIncomplete;
        return;
    }
    if (isConnectionLimitInEffectForConfigRequests()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kConfigBackoff;
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().configSlot;
    // Each poll that finds the previous one still running aborts it and sends nothing itself, so
    // the slot holds one exchange at a time.
    if (slot.inFlight()) {
        // The aborted exchange's completion sends its successor.
        slot.pendingRequest->doAbort();
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kConfigAborted;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kSchedulingConfig;
    // The request keeps a reference to this agent and calls it from its completion, so the agent
    // has to outlive the exchange.
    http::sendInSlot(slot, std::make_shared<http::AgentConfigRequest>(*this, state), httpDelegate());
}

void AppAgent::aggregateRuntimeStatistics(AgentLockExclusive) const {
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kAggregating;
    appAgentState()->businessTransactionRegistry->aggregateRuntimeStatistics();
}

void AppAgent::updatePeriodicSnapshotTimers(AgentLockExclusive) const {
    appAgentState()->businessTransactionRegistry->updatePeriodicSnapshotTimers();
}

void AppAgent::reportOverflows(AgentLockExclusive) const {
    // The counts come from four places: the current state here, then the replaced states still
    // alive, the states already ended, and the agent's own header lines.
    appAgentState()->overflowReporter->reportOverflows();
    // The requests and the purge of a replaced state still hold lines back.
    for (const std::shared_ptr<AppAgentState>& replaced : replacedStates_.alive()) {
        replaced->overflowReporter->repeatedLines().writeEnded();
    }
    // StateRelease left these when a state ended. It does not write them itself, since a state can
    // end after the logger has gone.
    leftoverCounts_->write(logger());
    headerLines_.writeEnded();
}

// The state is held for the pass: a re-registration meanwhile leaves it to this pass.
bool AppAgent::btPurgeChecker() const {
    // Runs without the agent lock, hence the spin-locked pointer instead of appAgentState().
    const std::shared_ptr<AppAgentState> state = std::static_pointer_cast<AppAgentState>(agentStateWithoutLock());
    bool left = state->businessTransactionRegistry->btPurgeChecker().timerFired();
    for (const std::shared_ptr<AppAgentState>& replaced : replacedStates_.alive()) {
        // The call stands to the left of the operator on purpose. Written the other way round, a
        // first pass that answered true would short-circuit the test and the replaced states would
        // not be purged. The result is true when at least one pass answered true.
        left = replaced->businessTransactionRegistry->btPurgeChecker().timerFired() || left;
    }
    return left;
}

void AppAgent::uploadLogfiles(AgentLockExclusive) const {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    if (!mayUpload(*state, kLogUploadSubject, kLogUploadNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->appAgentSession().fileUploadSlot;
    if (slot.inFlight()) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kLogUploadPending;
        return;
    }
    // Without a pending log operation no request is built, so the slot stays free.
    if (state->operationsManager->pendingLogOperationId() == OperationsManager::kNoOperation) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kNoLogsToUpload;
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::DEBUG) << kSchedulingLogUpload;
    auto request = std::make_shared<http::FileUploadRequest>(state);
    // A capture whose archive could not be read has already failed its operation: there is
    // nothing to send, and an empty upload would be taken for the capture.
    if (request->hasArchive()) {
        // The slot is filled only here. A request without an archive simply ends with this
        // function and does not block the next upload.
        http::sendInSlot(slot, request, httpDelegate());
    }
}

// Sends through the delegate passed in, which hides the accessor of the same name, so the host can
// choose a different one for its shutdown.
void AppAgent::shutDownHandler(const HTTPDelegate& httpDelegate, AgentLockExclusive) {
    const std::shared_ptr<AppAgentState> state = appAgentState();
    // Tested directly rather than through mayUpload, so a back-off does not hold this last request
    // back.
    if (!state->enabled) {
        VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::WARN) << kMarkHistoricalNotEnabled;
        return;
    }
    // A node name that is not reused needs no such request, and the call ends without a log line.
    if (!appAgentInfo_.reuseNodeName) {
        return;
    }
    VLN_LOG(logger(), AGENT_CHANNEL, LogLevel::INFO) << kSchedulingMarkHistorical;
    http::sendInSlot(state->appAgentSession().markNodeHistoricalSlot,
                     std::make_shared<http::MarkNodeHistoricalRequest>(state), httpDelegate);
}

}  // namespace agent
}  // namespace vln
