// The common completion of the protobuf request kinds: every outcome takes its one path,
// with its log line, its effect on the connection back-off and its handler.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "agent/http/RequestKinds.h"
#include "tests/agent/http/FrameworkTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {
namespace {

using agent::http::Request;
using velanor::pb::Agent::EventDataResponse;
using velanor::pb::Agent::MetricDataResponse;

// Completes requests by hand, without a transport: send() builds a request and parks it in the
// metric data slot, and complete() passes a chosen outcome and body to onComplete. A test then
// compares the handler calls, the back-off's error count, the log lines and the slot, which
// together identify the path taken. The response type is a parameter because an empty body is
// refused for one message and parses for the other. The last test stands apart and pins the table
// of request kinds.
template <class Response>
class CommonCompletion : public ::testing::Test {
protected:
    CommonCompletion() : state(std::make_shared<AgentStateOf>(logger, clock)) {}

    // Builds the kind, parks it in its slot as a sender does, and gives it a pending handle.
    std::shared_ptr<TestProtobufKind<Response>> send() {
        auto request = std::make_shared<TestProtobufKind<Response>>(delegate, state, calls);
        slot().request = request;
        slot().pendingRequest = std::make_unique<FakePendingRequest>("metric data", events);
        // Building the request logs its body, so that line is dropped here and the tests see only
        // what the completion logs.
        logger.clear();
        return request;
    }

    // Completes as the transport does; like the transport, it holds the request meanwhile.
    void complete(const std::shared_ptr<const Request>& request, Request::ResponseType type, int status,
                  const std::string& body) {
        agent::http::ResponseBody received(body);
        request->onComplete(type, status, received);
    }

    // Reaches through state, as errorCount() does, so neither may be called once a test has reset
    // it.
    agent::http::RequestSlot& slot() { return state->session->metricDataSlot; }
    std::uint32_t errorCount() const { return state->connectionBackoffHelper->errorCount(); }

    // The state is built from the logger and the clock, so both are declared before it; it comes
    // last and is therefore destroyed first, together with the handle in its slot.
    CapturingLogger logger;
    ManualClock clock;
    RecordingAgentDelegate delegate;
    HandlerCalls calls;
    std::vector<std::string> events;
    std::shared_ptr<AgentStateOf> state;
};

using MetricDataCompletion = CommonCompletion<MetricDataResponse>;
using EventDataCompletion = CommonCompletion<EventDataResponse>;

std::string encoded(const google::protobuf::MessageLite& message) { return message.SerializeAsString(); }

TEST_F(MetricDataCompletion, ATransportErrorCountsTowardsTheBackOffAndEmptiesTheSlot) {
    auto request = send();

    complete(request, Request::RESPONSE_ERROR, 503, "");

    EXPECT_EQ(calls.errors, std::vector<int>{503});
    EXPECT_EQ(errorCount(), 1u);
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"Metric data request error. Http status=503"});
    EXPECT_EQ(logger.lines().at(0).channel, "agent");
    EXPECT_EQ(logger.lines().at(0).level, agent::LogLevel::WARN);
    EXPECT_EQ(slot().request, nullptr);
    EXPECT_FALSE(slot().inFlight());
}

TEST_F(MetricDataCompletion, RefusedResponsesAreErrorsThatLeaveTheBackOffAlone) {
    // A body that would count as a success, so in the 404 case the status alone causes the
    // refusal.
    MetricDataResponse success;
    success.set_controllertimestamp(5);
    success.set_issuccess(true);
    const std::string body = encoded(success);
    struct Case {
        const char* what;
        int status;
        std::string body;
        // The status passed on is the one received, so a 200 whose body cannot be used reaches the
        // error handler as 200.
        int reportedStatus;
    } const cases[] = {
        {"status other than 200", 404, body, 404},
        {"malformed body", 200, "\xff\xff\xff", 200},
        {"required field missing", 200, "", 200},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        // Raised in each round so that a reset would show. Refusals neither add nor clear, so
        // countBefore is 1, 2 and 3 in turn.
        state->connectionBackoffHelper->incrementErrorCount();
        const std::uint32_t countBefore = errorCount();
        calls = HandlerCalls{};
        auto request = send();

        complete(request, Request::RESPONSE_RECEIVED, testCase.status, testCase.body);

        EXPECT_EQ(calls.errors, std::vector<int>{testCase.reportedStatus});
        EXPECT_EQ(calls.successes, 0);
        EXPECT_EQ(errorCount(), countBefore);
        EXPECT_TRUE(
            logger.contains("Metric data request error. Http status=" + std::to_string(testCase.reportedStatus)));
        EXPECT_FALSE(slot().inFlight());
    }
}

