/*
 * Starts the periodic uploads of metric registrations, metric data and events, forwards the
 * application's metrics and events to the registries of the current state, and swaps that state.
 * Each upload takes its own reference to the state, passes mayUpload, looks at its slot in the
 * session, and only then builds a request for sendInSlot. setState keeps three views of one state:
 * a plain pointer for use under the agent lock, a spin-locked one for use without it, and striped
 * references for holders that outlive a call. The derived constructor has to install a state
 * before uploads, metrics or events are used, as they dereference it unchecked.
 */
#include "agent/app/Agent.h"

#include <exception>
#include <utility>

#include <boost/format.hpp>

#include "AppAgentEventData.pb.h"
#include "agent/core/AgentDelegate.h"
#include "agent/core/AgentState.h"
#include "agent/core/EventData.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/HTTPDelegate.h"
#include "agent/core/LoggerAdapter.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/http/EventDataRequest.h"
#include "agent/http/MetricDataRequest.h"
#include "agent/http/MetricRegistrationRequest.h"
#include "agent/http/RequestSlot.h"
#include "agent/http/SlotSending.h"
#include "agent/metrics/MetricRegistry.h"

namespace vln {
namespace agent {

namespace {

using velanor::pb::Agent::EventNotificationSeverity;

const char* const kAgentStarting = "Starting Velanor Agent %1%";
const char* const kControllerLine = "controller=%1%@%2%:%3%, ssl=%4%";
const char* const kAnalyticsLine = "Analytics processor=%1%:%2%, ssl=%3%";
const char* const kStopping = "Stopping Velanor Agent";
const char* const kStateReset = "Agent state reset";

const char* const kUnsupportedAggregator = "Unsupported aggregator type %1%";
const char* const kCreatedMetric = "Created metric %1% with id %2%";
const char* const kRemoveNullMetric = "Attempting to remove null metric";
const char* const kReportInvalidMetric = "Reporting %1% to invalid metric";

const char* const kInvalidEvent = "Attempting to add event with an invalid severity %1% or type %2%";
const char* const kInvalidCustomEventSeverity = "Attempting to add custom event with an invalid severity %1%";
const char* const kCustomEventRefused = "Failed to add custom event with severity %1% and subtype %2%";
const char* const kCustomEventType = "CUSTOM";

const char* const kNewLogConfiguration = "using new log configuration string: %1%";

const char* const kBackoff = "Connection back off limitation in effect for %1%";

const char* const kMetricRegistrationSubject = "metric registration";
const char* const kMetricRegistrationNotEnabled = "Attempting to register metrics without an initial config update";
const char* const kMetricRegistrationPending = "Skipping metric registration as a previous request is still pending";
const char* const kNoNewMetrics = "Skipping metric registration as no new metrics were defined";
const char* const kSchedulingMetricRegistration = "Scheduling new metric registration request";

const char* const kMetricDataSubject = "metric data";
const char* const kMetricDataNotEnabled = "Attempting to rollup metrics without an initial config update";
const char* const kMetricDataAborted = "Previous pending metric data request has been aborted";
const char* const kSendingMetricData = "Sending metric data to controller";

const char* const kEventDataSubject = "event data";
const char* const kEventDataNotEnabled = "Attempting to report events without an initial config update";
const char* const kEventDataPending = "Skipping reporting events as a previous request is still pending";
const char* const kNoEvents = "Skipping reporting events since there are not any to report";
const char* const kSendingEventData = "Sending event data to controller";

constexpr std::int64_t kMinuteMillis = 60000;

// The generated protobuf parser matches the name of an enum value exactly, case included. The
// severity is meaningful only after true.
bool parseSeverity(const utf8::string& text, EventNotificationSeverity& severity) {
    return velanor::pb::Agent::EventNotificationSeverity_Parse(text.data(), &severity);
}

// Only the yes or no counts: the parsed value is dropped, and addEvent hands the name itself to
// the registry.
bool isEventType(const utf8::string& text) {
    velanor::pb::Agent::EventType type;
    return velanor::pb::Agent::EventType_Parse(text.data(), &type);
}

}  // namespace

// No state exists during this constructor, so nothing here may touch state_; the derived
// constructor installs the first one.
Agent::Agent(const AgentDelegate& agentDelegate, const HTTPDelegate& httpDelegate, std::unique_ptr<Logger> logger,
             const utf8::string& version, const utf8::string& buildId)
    : logger_(std::move(logger)),
      agentDelegate_(agentDelegate),
      httpDelegate_(httpDelegate),
      agentVersion_(version, buildId) {
    VLN_LOG(*logger_, ENV_CHANNEL, LogLevel::INFO) << boost::format(kAgentStarting) % agentVersion_;
    const ControllerInfo& controller = httpDelegate_.controllerInfo();
    // For account acme, host ctl, port 8090 and SSL on, this gives "controller=acme@ctl:8090,
    // ssl=1". The access key is kept out of the line.
    VLN_LOG(*logger_, ENV_CHANNEL, LogLevel::INFO) << boost::format(kControllerLine) % controller.account %
                                                          controller.host % controller.port %
                                                          (controller.useSsl ? 1 : 0);
    const AnalyticsInfo& analytics = httpDelegate_.analyticsInfo();
    VLN_LOG(*logger_, ENV_CHANNEL, LogLevel::INFO)
        << boost::format(kAnalyticsLine) % analytics.host % analytics.port % (analytics.useSsl ? 1 : 0);
}

// The body runs before the members go, so the logger still works here. As logger_ is declared
// first it is destroyed last, after any state the agent still refers to.
Agent::~Agent() { VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::INFO) << kStopping; }

void Agent::resetState(std::shared_ptr<AgentState> state) {
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::INFO) << kStateReset;
    // The swap comes before the delegate is told, so whatever the delegate does in reset() already
    // finds the new state.
    setState(std::move(state));
    agentDelegate_.reset();
}

