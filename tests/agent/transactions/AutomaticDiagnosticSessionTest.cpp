// The minute's aggregation of a transaction's runtime statistics: an automatic diagnostic
// session for a transaction whose last minute was slow or failing enough, its event and its
// line, the quiet time after it, and the minute roll of the snapshot counters.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <locale>
#include <memory>
#include <string>

#include "AppAgentConfigRequest.pb.h"
#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "TransactionMonitor.pb.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/SnapshotOverflowHandler.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/snapshots/SnapshotInfo.h"
#include "agent/transactions/BTMetrics.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/registry/BusinessTransactionRegistry.h"
#include "tests/support/GlobalLocale.h"
#include "tests/support/TestAppAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

// 6 of 14 is 42.8571% at six significant digits. The same text is expected both as the log line
// and as the summary of the event.
constexpr char kSlowLine[] =
    "Starting diagnostic session for Business Transaction Checkout as 42.8571% (>10%) of transactions in the "
    "last minute were slow";

// A tier whose registered transaction "Checkout" (id 7) collects automatic sessions: above 10%
// slow or 50% failed requests, 3 snapshots a minute for 5 minutes.
class Tier {
public:
    // The listed record goes through onTransactionConfig and the transaction is then fetched by
    // its id. The flag changes only the switch; the thresholds and counts are installed either
    // way, so a test with collection off differs in nothing else.
    explicit Tier(bool automaticCollection = true) {
        BusinessTransactionRegistry::DTOList listed;
        auto record = test::registeredRecord("Checkout", "WEB", 7);
        record->set_componentid(test::TestAppAgentState::kTierId);
        *listed.Add() = *record;
        BusinessTransactionRegistry::ListUpdate update;
        registry().onTransactionConfig(listed, update);
        transaction = registry().getRegisteredBusinessTransaction(7);
        SnapshotPolicy::CollectionPolicy policy;
        policy.set_automaticcollectionenabled(automaticCollection);
        policy.set_automaticslowvolumepercentagethreshold(10);
        policy.set_automaticerrorvolumepercentagethreshold(50);
        policy.set_numberofsnapshotstocollectonslaviolation(3);
        policy.set_onslaviolationsnapshotcollectiondurationinminutes(5);
        transaction->snapshotInfo().policy().updatePolicy(policy);
    }

    // Requests of this minute, the first ones slow and the first ones failed.
    void requests(int count, int slow, int failed) {
        // Both marks count from the first request, so they overlap: requests(10, 10, 6) gives six
        // that are slow and failed and four that are only slow. The speed class is passed in and
        // does not follow from the 100.
        metrics::BTMetrics& container = transaction->getOrCreateBTMetrics(BTMetricKey());
        for (int i = 0; i < count; ++i) {
            container.reportRequest(100,
                                    i < slow ? BusinessTransactionRuntime::SLOW : BusinessTransactionRuntime::NORMAL,
                                    i < failed, false);
        }
    }
    com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData events() {
        com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData body;
        // The two calls together stand for one completed report. The next call then returns just
        // what was raised since, which the first test relies on when it expects 0 events.
        state->eventRegistry->reportEvents(body);
        state->eventRegistry->onEventsReported();
        return body;
    }
    BusinessTransactionRegistry& registry() { return *state->businessTransactionRegistry; }
    test::CapturingLogger& log() { return state->capturedLog(); }
    // Lines at INFO that read exactly so (the event registry repeats the text in lines of its own).
    std::size_t infoLines(const std::string& text) const {
        std::size_t count = 0;
        for (const auto& line : state->capturedLog().lines()) {
            count += line.level == LogLevel::INFO && line.message == text ? 1 : 0;
        }
        return count;
    }

    // Initialised before the constructor body runs, which already uses it through registry().
    // Being declared before transaction, it is also destroyed after that handle.
    std::shared_ptr<test::TestAppAgentState> state = std::make_shared<test::TestAppAgentState>();
    std::shared_ptr<BusinessTransaction> transaction;
};

TEST(AutomaticDiagnosticSessionTest, ASlowMinuteStartsASessionWithItsLineAndEventWhateverTheLocale) {
    // Under this locale a number streamed without care would come out as 42,8571. It is put in
    // place before the Tier exists, so all that the test sets up runs under it.
    const test::GlobalLocale decimalComma(
        std::locale(std::locale::classic(), new test::DecimalCommaAndDottedThousands));
    Tier tier;
    // The controller's clock is 3 s ahead of the local one.
    velanor::pb::Agent::EventDataResponse answer;
    answer.set_controllertimestamp(tier.state->clock.wallMillis() + 3000);
    tier.state->session->updateTimeSkew(answer, tier.state->delegate());
    // 6 of 14 requests slow: 42.8571%, at least the minimum load of 10 calls.
    tier.requests(14, 6, 0);
    tier.registry().aggregateRuntimeStatistics();

    EXPECT_EQ(tier.infoLines(kSlowLine), 1u);
    const SnapshotInfo& info = tier.transaction->snapshotInfo();
    EXPECT_EQ(info.sessionType(), SnapshotInfo::AUTOMATIC);
    EXPECT_FALSE(info.sessionGuid().empty());
    // The session keeps the same sentence without its opening words, so it starts at the
    // transaction's name.
    EXPECT_EQ(info.getDiagnosticSessionSummaryMessage(),
              "Checkout as 42.8571% (>10%) of transactions in the last minute were slow");

    const auto body = tier.events();
    ASSERT_EQ(body.agentedlist_size(), 1);
    const auto& event = body.agentedlist(0);
    EXPECT_EQ(event.summary(), kSlowLine);
    EXPECT_EQ(event.type(), "DIAGNOSTIC_SESSION");
    EXPECT_EQ(event.notificationseverity(), "WARN");
    EXPECT_EQ(event.subtype(), "SLOW_DIAGNOSTIC_SESSION");
    // Ties the event to the session that was just started and not merely to the transaction.
    EXPECT_EQ(event.guid(), info.sessionGuid());
    // Adding the skew twice would put the event 6000 ms ahead of the local clock, and leaving it
    // out would put it at the local time.
    EXPECT_EQ(event.timestamp(), tier.state->clock.wallMillis() + 3000) << "the skew counted once";

    // The next minute the session runs, and after it the quiet time keeps a new one back.
    tier.registry().aggregateRuntimeStatistics();
    EXPECT_EQ(
        tier.log().count("Skip automatic diagnostic session as session " + info.sessionGuid() + " is in progress"), 1u);
    EXPECT_EQ(tier.events().agentedlist_size(), 0);
}

