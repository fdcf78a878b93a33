/*
 * Makes one reporting pass on the caller's thread: overflow handlers first, then ended
 * repeated-line counts.
 */
#include "agent/core/OverflowReporter.h"

namespace vln {
namespace agent {

void OverflowReporter::reportOverflows() {
    for (const auto& handler : handlers_) {
        handler->reportOverflow();
    }
    repeatedLines_.writeEnded();
}

}  // namespace agent
}  // namespace vln
