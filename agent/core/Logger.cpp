#include "agent/core/Logger.h"

#include <ostream>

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

std::uint64_t wallMillis(const Clock& clock) { return static_cast<std::uint64_t>(clock.wallMillis()); }

}  // namespace

std::ostream& operator<<(std::ostream& os, LogLevel level) { return os << LOG_LEVEL_STRINGS[static_cast<int>(level)]; }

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
    const std::uint64_t now = wallMillis(clock_);
    if (now > windowStart_ + windowMillis_) {
        windowStart_ = now;
        numMessages_ = 1;
        return false;
    }
    return true;
}

void Logger::resetNumMessages() const {
    std::lock_guard<std::mutex> lock(limiterMutex_);
    numMessages_ = 0;
}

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
