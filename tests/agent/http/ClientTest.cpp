// The asynchronous transport against a real HTTP server on loopback: what goes over the
// wire, how every kind of answer or failure is typed, and that each exchange is delivered
// exactly once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/http/Client.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {
namespace {

using agent::http::Client;
using agent::http::PendingRequest;
using agent::http::Request;
using namespace std::chrono_literals;

class ClientTest : public ::testing::Test {
protected:
    std::unique_ptr<Client> makeClient(std::chrono::microseconds timeout = Client::kDefaultTimeout) {
        return std::make_unique<Client>(delegate, controllerAt(controller), analyticsAt(analytics), logger, timeout);
    }

    // One exchange, delivered exactly once.
    Outcome deliveredOnce(const Client& client, const std::shared_ptr<RecordingRequest>& request) {
        const std::size_t before = delegate.deliveries();
        const Outcome outcome = exchangeOnce(client, request);
        EXPECT_EQ(delegate.deliveries(), before + 1);
        return outcome;
    }

    CapturingLogger logger;
    CompletingDelegate delegate;
    ControllerStandIn controller;
    ControllerStandIn analytics;
};

TEST_F(ClientTest, SendsTheBodyWithBasicAuthenticationAndContentHeadersToTheController) {
    controller.respond(kMetricDataPath, StandInResponse::ok("answer"));
    auto client = makeClient();

    const Outcome outcome = deliveredOnce(*client, metricDataRequest(std::string("a\0b", 3)));

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_EQ(outcome.body, "answer");
    ASSERT_EQ(controller.requestCount(), 1u);
    const RecordedRequest sent = controller.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.target, kMetricDataPath);
    EXPECT_EQ(sent.basicCredentials(), std::string("orrisant-agent@ACCT:") + kAccessKey);
    EXPECT_EQ(sent.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(sent.header("Accept"), "application/x-protobuf");
    EXPECT_EQ(sent.header("Content-Length"), "3");
    EXPECT_EQ(sent.body, std::string("a\0b", 3));
    EXPECT_EQ(analytics.requestCount(), 0u);
    // The header names go out spelled exactly so.
    for (const char* name : {"Content-Type", "Accept"}) {
        const auto sameName = [name](const auto& header) { return header.first == name; };
        EXPECT_EQ(std::count_if(sent.headers.begin(), sent.headers.end(), sameName), 1) << name;
    }
}

TEST_F(ClientTest, KeepsTheQueryOfThePath) {
    const std::string path = "/controller/FileUploadServlet?action=app_agent_operation&operation-id=42";
    controller.respond("/controller/FileUploadServlet", StandInResponse::ok("done"));
    auto client = makeClient();

    deliveredOnce(*client, std::make_shared<RecordingRequest>("File upload", 0, path));

    ASSERT_EQ(controller.requestCount(), 1u);
    EXPECT_EQ(controller.requests().at(0).target, path);
    // The TRACE text shows the path without its query.
    EXPECT_TRUE(logger.contains("  path: /controller/FileUploadServlet\n"));
}

TEST_F(ClientTest, SendsAnalyticsToItsOwnEndpointWithoutCredentials) {
    analytics.respond(kAnalyticsPath, StandInResponse::ok("{}"));
    auto client = makeClient();

    const Outcome outcome = deliveredOnce(
        *client,
        std::make_shared<RecordingRequest>("Analytics data", 1, kAnalyticsPath, "[{\"a\":1}]", "application/json"));

    EXPECT_EQ(outcome.type, Request::RESPONSE_RECEIVED);
    ASSERT_EQ(analytics.requestCount(), 1u);
    const RecordedRequest sent = analytics.requests().at(0);
    EXPECT_EQ(sent.target, kAnalyticsPath);
    EXPECT_FALSE(sent.header("Authorization").has_value());
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("Accept"), "application/json");
    EXPECT_EQ(sent.body, "[{\"a\":1}]");
    EXPECT_EQ(controller.requestCount(), 0u);
    // The request text names the controller account for every endpoint.
    EXPECT_TRUE(logger.contains("  auth: orrisant-agent@ACCT\n"));
}

