// What an application's transactions with database calls become at the controller, through the
// C interface against the controller stand-in: the minute upload's application, tier, transaction
// and backend values, and the five-minute top summary of slow calls.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "AppAgentTopSummaryStats.pb.h"
#include "tests/sdk/PollingWholeAgentFixture.h"
#include "tests/support/MetricPathRegistrar.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;
using namespace std::chrono_literals;

class MetricUploadWholeAgentTest : public PollingWholeAgentTest {
protected:
    void SetUp() override {
        PollingWholeAgentTest::SetUp();
        standIn_.respondWith(kMetricRegistrationPath,
                             [this](const RecordedRequest& request) { return metrics_.registerMetrics(request); });
        standIn_.respond(kTopSummaryPath, topSummaryAnswer());
        registerEverything();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", "orders-db");
        vln_backend_set_identifying_property("orders-db", "HOST", "db1");
        vln_backend_set_identifying_property("orders-db", "DATABASE", "orders");
        ASSERT_EQ(vln_backend_add("orders-db"), 0);
    }

    // One request of "Checkout" whose database call lasts callMillis on the agent's clock.
    void runRequest(std::chrono::milliseconds callMillis) {
        vln_bt_handle bt = vln_bt_begin("Checkout", nullptr);
        ASSERT_NE(bt, nullptr);
        vln_exitcall_handle call = vln_exitcall_begin(bt, "orders-db");
        ASSERT_NE(call, nullptr);
        vln_exitcall_set_details(call, "SELECT * FROM ORDERS WHERE ID = 42");
        time_.advance(callMillis);
        vln_exitcall_end(call);
        vln_bt_end(bt);
    }

    // The values the uploads from the request index on carry for the path: their sum and the
    // largest maximum.
    struct Uploaded {
        std::int64_t sum = 0;
        std::int64_t max = 0;
    };
    Uploaded uploadedFrom(std::size_t first, const std::string& path) const {
        Uploaded values;
        const std::int64_t id = metrics_.idOf(path);
        for (const auto& request : requestsFrom(first)) {
            if (const auto metric = uploadedMetric(request, id)) {
                values.sum += metric->sum();
                values.max = std::max<std::int64_t>(values.max, metric->max());
            }
        }
        return values;
    }

    MetricPathRegistrar metrics_;
};

TEST_F(MetricUploadWholeAgentTest, TheMinuteUploadCarriesTheApplicationTierTransactionAndBackendValues) {
    // The first requests make the transaction and the backend known and get them their ids.
    runRequest(5ms);
    ASSERT_TRUE(passTo(80s));
    const std::string backend = "BTM|Backends|Component:{[UNRESOLVED][41]}|";
    for (const std::string& path :
         {std::string("BTM|Application Summary|Calls per Minute"),
          std::string("BTM|Application Summary|Component:22|Calls per Minute"),
          std::string("BTM|BTs|BT:7|Component:22|Calls per Minute"), backend + "Calls per Minute"}) {
        EXPECT_NE(0, metrics_.idOf(path)) << path << " was never registered";
    }

    const std::size_t before = standIn_.requestCount();
    for (int request = 0; request < 3; ++request) {
        runRequest(20ms);
    }
    ASSERT_TRUE(passTo(140s));
    EXPECT_EQ(3, uploadedFrom(before, "BTM|Application Summary|Calls per Minute").sum);
    EXPECT_EQ(3, uploadedFrom(before, "BTM|Application Summary|Component:22|Calls per Minute").sum);
    EXPECT_EQ(3, uploadedFrom(before, "BTM|BTs|BT:7|Component:22|Calls per Minute").sum);
    EXPECT_EQ(3, uploadedFrom(before, backend + "Calls per Minute").sum);
    EXPECT_EQ(20, uploadedFrom(before, backend + "Average Response Time (ms)").max);
}

TEST_F(MetricUploadWholeAgentTest, TheTopSummaryCarriesASlowDatabaseCall) {
    runRequest(5ms);
    ASSERT_TRUE(passTo(20s));
    const std::size_t before = standIn_.requestCount();
    runRequest(250ms);
    runRequest(2ms);
    ASSERT_TRUE(passTo(310s));

    velanor::pb::Agent::TopSummaryStatsRequest summary;
    int uploads = 0;
    for (const auto& request : requestsFrom(before)) {
        if (request.path() == kTopSummaryPath) {
            ASSERT_TRUE(request.parseBody(summary));
            ++uploads;
        }
    }
    ASSERT_EQ(1, uploads);
    ASSERT_EQ(1, summary.stats().topsummarystatsitemlist_size()) << "the 2 ms call is not slow";
    const auto& item = summary.stats().topsummarystatsitemlist(0);
    EXPECT_EQ(1, item.count());
    EXPECT_EQ(250, item.maxtime());
    EXPECT_NE(item.detailstring().find("orders"), std::string::npos) << item.detailstring();
}

}  // namespace
}  // namespace vln
