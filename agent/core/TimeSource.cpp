#include "agent/core/TimeSource.h"

namespace vln {
namespace agent {

const TimeSource& systemTimeSource() {
    // Never destroyed: agents made by a later init use it while the process's static objects go.
    static const TimeSource* const source =
        new TimeSource{systemClock(), [](bool finalRun) { return createDefaultScheduler(finalRun); }};
    return *source;
}

}  // namespace agent
}  // namespace vln