void Agent::installState(std::shared_ptr<AgentState> state) { setState(std::move(state)); }

// With null no stripes are made: afterwards stateReference() returns null and the two back-off
// tests answer false.
void Agent::releaseState() { setState(nullptr); }

// The stripes are made first: a failure to allocate them leaves the previous state whole.
void Agent::setState(std::shared_ptr<AgentState> state) {
    // Stays empty for a null state, so that the swap at the end clears the old stripes as well.
    std::unique_ptr<const StripedReferences<AgentState>> references;
    if (state) {
        references = std::make_unique<const StripedReferences<AgentState>>(state);
    }
    // This has to precede the move below, which leaves the parameter empty.
    stateWithoutLock_.exchange(state);
    state_ = std::move(state);
    // The previous stripes end up in the local and go when the function returns. If they held the
    // last references, the old state is destroyed only then, with all three members already
    // showing the new one.
    stateReferences_.swap(references);
}

bool Agent::mayUpload(const AgentState& state, const char* subject, const char* notEnabled) const {
    // Back-off is tested first, so an agent that is both backed off and not enabled logs only the
    // back-off line. The config poll has its own test, isRequestSkipped, because that one counts.
    if (state.connectionBackoffHelper->isConnectionLimitInEffect()) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kBackoff) % subject;
        return false;
    }
    if (!state.enabled) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << notEnabled;
        return false;
    }
    return true;
}

void Agent::registerMetrics(AgentLockExclusive) {
    // The local reference keeps the state, and with it the session that owns the slot, alive to
    // the end of the call, even if the agent's own reference is replaced meanwhile.
    const std::shared_ptr<AgentState> state = state_;
    if (!mayUpload(*state, kMetricRegistrationSubject, kMetricRegistrationNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->session->metricRegistrationSlot;
    // A running registration is left to finish. Nothing is queued in its place: the metrics still
    // pending wait for a later call.
    if (slot.inFlight()) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::INFO) << kMetricRegistrationPending;
        return;
    }
    if (state->metricRegistry->pendingMetricCount() == 0) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kNoNewMetrics;
        return;
    }
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::INFO) << kSchedulingMetricRegistration;
    http::sendInSlot(slot, std::make_shared<http::MetricRegistrationRequest>(agentDelegate(), state), httpDelegate_);
}

