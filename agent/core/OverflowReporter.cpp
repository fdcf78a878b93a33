#include "agent/core/OverflowReporter.h"

namespace vln {
namespace agent {

void OverflowReporter::reportOverflows() {
    for (const auto& handler : handlers_) {
        handler->reportOverflow();
    }
}

}  // namespace agent
}  // namespace vln
