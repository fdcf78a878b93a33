// The whole agent through a controller outage: the application's calls never wait for the
// network while an exchange is stuck, the agent goes on recording, every queue it keeps for the
// controller stops at its bound, and once the controller answers again its data flows and the
// back-off ends. The controller is a stand-in on a fixed port of loopback, replaced by whatever
// serves that port during the outage.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "agent/http/ResponseTyping.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/OrderRequest.h"
#include "tests/support/TestCertificates.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using namespace test;

constexpr std::int64_t kMetricId = 9001;

// How the agent's port is served while the controller is away.
struct OutageCase {
    const char* name;
    // Programs the stand-in that serves the port; null: nothing listens, connections are refused.
    std::function<void(ControllerStandIn&, const std::shared_ptr<StandInGate>&)> serve;
    bool holdsExchanges;    // each exchange sticks until the test opens the gate
    bool failsInTransport;  // exchanges fail as transport errors, the only failures the back-off counts
    bool untrustedTls;      // the agent speaks TLS and the outage's server presents a certificate it refuses
};

void PrintTo(const OutageCase& outage, std::ostream* out) { *out << outage.name; }

std::string garbage(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + 7) % 251);
    }
    return bytes;
}

const std::vector<OutageCase>& outageCases() {
    static const std::vector<OutageCase> cases = {
        {"Refusing", nullptr, false, true, false},
        {"NeverAnswering",  // the exchange ends only when the connection is dropped, as a time-out ends it
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             standIn.setDefaultResponse(StandInResponse::dropConnection().heldBy(gate));
         },
         true, true, false},
        {"AnsweringSlowly",  // right answers, each held as long as the test likes
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             answerAsTheController(standIn, gate);
             standIn.respond(kMetricRegistrationPath, metricRegistration(kMetricId).heldBy(gate));
         },
         true, false, false},
        {"DrippingAChunkedBody",  // the head and a first chunk, the rest held
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             standIn.setDefaultResponse(StandInResponse::ok(garbage(64 * 1024)).chunked(1024).heldBy(gate, 1024));
         },
         true, false, false},
        {"LyingAboutItsLength",  // promises far more than it sends and keeps the connection open
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             standIn.setDefaultResponse(StandInResponse::ok("short").lyingContentLength(1024 * 1024).heldBy(gate, 5));
         },
         true, true, false},
        {"SendingGarbage",
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             standIn.setDefaultResponse(
                 StandInResponse::ok(garbage(4096)).header("Content-Type", "application/x-protobuf").heldBy(gate));
         },
         true, false, false},
        {"SendingAnOversizedBody",  // a chunked body one byte over the bound, the first megabyte at once
         [](ControllerStandIn& standIn, const std::shared_ptr<StandInGate>& gate) {
             standIn.setDefaultResponse(StandInResponse::ok(std::string(agent::http::kMaxResponseBodyBytes + 1, 'x'))
                                            .chunked(1024 * 1024)
                                            .heldBy(gate, 1024 * 1024));
         },
         true, true, false},
        {"FailingTls", [](ControllerStandIn&, const std::shared_ptr<StandInGate>&) {}, false, true, true},
    };
    return cases;
}

// The agent switched on by a stand-in on a fixed port, which the test can take away and give
// back; the agent's custom metric is registered.
class ReturningControllerTest : public WholeAgentTest {
protected:
    // Speaks TLS, trusting the test's CA.
    void useTls() {
        certificates_ = std::make_unique<TestCertificates>();
        vln_config_set_controller_use_ssl(config_, 1);
        vln_config_set_controller_certificate_file(config_, certificates_->caFile().c_str());
    }

    void startWithTheController() {
        controllerReturns();
        port_ = controller_->port();
        vln_config_set_controller_port(config_, port_);
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
        addCustomMetric();
        ASSERT_TRUE(passTo(seconds(30)));
        ASSERT_TRUE(agentLog_->waitFor("registered metric " + kMetricPath + " with id 9001"));
    }

    // A stand-in answering as the controller takes the agent's port (the one it had, if any).
    void controllerReturns() {
        controller_.reset();
        const TlsServerFiles* tls = certificates_ ? &certificates_->server() : nullptr;
        controller_ =
            port_ == 0 ? ControllerStandIn::onPortToBindAgain(tls) : std::make_unique<ControllerStandIn>(port_, tls);
        answerAsTheController(*controller_);
        controller_->respond(kMetricRegistrationPath, metricRegistration(kMetricId));
    }

    // The controller goes; serve, when given, programs what takes the port meanwhile (with
    // TLS, a server whose certificate the agent refuses).
    void controllerGoes(const std::function<void(ControllerStandIn&, const std::shared_ptr<StandInGate>&)>& serve) {
        controller_.reset();
        if (!serve) {
            return;
        }
        controller_ =
            std::make_unique<ControllerStandIn>(port_, certificates_ ? &certificates_->untrustedServer() : nullptr);
        serve(*controller_, gate_);
    }