void Agent::rollupAndSendMetrics(AgentLockExclusive) {
    const std::shared_ptr<AgentState> state = state_;
    if (!mayUpload(*state, kMetricDataSubject, kMetricDataNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->session->metricDataSlot;
    // Registration and event uploads leave a running request alone, but a metric upload still in
    // flight is aborted. Returning here keeps a second request out of the occupied slot.
    if (slot.inFlight()) {
        // The aborted upload's completion rolls up again and sends the replacement.
        http::MetricDataRequest::abortInFlight(*state->session);
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kMetricDataAborted;
        return;
    }
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kSendingMetricData;
    // There is no test for emptiness, unlike in the other two uploads: the request goes out
    // whether or not a metric was reported since the last one.
    http::sendInSlot(slot, std::make_shared<http::MetricDataRequest>(httpDelegate_, agentDelegate_, state),
                     httpDelegate_);
}

void Agent::processAndSendEventData(AgentLockExclusive) {
    const std::shared_ptr<AgentState> state = state_;
    if (!mayUpload(*state, kEventDataSubject, kEventDataNotEnabled)) {
        return;
    }
    http::RequestSlot& slot = state->session->eventDataSlot;
    if (slot.inFlight()) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kEventDataPending;
        return;
    }
    // Events a failed upload left queued go again even when the window stayed empty: the
    // queue may hold the one event of a quiet agent (its start).
    const EventRegistry& events = *state->eventRegistry;
    // Both counts must be zero to skip. With 0 events in the window and 1 pending the request is
    // sent; with 0 and 0 it is not.
    if (events.numEventsInCurrentWindow() == 0 && events.numPendingEvents() == 0) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << kNoEvents;
        return;
    }
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::INFO) << kSendingEventData;
    http::sendInSlot(slot, std::make_shared<http::EventDataRequest>(agentDelegate_, state), httpDelegate_);
}

std::int64_t Agent::getInitialMetricDataRequestDelay() const {
    const Clock& clock = state_->clock;
    const std::int64_t now = clock.wallMillis();
    // Integer division drops the part below a minute: 125000 / 60000 is 2, so the minute began at
    // 120000.
    const std::int64_t minute = now / kMinuteMillis * kMinuteMillis;
    // A time on the boundary is its own target, otherwise the next minute is: 125000 gives 180000,
    // a delay of 55000 ms, while 120000 stays 120000 and does not wait a further minute.
    const std::int64_t target = now == minute ? now : minute + kMinuteMillis;
    // The clock is read again, so that time spent since the first reading is taken off the delay.
    return target - clock.wallMillis();
}

// Not virtual itself, but it calls the virtual addMetric, so an override there governs the
// application's metrics too.
void* Agent::addCustomMetric(const std::shared_ptr<const std::string>& path, MetricAggregatorType aggregator,
                             MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                             MetricHoleHandlingType holeHandling, AgentLockExclusive lock) {
    return addMetric(path, aggregator, timeRollup, clusterRollup, holeHandling, lock);
}

void* Agent::addMetric(const std::shared_ptr<const std::string>& path, MetricAggregatorType aggregator,
                       MetricTimeRollupType timeRollup, MetricClusterRollupType clusterRollup,
                       MetricHoleHandlingType holeHandling, AgentLockExclusive) {
    // Throws before the registry is touched, so a malformed path leaves no trace of a metric.
    utf8::requireValid(*path);
    // Percentile is the one aggregator refused here. The caller gets a null handle, which
    // reportMetric and removeMetric answer with a warning instead of passing it on.
    if (aggregator == MetricAggregatorType::PERCENTILE) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN)
            << boost::format(kUnsupportedAggregator) % static_cast<int>(aggregator);
        return nullptr;
    }
    void* const handle = state_->metricRegistry->addMetric(path, aggregator, timeRollup, clusterRollup, holeHandling);
    // The id in the log is the handle's pointer value, the same one the caller passes back to
    // report to the metric or remove it.
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kCreatedMetric) % *path % handle;
    return handle;
}

