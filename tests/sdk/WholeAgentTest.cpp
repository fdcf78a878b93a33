// The whole agent as an application runs it: the C interface, the native agent and its core
// with their schedulers on manual time, the HTTP client with its worker pool, and the
// controller stand-in on loopback. Each test is one stretch of the agent's life with its
// controller, judged by the bytes that reach the stand-in and by the agent's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/core/Logger.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using namespace test;  // the stand-in's paths, answers and fixtures

velanor::pb::Agent::AgentConfigResponse withAgentSwitch(const char* disableAgent) {
    velanor::pb::Agent::AgentConfigResponse answer = registrationAnswer();
    auto* property = answer.mutable_nodeproperties()->add_namevaluepairs();
    property->set_name("disable-agent");
    property->set_value(disableAgent);
    return answer;
}

velanor::pb::Agent::AgentConfigResponse withLogCapture(std::int64_t operationId) {
    velanor::pb::Agent::AgentConfigResponse answer = registrationAnswer();
    auto* operation = answer.mutable_appagentoperationinfo()->add_newoperations();
    operation->set_operationname("OPERATION_APP_AGENT_LOGS");
    operation->mutable_parent()->set_id(operationId);
    return answer;
}

velanor::pb::Agent::AgentConfigRequest configBody(const RecordedRequest& request) {
    velanor::pb::Agent::AgentConfigRequest body;
    EXPECT_TRUE(request.parseBody(body)) << request.path();
    return body;
}

bool carriesCustomEvent(const RecordedRequest& request, const std::string& subType) {
    velanor::pb::Agent::EventDataRequest body;
    if (request.path() != kEventDataPath || !request.parseBody(body)) {
        return false;
    }
    const auto& events = body.events().agentedlist();
    return std::any_of(events.begin(), events.end(),
                       [&](const auto& event) { return event.type() == "CUSTOM" && event.subtype() == subType; });
}

bool registersCustomMetric(const RecordedRequest& request) {
    velanor::pb::Agent::MetricRegistrationRequest body;
    if (request.path() != kMetricRegistrationPath || !request.parseBody(body)) {
        return false;
    }
    const auto& metrics = body.metricstoregister();
    return std::any_of(metrics.begin(), metrics.end(), [](const auto& metric) { return metric.name() == kMetricPath; });
}

TEST_F(WholeAgentTest, TheControllersSwitchHoldsBackEveryUploadUntilItEnablesTheAgentAgain) {
    standIn_.respond(kMetricRegistrationPath, metricRegistration(9001));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(passTo(seconds(60)));  // the start event is delivered
    standIn_.respond(kConfigPath, StandInResponse::protobuf(withAgentSwitch("true")));
    ASSERT_TRUE(passTo(seconds(120)));
    ASSERT_TRUE(agentLog_->waitFor("Agent Disabled"));
    const std::size_t disabledAt = standIn_.requestCount();

    // A metric, its value and an event that would each go out within the next minutes.
    addCustomMetric();
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 5);
    ASSERT_EQ(vln_custom_event_end(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "deploy", "held")), 1);
    ASSERT_TRUE(passTo(seconds(350)));
    // Only the polls of minutes 3 to 5, each answered "disable-agent" = "true" again.
    EXPECT_EQ(kindsFrom(disabledAt), "CCC");
    EXPECT_EQ(agentLog_->count("Agent Disabled"), 4u);
    for (const char* line : {"Attempting to register metrics without an initial config update",
                             "Attempting to rollup metrics without an initial config update",
                             "Attempting to report events without an initial config update"}) {
        EXPECT_TRUE(agentLog_->contains(line)) << line;
    }

    standIn_.respond(kConfigPath, StandInResponse::protobuf(withAgentSwitch("false")));
    ASSERT_TRUE(passTo(seconds(360)));
    ASSERT_TRUE(agentLog_->waitFor("Agent Enabled"));
    ASSERT_TRUE(passTo(seconds(440)));
    const auto resumed = requestsFrom(disabledAt);
    EXPECT_TRUE(std::any_of(resumed.begin(), resumed.end(), registersCustomMetric));
    EXPECT_TRUE(std::any_of(resumed.begin(), resumed.end(),
                            [](const auto& request) { return carriesCustomEvent(request, "deploy"); }));
    const auto upload = std::find_if(resumed.begin(), resumed.end(),
                                     [](const auto& request) { return uploadedMetric(request, 9001).has_value(); });
    ASSERT_NE(upload, resumed.end());
    EXPECT_EQ(uploadedMetric(*upload, 9001)->sum(), 5);
}

