#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "agent/http/BaseRequest.h"
#include "agent/http/RequestKinds.h"
#include "agent/http/ResponseStatusLog.h"

namespace vln {
namespace agent {
namespace http {

// Asks the controller to mark this node historical. Its completion only logs: the request
// stays in the session's markNodeHistoricalSlot until the next one replaces it.
//
// State is the application agent state. It provides:
//   state.logger          the agent's Logger;
//   state.agentIdentity   pointer-like owner of the identity, with the nodeId.
template <class State>
class MarkNodeHistoricalRequest : public BaseRequest<State> {
public:
    explicit MarkNodeHistoricalRequest(std::shared_ptr<State> const& state)
        : BaseRequest<State>(state->logger, state, kMarkNodeHistoricalKind.method,
                             kMarkNodeHistoricalKind.path(std::to_string(state->agentIdentity->nodeId))) {}

    std::string const& name() const override { return name_; }
    int receiver() const override { return kMarkNodeHistoricalKind.receiver; }
    std::string const& contentType() const override { return protobufContentType(); }
    std::size_t postDataSize() const override { return sizeof(kBody) - 1; }
    void writePostData(unsigned char* buffer) const override {
        std::copy_n(kBody, postDataSize(), buffer);
    }

    void onComplete(Request::ResponseType type, int status, unsigned char const*, unsigned long) const override {
        logCompletionStatus(this->logger(), name_, type, status);
    }

private:
    static constexpr char kBody[] = "{}";
    inline static const std::string name_ = kMarkNodeHistoricalKind.name;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
