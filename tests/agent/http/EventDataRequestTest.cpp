// The event upload sent through the real transport to the controller stand-in: what the body
// carries, and that a success empties the registry's queue (FailedUploadTest.cpp has the
// failures).
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "AppAgentEventData.pb.h"
#include "DTOProtocolBuffers.pb.h"
#include "agent/core/EventRegistry.h"
#include "agent/http/AgentControllerSession.h"
#include "agent/http/Client.h"
#include "agent/http/EventDataRequest.h"
#include "tests/agent/http/FrameworkTestSupport.h"
#include "tests/agent/http/HttpTestSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualClock.h"

namespace vln {
namespace test {
namespace {

using com::orrisant::ee::dto::pb::ProtocolBufferAgentEventData;
using velanor::pb::Agent::EventDataResponse;

// The 17 is the instance id the fixture puts in the session. The answers are registered under this
// path, so the two must change together.
constexpr char kEventsPath[] = "/controller/instance/17/events_PB_2";

using agent::http::EventDataRequest;

// Keeps the order of the list, so a comparison with the result checks the order of the events as
// well as their text.
std::vector<std::string> summaries(const ProtocolBufferAgentEventData& events) {
    std::vector<std::string> result;
    for (const auto& event : events.agentedlist()) {
        result.push_back(event.summary());
    }
    return result;
}

// The fixture's clock starts at kNow and no test here moves it, so the default answer puts the
// controller 5000 ahead: (kNow + 5000) - kNow gives the skew of 5000 that the tests expect.
StandInResponse eventAnswer(std::int64_t controllerTimestamp = kNow + 5000) {
    EventDataResponse response;
    response.set_issuccess(true);
    response.set_controllertimestamp(controllerTimestamp);
    return StandInResponse::protobuf(response);
}

class EventDataRequests : public ::testing::Test {
protected:
    EventDataRequests()
        : client(delegate, controllerAt(controller), analyticsAt(controller), logger),
          state(std::make_shared<AgentStateOf>(logger, clock)) {
        state->enabled = true;
        state->session->instanceId = "17";
        state->session->accountKey = "acct-key";
        state->agentIdentity->nodeId = 1234;
    }

    void addEvent(const std::string& summary) {
        // The registry is touched only under the delegate's lock. A failed ASSERT_TRUE leaves just
        // this helper, not the test that called it.
        std::lock_guard<std::mutex> lock(delegate.lock());
        ASSERT_TRUE(state->eventRegistry->addEvent<false>(velanor::pb::Agent::INFO, "AGENT_EVENT", summary));
    }

    // Builds, parks and sends the upload as the sender does, waits for its completion and
    // returns the body the stand-in received.
    velanor::pb::Agent::EventDataRequest upload() {
        // Taken before the send, so that the wait below is for this upload's request and not for
        // one of an earlier upload in the same test.
        const std::size_t sent = controller.requestCount();
        {
            // One hold of the lock covers building the request and filling both slot fields, so
            // whoever takes the lock next finds them set together. The block ends before the
            // waits, as a completion that needs the lock could not run while it was held here.
            std::lock_guard<std::mutex> lock(delegate.lock());
            auto request = std::make_shared<EventDataRequest>(agentDelegate, state);
            state->session->eventDataSlot.request = request;
            state->session->eventDataSlot.pendingRequest = client.sendRequest(request);
        }
        velanor::pb::Agent::EventDataRequest body;
        // The count runs over the whole test: the first upload waits for one delivery, the second
        // for two.
        EXPECT_TRUE(delegate.waitForDeliveries(++deliveries));
        EXPECT_TRUE(controller.waitForRequests(sent + 1));
        EXPECT_TRUE(controller.requests().back().parseBody(body));
        return body;
    }

    // What the next upload would carry.
    std::vector<std::string> queued() {
        std::lock_guard<std::mutex> lock(delegate.lock());
        ProtocolBufferAgentEventData events;
        state->eventRegistry->reportEvents(events);
        return summaries(events);
    }

    // Members are built in this order and destroyed in reverse. The client and the state are
    // handed the logger, clock, delegate and controller, so those must stay declared above them.
    CapturingLogger logger;
    ManualClock clock{kNow};
    CompletingDelegate delegate;
    RecordingAgentDelegate agentDelegate;
    ControllerStandIn controller;
    agent::http::Client client;
    std::shared_ptr<AgentStateOf> state;
    std::size_t deliveries = 0;
};

TEST_F(EventDataRequests, PostsTheQueuedEventsForTheNodeAsProtobuf) {
    addEvent("first");
    addEvent("second");
    controller.respond(kEventsPath, eventAnswer());
    const velanor::pb::Agent::EventDataRequest body = upload();

    const RecordedRequest recorded = controller.requests().at(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, kEventsPath);
    EXPECT_EQ(recorded.header("Content-Type"), "application/x-protobuf");
    EXPECT_EQ(body.nodeid(), 1234);
    EXPECT_EQ(body.accountkey(), "acct-key");
    // This is the first upload, sent before any answer could have brought a controller time stamp.
    EXPECT_FALSE(body.has_skewadjustedtimestamp());
    EXPECT_EQ(summaries(body.events()), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(logger.contains("Event data request:\n{"));
}

// The rows share one fixture and their order matters: the second expects the skew of 5000 that the
// first one set.
TEST_F(EventDataRequests, SuccessEmptiesQueueAndSlotAndFollowsTheControllerClock) {
    const struct {
        StandInResponse response;
        std::int64_t expectedSkew;
        std::vector<std::int64_t> expectedReports;
    } cases[] = {
        {eventAnswer(kNow + 5000), 5000, {5000}},
        // Without the controller's time stamp the skew stays as it was.
        {StandInResponse::protobuf([] {
             EventDataResponse response;
             response.set_issuccess(true);
             return response;
         }()),
         5000,
         {5000}},
    };
    for (const auto& c : cases) {
        addEvent("event");
        controller.respondOnce(kEventsPath, c.response);
        upload();

        // An event left over from the first row would show up here in the second as well.
        EXPECT_EQ(queued(), std::vector<std::string>{});
        EXPECT_EQ(state->session->eventDataSlot.request, nullptr);
        EXPECT_FALSE(state->session->eventDataSlot.inFlight());
        EXPECT_EQ(state->session->timeSkew(), c.expectedSkew);
        // The recorded skews pile up over the rows, so a single 5000 after the second row means
        // that its answer reported none.
        EXPECT_EQ(agentDelegate.skews, c.expectedReports);
    }
}

}  // namespace
}  // namespace test
}  // namespace vln
