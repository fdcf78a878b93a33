/*
 * Records what is logged through it so that a test can read it back, and can throw or run a test's
 * action from inside a log call. One mutex guards the records and both settings, in the const
 * logging methods too, so a test may read while other threads log. Readers return copies, which
 * later logging does not change.
 */
#include "tests/support/CapturingLogger.h"

#include <stdexcept>
#include <utility>

namespace vln {
namespace test {

CapturingLogger::CapturingLogger(agent::LogLevel minLevel) : minLevel_(minLevel) {}

CapturingLogger::CapturingLogger(agent::LogLevel minLevel, const agent::Clock& clock)
    : agent::Logger(clock), minLevel_(minLevel) {}

bool CapturingLogger::configure(const std::string&) { return true; }

bool CapturingLogger::shouldLog(const std::string&, const std::string&, agent::LogLevel level) const {
    std::lock_guard<std::mutex> lock(mutex_);
    ++shouldLogCalls_;
    // Only this answer depends on the level: log() records a line of any level it is given.
    return level >= minLevel_;
}

void CapturingLogger::log(const std::string& channel, const std::string& component, agent::LogLevel level,
                          const std::string& message) const {
    std::function<void()> action;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Thrown before the line is stored, so a failed call leaves no line and runs no action; an
        // empty text turns throwing off.
        if (!throwText_.empty()) {
            throw std::runtime_error(throwText_);
        }
        lines_.push_back(Line{channel, component, level, message});
        // The action stays set and runs for every matching line.
        if (hookAction_ && message.find(hookText_) != std::string::npos) {
            action = hookAction_;
        }
    }
    // Runs after the lock is released, since an action that logs or reads lines here would
    // otherwise deadlock on the mutex.
    if (action) {
        action();
    }
}

void CapturingLogger::handleException(const char* what) const {
    std::lock_guard<std::mutex> lock(mutex_);
    exceptions_.emplace_back(what);
}

void CapturingLogger::throwOnLog(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    throwText_ = what;
}

void CapturingLogger::onLine(const std::string& text, std::function<void()> action) {
    std::lock_guard<std::mutex> lock(mutex_);
    hookText_ = text;
    hookAction_ = std::move(action);
}

std::vector<CapturingLogger::Line> CapturingLogger::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

std::vector<std::string> CapturingLogger::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> result;
    result.reserve(lines_.size());
    for (const Line& line : lines_) {
        result.push_back(line.message);
    }
    return result;
}

// Counts lines, not occurrences: "a a" counts once for "a".
std::size_t CapturingLogger::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const Line& line : lines_) {
        if (line.message.find(text) != std::string::npos) {
            ++n;
        }
    }
    return n;
}

std::vector<std::string> CapturingLogger::exceptions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exceptions_;
}

std::size_t CapturingLogger::shouldLogCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shouldLogCalls_;
}

// Keeps the throw text and the action set.
void CapturingLogger::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    exceptions_.clear();
    shouldLogCalls_ = 0;
}

}  // namespace test
}  // namespace vln
