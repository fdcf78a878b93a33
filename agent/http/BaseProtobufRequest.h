#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "agent/http/BaseProtobufResponse.h"
#include "agent/http/RequestKinds.h"

namespace vln {
namespace agent {
namespace http {

// A protobuf kind: the request message is the body. The kind's constructor fills request
// and then calls logRequest(); the message never changes afterwards.
template <class RequestMessage, class Response, class State>
class BaseProtobufRequest : public BaseProtobufResponse<Response, State> {
public:
    const std::string& contentType() const override { return protobufContentType(); }
    // Also computes the sizes of the nested messages that writePostData() relies on.
    std::size_t postDataSize() const override { return request.ByteSizeLong(); }
    void writePostData(unsigned char* buffer) const override { request.SerializeWithCachedSizesToArray(buffer); }

protected:
    BaseProtobufRequest(const AgentDelegate& agentDelegate, const std::shared_ptr<State>& state, std::string method,
                        std::string path)
        : BaseProtobufResponse<Response, State>(agentDelegate, state, std::move(method), std::move(path)) {}

    void logRequest() const { logRequestMessage(this->logger(), this->name(), request); }

    RequestMessage request;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
