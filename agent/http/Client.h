#pragma once

#include <chrono>
#include <memory>

#include "agent/http/BaseHTTPClient.h"
#include "agent/http/ResponsePayload.h"

namespace vln {
namespace agent {
namespace http {

// The transport the agent uses: every request becomes one asynchronous exchange on its own
// connection, run on the HTTP worker pool, and its outcome goes to the response delegate on
// a worker thread, exactly once per exchange started.
class Client : public BaseHTTPClient {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};

    // The logger and the response delegate must outlive every exchange of the client.
    Client(ResponseDelegate const& responseDelegate, ControllerInfo const& controllerInfo,
           AnalyticsInfo const& analyticsInfo, Logger& logger,
           std::chrono::microseconds timeout = kDefaultTimeout);

    std::unique_ptr<PendingRequest> sendRequest(std::shared_ptr<Request const> const& request) const override;

private:
    ResponseDelegate const& responseDelegate_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
