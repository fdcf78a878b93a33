// Controller sessions, the connection back-off and the clock skew towards the controller.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "AppAgentMetricData.pb.h"
#include "agent/http/AppAgentControllerSession.h"
#include "agent/http/ConnectionBackoffHelper.h"
#include "tests/agent/http/FrameworkTestSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {
namespace {

using agent::http::AgentControllerSession;
using agent::http::AppAgentControllerSession;
using agent::http::ConnectionBackoffHelper;

// Drives controller sessions and the back-off helper directly, with a manual clock, a recording
// delegate and fake pending requests instead of a network. The skew tests feed one response after
// another into updateTimeSkew, so an expectation depends on the skew that the previous response
// left behind. The exchange tests fill the slots by hand and read the order of aborts and waits
// from one shared event list. The back-off tests count the failures first and poll afterwards,
// because asking isRequestSkipped also moves the skip count on.
velanor::pb::Agent::MetricDataResponse controllerClockAt(std::int64_t timestamp) {
    velanor::pb::Agent::MetricDataResponse response;
    response.set_controllertimestamp(timestamp);
    response.set_issuccess(true);
    return response;
}

TEST(ControllerSession, StartsWithInstanceZeroNoKeyNoSkewAndEmptySlots) {
    CapturingLogger logger;
    AppAgentControllerSession session(logger);

    EXPECT_EQ(session.instanceId, "0");
    EXPECT_EQ(session.accountKey, "");
    EXPECT_EQ(session.controllerVersion, "");
    EXPECT_EQ(session.timeSkew(), 0);
    for (const auto* slot : {&session.configSlot, &session.metricDataSlot, &session.fileUploadSlot}) {
        EXPECT_EQ(slot->request, nullptr);
        EXPECT_FALSE(slot->inFlight());
    }
    // The start value is -1, which stays distinct from a real time stamp of 0.
    for (std::int64_t timestamp : session.sectionTimestamps) {
        EXPECT_EQ(timestamp, -1);
    }
}

// The distance is measured from the skew in force, not from zero. With a skew of 1001, a
// controller 2001 ahead differs by exactly 1000 and is ignored, while 2002 differs by 1001 and is
// adopted.
TEST(ControllerSession, FollowsTheControllerClockOnlyWhenItMovesByMoreThanASecond) {
    const ManualClock clock(kNow);
    AgentControllerSession session(clock);
    RecordingAgentDelegate delegate;
    // The steps run on one session and their order matters: skew is the value expected after the
    // step, given the steps before it.
    struct Step {
        std::int64_t controllerAhead;
        std::int64_t skew;
    } const steps[] = {{1000, 0}, {-1000, 0}, {1001, 1001}, {1001, 1001}, {2001, 1001}, {2002, 2002}, {-5000, -5000}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.controllerAhead);
        session.updateTimeSkew(controllerClockAt(kNow + step.controllerAhead), delegate);
        EXPECT_EQ(session.timeSkew(), step.skew);
    }
    // The delegate hears of changes alone: seven responses give three entries, and the repeated
    // 1001 adds none.
    EXPECT_EQ(delegate.skews, (std::vector<std::int64_t>{1001, 2002, -5000}));
    // The skew is added to the local clock, so a controller that is 5000 behind moves the time
    // stamp back.
    EXPECT_EQ(session.skewAdjustedTimestamp(), 1699999995000);
}

TEST(ControllerSession, AnAbsurdControllerTimestampDoesNotOverflow) {
    const ManualClock clock(kNow);
    AgentControllerSession session(clock);
    RecordingAgentDelegate delegate;

    // Subtracting the positive local clock from INT64_MIN would leave the 64-bit range, which is
    // undefined for signed integers. The skew is expected to stop at the lower limit instead.
    session.updateTimeSkew(controllerClockAt(INT64_MIN), delegate);

    EXPECT_EQ(session.timeSkew(), INT64_MIN);
    // This sum is in range, because a positive clock value is added to the smallest integer.
    EXPECT_EQ(session.skewAdjustedTimestamp(), INT64_MIN + kNow);
}

// A response may lack its controller time stamp; read as 0, it would set the skew to minus the
// local clock and shift every time stamp sent afterwards to around 1970.
TEST(ControllerSession, AResponseWithoutControllerTimestampLeavesTheSkewAlone) {
    const ManualClock clock(kNow);
    AgentControllerSession session(clock);
    RecordingAgentDelegate delegate;
    velanor::pb::Agent::EventDataResponse response;
    response.set_issuccess(true);

    session.updateTimeSkew(response, delegate);
    EXPECT_EQ(session.timeSkew(), 0);
    EXPECT_TRUE(delegate.skews.empty());

    // The same response object now carries a stamp, so the earlier call is shown to have been
    // ignored for the missing field and not for its message type.
    response.set_controllertimestamp(kNow + 5000);
    session.updateTimeSkew(response, delegate);
    EXPECT_EQ(session.timeSkew(), 5000);
}

