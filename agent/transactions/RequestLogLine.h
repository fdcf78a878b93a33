#pragma once

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

// Whether the logger writes the agent's lines of the level: the check a request's start and stop
// make in place before they have a line written by writeRequestLine.
inline bool writesLevel(const Logger& logger, LogLevel level) {
    return logger.shouldLog(AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, level);
}

// Formats and writes one line of the pattern with the values, on the agent's channel. Kept out of
// its callers: the stream and the format take a frame of about a kilobyte, which every request
// would set up in each function on its way that holds a line, whether the line's level is
// written or not.
template <typename... Values>
[[gnu::noinline]] void writeRequestLine(const Logger& logger, LogLevel level, const char* pattern,
                                        const Values&... values) {
    boost::format line(pattern);
    static_cast<void>((line % ... % values));
    LoggerAdapter(logger, AGENT_CHANNEL, DEFAULT_LOG_COMPONENT_NAME, level) << line;
}

}  // namespace agent
}  // namespace vln
