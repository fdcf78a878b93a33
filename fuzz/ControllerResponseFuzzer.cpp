// The controller's answers applied to a real application agent on manual time: configuration
// polls (identity, node properties, naming, error and backend rules, operations) and metric
// registrations, up to four in any order. Whatever they hold, the account key they carry never reaches
// the log, and the agent can still build its next configuration poll.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AppAgentConfigRequest.pb.h"
#include "agent/app/AgentConfigRequest.h"
#include "agent/app/AppAgent.h"
#include "agent/core/AgentRecords.h"
#include "agent/core/HTTPDelegate.h"
#include "agent/http/MetricRegistrationRequest.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/CapturingLogger.h"
#include "tests/support/ManualTime.h"
#include "tests/support/TestAgentState.h"

namespace {

using vln::agent::http::Request;
using vln::fuzz::check;

// Marks the account key the answers carry, so that no other text can spell it by chance.
const std::string kKeyMark = "\x01key-";

// The agent's way to the network, for an agent whose answers the program hands it: nothing
// is sent.
class NoNetwork : public vln::agent::HTTPDelegate {
public:
    std::unique_ptr<vln::agent::http::PendingRequest> sendRequest(
        const std::shared_ptr<const Request>&) const override {
        return nullptr;
    }
    const vln::agent::ControllerInfo& controllerInfo() const override { return controller_; }
    const vln::agent::AnalyticsInfo& analyticsInfo() const override { return analytics_; }

private:
    vln::agent::ControllerInfo controller_;
    vln::agent::AnalyticsInfo analytics_;
};

// A configuration answer keeps what the input says, with its account key marked.
std::string markedConfigAnswer(const std::string& body) {
    velanor::pb::Agent::AgentConfigResponse response;
    if (!response.ParseFromString(body)) {
        return body;
    }
    if (response.has_accountkey()) {
        response.set_accountkey(kKeyMark + response.accountkey());
    }
    return response.SerializeAsString();
}

// The input is a run of answers, each a kind byte (even: configuration, odd: metric
// registration), a two-byte big-endian length and that many bytes of body; protobuf bodies
// hold zero bytes, so no separator would do.
struct Answer {
    bool config;
    std::string body;
};

std::vector<Answer> answers(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t kMaxAnswers = 4;
    std::vector<Answer> out;
    std::size_t at = 0;
    while (at + 3 <= size && out.size() < kMaxAnswers) {
        const bool config = (data[at] & 1) == 0;
        const std::size_t length =
            std::min<std::size_t>((std::size_t{data[at + 1]} << 8) | data[at + 2], size - at - 3);
        out.push_back({config, std::string(reinterpret_cast<const char*>(data) + at + 3, length)});
        at += 3 + length;
    }
    return out;
}

void deliver(const Request& request, const std::string& body) {
    vln::agent::http::ResponseBody received(body);
    request.onComplete(Request::RESPONSE_RECEIVED, 200, received);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vln::test::ManualTime time;
    vln::test::CountingAppAgentDelegate delegate;
    vln::agent::AppAgentInfo info;
    info.applicationName = "shop";
    info.tierName = "checkout";
    info.nodeName = "checkout-1";
    info.agentType = "NATIVE_SDK";
    vln::agent::AppAgentConfig config;
    const NoNetwork network;
    auto owned = std::make_unique<vln::test::CapturingLogger>();
    const vln::test::CapturingLogger& log = *owned;
    vln::agent::AppAgent agent(delegate, info, config, network, std::move(owned), "21.7.4-283", "", time.timeSource());

    for (const Answer& answer : answers(data, size)) {
        const auto state = agent.appAgentState();
        if (answer.config) {
            deliver(vln::agent::http::AgentConfigRequest(agent, state), markedConfigAnswer(answer.body));
        } else {
            deliver(vln::agent::http::MetricRegistrationRequest(agent.agentDelegate(), state), answer.body);
        }
    }

    for (const std::string& message : log.messages()) {
        check(message.find(kKeyMark) == std::string::npos, "the account key never reaches the log");
    }
    const vln::agent::http::AgentConfigRequest next(agent, agent.appAgentState());
    std::vector<unsigned char> body(next.postDataSize());
    next.writePostData(body.data());
    velanor::pb::Agent::AgentConfigRequest parsed;
    check(parsed.ParseFromArray(body.data(), static_cast<int>(body.size())), "the next poll is a well-formed message");
    return 0;
}
