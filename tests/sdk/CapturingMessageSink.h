#pragma once

#include <string>

#include "sdk/MessageSink.h"
#include "tests/support/CapturingLogger.h"

namespace vln {
namespace test {

// A MessageSink that records through a CapturingLogger, as the SDK context records through
// its logger with the component "unnamed".
class CapturingMessageSink : public sdk::MessageSink {
public:
    explicit CapturingMessageSink(agent::LogLevel minLevel = agent::LogLevel::TRACE) : logger(minLevel) {}

    bool shouldLog(const std::string& channel, sdk::LogLevel level) const override {
        return logger.shouldLog(channel, kComponent, level);
    }
    void log(const std::string& channel, sdk::LogLevel level, const std::string& message) const override {
        logger.log(channel, kComponent, level, message);
    }
    void handleException(const char* text) const override { logger.handleException(text); }

    CapturingLogger logger;

private:
    inline static const std::string kComponent = "unnamed";
};

}  // namespace test
}  // namespace vln
