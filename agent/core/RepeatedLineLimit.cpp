/*
 * Decides for each line whether it is written or only counted, from the minute last seen, the
 * lines asked for in it and the lines held back. The held-back count is not reset when the minute
 * turns: it stays until the next admitted line, writeEnded or writeHeldBack takes it.
 */
#include "agent/core/RepeatedLineLimit.h"

#include <chrono>

#include <boost/format.hpp>

#include "agent/core/LoggerAdapter.h"

namespace vln {
namespace agent {

bool RepeatedLineLimit::admitWritten(const Logger& logger, const std::string& channel, LogLevel level,
                                     const char* pattern) {
    std::uint64_t heldBack = 0;
    if (!admit(heldBack)) {
        return false;
    }
    writeCount(logger, channel, level, pattern, heldBack);
    return true;
}

void RepeatedLineLimit::writeEnded(const Logger& logger, const std::string& channel, LogLevel level,
                                   const char* pattern) {
    // minute_ moves only when a line asks for admission, so a difference means none has asked
    // since the minute turned.
    if (minute_.load() != minuteNow()) {
        writeHeldBack(logger, channel, level, pattern);
    }
}

void RepeatedLineLimit::writeHeldBack(const Logger& logger, const std::string& channel, LogLevel level,
                                      const char* pattern) {
    // Asked before the count is taken: with the level off, taking it would lose it unwritten.
    if (logger.shouldLog(channel, DEFAULT_LOG_COMPONENT_NAME, level)) {
        writeCount(logger, channel, level, pattern, takeHeldBack());
    }
}

void RepeatedLineLimit::writeCount(const Logger& logger, const std::string& channel, LogLevel level,
                                   const char* pattern, std::uint64_t heldBack) {
    if (heldBack > 0) {
        VLN_LOG(logger, channel, level) << boost::format(kHeldBack) % heldBack % pattern;
    }
}

std::uint64_t RepeatedLineLimit::minuteNow() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::minutes>(clock_.steadyNow().time_since_epoch()).count());
}

bool RepeatedLineLimit::admit(std::uint64_t& heldBack) {
    heldBack = 0;
    const std::uint64_t now = minuteNow();
    std::uint64_t minute = minute_.load();
    // Only a thread whose exchange succeeds resets the count, so a later one does not wipe out
    // lines already counted.
    if (now != minute && minute_.compareExchange(minute, now)) {
        written_.reset();
    }
    // With a limit of 5, the fifth line sees 4 before it and passes; the sixth sees 5 and is held
    // back.
    const std::uint32_t writtenBefore = written_.increment() - 1;
    if (writtenBefore >= linesPerMinute_) {
        heldBack_.increment();
        return false;
    }
    heldBack = heldBack_.take();
    return true;
}

}  // namespace agent
}  // namespace vln
