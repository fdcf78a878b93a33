#pragma once

#include <sstream>
#include <string>

#include "agent/core/Logger.h"

namespace vln {
namespace agent {

// Collects one log line and hands it to the logger when it goes out of scope. Build one only
// after shouldLog() said yes (VLN_LOG does both), so filtered lines cost no formatting.
class LoggerAdapter {
public:
    LoggerAdapter(const Logger& logger, const std::string& channel, const std::string& component, LogLevel level)
        : logger_(logger), channel_(channel), component_(component), level_(level) {}
    LoggerAdapter(const LoggerAdapter&) = delete;
    LoggerAdapter& operator=(const LoggerAdapter&) = delete;

    // A failing logger is told through handleException; nothing reaches the code that logged.
    ~LoggerAdapter() {
        try {
            logger_.log(channel_, component_, level_, stream_.str());
        } catch (const std::exception& e) {
            reportFailure(e.what());
        } catch (...) {
            reportFailure("unknown exception while logging");
        }
    }

    template <typename T>
    LoggerAdapter& operator<<(const T& value) {
        stream_ << value;
        return *this;
    }

    std::ostream& stream() { return stream_; }

private:
    void reportFailure(const char* what) noexcept {
        try {
            logger_.handleException(what);
        } catch (...) {
            // The logger cannot even record its own failure; the caller must still go on.
        }
    }

    const Logger& logger_;
    const std::string& channel_;
    const std::string& component_;
    const LogLevel level_;
    std::ostringstream stream_;
};

}  // namespace agent
}  // namespace vln

// VLN_LOG(logger, channel, level) << "text" << value;
// Writes one line with the core's component; nothing is formatted unless shouldLog agrees.
#define VLN_LOG(logger, channel, level)                                                      \
    if (!(logger).shouldLog((channel), ::vln::agent::DEFAULT_LOG_COMPONENT_NAME, (level))) { \
    } else                                                                                   \
        ::vln::agent::LoggerAdapter((logger), (channel), ::vln::agent::DEFAULT_LOG_COMPONENT_NAME, (level))
