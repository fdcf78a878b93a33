#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/core/AppAgentState.h"
#include "agent/http/BaseRequest.h"

namespace vln {
namespace agent {
namespace http {

// Asks the controller to mark this node historical. Its completion only logs: the request
// stays in the session's markNodeHistoricalSlot until the next one replaces it.
class MarkNodeHistoricalRequest : public BaseRequest<AppAgentState> {
public:
    explicit MarkNodeHistoricalRequest(const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;
    const std::string& contentType() const override;
    std::size_t postDataSize() const override;
    void writePostData(unsigned char* buffer) const override;

    void onComplete(Request::ResponseType type, int status, ResponseBody& body) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
