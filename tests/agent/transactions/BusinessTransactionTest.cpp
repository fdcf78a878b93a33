/*
 * Tests the transaction itself and the value types it is looked up by: name and type keys, metric
 * keys, the record layers that hold the id, thresholds and dev mode. Metric tests report requests
 * to a transaction and then read the registry's side through MetricUploads, either as paths
 * waiting for registration or as one minute's values by path. Paths appear once the transaction is
 * registered, so most of these tests set that state before they report. The last metric test runs
 * requests on many threads while the thresholds change.
 */
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "DtoBase.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/Utf8String.h"
#include "agent/metrics/BTMetricKey.h"
#include "agent/metrics/MetricContainer.h"
#include "agent/metrics/MetricRegistry.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransaction.h"
#include "tests/support/EnabledAgentState.h"
#include "tests/support/MetricUploads.h"
#include "tests/support/RunConcurrently.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using com::orrisant::ee::dto::pb::BTRequestThresholds;
using test::registeredRecord;
using test::transactionRecord;

// Path of the container with the default key, for a transaction with id 17 on component 5. Other
// keys put more segments between the component and the metric name.
const std::string kPrefix = "BTM|BTs|BT:17|Component:5|";
const char* const k95th = "95th Percentile Response Time (ms)";

// Equal keys must have equal hashes for use in a hash map. Unequal keys may collide, so no hash is
// compared for them.
TEST(BtNameAndTypeTest, KeysAreEqualOnlyWhenNameAndTypeAre) {
    const BtNameAndType key{"a", "WEB"};
    EXPECT_TRUE(key == (BtNameAndType{"a", "WEB"}));
    EXPECT_EQ(hash_value(key), hash_value(BtNameAndType{"a", "WEB"}));
    EXPECT_FALSE(key == (BtNameAndType{"a", "POJO"}));
    EXPECT_FALSE(key == (BtNameAndType{"A", "WEB"}));
    std::ostringstream printed;
    printed << key;
    EXPECT_EQ("Name=a, Type=WEB", printed.str());
}

