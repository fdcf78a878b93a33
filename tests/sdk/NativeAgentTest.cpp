// The native agent behind the C interface, talking to the controller stand-in on loopback:
// registration at start-up, custom metrics and events reaching their uploads, re-registration,
// and termination.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "sdk/Context.h"
#include "sdk/NativeAgent.h"
#include "tests/sdk/StandInAgentFixture.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/TextOf.h"
#include "tests/support/ThreadCount.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace test;  // the stand-in's paths, answers and fixtures
using NativeAgentTest = StandInAgentTest;

// A non-zero init timeout makes vln_sdk_init wait for the agent to become ready. The test
// therefore checks two things: what the registration request carries, and that the wait ended
// early. The second can only be read from the SDK log, because init returns 0 here and the return
// value does not say how long it waited.
TEST_F(NativeAgentTest, InitRegistersTheNodeAndTheControllersAnswerEndsTheWait) {
    vln_config_set_init_timeout_ms(config_, 10000);
    // The two raw strings join into one JSON text: a single filter that applies to environment
    // variables and matches the name set below.
    vln_config_set_sensitive_data_filters(config_, R"({"dataFilters":[{"appliesTo":"env-vars",)"
                                                   R"("matchPattern":"VLN_TEST_FILTERED_PLACE"}]})");
    // The variable must exist before init, because the registration sent during init lists the
    // environment. Its value is a distinctive text, so a plain search of the whole request body
    // shows whether it leaked through the filter.
    ASSERT_EQ(setenv("VLN_TEST_FILTERED_PLACE", "plain-place-value", 1), 0);
    const int initialized = vln_sdk_init(config_);
    // Unset before the result is asserted: a failed ASSERT_EQ leaves the test at once and would
    // otherwise leave the variable set for the tests that run after it in this process.
    unsetenv("VLN_TEST_FILTERED_PLACE");
    ASSERT_EQ(initialized, 0);

    const auto request = awaitRequest(kFirstConfigPath);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->method, "POST");
    // The user part joins a fixed agent name and the account with "@", and the access key is the
    // password after the colon.
    EXPECT_EQ(request->basicCredentials(), std::string("orrisant-agent@") + kAccount + ":" + kAccessKey);
    velanor::pb::Agent::AgentConfigRequest body;
    ASSERT_TRUE(request->parseBody(body));
    EXPECT_EQ(body.applicationname(), "shop");
    EXPECT_EQ(body.componentname(), "web");
    EXPECT_EQ(body.componentnodename(), "web-1");
    // A node that has never registered has no ids from the controller yet: the application id goes
    // out as -1, the node id is left out altogether, and the attempt is marked as the initial one.
    EXPECT_EQ(body.applicationid(), -1);
    EXPECT_FALSE(body.has_nodeid());
    EXPECT_TRUE(body.initialregistrationattempt());
    // The agent's data filters are in place before the registration describes the process.
    EXPECT_EQ(request->body.find("plain-place-value"), std::string::npos);
    const auto& variables = body.environmentvariables();
    // The filter hides the value and keeps the variable: its name must still be in the list.
    // Without this check the search above would also pass if the environment were not sent at all.
    EXPECT_NE(std::find_if(variables.begin(), variables.end(),
                           [](const auto& pair) { return pair.name() == "VLN_TEST_FILTERED_PLACE"; }),
              variables.end());

    // The log files are read after term, since the SDK log is written on a thread of its own and
    // may lag behind the calls before that.
    vln_sdk_term();
    // The wait ended because the agent became ready, not because its time ran out.
    const std::string sdkLog = readFile(logDirectory_.file("sdk.0.log"));
    EXPECT_NE(sdkLog.find("Waiting for agents to be ready"), std::string::npos) << sdkLog;
    EXPECT_EQ(sdkLog.find("Waited 10000ms"), std::string::npos) << sdkLog;
    const std::string agentLog = readFile(logDirectory_.file("shop-web-web-1.0.log"));
    EXPECT_NE(agentLog.find("Called NativeAgent"), std::string::npos);
    // The access key travels in the request's credentials and must not be written to the agent's
    // log.
    EXPECT_EQ(agentLog.find(kAccessKey), std::string::npos);
}

