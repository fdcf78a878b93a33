#include "agent/core/OverflowHandler.h"

#include <limits>

#include "agent/core/AgentState.h"

namespace vln {
namespace agent {

OverflowHandler::OverflowHandler(const AgentState& state)
    : state_(state), windowStart_(toControllerTime(state.clock.wallMillis())) {}

OverflowHandler::~OverflowHandler() = default;

std::int64_t OverflowHandler::toControllerTime(std::int64_t localMillis) const {
    // The skew follows whatever the controller reports, so an absurd one must saturate
    // rather than overflow.
    std::int64_t sum = 0;
    const std::int64_t skew = state_.getTimeSkew();
    if (!__builtin_add_overflow(localMillis, skew, &sum)) {
        return sum;
    }
    return skew > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

AppAgentOverflowHandler::AppAgentOverflowHandler(const AgentState& state)
    : OverflowHandler(state), Loggable(state.logger) {}

AppAgentOverflowHandler::~AppAgentOverflowHandler() = default;

}  // namespace agent
}  // namespace vln
