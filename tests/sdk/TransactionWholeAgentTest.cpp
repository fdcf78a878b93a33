// Business transactions and exit calls of an application, through the C interface, as the
// controller stand-in sees them in the agent's minute uploads.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "AppAgentMetricData.pb.h"
#include "AppAgentMetricRegistration.pb.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/MetricRegistrationAnswer.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;

constexpr std::int64_t kAppCalls = 101;
constexpr std::int64_t kTierCalls = 102;
constexpr std::int64_t kTransactionCalls = 103;
constexpr std::int64_t kTransactionErrors = 104;

StandInResponse transactionMetricIds() {
    return StandInResponse::protobuf(metricRegistrationAnswer({
        {"BTM|Application Summary|Calls per Minute", kAppCalls},
        {"BTM|Application Summary|Component:22|Calls per Minute", kTierCalls},
        {"BTM|BTs|BT:7|Component:22|Calls per Minute", kTransactionCalls},
        {"BTM|BTs|BT:7|Component:22|Errors per Minute", kTransactionErrors},
    }));
}

class TransactionWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        standIn_.respond(kMetricRegistrationPath, transactionMetricIds());
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }

    // One request of the transaction with one database call, the first minute's, so that its
    // metrics are registered by the time the test's requests run.
    void registerTransactionMetrics() {
        runRequest(false, false);
        ASSERT_TRUE(passTo(kFirstRollup + std::chrono::seconds(15)));
        ASSERT_TRUE(agentLog_->waitFor("with id " + std::to_string(kTransactionErrors)));
    }

    // Ends the transaction before its exit call when asked: it completes when the call ends.
    static void runRequest(bool withError, bool endTransactionFirst) {
        vln_bt_handle bt = vln_bt_begin("Checkout", kCallerHeader);
        ASSERT_NE(bt, nullptr);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
        ASSERT_NE(call, nullptr);
        vln_exitcall_set_details(call, "SELECT * FROM ORDERS WHERE ID = 42");
        if (withError) {
            vln_bt_add_error(bt, VLN_LEVEL_ERROR, "order not found", 1);
        }
        if (endTransactionFirst) {
            vln_bt_end(bt);
            vln_exitcall_end(call);
        } else {
            vln_exitcall_end(call);
            vln_bt_end(bt);
        }
    }

    // The sum of the metric over every upload: for the counts per minute, the calls or errors.
    std::int64_t uploadedSum(std::int64_t id) const {
        std::int64_t count = 0;
        for (const auto& request : standIn_.requests()) {
            if (const auto metric = uploadedMetric(request, id)) {
                count += metric->sum();
            }
        }
        return count;
    }
};

TEST_F(TransactionWholeAgentTest, RequestsOfManyThreadsAreCountedOnceEachInTheMinuteUpload) {
    ASSERT_NO_FATAL_FAILURE(registerTransactionMetrics());
    const std::int64_t warmUp = uploadedSum(kAppCalls);

    constexpr int kThreads = 6;
    constexpr int kRequestsPerThread = 150;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (int n = 0; n < kRequestsPerThread; ++n) {
                runRequest(n % 10 == 0, n % 2 == 0);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(passTo(kFirstRollup + std::chrono::minutes(1) + std::chrono::seconds(15)));

    const std::int64_t requests = kThreads * kRequestsPerThread;
    EXPECT_EQ(uploadedSum(kAppCalls) - warmUp, requests);
    EXPECT_EQ(uploadedSum(kTierCalls) - warmUp, requests);
    EXPECT_EQ(uploadedSum(kTransactionCalls) - warmUp, requests);
    EXPECT_EQ(uploadedSum(kTransactionErrors), kThreads * (kRequestsPerThread / 10));
}

// A list of n items, comma separated.
std::string listOf(std::size_t n, const std::string& item) {
    std::string list = item;
    for (std::size_t i = 1; i < n; ++i) {
        list += "," + item;
    }
    return list;
}

// A calling tier's header the agent refuses is logged, cut to the longest header taken, and starts
// the request as an originating one: over its bounds, or with a number that is none. One that
// disables detection starts nothing, and is no fault to log.
TEST_F(TransactionWholeAgentTest, ARefusedCorrelationHeaderIsLoggedAndStartsWhatItAllows) {
    struct Case {
        const char* name;
        std::string header;
        bool starts;
    };
    const std::size_t kLongest = 8 * 1024;
    const std::vector<Case> cases = {
        {"longer than the longest taken", std::string(kCallerHeader) + "*x=" + std::string(kLongest, 'a'), true},
        {"more hops than taken",
         std::string(kCallerHeader) + "*cidfrom=" + listOf(65, "1") + "*cidto=" + listOf(65, "2") +
             "*etypeorder=" + listOf(65, "HTTP"),
         true},
        {"in-process add id that is no number", std::string(kCallerHeader) + "*tcip=3,x", true},
        {"detection disabled with an add id that is no number", "notxdetect=true*tcip=x", false},
        {"destination of another account without its application",
         std::string(kCallerHeader) + "*cidfrom=1*cidto=Exacct2:x*etypeorder=HTTP", true},
    };
    std::size_t started = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::string logged =
            "Correlation Header " + row.header.substr(0, kLongest) + " is invalid, txn will use an originating header";
        vln_bt_handle bt = vln_bt_begin("Checkout", row.header.c_str());
        EXPECT_EQ(bt != nullptr, row.starts);
        EXPECT_EQ(agentLog_->count(logged), row.starts ? 1u : 0u);
        if (bt != nullptr) {
            ++started;
            vln_bt_end(bt);
        }
    }
    EXPECT_EQ(agentLog_->count("Correlation Header "), started);
}

}  // namespace
}  // namespace vln