// Cancelling aborts and waits for each exchange in flight in slot order (the application
// agent's own kinds first); afterwards no kind is in flight, and the requests stay.
TEST(ControllerSession, CancelAbortsAndWaitsForEachExchangeInTurn) {
    CapturingLogger logger;
    AppAgentControllerSession session(logger);
    std::vector<std::string> events;
    // One request object is shared by three slots. What tells the exchanges apart is the pending
    // handle, which writes its own name into the event list.
    auto request = std::make_shared<RecordingRequest>("Metric data", 0, kMetricDataPath);
    session.metricDataSlot.request = request;
    session.metricDataSlot.pendingRequest = std::make_unique<FakePendingRequest>("metric data", events);
    session.snapshotDataSlot.request = request;
    session.snapshotDataSlot.pendingRequest = std::make_unique<FakePendingRequest>("snapshot data", events);
    session.eventDataSlot.request = request;  // never sent: no handle

    session.cancelHttpRequests();

    // Metric data was filled first but comes last here, so the order is the session's and not that
    // of filling. An abort is followed by its own wait before the next exchange is touched, and
    // the event data slot without a handle leaves no entry.
    EXPECT_EQ(events, (std::vector<std::string>{"abort snapshot data", "wait snapshot data", "abort metric data",
                                                "wait metric data"}));
    EXPECT_FALSE(session.metricDataSlot.inFlight());
    EXPECT_FALSE(session.snapshotDataSlot.inFlight());
    EXPECT_NE(session.metricDataSlot.request, nullptr);
}

// The counterpart of cancelling: the exchanges are left to finish, so the list holds waits and no
// abort, and the slot still ends up free.
TEST(ControllerSession, WaitingDoesNotAbort) {
    CapturingLogger logger;
    AppAgentControllerSession session(logger);
    std::vector<std::string> events;
    session.configSlot.pendingRequest = std::make_unique<FakePendingRequest>("config", events);
    session.eventDataSlot.pendingRequest = std::make_unique<FakePendingRequest>("event data", events);

    session.waitForHttpRequests();

    EXPECT_EQ(events, (std::vector<std::string>{"wait config", "wait event data"}));
    EXPECT_FALSE(session.configSlot.inFlight());
}

// The fifth failure is the first that counts: after four, neither the limit nor the skipping of
// polls is in effect.
TEST(ConnectionBackoff, BlocksSendersAfterMoreThanFourFailures) {
    ConnectionBackoffHelper backoff;
    for (int i = 0; i < 4; ++i) {
        backoff.incrementErrorCount();
    }
    EXPECT_FALSE(backoff.isConnectionLimitInEffect());
    EXPECT_FALSE(backoff.isRequestSkipped());
    backoff.incrementErrorCount();
    EXPECT_TRUE(backoff.isConnectionLimitInEffect());
}

// The run of skipped polls is the failures minus four, capped at four: 5 failures skip 1 poll, 6
// skip 2, 7 skip 3, and 9 skip 4 rather than 5. After a run one poll goes through, and then the
// run starts again.
TEST(ConnectionBackoff, ThePollSkipsOneMorePollPerFailureUpToFour) {
    struct Case {
        std::uint32_t errors;
        std::vector<bool> skipped;
    } const cases[] = {
        {5, {true, false, true, false}},
        {6, {true, true, false, true, true, false}},
        {7, {true, true, true, false}},
        {9, {true, true, true, true, false, true, true, true, true, false}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.errors);
        // A new helper for each case, since both the error count and the skip count carry over
        // between calls.
        ConnectionBackoffHelper backoff;
        for (std::uint32_t i = 0; i < testCase.errors; ++i) {
            backoff.incrementErrorCount();
        }
        std::vector<bool> skipped;
        for (std::size_t i = 0; i < testCase.skipped.size(); ++i) {
            skipped.push_back(backoff.isRequestSkipped());
        }
        EXPECT_EQ(skipped, testCase.skipped);
    }
}

TEST(ConnectionBackoff, AResetEndsTheBackOffButKeepsTheSkipCountUntilTheNextPoll) {
    ConnectionBackoffHelper backoff;
    for (int i = 0; i < 9; ++i) {
        backoff.incrementErrorCount();
    }
    // Nine failures allow four skips in a row. Stopping after three leaves one outstanding, so the
    // poll after the reset would be skipped if the reset had no effect.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(backoff.isRequestSkipped());
    }

    backoff.resetErrorCount();

    EXPECT_EQ(backoff.skipCount(), 3u);
    EXPECT_FALSE(backoff.isConnectionLimitInEffect());
    // This poll passes because the error count is gone, and it is also the call that clears the
    // leftover skip count, so the order of these checks matters.
    EXPECT_FALSE(backoff.isRequestSkipped());
    EXPECT_EQ(backoff.skipCount(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace vln