TEST_F(MetricDataCompletion, ASuccessIsLoggedInTextFormResetsTheBackOffAndEmptiesTheSlot) {
    // Starts the count at 1, so that the 0 below shows a reset and not a count that was never
    // touched.
    state->connectionBackoffHelper->incrementErrorCount();
    auto request = send();
    MetricDataResponse response;
    response.set_controllertimestamp(5);
    response.set_issuccess(true);

    complete(request, Request::RESPONSE_RECEIVED, 200, encoded(response));

    EXPECT_EQ(calls.successes, 1);
    EXPECT_EQ(errorCount(), 0u);
    ASSERT_EQ(logger.lines().size(), 1u);
    // Successes go to the protobuf channel at TRACE, while a transport error goes to the agent
    // channel at WARN.
    EXPECT_EQ(logger.lines()[0].channel, "protobuf");
    EXPECT_EQ(logger.lines()[0].level, agent::LogLevel::TRACE);
    EXPECT_EQ(logger.lines()[0].message, "Metric data response:\n{controllerTimestamp: 5\nisSuccess: true\n}");
    EXPECT_EQ(slot().request, nullptr);
}

// The delegate has the body parsed before it takes the agent lock for the completion, which
// then only applies what the parse found: it never parses again.
TEST_F(MetricDataCompletion, TheCompletionAppliesWhatTheParseBeforeTheLockFound) {
    MetricDataResponse response;
    response.set_controllertimestamp(5);
    response.set_issuccess(true);
    const std::string valid = encoded(response);
    const std::string malformed = "\xff\xff\xff";
    struct Case {
        const char* what;
        std::string prepared;
        int successes;
        std::vector<int> errors;
    };
    const std::vector<Case> cases = {
        {"a body that parsed", valid, 1, {}},
        {"a body that did not", malformed, 0, {200}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        calls = HandlerCalls{};
        auto request = send();
        agent::http::ResponseBody prepared(testCase.prepared);
        request->prepare(Request::RESPONSE_RECEIVED, 200, prepared);

        // Completes with the opposite body to the one prepared, so the result shows which was
        // used: valid then malformed must give one success, and malformed then valid must give an
        // error with status 200.
        complete(request, Request::RESPONSE_RECEIVED, 200, testCase.prepared == valid ? malformed : valid);

        EXPECT_EQ(calls.successes, testCase.successes);
        EXPECT_EQ(calls.errors, testCase.errors);
    }
}

TEST_F(MetricDataCompletion, AResponseWithoutSuccessIsASoftFailureThatResetsTheBackOff) {
    state->connectionBackoffHelper->incrementErrorCount();
    auto request = send();
    MetricDataResponse response;
    response.set_controllertimestamp(5);
    // The exchange itself worked and the message parsed, so the controller counts as reachable:
    // the back-off falls from 1 to 0 although the request failed.
    response.set_issuccess(false);
    response.set_statusmessage("quota exceeded");

    complete(request, Request::RESPONSE_RECEIVED, 200, encoded(response));

    EXPECT_EQ(calls.softFailures, std::vector<std::string>{"quota exceeded"});
    EXPECT_EQ(errorCount(), 0u);
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"Metric data request failed {quota exceeded}"});
    EXPECT_FALSE(slot().inFlight());
}

// This response type has no required fields, so zero bytes parse as a message whose success flag
// is unset. It therefore ends as a soft failure with an empty text, where the metric data response
// reports an error for the same body.
TEST_F(EventDataCompletion, AnEmptyBodyWithoutRequiredFieldsIsASoftFailure) {
    state->connectionBackoffHelper->incrementErrorCount();
    auto request = send();

    complete(request, Request::RESPONSE_RECEIVED, 200, "");

    EXPECT_EQ(calls.softFailures, std::vector<std::string>{""});
    EXPECT_EQ(errorCount(), 0u);
    // The request keeps its metric data name here, since only the response type differs between
    // the two fixtures.
    EXPECT_EQ(logger.messages(), std::vector<std::string>{"Metric data request failed {}"});
}

TEST_F(MetricDataCompletion, AnAbortedExchangeKeepsItsRequestAndHandleWithoutAHandlerOfItsOwn) {
    auto request = send();

    complete(request, Request::RESPONSE_ABORTED, 0, "");

    EXPECT_EQ(calls.aborts, 1);
    EXPECT_TRUE(calls.errors.empty());
    EXPECT_EQ(errorCount(), 0u);
    // An abort calls its hook and otherwise changes nothing: no log line, no back-off count, and
    // the slot stays occupied, so freeing it is not part of this common path.
    EXPECT_EQ(slot().request, request);
    EXPECT_TRUE(slot().inFlight());
    EXPECT_TRUE(logger.messages().empty());
}

TEST_F(MetricDataCompletion, ACompletionForAVanishedStateOnlyLogs) {
    auto request = send();
    // Destroys the state while the test still holds the request, which shows that a request does
    // not keep the agent state alive. The completion has to notice this before it touches the slot
    // or the back-off.
    state.reset();

    complete(request, Request::RESPONSE_ERROR, 503, "");

    EXPECT_EQ(logger.messages(), std::vector<std::string>{"Attempting to access invalid agent state"});
    EXPECT_EQ(logger.lines().at(0).channel, "protobuf");
    EXPECT_TRUE(calls.errors.empty());
}

