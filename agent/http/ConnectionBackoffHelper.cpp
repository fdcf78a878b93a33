/*
 * Tells the configuration poll whether to sit this round out, counting skips up to a limit that
 * grows with the failures.
 */
#include "agent/http/ConnectionBackoffHelper.h"

#include <algorithm>

namespace vln {
namespace agent {
namespace http {

bool ConnectionBackoffHelper::isRequestSkipped() {
    if (errorCount_ <= kFailuresBeforeBackoff) {
        skipCount_ = 0;
        return false;
    }
    // The test above keeps this subtraction from wrapping. Six failures give 6 - 4 = 2: two polls
    // are skipped, the third goes out and the count restarts.
    const std::uint32_t limit = std::min(errorCount_ - kFailuresBeforeBackoff, kMaxSkippedPolls);
    if (skipCount_ < limit) {
        ++skipCount_;
        return true;
    }
    skipCount_ = 0;
    return false;
}

}  // namespace http
}  // namespace agent
}  // namespace vln
