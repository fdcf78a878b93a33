#include <string>

#include "agent/exitcalls/Backend.h"
#include "agent/exitcalls/ExitCall.h"
#include "agent/metrics/TopSummaryStatsCollector.h"

// Counting an exit call, apart from the collector itself, which every application agent state
// links whether or not it makes exit calls.

namespace vln {
namespace agent {

void TopSummaryStatsCollector::reportCall(const std::optional<std::string>& snapshotId, const ExitCall& exitCall) {
    if (exitCall.state() != ExitCall::STOPPED) {
        return;
    }
    const std::string destination = exitCall.generateDestination();
    if (destination.empty()) {
        return;
    }
    // The destination is there only for a valid backend with its id.
    reportCall(snapshotId, exitCall.backend()->exitPointName(), exitCall.backendName(), destination, 1,
               exitCall.timeTakenMillis());
}

}  // namespace agent
}  // namespace vln