TEST_F(ClientTest, TracesRequestAndResponseWithoutSecrets) {
    controller.respond(kMetricDataPath, StandInResponse::ok("answer").header("X-Reply", "yes"));
    auto client = makeClient();

    deliveredOnce(*client, metricDataRequest());

    const std::string port = std::to_string(controller.port());
    EXPECT_TRUE(logger.contains("Metric data controller request\n  hostname: 127.0.0.1\n  port: " + port +
                                "\n  method: POST\n  path: /controller/instance/0/metrics_PB_2\n"
                                "  auth: orrisant-agent@ACCT\n  headers: {\n    Accept: application/x-protobuf\n"
                                "    Content-Length: 3\n    Content-Type: application/x-protobuf\n  }\n"));
    EXPECT_TRUE(logger.contains("Metric data controller response\n  status: 200\n  headers: {\n"));
    EXPECT_TRUE(logger.contains("    X-Reply: yes\n"));
    for (const auto& line : logger.lines()) {
        EXPECT_EQ(line.message.find(kAccessKey), std::string::npos) << line.message;
        EXPECT_EQ(line.channel, "httpclient");
        EXPECT_EQ(line.component, "unnamed");
    }
}

struct TypingCase {
    const char* what;
    StandInResponse response;
    Request::ResponseType type;
    int status;
    std::string body;
    bool invalidHeader;
};

TEST_F(ClientTest, TypesEveryKindOfResponse) {
    // The bound of the metric data kind's answers.
    const std::string limit(1048576, 'x');
    const TypingCase cases[] = {
        {"200 with a body", StandInResponse::ok("answer"), Request::RESPONSE_RECEIVED, 200, "answer", false},
        {"204", StandInResponse::withStatus(204), Request::RESPONSE_ERROR, 204, "", true},
        {"404 with a body, not read", StandInResponse::withStatus(404, "missing"), Request::RESPONSE_ERROR, 404, "",
         false},
        {"status below 100", StandInResponse::withStatus(99, "x"), Request::RESPONSE_ERROR, 500, "", false},
        {"status above 999", StandInResponse::withStatus(1000, "x"), Request::RESPONSE_ERROR, 500, "", false},
        {"Content-Length 0", StandInResponse::ok(""), Request::RESPONSE_ERROR, 200, "", true},
        {"no length at all", StandInResponse::ok("abc").closeDelimited(), Request::RESPONSE_ERROR, 200, "", true},
        {"Content-Length above 1 MiB", StandInResponse::ok("x").lyingContentLength(1048577), Request::RESPONSE_ERROR,
         200, "", true},
        {"Content-Length of exactly 1 MiB", StandInResponse::ok(limit), Request::RESPONSE_RECEIVED, 200, limit, false},
        {"chunked", StandInResponse::ok("chunked answer").chunked(3), Request::RESPONSE_RECEIVED, 200, "chunked answer",
         false},
    };
    auto client = makeClient();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.what);
        logger.clear();
        controller.respondOnce(kMetricDataPath, testCase.response);

        const Outcome outcome = deliveredOnce(*client, metricDataRequest());

        EXPECT_EQ(outcome.type, testCase.type);
        EXPECT_EQ(outcome.status, testCase.status);
        EXPECT_TRUE(outcome.body == testCase.body) << "body of " << outcome.body.size() << " bytes";
        EXPECT_EQ(logger.count("Invalid header in Http response"), testCase.invalidHeader ? 1u : 0u);
    }
}

// A chunked body stops at its kind's bound like any other, however many chunks it comes in.
// The refusal is not an exception of the HTTP library, and it still ends in one delivery, or
// the request kind would stay in flight for ever.
TEST_F(ClientTest, RefusesAChunkedBodyAboveTheLimitAndStillDeliversTheOutcome) {
    controller.respond(kMetricDataPath, StandInResponse::ok(std::string(52428801, 'x')).chunked(1 << 20));
    auto client = makeClient();

    const Outcome outcome = deliveredOnce(*client, metricDataRequest());

    EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
    EXPECT_EQ(outcome.status, 200);
    EXPECT_TRUE(outcome.body.empty());
    EXPECT_TRUE(logger.contains("request failed: \"response body exceeds the size limit of 1048576 bytes\""));
}

