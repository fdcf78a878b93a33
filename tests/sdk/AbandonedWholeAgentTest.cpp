// Transactions the application begins and never ends, through the C interface of the whole
// agent on manual time: their purge does not hold up the configuration polls and uploads, and
// a term lets the ones still open go without ending them one by one.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "agent/core/RepeatedLineLimit.h"
#include "agent/transactions/context/BusinessTransactionContext.h"
#include "agent/transactions/registry/BTPurgeChecker.h"
#include "sdk/CallBoundary.h"
#include "sdk/Context.h"
#include "sdk/IAgent.h"
#include "tests/sdk/WholeAgentFixture.h"
#include "tests/support/ManualClock.h"
#include "velanor.h"

namespace vln {
namespace {

using namespace test;

const char* const kAbandonedBackend = "orders-db";
const char* const kPurgeLine = "Purge BT context ";
// The host's own trace of each drop the purge asks of it.
const char* const kHostDropLine = "Called dropBusinessTransaction";
const char* const kCoreStopLine = "Stopping transaction ";
const char* const kUnknownContextLine = "Passing invalid transaction context ";
const char* const kRequestTrace = " controller request\n";

// The agent's logger here: each purged transaction takes the agent's manual time, as a drop takes
// the host's, so that a large purge lasts long enough for polls and uploads to fall due; and the
// lines stay with the test when the agent, which owns its logger, is gone. It keeps the host's
// traces of its calls, which tell each drop, as the purge's own line comes only a few times a
// minute.
class AbandonedLogger : public ExchangeLogger {
public:
    AbandonedLogger(ManualClock& clock, std::vector<std::string>& kept) : clock_(clock), kept_(kept) {}
    ~AbandonedLogger() override { kept_ = messages(); }

    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override {
        return (level == agent::LogLevel::TRACE && channel == sdk::defaultChannelName) ||
               ExchangeLogger::shouldLog(channel, component, level);
    }

    void log(const std::string& channel, const std::string& component, agent::LogLevel level,
             const std::string& message) const override {
        ExchangeLogger::log(channel, component, level, message);
        if (message.rfind(kHostDropLine, 0) == 0) {
            clock_.advance(kDropTime);
        }
    }

    static constexpr std::chrono::milliseconds kDropTime{50};

private:
    ManualClock& clock_;
    std::vector<std::string>& kept_;
};

class AbandonedWholeAgentTest : public WholeAgentTest {
protected:
    void SetUp() override {
        WholeAgentTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(start());
        vln_backend_declare("DB", kAbandonedBackend);
        vln_backend_set_identifying_property(kAbandonedBackend, "HOST", "db1");
        ASSERT_EQ(vln_backend_add(kAbandonedBackend), 0);
    }

    std::unique_ptr<WaitingLogger> makeAgentLogger() override {
        auto logger = std::make_unique<AbandonedLogger>(time_.clock(), keptLines_);
        exchanges_ = logger.get();
        return logger;
    }

    // Transactions begun with one exit call each and never ended.
    std::vector<vln_bt_handle> abandon(std::size_t count) {
        std::vector<vln_bt_handle> transactions;
        for (std::size_t i = 0; i < count; ++i) {
            vln_bt_handle bt = vln_bt_begin("checkout", nullptr);
            EXPECT_NE(bt, nullptr);
            EXPECT_NE(vln_exitcall_begin(bt, kAbandonedBackend), nullptr);
            transactions.push_back(bt);
        }
        return transactions;
    }

    static bool holds(vln_bt_handle bt) {
        sdk::IAgent* agent = sdk::getGlobalContext().getDefaultAgent();
        return agent != nullptr && agent->hasBusinessTransaction(bt);
    }

    std::vector<std::string> keptLines_;
};

TEST_F(AbandonedWholeAgentTest, ALargePurgeLetsThePollsRunBetweenItsPasses) {
    using PurgeChecker = agent::BTPurgeChecker<agent::BusinessTransactionContext>;
    // Three passes' worth, 125 s of the agent's time: without passes the purge would hold the
    // scheduler thread for all of it, and the poll of minute 6 would wait for its end.
    const std::size_t count = 2 * PurgeChecker::kPassBound + PurgeChecker::kPassBound / 2;
    const std::vector<vln_bt_handle> transactions = abandon(count);

    ASSERT_TRUE(passTo(std::chrono::seconds(300)));
    EXPECT_TRUE(holds(transactions.front()));
    ASSERT_TRUE(passTo(std::chrono::seconds(480)));
    for (vln_bt_handle bt : {transactions.front(), transactions[count / 2], transactions.back()}) {
        EXPECT_FALSE(holds(bt));
    }

    const std::vector<std::string> lines = exchanges_->messages();
    std::vector<std::size_t> purges;
    std::vector<std::size_t> polls;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind(kHostDropLine, 0) == 0) {
            purges.push_back(i);
        } else if (lines[i].find(kRequestTrace) != std::string::npos &&
                   lines[i].find(kConfigPath) != std::string::npos) {
            polls.push_back(i);
        }
    }
    ASSERT_EQ(count, purges.size());
    std::size_t pollsDuringPurge = 0;
    for (std::size_t poll : polls) {
        pollsDuringPurge += poll > purges.front() && poll < purges.back() ? 1 : 0;
    }
    EXPECT_GE(pollsDuringPurge, 1u) << "a configuration poll fell due while the purge went on";
    const auto purgeLines = std::count_if(lines.begin(), lines.end(),
                                          [](const std::string& line) { return line.rfind(kPurgeLine, 0) == 0; });
    // The purge lasts a little over two minutes, so it touches at most four.
    EXPECT_LE(purgeLines, 4 * static_cast<std::ptrdiff_t>(agent::RepeatedLineLimit::kDefaultLinesPerMinute))
        << "the purge logs a few of its drops a minute, not each";
}

TEST_F(AbandonedWholeAgentTest, TermLetsOpenTransactionsGoWithoutEndingThemInTheCore) {
    const std::vector<vln_bt_handle> open = abandon(3);
    vln_bt_handle ended = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(ended, nullptr);
    vln_bt_end(ended);
    ASSERT_EQ(exchanges_->count(kCoreStopLine), 1u);
    // Ended by the application while its exit call runs: the core holds it by the call alone.
    vln_bt_handle waiting = vln_bt_begin("checkout", nullptr);
    ASSERT_NE(vln_exitcall_begin(waiting, kAbandonedBackend), nullptr);
    vln_bt_end(waiting);

    vln_sdk_term();
    EXPECT_FALSE(keptLines_.empty()) << "the agent is gone with its logger";
    const auto linesStarting = [this](const char* start) {
        return std::count_if(keptLines_.begin(), keptLines_.end(),
                             [start](const std::string& line) { return line.rfind(start, 0) == 0; });
    };
    EXPECT_EQ(linesStarting(kCoreStopLine), 1) << "nothing of an open transaction would reach the controller now";
    // Each leaves the core with its handle, which still holds its context then.
    EXPECT_EQ(linesStarting(kUnknownContextLine), 0);
}

}  // namespace
}  // namespace vln
