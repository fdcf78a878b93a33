#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "agent/core/AppAgentState.h"
#include "agent/http/BaseRequest.h"

namespace vln {
namespace agent {
namespace http {

// The analytics records of the state's transactions, as one JSON array, to the analytics
// endpoint. The records leave the collector when the request is built; a failed upload is not
// repeated. Its completion only logs and empties the session's analyticsDataSlot: analytics
// exchanges never count for the controller's back-off.
class AnalyticsDataRequest : public BaseRequest<AppAgentState> {
public:
    // Takes the waiting records of the state's analytics collector.
    explicit AnalyticsDataRequest(const std::shared_ptr<AppAgentState>& state);

    const std::string& name() const override;
    int receiver() const override;
    const std::string& contentType() const override;
    std::size_t postDataSize() const override;
    void writePostData(unsigned char* buffer) const override;

    void onComplete(Request::ResponseType type, int status, ResponseBody& body) const override;

private:
    std::string body_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