    std::string kinds() const {
        std::string kinds;
        for (const auto& request : controller_->requests()) {
            kinds += kindOf(request);
        }
        return kinds;
    }

    std::unique_ptr<TestCertificates> certificates_;
    std::uint16_t port_ = 0;
    std::unique_ptr<ControllerStandIn> controller_;
    std::shared_ptr<StandInGate> gate_ = std::make_shared<StandInGate>();
};

class OutageWholeAgentTest : public ReturningControllerTest, public ::testing::WithParamInterface<OutageCase> {
protected:
    void SetUp() override {
        ReturningControllerTest::SetUp();
        if (GetParam().untrustedTls) {
            useTls();
        }
        ASSERT_NO_FATAL_FAILURE(startWithTheController());
    }
};

// What the application does meanwhile: requests of a transaction with a database call and an
// error, a custom metric value and a custom event. False when a call refused its work.
bool applicationWork(std::int64_t metricValue) {
    bool accepted = true;
    for (int i = 0; i < 20; ++i) {
        accepted = runOrderRequest("Checkout") && accepted;
    }
    vln_custom_metric_report(nullptr, kMetricPath.c_str(), metricValue);
    accepted = accepted &&
               vln_custom_event_end(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "deploy", "held")) == 1;
    return accepted;
}

// Runs the work on a thread of its own and tells whether it returned true; only a hang reaches the bound.
bool returnsAccepted(std::int64_t metricValue) {
    auto done = std::async(std::launch::async, [metricValue] { return applicationWork(metricValue); });
    return done.wait_for(kProgressBound) == std::future_status::ready && done.get();
}

TEST_P(OutageWholeAgentTest, CallsNeverWaitForTheNetworkAndTheAgentRecoversWhenTheControllerReturns) {
    const OutageCase& outage = GetParam();
    ASSERT_TRUE(passTo(minutes(1)));
    controllerGoes(outage.serve);

    // Two minutes of outage: the configuration polls, metric uploads and events of each minute.
    if (outage.holdsExchanges) {
        advanceTo(minutes(2));
        ASSERT_TRUE(gate_->waitUntilHolding(1, kProgressBound));
        EXPECT_TRUE(returnsAccepted(3));
        // The next minute's turn aborts the poll and the metric upload still pending and sends
        // them again, to be held again.
        advanceTo(minutes(3));
        EXPECT_TRUE(controller_->waitForAbandonedExchanges(2, kProgressBound));
        ASSERT_TRUE(gate_->waitUntilHolding(1, kProgressBound));
        EXPECT_TRUE(returnsAccepted(4));
        EXPECT_GE(gate_->holding(), 1u);  // the calls returned while exchanges were stuck
        gate_->release();
        ASSERT_TRUE(exchanges_->settled());
    } else {
        ASSERT_TRUE(passTo(minutes(2)));
        EXPECT_TRUE(returnsAccepted(3));
        ASSERT_TRUE(passTo(minutes(3)));
        EXPECT_TRUE(returnsAccepted(4));
    }
    if (outage.untrustedTls) {
        EXPECT_GT(controller_->failedHandshakeCount(), 0u);
        EXPECT_EQ(controller_->requestCount(), 0u);
    }
    // Long enough for the back-off to set in after transport failures (a body over the bound
    // is one); a controller that answers 200 with a body that does not parse is not backed off.
    ASSERT_TRUE(passTo(minutes(9)));
    EXPECT_EQ(agentLog_->contains("Connection back off limitation in effect for config request"),
              outage.failsInTransport);

    controllerReturns();
    // The back-off lets a poll through within five minutes; its answer ends the back-off.
    ASSERT_TRUE(passTo(minutes(15)));
    ASSERT_NE(kinds().find('C'), std::string::npos) << kinds();
    const std::size_t backOffLines = agentLog_->count("Connection back off limitation in effect");
    const std::size_t seen = controller_->requestCount();
    EXPECT_TRUE(returnsAccepted(7));
    ASSERT_TRUE(passTo(minutes(18)));

    // A poll every minute again, no sender held back, and this minute's value uploaded.
    std::string since;
    std::int64_t uploaded = 0;
    const auto requests = controller_->requests();
    for (std::size_t i = seen; i < requests.size(); ++i) {
        since += kindOf(requests[i]);
        if (const auto metric = uploadedMetric(requests[i], kMetricId)) {
            uploaded += metric->sum();
        }
    }
    EXPECT_EQ(std::count(since.begin(), since.end(), 'C'), 3) << since;
    EXPECT_EQ(agentLog_->count("Connection back off limitation in effect"), backOffLines);
    EXPECT_EQ(uploaded, 7);
    // The transaction first seen during the outage goes to the returned controller for registration.
    bool transactionRegistered = false;
    for (const auto& request : requests) {
        transactionRegistered =
            transactionRegistered || (kindOf(request) == 'O' && request.body.find("Checkout") != std::string::npos);
    }
    EXPECT_TRUE(transactionRegistered) << kinds();
}