TEST_F(NativeAgentTest, TermWithoutFlushAbortsTheExchangeTheControllerNeverAnswers) {
    // With the answer an hour away, the exchange is certain to be still open when term is called.
    standIn_.respond(kFirstConfigPath, StandInResponse::protobuf(registrationAnswer()).after(std::chrono::hours(1)));
    ASSERT_EQ(vln_sdk_init(config_), 0);
    ASSERT_TRUE(awaitRequest(kFirstConfigPath));

    // Returns only once the exchange is over; waiting for the answer would take an hour.
    vln_sdk_term();
    const std::string agentLog = readFile(logDirectory_.file("shop-web-web-1.0.log"));
    const auto dropped = agentLog.find("Agent Stopped, dropping http response");
    const auto cancelled = agentLog.find("Cancelled pending http requests");
    ASSERT_NE(dropped, std::string::npos) << agentLog;
    ASSERT_NE(cancelled, std::string::npos) << agentLog;
    // The order is the point: the scheduler stops first, so that no new exchange starts, then the
    // open one is dropped, then the cancellation is complete. A missing "Scheduler stopped" fails
    // here too, because npos is larger than any position found.
    EXPECT_LT(agentLog.find("Scheduler stopped"), dropped);
    EXPECT_LT(dropped, cancelled);
}

TEST_F(NativeAgentTest, InitAndTermAgainLeaveNoThreadsBehind) {
    vln_config_set_init_timeout_ms(config_, 10000);
    // ASSERT_EQ returns from the lambda, not from the test, and needs a void return type, which
    // the lambda has. A failed init still marks the test as failed.
    const auto cycle = [this] {
        ASSERT_EQ(vln_sdk_init(config_), 0);
        vln_sdk_term();
    };
    // The first cycle starts the process-wide HTTP worker pool, which stays.
    cycle();
    // The baseline is taken after the first cycle, as a count from before it would report the
    // lasting pool as a leak. Two further cycles must each come back to the same number, so even
    // one thread left per cycle shows.
    const std::size_t afterFirst = threadsOfThisProcess();
    cycle();
    EXPECT_EQ(threadsOfThisProcess(), afterFirst);
    cycle();
    EXPECT_EQ(threadsOfThisProcess(), afterFirst);
}

// The agent is constructed directly here, without the C interface, so that the exception itself
// can be observed. When a constructor throws, the object's destructor does not run; just the
// members and bases already built are destroyed, so these must clean up after themselves.
TEST_F(NativeAgentTest, ANodeNameThatIsNotUtf8FailsTheConstructionAndReleasesWhatWasBuilt) {
    sdk::ControllerInfo controller;
    controller.host = standIn_.host();
    controller.port = standIn_.port();
    controller.account = kAccount;
    controller.accessKey = kAccessKey;
    sdk::AgentInfo info;
    info.app = "shop";
    info.tier = "web";
    // The byte 0xFF occurs nowhere in valid UTF-8, so this name cannot be valid whatever stands
    // around it.
    info.node = "web-\xff";
    info.agentType = "NATIVE_SDK";
    info.overflowEntryPointType = "WEB";
    sdk::AgentInitializationWatcher watcher;
    EXPECT_THROW(sdk::NativeAgent(controller, info, sdk::AgentConfig(), std::make_unique<test::CapturingLogger>(),
                                  watcher, false, agent::systemTimeSource()),
                 std::invalid_argument);
    // The failure comes before any contact with the controller: a half-built agent has sent
    // nothing.
    EXPECT_EQ(standIn_.requestCount(), 0u);
}

TEST_F(ManualAgentTest, OnlyTheConfigurationPollRunsUntilTheControllerSwitchesTheAgentOn) {
    // These are the names under which the agent arms its timed work. The configuration poll,
    // "updateConfig", is left out because it has to run before the agent is enabled: its answer is
    // what enables it.
    const std::vector<std::string> periodic = {
        "registerMetrics", "rollupAndSendMetrics",          "processAndSendEventData", "reportOverflows",
        "uploadLogfiles",  "processAndSendTopSummaryStats", "processAndSendSnapshots", "updatePeriodicSnapshotTimers"};
    ASSERT_EQ(vln_sdk_init(config_), 0);
    auto armed = time_.armedActions();
    EXPECT_NE(std::find(armed.begin(), armed.end(), "updateConfig"), armed.end());
    for (const auto& name : periodic) {
        EXPECT_EQ(std::find(armed.begin(), armed.end(), name), armed.end()) << name;
    }

    // The fixture's clock moves only when told to. This step makes the first configuration poll
    // due; the exchange itself then takes real time, hence the wait for readiness on the next
    // line.
    time_.advance(milliseconds(30));
    ASSERT_TRUE(sdk::getGlobalContext().waitUntilReady(10000));
    // The list is fetched again because the first one shows the state before enabling. A count of
    // exactly 1 rejects both an action that was never armed and one that was armed twice.
    armed = time_.armedActions();
    for (const auto& name : periodic) {
        EXPECT_EQ(std::count(armed.begin(), armed.end(), name), 1) << name;
    }
}

