/*
 * Maps a runtime status to its text through a table that must keep the order of the enumerators.
 */
#include "agent/metrics/BusinessTransactionRuntime.h"

#include <iterator>

namespace vln {
namespace agent {

namespace {

const char* const kRuntimeStatusStrings[] = {"NORMAL", "SLOW", "VERY_SLOW", "STALL"};

}  // namespace

const char* runtimeStatusText(BusinessTransactionRuntime status) {
    // A negative status becomes a huge unsigned index, so the one comparison below rejects both
    // ends.
    const auto index = static_cast<std::size_t>(status);
    return index < std::size(kRuntimeStatusStrings) ? kRuntimeStatusStrings[index] : "";
}

}  // namespace agent
}  // namespace vln
