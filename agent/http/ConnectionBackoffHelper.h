#pragma once

#include <cstdint>

namespace vln {
namespace agent {
namespace http {

// Thins out the traffic while the controller cannot be reached. Counts consecutive failed
// exchanges; beyond four, every sender but the configuration poll stops, and the poll
// lets through one attempt after each run of skipped polls (1, 2, 3, then 4 skips).
// No lock: used under the agent lock only.
class ConnectionBackoffHelper {
public:
    void incrementErrorCount() { ++errorCount_; }
    // Any response that parsed ends the back-off; the poll's skip count stays as it is.
    void resetErrorCount() { errorCount_ = 0; }
    bool isConnectionLimitInEffect() const { return errorCount_ > kFailuresBeforeBackoff; }
    // The configuration poll's test: true when this poll is to be skipped.
    bool isRequestSkipped();

    std::uint32_t errorCount() const { return errorCount_; }
    std::uint32_t skipCount() const { return skipCount_; }

private:
    static constexpr std::uint32_t kFailuresBeforeBackoff = 4;
    static constexpr std::uint32_t kMaxSkippedPolls = 4;

    std::uint32_t errorCount_ = 0;
    std::uint32_t skipCount_ = 0;
};

}  // namespace http
}  // namespace agent
}  // namespace vln
