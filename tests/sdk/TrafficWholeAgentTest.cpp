// The whole agent's life with application threads calling all along, through the C interface
// against the controller stand-in: start, transactions with exit calls and errors on several
// threads, a re-registration the controller asks for in the middle of them, the new
// registration's uploads, and the termination.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "AppAgentObjectsRegistration.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/MetricPathRegistrar.h"
#include "velanor.h"

namespace vln {
namespace {

using std::chrono::seconds;
using namespace test;

const char* const kTrafficCallsPath = "BTM|BTs|BT:7|Component:22|Calls per Minute";
const char* const kTrafficErrorsPath = "BTM|BTs|BT:7|Component:22|Errors per Minute";

// One request of the application: the calling tier's transaction with a database call, an error
// on the call or the transaction now and then, and the transaction ended before its call half of
// the time. True when the agent took the transaction.
bool runTrafficRequest(std::size_t n) {
    vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
    if (bt == nullptr) {
        return false;  // while no registration is through
    }
    vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
    vln_exitcall_set_details(call, "SELECT * FROM ORDERS WHERE ID = 42");
    if (n % 4 == 0) {
        vln_exitcall_add_error(call, VLN_LEVEL_ERROR, "deadlock detected", 1);
    }
    if (n % 10 == 0) {
        vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
    }
    if (n % 2 == 0) {
        vln_bt_end(bt);
        vln_exitcall_end(call);
    } else {
        vln_exitcall_end(call);
        vln_bt_end(bt);
    }
    return true;
}

// Application threads that run requests until stopped, a millisecond apart, each counting the
// requests the agent took.
class TrafficThreads {
public:
    explicit TrafficThreads(std::size_t threads) : accepted_(threads) {
        for (std::size_t t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t] {
                for (std::size_t n = 0; !stop_.load(); ++n) {
                    accepted_[t] += runTrafficRequest(n) ? 1 : 0;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
    }

    ~TrafficThreads() { stop(); }

    void stop() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

    // True once every thread has had that many more requests taken than when called.
    bool awaitAcceptedEach(std::size_t more) const {
        std::vector<std::size_t> from;
        for (const auto& count : accepted_) {
            from.push_back(count.load());
        }
        const auto deadline = std::chrono::steady_clock::now() + kProgressBound;
        for (std::size_t t = 0; t < accepted_.size(); ++t) {
            while (accepted_[t].load() < from[t] + more) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        return true;
    }

private:
    std::vector<std::atomic<std::size_t>> accepted_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

class TrafficWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        standIn_.respondWith(kMetricRegistrationPath,
                             [this](const RecordedRequest& request) { return metrics_.registerMetrics(request); });
        // A successful answer that leaves out an error the agent sent turns the error away, and
        // its occurrences then count nowhere: the errors are registered, as by a controller.
        standIn_.respondWith(kObjectsRegistrationPath,
                             [this](const RecordedRequest& request) { return registerErrors(request); });
        // The poll of the first minute is told to register again.
        standIn_.respondOnce(kConfigPath, StandInResponse::protobuf(reRegistrationAnswer()));
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }

    // The ids under which the uploads from the request index on carry values of the path, and
    // the sum of those values.
    std::int64_t uploadedSumFrom(std::size_t first, const std::string& path, std::set<std::int64_t>& ids) const {
        std::int64_t sum = 0;
        for (const RecordedRequest& request : requestsFrom(first)) {
            velanor::pb::Agent::MetricDataRequest body;
            if (request.path() != kMetricDataPath || !request.parseBody(body)) {
                continue;
            }
            for (const auto& metric : body.data()) {
                if (metric.count() > 0 && metrics_.pathOf(metric.metricid()) == path) {
                    ids.insert(metric.metricid());
                    sum += metric.sum();
                }
            }
        }
        return sum;
    }

    // An objects registration's answer with an id for every diagnostic it carries.
    StandInResponse registerErrors(const RecordedRequest& request) {
        velanor::pb::Agent::Objects::RegistrationRequest body;
        velanor::pb::Agent::Objects::RegistrationResponse answer;
        answer.set_issuccess(request.parseBody(body));
        for (const auto& diagnostic : body.addstoregister()) {
            velanor::pb::Agent::Objects::ApplicationDiagnosticDataType type{};
            if (!velanor::pb::Agent::Objects::ApplicationDiagnosticDataType_Parse(diagnostic.diagnostictype(), &type)) {
                continue;
            }
            auto* group = answer.add_applicationdiagnosticdatagroups();
            group->set_type(type);
            auto* registered = group->add_applicationdiagnosticdatas();
            registered->set_id(nextErrorId_++);
            registered->set_name(diagnostic.parent().parent().name());
        }
        return StandInResponse::protobuf(answer);
    }

    MetricPathRegistrar metrics_;
    // Answers are made on the stand-in's thread, one at a time.
    std::int64_t nextErrorId_ = 100;
};

TEST_F(TrafficWholeAgentTest, ThreadsCallOnThroughAReRegistrationAndTheNewRegistrationReportsTheirRequests) {
    TrafficThreads application(8);
    ASSERT_TRUE(application.awaitAcceptedEach(20));
    ASSERT_TRUE(passTo(seconds(60)));  // the metrics of the first registration go out; then the reset
    ASSERT_TRUE(agentLog_->waitFor("Agent state reset"));
    const std::size_t resetAt = standIn_.requestCount();
    ASSERT_TRUE(passTo(seconds(130)));  // the node registers again and with it the metrics
    ASSERT_TRUE(agentLog_->waitFor("Initial config update completed", 2));
    ASSERT_TRUE(application.awaitAcceptedEach(20));
    // A metric is registered at the end of the minute it first appeared in, and that minute's
    // values go before its id comes: the requests after the registration are the ones uploaded.
    ASSERT_TRUE(passTo(seconds(200)));
    const std::size_t registeredAt = standIn_.requestCount();
    ASSERT_TRUE(application.awaitAcceptedEach(20));
    ASSERT_TRUE(passTo(seconds(260)));  // the minute upload of the new registration
    application.stop();
    vln_sdk_term();

    std::size_t registrations = 0;
    for (const RecordedRequest& request : requestsFrom(resetAt)) {
        registrations += request.path() == kFirstConfigPath ? 1 : 0;
    }
    EXPECT_EQ(registrations, 1u);
    // The new registration's uploads carry the requests under the ids it registered, none of the first's.
    const std::int64_t firstCallsId = metrics_.idOf(kTrafficCallsPath);
    ASSERT_NE(firstCallsId, 0);
    std::set<std::int64_t> callsIds;
    std::set<std::int64_t> errorsIds;
    EXPECT_GT(uploadedSumFrom(resetAt, kTrafficCallsPath, callsIds), 0);
    // Their errors too, once registered, in every minute.
    EXPECT_GT(uploadedSumFrom(registeredAt, kTrafficErrorsPath, errorsIds), 0);
    EXPECT_EQ(callsIds.size(), 1u);
    EXPECT_EQ(callsIds.count(firstCallsId), 0u);
    EXPECT_EQ(errorsIds.size(), 1u);
}

}  // namespace
}  // namespace vln