TEST_F(WholeAgentTest, ReRegistrationSendsAFirstRegistrationAgainAndTheCustomMetricGoesOnUnderItsNewId) {
    standIn_.respondOnce(kMetricRegistrationPath, metricRegistration(9001));
    standIn_.respondOnce(kMetricRegistrationPath, metricRegistration(9002));
    standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(reRegistrationAnswer()));
    ASSERT_NO_FATAL_FAILURE(start());
    addCustomMetric();
    ASSERT_TRUE(passTo(seconds(10)));
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 4);
    ASSERT_TRUE(passTo(seconds(60)));  // 9001 uploaded on the minute; the poll is told to register again
    ASSERT_TRUE(agentLog_->waitFor("Agent state reset"));
    const std::size_t resetAt = standIn_.requestCount();

    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 3);  // while the new registration is not through
    ASSERT_TRUE(passTo(seconds(120)));
    ASSERT_TRUE(agentLog_->waitFor("Initial config update completed", 2));
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), 5);
    ASSERT_TRUE(passTo(seconds(140)));

    const auto all = standIn_.requests();
    const auto after = requestsFrom(resetAt);
    ASSERT_FALSE(after.empty());
    // Nothing goes out for the new state before it is registered, and it registers as the first did.
    EXPECT_EQ(after.front().path(), kFirstConfigPath);
    EXPECT_EQ(all.front().path(), kFirstConfigPath);
    const auto renewed = configBody(after.front());
    EXPECT_EQ(renewed.applicationid(), -1);
    EXPECT_FALSE(renewed.has_nodeid());
    EXPECT_TRUE(renewed.initialregistrationattempt());
    EXPECT_EQ(renewed.DebugString(), configBody(all.front()).DebugString());
    const auto toldToRegister =
        std::find_if(std::make_reverse_iterator(all.begin() + static_cast<std::ptrdiff_t>(resetAt)), all.rend(),
                     [](const auto& request) { return kindOf(request) == 'C'; });
    ASSERT_NE(toldToRegister, all.rend());
    EXPECT_EQ(configBody(*toldToRegister).nodeid(), 33);

    EXPECT_TRUE(std::any_of(after.begin(), after.end(), registersCustomMetric));
    EXPECT_TRUE(std::none_of(after.begin(), after.end(),
                             [](const auto& request) { return uploadedMetric(request, 9001).has_value(); }));
    const auto upload = std::find_if(after.begin(), after.end(),
                                     [](const auto& request) { return uploadedMetric(request, 9002).has_value(); });
    ASSERT_NE(upload, after.end());
    EXPECT_EQ(uploadedMetric(*upload, 9002)->sum(), 8);
    EXPECT_EQ(uploadedMetric(*upload, 9002)->count(), 2);
}

TEST_F(WholeAgentTest, BackOffBlocksTheSendersAndThinsOutThePollsUntilAnAnswerEndsIt) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(passTo(minutes(1)));  // the start event is delivered: no event waits from here on
    addCustomMetric();                // a registration is wanted every minute until one succeeds
    standIn_.respond(kConfigPath, StandInResponse::withStatus(500));
    standIn_.respond(kMetricRegistrationPath, StandInResponse::dropConnection());
    standIn_.respond(kMetricDataPath, StandInResponse::dropConnection());

    // By minute from the second on, what reaches the stand-in (C poll, R metric registration,
    // M metric data), sorted. The fifth failure, at 2:20, starts the back-off; between the
    // polls that still fail, 1, 2, 3 and then 4 polls are skipped; the answer at 16:00 ends it.
    const std::vector<std::string> expected = {"CMR", "MR", "C", "", "", "C", "",    "",  "",
                                               "C",   "",   "",  "", "", "C", "CMR", "CM"};
    std::vector<std::string> reached;
    for (std::size_t minute = 2; minute < expected.size() + 2; ++minute) {
        if (minute == 12) {
            standIn_.respond(kConfigPath, StandInResponse::protobuf(registrationAnswer()));
            standIn_.respond(kMetricRegistrationPath, metricRegistration(9001));
            standIn_.respond(kMetricDataPath, metricDataAnswer());
        }
        const std::size_t before = standIn_.requestCount();
        ASSERT_TRUE(passTo(minutes(minute)));
        std::string kinds = kindsFrom(before);
        std::sort(kinds.begin(), kinds.end());
        reached.push_back(kinds);
    }
    EXPECT_EQ(reached, expected);
    EXPECT_EQ(agentLog_->count("Connection back off limitation in effect for config request"), 10u);
    for (const char* subject : {"metric registration", "metric data", "event data", "log file upload"}) {
        EXPECT_TRUE(agentLog_->contains(std::string("Connection back off limitation in effect for ") + subject))
            << subject;
    }
}

// A log capture ordered by the controller fails at once (this agent's loggers keep no log
// directories); its status goes with the next poll and, once a poll carrying it has been
// answered, with none after.
struct OperationCase {
    const char* name;
    bool secondPollRefused;
    std::vector<bool> statusInPoll;  // of the polls of minutes 1, 2, 3 and 4
};

void PrintTo(const OperationCase& operationCase, std::ostream* out) { *out << operationCase.name; }