TEST_F(ManualAgentTest, ACustomMetricIsRegisteredAndItsValuesAreUploadedOnTheMinute) {
    standIn_.respond(kMetricRegistrationPath, metricRegistration(9001));
    startEnabledAgent();
    vln_custom_metric_add(nullptr, kMetricPath.c_str(), VLN_TIME_ROLLUP_TYPE_AVERAGE,
                          VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE, VLN_HOLE_HANDLING_TYPE_RATE_COUNTER);

    // Registration is timed work as well: adding the metric sends nothing until the clock reaches
    // the next registration run.
    advanceTo(seconds(10));
    const auto registration = awaitRequest(kMetricRegistrationPath);
    ASSERT_TRUE(registration);
    EXPECT_EQ(registration->method, "PUT");
    velanor::pb::Agent::MetricRegistrationRequest body;
    ASSERT_TRUE(registration->parseBody(body));
    ASSERT_EQ(body.metricstoregister_size(), 1);
    EXPECT_EQ(body.metricstoregister(0).name(), kMetricPath);
    EXPECT_EQ(body.metricstoregister(0).timerolluptype(), "AVERAGE");
    EXPECT_EQ(body.metricstoregister(0).clusterrolluptype(), "COLLECTIVE");
    EXPECT_EQ(body.metricstoregister(0).holetype(), "RATE_COUNTER");
    // The request's arrival shows that the metric was sent, not that the answer was handled.
    // Waiting for this line makes sure that id 9001 is known to the agent before the rollup, as an
    // upload names its metrics by id.
    ASSERT_TRUE(agentLog_->waitFor("registered metric " + kMetricPath + " with id 9001"));

    // A null and an empty application context both mean the default agent, so the two values land
    // in one metric: 5 + 7 gives sum 12, count 2, minimum 5 and maximum 7.
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 5);
    vln_custom_metric_report("", kMetricPath.c_str(), 7);
    advanceTo(kFirstRollup);
    const auto upload =
        awaitRequest([](const RecordedRequest& request) { return uploadedMetric(request, 9001).has_value(); });
    ASSERT_TRUE(upload);
    const auto metric = uploadedMetric(*upload, 9001);
    EXPECT_EQ(metric->sum(), 12);
    EXPECT_EQ(metric->count(), 2);
    EXPECT_EQ(metric->min(), 5);
    EXPECT_EQ(metric->max(), 7);
}

TEST_F(ManualAgentTest, CustomMetricsKeepReportingAfterTheControllerAsksForANewRegistration) {
    // Each respondOnce answer serves one request, in this order: the first metric registration
    // gets 9001 and the one after the reset gets 9002. The differing ids show which registration a
    // later upload relies on.
    standIn_.respondOnce(kMetricRegistrationPath, metricRegistration(9001));
    standIn_.respondOnce(kMetricRegistrationPath, metricRegistration(9002));
    standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(reRegistrationAnswer()));
    startEnabledAgent();
    vln_custom_metric_add(nullptr, kMetricPath.c_str(), VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_INDIVIDUAL,
                          VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    advanceTo(seconds(10));
    ASSERT_TRUE(agentLog_->waitFor("registered metric " + kMetricPath + " with id 9001"));

    // The next poll is told to register again; the poll after it registers the node anew.
    advanceTo(seconds(60));
    ASSERT_TRUE(agentLog_->waitFor("Agent state reset"));
    // Each clock step is followed by a wait for its log line, so that the exchange it started is
    // over before time moves on. The completion line is awaited for its second occurrence, since
    // the first was written at start-up. Enabling again must leave early, or the periodic actions
    // would be armed twice.
    advanceTo(seconds(120));
    ASSERT_TRUE(agentLog_->waitFor("Initial config update completed", 2));
    EXPECT_TRUE(agentLog_->waitFor("leaving enable early: already enabled"));

    // The new registration learns the metric again and its values go out under the new id.
    advanceTo(seconds(130));
    ASSERT_TRUE(agentLog_->waitFor("registered metric " + kMetricPath + " with id 9002"));
    // The application has not added the metric a second time: the agent kept its definition across
    // the reset. The values 3 and 4 must come out as the sum 7 under id 9002.
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 3);
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 4);
    advanceTo(kFirstRollup + seconds(120));
    const auto upload =
        awaitRequest([](const RecordedRequest& request) { return uploadedMetric(request, 9002).has_value(); });
    ASSERT_TRUE(upload);
    EXPECT_EQ(uploadedMetric(*upload, 9002)->sum(), 7);
}

