#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/core/Logger.h"
#include "agent/core/RepeatedLineLimit.h"

namespace vln {
namespace agent {

// The repeated-line limits of one owner, each with the line it thins out, so that a timed action
// the agent runs anyway writes the count of every limit whose minute has ended, and the owner
// what is left at term: a burst's last minute has no later line to carry its count. The limits
// and their loggers outlive the last call of writeEnded or writeHeldBack. Limits are added only
// while the owner is built, before its timed actions or its term can reach them, so the list
// takes no lock.
class RepeatedLines {
public:
    RepeatedLines() = default;
    RepeatedLines(const RepeatedLines&) = delete;
    RepeatedLines& operator=(const RepeatedLines&) = delete;

    // The limit of the line of this pattern, written at this level on this channel.
    void add(RepeatedLineLimit& limit, const Logger& logger, const std::string& channel, LogLevel level,
             const char* pattern);

    // A count taken from a limit, with the channel, level and pattern of its line.
    struct Count {
        std::string channel;
        LogLevel level;
        const char* pattern;
        std::uint64_t count;
    };

    // Never waits for the threads that write the lines.
    void writeEnded() const;
    void writeHeldBack() const;
    // Takes the counts held back so far, leaving none, for a writer that outlives the limits.
    void takeHeldBack(std::vector<Count>& counts) const;

private:
    struct Line {
        RepeatedLineLimit* limit;
        const Logger* logger;
        std::string channel;
        LogLevel level;
        const char* pattern;
    };

    std::vector<Line> lines_;
};

}  // namespace agent
}  // namespace vln