// Only the configuration answer may be large; every other kind's answer is a status or ids.
TEST_F(ClientTest, EachKindTakesAnswersUpToItsOwnBound) {
    const std::string twoMegabytes(2 << 20, 'x');
    const struct {
        const char* kind;
        bool chunked;
        Request::ResponseType type;
    } cases[] = {
        {"Agent config", false, Request::RESPONSE_RECEIVED}, {"Agent config", true, Request::RESPONSE_RECEIVED},
        {"Metric data", false, Request::RESPONSE_ERROR},     {"Metric data", true, Request::RESPONSE_ERROR},
        {"Event data", true, Request::RESPONSE_ERROR},       {"Metric registration", true, Request::RESPONSE_RECEIVED},
    };
    auto client = makeClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + (c.chunked ? " chunked" : ""));
        StandInResponse answer = StandInResponse::ok(twoMegabytes);
        controller.respond(kMetricDataPath, c.chunked ? answer.chunked(1 << 16) : answer);

        const Outcome outcome =
            deliveredOnce(*client, std::make_shared<RecordingRequest>(c.kind, 0, kMetricDataPath, "abc"));

        EXPECT_EQ(outcome.type, c.type);
        EXPECT_EQ(outcome.body.size(), c.type == Request::RESPONSE_RECEIVED ? twoMegabytes.size() : 0u);
    }
}

// A logger that fails when asked about lines up to a level on the worker threads, as a broken
// logger might.
class FailingLogger : public CapturingLogger {
public:
    explicit FailingLogger(agent::LogLevel upTo) : upTo_(upTo) {}

    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override {
        if (level <= upTo_ && std::this_thread::get_id() != owner_) {
            throw std::runtime_error("log unavailable");
        }
        return CapturingLogger::shouldLog(channel, component, level);
    }

private:
    const agent::LogLevel upTo_;
    const std::thread::id owner_ = std::this_thread::get_id();
};

// Any failure between the response and the delivery (here one that is not the HTTP library's
// exception) still ends in one delivery, or the kind would stay in flight for ever and never
// send again.
TEST_F(ClientTest, AFailureOutsideTheHttpLibraryStillReachesTheDelegateOnce) {
    FailingLogger failingLogger(agent::LogLevel::TRACE);
    controller.respond(kMetricDataPath, StandInResponse::ok("answer"));
    Client client(delegate, controllerAt(controller), analyticsAt(analytics), failingLogger);
    auto request = metricDataRequest();

    client.sendRequest(request)->doWait();

    EXPECT_EQ(delegate.deliveries(), 1u);
    ASSERT_EQ(request->outcomes().size(), 1u);
    EXPECT_EQ(request->outcomes()[0].type, Request::RESPONSE_ERROR);
    EXPECT_EQ(failingLogger.count("request failed: \"log unavailable\""), 1u);
}

// Not even a logger that fails at every level may cost an exchange its delivery: the
// outcome is typed before it is logged.
TEST_F(ClientTest, AFailingLoggerNeverCostsTheDelivery) {
    FailingLogger failingLogger(agent::LogLevel::FATAL);
    Client client(delegate, controllerAt(controller), analyticsAt(analytics), failingLogger);
    controller.stop();
    auto request = metricDataRequest();

    std::unique_ptr<PendingRequest> pending = client.sendRequest(request);
    EXPECT_NO_THROW(pending->doWait());

    EXPECT_EQ(delegate.deliveries(), 1u);
    ASSERT_EQ(request->outcomes().size(), 1u);
    EXPECT_EQ(request->outcomes()[0].type, Request::RESPONSE_ERROR);
}

TEST_F(ClientTest, ATimeOutIsAnErrorWithoutStatus) {
    controller.respond(kMetricDataPath, StandInResponse::ok("late").after(5s));
    auto client = makeClient(200ms);

    const Outcome outcome = deliveredOnce(*client, metricDataRequest());

    EXPECT_EQ(outcome.type, Request::RESPONSE_ERROR);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(logger.count("request timed out"), 1u);
}

