#include "agent/core/TimeSource.h"

namespace vln {
namespace agent {

TimeSource const& systemTimeSource() {
    static const TimeSource source{systemClock(), [](bool finalRun) { return createDefaultScheduler(finalRun); }};
    return source;
}

}  // namespace agent
}  // namespace vln