void Agent::removeMetric(void* handle, AgentLockExclusive) {
    if (handle == nullptr) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << kRemoveNullMetric;
        return;
    }
    // Only null is caught above; any other pointer reaches the registry as it is, so it has to be
    // a handle that addMetric returned.
    state_->metricRegistry->removeMetric(handle);
}

// Asks only for AgentLockHeld, not for the exclusive hold. That is enough to keep state_ in place,
// as replacing it needs the exclusive one.
void Agent::reportMetric(const void* handle, std::int64_t value, AgentLockHeld) {
    if (handle == nullptr) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kReportInvalidMetric) % value;
        return;
    }
    state_->metricRegistry->reportMetric(handle, value);
}

void Agent::addEvent(const utf8::string& severity, const utf8::string& type, const utf8::string& summary,
                     const Pairs& details, AgentLockExclusive) {
    EventNotificationSeverity parsedSeverity;
    // Both names are checked before the registry is called, so an invalid one adds nothing. The
    // type is not looked at when the severity has already failed.
    if (!parseSeverity(severity, parsedSeverity) || !isEventType(type)) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kInvalidEvent) % severity % type;
        return;
    }
    // The registry can decline the event and return an empty optional. The details are then
    // dropped without a log line, whereas addCustomEvent logs a refusal and reports it to its
    // caller.
    const boost::optional<EventData&> event =
        state_->eventRegistry->addEvent<false>(parsedSeverity, type.data(), summary.data());
    // The optional carries a reference, so the details go into the event the registry returned,
    // not into a copy. Uploads need the same exclusive hold and cannot start between the two
    // steps.
    if (event && !details.empty()) {
        event->addDetails(details);
    }
}

bool Agent::addCustomEvent(const utf8::string& severity, const utf8::string& subType, const utf8::string& summary,
                           const Pairs& properties, const Pairs& details, AgentLockExclusive) {
    EventNotificationSeverity parsedSeverity;
    if (!parseSeverity(severity, parsedSeverity)) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::WARN) << boost::format(kInvalidCustomEventSeverity) % severity;
        return false;
    }
    // The protocol type is fixed to CUSTOM. The application's own kind travels as the subtype set
    // below, which is free text and is not matched against the protocol's event types.
    const boost::optional<EventData&> event =
        state_->eventRegistry->addEvent<false>(parsedSeverity, kCustomEventType, summary.data());
    // Must be tested before the message is touched, as an empty optional refers to no event. The
    // caller learns of the refusal through false.
    if (!event) {
        VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kCustomEventRefused) % severity % subType;
        return false;
    }
    event->message().set_subtype(subType.data());
    if (!properties.empty()) {
        event->addProperties(properties);
    }
    if (!details.empty()) {
        event->addDetails(details);
    }
    return true;
}

void Agent::log(LogLevel level, const std::string& message, const std::string& channel) const {
    // A standard exception from the logger ends here and goes to handleException, so that a failed
    // log line does not break the caller's own work.
    try {
        if (logger_->shouldLog(channel, DEFAULT_LOG_COMPONENT_NAME, level)) {
            logger_->log(channel, DEFAULT_LOG_COMPONENT_NAME, level, message);
        }
    } catch (const std::exception& e) {
        logger_->handleException(e.what());
    }
}

bool Agent::configureLogger(const std::string& config) {
    // Written before the change, so this line still follows the old configuration, and a text the
    // logger then rejects is on record too.
    VLN_LOG(*logger_, AGENT_CHANNEL, LogLevel::DEBUG) << boost::format(kNewLogConfiguration) % config;
    return logger_->configure(config);
}

bool Agent::isConnectionLimitInEffect() const {
    // Without a state, before the first install or after releaseState, the answer is false.
    return state_ && state_->connectionBackoffHelper->isConnectionLimitInEffect();
}

bool Agent::isConnectionLimitInEffectForConfigRequests() const {
    return state_ && state_->connectionBackoffHelper->isRequestSkipped();
}

// Dereferences the current state, as does waitForHttpRequests, so both belong before releaseState.
void Agent::cancelHttpRequests() { state_->session->cancelHttpRequests(); }

void Agent::waitForHttpRequests() { state_->session->waitForHttpRequests(); }

}  // namespace agent
}  // namespace vln