TEST_F(ClientTest, AnAbortEndsTheExchangeAsAbortedAtOnce) {
    controller.respond(kMetricDataPath, StandInResponse::ok("late").after(60s));
    auto client = makeClient();
    auto request = metricDataRequest();

    std::unique_ptr<PendingRequest> pending = client->sendRequest(request);
    ASSERT_TRUE(controller.waitForRequests(1));
    pending->doAbort();
    pending->doWait();

    EXPECT_EQ(delegate.deliveries(), 1u);
    ASSERT_EQ(request->outcomes().size(), 1u);
    EXPECT_EQ(request->outcomes()[0].type, Request::RESPONSE_ABORTED);
    EXPECT_EQ(request->outcomes()[0].status, 0);
    EXPECT_EQ(logger.count("request cancelled"), 1u);
}

// The exchanges of a replaced agent state have no handle left; the agent's stop ends them
// through the client before the agent and its delegate go.
TEST_F(ClientTest, AbortingAllExchangesEndsThoseWhoseHandlesAreGone) {
    controller.respond(kMetricDataPath, StandInResponse::ok("late").after(60s));
    auto client = makeClient();
    auto orphaned = metricDataRequest();

    client->sendRequest(orphaned).reset();
    ASSERT_TRUE(controller.waitForRequests(1));
    client->abortAllExchanges();

    EXPECT_EQ(delegate.deliveries(), 1u);
    ASSERT_EQ(orphaned->outcomes().size(), 1u);
    EXPECT_EQ(orphaned->outcomes()[0].type, Request::RESPONSE_ABORTED);
}