TEST_F(ManualAgentTest, ACustomEventArrivesWithItsDetailsAndPropertiesInTheEventUpload) {
    startEnabledAgent();
    vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "deploy", "version 2 out");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(vln_custom_event_add_detail(event, "build", "4711"), 1);
    EXPECT_EQ(vln_custom_event_add_property(event, "region", "eu-west"), 1);
    // The same key again replaces the value: below, one "region" entry is expected, holding
    // "eu-north".
    EXPECT_EQ(vln_custom_event_add_property(event, "region", "eu-north"), 1);
    EXPECT_EQ(vln_custom_event_end(event), 1);

    advanceTo(seconds(60));
    std::optional<com::orrisant::ee::dto::pb::AgentEventData> custom;
    // The predicate also stores the event it finds. It copies the event into custom, because body
    // is destroyed when the predicate returns. The path is compared before parsing, so bodies of
    // other message types are not parsed as event data.
    const auto upload = awaitRequest([&](const RecordedRequest& request) {
        velanor::pb::Agent::EventDataRequest body;
        if (request.path() != kEventDataPath || !request.parseBody(body)) {
            return false;
        }
        // The upload can hold the agent's own events too, so the custom one is picked by its type.
        for (const auto& event : body.events().agentedlist()) {
            if (event.type() == "CUSTOM") {
                custom = event;
            }
        }
        return custom.has_value();
    });
    ASSERT_TRUE(upload);
    // The severity constant VLN_EVENT_SEVERITY_WARNING is sent as the shorter text "WARN".
    EXPECT_EQ(custom->notificationseverity(), "WARN");
    EXPECT_EQ(custom->subtype(), "deploy");
    EXPECT_EQ(custom->summary(), "version 2 out");
    ASSERT_EQ(custom->eventdetails().entry_size(), 1);
    EXPECT_EQ(custom->eventdetails().entry(0).key(), "build");
    EXPECT_NE(custom->eventdetails().entry(0).value().find("4711"), std::string::npos);
    ASSERT_EQ(custom->eventproperties().entry_size(), 1);
    EXPECT_EQ(custom->eventproperties().entry(0).key(), "region");
    EXPECT_NE(custom->eventproperties().entry(0).value().find("eu-north"), std::string::npos);
}

TEST_F(ManualAgentTest, TermWithFlushAwaitsTheExchangeInFlightInsteadOfAbortingIt) {
    // The agent's messages are read from its log file at the end of this test, so the agent is
    // built by the native factory, still on the fixture's clock.
    sdk::getGlobalContext().setAgentFactory(sdk::nativeAgentFactory(time_.timeSource()));
    // The delay is long enough for term to start while the exchange is open, and short enough to
    // wait out.
    standIn_.respond(kFirstConfigPath, StandInResponse::protobuf(registrationAnswer()).after(milliseconds(200)));
    vln_config_set_flush_metrics_on_shutdown(config_, 1);
    ASSERT_EQ(vln_sdk_init(config_), 0);
    time_.advance(milliseconds(30));
    ASSERT_TRUE(awaitRequest(kFirstConfigPath));

    vln_sdk_term();
    const std::string agentLog = readFile(logDirectory_.file("shop-web-web-1.0.log"));
    // With flushing on, term lets the exchange finish, so nothing is cancelled. The answer still
    // arrives at a stopped agent and is dropped, so the initial configuration is never completed.
    EXPECT_NE(agentLog.find("Agent Stopped, dropping http response"), std::string::npos) << agentLog;
    EXPECT_EQ(agentLog.find("Cancelled pending http requests"), std::string::npos) << agentLog;
    EXPECT_EQ(agentLog.find("Initial config update completed"), std::string::npos) << agentLog;
}

