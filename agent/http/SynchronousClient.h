#pragma once

#include <chrono>
#include <memory>

#include "agent/http/BaseHTTPClient.h"

namespace vln {
namespace agent {
namespace http {

// A transport that holds its caller until the exchange is over, for one-off calls that want no
// completion: the outcome is only logged, no body is kept, and the request's completion never
// runs. It blocks for at most its time-out.
class SynchronousClient : public BaseHTTPClient {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{1};

    // The logger must outlive the client.
    SynchronousClient(const ControllerInfo& controllerInfo, const AnalyticsInfo& analyticsInfo, Logger& logger,
                      std::chrono::microseconds timeout = kDefaultTimeout);

    // Returns once the exchange has ended or failed, with a handle that has nothing left to do;
    // null when the client is disabled.
    std::unique_ptr<PendingRequest> sendRequest(const std::shared_ptr<const Request>& request) const override;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
