// The application agent as its host drives it: operations under the agent lock, requests sent
// through the real transport to the controller stand-in, completions delivered under the lock
// on the transport's threads, and the state's clock a manual one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentDelegate.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/NodePropertiesManager.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/snapshots/SensitiveDataFilterManager.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/agent/http/AppAgentStateSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ControllerStandIn.h"

namespace vln {
namespace test {
namespace {

using agent::AgentLockExclusive;
using agent::AppAgent;
using agent::MetricAggregatorType;
using agent::MetricClusterRollupType;
using agent::MetricHoleHandlingType;
using agent::MetricTimeRollupType;
using namespace std::chrono_literals;

constexpr char kConfigPath[] = "/controller/instance/0/applicationConfiguration_PB_2";
constexpr char kEventsPath[] = "/controller/instance/0/events_PB_2";
// The 42 in this path is the node id that enable() sets, so the two must change together. The
// paths above carry 0 instead.
constexpr char kRegistrationPath[] = "/controller/rest/v1/appagent/42/metrics";
// A whole minute on the wall clock.
constexpr std::int64_t kMinute = 1'600'000'020'000;

// Keeps the order of the upload, so a test can compare both which events were sent and in what
// order.
std::vector<std::string> summaries(const velanor::pb::Agent::EventDataRequest& body) {
    std::vector<std::string> result;
    for (const auto& event : body.events().agentedlist()) {
        result.push_back(event.summary());
    }
    return result;
}

// The fixture does not start an agent by itself. A test first adjusts parts where it needs to,
// then calls startAgent(), and calls enable() before it expects a sender to send anything, since
// the senders decline until then.
class AppAgentTest : public AppAgentOverLoopback {
protected:
    // Runs the operation under the agent lock held exclusively, as the host does.
    template <class Operation>
    auto locked(Operation operation) {
        agent::ExclusiveAgentLock held(delegate.lock);
        return operation(AgentLockExclusive(held));
    }

    // Asks the agent anew on each call, so after reregister() it gives the new state. A test that
    // needs the replaced one has to keep the pointer from before.
    std::shared_ptr<agent::AppAgentState> state() { return agent->appAgentState(); }

    // What the first configuration exchange does to the state, without the exchange.
    void enable() {
        locked([&](AgentLockExclusive) {
            state()->enabled = true;
            state()->agentIdentity->nodeId = 42;
        });
    }

    // Five counted errors are enough to put the connection limit into effect without a single real
    // request failing. The errors belong to the current state and are gone after a
    // re-registration.
    void backOff() {
        locked([&](AgentLockExclusive) {
            for (int failure = 0; failure < 5; ++failure) {
                state()->connectionBackoffHelper->incrementErrorCount();
            }
        });
    }

    // Returns the handle that the host would keep, or null if the agent refused the metric. The
    // roll-up and hole handling are fixed because the tests vary only the path and the aggregator.
    void* addMetric(const std::string& path, MetricAggregatorType aggregator = MetricAggregatorType::SUM) {
        return locked([&](AgentLockExclusive lock) {
            return agent->addCustomMetric(std::make_shared<const std::string>(path), aggregator,
                                          MetricTimeRollupType::SUM, MetricClusterRollupType::INDIVIDUAL,
                                          MetricHoleHandlingType::REGULAR_COUNTER, lock);
        });
    }

    // Takes a pointer to a member of the base class agent::Agent, so that senders can be kept in a
    // table such as kSenders and run in a loop, each under the exclusive lock.
    void run(void (agent::Agent::*action)(AgentLockExclusive)) {
        locked([&](AgentLockExclusive lock) { (agent.get()->*action)(lock); });
    }