// A burst of refusals with none after it: five are written, and the agent's report of the minute
// writes the count of the others, which waited for the next refusal of their kind or for term.
TEST_F(ManualAgentTest, TheReportOfTheMinuteWritesTheCountOfTheRefusalsHeldBack) {
    startEnabledAgent();
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(vln_backend_add(""), -1);
    }
    // Of the 20 equal refusals 5 are written, which leaves 20 - 5 = 15 for this line.
    const std::string count =
        "|ERROR|Agent| Held back 15 lines like \"vln_backend_add: E_INVALID_ARG: null/empty name for backend\" "
        "since the last one\n";
    const std::string sdkLogFile = logDirectory_.file("sdk.0.log");
    advanceTo(seconds(60));
    // The SDK log is written on a thread of its own.
    const auto deadline = std::chrono::steady_clock::now() + seconds(10);
    // The deadline runs on the real clock, since the writing thread does not depend on the
    // fixture's time. It bounds the loop if the line never comes.
    while (readFile(sdkLogFile).find(count) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_NE(readFile(sdkLogFile).find(count), std::string::npos);
    vln_sdk_term();
    const std::string sdkLog = readFile(sdkLogFile);
    // Equal first and last positions mean that the line stands there once: term must not report a
    // count that was already written. Both would also be equal if the line were absent, which the
    // check before term rules out.
    EXPECT_EQ(sdkLog.find(count), sdkLog.rfind(count)) << sdkLog;
}

TEST_F(ManualAgentTest, AnEventTheAgentRefusesStillEndsItsHandle) {
    vln_config_set_max_events_per_timewindow(config_, 1);  // taken by the agent's own start event
    ASSERT_EQ(vln_sdk_init(config_), 0);
    // Start hands out a handle although the limit is used up; the refusal comes at the end call,
    // which returns 0. The handle must be gone all the same, or every refused event would stay in
    // the agent.
    vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, "deploy", "refused");
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(vln_custom_event_end(event), 0);
    EXPECT_TRUE(agentLog_->contains("Failed to add custom event with severity INFO and subtype deploy"));
    EXPECT_FALSE(sdk::getGlobalContext().getDefaultAgent()->hasEvent(event));
}