TEST(AutomaticDiagnosticSessionTest, AFailingMinuteStartsAnErrorSessionInPlaceOfTheSlowOne) {
    Tier tier;
    // Ten requests just reach the minimum load. All are slow and six failed, so in the same minute
    // 100% is above the slow limit of 10% and 60% is above the error limit of 50%.
    tier.requests(10, 10, 6);
    tier.registry().aggregateRuntimeStatistics();
    // Both starts are logged, but the error session takes the place of the slow one: the summary
    // message and the only event belong to the error.
    EXPECT_EQ(tier.infoLines("Starting diagnostic session for Business Transaction Checkout as 100% (>10%) of "
                             "transactions in the last minute were slow"),
              1u);
    EXPECT_EQ(tier.infoLines("Starting diagnostic session for Business Transaction Checkout as 60% (>50%) of "
                             "transactions in the last minute had errors"),
              1u);
    EXPECT_EQ(tier.transaction->snapshotInfo().getDiagnosticSessionSummaryMessage(),
              "Checkout as 60% (>50%) of transactions in the last minute had errors");
    const auto body = tier.events();
    ASSERT_EQ(body.agentedlist_size(), 1);
    EXPECT_EQ(body.agentedlist(0).subtype(), "ERROR_DIAGNOSTIC_SESSION");
}

TEST(AutomaticDiagnosticSessionTest, NoSessionUnderTheMinimumLoadAtTheThresholdsOrWithoutAutomaticCollection) {
    struct Case {
        const char* what;
        bool automaticCollection;
        int count, slow, failed;
        const char* line;
    };
    // Nine requests miss the minimum load of 10 by one, although all of them are slow and failed.
    // In the second case 1 of 10 is exactly 10% and 5 of 10 exactly 50%: a share has to be above
    // its threshold, and reaching it is not enough.
    const Case cases[] = {
        {"under the minimum load", true, 9, 9, 9,
         "Skip automatic debug session for Checkout as load was under minimum limit"},
        {"at the thresholds", true, 10, 1, 5, nullptr},
        {"automatic collection off", false, 10, 10, 10, "Automatic collection disabled for business transaction"},
    };
    for (const Case& c : cases) {
        // Each case gets a new Tier, because the log counts below cover everything written since
        // the Tier was made.
        Tier tier(c.automaticCollection);
        tier.requests(c.count, c.slow, c.failed);
        tier.registry().aggregateRuntimeStatistics();
        EXPECT_EQ(tier.transaction->snapshotInfo().sessionType(), SnapshotInfo::NONE) << c.what;
        EXPECT_EQ(tier.events().agentedlist_size(), 0) << c.what;
        EXPECT_EQ(tier.log().count("Starting diagnostic session"), 0u) << c.what;
        // A null line means the case names no line to look for. At the thresholds the test checks
        // only that no session, event or starting line appears.
        if (c.line != nullptr) {
            EXPECT_EQ(tier.log().count(c.line), 1u) << c.what;
        }
    }
}

TEST(AutomaticDiagnosticSessionTest, TheMinuteRollFreesTheErrorSnapshotsOfRegisteredRemoteAndDiscoveredTransactions) {
    Tier tier;
    BusinessTransactionRegistry& registry = tier.registry();
    const auto discovered = registry.getOrCreateBusinessTransaction({"Search", "WEB"}, true);
    // Id 8 is not in the list the Tier installed, yet the lookup must return a usable transaction,
    // because it is dereferenced below.
    const auto remote = registry.getRegisteredBusinessTransaction(8);
    RepeatedLineLimit& lines = registry.snapshotOverflowHandler().transactionQuotaLines();
    for (const auto& each : {tier.transaction, discovered, remote}) {
        // Each transaction may start two error snapshots in a minute, and the third try is
        // refused. Using up the quota first is what gives the check after the roll its meaning.
        ASSERT_TRUE(each->snapshotInfo().startErrorSnapshot(lines));
        ASSERT_TRUE(each->snapshotInfo().startErrorSnapshot(lines));
        ASSERT_FALSE(each->snapshotInfo().startErrorSnapshot(lines));
    }

    // This one call has to reach all three kinds of transaction. For one that it missed, the next
    // start would be refused just like the third try above.
    registry.aggregateRuntimeStatistics();
    for (const auto& each : {tier.transaction, discovered, remote}) {
        EXPECT_TRUE(each->snapshotInfo().startErrorSnapshot(lines)) << each->name();
    }
}

}  // namespace
}  // namespace agent
}  // namespace vln
