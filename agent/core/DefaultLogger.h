#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/sink.hpp>
#include <boost/shared_ptr.hpp>

#include "agent/core/Logger.h"
#include "agent/core/LoggingConfig.h"

namespace vln {
namespace agent {

// The agent's own file logger: boost.log sinks, levels and channel filters described by a
// JSON configuration text. Rotating files (or the console), a separate error log, and the
// base class's rate limit.
class DefaultLogger : public Logger {
public:
    explicit DefaultLogger(const std::string& config);
    ~DefaultLogger() override;

    bool configure(const std::string& config) override;
    bool shouldLog(const std::string& channel, const std::string& component, LogLevel level) const override;
    void log(const std::string& channel, const std::string& component, LogLevel level,
             const std::string& message) const override;
    void handleException(const char* what) const override;

    void flushAndRemoveSinks();

private:
    void initSinks(const LoggingConfig& config);
    void setupSink(const SinkConfig& config, bool errorSink);

    mutable std::atomic<bool> disabled_{false};
    const boost::shared_ptr<boost::log::core> core_;
    std::unordered_map<std::string, LogLevel> componentLevels_;
    std::unordered_map<std::string, LogLevel> channelLevels_;
    LogLevel defaultLevel_ = LogLevel::INFO;
    std::vector<boost::shared_ptr<boost::log::sinks::sink>> sinks_;
};

std::unique_ptr<DefaultLogger> createDefaultLogger(const std::string& config);

}  // namespace agent
}  // namespace vln
