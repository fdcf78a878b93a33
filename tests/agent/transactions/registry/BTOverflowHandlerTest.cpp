/*
 * Checks what becomes of transactions refused at the limit. The handler runs them under one
 * default transaction, counts them by name and turns the counts into an event at each report,
 * while the transaction logger keeps its own names and loads for the log. Tests feed both, move
 * the manual clock, trigger the report and then read events and log lines from the agent state. A
 * report empties the event counts but not the logger's loads, and takeEvents() removes what it
 * returns.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppAgentEventData.pb.h"
#include "ProtocolBufferPayload.pb.h"
#include "ProtocolBufferPrimitives.pb.h"
#include "agent/core/EventRegistry.h"
#include "agent/core/OverflowReporter.h"
#include "agent/core/Utf8String.h"
#include "agent/transactions/BtNameAndType.h"
#include "agent/transactions/BusinessTransaction.h"
#include "agent/transactions/registry/BTOverflowHandler.h"
#include "agent/transactions/registry/BusinessTransactionLogger.h"
#include "tests/support/TestAgentState.h"
#include "tests/support/TransactionRecords.h"

namespace vln {
namespace agent {
namespace {

using test::TestAgentState;

// In milliseconds, the unit of the event's timestamps.
constexpr std::int64_t kMinute = 60000;

// Each detail of the event: name -> "type;count".
std::map<std::string, std::string> detailsOf(const com::orrisant::ee::dto::pb::AgentEventData& event) {
    // Each value is itself a serialised message and must be parsed before its text, such as WEB;3,
    // can be compared.
    std::map<std::string, std::string> details;
    for (const auto& entry : event.eventdetails().entry()) {
        com::orrisant::ee::rest::controller::proto::request::StringPB value;
        EXPECT_TRUE(value.ParseFromString(entry.value()));
        details[entry.key()] = value.entry();
    }
    return details;
}

// A handler registered with the state's reporter, as the transaction registry registers it,
// over a default transaction that the registry would create on first need.
class BTOverflowHandlerTest : public ::testing::Test {
protected:
    // The key is noted before the check for an existing transaction, so the size of the list
    // counts requests, not creations. Only the first key shapes the transaction; later ones get
    // the same object.
    std::shared_ptr<BusinessTransaction> defaultTransaction(const BtNameAndType& key) {
        requestedKeys_.push_back(key);
        if (!default_) {
            default_ = std::make_shared<BusinessTransaction>(
                state_, test::transactionRecord(key.name, key.entryPointType), true);
        }
        return default_;
    }

    // Keeps the order of logging and leaves out other levels, so tests can compare exact lines and
    // counts.
    std::vector<std::string> infoLines() {
        std::vector<std::string> lines;
        for (const auto& line : state_.capturedLog().lines()) {
            if (line.level == LogLevel::INFO) {
                lines.push_back(line.message);
            }
        }
        return lines;
    }

    // Must stay the first member, since the logger and the handler are built from it.
    TestAgentState state_;
    BusinessTransactionLogger transactionLogger_{state_.logger};
    std::shared_ptr<BusinessTransaction> default_;
    std::vector<BtNameAndType> requestedKeys_;
    // The reporter makes the handler and hands back a reference, so reportOverflows() reaches it
    // with no further step. The callback uses the two members above through this, and must not be
    // called once the fixture is gone.
    BTOverflowHandler& handler_ = state_.overflowReporter->registerOverflowHandler<BTOverflowHandler>(
        state_, "WEB", transactionLogger_, [this](const BtNameAndType& key) { return defaultTransaction(key); });
};

TEST_F(BTOverflowHandlerTest, RefusalsRunUnderTheDefaultTransactionAndBecomeOneEventAMinute) {
    const std::shared_ptr<BusinessTransaction> first = handler_.notifyOverflow({"checkout", "WEB"});
    state_.manualClock().advance(std::chrono::seconds(20));
    EXPECT_EQ(first, handler_.notifyOverflow({"checkout", "WEB"}));
    EXPECT_EQ(first, handler_.notifyOverflow({"checkout", "WEB"}));
    EXPECT_EQ(first, handler_.notifyOverflow({"report", "POCO"}));
    // The default has a name of its own; the refused names live on in the counts and the log.
    EXPECT_TRUE(first->key() == (BtNameAndType{"_VELANOR_DEFAULT_TX_", "WEB"}));
    // The handler asks for the default transaction at each refusal: four refusals, four requests,
    // one object.
    EXPECT_EQ(4u, requestedKeys_.size());
    EXPECT_TRUE(state_.capturedLog().contains("Overflow unmonitored transaction [checkout], count [3]"));
    EXPECT_TRUE(state_.capturedLog().contains("Overflow unmonitored transaction [report], count [1]"));

    // Set after the handler began its window, so it changes only the end. With 20 and 40 seconds
    // passed, the event runs from kStart to kStart + 60000 + 5000.
    state_.setTimeSkew(5000);
    state_.manualClock().advance(std::chrono::seconds(40));
    state_.overflowReporter->reportOverflows();
    const auto events = state_.takeEvents();
    ASSERT_EQ(1u, events.size());
    const auto& event = events[0];
    EXPECT_EQ("AGENT_DIAGNOSTICS", event.type());
    EXPECT_EQ("WARN", event.notificationseverity());
    EXPECT_EQ("OVERFLOW_BT", event.summary());
    EXPECT_EQ("OVERFLOW_BT", event.subtype());
    EXPECT_EQ(TestAgentState::kStart, event.timestamp()) << "the minute since the handler began, as it began";
    EXPECT_EQ(TestAgentState::kStart + kMinute + 5000, event.endtime());
    EXPECT_EQ((std::map<std::string, std::string>{{"checkout", "WEB;3"}, {"report", "POCO;1"}}), detailsOf(event));

    state_.manualClock().advance(std::chrono::minutes(1));
    state_.overflowReporter->reportOverflows();
    EXPECT_TRUE(state_.takeEvents().empty()) << "the counts start afresh";
}

TEST_F(BTOverflowHandlerTest, BeyondFiftyKeysEveryRefusalCountsUnderOneName) {
    for (int i = 1; i <= 50; ++i) {
        handler_.notifyOverflow({"bt" + std::to_string(i), "POCO"});
    }
    // Fifty names are now counted singly. A new name no longer gets an entry, and after it even
    // bt1, which has one, goes to the collective entry: that one reaches 2 while bt1 stays at 1.
    handler_.notifyOverflow({"bt51", "POCO"});
    handler_.notifyOverflow({"bt1", "POCO"});
    state_.overflowReporter->reportOverflows();

    const auto events = state_.takeEvents();
    ASSERT_EQ(1u, events.size());
    const auto details = detailsOf(events[0]);
    // Fifty single names and the collective entry.
    EXPECT_EQ(51u, details.size());
    EXPECT_EQ("POCO;1", details.at("bt1"));
    EXPECT_EQ("POCO;1", details.at("bt50"));
    EXPECT_EQ(0u, details.count("bt51"));
    // The collective entry carries the handler's type, WEB, although the refused transactions were
    // POCO.
    EXPECT_EQ("WEB;2", details.at("Overflow Limit Reached"));
}

TEST_F(BTOverflowHandlerTest, AQuietMinuteOnlyMovesTheWindow) {
    state_.manualClock().advance(std::chrono::minutes(1));
    // Cleared so that the next check sees only what the report itself logs.
    state_.capturedLog().clear();
    state_.overflowReporter->reportOverflows();
    EXPECT_TRUE(state_.capturedLog().messages().empty());
    EXPECT_TRUE(state_.takeEvents().empty());

    handler_.notifyOverflow({"checkout", "WEB"});
    state_.manualClock().advance(std::chrono::minutes(1));
    state_.overflowReporter->reportOverflows();
    const auto events = state_.takeEvents();
    ASSERT_EQ(1u, events.size());
    // The report without counts still moved the start of the window, so this event begins at
    // kStart + 60000 and not at kStart.
    EXPECT_EQ(TestAgentState::kStart + kMinute, events[0].timestamp());
}

TEST_F(BTOverflowHandlerTest, ARefusedEventLosesTheCountsButTheLogKeepsTheNames) {
    // A separate state whose second argument leaves room for a single event, which the CUSTOM
    // event below takes up.
    TestAgentState state(LogLevel::TRACE, 1);
    BusinessTransactionLogger transactionLogger(state.logger);
    // Built directly and not registered with a reporter, so the test calls reportOverflow()
    // itself. The default transaction still comes from the fixture.
    BTOverflowHandler handler(state, "WEB", transactionLogger,
                              [this](const BtNameAndType& key) { return defaultTransaction(key); });
    ASSERT_TRUE(state.eventRegistry->addEvent<false>(velanor::pb::Agent::INFO, "CUSTOM", "fills the window"));
    // Log and event are fed separately: this call raises the load in the log, and notifyOverflow()
    // raises the count for the event.
    transactionLogger.logDroppedTransaction({"checkout", "WEB"});
    handler.notifyOverflow({"checkout", "WEB"});

    handler.reportOverflow();
    EXPECT_TRUE(state.capturedLog().contains("Dropped Business transaction name [checkout] load [1]"));
    EXPECT_EQ(1u, state.takeEvents().size()) << "only the event that filled the window";
    // The counts went with the refused event, so there is nothing left to send a second time.
    handler.reportOverflow();
    EXPECT_TRUE(state.takeEvents().empty());
}

TEST_F(BTOverflowHandlerTest, ANameCutToItsLimitIsReportedWhole) {
    // The last character takes two bytes in UTF-8, which makes 201 bytes in all. The cut must drop
    // both of them and leave 199, because the first byte alone would not be valid UTF-8.
    const std::string name = std::string(199, 'n') + "\xC3\xA9";
    const std::string cut = getValidBTName(name, state_.logger);
    handler_.notifyOverflow({cut, "WEB"});
    state_.overflowReporter->reportOverflows();

    const auto events = state_.takeEvents();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ((std::map<std::string, std::string>{{std::string(199, 'n'), "WEB;1"}}), detailsOf(events[0]));
    // No exception was logged on the way from the cut name to the event.
    EXPECT_TRUE(state_.capturedLog().exceptions().empty());
}

TEST_F(BTOverflowHandlerTest, TheDroppedTransactionLogListsEachNameOnceAndCumulativeLoadsEachMinute) {
    // With nothing dropped so far, not even the heading is written.
    transactionLogger_.logAllDroppedTransactions();
    EXPECT_TRUE(infoLines().empty());

    // The second call for the same name adds no line; it only raises the load, which appears below
    // as 2.
    transactionLogger_.logDroppedTransaction({"checkout", "WEB"});
    transactionLogger_.logDroppedTransaction({"checkout", "WEB"});
    EXPECT_EQ((std::vector<std::string>{"Business transaction limit reached, only dropped transactions will be logged",
                                        "Business transaction #1 will be dropped. Name=checkout, Type=WEB"}),
              infoLines());

    // Each round drops report once and then runs a report. The log is cleared just before, so only
    // the last round is left to read: a heading and two names. Loads add up across rounds, so
    // report reaches 3, while checkout, last dropped before the loop, stays at 2 and is still
    // listed.
    for (int minute = 0; minute < 3; ++minute) {
        transactionLogger_.logDroppedTransaction({"report", "POCO"});
        handler_.notifyOverflow({"report", "POCO"});
        state_.capturedLog().clear();
        state_.overflowReporter->reportOverflows();
    }
    const std::vector<std::string> lines = infoLines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("Logging all dropped Business transactions", lines[0]);
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Dropped Business transaction name [checkout] load [2]"));
    EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "Dropped Business transaction name [report] load [3]"));
}

TEST_F(BTOverflowHandlerTest, TheDroppedTransactionLogKeepsAtMost201Names) {
    // One name more than the logger keeps: bt201 still gets its line, bt202 does not.
    for (int i = 1; i <= 202; ++i) {
        transactionLogger_.logDroppedTransaction({"bt" + std::to_string(i), "WEB"});
    }
    EXPECT_TRUE(state_.capturedLog().contains("Business transaction #201 will be dropped. Name=bt201, Type=WEB"));
    EXPECT_FALSE(state_.capturedLog().contains("Name=bt202"));
    // A name that is already kept goes on counting when the list is full, so its load rises from 1
    // to 2.
    transactionLogger_.logDroppedTransaction({"bt201", "WEB"});
    state_.capturedLog().clear();
    transactionLogger_.logAllDroppedTransactions();
    // The heading and 201 names.
    EXPECT_EQ(202u, infoLines().size());
    EXPECT_TRUE(state_.capturedLog().contains("Dropped Business transaction name [bt201] load [2]"));
}

}  // namespace
}  // namespace agent
}  // namespace vln