// A wait for an exchange that does not end gives up after its bound, so an agent stopping then
// returns, and abandons the exchange, which, when it ends after its client, its logger and its
// delegate have gone, touches none of them.
TEST_F(ClientTest, AWaitGivesUpAfterItsBoundAndTheAbandonedExchangeOutlivesItsClient) {
    const auto gate = std::make_shared<StandInGate>();
    controller.respond(kMetricDataPath, StandInResponse::ok("late").heldBy(gate));
    auto ownLogger = std::make_unique<CapturingLogger>();
    auto ownDelegate = std::make_unique<CompletingDelegate>();
    auto client = std::make_unique<Client>(*ownDelegate, controllerAt(controller), analyticsAt(analytics), *ownLogger,
                                           Client::kDefaultTimeout, 50ms);
    auto request = metricDataRequest();

    std::unique_ptr<PendingRequest> pending = client->sendRequest(request);
    ASSERT_TRUE(gate->waitUntilHolding(1));
    auto waited = std::async(std::launch::async, [&] { pending->doWait(); });
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(ownLogger->count("abandoned the Metric data exchange after waiting 50 ms for it to end"), 1u);

    pending.reset();
    client.reset();
    ownDelegate.reset();
    ownLogger.reset();
    gate->release();
    // The exchange ends, without a delivery; the request is kept alive until then.
    ASSERT_TRUE(controller.waitForRequests(1));
    for (int i = 0; i < 200 && request.use_count() > 1; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(request.use_count(), 1);
    EXPECT_TRUE(request->outcomes().empty());
}

TEST_F(ClientTest, AnAbortAfterTheDeliveryChangesNothing) {
    controller.respond(kMetricDataPath, StandInResponse::ok("answer"));
    auto client = makeClient();
    auto request = metricDataRequest();

    std::unique_ptr<PendingRequest> pending = client->sendRequest(request);
    pending->doWait();
    pending->doAbort();
    pending->doWait();

    EXPECT_EQ(delegate.deliveries(), 1u);
    ASSERT_EQ(request->outcomes().size(), 1u);
    EXPECT_EQ(request->outcomes()[0].type, Request::RESPONSE_RECEIVED);
    EXPECT_FALSE(logger.contains("request cancelled"));
}

TEST_F(ClientTest, TransportFailuresAreErrorsWithTheirDetails) {
    auto client = makeClient();
    controller.respondOnce(kMetricDataPath, StandInResponse::dropConnection());
    const Outcome dropped = deliveredOnce(*client, metricDataRequest());
    EXPECT_EQ(dropped.type, Request::RESPONSE_ERROR);
    EXPECT_EQ(dropped.status, 0);

    logger.clear();
    controller.stop();
    const Outcome refused = deliveredOnce(*client, metricDataRequest());
    EXPECT_EQ(refused.type, Request::RESPONSE_ERROR);
    EXPECT_EQ(refused.status, 0);
    EXPECT_EQ(logger.count("request had HTTP exception: \""), 1u);
    EXPECT_EQ(logger.count("\". Error details={Code="), 1u);
}

// The exchange, not the caller, keeps the request alive: a request whose owner lets go of it
// (and of the handle) while it is in flight is still intact when its outcome arrives.
TEST_F(ClientTest, ARequestOutlivesItsOwnerUntilTheOutcomeIsDelivered) {
    controller.respond(kMetricDataPath, StandInResponse::ok("answer").after(100ms));
    auto client = makeClient();
    auto request = metricDataRequest();
    std::weak_ptr<RecordingRequest> watcher = request;

    client->sendRequest(request).reset();
    request.reset();
    EXPECT_FALSE(watcher.expired());

    ASSERT_TRUE(delegate.waitForDeliveries(1));
    // The exchange lets go of the request soon after the delivery.
    for (int i = 0; i < 1000 && !watcher.expired(); ++i) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(watcher.expired());
}

TEST_F(ClientTest, AnInvalidEndpointAddressDisablesTheWholeClient) {
    agent::AnalyticsInfo badAnalytics = analyticsAt(analytics);
    badAnalytics.host = "bad host";
    Client client(delegate, controllerAt(controller), badAnalytics, logger);

    EXPECT_EQ(client.sendRequest(metricDataRequest()), nullptr);

    EXPECT_TRUE(logger.contains("uri http://bad host:" + std::to_string(analytics.port()) + " is invalid, exception "));
    EXPECT_TRUE(logger.contains(". http client disabled"));
    EXPECT_TRUE(logger.contains("Not sending out request, http client not initialized correctly"));
    EXPECT_EQ(controller.requestCount(), 0u);
    EXPECT_EQ(client.controllerInfo().host, "127.0.0.1");
}

// Aborts that reach exchanges in the middle of their bodies, one large body among them growing
// past the small size and the others refused for it, while the next exchanges start on new
// connections: each aborted exchange ends once, and each of the next ones gets its own answer
// whole.
TEST_F(ClientTest, AbortsInTheMiddleOfBodiesEndEachExchangeOnceAndLeaveTheNextAnswersWhole) {
    const std::string small(100000, 's');
    controller.respond("/large", StandInResponse::ok(std::string(8 << 20, 'x')).chunked(1 << 20).paced(64 << 10, 1ms));
    controller.respond("/small", StandInResponse::ok(small).chunked(8192));
    auto client = makeClient();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::unique_ptr<PendingRequest>> pending;
        for (const char* kind : {"Agent config", "Agent config", "Metric data"}) {
            pending.push_back(client->sendRequest(std::make_shared<RecordingRequest>(kind, 0, "/large")));
        }
        ASSERT_TRUE(controller.waitForRequests(6 * round + 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + 7 * round));
        std::vector<std::shared_ptr<RecordingRequest>> next;
        std::vector<std::unique_ptr<PendingRequest>> nextPending;
        for (auto& exchange : pending) {
            exchange->doAbort();
            next.push_back(std::make_shared<RecordingRequest>("Agent config", 0, "/small"));
            nextPending.push_back(client->sendRequest(next.back()));
        }
        for (auto* exchanges : {&pending, &nextPending}) {
            for (auto& exchange : *exchanges) {
                exchange->doWait();
            }
        }

        EXPECT_EQ(delegate.deliveries(), 6u * (round + 1));
        for (const auto& request : next) {
            ASSERT_EQ(request->outcomes().size(), 1u);
            EXPECT_EQ(request->outcomes()[0].type, Request::RESPONSE_RECEIVED);
            EXPECT_TRUE(request->outcomes()[0].body == small);
        }
    }
    EXPECT_FALSE(logger.contains("abandoned"));
}

}  // namespace
}  // namespace test
}  // namespace vln