TEST(BtNameAndTypeTest, LongNamesAreCutOnACharacterBoundary) {
    struct Case {
        std::string name;
        std::string input;
        // Length of the prefix that must survive, in bytes and not in characters.
        std::size_t expectedBytes;
        bool logged;
    };
    // One byte short of the limit of 200, so a multi-byte character appended to it starts inside
    // the limit and ends beyond it.
    const std::string ascii199(199, 'n');
    // Cutting at byte 200 alone would split some characters. For example, 198 letters and a
    // three-byte character take 201 bytes; the character covers bytes 199 to 201, so the whole of
    // it goes and 198 bytes remain.
    const std::vector<Case> cases = {
        {"200 bytes stay whole", std::string(200, 'n'), 200, false},
        {"201 bytes lose the last", std::string(201, 'n'), 200, true},
        {"a two-byte character across the limit goes whole", ascii199 + "\xC3\xA9", 199, true},
        {"a three-byte character across the limit goes whole", std::string(198, 'n') + "\xE2\x82\xAC", 198, true},
        {"a four-byte character across the limit goes whole", ascii199 + "\xF0\x9F\x98\x80", 199, true},
        {"a character ending at the limit stays", std::string(198, 'n') + "\xC3\xA9" + "tail", 200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::CapturingLogger log;
        const std::string valid = getValidBTName(c.input, log);
        EXPECT_EQ(c.input.substr(0, c.expectedBytes), valid);
        // A prefix of the right length could still end in half a character; this confirms that the
        // cut text is well-formed UTF-8.
        EXPECT_TRUE(utf8::isValid(valid));
        if (c.logged) {
            // The message quotes the full input, so the log still shows the name that was cut.
            EXPECT_EQ(
                (std::vector<std::string>{"Truncating BT due to length limit. Name=\"" + c.input + "\", limit=200"}),
                log.messages());
            EXPECT_EQ(LogLevel::DEBUG, log.lines()[0].level);
        } else {
            EXPECT_TRUE(log.messages().empty());
        }
    }
}

TEST(BTMetricKeyTest, EqualityComparesEveryFieldAndTheHashLeavesLinkThreadsOut) {
    BTMetricKey key;
    key.isContinuing = true;
    key.upstreamCallChain = {{"3", "5", "HTTP", {2}}};
    key.threadAddId = 4;
    const BTMetricKeyHasher hash;

    // Differs from the key just in the thread ids inside the link. The keys are unequal yet share
    // a hash, which a hash map allows: it costs a collision, not a wrong match.
    BTMetricKey otherLinkThreads = key;
    otherLinkThreads.upstreamCallChain[0].threadAddIds = {2, 6};
    EXPECT_FALSE(key == otherLinkThreads);
    EXPECT_EQ(hash(key), hash(otherLinkThreads));

    EXPECT_TRUE(key == BTMetricKey(key));
    EXPECT_EQ(hash(key), hash(BTMetricKey(key)));
    // Each function alters a single part of the key, so a field missing from the comparison makes
    // its own row fail. A new field of BTMetricKey needs a new row here.
    for (auto change : std::vector<void (*)(BTMetricKey&)>{
             [](BTMetricKey& k) { k.upstreamAppId = 9; }, [](BTMetricKey& k) { k.isContinuing = false; },
             [](BTMetricKey& k) { k.isCrossApp = true; }, [](BTMetricKey& k) { k.isFederated = true; },
             [](BTMetricKey& k) { k.threadAddId = -1; },
             [](BTMetricKey& k) { k.upstreamCallChain[0].destination = "6"; },
             [](BTMetricKey& k) { k.upstreamCallChain.push_back(k.upstreamCallChain[0]); }}) {
        BTMetricKey changed = key;
        change(changed);
        EXPECT_FALSE(key == changed);
    }
}

// Joins a transaction's containers to the registry's upload side. Tests create their own
// transactions, because the record, the id and the state they start from differ.
class BusinessTransactionTest : public ::testing::Test {
protected:
    std::vector<std::string> pendingPaths() const { return uploads_.pendingPaths(); }

    // The minute's values of every container of the transaction, by path.
    std::map<std::string, test::UploadedMetric> rollupAll(const BusinessTransaction& transaction) {
        uploads_.acceptAll("");
        // The transaction fills the list with pointers to containers it still owns, so they are
        // good for as long as it lives.
        std::list<metrics::MetricContainer*> containers;
        transaction.collectMetricContainers(containers);
        std::map<std::string, test::UploadedMetric> values;
        for (metrics::MetricContainer* container : containers) {
            for (const auto& entry : uploads_.rollup(*container)) {
                // insert keeps the first value if two containers report the same path; it does not
                // add them up.
                values.insert(entry);
            }
        }
        return values;
    }

    // Must stay ahead of uploads_, which is built from this state's metric registry.
    test::EnabledAgentState state_;
    test::MetricUploads uploads_{*state_.metricRegistry};
};

TEST_F(BusinessTransactionTest, IdIsReadThroughEveryRecordLayer) {
    struct Case {
        std::string name;
        void (*shape)(BusinessTransaction::DTO&);
        // Kept apart from the id because btId gives 0 both for a missing id and for an id that is
        // set to 0.
        bool hasId;
        std::int64_t id;
    };
    // The id lies four parent layers deep. The rows stop short of that layer, reach it without an
    // id, and set it to 0 and to 42, so presence and value are checked separately.
    const std::vector<Case> cases = {
        {"no layer", [](BusinessTransaction::DTO&) {}, false, 0},
        {"three layers", [](BusinessTransaction::DTO& d) { d.mutable_parent()->mutable_parent()->mutable_parent(); },
         false, 0},
        {"four layers without id",
         [](BusinessTransaction::DTO& d) { d.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent(); },
         false, 0},
        {"id 0 set",
         [](BusinessTransaction::DTO& d) {
             d.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(0);
         },
         true, 0},
        {"id 42",
         [](BusinessTransaction::DTO& d) {
             d.mutable_parent()->mutable_parent()->mutable_parent()->mutable_parent()->set_id(42);
         },
         true, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto record = transactionRecord("checkout", "WEB");
        c.shape(*record);
        const BusinessTransaction transaction(state_, std::move(record), true);
        EXPECT_EQ(c.hasId, transaction.hasBtId());
        EXPECT_EQ(c.id, transaction.btId());
        EXPECT_TRUE(transaction.key() == (BtNameAndType{"checkout", "WEB"}));
        // Holds in every row, with id 42 too: an id in the record does not by itself move a
        // transaction built this way on to REGISTERED or end its pending registration.
        EXPECT_EQ(BusinessTransaction::DISCOVERED, transaction.state());
        EXPECT_TRUE(transaction.registrationPending());
    }
    EXPECT_EQ("_VELANOR_DEFAULT_TX_", BusinessTransaction::getDefaultTransactionName());
}

TEST_F(BusinessTransactionTest, ContainersRegisterOnceTheTransactionIsRegistered) {
    BusinessTransaction transaction(state_, transactionRecord("checkout", "WEB"), true);
    // Creates a container and counts in it before the transaction has an id. Its paths would
    // contain that id, so nothing may wait for registration yet.
    transaction.reportMetrics(BTMetricKey(), 10, 0);
    EXPECT_TRUE(pendingPaths().empty());

    // The update brings the id and the state together, and the container made earlier must now
    // register its metrics without another request.
    transaction.onStateUpdate(registeredRecord("checkout", "WEB", 17), BusinessTransaction::REGISTERED);
    EXPECT_EQ(17, transaction.btId());
    const std::vector<std::string> registered = pendingPaths();
    EXPECT_EQ(7u, registered.size());
    EXPECT_EQ(1, std::count(registered.begin(), registered.end(), kPrefix + "Calls per Minute"));

    BTMetricKey threaded;
    threaded.threadAddId = 3;
    transaction.getOrCreateBTMetrics(threaded);
    // Seven paths for each of the two containers.
    EXPECT_EQ(14u, pendingPaths().size()) << "a container created after registration registers at once";
}

TEST_F(BusinessTransactionTest, RequestsReportCallsStatusAndOneErrorAtMost) {
    BusinessTransaction transaction(state_, registeredRecord("checkout", "WEB", 17), false);
    // The record already has id 17, but the state is set separately; without it the containers
    // would not register their paths.
    transaction.setState(BusinessTransaction::REGISTERED);
    transaction.calculateThresholds();  // the defaults: slow above 300 ms
    // 350 ms is above the slow threshold of 300 ms, and the three errors of this one request count
    // as one. The second request adds a normal call without error.
    transaction.reportMetrics(BTMetricKey(), 350, 3);
    transaction.reportMetrics(BTMetricKey(), 50, 0);

    const auto values = rollupAll(transaction);
    EXPECT_EQ(test::uploadedTotal(2), values.at(kPrefix + "Calls per Minute"));
    EXPECT_EQ(test::uploadedTotal(1), values.at(kPrefix + "Errors per Minute"));
    EXPECT_EQ(test::uploadedTotal(1), values.at(kPrefix + "Number of Slow Calls"));
    // Sum 350 + 50 = 400 over 2 calls, then minimum 50, maximum 350 and the latest value 50.
    EXPECT_EQ((test::UploadedMetric{400, 2, 50, 350, 50}), values.at(kPrefix + "Average Response Time (ms)"));
}

TEST_F(BusinessTransactionTest, CallsFromOtherApplicationsAlsoCountAsOwnCalls) {
    BusinessTransaction transaction(state_, registeredRecord("checkout", "WEB", 17), false);
    transaction.setState(BusinessTransaction::REGISTERED);
    // The component comes first and the application second, as the federated row's path shows:
    // ExApp:11 and ExComp:12.
    transaction.setExternalIds(12, 11);
    struct Case {
        std::string name;
        bool crossApp;
        bool federated;
        std::string ownPrefix;
    };
    // A call from outside is filed under its origin, and its chain has no destination. A call
    // inside the application names both ends, from component 8 to component 5.
    const std::vector<Case> cases = {
        {"cross-application", true, false, "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:App:9|From:8|"},
        {"federated", false, true, "BTM|BTs|BT:17|Component:5|Exit Call:HTTP|From:ExApp:11|From:ExComp:12|"},
        {"same application", false, false, "BTM|BTs|BT:17|Component:8|Exit Call:HTTP|To:5|Component:5|"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BTMetricKey key;
        // Set in all rows, though it shows up just in the cross-application path; the federated
        // path uses the external ids instead.
        key.upstreamAppId = 9;
        key.isContinuing = true;
        key.isCrossApp = c.crossApp;
        key.isFederated = c.federated;
        key.upstreamCallChain = {{"8", c.crossApp || c.federated ? "" : "5", "HTTP", {}}};
        transaction.reportMetrics(key, 20, 1);

        const auto values = rollupAll(transaction);
        EXPECT_EQ(test::uploadedTotal(1), values.at(c.ownPrefix + "Calls per Minute"));
        EXPECT_EQ(test::uploadedTotal(1), values.at(c.ownPrefix + "Errors per Minute"));
        // The rows share one transaction, so the default container still exists in the last row.
        // It got no call there, and a container without new calls yields no values, hence the
        // count of 0.
        EXPECT_EQ(c.crossApp || c.federated ? 1u : 0u, values.count(kPrefix + "Calls per Minute"));
    }
}

TEST_F(BusinessTransactionTest, PercentilesConfiguredEarlierApplyToContainersCreatedLater) {
    BusinessTransaction transaction(state_, registeredRecord("checkout", "WEB", 17), false);
    transaction.setState(BusinessTransaction::REGISTERED);
    // This container exists before the percentiles are configured, the one below is made
    // afterwards; both must end up with the same set.
    transaction.getOrCreateBTMetrics(BTMetricKey());
    BTRequestThresholds thresholds;
    thresholds.mutable_percentileconfig()->set_enabled(true);
    thresholds.mutable_percentileconfig()->add_percentilevalues(50.0f);
    // Must replace the percentiles of existing containers and also be remembered for those still
    // to come.
    transaction.updateThresholds(thresholds);

    BTMetricKey later;
    later.threadAddId = 3;
    transaction.getOrCreateBTMetrics(later);
    const std::vector<std::string> paths = pendingPaths();
    for (const std::string& prefix : {kPrefix, std::string("BTM|BTs|BT:17|Component:5|Th:3|")}) {
        SCOPED_TRACE(prefix);
        EXPECT_EQ(1, std::count(paths.begin(), paths.end(), prefix + "50th Percentile Response Time (ms)"));
        // The configured list replaces the default percentile instead of adding to it.
        EXPECT_EQ(0, std::count(paths.begin(), paths.end(), prefix + k95th));
    }
    EXPECT_TRUE(state_.capturedLog().contains(
        "BT checkout will use thresholds percentileConfig { enabled: true percentileValues: 50 }"));
}

TEST_F(BusinessTransactionTest, ThresholdsClassifyTheTransactionsRequests) {
    BusinessTransaction transaction(state_, transactionRecord("checkout", "WEB"), true);
    // Without calculated thresholds even 5000000 ms is normal: a slow threshold of 0 means that
    // none is set, not that everything above 0 is slow.
    EXPECT_EQ(BusinessTransactionRuntime::NORMAL, transaction.getTransactionRuntimeStatus(5000000));
    EXPECT_EQ(0, transaction.slowThreshold());

    // The two samples average 200 ms, and the slow threshold calculated from them comes out at
    // 400.
    transaction.reportAverageAggregatorMetrics(100);
    transaction.reportAverageAggregatorMetrics(300);
    transaction.calculateThresholds();
    EXPECT_EQ(400, transaction.slowThreshold());
    // The threshold itself still counts as normal; slow begins one millisecond above it.
    EXPECT_STREQ("NORMAL", transaction.getTransactionRuntimeStatusText(400));
    EXPECT_STREQ("SLOW", transaction.getTransactionRuntimeStatusText(401));
    EXPECT_STREQ("VERY_SLOW", transaction.getTransactionRuntimeStatusText(801));
    EXPECT_STREQ("STALL", transaction.getTransactionRuntimeStatusText(1800001));
}

// Every thread ending a request of the transaction classifies it, adds its sample and finds
// the container of no origin without the transaction's mutex, while the minute's update and
// the controller change the thresholds: the first requests, racing, make one container, and
// it counts every request.
TEST_F(BusinessTransactionTest, RequestsEndingOnManyThreadsCountOnceInOneContainer) {
    constexpr int kThreads = 8;
    constexpr int kRequestsPerThread = 200;
    // Thread 0 changes the thresholds, which leaves seven threads that report requests.
    constexpr std::int64_t kReporters = kThreads - 1;
    BusinessTransaction transaction(state_, registeredRecord("checkout", "WEB", 17), false);
    transaction.setState(BusinessTransaction::REGISTERED);
    // Tells thread 0 when to stop, so the thresholds keep changing for as long as any reporter is
    // running.
    std::atomic<int> reportersLeft{kThreads - 1};
    std::vector<const metrics::BTMetrics*> found(kThreads, nullptr);
    test::runConcurrently(kThreads, [&](int thread) {
        if (thread == 0) {
            // The body comes before the check, so the thresholds are changed at least once even if
            // the reporters finish first.
            do {
                transaction.calculateThresholds();
                transaction.updateThresholds(BTRequestThresholds());
                EXPECT_GE(transaction.averageResponseTime(), 0.0);
            } while (reportersLeft.load() != 0);
            return;
        }
        for (int i = 0; i < kRequestsPerThread; ++i) {
            // Times cycle through 10 to 14 ms, so every request is expected to be normal whatever
            // thresholds thread 0 has just calculated.
            const std::int64_t time = 10 + i % 5;
            EXPECT_EQ(BusinessTransactionRuntime::NORMAL, transaction.reportAverageAggregatorMetrics(time));
            transaction.reportMetrics(BTMetricKey(), time, 0);
        }
        // Each reporter writes its own slot, so the vector needs no lock; the slots are read after
        // the concurrent run is over.
        found[thread] = &transaction.getOrCreateBTMetrics(BTMetricKey());
        // Must be reached on every reporter's way out, or thread 0 would loop for ever.
        --reportersLeft;
    });
    // Slot 0 stays null because thread 0 reports nothing, so slot 1 is what the others are
    // compared with.
    for (int thread = 2; thread < kThreads; ++thread) {
        EXPECT_EQ(found[1], found[thread]);
    }
    std::list<metrics::MetricContainer*> containers;
    transaction.collectMetricContainers(containers);
    EXPECT_EQ(1u, containers.size());
    const auto values = rollupAll(transaction);
    // 7 * 200 = 1400 calls. The percentile metric below must have received the same number of
    // samples, so no update was lost on either path.
    EXPECT_EQ(test::uploadedTotal(kReporters * kRequestsPerThread), values.at(kPrefix + "Calls per Minute"));
    EXPECT_EQ(kReporters * kRequestsPerThread, values.at(kPrefix + k95th).count);
}

TEST_F(BusinessTransactionTest, DevModeFollowsTheListedNodesAndLogsOnlyChanges) {
    BusinessTransaction transaction(state_, registeredRecord("checkout", "WEB", 17), false);
    google::protobuf::RepeatedField<std::int64_t> nodes;
    // Drops whatever constructing the transaction logged, so that the exact list of messages can
    // be compared below.
    state_.capturedLog().clear();
    // The second argument is the node asked about; dev mode is on while the list contains it.
    transaction.updateDevMode(nodes, 4);
    EXPECT_FALSE(transaction.isDevModeEnabled());
    EXPECT_TRUE(state_.capturedLog().messages().empty());

    nodes.Add(3);
    nodes.Add(4);
    transaction.updateDevMode(nodes, 4);
    EXPECT_TRUE(transaction.isDevModeEnabled());
    // Repeating the same answer must log nothing. Node 5 is not in the list, so the next call
    // turns dev mode off again.
    transaction.updateDevMode(nodes, 4);
    transaction.updateDevMode(nodes, 5);
    EXPECT_FALSE(transaction.isDevModeEnabled());
    EXPECT_EQ((std::vector<std::string>{"Dev mode for btID 17 changed from 0 to 1",
                                        "Dev mode for btID 17 changed from 1 to 0"}),
              state_.capturedLog().messages());

    google::protobuf::RepeatedField<std::int64_t> gatherers;
    // Added out of numerical order to show that the ids are kept as listed and not sorted.
    gatherers.Add(7);
    gatherers.Add(2);
    transaction.updateDataGathererIds(gatherers);
    EXPECT_EQ((std::vector<std::int64_t>{7, 2}), transaction.dataGathererIds());
    // An empty list clears the earlier ids; it does not mean that they stay unchanged.
    transaction.updateDataGathererIds(google::protobuf::RepeatedField<std::int64_t>());
    EXPECT_TRUE(transaction.dataGathererIds().empty());
}

}  // namespace
}  // namespace agent
}  // namespace vln