class LogCaptureOperationTest : public WholeAgentTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(LogCaptureOperationTest, TheFailedStatusIsReportedUntilAPollCarryingItIsAnswered) {
    standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(withLogCapture(42)));
    if (GetParam().secondPollRefused) {
        standIn_.respondOnce(kConfigPath, StandInResponse::withStatus(500));
    }
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(passTo(minutes(4)));

    EXPECT_TRUE(agentLog_->contains("Handling log file upload operation 42"));
    EXPECT_EQ(agentLog_->count("Failed to upload log files: no log directories configured."), 1u);
    EXPECT_TRUE(agentLog_->contains("Skipping uploading agent logs since there are not any to upload"));
    std::vector<bool> statusInPoll;
    for (const auto& request : standIn_.requests()) {
        EXPECT_NE(kindOf(request), '?') << request.path();  // no log upload
        if (request.path() != kConfigPath) {
            continue;
        }
        const auto body = configBody(request);
        const auto& statuses = body.appagentoperationstatus();
        ASSERT_LE(statuses.size(), 1);
        if (!statuses.empty()) {
            EXPECT_EQ(statuses[0].name(), "42");
            EXPECT_EQ(statuses[0].value(), "FAILED");
        }
        statusInPoll.push_back(!statuses.empty());
    }
    EXPECT_EQ(statusInPoll, GetParam().statusInPoll);
}

INSTANTIATE_TEST_SUITE_P(Polls, LogCaptureOperationTest,
                         ::testing::Values(OperationCase{"Answered", false, {false, true, false, false}},
                                           OperationCase{"Refused", true, {false, true, true, false}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the reporting threads and the test meet: the test passes a minute once every
// thread is halfway through its reports for that minute, so the upload's rollup meets the
// other half; a thread begins its next minute's reports once the test has passed the minute.
class ReportingMinutes {
public:
    explicit ReportingMinutes(std::size_t threads) : threads_(threads) {}

    void halfway() { add(halfway_); }
    void passed() { add(passed_); }
    bool awaitHalfway(std::size_t minute) { return await(halfway_, threads_ * (minute + 1)); }
    bool awaitPassed(std::size_t minutes) { return await(passed_, minutes); }

private:
    void add(std::size_t& counter) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counter;
        changed_.notify_all();
    }
    bool await(const std::size_t& counter, std::size_t atLeast) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kProgressBound, [&] { return counter >= atLeast; });
    }

    const std::size_t threads_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t halfway_ = 0;
    std::size_t passed_ = 0;
};

TEST_F(WholeAgentTest, ReportsFromManyThreadsAcrossMinuteUploadsAllArriveOnce) {
    standIn_.respond(kMetricRegistrationPath, metricRegistration(9001));
    ASSERT_NO_FATAL_FAILURE(start());
    addCustomMetric();
    ASSERT_TRUE(passTo(seconds(10)));
    ASSERT_TRUE(agentLog_->waitFor("registered metric " + kMetricPath + " with id 9001"));

    constexpr std::size_t kThreads = 6;
    constexpr std::size_t kMinutes = 4;
    constexpr std::int64_t kReportsPerMinute = 2500;
    ReportingMinutes minutesOfReports(kThreads);
    std::vector<std::int64_t> sums(kThreads, 0);
    std::vector<std::thread> reporters;
    for (std::size_t t = 0; t < kThreads; ++t) {
        reporters.emplace_back([&, t] {
            // The minutes the test passes, and the stretch after the last.
            for (std::size_t minute = 0; minute <= kMinutes; ++minute) {
                if (!minutesOfReports.awaitPassed(minute)) {
                    return;
                }
                for (std::int64_t n = 0; n < kReportsPerMinute; ++n) {
                    if (n == kReportsPerMinute / 2) {
                        minutesOfReports.halfway();
                    }
                    const std::int64_t value = static_cast<std::int64_t>(t) + n % 7 + 1;
                    vln_custom_metric_report(nullptr, kMetricPath.c_str(), value);
                    sums[t] += value;
                }
            }
        });
    }
    for (std::size_t minute = 0; minute < kMinutes; ++minute) {
        EXPECT_TRUE(minutesOfReports.awaitHalfway(minute));
        EXPECT_TRUE(passTo(kFirstRollup + minutes(minute)));
        minutesOfReports.passed();
    }
    for (auto& reporter : reporters) {
        reporter.join();
    }
    ASSERT_TRUE(passTo(kFirstRollup + minutes(kMinutes)));  // the last stretch

    std::int64_t uploadedSum = 0;
    std::int64_t uploadedCount = 0;
    std::size_t uploads = 0;
    for (const auto& request : standIn_.requests()) {
        if (const auto metric = uploadedMetric(request, 9001)) {
            uploadedSum += metric->sum();
            uploadedCount += metric->count();
            ++uploads;
        }
    }
    EXPECT_EQ(uploads, kMinutes + 1);
    EXPECT_EQ(uploadedSum, std::accumulate(sums.begin(), sums.end(), std::int64_t{0}));
    EXPECT_EQ(uploadedCount, static_cast<std::int64_t>(kThreads * (kMinutes + 1)) * kReportsPerMinute);
}

}  // namespace
}  // namespace vln
