/*
 * Ends the exchanges in the application agent's own seven request slots, by abort or by waiting,
 * before handing over to the base session.
 */
#include "agent/http/AppAgentControllerSession.h"

namespace vln {
namespace agent {
namespace http {

namespace {
constexpr std::int64_t kNoSectionTimestamp = -1;
}

AppAgentControllerSession::AppAgentControllerSession(Logger& logger, const Clock& clock)
    : AgentControllerSession(clock), Loggable(logger) {
    // A std::array of integers starts with indeterminate values, so without this fill a section
    // could seem already received.
    sectionTimestamps.fill(kNoSectionTimestamp);
}

AppAgentControllerSession::~AppAgentControllerSession() = default;

void AppAgentControllerSession::cancelHttpRequests() {
    finishOwnExchanges(true);
    AgentControllerSession::cancelHttpRequests();
}

void AppAgentControllerSession::waitForHttpRequests() {
    finishOwnExchanges(false);
    AgentControllerSession::waitForHttpRequests();
}

void AppAgentControllerSession::finishOwnExchanges(bool abort) {
    // A slot added to the class must also be listed here, or neither cancelling nor waiting would
    // reach it.
    for (RequestSlot* slot : {&configSlot, &objectsRegistrationSlot, &snapshotDataSlot, &analyticsDataSlot,
                              &topSummaryStatsSlot, &markNodeHistoricalSlot, &fileUploadSlot}) {
        finishExchange(*slot, abort);
    }
}

}  // namespace http
}  // namespace agent
}  // namespace vln
