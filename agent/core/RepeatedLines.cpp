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

}  // namespace agent
}  // namespace vln
