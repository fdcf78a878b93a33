#pragma once

#include <cstdint>

#include "agent/concurrency/RelaxedCounter.h"
#include "agent/concurrency/RelaxedValue.h"
#include "agent/core/Clock.h"
#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// Thins out one log line that every request may write: a few lines of it a minute are written,
// the rest held back and counted, and the first line written in a later minute reports how many
// were held back before it. A burst's last minute has no later line to report it, so a thread the
// agent runs anyway may write that count once the minute has ended (writeEnded), and the owner
// writes what is left at term (writeHeldBack). Shared by the threads that write the line; takes
// no lock, so the count of a minute may be off by the lines written while it turns.
class RepeatedLineLimit {
public:
    static constexpr std::uint32_t kDefaultLinesPerMinute = 5;
    // The count of the lines held back, and the pattern of those lines.
    static constexpr const char* kHeldBack = "Held back %1% lines like \"%2%\" since the last one";

    explicit RepeatedLineLimit(const Clock& clock, std::uint32_t linesPerMinute = kDefaultLinesPerMinute)
        : clock_(clock), linesPerMinute_(linesPerMinute) {}
    RepeatedLineLimit(const RepeatedLineLimit&) = delete;
    RepeatedLineLimit& operator=(const RepeatedLineLimit&) = delete;

    // Whether the line of this pattern may be written now at this level, on this channel. When
    // it may and lines were held back since the last one written, one summary line with their
    // count goes first. Inline: most callers ask at every request, and while the level is not
    // written the answer is no at once, without the frame the summary line takes.
    bool admit(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern) {
        return logger.shouldLog(channel, DEFAULT_LOG_COMPONENT_NAME, level) &&
               admitWritten(logger, channel, level, pattern);
    }

    // Whether the line may be written now; heldBack is then the count of lines held back since
    // the last one written (else 0).
    bool admit(std::uint64_t& heldBack);

    // The count of the lines held back since the last one written, leaving none.
    std::uint64_t takeHeldBack() { return heldBack_.take(); }

    // Writes the count of the lines held back, when there are any and the minute they were held
    // back in has ended. Never waits for the threads that write the line.
    void writeEnded(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern);
    // Writes the count of the lines held back so far, ended minute or not.
    void writeHeldBack(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern);
    // Writes a count taken from a limit of the line of this pattern, when there is one.
    static void writeCount(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern,
                           std::uint64_t heldBack);

private:
    std::uint64_t minuteNow() const;
    // admit for a level the logger writes.
    bool admitWritten(const Logger& logger, const std::string& channel, LogLevel level, const char* pattern);

    const Clock& clock_;
    const std::uint32_t linesPerMinute_;
    RelaxedValue<std::uint64_t> minute_;
    RelaxedCounter<std::uint32_t> written_;
    RelaxedCounter<std::uint64_t> heldBack_;
};

}  // namespace agent
}  // namespace vln