    // Runs the event upload and returns the body the stand-in received, once it is completed.
    velanor::pb::Agent::EventDataRequest uploadEvents() {
        // Taken before the run, so that the wait below is for this upload's request and cannot be
        // met by an earlier one.
        const std::size_t received = controller.requestCount();
        run(&agent::Agent::processAndSendEventData);
        velanor::pb::Agent::EventDataRequest body;
        EXPECT_TRUE(controller.waitForRequests(received + 1));
        // The completion count is a running total over the test, hence the increment on each
        // upload. Waiting for it matters as well as waiting for the request: until the completion
        // has run, the next upload would find this one still pending and be skipped.
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        EXPECT_TRUE(controller.requests().back().parseBody(body));
        return body;
    }
};

StandInResponse eventAnswer(bool success) {
    velanor::pb::Agent::EventDataResponse response;
    response.set_issuccess(success);
    return StandInResponse::protobuf(response);
}

// The id in the first line is empty because the controller has not given the agent an identity
// yet. The restart event is queued at the start, though it can be uploaded only after enable().
TEST_F(AppAgentTest, StartsWithItsLinesNodeMetadataAndOneRestartEvent) {
    startAgent();
    const std::string port = std::to_string(controller.port());
    for (const std::string& line :
         {std::string("Starting Velanor Agent 21.7.4-283 (id: )"), "controller=ACCT@127.0.0.1:" + port + ", ssl=0",
          "Analytics processor=127.0.0.1:" + port + ", ssl=0", std::string("Agent type: NATIVE_SDK"),
          std::string("Application name: shop"), std::string("Tier name: checkout"),
          std::string("Node name: checkout-1")}) {
        EXPECT_EQ(log->count(line), 1u) << line;
    }
    EXPECT_EQ(agent->appAgentInfo().metadata.count("velanorHostName"), 1u);
    EXPECT_TRUE(state()->controllerInfoComplete);

    enable();
    controller.respond(kEventsPath, eventAnswer(true));
    const velanor::pb::Agent::EventDataRequest body = uploadEvents();
    ASSERT_EQ(body.events().agentedlist_size(), 1);
    EXPECT_EQ(body.events().agentedlist(0).type(), "APP_SERVER_RESTART");
    EXPECT_EQ(body.events().agentedlist(0).notificationseverity(), "INFO");
    EXPECT_EQ(body.events().agentedlist(0).summary(), "Agent was re-started, Node: checkout-1, Tier: checkout");
}

// The delay is what is left of the current minute. At 30'250 ms into it, 60'000 - 30'250 = 29'750
// ms remain. Exactly on the minute the delay is 0 and not a whole minute.
TEST_F(AppAgentTest, InitialMetricDelayRunsToTheNextWholeMinuteOfTheStateClock) {
    startAgent();
    const struct {
        std::int64_t now;
        std::int64_t delay;
    } cases[] = {{kMinute + 30'250, 29'750}, {kMinute, 0}, {kMinute + 1, 59'999}, {kMinute + 59'999, 1}};
    for (const auto& c : cases) {
        parts.time.clock().setWallMillis(c.now);
        EXPECT_EQ(agent->getInitialMetricDataRequestDelay(), c.delay) << c.now;
    }
}

// A refused metric gives a null handle. An accepted path has one container however often it is
// added: the second add returns the same handle, one metric stays pending, and the registration
// request names it once.
TEST_F(AppAgentTest, CustomMetricsRefusePercentilesAndShareOneContainerPerPath) {
    startAgent();
    EXPECT_EQ(addMetric("Custom Metrics|p", MetricAggregatorType::PERCENTILE), nullptr);
    EXPECT_TRUE(log->contains("Unsupported aggregator type 5"));

    void* const handle = addMetric("Custom Metrics|orders");
    ASSERT_NE(handle, nullptr);
    EXPECT_TRUE(log->contains("Created metric Custom Metrics|orders with id "));
    // The host keeps one handle per name: a second add must not leave the first handle's
    // container behind.
    EXPECT_EQ(addMetric("Custom Metrics|orders"), handle);
    EXPECT_EQ(state()->metricRegistry->pendingMetricCount(), 1u);

    // Registration declines until the agent is enabled, but metrics can be added before that and
    // wait as pending.
    enable();
    velanor::pb::Agent::MetricRegistrationResponse answer;
    answer.set_issuccess(true);
    controller.respond(kRegistrationPath, StandInResponse::protobuf(answer));
    run(&agent::Agent::registerMetrics);
    ASSERT_TRUE(controller.waitForRequests(1));
    velanor::pb::Agent::MetricRegistrationRequest body;
    ASSERT_TRUE(controller.requests().at(0).parseBody(body));
    ASSERT_EQ(body.metricstoregister_size(), 1);
    EXPECT_EQ(body.metricstoregister(0).name(), "Custom Metrics|orders");
}

// The line for a report names the value, here 7, as there is no metric to name.
TEST_F(AppAgentTest, NullMetricHandlesAreRefusedWithALine) {
    startAgent();
    locked([&](AgentLockExclusive lock) {
        agent->reportMetric(nullptr, 7, lock);
        agent->removeMetric(nullptr, lock);
    });
    EXPECT_EQ(log->count("Reporting 7 to invalid metric"), 1u);
    EXPECT_EQ(log->count("Attempting to remove null metric"), 1u);
}

TEST_F(AppAgentTest, HostLinesGoToTheirChannelAndALoggerFailureStaysWithTheLogger) {
    startAgent();
    agent->log(agent::LogLevel::WARN, "from the host", "env");
    const CapturingLogger::Line line = log->lines().back();
    EXPECT_EQ(line.message, "from the host");
    EXPECT_EQ(line.channel, "env");
    EXPECT_EQ(line.level, agent::LogLevel::WARN);

    // From here on the logger throws. The exception must not reach the host through log(): it is
    // handed back to the logger, which records it, and the message is lost.
    log->throwOnLog("disk full");
    agent->log(agent::LogLevel::INFO, "lost", "agent");
    EXPECT_EQ(log->exceptions(), std::vector<std::string>{"disk full"});
}

// The restart event, WARN and ERROR fill the three places, so the valid INFO event is the one that
// fails. The lower-case "info" is refused for its spelling and uses up no place, or ERROR would
// not have fitted.
TEST_F(AppAgentTest, CustomEventsNeedAProtocolSeverityAndRoomInTheWindow) {
    // The restart event takes the first of three places.
    parts.config.maxEventsPerTimewindow = 3;
    startAgent();
    auto addCustom = [&](const std::string& severity, const agent::Agent::Pairs& properties) {
        return locked([&](AgentLockExclusive lock) {
            return agent->addCustomEvent(severity, "deploy", "summary " + severity, properties, {}, lock);
        });
    };
    EXPECT_FALSE(addCustom("info", {}));
    EXPECT_EQ(log->count("Attempting to add custom event with an invalid severity info"), 1u);
    EXPECT_TRUE(addCustom("WARN", {{"version", "2"}}));
    EXPECT_TRUE(addCustom("ERROR", {}));
    EXPECT_FALSE(addCustom("INFO", {}));
    EXPECT_EQ(log->count("Failed to add custom event with severity INFO and subtype deploy"), 1u);
    // addEvent() refuses the type CUSTOM even with a valid severity. Such events go through
    // addCustomEvent(), which also takes a subtype.
    locked([&](AgentLockExclusive lock) { agent->addEvent("INFO", "CUSTOM", "named", {}, lock); });
    EXPECT_EQ(log->count("Attempting to add event with an invalid severity INFO or type CUSTOM"), 1u);

    enable();
    controller.respond(kEventsPath, eventAnswer(true));
    const velanor::pb::Agent::EventDataRequest body = uploadEvents();
    ASSERT_EQ(body.events().agentedlist_size(), 3);
    // Index 0 is the restart event, so the accepted custom events follow at 1 and 2 in the order
    // they were added.
    const auto& warn = body.events().agentedlist(1);
    EXPECT_EQ(warn.type(), "CUSTOM");
    EXPECT_EQ(warn.subtype(), "deploy");
    EXPECT_EQ(warn.notificationseverity(), "WARN");
    ASSERT_EQ(warn.eventproperties().entry_size(), 1);
    EXPECT_EQ(warn.eventproperties().entry(0).key(), "version");
    // Empty details and empty properties are left out of the message and not sent as empty
    // entries: WARN had no details and ERROR had no properties.
    EXPECT_FALSE(warn.has_eventdetails());
    EXPECT_FALSE(body.events().agentedlist(2).has_eventproperties());
}

// The events a failed upload leaves queued go again on the next run even when no new event
// arrived: a quiet agent's restart event must not wait for another event.
TEST_F(AppAgentTest, EventsOfAFailedUploadGoAgainWithoutNewEvents) {
    startAgent();
    enable();
    // The one-time answer serves the first upload and the standing answer those after it, so the
    // first fails with 500 and the second succeeds.
    controller.respondOnce(kEventsPath, StandInResponse::withStatus(500));
    controller.respond(kEventsPath, eventAnswer(true));
    const std::vector<std::string> restart{"Agent was re-started, Node: checkout-1, Tier: checkout"};
    EXPECT_EQ(summaries(uploadEvents()), restart);
    EXPECT_EQ(summaries(uploadEvents()), restart);

    // After the successful upload nothing is queued any more. This third run must write its line
    // and leave the number of requests at two.
    run(&agent::Agent::processAndSendEventData);
    EXPECT_EQ(log->count("Skipping reporting events since there are not any to report"), 1u);
    EXPECT_EQ(controller.requestCount(), 2u);
}

// One sender with the lines it writes when it declines. The backoff text is only the end of its
// line, after a beginning common to all the senders, while notEnabled is the complete line.
struct Sender {
    const char* name;
    void (agent::Agent::*action)(AgentLockExclusive);
    const char* backoff;
    const char* notEnabled;
};

// The loops below expect each of these to send exactly one request when it can, so a new entry
// also changes the request counts in the test of requests in flight.
const Sender kSenders[] = {
    {"registerMetrics", &agent::Agent::registerMetrics, "metric registration",
     "Attempting to register metrics without an initial config update"},
    {"rollupAndSendMetrics", &agent::Agent::rollupAndSendMetrics, "metric data",
     "Attempting to rollup metrics without an initial config update"},
    {"processAndSendEventData", &agent::Agent::processAndSendEventData, "event data",
     "Attempting to report events without an initial config update"},
};

// The agent is never enabled here, so in the second loop both reasons to decline hold at once. The
// back-off line alone must appear, which fixes the order of the two checks.
TEST_F(AppAgentTest, SendersDeclineWhileBackedOffThenWhileNotEnabled) {
    startAgent();
    for (const Sender& sender : kSenders) {
        // Clearing before each run makes the counts below those of this sender alone.
        log->clear();
        run(sender.action);
        EXPECT_EQ(log->count(sender.notEnabled), 1u) << sender.name;
    }
    backOff();
    for (const Sender& sender : kSenders) {
        log->clear();
        run(sender.action);
        EXPECT_EQ(log->count(std::string("Connection back off limitation in effect for ") + sender.backoff), 1u)
            << sender.name;
        EXPECT_EQ(log->count(sender.notEnabled), 0u) << sender.name;
    }
    EXPECT_EQ(controller.requestCount(), 0u);
}

// A second run while the first request is unanswered means different things: registration and
// events leave the pending request alone and skip, while metric data aborts it so that a newer
// roll-up can take its place.
TEST_F(AppAgentTest, SendersSkipWhileTheirKindIsInFlightButMetricDataReplacesIt) {
    startAgent();
    enable();
    // Without a new metric the registration would have nothing to send, and the wait for three
    // requests would fail.
    addMetric("Custom Metrics|orders");
    // An answer due after 60 seconds keeps the first request of each kind in flight for the rest
    // of the test.
    const auto silent = StandInResponse::ok().after(60s);
    controller.respondOnce(kRegistrationPath, silent);
    controller.respondOnce(kEventsPath, silent);
    controller.respondOnce(kMetricDataPath, silent);
    velanor::pb::Agent::MetricDataResponse metricAnswer;
    metricAnswer.set_issuccess(true);
    metricAnswer.set_controllertimestamp(kMinute);
    controller.respond(kMetricDataPath, StandInResponse::protobuf(metricAnswer));

    for (const Sender& sender : kSenders) {
        run(sender.action);
    }
    ASSERT_TRUE(controller.waitForRequests(3));
    // The second pass finds all three kinds pending. It adds one request in the end, the
    // replacement for the metric data, which makes the fourth.
    for (const Sender& sender : kSenders) {
        run(sender.action);
    }
    EXPECT_EQ(log->count("Skipping metric registration as a previous request is still pending"), 1u);
    EXPECT_EQ(log->count("Skipping reporting events as a previous request is still pending"), 1u);
    EXPECT_EQ(log->count("Previous pending metric data request has been aborted"), 1u);
    // The aborted upload's completion rolls up again and sends its replacement, which is
    // answered and leaves the slot free.
    ASSERT_TRUE(controller.waitForRequests(4));
    // One completion is that of the aborted upload, the other that of its answered replacement.
    // The registration and event requests are still waiting for their answers.
    ASSERT_TRUE(delegate.waitForCompletions(2));
    EXPECT_EQ(controller.requests().at(3).path(), kMetricDataPath);
    // Completions change the slot under the agent lock on the transport's threads, so it is read
    // under that lock too.
    locked([&](AgentLockExclusive) { EXPECT_FALSE(state()->session->metricDataSlot.inFlight()); });
}

TEST_F(AppAgentTest, SendersWithNothingToSendSayItAndSendNothing) {
    startAgent();
    enable();
    controller.respond(kEventsPath, eventAnswer(true));
    // Sends the restart event, which would otherwise still be queued. It is also the single
    // request counted at the end.
    uploadEvents();
    log->clear();

    run(&agent::Agent::registerMetrics);
    run(&agent::Agent::processAndSendEventData);
    EXPECT_EQ(log->count("Skipping metric registration as no new metrics were defined"), 1u);
    EXPECT_EQ(log->count("Skipping reporting events since there are not any to report"), 1u);
    EXPECT_EQ(controller.requestCount(), 1u);
}

// The three calls pass through the reasons to decline one after another. In the last call there is
// still nothing to upload, yet the back-off line is the one expected, so the back-off is checked
// before the queue.
TEST_F(AppAgentTest, LogUploadDeclinesUntilACaptureWaits) {
    startAgent();
    locked([&](AgentLockExclusive lock) { agent->uploadLogfiles(lock); });
    EXPECT_EQ(log->count("Attempting to upload log files without an initial config update"), 1u);
    enable();
    locked([&](AgentLockExclusive lock) { agent->uploadLogfiles(lock); });
    EXPECT_EQ(log->count("Skipping uploading agent logs since there are not any to upload"), 1u);
    backOff();
    locked([&](AgentLockExclusive lock) { agent->uploadLogfiles(lock); });
    EXPECT_EQ(log->count("Connection back off limitation in effect for log file upload"), 1u);
    EXPECT_EQ(controller.requestCount(), 0u);
}

// With a limit of one metric the second add is refused with a null handle. The overflow is only
// noted at that point: it becomes an event when reportOverflows() runs, behind the restart event
// in the queue.
TEST_F(AppAgentTest, OverflowsOfTheMinuteBecomeEvents) {
    startAgent();
    com::orrisant::ee::dto::pb::NodeProperties limit;
    auto* pair = limit.add_namevaluepairs();
    pair->set_name("velanor.agent.metricLimits");
    pair->set_value("1");
    locked([&](AgentLockExclusive) { state()->nodePropertiesManager->updateNodeProperties(limit); });
    addMetric("Custom Metrics|orders");
    EXPECT_EQ(addMetric("Custom Metrics|refunds"), nullptr);

    // Runs before enable() on purpose or not, the overflow event is queued without an enabled
    // agent and waits for the upload, as the restart event does.
    locked([&](AgentLockExclusive lock) { agent->reportOverflows(lock); });
    enable();
    controller.respond(kEventsPath, eventAnswer(true));
    EXPECT_EQ(summaries(uploadEvents()),
              (std::vector<std::string>{"Agent was re-started, Node: checkout-1, Tier: checkout",
                                        "Metric registration limit of 1 reached"}));
}

// Reusing the name is not enough: without a configuration from the controller the node has no id
// to send, so the first call leaves a line and no request. The second one puts the id 42 into the
// query of its target.
TEST_F(AppAgentTest, OnlyANodeThatReusesItsNameIsMarkedHistorical) {
    parts.info.reuseNodeName = true;
    startAgent();
    locked([&](AgentLockExclusive lock) { agent->shutDownHandler(client, lock); });
    EXPECT_EQ(log->count("Attempting to mark node historical without an initial config update"), 1u);
    enable();
    locked([&](AgentLockExclusive lock) { agent->shutDownHandler(client, lock); });
    ASSERT_TRUE(controller.waitForRequests(1));
    EXPECT_EQ(controller.requests().at(0).target,
              "/controller/rest/mark-nodes-historical?application-component-node-ids=42");
    EXPECT_EQ(log->count("Scheduling new mark node historical request"), 1u);
}

TEST_F(AppAgentTest, ANodeThatKeepsItsNameIsNeverMarkedHistorical) {
    startAgent();
    enable();
    // Drops the lines of the start, so that the empty log below means the shutdown handler wrote
    // nothing at all, not even a reason for declining.
    log->clear();
    locked([&](AgentLockExclusive lock) { agent->shutDownHandler(client, lock); });
    EXPECT_TRUE(log->messages().empty());
    EXPECT_EQ(controller.requestCount(), 0u);
}

TEST_F(AppAgentTest, ConfigPollRefusesIncompleteControllerInformation) {
    agent::ControllerInfo withoutKey = controllerAt(controller);
    withoutKey.accessKey = "";
    // The fixture's own client has complete controller information, so this test needs one of its
    // own, without the access key.
    agent::http::Client keyless(delegate, withoutKey, analyticsAt(controller), clientLog);
    agent = parts.makeAgent(keyless, log);
    EXPECT_FALSE(state()->controllerInfoComplete);
    run(&agent::Agent::updateConfig);
    run(&agent::Agent::updateConfig);
    // Expected twice because each poll checks and reports anew; neither sends a request.
    EXPECT_EQ(log->count("Connection to the controller cannot be established, at least one of the controller info "
                         "params (host name, account name and access key) is invalid"),
              2u);
    EXPECT_EQ(controller.requestCount(), 0u);
    // The client is local to this test while the agent belongs to the fixture. The agent has to be
    // stopped here, before the client it uses is destroyed.
    stopAgent();
}

// Backed off, the poll still goes out after each run of skipped polls: it is what ends the
// back-off.
TEST_F(AppAgentTest, ConfigPollSkipsSomePollsWhileBackedOff) {
    startAgent();
    backOff();
    controller.respond(kConfigPath, StandInResponse::withStatus(503));
    run(&agent::Agent::updateConfig);
    EXPECT_EQ(log->count("Connection back off limitation in effect for config request"), 1u);
    EXPECT_EQ(controller.requestCount(), 0u);
    run(&agent::Agent::updateConfig);
    EXPECT_EQ(log->count("Scheduling new config update request"), 1u);
    EXPECT_TRUE(controller.waitForRequests(1));
}

TEST_F(AppAgentTest, ConfigPollAbortsThePreviousPollWhoseCompletionSendsTheNext) {
    startAgent();
    // The late answer keeps the first poll pending, so that the second run finds it and aborts it.
    // The standing 503 is for the poll that follows.
    controller.respondOnce(kConfigPath, StandInResponse::ok().after(60s));
    controller.respond(kConfigPath, StandInResponse::withStatus(503));
    run(&agent::Agent::updateConfig);
    ASSERT_TRUE(controller.waitForRequests(1));
    run(&agent::Agent::updateConfig);
    EXPECT_EQ(log->count("Scheduling new config update request"), 1u);
    EXPECT_EQ(log->count("Previous pending config request has been aborted"), 1u);
    // No third run is made: the second request must come from the completion of the aborted poll.
    ASSERT_TRUE(controller.waitForRequests(2));
    EXPECT_EQ(controller.requests().at(1).path(), kConfigPath);
}

// What belongs to the state starts over: the error count behind the connection limit, the enabled
// flag and the event queue, which gets no second restart event. What belongs to the agent, such as
// the metadata, carries over.
TEST_F(AppAgentTest, ReregistrationStartsAFreshStateWithTheSameNode) {
    startAgent();
    enable();
    // Holding on to the old state also keeps its address in use, so the comparison with the new
    // pointer cannot be fooled by reused memory.
    const std::shared_ptr<agent::AppAgentState> first = state();
    backOff();
    const auto metadata = agent->appAgentInfo().metadata;

    locked([&](AgentLockExclusive) { agent->reregister(); });

    EXPECT_NE(state(), first);
    EXPECT_EQ(parts.delegate.resets, 1);
    EXPECT_EQ(log->count("Agent state reset"), 1u);
    EXPECT_FALSE(agent->isConnectionLimitInEffect());
    EXPECT_FALSE(state()->enabled);
    EXPECT_TRUE(state()->controllerInfoComplete);
    EXPECT_EQ(agent->appAgentInfo().metadata, metadata);
    EXPECT_EQ(state()->eventRegistry->numEventsInCurrentWindow(), 0u);
}

// Each thread counts its references to the state on a stripe of its own; the state a
// re-registration replaced lives while a reference on any of them does, and no longer.
TEST_F(AppAgentTest, AReplacedStateLivesUntilItsLastReferenceOnAnyThreadGoes) {
    startAgent();
    std::vector<std::shared_ptr<agent::AppAgentState>> references(20);
    std::vector<std::thread> threads;
    for (std::shared_ptr<agent::AppAgentState>& reference : references) {
        // The loop variable refers to the vector element itself, so the captured reference stays
        // valid after the loop step ends. Each thread writes to its own element, and the vector
        // has its full size from the start, so nothing moves while they run.
        threads.emplace_back([&] { reference = state(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // A weak pointer watches the state without keeping it alive. After the re-registration the 20
    // references in the vector are what holds it.
    const std::weak_ptr<agent::AppAgentState> first = references.front();

    locked([&](AgentLockExclusive) { agent->reregister(); });

    for (const std::shared_ptr<agent::AppAgentState>& reference : references) {
        EXPECT_EQ(reference, first.lock());
    }
    // Drops the references one at a time and stops with one left. The state must survive each
    // step, because references taken on other threads remain, and go with the last one below.
    while (references.size() > 1) {
        references.pop_back();
        EXPECT_FALSE(first.expired());
    }
    references.clear();
    EXPECT_TRUE(first.expired());
    EXPECT_NE(state(), nullptr);
}

// The requests of a replaced state go on in it and hold its lines back: the report of a later
// minute counts them as it counts the current state's.
TEST_F(AppAgentTest, TheReportOfTheMinuteCountsTheLinesAReplacedStateHeldBack) {
    startAgent();
    const std::shared_ptr<agent::AppAgentState> first = state();
    locked([&](AgentLockExclusive) { agent->reregister(); });
    const agent::BtNameAndType key{"Checkout", "WEB"};
    // All 21 calls use the same key on the replaced state. The expected count of 15 held-back
    // lines leaves six that were not held back.
    for (int i = 0; i < 21; ++i) {
        ASSERT_NE(first->businessTransactionRegistry->getOrCreateBusinessTransaction(key, true), nullptr);
    }
    const std::string count = "Held back 15 lines like \"Found new BT %1%\" since the last one";
    // A report in the same minute must not write the count yet. It appears once the clock has
    // moved on by a minute.
    locked([&](AgentLockExclusive lock) { agent->reportOverflows(lock); });
    EXPECT_EQ(log->count(count), 0u);

    parts.time.clock().advance(std::chrono::minutes(1));
    locked([&](AgentLockExclusive lock) { agent->reportOverflows(lock); });
    EXPECT_EQ(log->count(count), 1u);
}

// A replaced state goes with the last request that held it, between two reports, on the thread
// of that request: the next report writes what its lines still held back.
TEST_F(AppAgentTest, TheNextReportWritesWhatAReplacedStateHeldBackWhenItWent) {
    startAgent();
    std::shared_ptr<agent::AppAgentState> first = state();
    locked([&](AgentLockExclusive) { agent->reregister(); });
    const agent::BtNameAndType key{"Checkout", "WEB"};
    for (int i = 0; i < 21; ++i) {
        ASSERT_NE(first->businessTransactionRegistry->getOrCreateBusinessTransaction(key, true), nullptr);
    }
    const std::weak_ptr<agent::AppAgentState> gone = first;
    // Drops the last reference on another thread, so the state is destroyed there. The join makes
    // sure that this is over before the weak pointer is checked.
    std::thread([&first] { first.reset(); }).join();
    ASSERT_TRUE(gone.expired());

    const std::string count = "Held back 15 lines like \"Found new BT %1%\" since the last one";
    EXPECT_EQ(log->count(count), 0u);
    // The clock does not move here, unlike in the test before: what a destroyed state left behind
    // is written at the next report. The second report shows that it is written once and not
    // again.
    locked([&](AgentLockExclusive lock) { agent->reportOverflows(lock); });
    locked([&](AgentLockExclusive lock) { agent->reportOverflows(lock); });
    EXPECT_EQ(log->count(count), 1u);
}

TEST_F(AppAgentTest, FiltersAndMetadataApplyToEveryRegistrationUntilTheNodeStarts) {
    startAgent();
    const std::string filters = R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":".*session.*"}]})";
    locked([&](AgentLockExclusive lock) { agent->addAppAgentSensitiveDataFilters(filters, lock); });
    locked([&](AgentLockExclusive) { agent->reregister(); });
    // The filter was added before the re-registration, so the new state must have received it from
    // the agent. Its lower-case pattern also has to match the upper-case variable name.
    EXPECT_EQ(state()->sensitiveDataFilterManager->filterEnvVar("SHOP_SESSION", "abc"), "****");

    locked([&](AgentLockExclusive lock) { agent->addAppAgentMetadata("team", "payments", lock); });
    EXPECT_EQ(agent->appAgentInfo().metadata.count("team"), 1u);

    // Setting the enabled flag is what counts as the start of the node for both calls below.
    enable();
    locked([&](AgentLockExclusive lock) {
        agent->addAppAgentSensitiveDataFilters(R"({"dataFilters":[{"appliesTo":"env-vars","matchPattern":".*"}]})",
                                               lock);
        agent->addAppAgentMetadata("owner", "ops", lock);
    });
    EXPECT_EQ(log->count("Cannot set agent sensitive data filters after node start"), 1u);
    EXPECT_EQ(log->count("Cannot set agent metadata after node start"), 1u);
    EXPECT_EQ(agent->appAgentInfo().metadata.count("owner"), 0u);
    locked([&](AgentLockExclusive) { agent->reregister(); });
    // The refused pattern matches every name and would have masked PATH. The value comes back as
    // it is even after another re-registration, so the filter was dropped and not kept for the
    // next state.
    EXPECT_EQ(state()->sensitiveDataFilterManager->filterEnvVar("PATH", "/bin"), "/bin");
}

}  // namespace
}  // namespace test
}  // namespace vln
