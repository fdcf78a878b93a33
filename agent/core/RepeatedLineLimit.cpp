#include "agent/core/RepeatedLineLimit.h"

#include <chrono>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

namespace {
const char* const kHeldBack = "Held back %1% lines like \"%2%\" since the last one";
}  // namespace

bool RepeatedLineLimit::admit(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern) {
    if (!logger.shouldLog(channel, DEFAULT_LOG_COMPONENT_NAME, level)) {
        return false;
    }
    std::uint64_t heldBack = 0;
    if (!admit(heldBack)) {
        return false;
    }
    if (heldBack > 0) {
        VLN_LOG(logger, channel, level) << boost::format(kHeldBack) % heldBack % pattern;
    }
    return true;
}

bool RepeatedLineLimit::admit(std::uint64_t& heldBack) {
    heldBack = 0;
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::minutes>(clock_.steadyNow().time_since_epoch()).count());
    std::uint64_t minute = minute_.load(std::memory_order_relaxed);
    if (now != minute && minute_.compare_exchange_strong(minute, now, std::memory_order_relaxed)) {
        written_.store(0, std::memory_order_relaxed);
    }
    if (written_.fetch_add(1, std::memory_order_relaxed) >= linesPerMinute_) {
        heldBack_.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    heldBack = heldBack_.exchange(0, std::memory_order_relaxed);
    return true;
}

}  // namespace agent
}  // namespace vln