TEST_F(MetricDataCompletion, AFailingHandlerStillEmptiesTheSlot) {
    calls.throwFromHandlers = true;
    auto request = send();

    // The exception reaches the caller, yet the slot must be released on the way out; if it stayed
    // in flight, the timed sender would keep skipping because of a pending request.
    EXPECT_THROW(complete(request, Request::RESPONSE_ERROR, 500, ""), std::runtime_error);

    EXPECT_EQ(slot().request, nullptr);
    EXPECT_FALSE(slot().inFlight());
}

TEST_F(MetricDataCompletion, TheBodyIsTheEncodedMessageAndIsLoggedWhenBuilt) {
    logger.clear();
    // Built directly and never parked or completed, since the body, path and log line are all
    // settled by construction.
    TestProtobufKind<MetricDataResponse> request(delegate, state, calls);

    EXPECT_EQ(logger.messages(),
              std::vector<std::string>{"Metric data request:\n{nodeId: 7\nskewAdjustedTimestamp: 42\n}"});
    EXPECT_EQ(request.contentType(), "application/x-protobuf");
    EXPECT_EQ(request.method(), "POST");
    EXPECT_EQ(request.path(), "/controller/instance/0/metrics_PB_2");
    std::string body(request.postDataSize(), '\0');
    request.writePostData(reinterpret_cast<unsigned char*>(body.data()));
    velanor::pb::Agent::MetricDataRequest decoded;
    // Decoding the written bytes checks that the size reported and the bytes written agree, and
    // that the log text and the body describe the same message.
    ASSERT_TRUE(decoded.ParseFromString(body));
    EXPECT_EQ(decoded.nodeid(), 7);
    EXPECT_EQ(decoded.skewadjustedtimestamp(), 42);
}

TEST(RequestKinds, EachKindHasItsNameEndpointMethodPathAndContentType) {
    using namespace agent::http;
    struct Expected {
        // A reference, not a copy, so that the address comparison in the loop identifies the very
        // object listed in kRequestKinds.
        const RequestKind& kind;
        const char* name;
        int receiver;
        const char* method;
        std::string path;
        const char* contentType;
    } const table[] = {
        {kAgentConfigKind, "Agent config", 0, "POST", "/controller/instance/12/applicationConfiguration_PB_2",
         "application/x-protobuf"},
        {kMetricDataKind, "Metric data", 0, "POST", "/controller/instance/12/metrics_PB_2", "application/x-protobuf"},
        {kMetricRegistrationKind, "Metric registration", 0, "PUT", "/controller/rest/v1/appagent/12/metrics",
         "application/x-protobuf"},
        {kEventDataKind, "Event data", 0, "POST", "/controller/instance/12/events_PB_2", "application/x-protobuf"},
        {kObjectRegistrationKind, "Object registration", 0, "POST", "/controller/instance/12/btregistration_PB_2",
         "application/x-protobuf"},
        {kSnapshotDataKind, "Snapshot data", 0, "POST", "/controller/instance/12/snapshotdata_PB_2",
         "application/x-protobuf"},
        {kTopSummaryStatsKind, "Top summary stats", 0, "POST", "/controller/instance/12/topsummarystats_PB_2",
         "application/x-protobuf"},
        {kAnalyticsDataKind, "Analytics data", 1, "POST", "/v1/sinks/bt/12", "application/json"},
        {kFileUploadKind, "File upload", 0, "POST",
         "/controller/FileUploadServlet?action=app_agent_operation&operation-id=12",
         "multipart/form-data; boundary=VlnAgentLogUpload-7f3c9a1e5b2d4c6a"},
        {kMarkNodeHistoricalKind, "Mark node historical", 0, "POST",
         "/controller/rest/mark-nodes-historical?application-component-node-ids=12", "application/x-protobuf"},
    };
    // Must stop the test on a mismatch, because the loop indexes both tables with the same i. A
    // new kind needs a row here at the same position as in kRequestKinds.
    ASSERT_EQ(std::size(table), std::size(kRequestKinds));
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const Expected& expected = table[i];
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(kRequestKinds[i], &expected.kind);
        // The STREQ form compares the characters; EXPECT_EQ on two C strings would compare
        // pointers.
        EXPECT_STREQ(expected.kind.name, expected.name);
        EXPECT_EQ(expected.kind.receiver, expected.receiver);
        EXPECT_STREQ(expected.kind.method, expected.method);
        EXPECT_EQ(expected.kind.path("12"), expected.path);
        EXPECT_STREQ(expected.kind.contentType, expected.contentType);
    }
    // The argument is appended as it stands, so an empty one leaves the path ending in its slash.
    EXPECT_EQ(kAnalyticsDataKind.path(""), "/v1/sinks/bt/");
    // The 18 characters up to and including the hyphen plus the 16 after it; the terminating null
    // is not counted.
    EXPECT_EQ(kMultipartBoundary.size(), 34u);
}

}  // namespace
}  // namespace test
}  // namespace vln
