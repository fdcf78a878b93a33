#pragma once

#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <set>
#include <string>

#include "agent/core/Clock.h"

namespace vln {
namespace agent {

enum class LogLevel : int { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, FATAL = 5 };

// Names of the levels, indexed by their numeric value.
extern const char* const LOG_LEVEL_STRINGS[6];

std::ostream& operator<<(std::ostream& os, LogLevel level);

extern const std::string AGENT_CHANNEL;
extern const std::string PROTOBUF_CHANNEL;
extern const std::string ENV_CHANNEL;
extern const std::string HTTP_CHANNEL;
extern const std::string DEFAULT_LOG_COMPONENT_NAME;

// Abstract sink for every log line of the agent. Implementations are shared by all threads of
// an agent and must accept concurrent calls of every operation.
class Logger {
public:
    // The rate limiter's windows run on the clock's wall time.
    explicit Logger(const Clock& clock = systemClock());
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;
    virtual ~Logger();

    virtual bool configure(const std::string& config) = 0;
    virtual bool shouldLog(const std::string& channel, const std::string& component, LogLevel level) const = 0;
    virtual void log(const std::string& channel, const std::string& component, LogLevel level,
                     const std::string& message) const = 0;
    virtual void handleException(const char* what) const = 0;

    // True when the message would exceed the rate limit of the current window.
    bool suppressMessage() const;
    void resetNumMessages() const;

    // Root directories of the files this logger writes to.
    std::set<std::string> logDirectories() const;

protected:
    void addLogDirectory(const std::string& directory);

private:
    // Guards logDirectories_.
    mutable std::mutex logDirectoriesMutex_;
    std::set<std::string> logDirectories_;

    const Clock& clock_;
    const std::uint32_t maxMessagesPerWindow_;
    const std::uint64_t windowMillis_;
    // Guards the lines-per-minute window.
    mutable std::mutex limiterMutex_;
    mutable std::uint64_t windowStart_;
    mutable std::uint32_t numMessages_;
};

}  // namespace agent
}  // namespace vln
