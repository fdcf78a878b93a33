#include "agent/http/AgentControllerSession.h"

#include <limits>
#include <utility>

#include "agent/core/AgentDelegate.h"

namespace vln {
namespace agent {
namespace http {

namespace {

constexpr std::int64_t kSkewToleranceMillis = 1000;
const char* const kInitialInstanceId = "0";

// The controller's time stamps are taken as they come; absurd ones must not overflow.
std::int64_t clampToInt64(__int128 value) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (value < kMin) {
        return kMin;
    }
    if (value > kMax) {
        return kMax;
    }
    return static_cast<std::int64_t>(value);
}

}  // namespace

AgentControllerSession::AgentControllerSession(const Clock& clock) : instanceId(kInitialInstanceId), clock_(clock) {}

AgentControllerSession::~AgentControllerSession() = default;

void AgentControllerSession::cancelHttpRequests() {
    finishExchange(metricDataSlot, true);
    finishExchange(metricRegistrationSlot, true);
    finishExchange(eventDataSlot, true);
}

void AgentControllerSession::waitForHttpRequests() {
    finishExchange(metricDataSlot, false);
    finishExchange(metricRegistrationSlot, false);
    finishExchange(eventDataSlot, false);
}

std::int64_t AgentControllerSession::skewAdjustedTimestamp() const {
    return clampToInt64(static_cast<__int128>(clock_.wallMillis()) + timeSkew_);
}

void AgentControllerSession::updateTimeSkew(std::int64_t controllerTimestamp, const AgentDelegate& delegate) {
    const std::int64_t candidate = clampToInt64(static_cast<__int128>(controllerTimestamp) - clock_.wallMillis());
    const __int128 difference = static_cast<__int128>(timeSkew_) - candidate;
    if (difference > kSkewToleranceMillis || difference < -kSkewToleranceMillis) {
        timeSkew_ = candidate;
        delegate.timeSkewChanged(candidate);
    }
}

void AgentControllerSession::finishExchange(RequestSlot& slot, bool abort) {
    if (!slot.pendingRequest) {
        return;
    }
    // Once the exchange is over the kind must not count as in flight, also when its
    // completion never reaches the request (it is dropped while the agent stops).
    const std::unique_ptr<PendingRequest> pending = std::move(slot.pendingRequest);
    if (abort) {
        pending->doAbort();
    }
    pending->doWait();
}

}  // namespace http
}  // namespace agent
}  // namespace vln
