#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/http/BaseHTTPClient.h"
#include "agent/http/NativePendingRequest.h"
#include "agent/http/ResponsePayload.h"
#include "agent/trust/ControllerTrust.h"

namespace vln {
namespace agent {
namespace http {

// The transport the agent uses: every request becomes one asynchronous exchange on its own
// connection, run on the HTTP worker pool, and its outcome goes to the response delegate on
// a worker thread, exactly once per exchange started. Sending only builds the request: the
// connection (its name lookup, its TLS context and the trust files that context reads) is set
// up on an HTTP worker, so that a caller holding the agent lock never waits for it.
class Client : public BaseHTTPClient {
public:
    static constexpr std::chrono::seconds kDefaultTimeout{30};
    // Longer than an exchange the HTTP library ends by itself: its default time-out, and time to deliver.
    static constexpr std::chrono::seconds kDefaultWaitBound{35};

    // The logger and the response delegate must outlive every exchange of the client that is
    // not abandoned. A wait for an exchange gives up after waitBound and abandons it; an
    // exchange whose trust is not read within trustReadBound fails.
    Client(const ResponseDelegate& responseDelegate, const ControllerInfo& controllerInfo,
           const AnalyticsInfo& analyticsInfo, Logger& logger, std::chrono::microseconds timeout = kDefaultTimeout,
           std::chrono::milliseconds waitBound = kDefaultWaitBound,
           std::chrono::milliseconds trustReadBound = trust::ControllerTrust::kDefaultReadBound);

    std::unique_ptr<PendingRequest> sendRequest(const std::shared_ptr<const Request>& request) const override;

    // Aborts every exchange of this client that is still running and returns once each has
    // delivered its outcome or was abandoned, also those whose handles nobody holds any more (the
    // requests of an agent state replaced by a re-registration). Never call it while holding a
    // lock the response delegate takes.
    void abortAllExchanges() const;

private:
    const ResponseDelegate& responseDelegate_;
    const std::chrono::milliseconds waitBound_;
    // The exchanges started and not known to be finished; finished ones are dropped whenever
    // another starts, so the list stays as short as the exchanges in flight.
    mutable std::mutex exchangesMutex_;
    mutable std::vector<std::shared_ptr<NativePendingRequest>> exchanges_;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
