/*
 * Keeps each limit beside the details of its line, and serves them in the order added. Limits,
 * loggers and patterns are held by pointer and not owned; the channel is copied.
 */
#include "agent/core/RepeatedLines.h"

namespace vln {
namespace agent {

void RepeatedLines::add(RepeatedLineLimit& limit, const Logger& logger, const std::string& channel, LogLevel level,
                        const char* pattern) {
    lines_.push_back({&limit, &logger, channel, level, pattern});
}

void RepeatedLines::writeEnded() const {
    for (const Line& line : lines_) {
        line.limit->writeEnded(*line.logger, line.channel, line.level, line.pattern);
    }
}

void RepeatedLines::writeHeldBack() const {
    for (const Line& line : lines_) {
        line.limit->writeHeldBack(*line.logger, line.channel, line.level, line.pattern);
    }
}

void RepeatedLines::takeHeldBack(std::vector<Count>& counts) const {
    for (const Line& line : lines_) {
        // Unlike writeHeldBack, this does not ask the logger's level, so counts of levels switched
        // off since are handed over too.
        const std::uint64_t count = line.limit->takeHeldBack();
        if (count > 0) {
            counts.push_back({line.channel, line.level, line.pattern, count});
        }
    }
}

}  // namespace agent
}  // namespace vln
