// The top summary statistics upload sent through the real transport to the controller stand-in,
// and the timed action that decides whether to send it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppAgentTopSummaryStats.pb.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentLock.h"
#include "agent/core/AppAgentState.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/SlotSending.h"
#include "agent/http/TopSummaryStatsRequest.h"
#include "agent/metrics/TopSummaryStatsCollector.h"
#include "tests/agent/http/AppAgentOverLoopback.h"

namespace vln {
namespace test {
namespace {

using agent::AgentLockExclusive;
using velanor::pb::Agent::TopSummaryStatsRequest;
using velanor::pb::Agent::TopSummaryStatsResponse;

constexpr char kTopSummaryPath[] = "/controller/instance/0/topsummarystats_PB_2";
// The controller's clock runs this far ahead of kStart, so an agent clock still at kStart yields a
// skew of 5000.
constexpr std::int64_t kTopSummarySkew = 5000;

// The sender test reads the timestamp back as the skew given to the delegate.
StandInResponse topSummaryAnswer() {
    TopSummaryStatsResponse response;
    response.set_issuccess(true);
    response.set_controllertimestamp(AppAgentStateParts::kStart + kTopSummarySkew);
    return StandInResponse::protobuf(response);
}

// Display name and call count of each item, in the order sent.
std::vector<std::pair<std::string, std::int32_t>> items(const TopSummaryStatsRequest& body) {
    // A vector of pairs rather than a map, so that the order of the items and any duplicate name
    // stay visible to the comparison.
    std::vector<std::pair<std::string, std::int32_t>> result;
    for (const auto& item : body.stats().topsummarystatsitemlist()) {
        result.emplace_back(item.detailstring(), item.count());
    }
    return result;
}

class TopSummaryStats : public TimedSenderOverLoopback<TopSummaryStatsRequest> {
protected:
    TopSummaryStats()
        : TimedSenderOverLoopback(&agent::AppAgent::processAndSendTopSummaryStats,
                                  &agent::http::AppAgentControllerSession::topSummaryStatsSlot) {
        state->agentIdentity->nodeId = 15;
    }

    // A slow HTTP call to a backend of that display name, as transaction stop reports it.
    void reportCall(const std::string& displayName, std::int64_t millis = 75) {
        // Everything but the display name and the duration is constant, so calls reported here can
        // differ in nothing else.
        state->topSummaryStatsCollector->reportCall(std::nullopt, "HTTP", displayName, "305", 1, millis);
    }
};

// Calls reported one by one must leave as merged items in a single upload, with the collector
// empty and the slot free afterwards.
TEST_F(TopSummaryStats, SenderDrainsTheCollectorIntoOneUploadForTheNodeAndTakesTheControllersClock) {
    enable();
    // Two calls with the same name but different durations: they must merge into one item with
    // count 2 rather than stay two items.
    reportCall("payments", 100);
    reportCall("payments", 120);
    reportCall("ledger", 75);
    controller.respond(kTopSummaryPath, topSummaryAnswer());

    const TopSummaryStatsRequest body = send();

    EXPECT_EQ(controller.requests().back().method, "POST");
    EXPECT_EQ(controller.requests().back().path(), kTopSummaryPath);
    EXPECT_EQ(body.nodeid(), 15);
    EXPECT_EQ(items(body), (std::vector<std::pair<std::string, std::int32_t>>{{"payments", 2}, {"ledger", 1}}));
    // The upload takes the data out of the collector, so the next one would not count these calls
    // again.
    EXPECT_EQ(state->topSummaryStatsCollector->exitPointTypeCount(), 0u);
    EXPECT_FALSE(inFlight());
    // Exactly one skew is expected, (kStart + 5000) - kStart = 5000.
    EXPECT_EQ(parts.delegate.skews, std::vector<std::int64_t>{kTopSummarySkew});
    EXPECT_EQ(log->count("Scheduling new top summary stats request"), 1u);
    EXPECT_TRUE(log->contains("Top summary stats request:\n{"));
}

// Sends the request directly through its slot instead of by the timed action, so what goes out
// does not depend on that action's decision to send.
TEST_F(TopSummaryStats, RequestOfAnEmptyCollectorStillCarriesTheStatistics) {
    controller.respond(kTopSummaryPath, topSummaryAnswer());
    const TopSummaryStatsRequest body = exchange<TopSummaryStatsRequest>([&] {
        // Two types share this name: the unqualified one is the protobuf message parsed from the
        // body, the agent::http one is the request object that builds and sends it.
        agent::http::sendInSlot(state->appAgentSession().topSummaryStatsSlot,
                                std::make_shared<agent::http::TopSummaryStatsRequest>(parts.delegate, state), client);
    });
    // In protobuf an unset message field also reads as an empty one, so the zero items below would
    // pass without any statistics; presence has to be checked separately.
    EXPECT_TRUE(body.has_stats());
    EXPECT_EQ(body.stats().topsummarystatsitemlist_size(), 0);
    EXPECT_EQ(body.nodeid(), 15);
}

}  // namespace
}  // namespace test
}  // namespace vln
