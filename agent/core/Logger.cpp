/*
 * Implements what all loggers share: level names, a rate limiter over time windows and the set of
 * log directories. Limiter and directories have a mutex each, so neither waits for the other.
 */
#include "agent/core/Logger.h"

#include <ostream>

#include <boost/format.hpp>

namespace vln {
namespace agent {

const char* const LOG_LEVEL_STRINGS[6] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL"};

const std::string AGENT_CHANNEL = "agent";
const std::string PROTOBUF_CHANNEL = "protobuf";
const std::string ENV_CHANNEL = "env";
const std::string HTTP_CHANNEL = "httpclient";
const std::string DEFAULT_LOG_COMPONENT_NAME = "unnamed";

namespace {

const std::uint32_t kMaxMessagesPerWindow = 600;
const std::uint64_t kWindowMillis = 60000;
const char* const kUnknownLevel = "LEVEL(%1%)";

std::uint64_t wallMillis(const Clock& clock) { return static_cast<std::uint64_t>(clock.wallMillis()); }

}  // namespace

// A value outside the six levels (a cast from outside input) is written by its number, never
// looked up past the end of the names.
std::ostream& operator<<(std::ostream& os, LogLevel level) {
    const int value = static_cast<int>(level);
    if (value < static_cast<int>(LogLevel::TRACE) || value > static_cast<int>(LogLevel::FATAL)) {
        return os << boost::format(kUnknownLevel) % value;
    }
    return os << LOG_LEVEL_STRINGS[value];
}

Logger::Logger(const Clock& clock)
    : clock_(clock),
      maxMessagesPerWindow_(kMaxMessagesPerWindow),
      windowMillis_(kWindowMillis),
      windowStart_(wallMillis(clock_)),
      numMessages_(0) {}

Logger::~Logger() = default;

bool Logger::suppressMessage() const {
    std::lock_guard<std::mutex> lock(limiterMutex_);
    if (numMessages_ < maxMessagesPerWindow_) {
        ++numMessages_;
        return false;
    }
    // The clock is read only once the maximum is reached; until then messages pass however old the
    // window is. With 600 counted since a start at 0 ms, the next message is refused at 60000 ms
    // but passes at 60001 ms, and counts as the first of the new window.
    const std::uint64_t now = wallMillis(clock_);
    if (now > windowStart_ + windowMillis_) {
        windowStart_ = now;
        numMessages_ = 1;
        return false;
    }
    return true;
}

// Leaves the window's start alone: up to 600 more messages pass before the clock is read again.
void Logger::resetNumMessages() const {
    std::lock_guard<std::mutex> lock(limiterMutex_);
    numMessages_ = 0;
}

// Returns a copy, so the caller can walk it without holding the lock.
std::set<std::string> Logger::logDirectories() const {
    std::lock_guard<std::mutex> lock(logDirectoriesMutex_);
    return logDirectories_;
}

void Logger::addLogDirectory(const std::string& directory) {
    std::lock_guard<std::mutex> lock(logDirectoriesMutex_);
    logDirectories_.insert(directory);
}

}  // namespace agent
}  // namespace vln