INSTANTIATE_TEST_SUITE_P(Controllers, OutageWholeAgentTest, ::testing::ValuesIn(outageCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Ten minutes without a controller at a high rate of work: every queue the agent keeps for the
// controller stops at its bound and says so in its log, and what reaches the controller once
// it returns is within those bounds.
class LongOutageTest : public ReturningControllerTest {
protected:
    static constexpr std::uint64_t kEventsPerWindow = 10;

    // Ten seconds of a busy application: transactions under names never seen before, each with
    // a database call and an error, every fifth with a snapshot; events; metrics under new paths.
    static void busyTenSeconds(int step) {
        for (int i = 0; i < 100; ++i) {
            runOrderRequest(("order-" + std::to_string(step * 20 + i % 20)).c_str(), nullptr, i % 5 == 0);
        }
        // Requests a calling tier continues: their transaction has its id from the caller, so its
        // snapshots need no registration.
        for (int i = 0; i < 100; ++i) {
            runOrderRequest("Checkout", ("appId=11*btid=7*guid=g" + std::to_string(step * 100 + i)).c_str(), true);
        }
        for (int i = 0; i < 20; ++i) {
            vln_custom_event_end(vln_custom_event_start(nullptr, VLN_EVENT_SEVERITY_WARNING, "outage", "busy"));
        }
        for (int i = 0; i < 100; ++i) {
            const std::string path = "Custom Metrics|Outage|m" + std::to_string(step) + "-" + std::to_string(i);
            vln_custom_metric_add(nullptr, path.c_str(), VLN_TIME_ROLLUP_TYPE_SUM, VLN_CLUSTER_ROLLUP_TYPE_COLLECTIVE,
                                  VLN_HOLE_HANDLING_TYPE_REGULAR_COUNTER);
            vln_custom_metric_report(nullptr, path.c_str(), i);
        }
    }
};

TEST_F(LongOutageTest, TenMinutesAtAHighRateStopEveryQueueAtItsBound) {
    vln_config_set_max_events_per_timewindow(config_, kEventsPerWindow);
    ASSERT_NO_FATAL_FAILURE(startWithTheController());
    ASSERT_TRUE(passTo(minutes(1)));
    controllerGoes(nullptr);
    for (int step = 0; step < 60; ++step) {
        busyTenSeconds(step);
        ASSERT_TRUE(passTo(minutes(1) + seconds(10) * (step + 1)));
    }
    controllerReturns();
    ASSERT_TRUE(passTo(minutes(19)));

    // Per upload or registration request, the most it carried of each kind.
    std::size_t events = 0;
    std::size_t snapshotBytes = 0;
    int metricsInARegistration = 0;
    std::size_t transactionsInARegistration = 0;
    for (const auto& request : controller_->requests()) {
        velanor::pb::Agent::EventDataRequest eventData;
        if (request.path() == kEventDataPath && request.parseBody(eventData)) {
            const auto& list = eventData.events().agentedlist();
            events += static_cast<std::size_t>(
                std::count_if(list.begin(), list.end(), [](const auto& event) { return event.subtype() == "outage"; }));
        }
        snapshotBytes += kindOf(request) == 'S' ? request.body.size() : 0;
        velanor::pb::Agent::MetricRegistrationRequest registration;
        if (request.path() == kMetricRegistrationPath && request.parseBody(registration)) {
            metricsInARegistration = std::max(metricsInARegistration, registration.metricstoregister_size());
        }
        if (kindOf(request) == 'O') {
            std::size_t names = 0;
            for (auto at = request.body.find("order-"); at != std::string::npos;
                 at = request.body.find("order-", at + 1)) {
                ++names;
            }
            transactionsInARegistration = std::max(transactionsInARegistration, names);
        }
    }
    // Events: at most the window's number are taken, the rest dropped with a line each.
    EXPECT_GT(events, 0u);
    EXPECT_LE(events, 5 * kEventsPerWindow);
    EXPECT_GT(agentLog_->count("Dropping event as the max number of events per time window has been reached"), 0u);
    // Metrics: no more than the metric limit wait for registration, the others are refused.
    EXPECT_GT(metricsInARegistration, 4000);
    EXPECT_LE(metricsInARegistration, 5000);
    EXPECT_GT(agentLog_->count("will not be registered as metric limit"), 0u);
    // Transactions: at most the transaction limit wait for registration; the others are counted as dropped.
    EXPECT_EQ(transactionsInARegistration, 50u);
    EXPECT_TRUE(agentLog_->contains("Reporting dropped transactions to the controller"));
    // Snapshots: the minute's limit lets few through, and the queue never holds more than its bytes.
    EXPECT_GT(snapshotBytes, 0u);
    EXPECT_LE(snapshotBytes, 1000u * 1024u);
    EXPECT_TRUE(agentLog_->contains("as snapshot limit hit"));
}
}  // namespace
}  // namespace vln
