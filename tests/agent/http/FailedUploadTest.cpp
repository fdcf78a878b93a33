// Every timed sender that uploads through a session slot, against each way its upload can fail
// on the controller stand-in: the failure logs, leaves the back-off and the controller's clock as
// the kind keeps them and frees the slot, so the next run sends again. That upload carries the
// failed one's work too for a kind that resends it, and only the newer work for one that drops
// it. One row per sender, with the failures its kind can meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "AppAgentSnapshotData.pb.h"
#include "AppAgentTopSummaryStats.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/backends/CorrelationHeader.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/OperationsManager.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "agent/snapshots/SnapshotManager.h"
#include "agent/transactions/AnalyticsCollector.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/agent/http/AppAgentOverLoopback.h"
#include "tests/support/DirectoryLogger.h"
#include "tests/support/MetricRegistrationAnswer.h"
#include "tests/support/RegistryHandover.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace test {
namespace {

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using Items = std::vector<std::string>;

constexpr std::chrono::microseconds kUsualTimeout = agent::http::Client::kDefaultTimeout;
// The controller's clock in its answers, which a failure must not take.
constexpr std::int64_t kAnswerClock = AppAgentStateParts::kStart + 5000;
constexpr char kCustomMetrics[] = "Custom Metrics|";
constexpr char kUploadedOrders[] = "Custom Metrics|Orders";
constexpr std::int64_t kUploadedOrdersId = 41;
constexpr std::int64_t kAnalyzedBtId = 7;
constexpr char kQueuedEventType[] = "AGENT_EVENT";

// One way an upload fails.
struct Failure {
    const char* name;
    // None: the kind's own refusal, an answer that parses but does not report success.
    std::optional<StandInResponse> answer;
    // The client's.
    std::chrono::microseconds timeout;
    // The test aborts the exchange while it waits for the answer.
    bool abort;
    // The line the kind logs, after its name.
    const char* line;
    // The back-off's failures afterwards, two before, for a kind whose outcomes count.
    std::uint32_t backOffErrors;
};

const Failure kRefused{"Refused", StandInResponse::withStatus(503),  kUsualTimeout,
                       false,     " request error. Http status=503", 3};
const Failure kDropped{"Dropped", StandInResponse::dropConnection(), kUsualTimeout,
                       false,     " request error. Http status=",    3};
const Failure kTimedOut{"TimedOut", StandInResponse::ok().after(10s), 200ms, false, " request error. Http status=0", 3};
// A body that does not parse was still an answer: the controller is reachable.
const Failure kUnparsable{"Unparsable", StandInResponse::ok("\xff\xff"),   kUsualTimeout,
                          false,        " request error. Http status=200", 2};
const Failure kSoftFailure{"SoftFailure", std::nullopt, kUsualTimeout, false, " request failed {busy}", 0};
const Failure kAborted{"Aborted", StandInResponse::ok().after(10s), kUsualTimeout, true, " request error.", 2};

template <class Response, class = void>
struct CarriesControllerClock : std::false_type {};
template <class Response>
struct CarriesControllerClock<Response, std::void_t<decltype(std::declval<Response&>().set_controllertimestamp(0))>>
    : std::true_type {};

template <class Response>
StandInResponse protobufAnswer(bool success) {
    Response response;
    response.set_issuccess(success);
    if (!success) {
        response.set_statusmessage("busy");
    }
    if constexpr (CarriesControllerClock<Response>::value) {
        response.set_controllertimestamp(kAnswerClock);
    }
    return StandInResponse::protobuf(response);
}

template <class Response>
StandInResponse acceptingAnswer() {
    return protobufAnswer<Response>(true);
}

template <class Response>
StandInResponse refusingAnswer() {
    return protobufAnswer<Response>(false);
}

StandInResponse plainAcceptance() { return StandInResponse::ok(); }

// Registers the transactions first and second.
StandInResponse objectsAcceptance() {
    velanor::pb::Agent::Objects::RegistrationResponse response;
    response.set_issuccess(true);
    response.set_btregistrationattempted(true);
    *response.add_registeredtransactions() = *registeredRecord("first", "WEB", 7);
    *response.add_registeredtransactions() = *registeredRecord("second", "WEB", 8);
    return StandInResponse::protobuf(response);
}

StandInResponse metricsAcceptance() {
    return StandInResponse::protobuf(metricRegistrationAnswer(
        {{std::string(kCustomMetrics) + "first", 51}, {std::string(kCustomMetrics) + "second", 52}}));
}

template <class Body>
Body bodyOf(const RecordedRequest& upload) {
    Body body;
    EXPECT_TRUE(upload.parseBody(body));
    return body;
}

// A display name as many times as it was called.
Items slowCallsIn(const RecordedRequest& upload) {
    Items names;
    const auto body = bodyOf<velanor::pb::Agent::TopSummaryStatsRequest>(upload);
    for (const auto& item : body.stats().topsummarystatsitemlist()) {
        names.insert(names.end(), item.count(), item.detailstring());
    }
    return names;
}

Items snapshotGuidsIn(const RecordedRequest& upload) {
    Items guids;
    const auto body = bodyOf<velanor::pb::Agent::SnapshotDataRequest>(upload);
    for (const auto& rsd : body.rsds()) {
        guids.push_back(rsd.requestguid());
    }
    return guids;
}

// In name order: the registry keeps its transactions in none.
Items transactionsToRegisterIn(const RecordedRequest& upload) {
    Items names;
    const auto body = bodyOf<velanor::pb::Agent::Objects::RegistrationRequest>(upload);
    for (const auto& bt : body.transactionstoregister()) {
        names.push_back(bt.internalname());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The custom metrics, without their folder.
Items customMetricsToRegisterIn(const RecordedRequest& upload) {
    Items names;
    const std::string folder = kCustomMetrics;
    const auto body = bodyOf<velanor::pb::Agent::MetricRegistrationRequest>(upload);
    for (const auto& metric : body.metricstoregister()) {
        if (metric.name().rfind(folder, 0) == 0) {
            names.push_back(metric.name().substr(folder.size()));
        }
    }
    return names;
}

// The minute's total of the orders, when the upload carries one.
Items ordersTotalIn(const RecordedRequest& upload) {
    const auto body = bodyOf<velanor::pb::Agent::MetricDataRequest>(upload);
    for (const auto& metric : body.data()) {
        if (metric.metricid() == kUploadedOrdersId) {
            return {std::to_string(metric.sum())};
        }
    }
    return {};
}

// The summaries of the events the test queued, without the agent's own start event.
Items queuedEventsIn(const RecordedRequest& upload) {
    Items summaries;
    const auto body = bodyOf<velanor::pb::Agent::EventDataRequest>(upload);
    for (const auto& event : body.events().agentedlist()) {
        if (event.type() == kQueuedEventType) {
            summaries.push_back(event.summary());
        }
    }
    return summaries;
}

Items operationIn(const RecordedRequest& upload) { return {upload.target.substr(upload.target.rfind('=') + 1)}; }

Items analyzedTransactionsIn(const RecordedRequest& upload) {
    static const std::regex name("\"transactionName\"\\s*:\\s*\"([^\"]*)\"");
    Items names;
    for (std::sregex_iterator match(upload.body.begin(), upload.body.end(), name), end; match != end; ++match) {
        names.push_back((*match)[1]);
    }
    return names;
}

class FailedUpload;

// What becomes of a failed upload's work: it goes again with the newer work, or it is lost.
enum class FailedWork { Resent, Lost };
// Whether the kind's outcomes count towards the controller's back-off.
enum class BackOff { Counts, Untouched };
// What a run after the success has to send: nothing, or (metric data) a new minute.
enum class AfterSuccess { Nothing, NextMinute };

// One sender, how to give it work, and what its kind does after a failure.
struct SlotSender {
    const char* name;
    // The kind's name in its log lines.
    const char* kind;
    void (*run)(agent::AppAgent& agent, agent::AgentLockExclusive lock);
    agent::http::RequestSlot agent::http::AppAgentControllerSession::*slot;
    const char* path;
    // Gives the sender a piece of work of that name; under the exclusive agent lock.
    void (FailedUpload::*queue)(const std::string& item);
    // The names of the pieces of work an upload carries.
    Items (*carried)(const RecordedRequest& upload);
    // An answer that takes the pieces named first and second.
    StandInResponse (*acceptance)();
    // None for a kind whose answer is not a protobuf message.
    StandInResponse (*refusal)();
    const char* first;
    const char* second;
    FailedWork failedWork;
    BackOff backOff;
    AfterSuccess afterSuccess;
    // Checks what else the failure must have left as it was; null when there is nothing else.
    void (FailedUpload::*unchangedByFailure)();
    std::vector<Failure> failures;
};

struct SenderFailure {
    const SlotSender* sender;
    const Failure* failure;
};

void PrintTo(const SenderFailure& c, std::ostream* os) { *os << c.sender->name << " " << c.failure->name; }

class FailedUpload : public AppAgentOverLoopback, public ::testing::WithParamInterface<SenderFailure> {
public:
    FailedUpload() : AppAgentOverLoopback(GetParam().failure->timeout), sender(*GetParam().sender) {
        DirectoryLogger* logger = nullptr;
        agent = parts.makeAgent(client, logger);
        log = logger;
        state = agent->appAgentState();
        const fs::path app = fs::path(logs.path()) / "app";
        fs::create_directories(app);
        std::ofstream((app / "agent.log").string()) << "a log line\n";
        logger->addLogDirectory(app.string());

        agent::ExclusiveAgentLock hold(delegate.lock);
        state->enabled = true;
        state->agentIdentity->nodeId = 15;
        orders_ = addSumMetric(kUploadedOrders);
        state->metricRegistry->onMetricsRegistered(metricRegistrationAnswer({{kUploadedOrders, kUploadedOrdersId}}));
        google::protobuf::RepeatedField<google::protobuf::int64> analyzed;
        analyzed.Add(kAnalyzedBtId);
        state->analyticsCollector->onAnalyticsTransactionConfig(analyzed);
    }

    // Ways of giving work, by sender.
    void reportSlowCall(const std::string& item) {
        state->topSummaryStatsCollector->reportCall(std::nullopt, "HTTP", item, "305", 1, 75);
    }

    void queueSnapshot(const std::string& item) {
        auto rsd = std::make_unique<com::orrisant::ee::dto::pb::RequestSegmentData>();
        rsd->set_requestguid(item);
        agent::SnapshotDiagnostics none;
        state->snapshotManager->queueSnapshot(std::move(rsd), none, false, false, false);
    }

    void discoverTransaction(const std::string& item) { transaction(item); }

    void addCustomMetric(const std::string& item) { addSumMetric(kCustomMetrics + item); }

    void reportOrders(const std::string& item) { state->metricRegistry->reportMetric(orders_, std::stoll(item)); }

    void addEvent(const std::string& item) {
        EXPECT_TRUE(state->eventRegistry->addEvent<false>(velanor::pb::Agent::INFO, kQueuedEventType, item));
    }

    // A log capture for the operation of that id.
    void captureLogs(const std::string& item) {
        com::orrisant::ee::dto::pb::AppAgentOperation order;
        order.mutable_parent()->set_id(std::stoll(item));
        order.set_operationname(agent::kOperationAppAgentLogs);
        EXPECT_TRUE(state->operationsManager->handleOperation(order));
    }

    // A request of a transaction whose analytics are wanted, started and stopped.
    void recordAnalyzedRequest(const std::string& item) {
        auto context = test::withRegistrySettings(std::make_shared<agent::BusinessTransactionContext>(
            std::make_unique<agent::CorrelationHeader>("", -1, state->logger), state, "main"));
        context->setBt(
            std::make_shared<agent::BusinessTransaction>(*state, registeredRecord(item, "WEB", kAnalyzedBtId), false),
            {});
        context->start();
        state->businessTransactionRegistry->stopBusinessTransaction(*context);
    }

    // What else a failure leaves as it was, by sender.
    void transactionsStayUnregistered() {
        EXPECT_FALSE(state->objectsRegisteredOnce);
        EXPECT_FALSE(transaction(sender.first)->hasBtId());
    }

    void operationFailed() {
        EXPECT_EQ(state->operationsManager->operations().at(std::stoll(sender.first)).status,
                  agent::OperationStatus::FAILED);
    }

protected:
    // Gives the sender the piece of work, runs it as the scheduler does and waits for its
    // exchange to complete, aborting it first if asked; returns what the stand-in received.
    RecordedRequest upload(const std::string& item, bool abort) {
        const std::size_t sent = controller.requestCount();
        {
            agent::ExclusiveAgentLock hold(delegate.lock);
            (this->*sender.queue)(item);
            sender.run(*agent, agent::AgentLockExclusive(hold));
        }
        EXPECT_TRUE(controller.waitForRequests(sent + 1));
        if (abort) {
            agent::ExclusiveAgentLock hold(delegate.lock);
            (state->appAgentSession().*sender.slot).pendingRequest->doAbort();
        }
        EXPECT_TRUE(delegate.waitForCompletions(++completions));
        return controller.requests().at(sent);
    }

    agent::http::RequestSlot& slot() { return state->appAgentSession().*sender.slot; }

    const SlotSender& sender;
    TempDirectory logs;
    std::shared_ptr<agent::AppAgentState> state;

private:
    void* addSumMetric(const std::string& path) {
        return state->metricRegistry->addMetric(std::make_shared<const std::string>(path),
                                                agent::MetricAggregatorType::SUM, agent::MetricTimeRollupType::SUM,
                                                agent::MetricClusterRollupType::COLLECTIVE,
                                                agent::MetricHoleHandlingType::REGULAR_COUNTER);
    }

    std::shared_ptr<agent::BusinessTransaction> transaction(const std::string& name) {
        return state->businessTransactionRegistry->getOrCreateBusinessTransaction({name, "WEB"}, true);
    }

    void* orders_ = nullptr;
};

TEST_P(FailedUpload, FreesTheSlotAndTheNextRunSendsWhatTheKindKeeps) {
    const Failure& failure = *GetParam().failure;
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        state->connectionBackoffHelper->incrementErrorCount();
        state->connectionBackoffHelper->incrementErrorCount();
    }
    controller.respondOnce(sender.path, failure.answer ? *failure.answer : sender.refusal());
    controller.respondOnce(sender.path, sender.acceptance());

    EXPECT_EQ(sender.carried(upload(sender.first, failure.abort)), Items{sender.first});
    EXPECT_TRUE(log->contains(sender.kind + std::string(failure.line))) << ::testing::PrintToString(log->messages());
    {
        agent::ExclusiveAgentLock hold(delegate.lock);
        EXPECT_EQ(slot().request, nullptr);
        // A slot the failure kept would stop every later run of the sender.
        ASSERT_FALSE(slot().inFlight());
        EXPECT_EQ(state->connectionBackoffHelper->errorCount(),
                  sender.backOff == BackOff::Counts ? failure.backOffErrors : 2u);
        EXPECT_EQ(state->session->timeSkew(), 0);
        EXPECT_EQ(parts.delegate.skews, std::vector<std::int64_t>{});
        if (sender.unchangedByFailure != nullptr) {
            (this->*sender.unchangedByFailure)();
        }
    }

    const Items next =
        sender.failedWork == FailedWork::Resent ? Items{sender.first, sender.second} : Items{sender.second};
    EXPECT_EQ(sender.carried(upload(sender.second, false)), next);
    if (sender.afterSuccess == AfterSuccess::Nothing) {
        agent::ExclusiveAgentLock hold(delegate.lock);
        sender.run(*agent, agent::AgentLockExclusive(hold));
        EXPECT_FALSE(slot().inFlight()) << "the success left nothing to send";
    }
}

// A protobuf kind's slot keeps an aborted exchange: the agent aborts one only as it stops (but
// for metric data, whose abort sends a replacement). A time-out ends an exchange as a dropped
// connection does; the event row shows it.
const std::vector<Failure> kProtobufFailures = {kRefused, kDropped, kUnparsable, kSoftFailure};
const std::vector<Failure> kPlainFailures = {kRefused, kDropped, kAborted};
const std::vector<Failure> kEventFailures = {kRefused, kDropped, kTimedOut, kUnparsable, kSoftFailure};

const SlotSender kSenders[] = {
    {"TopSummaryStats", "Top summary stats",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.processAndSendTopSummaryStats(lock); },
     &agent::http::AppAgentControllerSession::topSummaryStatsSlot, "/controller/instance/0/topsummarystats_PB_2",
     &FailedUpload::reportSlowCall, slowCallsIn, acceptingAnswer<velanor::pb::Agent::TopSummaryStatsResponse>,
     refusingAnswer<velanor::pb::Agent::TopSummaryStatsResponse>, "first", "second", FailedWork::Lost, BackOff::Counts,
     AfterSuccess::Nothing, nullptr, kProtobufFailures},
    {"SnapshotData", "Snapshot data",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.processAndSendSnapshots(lock); },
     &agent::http::AppAgentControllerSession::snapshotDataSlot, "/controller/instance/0/snapshotdata_PB_2",
     &FailedUpload::queueSnapshot, snapshotGuidsIn, acceptingAnswer<velanor::pb::Agent::SnapshotDataResponse>,
     refusingAnswer<velanor::pb::Agent::SnapshotDataResponse>, "first", "second", FailedWork::Lost, BackOff::Counts,
     AfterSuccess::Nothing, nullptr, kProtobufFailures},
    {"ObjectsRegistration", "Object registration",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.registerObjects(lock); },
     &agent::http::AppAgentControllerSession::objectsRegistrationSlot, kObjectsPath, &FailedUpload::discoverTransaction,
     transactionsToRegisterIn, objectsAcceptance, refusingAnswer<velanor::pb::Agent::Objects::RegistrationResponse>,
     "first", "second", FailedWork::Resent, BackOff::Counts, AfterSuccess::Nothing,
     &FailedUpload::transactionsStayUnregistered, kProtobufFailures},
    {"MetricRegistration", "Metric registration",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.registerMetrics(lock); },
     &agent::http::AppAgentControllerSession::metricRegistrationSlot, "/controller/rest/v1/appagent/15/metrics",
     &FailedUpload::addCustomMetric, customMetricsToRegisterIn, metricsAcceptance,
     refusingAnswer<velanor::pb::Agent::MetricRegistrationResponse>, "first", "second", FailedWork::Resent,
     BackOff::Counts, AfterSuccess::Nothing, nullptr, kProtobufFailures},
    // A lost minute: the next upload carries only the values reported since.
    {"MetricData", "Metric data",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.rollupAndSendMetrics(lock); },
     &agent::http::AppAgentControllerSession::metricDataSlot, kMetricDataPath, &FailedUpload::reportOrders,
     ordersTotalIn, acceptingAnswer<velanor::pb::Agent::MetricDataResponse>,
     refusingAnswer<velanor::pb::Agent::MetricDataResponse>, "3", "4", FailedWork::Lost, BackOff::Counts,
     AfterSuccess::NextMinute, nullptr, kProtobufFailures},
    {"EventData", "Event data",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.processAndSendEventData(lock); },
     &agent::http::AppAgentControllerSession::eventDataSlot, "/controller/instance/0/events_PB_2",
     &FailedUpload::addEvent, queuedEventsIn, acceptingAnswer<velanor::pb::Agent::EventDataResponse>,
     refusingAnswer<velanor::pb::Agent::EventDataResponse>, "first", "second", FailedWork::Resent, BackOff::Counts,
     AfterSuccess::Nothing, nullptr, kEventFailures},
    // The failed operation is not tried again; the next capture is another operation.
    {"FileUpload", "File upload",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.uploadLogfiles(lock); },
     &agent::http::AppAgentControllerSession::fileUploadSlot, "/controller/FileUploadServlet",
     &FailedUpload::captureLogs, operationIn, plainAcceptance, nullptr, "7", "8", FailedWork::Lost, BackOff::Untouched,
     AfterSuccess::Nothing, &FailedUpload::operationFailed, kPlainFailures},
    // The analytics endpoint is not the controller: its failures leave the back-off alone.
    {"AnalyticsData", "Analytics data",
     [](agent::AppAgent& agent, agent::AgentLockExclusive lock) { agent.sendAnalyticsData(lock); },
     &agent::http::AppAgentControllerSession::analyticsDataSlot, "/v1/sinks/bt/", &FailedUpload::recordAnalyzedRequest,
     analyzedTransactionsIn, plainAcceptance, nullptr, "first", "second", FailedWork::Lost, BackOff::Untouched,
     AfterSuccess::Nothing, nullptr, kPlainFailures},
};

std::vector<SenderFailure> everyFailureOfEverySender() {
    std::vector<SenderFailure> cases;
    for (const SlotSender& sender : kSenders) {
        for (const Failure& failure : sender.failures) {
            cases.push_back({&sender, &failure});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EverySlotSender, FailedUpload, ::testing::ValuesIn(everyFailureOfEverySender()),
                         [](const ::testing::TestParamInfo<SenderFailure>& info) {
                             return std::string(info.param.sender->name) + "_" + info.param.failure->name;
                         });

}  // namespace
}  // namespace test
}  // namespace vln
