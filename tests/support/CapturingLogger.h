#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent/core/Logger.h"

namespace vln {
namespace test {

// A logger for tests: keeps every line at or above its minimum level in memory, can be told
// to throw from log(), and records what handleException receives. Safe for concurrent use.
class CapturingLogger : public agent::Logger {
public:
    struct Line {
        std::string channel;
        std::string component;
        agent::LogLevel level;
        std::string message;
    };

    explicit CapturingLogger(agent::LogLevel minLevel = agent::LogLevel::TRACE);
    CapturingLogger(agent::LogLevel minLevel, const agent::Clock& clock);

    bool configure(const std::string& config) override;
    bool shouldLog(const std::string& channel, const std::string& component, agent::LogLevel level) const override;
    void log(const std::string& channel, const std::string& component, agent::LogLevel level,
             const std::string& message) const override;
    void handleException(const char* what) const override;

    // From now on log() throws std::runtime_error with this text instead of recording.
    void throwOnLog(const std::string& what);
    // From now on every recorded line whose message contains the text runs the action, on the
    // logging thread and outside the logger's lock: a test acts at that very point of the code.
    void onLine(const std::string& text, std::function<void()> action);

    std::vector<Line> lines() const;
    std::vector<std::string> messages() const;
    // Number of recorded lines whose message contains the text.
    std::size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) > 0; }
    std::vector<std::string> exceptions() const;
    std::size_t shouldLogCalls() const;
    void clear();

private:
    const agent::LogLevel minLevel_;
    mutable std::mutex mutex_;
    mutable std::vector<Line> lines_;
    mutable std::vector<std::string> exceptions_;
    mutable std::size_t shouldLogCalls_ = 0;
    std::string throwText_;
    std::string hookText_;
    std::function<void()> hookAction_;
};

}  // namespace test
}  // namespace vln