TEST_F(ManualAgentTest, RefusedCustomEventAndMetricCallsReturnFailureWithTheirMessages) {
    EXPECT_EQ(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, "a", "b"), nullptr);  // not initialised
    ASSERT_EQ(vln_sdk_init(config_), 0);

    EXPECT_EQ(vln_custom_event_start("nowhere", VLN_EVENT_SEVERITY_INFO, "a", "b"), nullptr);
    EXPECT_EQ(vln_custom_event_start(nullptr, static_cast<vln_event_severity>(3), "a", "b"), nullptr);
    EXPECT_EQ(vln_custom_event_add_detail(nullptr, "k", "v"), 0);
    // A null sub type and a null summary are accepted, unlike a null or empty name or value in the
    // calls that follow.
    vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_ERROR, nullptr, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(vln_custom_event_add_property(event, "", "v"), 0);
    EXPECT_EQ(vln_custom_event_add_detail(event, "k", nullptr), 0);
    EXPECT_EQ(vln_custom_event_add_detail(event, "k", "\xff\xfe"), 0);  // not UTF-8: refused by the agent
    // The refused additions leave the event usable: it still takes a property and ends
    // successfully. After that the handle is dead, so a second end and a late detail both return
    // 0.
    EXPECT_EQ(vln_custom_event_add_property(event, "k", "v"), 1);
    EXPECT_EQ(vln_custom_event_end(event), 1);
    EXPECT_EQ(vln_custom_event_end(event), 0);
    EXPECT_EQ(vln_custom_event_add_detail(event, "k", "v"), 0);

    vln_custom_metric_report("nowhere", "some|path", 1);
    vln_custom_metric_add("", nullptr, VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                          VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    vln_custom_metric_add(nullptr, "bad|\xff", VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                          VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    // The add above was given a path that is not UTF-8 and stored nothing, so this report finds no
    // metric. Reporting does not create one either, as the path that was never added shows.
    vln_custom_metric_report(nullptr, "bad|\xff", 1);
    vln_custom_metric_report(nullptr, "never|added", 1);

    // Messages are split over two logs. These come from calls that had found their agent and go to
    // its log; those checked after term are in the SDK log, including the ones for an application
    // context without an agent.
    const std::vector<std::string> agentLines = {
        "vln_custom_metric_add: E_INVALID_ARG: null/empty metric path",
        "Metric with path 'bad|\xff' not found in metric store",
        "Metric with path 'never|added' not found in metric store",
    };
    for (const auto& line : agentLines) {
        EXPECT_TRUE(agentLog_->contains(line)) << line;
    }
    vln_sdk_term();
    const std::string sdkLog = readFile(logDirectory_.file("sdk.0.log"));
    // Level names are padded to five characters, hence the blank before WARN. A null event handle
    // is logged at TRACE as skipped, so a caller may pass on the null result of a refused start
    // without filling the log with errors.
    const std::vector<std::string> contextLines = {
        "|ERROR|Agent| vln_custom_event_start: E_NO_AGENT: no agent for application context nowhere",
        "|ERROR|Agent| vln_custom_event_start: E_INVALID_ARG: invalid event severity",
        "|TRACE|Agent| vln_custom_event_add_detail: E_SKIPPED: null event handle",
        "|ERROR|Agent| vln_custom_event_add_property: E_INVALID_ARG: null/empty property name",
        "|ERROR|Agent| vln_custom_event_add_detail: E_INVALID_ARG: null/empty detail value",
        "| WARN|Agent| vln_custom_event_end: E_NO_EVENT_HANDLE: custom event definition already ended or invalid "
        "event handle",
        "| WARN|Agent| vln_custom_event_add_detail: E_NO_EVENT_HANDLE: custom event definition already ended or "
        "invalid event handle",
        "|ERROR|Agent| getAgentInstance: E_NO_AGENT: no agent named nowhere for metric some|path",
    };
    for (const auto& line : contextLines) {
        EXPECT_NE(sdkLog.find(line), std::string::npos) << line << "\n" << sdkLog;
    }
}

// Texts over their bounds are refused like other bad arguments, and the refusal does not quote
// them; texts at their bounds are taken.
TEST_F(ManualAgentTest, TextsOverTheirBoundsAreRefusedWithoutBeingQuoted) {
    ASSERT_EQ(vln_sdk_init(config_), 0);
    // The bound is inclusive: 16384 bytes are taken and 16385 refused. For metric paths the first
    // refused length is 1025.
    const std::string longestText(VLN_MAX_EVENT_TEXT_BYTES, 'e');
    const std::string longText(VLN_MAX_EVENT_TEXT_BYTES + 1, 'e');
    const std::string longPath(VLN_MAX_METRIC_PATH_BYTES + 1, 'm');
    const char* const longest = longestText.c_str();
    const char* const tooLong = longText.c_str();

    EXPECT_EQ(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, tooLong, "s"), nullptr);
    EXPECT_EQ(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, "t", tooLong), nullptr);
    vln_event_handle event = vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_INFO, longest, longest);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(vln_custom_event_add_detail(event, tooLong, "v"), 0);
    EXPECT_EQ(vln_custom_event_add_property(event, "k", tooLong), 0);
    // Name and value are each at the bound here, so the limit holds for each text by itself and
    // not for their sum.
    EXPECT_EQ(vln_custom_event_add_detail(event, longest, longest), 1);
    EXPECT_EQ(vln_custom_event_end(event), 1);
    vln_custom_metric_add(nullptr, longPath.c_str(), VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                          VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
    vln_custom_metric_report(nullptr, longPath.c_str(), 1);

    EXPECT_TRUE(agentLog_->contains("vln_custom_metric_add: E_INVALID_ARG: metric path longer than 1024 bytes"));
    EXPECT_TRUE(agentLog_->contains("vln_custom_metric_report: E_INVALID_ARG: metric path longer than 1024 bytes"));
    // The messages state which argument was too long and its limit; the path itself must not
    // appear, so an oversized argument cannot swell the log.
    EXPECT_EQ(agentLog_->count(longPath), 0u);
    vln_sdk_term();
    const std::string sdkLog = readFile(logDirectory_.file("sdk.0.log"));
    const std::vector<std::string> contextLines = {
        "|ERROR|Agent| vln_custom_event_start: E_INVALID_ARG: sub type longer than 16384 bytes",
        "|ERROR|Agent| vln_custom_event_start: E_INVALID_ARG: summary longer than 16384 bytes",
        "|ERROR|Agent| vln_custom_event_add_detail: E_INVALID_ARG: detail name longer than 16384 bytes",
        "|ERROR|Agent| vln_custom_event_add_property: E_INVALID_ARG: property value longer than 16384 bytes",
    };
    for (const auto& line : contextLines) {
        EXPECT_NE(sdkLog.find(line), std::string::npos) << line;
    }
    // The search is for the 16385-byte text, which is longer than the accepted texts of 16384
    // bytes, so one of those in the log would not match by itself.
    EXPECT_EQ(sdkLog.find(longText), std::string::npos);
}

}  // namespace
}  // namespace vln
